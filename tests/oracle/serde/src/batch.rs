// Reference texts for the frozen batch records (the batch plan and its
// targets, the batch request, the frozen record and entry, the batch
// route's reply), the delivery packets with their envelopes, and the batch
// journal (its tagged actions with the grant, consumption and report
// records they hold). The records mirror src/governed/batch/selection.h,
// src/governed/batch/frozen_records.h, src/governed/batch/grant_records.h,
// src/records/policy_records.h and src/governed/batch_controller/records.h.
use crate::run;
use serde::{Deserialize, Serialize};

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Target {
    target_id: String,
    asset_id: String,
    session_id: String,
    binding_id: String,
    accepted_revision_id: String,
    target_generation: u64,
    proposal_id: String,
    revision: u64,
    review_digest: String,
    command_digest: String,
    expected_output_digest: String,
    stage: u8,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Plan {
    schema_version: u32,
    kind: String,
    tenant_id: String,
    workspace_id: String,
    batch_id: String,
    requester_id: String,
    device_id: String,
    concurrency: u8,
    target_timeout_seconds: u64,
    stage_timeout_seconds: u64,
    automatic_retry: bool,
    exclusions: Vec<String>,
    targets: Vec<Target>,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct BatchRequest {
    schema_version: u32,
    kind: String,
    request_id: String,
    issued_at: u64,
    plan: Plan,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct FrozenRecord {
    schema_version: u32,
    kind: String,
    tenant_id: String,
    workspace_id: String,
    request: BatchRequest,
    request_digest: String,
    signature: String,
    plan_digest: String,
    created_at: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct FrozenEntry {
    record: FrozenRecord,
    digest: String,
    status: String,
    approval_available: bool,
    dispatch_authorized: bool,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Response {
    entry: FrozenEntry,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Envelope {
    key_id: String,
    payload: String,
    signature: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct GrantPacket {
    envelope: Envelope,
    trust: Envelope,
    digest: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct ConsumptionPacket {
    envelope: Envelope,
    trust: Envelope,
    digest: String,
    replayed: bool,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct ApprovalReference {
    vote_id: String,
    digest: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct BatchContext {
    batch_id: String,
    review_digest: String,
    plan_digest: String,
    target_id: String,
    authority_digest: String,
    required_approvers: u64,
    approvals: Vec<ApprovalReference>,
    expires_at: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct GrantBinding {
    batch: Option<BatchContext>,
    tenant_id: String,
    workspace_id: String,
    requester_id: String,
    device_id: String,
    session_id: String,
    grant_id: String,
    grant_digest: String,
    proposal_id: String,
    revision: u64,
    review_digest: String,
    command_digest: String,
    binding_id: String,
    accepted_revision_id: String,
    target_generation: u64,
    expires_at: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct ConsumptionBinding {
    batch: Option<BatchContext>,
    tenant_id: String,
    workspace_id: String,
    requester_id: String,
    device_id: String,
    grant_id: String,
    grant_digest: String,
    command_digest: String,
    consumption_id: String,
    digest: String,
    dispatch_deadline: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(rename_all = "snake_case")]
enum Outcome {
    Succeeded,
    Failed,
    TimedOut,
    Cancelled,
    SpawnFailed,
    Unknown,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct TargetReport {
    target_id: String,
    grant_id: String,
    outcome: Outcome,
    exit_code: Option<i32>,
    output_digest: Option<String>,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum Action {
    Created,
    Observe,
    BeginGrant { index: u64, request_id: String, request_digest: String },
    Claim { index: u64, request_id: String, request_digest: String, binding: GrantBinding },
    Consumed { index: u64, binding: ConsumptionBinding },
    Boundary { index: u64, grant_id: String },
    Started { index: u64, grant_id: String, process_id: u32 },
    Finish { report: TargetReport },
    AuthorityDenied { index: u64 },
    Uncertain { index: u64 },
    Pause,
    Resume,
    Cancel,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct EventData {
    sequence: u64,
    previous_hash: Option<String>,
    at: u64,
    action: Action,
    snapshot_digest: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Event {
    data: EventData,
    hash: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Binding {
    record: FrozenRecord,
    review_digest: String,
    original_public_digest: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct State {
    schema_version: u32,
    binding: Binding,
    events: Vec<Event>,
}

fn object(pairs: &[(&str, String)]) -> String {
    let body: Vec<String> = pairs.iter().map(|(k, v)| format!("\"{}\":{}", k, v)).collect();
    format!("{{{}}}", body.join(","))
}

fn array(values: &[String]) -> String {
    format!("[{}]", values.join(","))
}

fn values(pairs: &[(&str, String)]) -> Vec<String> {
    pairs.iter().map(|(_, v)| v.clone()).collect()
}

fn with(pairs: &[(&'static str, String)], name: &str, value: &str) -> Vec<(&'static str, String)> {
    pairs.iter().map(|(k, v)| (*k, if *k == name { value.to_string() } else { v.clone() })).collect()
}

fn without(pairs: &[(&'static str, String)], name: &str) -> Vec<(&'static str, String)> {
    pairs.iter().filter(|(k, _)| *k != name).cloned().collect()
}

fn reversed(pairs: &[(&'static str, String)]) -> Vec<(&'static str, String)> {
    let mut out = pairs.to_vec();
    out.reverse();
    out
}

fn quoted(text: &str) -> String {
    format!("\"{}\"", text)
}

pub fn main() {
    let target_array = |stage: &str| {
        format!(r#"["t","a","s","b","r",1,"p",1,"rd","cd","ed",{}]"#, stage)
    };
    let plan: Vec<(&'static str, String)> = vec![
        ("schema_version", "1".into()),
        ("kind", quoted("terminal_batch_plan")),
        ("tenant_id", quoted("t")),
        ("workspace_id", quoted("w")),
        ("batch_id", quoted("b")),
        ("requester_id", quoted("u")),
        ("device_id", quoted("d")),
        ("concurrency", "1".into()),
        ("target_timeout_seconds", "30".into()),
        ("stage_timeout_seconds", "60".into()),
        ("automatic_retry", "false".into()),
        ("exclusions", r#"["x"]"#.into()),
        ("targets", format!("[{},{}]", target_array("0"), target_array("1"))),
    ];
    let target_object = r#"{"target_id":"t","asset_id":"a","session_id":"s","binding_id":"b","accepted_revision_id":"r","target_generation":1,"proposal_id":"p","revision":1,"review_digest":"rd","command_digest":"cd","expected_output_digest":"ed","stage":2}"#;
    let plan_text = object(&plan);
    let plan_cases: Vec<String> = vec![
        plan_text.clone(),
        object(&reversed(&plan)),
        array(&values(&plan)),
        object(&with(&plan, "targets", &format!("[{},{}]", target_object, target_array("0")))),
        object(&with(&plan, "targets", "[]")),
        object(&with(&plan, "exclusions", "[]")),
        object(&with(&plan, "exclusions", r#"["x",1]"#)),
        object(&with(&plan, "targets", r#"["t"]"#)),
        object(&with(&plan, "targets", &format!("[{}]", r#"["t","a","s","b","r",1,"p",1,"rd","cd","ed"]"#))),
        object(&with(&plan, "targets", &format!("[{}]", target_object.replace(r#","expected_output_digest":"ed""#, "")))),
        object(&with(&plan, "concurrency", "255")),
        object(&with(&plan, "concurrency", "256")),
        object(&with(&plan, "concurrency", "2.0")),
        object(&with(&plan, "automatic_retry", "0")),
        object(&with(&plan, "automatic_retry", "null")),
        object(&with(&plan, "automatic_retry", "true")),
        object(&with(&plan, "schema_version", "4294967296")),
        object(&with(&plan, "schema_version", "-1")),
        object(&with(&plan, "targets", &format!("[{}]", target_array("\"0\"")))),
        object(&with(&plan, "targets", &format!("[{}]", target_array("256")))),
        object(&with(&plan, "targets", &format!("[{}]", target_array("255.0")))),
        object(&with(&plan, "targets", &format!("[{}]", target_object.replace(r#""revision":1"#, r#""revision":1e2"#)))),
        object(&with(&plan, "targets", &format!("[{}]", target_object.replace(r#""target_generation":1"#, r#""target_generation":9007199254740992"#)))),
        object(&without(&plan, "targets")),
        object(&without(&plan, "exclusions")),
        object(&with(&plan, "tenant_id", r#""""#)),
        format!("{},\"Kind\":\"x\"}}", &plan_text[..plan_text.len() - 1]),
        array(&values(&plan)[..12]),
        format!("[{},1]", values(&plan).join(",")),
    ];
    for c in &plan_cases {
        run::<Plan>("batch::Plan", c.as_bytes());
    }

    let request: Vec<(&'static str, String)> = vec![
        ("schema_version", "1".into()),
        ("kind", quoted("terminal_batch_request")),
        ("request_id", quoted("q")),
        ("issued_at", "1700000000".into()),
        ("plan", plan_text.clone()),
    ];
    let request_text = object(&request);
    let request_array = array(&values(&with(&request, "plan", &array(&values(&plan)))));
    let request_cases: Vec<String> = vec![
        request_text.clone(),
        object(&reversed(&request)),
        array(&values(&request)),
        request_array.clone(),
        object(&with(&request, "plan", &array(&values(&plan)))),
        array(&values(&request)[..4]),
        format!("[{},1]", values(&request).join(",")),
        object(&with(&request, "schema_version", "1.0")),
        object(&with(&request, "schema_version", r#""1""#)),
        object(&with(&request, "schema_version", "-1")),
        object(&with(&request, "schema_version", "4294967296")),
        object(&with(&request, "schema_version", "4294967295")),
        object(&with(&request, "issued_at", "1e9")),
        object(&with(&request, "issued_at", "18446744073709551615")),
        object(&with(&request, "issued_at", "18446744073709551616")),
        object(&with(&request, "kind", "null")),
        object(&with(&request, "plan", "null")),
        object(&without(&request, "plan")),
        format!("{},\"note\":1}}", &request_text[..request_text.len() - 1]),
        r#""request""#.to_string(),
    ];
    for c in &request_cases {
        run::<BatchRequest>("BatchRequest", c.as_bytes());
    }

    let record: Vec<(&'static str, String)> = vec![
        ("schema_version", "1".into()),
        ("kind", quoted("terminal_batch_review")),
        ("tenant_id", quoted("t")),
        ("workspace_id", quoted("w")),
        ("request", request_text.clone()),
        ("request_digest", quoted("qd")),
        ("signature", quoted("sig")),
        ("plan_digest", quoted("pd")),
        ("created_at", "1700000030".into()),
    ];
    let record_text = object(&record);
    let record_cases: Vec<String> = vec![
        record_text.clone(),
        object(&reversed(&record)),
        array(&values(&record)),
        array(&values(&with(&record, "request", &request_array))),
        array(&values(&record)[..8]),
        format!("[{},0]", values(&record).join(",")),
        object(&with(&record, "created_at", "18446744073709551615")),
        object(&with(&record, "created_at", "-1")),
        object(&with(&record, "signature", "null")),
        object(&with(&record, "request", &array(&values(&request)[..4]))),
        object(&without(&record, "signature")),
    ];
    for c in &record_cases {
        run::<FrozenRecord>("FrozenRecord", c.as_bytes());
    }

    let entry: Vec<(&'static str, String)> = vec![
        ("record", record_text.clone()),
        ("digest", quoted("ed")),
        ("status", quoted("frozen")),
        ("approval_available", "false".into()),
        ("dispatch_authorized", "false".into()),
    ];
    let entry_text = object(&entry);
    let entry_cases: Vec<String> = vec![
        entry_text.clone(),
        object(&reversed(&entry)),
        array(&values(&entry)),
        object(&with(&entry, "record", &array(&values(&record)))),
        array(&values(&with(&entry, "record", &array(&values(&with(&record, "request", &request_array)))))),
        object(&without(&entry, "approval_available")),
        format!("{},\"Status\":\"frozen\"}}", &entry_text[..entry_text.len() - 1]),
        object(&with(&entry, "approval_available", "0")),
        object(&with(&entry, "approval_available", r#""false""#)),
        object(&with(&entry, "approval_available", "null")),
        object(&with(&entry, "dispatch_authorized", "true")),
        object(&with(&entry, "status", quoted("approved").as_str())),
        object(&with(&entry, "digest", "null")),
        array(&values(&entry)[..4]),
        "null".to_string(),
    ];
    for c in &entry_cases {
        run::<FrozenEntry>("FrozenEntry", c.as_bytes());
    }

    let response_cases: Vec<String> = vec![
        format!("{{\"entry\":{}}}", entry_text),
        format!("[{}]", array(&values(&entry))),
        "[]".to_string(),
        format!("[{},1]", entry_text),
        "{}".to_string(),
        format!("{{\"entry\":{},\"batch\":1}}", entry_text),
        r#"{"entry":null}"#.to_string(),
        r#""entry""#.to_string(),
    ];
    for c in &response_cases {
        run::<Response>("batch::Response", c.as_bytes());
    }

    let envelope = r#"{"key_id":"k","payload":"{\"a\":1}","signature":"s"}"#;
    let envelope_cases: Vec<String> = vec![
        envelope.to_string(),
        r#"["k","p","s"]"#.to_string(),
        r#"["k","p"]"#.to_string(),
        r#"["k","p","s","x"]"#.to_string(),
        r#"{"key_id":"k","payload":"p","signature":null}"#.to_string(),
        r#"{"key_id":"k","payload":{"a":1},"signature":"s"}"#.to_string(),
        r#"{"key_id":"k","payload":"p"}"#.to_string(),
        r#"{"key_id":"k","payload":"p","signature":"s","Key_id":"k"}"#.to_string(),
    ];
    for c in &envelope_cases {
        run::<Envelope>("Envelope", c.as_bytes());
    }

    let grant_cases: Vec<String> = vec![
        format!(r#"{{"envelope":{},"trust":{},"digest":"d"}}"#, envelope, envelope),
        format!(r#"{{"digest":"d","trust":{},"envelope":["k","p","s"]}}"#, envelope),
        format!(r#"[["k","p","s"],{},"d"]"#, envelope),
        r#"[["k","p","s"],["k","p","s"]]"#.to_string(),
        r#"[["k","p","s"],["k","p","s"],"d",false]"#.to_string(),
        r#"{"envelope":["k","p","s"],"trust":["k","p","s"],"digest":"d","replayed":false}"#.to_string(),
        r#"{"envelope":["k","p","s"],"trust":["k","p","s"]}"#.to_string(),
        r#"{"envelope":["k","p"],"trust":["k","p","s"],"digest":"d"}"#.to_string(),
        r#""{\"envelope\":[\"k\",\"p\",\"s\"],\"trust\":[\"k\",\"p\",\"s\"],\"digest\":\"d\"}""#.to_string(),
        r#"{"envelope":["k","p","s"],"trust":["k","p","s"],"digest":null}"#.to_string(),
    ];
    for c in &grant_cases {
        run::<GrantPacket>("GrantPacket", c.as_bytes());
    }

    let consumption_cases: Vec<String> = vec![
        r#"{"envelope":["k","p","s"],"trust":["k","p","s"],"digest":"d","replayed":false}"#.to_string(),
        r#"{"envelope":["k","p","s"],"trust":["k","p","s"],"digest":"d","replayed":true}"#.to_string(),
        r#"[["k","p","s"],["k","p","s"],"d",true]"#.to_string(),
        r#"[["k","p","s"],["k","p","s"],"d"]"#.to_string(),
        r#"{"envelope":["k","p","s"],"trust":["k","p","s"],"digest":"d"}"#.to_string(),
        r#"{"envelope":["k","p","s"],"trust":["k","p","s"],"digest":"d","replayed":"true"}"#.to_string(),
        r#"{"envelope":["k","p","s"],"trust":["k","p","s"],"digest":"d","replayed":1}"#.to_string(),
        r#"{"envelope":["k","p","s"],"trust":["k","p","s"],"digest":"d","replayed":null}"#.to_string(),
    ];
    for c in &consumption_cases {
        run::<ConsumptionPacket>("ConsumptionPacket", c.as_bytes());
    }

    let grant_binding = r#"{"batch":null,"tenant_id":"t","workspace_id":"w","requester_id":"u","device_id":"d","session_id":"s","grant_id":"g","grant_digest":"gd","proposal_id":"p","revision":1,"review_digest":"rd","command_digest":"cd","binding_id":"b","accepted_revision_id":"ar","target_generation":2,"expires_at":300}"#;
    let context = r#"{"batch_id":"b","review_digest":"rd","plan_digest":"pd","target_id":"t","authority_digest":"ad","required_approvers":1,"approvals":[{"vote_id":"v","digest":"vd"}],"expires_at":300}"#;
    let consumption_binding = format!(
        r#"{{"batch":{},"tenant_id":"t","workspace_id":"w","requester_id":"u","device_id":"d","grant_id":"g","grant_digest":"gd","command_digest":"cd","consumption_id":"c","digest":"cxd","dispatch_deadline":215}}"#,
        context
    );
    let report = r#"{"target_id":"t","grant_id":"g","outcome":"spawn_failed","exit_code":null,"output_digest":null}"#;
    let action_cases: Vec<String> = vec![
        r#"{"kind":"created"}"#.to_string(),
        r#"{"kind":"observe"}"#.to_string(),
        r#"{"kind":"pause"}"#.to_string(),
        r#"{"kind":"resume"}"#.to_string(),
        r#"{"kind":"cancel"}"#.to_string(),
        r#"{"kind":"pause","index":1}"#.to_string(),
        r#"["pause"]"#.to_string(),
        r#"["pause",1]"#.to_string(),
        r#"{"kind":"Pause"}"#.to_string(),
        r#"{"index":1}"#.to_string(),
        r#"{"kind":"begin_grant","index":0,"request_id":"r","request_digest":"rd"}"#.to_string(),
        r#"["begin_grant",0,"r","rd"]"#.to_string(),
        r#"{"kind":"begin_grant","index":0,"request_id":"r"}"#.to_string(),
        format!(r#"{{"kind":"claim","index":1,"request_id":"r","request_digest":"rd","binding":{}}}"#, grant_binding),
        format!(r#"{{"kind":"claim","index":1,"request_id":"r","request_digest":"rd","binding":{}}}"#, grant_binding.replace(r#""batch":null"#, &format!(r#""batch":{}"#, context))),
        format!(r#"{{"kind":"claim","index":1,"request_id":"r","request_digest":"rd","binding":{}}}"#, grant_binding.replace(r#""batch":null,"#, "")),
        format!(r#"{{"kind":"consumed","index":1,"binding":{}}}"#, consumption_binding),
        format!(r#"{{"kind":"consumed","index":1,"binding":{}}}"#, grant_binding),
        r#"{"kind":"boundary","index":1,"grant_id":"g"}"#.to_string(),
        r#"{"kind":"started","index":2,"grant_id":"g","process_id":4294967295}"#.to_string(),
        r#"{"kind":"started","index":2,"grant_id":"g","process_id":4294967296}"#.to_string(),
        format!(r#"{{"kind":"finish","report":{}}}"#, report),
        format!(r#"{{"kind":"finish","index":0,"report":{}}}"#, report),
        format!(r#"{{"kind":"finish","report":{}}}"#, report.replace("spawn_failed", "crashed")),
        format!(r#"{{"kind":"finish","report":{}}}"#, report.replace(r#""exit_code":null"#, r#""exit_code":-1"#)),
        r#"{"kind":"authority_denied","index":3}"#.to_string(),
        r#"{"kind":"uncertain","index":4}"#.to_string(),
        r#"{"kind":"uncertain","index":-4}"#.to_string(),
    ];
    for c in &action_cases {
        run::<Action>("batch_journal::Action", c.as_bytes());
    }

    let first = r#"{"data":{"sequence":1,"previous_hash":null,"at":120,"action":{"kind":"created"},"snapshot_digest":"s1"},"hash":"h1"}"#;
    let second = r#"{"data":{"sequence":2,"previous_hash":"h1","at":125,"action":{"kind":"pause"},"snapshot_digest":"s2"},"hash":"h2"}"#;
    let binding = format!(
        r#"{{"record":{},"review_digest":"rd","original_public_digest":"od"}}"#,
        record_text
    );
    let state_cases: Vec<String> = vec![
        format!(r#"{{"schema_version":1,"binding":{},"events":[{},{}]}}"#, binding, first, second),
        format!(r#"{{"schema_version":1,"binding":{},"events":[]}}"#, binding),
        format!(r#"{{"schema_version":1,"binding":{},"events":[{}]}}"#, binding, first.replace(r#""previous_hash":null,"#, "")),
        format!(r#"{{"schema_version":1,"binding":{}}}"#, binding),
        format!(r#"[1,{},[{}]]"#, binding, first),
    ];
    for c in &state_cases {
        run::<State>("batch_journal::State", c.as_bytes());
    }
}
