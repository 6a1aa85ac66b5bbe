// Reference texts for the main library's tables of policy records that the
// front end and the hosted API send: the boundary request's `Operation`
// (tag "kind") with its `Adapter`, `Target` and `Stdin` (tag "mode"), the
// `Request` around it, the runbook step binding `Source` on its own and at
// its two reading sites (a usize `command_index` inside the step command to
// prepare, a u64 one inside a reviewed command), and the 37-member runbook
// command `Grant` with its `ApprovalReference` list. The records mirror
// terminal-policy/src/records/{request,adapter,targets,scope,source,grant}.h
// as src/records/policy_records.h reads them.
use crate::run;

pub mod boundary {
    use serde::{Deserialize, Serialize};
    use std::collections::BTreeMap;

    #[derive(Deserialize, Serialize)]
    #[serde(deny_unknown_fields)]
    pub struct Scope {
        pub tenant_id: String,
        pub workspace_id: String,
    }

    #[derive(Deserialize, Serialize)]
    #[serde(deny_unknown_fields)]
    pub struct Adapter {
        pub id: String,
        pub executable: String,
        pub executable_digest: String,
        pub cwd: String,
        pub environment: BTreeMap<String, String>,
        pub config_path: String,
        pub config_digest: String,
        pub config_mode: String,
        pub credential_handle: Option<String>,
    }

    #[derive(Deserialize, Serialize)]
    #[serde(deny_unknown_fields)]
    pub struct Target {
        pub scope: Scope,
        pub revision_id: String,
        pub asset_id: String,
        pub endpoint: String,
        pub accepted: bool,
        pub classification: String,
    }

    #[derive(Deserialize, Serialize)]
    #[serde(tag = "mode", rename_all = "snake_case", deny_unknown_fields)]
    pub enum Stdin {
        Closed,
        Bounded { digest: String, bytes: u32 },
    }

    #[derive(Deserialize, Serialize)]
    #[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
    pub enum Operation {
        Command {
            adapter: Adapter,
            argv: Vec<String>,
            target: Target,
            stdin: Stdin,
            timeout_seconds: u32,
            output_limit_bytes: u32,
        },
        Provider {
            provider_id: String,
            model_id: String,
            endpoint: String,
            upstream: String,
            redirects: Vec<String>,
            classification: String,
            redacted_content_digest: String,
            fallback: bool,
        },
    }

    #[derive(Deserialize, Serialize)]
    #[serde(deny_unknown_fields)]
    pub struct Request {
        pub schema_version: u32,
        pub operation: Operation,
        pub prior_digest: Option<String>,
    }
}

pub mod runbook {
    use serde::{Deserialize, Serialize};

    // The step binding; its command_index is a usize inside the step
    // command to prepare and a u64 everywhere else.
    #[derive(Deserialize, Serialize)]
    #[serde(deny_unknown_fields)]
    pub struct Source<Index> {
        pub runbook_id: String,
        pub runbook_revision: u64,
        pub manifest_digest: String,
        pub plan_id: String,
        pub plan_digest: String,
        pub step_id: String,
        pub step_digest: String,
        pub command_index: Index,
        pub source_command_digest: String,
    }

    #[derive(Deserialize, Serialize)]
    #[serde(deny_unknown_fields)]
    pub struct Selection {
        pub source: Source<usize>,
        pub proposal_id: String,
        pub timeout_seconds: u64,
        pub output_limit_bytes: u64,
    }

    #[derive(Deserialize, Serialize)]
    #[serde(deny_unknown_fields)]
    pub struct ApprovalReference {
        pub vote_id: String,
        pub digest: String,
    }

    #[derive(Deserialize, Serialize)]
    #[serde(deny_unknown_fields)]
    pub struct Grant {
        pub schema_version: u32,
        pub kind: String,
        pub tenant_id: String,
        pub workspace_id: String,
        pub grant_id: String,
        pub request_id: String,
        pub request_digest: String,
        pub issuer_id: String,
        pub requester_id: String,
        pub device_id: String,
        pub session_id: String,
        pub proposal_id: String,
        pub revision: u64,
        pub review_digest: String,
        pub command_digest: String,
        pub target_binding_id: String,
        pub accepted_revision_id: String,
        pub target_generation: u64,
        pub policy_revision_id: String,
        pub policy_digest: String,
        pub policy_generation: u64,
        pub config_digest: String,
        pub authority_digest: String,
        pub rules_digest: String,
        pub registry_digest: String,
        pub requester_epoch: u64,
        pub device_epoch: u64,
        pub trust_version: u64,
        pub trust_digest: String,
        pub required_approvers: u64,
        pub approvals: Vec<ApprovalReference>,
        pub nonce: String,
        pub issued_at: u64,
        pub expires_at: u64,
        pub source: Source<u64>,
        pub source_state_digest: String,
        pub conditions_digest: String,
    }

    #[derive(Deserialize, Serialize)]
    #[serde(deny_unknown_fields)]
    pub struct GrantSelection {
        pub source: Source<u64>,
        pub proposal_id: String,
        pub review_digest: String,
        pub authority_digest: String,
    }
}

pub fn main() {
    let stdin: &[&str] = &[
        r#"{"mode":"closed"}"#,
        r#"{"mode":"closed","digest":"d","bytes":"x"}"#,
        r#"{"digest":"d","mode":"closed"}"#,
        r#"{"mode":"bounded","digest":"d","bytes":7}"#,
        r#"{"bytes":7,"digest":"d","mode":"bounded"}"#,
        r#"{"mode":"bounded","digest":"d","bytes":7,"extra":1}"#,
        r#"{"mode":"bounded","digest":"d","bytes":4294967295}"#,
        r#"{"mode":"bounded","digest":"d","bytes":4294967296}"#,
        r#"{"mode":"bounded","digest":"d","bytes":-1}"#,
        r#"{"mode":"bounded","digest":"d","bytes":1.5}"#,
        r#"{"mode":"bounded","digest":"d","bytes":"7"}"#,
        r#"{"mode":"bounded","digest":"d"}"#,
        r#"{"mode":"bounded","digest":"d","digest":"e","bytes":7}"#,
        r#"{"mode":"Closed"}"#,
        r#"{"mode":1}"#,
        r#"{"mode":null}"#,
        r#"{"digest":"d"}"#,
        r#"{}"#,
        r#"["closed"]"#,
        r#"["closed",1]"#,
        r#"["bounded","d",7]"#,
        r#"["bounded","d"]"#,
        r#"["bounded","d",7,1]"#,
        r#"[]"#,
        r#""closed""#,
        r#"null"#,
        r#"7"#,
    ];
    for c in stdin {
        run::<boundary::Stdin>("boundary::Stdin", c.as_bytes());
    }

    let scope = r#"{"tenant_id":"t","workspace_id":"w"}"#;
    let target_members = format!(
        r#""scope":{},"revision_id":"r","asset_id":"a","endpoint":"https://e","accepted":true,"classification":"internal""#,
        scope
    );
    let target: Vec<String> = vec![
        format!("{{{}}}", target_members),
        r#"[["t","w"],"r","a","https://e",false,"c"]"#.to_string(),
        format!("{{{},\"extra\":1}}", target_members),
        format!("{{{},\"accepted\":\"true\"}}", target_members.replace(r#","accepted":true"#, "")),
        format!("{{{}}}", target_members.replace(r#","classification":"internal""#, "")),
        format!("{{{}}}", target_members.replace(scope, r#"{"tenant_id":"t"}"#)),
        format!("{{{}}}", target_members.replace(scope, r#"["t","w","x"]"#)),
        r#"[["t","w"],"r","a","https://e",false]"#.to_string(),
        r#""target""#.to_string(),
    ];
    for c in &target {
        run::<boundary::Target>("boundary::Target", c.as_bytes());
    }

    let adapter_members = r#""id":"printf","executable":"/usr/bin/printf","executable_digest":"x","cwd":"/","environment":{"LANG":"C","A":"1"},"config_path":"","config_digest":"","config_mode":"none""#;
    let adapter: Vec<String> = vec![
        format!("{{{}}}", adapter_members),
        format!("{{{},\"credential_handle\":null}}", adapter_members),
        format!("{{{},\"credential_handle\":\"h\"}}", adapter_members),
        format!("{{{},\"credential_handle\":5}}", adapter_members),
        format!("{{{},\"credential_handle\":\"h\",\"extra\":1}}", adapter_members),
        format!("{{{}}}", adapter_members.replace(r#""LANG":"C""#, r#""LANG":1"#)),
        format!("{{{}}}", adapter_members.replace(r#"{"LANG":"C","A":"1"}"#, r#"["LANG"]"#)),
        format!("{{{}}}", adapter_members.replace(r#""A":"1""#, r#""LANG":"D""#)),
        format!("{{{}}}", adapter_members.replace(r#""executable":"/usr/bin/printf","#, "")),
        r#"["printf","/usr/bin/printf","x","/",{},"","","none",null]"#.to_string(),
        r#"["printf","/usr/bin/printf","x","/",{},"","","none"]"#.to_string(),
        r#"["printf","/usr/bin/printf","x","/",{},"","","none",null,1]"#.to_string(),
    ];
    for c in &adapter {
        run::<boundary::Adapter>("boundary::Adapter", c.as_bytes());
    }

    let adapter_value = format!("{{{}}}", adapter_members);
    let target_value = format!("{{{}}}", target_members);
    let command = |stdin: &str, tail: &str| {
        format!(
            r#"{{"kind":"command","adapter":{},"argv":["printf","hi"],"target":{},"stdin":{},"timeout_seconds":30,"output_limit_bytes":4096{}}}"#,
            adapter_value, target_value, stdin, tail
        )
    };
    let provider_members = r#""provider_id":"openai","model_id":"m","endpoint":"https://p","upstream":"u","redirects":[],"classification":"internal","redacted_content_digest":"d","fallback":false"#;
    let operation: Vec<String> = vec![
        command(r#"{"mode":"closed"}"#, ""),
        command(r#"{"mode":"closed","digest":"d"}"#, ""),
        command(r#"{"mode":"bounded","digest":"d","bytes":7}"#, ""),
        command(r#"{"mode":"bounded","digest":"d","bytes":7,"x":1}"#, ""),
        command(r#"["bounded","d",7]"#, ""),
        command(r#"{"mode":"open"}"#, ""),
        command(r#"{"mode":"closed"}"#, r#","extra":1"#),
        command(r#"{"mode":"closed"}"#, "").replace(r#""timeout_seconds":30"#, r#""timeout_seconds":4294967296"#),
        command(r#"{"mode":"closed"}"#, "").replace(r#""timeout_seconds":30"#, r#""timeout_seconds":4294967295"#),
        command(r#"{"mode":"closed"}"#, "").replace(r#""output_limit_bytes":4096"#, r#""output_limit_bytes":-1"#),
        command(r#"{"mode":"closed"}"#, "").replace(r#""output_limit_bytes":4096"#, r#""output_limit_bytes":"4096""#),
        command(r#"{"mode":"closed"}"#, "").replace(r#","output_limit_bytes":4096"#, ""),
        command(r#"{"mode":"closed"}"#, "").replace(r#""argv":["printf","hi"]"#, r#""argv":"printf hi""#),
        command(r#"{"mode":"closed"}"#, "").replace(r#""accepted":true"#, r#""accepted":1"#),
        command(r#"{"mode":"closed"}"#, "").replace(r#""kind":"command""#, r#""kind":"Command""#),
        command(r#"{"mode":"closed"}"#, "").replace(r#""kind":"command","#, ""),
        format!("{{\"kind\":\"provider\",{}}}", provider_members),
        format!("{{{},\"kind\":\"provider\"}}", provider_members),
        format!("{{\"kind\":\"provider\",{}}}", provider_members.replace(r#""fallback":false"#, r#""fallback":"false""#)),
        format!("{{\"kind\":\"provider\",{},\"adapter\":null}}", provider_members),
        r#"["provider","openai","m","https://p","u",[],"internal","d",true]"#.to_string(),
        r#"["provider","openai","m","https://p","u",[],"internal","d"]"#.to_string(),
        r#"{"kind":7}"#.to_string(),
        r#"{}"#.to_string(),
        r#"[]"#.to_string(),
        r#""command""#.to_string(),
    ];
    for c in &operation {
        run::<boundary::Operation>("boundary::Operation", c.as_bytes());
    }

    let provider = format!("{{\"kind\":\"provider\",{}}}", provider_members);
    let request: Vec<String> = vec![
        format!("{{\"schema_version\":1,\"operation\":{},\"prior_digest\":null}}", provider),
        format!("{{\"schema_version\":1,\"operation\":{}}}", provider),
        format!("{{\"operation\":{},\"schema_version\":1,\"prior_digest\":\"p\"}}", provider),
        format!("[1,{},null]", provider),
        format!("[1,{}]", provider),
        format!("[1,{},null,null]", provider),
        format!("{{\"schema_version\":1,\"operation\":{},\"prior_digest\":5}}", provider),
        r#"{"schema_version":1,"prior_digest":null}"#.to_string(),
        format!("{{\"schema_version\":-1,\"operation\":{}}}", provider),
    ];
    for c in &request {
        run::<boundary::Request>("boundary::Request", c.as_bytes());
    }

    let source = r#"{"runbook_id":"rb","runbook_revision":1,"manifest_digest":"m","plan_id":"p","plan_digest":"pd","step_id":"s","step_digest":"sd","command_index":INDEX,"source_command_digest":"c"}"#;
    let source_array = r#"["rb",1,"m","p","pd","s","sd",INDEX,"c"]"#;
    let indexes = ["0", "18446744073709551615", "18446744073709551616", "-1", "1.5", "\"0\"", "null"];
    for index in indexes {
        for form in [source, source_array] {
            let s = form.replace("INDEX", index);
            let prepared = format!(
                r#"{{"source":{},"proposal_id":"p","timeout_seconds":5,"output_limit_bytes":9}}"#,
                s
            );
            run::<runbook::Selection>("terminal_runbook::Selection", prepared.as_bytes());
            let reviewed = format!(r#"[{},"p","r","a"]"#, s);
            run::<runbook::GrantSelection>("GrantSelection", reviewed.as_bytes());
        }
    }

    // The step source on its own: member order, missing, undeclared and
    // repeated members, both array lengths, the u64 index and null.
    let members = [
        ("runbook_id", r#""rb""#),
        ("runbook_revision", "1"),
        ("manifest_digest", r#""m""#),
        ("plan_id", r#""p""#),
        ("plan_digest", r#""pd""#),
        ("step_id", r#""s""#),
        ("step_digest", r#""sd""#),
        ("command_index", "0"),
        ("source_command_digest", r#""c""#),
    ];
    let object = |pairs: &[(&str, &str)]| {
        let body: Vec<String> = pairs.iter().map(|(k, v)| format!("\"{}\":{}", k, v)).collect();
        format!("{{{}}}", body.join(","))
    };
    let mut reversed = members.to_vec();
    reversed.reverse();
    let with_index = |index: &str| {
        let mut pairs = members.to_vec();
        pairs[7].1 = index;
        object(&pairs)
    };
    let empties: Vec<(&str, &str)> =
        members.iter().map(|(k, v)| (*k, if v.starts_with('"') { r#""""# } else { *v })).collect();
    let mut note = members.to_vec();
    note.push(("note", "1"));
    let mut twice = vec![members[0]];
    twice.extend_from_slice(&members);
    let source_cases: Vec<String> = vec![
        object(&members),
        object(&reversed),
        "{}".to_string(),
        object(&members[..8]),
        object(&note),
        object(&twice),
        r#"["rb",1,"m","p","pd","s","sd",0]"#.to_string(),
        r#"["rb",1,"m","p","pd","s","sd",0,"c","x"]"#.to_string(),
        with_index("18446744073709551615"),
        with_index("-1"),
        with_index("1.0"),
        with_index("1e2"),
        with_index(r#""1""#),
        object(&empties),
        "null".to_string(),
    ];
    for c in &source_cases {
        run::<runbook::Source<u64>>("Source", c.as_bytes());
    }

    // The runbook grant: both forms and the member, value and text rules.
    let source_text = object(&members);
    let approvals = r#"[{"vote_id":"v","digest":"d"}]"#;
    let grant: Vec<(&str, String)> = vec![
        ("schema_version", "1".into()),
        ("kind", r#""terminal_runbook_command_grant""#.into()),
        ("tenant_id", r#""t""#.into()),
        ("workspace_id", r#""w""#.into()),
        ("grant_id", r#""g""#.into()),
        ("request_id", r#""r""#.into()),
        ("request_digest", r#""rd""#.into()),
        ("issuer_id", r#""i""#.into()),
        ("requester_id", r#""q""#.into()),
        ("device_id", r#""d""#.into()),
        ("session_id", r#""s""#.into()),
        ("proposal_id", r#""p""#.into()),
        ("revision", "1".into()),
        ("review_digest", r#""vd""#.into()),
        ("command_digest", r#""cd""#.into()),
        ("target_binding_id", r#""tb""#.into()),
        ("accepted_revision_id", r#""ar""#.into()),
        ("target_generation", "2".into()),
        ("policy_revision_id", r#""pr""#.into()),
        ("policy_digest", r#""pd""#.into()),
        ("policy_generation", "3".into()),
        ("config_digest", r#""fd""#.into()),
        ("authority_digest", r#""ad""#.into()),
        ("rules_digest", r#""ld""#.into()),
        ("registry_digest", r#""gd""#.into()),
        ("requester_epoch", "4".into()),
        ("device_epoch", "5".into()),
        ("trust_version", "6".into()),
        ("trust_digest", r#""td""#.into()),
        ("required_approvers", "1".into()),
        ("approvals", approvals.into()),
        ("nonce", r#""n""#.into()),
        ("issued_at", "7".into()),
        ("expires_at", "8".into()),
        ("source", source_text.clone()),
        ("source_state_digest", r#""ss""#.into()),
        ("conditions_digest", r#""cn""#.into()),
    ];
    let grant_object = |pairs: &[(&str, String)]| {
        let body: Vec<String> = pairs.iter().map(|(k, v)| format!("\"{}\":{}", k, v)).collect();
        format!("{{{}}}", body.join(","))
    };
    let grant_array = |values: &[String]| format!("[{}]", values.join(","));
    let values: Vec<String> = grant.iter().map(|(_, v)| v.clone()).collect();
    let with = |name: &str, value: &str| {
        let pairs: Vec<(&str, String)> = grant
            .iter()
            .map(|(k, v)| (*k, if *k == name { value.to_string() } else { v.clone() }))
            .collect();
        grant_object(&pairs)
    };
    let without = |names: &[&str]| {
        let pairs: Vec<(&str, String)> =
            grant.iter().filter(|(k, _)| !names.contains(k)).cloned().collect();
        grant_object(&pairs)
    };
    let mut grant_reversed = grant.clone();
    grant_reversed.reverse();
    let mut grant_cases: Vec<String> = vec![
        grant_object(&grant),
        grant_object(&grant_reversed),
        "{}".to_string(),
        without(&["conditions_digest"]),
        without(&["kind", "nonce"]),
        with("kind", r#""""#),
        with("schema_version", "4294967295"),
        with("schema_version", "4294967296"),
        with("schema_version", "-1"),
        with("schema_version", "1.5"),
        with("issued_at", "18446744073709551615"),
        with("issued_at", "18446744073709551616"),
        with("revision", "1.0"),
        with("revision", "1e3"),
        with("revision", "-1"),
        with("revision", "-0"),
        with("revision", r#""1""#),
        with("revision", "01"),
        with("revision", "null"),
        with("kind", "null"),
        with("approvals", "[]"),
        with("approvals", "null"),
        with("approvals", r#"[{"vote_id":"v","digest":"d","x":1}]"#),
        with("approvals", r#"[{"vote_id":"v"}]"#),
        with("approvals", r#"[["v","d"]]"#),
        with("approvals", r#"[["v","d"],]"#),
        with("approvals", r#"[["v","d"] ["v","d"]]"#),
        with("source", r#"["rb",1,"m","p","pd","s","sd",0,"c"]"#),
        with("source", r#""rb""#),
        with("source", "null"),
        format!("{},{}", &grant_object(&grant)[..grant_object(&grant).len() - 1], r#""Kind":"x"}"#),
        format!("{},{}", &grant_object(&grant)[..grant_object(&grant).len() - 1], r#""batch":null}"#),
        grant_object(&grant).replacen(r#""kind""#, r#""\u006bind""#, 1),
        grant_object(&grant).replacen(r#""schema_version":1,"#, r#""schema_version":1,"schema_version":"x","#, 1),
        grant_object(&grant).replacen(r#""schema_version":1,"#, r#""schema_version":1,"schema_version":1,"#, 1),
        format!("{},}}", &grant_object(&grant)[..grant_object(&grant).len() - 1]),
        format!("{} \t\r\n", grant_object(&grant)),
        format!("{} x", grant_object(&grant)),
        grant_object(&grant)
            .replace(":", " :\n ")
            .replace(",", "\t,\r ")
            .replace("{", "{ ")
            .replace("}", " }"),
        grant_array(&values),
        grant_array(&values[..36]),
        format!("[{},1]", values.join(",")),
        "[]".to_string(),
        "null".to_string(),
        r#""grant""#.to_string(),
    ];
    let mut source_as_array = values.clone();
    source_as_array[34] = r#"["rb",1,"m","p","pd","s","sd",0,"c"]"#.to_string();
    grant_cases.push(grant_array(&source_as_array));
    source_as_array[34] = r#""rb""#.to_string();
    grant_cases.push(grant_array(&source_as_array));
    for c in &grant_cases {
        run::<runbook::Grant>("runbook::Grant", c.as_bytes());
    }
}

// The target, its scope and the adapter inside a command operation's body:
// read from the body buffered by the tag step, where a member given twice in
// the text is still there to be refused or, in a map, replaced.
pub fn operation_body_edges() {
    let adapter = r#"{"id":"i","executable":"e","executable_digest":"d","cwd":"/","environment":{"K":"1"},"config_path":"p","config_digest":"c","config_mode":"m"}"#;
    let target = r#"{"scope":{"tenant_id":"t","workspace_id":"w"},"revision_id":"r","asset_id":"a","endpoint":"https://e","accepted":true,"classification":"internal"}"#;
    let command = |adapter: &str, target: &str| {
        format!(
            r#"{{"kind":"command","adapter":{},"argv":[],"target":{},"stdin":["closed"],"timeout_seconds":1,"output_limit_bytes":1}}"#,
            adapter, target
        )
    };
    let cases: Vec<String> = vec![
        command(adapter, r#"[["t","w"],"r","a","https://e",true,"internal"]"#),
        command(adapter, r#"[["t","w"],true,"r","a","https://e","internal"]"#),
        command(adapter, r#"{"classification":"","accepted":false,"endpoint":"","asset_id":"","revision_id":"","scope":["",""]}"#),
        command(adapter, &target.replace(r#"{"tenant_id":"t","workspace_id":"w"}"#, r#"["t"]"#)),
        command(adapter, &target.replace(r#""workspace_id""#, r#""workspace""#)),
        command(adapter, &target.replace(r#""accepted":true"#, r#""accepted":"true""#)),
        command(adapter, &target.replace(r#""classification":"internal""#, r#""classification":"internal","binding_id":"b""#)),
        command(adapter, &target.replace(r#""endpoint":"https://e""#, r#""endpoint":"https://e","endpoint":"https://f""#)),
        command(&adapter.replace(r#"{"K":"1"}"#, r#"{"K":"1","K":"2"}"#), target),
        command(&adapter.replace(r#""config_mode":"m""#, r#""config_mode":"m","credential_handle":null,"credential_handle":"h""#), target),
        command(&adapter.replace(r#""environment""#, r#""Environment""#), target),
        command(r#"["i","e","d","/",{},"","","",null]"#, target),
        command(r#"["i","e","d","/",{},"","",""]"#, target),
        command(&adapter.replace(r#"{"K":"1"}"#, r#"{"K":null}"#), target),
        command(&adapter.replace(r#""id":"i""#, r#""id":5"#), target),
    ];
    for c in &cases {
        run::<boundary::Operation>("boundary::Operation", c.as_bytes());
    }
}
