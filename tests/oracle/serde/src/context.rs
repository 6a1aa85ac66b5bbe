// Reference texts for the compiled-context records as src/terminal/context/context.h
// reads them: the untagged `ContextSource` (recording, document, graph,
// summary, command, live, tried in that order), the `ContextRequest` around
// it, `Exclusion` (its digest null or absent for none), the pinned document
// and the destination record with the saved provider selection, and the
// live citation with its two machine-word counts.
use crate::run;
use serde::{Deserialize, Serialize};

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct SourceSelection {
    recording_id: String,
    first_event: u64,
    last_event: u64,
    snapshot: bool,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct DocumentSelection {
    document_id: String,
    first_line: u64,
    last_line: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct GraphSelection {
    revision_id: String,
    asset_id: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct SummarySelection {
    recording_id: String,
    first_event: u64,
    last_event: u64,
    summary_bytes: u64,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    previous_context_id: Option<String>,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct CommandSelection {
    recording_id: String,
    command_range_id: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct LiveSelection {
    live_capture_id: String,
}

#[derive(Deserialize, Serialize)]
#[serde(untagged)]
enum ContextSource {
    Source(SourceSelection),
    Document(DocumentSelection),
    Graph(GraphSelection),
    Summary(SummarySelection),
    Command(CommandSelection),
    Live(LiveSelection),
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
pub(crate) struct ContextRequest {
    sources: Vec<ContextSource>,
    byte_budget: u64,
    token_allowance: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Exclusion {
    source: ContextSource,
    source_digest: Option<String>,
    reason: String,
}

#[derive(Deserialize, Serialize)]
#[serde(rename_all = "snake_case")]
enum DocumentKind {
    File,
    Runbook,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct PinnedDocument {
    schema_version: u8,
    origin: String,
    owner_id: String,
    tenant_id: String,
    workspace_id: String,
    device_id: String,
    document_kind: DocumentKind,
    name: String,
    text: String,
    source_digest: String,
    document_id: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Capabilities {
    stream: bool,
    json: bool,
    tools: bool,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Model {
    model_id: String,
    upstream: String,
    capabilities: Capabilities,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    router_endpoint_slug: Option<String>,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Profile {
    schema_version: u32,
    provider_id: String,
    kind: String,
    label: String,
    endpoint: String,
    models: Vec<Model>,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct SelectedProfile {
    profile: Profile,
    registry_generation: u64,
    capability: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct PreparedInference {
    source_context_id: String,
    destination: SelectedProfile,
    classification: String,
    classification_basis: String,
    policy_state: String,
    upstream_verified: bool,
    model_request_state: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct LiveCitation {
    live_capture_id: String,
    session_id: String,
    attachment_id: String,
    basis: String,
    first_sequence: u64,
    last_sequence: u64,
    captured_sequence: u64,
    start_offset: u64,
    end_offset: u64,
    captured_offset: u64,
    complete_lines: usize,
    utf8_bytes: usize,
    omitted_complete_lines: u64,
    omitted_prefix_bytes: u64,
    excluded_partial_bytes: u64,
    source_digest: String,
}

pub fn main() {
    let sources: &[&str] = &[
        r#"{"recording_id":"r","first_event":1,"last_event":2,"snapshot":false}"#,
        r#"["r",1,2,true]"#,
        r#"{"document_id":"d","first_line":1,"last_line":2}"#,
        r#"{"revision_id":"v","asset_id":"a"}"#,
        r#"{"recording_id":"r","first_event":1,"last_event":2,"summary_bytes":256,"previous_context_id":null}"#,
        r#"{"recording_id":"r","first_event":1,"last_event":2,"summary_bytes":256}"#,
        r#"["r",1,2,256]"#,
        r#"["r",1,2,256,"p"]"#,
        r#"{"recording_id":"r","command_range_id":"c"}"#,
        r#"{"live_capture_id":"l"}"#,
        r#"["l"]"#,
        r#"{}"#,
        r#"[]"#,
        r#"{"live_capture_id":"l","snapshot":true}"#,
        r#"{"recording_id":"r","first_event":-1,"last_event":2,"snapshot":false}"#,
        r#"{"recording_id":"r","first_event":1,"last_event":2,"snapshot":false,"x":1}"#,
        r#""r""#,
        r#"{"live_capture_id":"l"} x"#,
    ];
    for c in sources {
        run::<ContextSource>("ContextSource", c.as_bytes());
    }

    let requests: &[&str] = &[
        r#"{"sources":[{"live_capture_id":"l"}],"byte_budget":256,"token_allowance":256}"#,
        r#"[[["r",1,1,false],{"revision_id":"v","asset_id":"a"}],1048576,1000000]"#,
        r#"{"sources":[],"byte_budget":1,"token_allowance":1,"extra":1}"#,
        r#"{"sources":[],"byte_budget":1,"byte_budget":2,"token_allowance":1}"#,
        r#"{"sources":[],"byte_budget":1}"#,
        r#"[[],1]"#,
        r#"[[],1,2,3]"#,
        r#"{"sources":[{}],"byte_budget":1,"token_allowance":1}"#,
        r#"{"sources":[],"byte_budget":-1,"token_allowance":1}"#,
        r#"{"sources":[],"byte_budget":1.5,"token_allowance":1}"#,
        r#"{"sources":[],"byte_budget":18446744073709551616,"token_allowance":1}"#,
        r#"{"sources":{},"byte_budget":1,"token_allowance":1}"#,
    ];
    for c in requests {
        run::<ContextRequest>("ContextRequest", c.as_bytes());
    }

    let exclusions: &[&str] = &[
        r#"{"source":{"live_capture_id":"l"},"reason":"no_output"}"#,
        r#"{"source":{"live_capture_id":"l"},"source_digest":null,"reason":"no_output"}"#,
        r#"[{"live_capture_id":"l"},"d","context_budget"]"#,
        r#"[{"live_capture_id":"l"},null]"#,
        r#"[{"live_capture_id":"l"},null,"r","x"]"#,
        r#"{"source":{"live_capture_id":"l"},"source_digest":1,"reason":"r"}"#,
        r#"{"source":{"x":1},"reason":"r"}"#,
    ];
    for c in exclusions {
        run::<Exclusion>("Exclusion", c.as_bytes());
    }

    let document = r#"{"schema_version":1,"origin":"o","owner_id":"u","tenant_id":"t","workspace_id":"w","device_id":"d","document_kind":"runbook","name":"n","text":"x\n","source_digest":"s","document_id":"i"}"#;
    let documents: Vec<String> = vec![
        document.to_string(),
        r#"[1,"o","u","t","w","d","file","n","x","s","i"]"#.to_string(),
        r#"[1,"o","u","t","w","d","file","n","x","s"]"#.to_string(),
        r#"[1,"o","u","t","w","d","file","n","x","s","i","z"]"#.to_string(),
        document.replace(r#""schema_version":1"#, r#""schema_version":256"#),
        document.replace(r#""schema_version":1"#, r#""schema_version":-1"#),
        document.replace(r#""schema_version":1"#, r#""schema_version":1.5"#),
        document.replace(r#""schema_version":1"#, r#""schema_version":2"#),
        document.replace(r#""name":"n""#, r#""name":null"#),
        document.replace(r#""document_kind":"runbook""#, r#""document_kind":"File""#),
        document.replace(r#""document_kind":"runbook""#, r#""document_kind":{"runbook":null}"#),
        document.replace(r#""name":"n""#, r#""name":"n","extra":1"#),
        document.replace(r#""name":"n""#, r#""name":"n","name":"m""#),
        document.replace(r#","document_id":"i""#, ""),
        format!("{} {{}}", document),
    ];
    for c in &documents {
        run::<PinnedDocument>("PinnedDocument", c.as_bytes());
    }

    let inference = r#"{"source_context_id":"c","destination":{"profile":{"schema_version":1,"provider_id":"p","kind":"ollama","label":"L","endpoint":"http://127.0.0.1:11435","models":[{"model_id":"m","upstream":"u","capabilities":{"stream":true,"json":true,"tools":false}}]},"registry_generation":7,"capability":"json"},"classification":"restricted","classification_basis":"b","policy_state":"not_evaluated ","upstream_verified":false,"model_request_state":"not_sent"}"#;
    let inferences: Vec<String> = vec![
        inference.to_string(),
        inference.replace(r#""registry_generation":7,"capability":"json"}"#, r#""registry_generation":7}"#),
        inference.replace(r#""upstream_verified":false"#, r#""upstream_verified":0"#),
        inference.replace(r#""policy_state":"not_evaluated ""#, r#""policy_state":null"#),
        inference.replace(r#""model_request_state":"not_sent""#, r#""model_request_state":"not_sent","x":1"#),
        r#"["c",[["p"],7,"json"],"r","b","n",false,"s"]"#.to_string(),
        r#"["c",[[1,"p","ollama","L","e",[]],7,"json"],"r","b","n",false]"#.to_string(),
        r#"["c",[[1,"p","ollama","L","e",[]],7,"json"],"r","b","n",false,"s"]"#.to_string(),
        r#"["c",[[1,"p","ollama","L","e",[]],7,"json"],"r","b","n",false,"s",1]"#.to_string(),
    ];
    for c in &inferences {
        run::<PreparedInference>("PreparedInference", c.as_bytes());
    }

    let citations: &[&str] = &[
        r#"["l","s","a","native_accepted_pty_complete_lines_v1",1,2,3,0,10,12,1,10,0,0,2,"d"]"#,
        r#"["l","s","a","b",1,2,3,0,10,12,1,10,0,0,2]"#,
        r#"["l","s","a","b",1,2,3,0,10,12,-1,10,0,0,2,"d"]"#,
        r#"["l","s","a","b",1,2,3,0,10,12,1,18446744073709551616,0,0,2,"d"]"#,
        r#"{"live_capture_id":"l","session_id":"s","attachment_id":"a","basis":"b","first_sequence":1,"last_sequence":2,"captured_sequence":3,"start_offset":0,"end_offset":10,"captured_offset":12,"complete_lines":"1","utf8_bytes":10,"omitted_complete_lines":0,"omitted_prefix_bytes":0,"excluded_partial_bytes":2,"source_digest":"d"}"#,
    ];
    for c in citations {
        run::<LiveCitation>("LiveCitation", c.as_bytes());
    }
}
