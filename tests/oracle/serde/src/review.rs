// The command review family as the hosted API sends it: a reply holding one
// entry, the entry holding the review record with its digest, status and two
// flags. Mirrors src/review/records.h; the C++ fixture test reads these
// cases with the real records.
use serde::{Deserialize, Serialize};
use std::collections::BTreeMap;

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Config {
    mode: String,
    path: String,
    digest: String,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "mode", rename_all = "snake_case", deny_unknown_fields)]
enum Stdin {
    Closed,
    Bounded { digest: String, bytes: u32 },
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Profile {
    adapter_id: String,
    executable: String,
    executable_digest: String,
    cwd: String,
    environment: BTreeMap<String, String>,
    config: Config,
    stdin: Stdin,
    credential_handle: Option<String>,
    identity_basis: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct ReviewTarget {
    accepted_revision_id: String,
    binding_id: String,
    asset_id: String,
    endpoint: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct ReviewPolicy {
    revision_id: String,
    generation: u64,
    digest: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Proposal {
    schema_version: u32,
    kind: String,
    tenant_id: String,
    workspace_id: String,
    proposal_id: String,
    revision: u64,
    requester_id: String,
    device_id: String,
    session_id: String,
    executable: String,
    argv: Vec<String>,
    capability: String,
    cwd_digest: String,
    environment_digest: String,
    config_digest: String,
    credential_handle: Option<String>,
    stdin_digest: Option<String>,
    target_revision_id: String,
    targets: Vec<String>,
    exclusions: Vec<String>,
    policy_digest: String,
    timeout_seconds: u64,
    output_limit_bytes: u64,
    risk: String,
    prerequisite_digests: Vec<String>,
    compensation_digest: Option<String>,
    created_at: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Record {
    schema_version: u32,
    kind: String,
    tenant_id: String,
    workspace_id: String,
    request_id: String,
    request_digest: String,
    previous_digest: Option<String>,
    proposal: Proposal,
    command_digest: String,
    profile: Profile,
    target: ReviewTarget,
    policy: ReviewPolicy,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Entry {
    record: Record,
    digest: String,
    status: String,
    approval_available: bool,
    dispatch_authorized: bool,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Response {
    entry: Entry,
}

const PROPOSAL_OBJECT: &str = r#"{"schema_version":1,"kind":"command_proposal","tenant_id":"t","workspace_id":"w","proposal_id":"p","revision":2,"requester_id":"u","device_id":"d","session_id":"s","executable":"/bin/kubectl","argv":["get","pods"],"capability":"read","cwd_digest":"c","environment_digest":"e","config_digest":"g","credential_handle":null,"stdin_digest":null,"target_revision_id":"r","targets":[],"exclusions":[],"policy_digest":"pd","timeout_seconds":30,"output_limit_bytes":4096,"risk":"low","prerequisite_digests":[],"compensation_digest":null,"created_at":1700000000}"#;
const PROPOSAL_ARRAY: &str = r#"[1,"command_proposal","t","w","p",2,"u","d","s","/bin/kubectl",["get","pods"],"read","c","e","g",null,null,"r",[],[],"pd",30,4096,"low",[],null,1700000000]"#;
const PROFILE_OBJECT: &str = r#"{"adapter_id":"a","executable":"/bin/kubectl","executable_digest":"x","cwd":"/","environment":{"PATH":"/bin","HOME":"/h"},"config":{"mode":"0600","path":"/c","digest":"cd"},"stdin":{"mode":"closed"},"credential_handle":null,"identity_basis":"device"}"#;
const PROFILE_ARRAY: &str = r#"["a","/bin/kubectl","x","/",{"PATH":"/bin","HOME":"/h"},["0600","/c","cd"],{"mode":"bounded","digest":"sd","bytes":5},"cred","device"]"#;
const TARGET: &str = r#"{"accepted_revision_id":"r","binding_id":"b","asset_id":"a","endpoint":"ssh://h"}"#;
const POLICY: &str = r#"{"revision_id":"pr","generation":3,"digest":"pg"}"#;

fn record_object(proposal: &str, profile: &str) -> String {
    format!(
        r#"{{"schema_version":1,"kind":"command_review","tenant_id":"t","workspace_id":"w","request_id":"q","request_digest":"qd","previous_digest":null,"proposal":{},"command_digest":"cmd","profile":{},"target":{},"policy":{}}}"#,
        proposal, profile, TARGET, POLICY
    )
}

fn record_array(proposal: &str, profile: &str) -> String {
    format!(
        r#"[1,"command_review","t","w","q","qd","prev",{},"cmd",{},["r","b","a","ssh://h"],["pr",18446744073709551615,"pg"]]"#,
        proposal, profile
    )
}

pub fn cases() {
    let object = record_object(PROPOSAL_OBJECT, PROFILE_OBJECT);
    let array = record_array(PROPOSAL_ARRAY, PROFILE_ARRAY);
    let entry = |record: &str, tail: &str| format!(r#"{{"record":{},{}}}"#, record, tail);
    let flags = r#""digest":"rd","status":"proposed","approval_available":true,"dispatch_authorized":false"#;
    let responses: Vec<String> = vec![
        format!(r#"{{"entry":{}}}"#, entry(&object, flags)),
        format!(r#"[[{},"rd","proposed",true,false]]"#, array),
        format!(r#"{{"entry":[{},"rd","proposed",false,true]}}"#, object),
        r#"[]"#.to_string(),
        format!(r#"[[{},"rd","proposed",true,false],1]"#, object),
        format!(r#"{{"entry":{},"extra":1}}"#, entry(&object, flags)),
        format!(r#"{{"entry":{},"entry":{}}}"#, entry(&object, flags), entry(&object, flags)),
        r#"{}"#.to_string(),
        r#"{"entry":null}"#.to_string(),
        format!(r#"{{"entry":{}}}"#, entry(&object, r#""digest":"rd","status":"proposed","approval_available":true"#)),
        format!(r#"{{"entry":[{},"rd","proposed",true]}}"#, object),
        format!(r#"{{"entry":[{},"rd","proposed",true,false,null]}}"#, object),
        format!(r#"{{"entry":{}}}"#, entry(&record_array(PROPOSAL_ARRAY, PROFILE_OBJECT).replacen(r#","prev","#, r#",null,"#, 1), flags)),
        r#"[[[1,"command_review","t","w","q","qd"],"rd","proposed",true,false]]"#.to_string(),
        r#""entry""#.to_string(),
    ];
    for c in &responses {
        crate::run::<Response>("ReviewResponse", c.as_bytes());
    }
    let entries: Vec<String> = vec![
        entry(&object, flags),
        format!(r#"[{},"rd","proposed",true,false]"#, array),
        entry(&object, r#""digest":"rd","status":"proposed","approval_available":"true","dispatch_authorized":false"#),
        entry(&object, r#""digest":"rd","status":"proposed","approval_available":1,"dispatch_authorized":false"#),
        format!(r#"[{},"rd","proposed",0,false]"#, array),
        format!(r#"[{},5,"proposed",true,false]"#, array),
        format!(r#"[{},"","",true,false]"#, array),
        format!(r#"[{},"rd","proposed",true,false,"x"]"#, array),
        r#"[]"#.to_string(),
        entry(&object, r#""digest":"rd","status":"proposed","approval_available":true,"dispatch_authorized":false,"zz":1"#),
        entry(&record_object(&PROPOSAL_OBJECT.replacen(r#""revision":2"#, r#""revision":1.0"#, 1), PROFILE_OBJECT), flags),
        entry(&record_object(&PROPOSAL_OBJECT.replacen(r#""revision":2"#, r#""revision":-1"#, 1), PROFILE_OBJECT), flags),
        entry(&record_object(&PROPOSAL_OBJECT.replacen(r#""revision":2"#, r#""revision":"1""#, 1), PROFILE_OBJECT), flags),
        entry(&record_object(&PROPOSAL_OBJECT.replacen(r#""schema_version":1"#, r#""schema_version":4294967296"#, 1), PROFILE_OBJECT), flags),
        entry(&record_object(PROPOSAL_OBJECT, &PROFILE_OBJECT.replacen(r#""HOME":"/h""#, r#""HOME":7"#, 1)), flags),
        entry(&record_object(PROPOSAL_OBJECT, &PROFILE_OBJECT.replacen(r#"{"PATH":"/bin","HOME":"/h"}"#, "[]", 1)), flags),
        entry(&record_object(PROPOSAL_OBJECT, &PROFILE_OBJECT.replacen(r#"{"PATH":"/bin","HOME":"/h"}"#, "{}", 1)), flags),
        entry(&record_object(PROPOSAL_OBJECT, &PROFILE_OBJECT.replacen(r#"{"mode":"closed"}"#, r#"{"mode":"open"}"#, 1)), flags),
        entry(&record_object(&PROPOSAL_ARRAY.replacen(r#""g",null,null"#, r#"null,null,null"#, 1), PROFILE_OBJECT), flags),
        entry(&record_object(&PROPOSAL_ARRAY.replacen(r#","w","p","#, r#",3,"p","#, 1).replacen("1700000000]", "1700000000,true]", 1), PROFILE_OBJECT), flags),
        entry(&record_object(&PROPOSAL_ARRAY.replacen("1700000000]", "1700000000,true]", 1), PROFILE_OBJECT), flags),
        entry(&record_object(PROPOSAL_OBJECT, r#"["a","/bin/kubectl","x","/",{},["0600","/c"],{"mode":"closed"},null,"device"]"#), flags),
    ];
    for c in &entries {
        crate::run::<Entry>("ReviewEntry", c.as_bytes());
    }
}
