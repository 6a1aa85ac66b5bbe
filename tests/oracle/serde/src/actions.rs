// Reference texts for the `action` argument of terminal_context as
// src/terminal/diagnosis/ipc_actions.h, src/terminal/personal/personal_ipc.h and
// src/terminal/diagnosis/context_live_ipc.h read it: the twenty context actions, the
// personal and live actions nested in them (read from buffered content, so
// their tags may be positions), the nested records, and the personal AI
// configuration of src/terminal/personal/config.h (on both paths, since the
// stored connection is read from text).
//
// The configuration's `local_endpoint` carries #[serde(default)]: the front
// end's two-element array form is accepted, deliberately.
use serde::{Deserialize, Serialize};

#[derive(Deserialize, Serialize)]
#[serde(rename_all = "snake_case")]
enum Provider {
    Openai,
    Anthropic,
    Xai,
    Ollama,
    Lmstudio,
    Codex,
    Grok,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Configuration {
    provider: Provider,
    model: String,
    #[serde(default)]
    local_endpoint: Option<String>,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum PersonalAction {
    Select {},
    Status { provider: Provider },
    Cancel {},
    Save { configuration: Configuration, secret: Option<String>, forget: bool },
    Restore { configuration: Configuration },
    Remove { provider: Provider },
    Discover { provider: Provider },
    Preview { provider: Provider, question: String },
    Send { request_id: String },
    Freshness { request_id: String },
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct ReviewTicket {
    review_id: String,
    generation: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum LiveAction {
    Select { attachment_id: String },
    Start { attachment_id: String },
    Disable {},
    Review { attachment_id: String },
    Send { attachment_id: String, ticket: ReviewTicket },
    Cancel { ticket: ReviewTicket },
    Freshness { ticket: ReviewTicket },
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct PreparationRequest {
    context_id: String,
    provider_id: String,
    model_id: String,
    capability: String,
    registry_generation: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct ReviewRequest {
    context_id: String,
    question: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct HumanSelection {
    proposal_id: String,
    timeout_seconds: u64,
    output_limit_bytes: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum ContextAction {
    PersonalAi { attachment_id: String, action: PersonalAction },
    LocalAi { action: LiveAction },
    PrepareLocalAiSetup { attachment_id: String },
    ReadLocalAiSetup { attachment_id: String },
    Compile { request: crate::context::ContextRequest },
    Load { context_id: String },
    Recheck { context_id: String },
    PrepareInference { request: PreparationRequest },
    ReviewInference { request: ReviewRequest },
    CancelInferenceReview { ticket: ReviewTicket },
    AcknowledgeInferenceReview { ticket: ReviewTicket },
    ReadInferenceConsent { ticket: ReviewTicket },
    RevokeInferenceConsent { ticket: ReviewTicket },
    CheckInferencePolicy { ticket: ReviewTicket },
    ReadInferenceResult { ticket: ReviewTicket },
    PrepareInferenceProposal { ticket: ReviewTicket, selection: HumanSelection },
    ResolveCitation { context_id: String, item_index: usize },
    Documents {},
    Commands { recording_id: String },
    ImportDocument { document_kind: crate::DocumentKind },
}

const TICKET: &str = r#"{"review_id":"r","generation":1}"#;
const CONFIG: &str = r#"{"provider":"openai","model":"m"}"#;

fn personal(action: &str) -> String {
    format!(r#"{{"kind":"personal_ai","attachment_id":"a","action":{}}}"#, action)
}

fn live(action: &str) -> String {
    format!(r#"{{"kind":"local_ai","action":{}}}"#, action)
}

// The cases of the command argument fixture (parsed-value path).
pub fn args() {
    let ticket_actions = [
        "cancel_inference_review",
        "acknowledge_inference_review",
        "read_inference_consent",
        "revoke_inference_consent",
        "check_inference_policy",
        "read_inference_result",
    ];
    let mut cases: Vec<String> = vec![
        // The tag step and the eleven context variants.
        r#"{"kind":"load","context_id":"c1"}"#.into(),
        r#"{"context_id":"c1","kind":"load"}"#.into(),
        r#"["load","c1"]"#.into(),
        r#"["load"]"#.into(),
        r#"["load","c1","x","y"]"#.into(),
        r#"{"kind":"load"}"#.into(),
        r#"{"kind":"load","context_id":"c1","extra":1}"#.into(),
        r#"{"kind":"load","context_id":null}"#.into(),
        r#"{"kind":"load","context_id":5}"#.into(),
        r#"{"kind":"recheck","context_id":""}"#.into(),
        r#"{"kind":"documents"}"#.into(),
        r#"["documents"]"#.into(),
        r#""documents""#.into(),
        r#"{"kind":"documents","x":1}"#.into(),
        r#"["documents",1]"#.into(),
        r#"{"kind":"Load","context_id":"c1"}"#.into(),
        r#"{"kind":5,"context_id":"c1"}"#.into(),
        r#"[5,"c1"]"#.into(),
        r#"{"kind":"unload"}"#.into(),
        r#"{"kind":null}"#.into(),
        r#"{"context_id":"c1"}"#.into(),
        r#"{}"#.into(),
        r#"[]"#.into(),
        r#"null"#.into(),
        r#"true"#.into(),
        r#"7"#.into(),
        r#"{"kind":"resolve_citation","context_id":"c","item_index":31}"#.into(),
        r#"{"kind":"resolve_citation","context_id":"c","item_index":18446744073709551615}"#.into(),
        r#"{"kind":"resolve_citation","context_id":"c","item_index":18446744073709551616}"#.into(),
        r#"{"kind":"resolve_citation","context_id":"c","item_index":-1}"#.into(),
        r#"{"kind":"resolve_citation","context_id":"c","item_index":1.5}"#.into(),
        r#"{"kind":"resolve_citation","context_id":"c","item_index":1e1}"#.into(),
        r#"{"kind":"resolve_citation","context_id":"c","item_index":"3"}"#.into(),
        r#"{"kind":"resolve_citation","context_id":"c","item_index":null}"#.into(),
        r#"{"kind":"resolve_citation"}"#.into(),
        r#"{"kind":"resolve_citation","item_index":1}"#.into(),
        r#"["resolve_citation","c",2]"#.into(),
        r#"["resolve_citation","c"]"#.into(),
        r#"{"kind":"commands","recording_id":"{0b1c2d3e-0000-4000-8000-000000000001}"}"#.into(),
        r#"{"kind":"commands","recording_id":["r"]}"#.into(),
        r#"{"kind":"prepare_local_ai_setup","attachment_id":""}"#.into(),
        r#"["read_local_ai_setup",""]"#.into(),
        r#"{"kind":"read_local_ai_setup","attachment_id":{}}"#.into(),
        r#"{"kind":"import_document","document_kind":"runbook"}"#.into(),
        r#"["import_document","file"]"#.into(),
        r#"{"kind":"import_document","document_kind":{"runbook":null}}"#.into(),
        r#"{"kind":"import_document","document_kind":{"runbook":{}}}"#.into(),
        r#"{"kind":"import_document","document_kind":"File"}"#.into(),
        r#"{"kind":"import_document","document_kind":["file"]}"#.into(),
        r#"{"kind":"import_document","document_kind":{"file":1}}"#.into(),
        r#"{"kind":"import_document","document_kind":{}}"#.into(),
        r#"{"kind":"import_document","document_kind":{"file":null,"runbook":null}}"#.into(),
        r#"{"kind":"import_document","document_kind":0}"#.into(),
        r#"{"kind":"compile","request":{"sources":[],"byte_budget":256,"token_allowance":256}}"#.into(),
        r#"{"kind":"compile","request":[[["r",1,1,true],{"live_capture_id":"l"}],256,256]}"#.into(),
        r#"{"kind":"compile","request":[[],256,256,1]}"#.into(),
        r#"{"kind":"compile","request":[[],256]}"#.into(),
        r#"{"kind":"compile","request":{"sources":[{"x":1}],"byte_budget":256,"token_allowance":256}}"#.into(),
        r#"{"kind":"compile","request":{"sources":{},"byte_budget":256,"token_allowance":256}}"#.into(),
        r#"{"kind":"compile","request":{"sources":[],"byte_budget":256}}"#.into(),
        r#"{"kind":"compile","request":"r"}"#.into(),
        r#"{"kind":"personal_ai","attachment_id":"","action":{"kind":"select"}}"#.into(),
        r#"["personal_ai","",["select"]]"#.into(),
        r#"["personal_ai",""]"#.into(),
        r#"{"kind":"personal_ai","action":{"kind":"select"}}"#.into(),
        r#"{"kind":"personal_ai"}"#.into(),
        // The inference actions and their nested records.
        r#"{"kind":"prepare_inference","request":{"context_id":"c","provider_id":"p","model_id":"m","capability":"json","registry_generation":7}}"#.into(),
        r#"["prepare_inference",["c","p","m","JSON",9007199254740992]]"#.into(),
        r#"["prepare_inference",["c","p","m","json"]]"#.into(),
        r#"{"kind":"prepare_inference","request":{"context_id":"c","provider_id":"p","model_id":"m","capability":1,"registry_generation":7}}"#.into(),
        r#"{"kind":"prepare_inference","request":{"context_id":"c","provider_id":"p","model_id":"m","capability":"json","registry_generation":-1}}"#.into(),
        r#"{"kind":"prepare_inference","request":{"context_id":"c","provider_id":"p","model_id":"m","capability":"json","registry_generation":7,"extra":1}}"#.into(),
        r#"{"kind":"prepare_inference","request":{"context_id":"c","provider_id":"p","capability":"json","registry_generation":7}}"#.into(),
        r#"{"kind":"prepare_inference","request":{"context_id":"c","provider_id":"p","model_id":"m","capability":"json","registry_generation":7},"ticket":{}}"#.into(),
        r#"{"kind":"review_inference","request":{"question":"why?","context_id":"c"}}"#.into(),
        r#"["review_inference",["c","   "]]"#.into(),
        r#"{"kind":"review_inference","request":{"context_id":"c","question":null}}"#.into(),
        r#"{"kind":"review_inference","request":["c"]}"#.into(),
        r#"["review_inference"]"#.into(),
        r#"{"kind":"prepare_inference_proposal","ticket":{"review_id":"r","generation":1},"selection":{"proposal_id":"p","timeout_seconds":300,"output_limit_bytes":1048576}}"#.into(),
        r#"{"kind":"prepare_inference_proposal","selection":["p",0,0],"ticket":["r",0]}"#.into(),
        r#"["prepare_inference_proposal",["r",1],["P",301,1048577]]"#.into(),
        r#"["prepare_inference_proposal",["r",1]]"#.into(),
        r#"["prepare_inference_proposal"]"#.into(),
        r#"{"kind":"prepare_inference_proposal"}"#.into(),
        r#"{"kind":"prepare_inference_proposal","selection":["p",1,1]}"#.into(),
        r#"{"kind":"prepare_inference_proposal","ticket":["r",1],"selection":["p",-1,1]}"#.into(),
        r#"{"kind":"prepare_inference_proposal","ticket":["r",1],"selection":{"proposal_id":"p","timeout_seconds":1}}"#.into(),
        r#"{"kind":"cancel_inference_review","ticket":{"review_id":"ABCDEF","generation":0}}"#.into(),
        r#"{"kind":"cancel_inference_review","ticket":{"review_id":"r","generation":1.5}}"#.into(),
        r#"{"kind":"cancel_inference_review","ticket":{"review_id":"r","generation":"1"}}"#.into(),
        r#"{"kind":"cancel_inference_review","ticket":{"review_id":"r","generation":18446744073709551615}}"#.into(),
        r#"{"kind":"cancel_inference_review","ticket":{"review_id":"r","generation":1,"note":""}}"#.into(),
        r#"{"kind":"cancel_inference_review","ticket":["r",1,2]}"#.into(),
        r#"{"kind":"cancel_inference_review","ticket":{"generation":1}}"#.into(),
        r#"{"kind":"cancel_inference_review","ticket":null}"#.into(),
        r#"{"kind":"cancel_inference_review","ticket":{"review_id":"r","generation":1},"selection":{}}"#.into(),
    ];
    for tag in ticket_actions {
        cases.push(format!(r#"{{"kind":"{}","ticket":{}}}"#, tag, TICKET));
        cases.push(format!(r#"["{}",["r",9007199254740991]]"#, tag));
        cases.push(format!(r#"["{}"]"#, tag));
        cases.push(format!(r#"["{}",["r",1],1]"#, tag));
    }
    let personal_actions: Vec<String> = vec![
        r#"{"kind":"select"}"#.into(),
        r#"["select"]"#.into(),
        r#"{"kind":"select","provider":"openai"}"#.into(),
        r#"["select",1]"#.into(),
        r#""select""#.into(),
        r#"{"kind":"Select"}"#.into(),
        r#"{"provider":"openai"}"#.into(),
        r#"[]"#.into(),
        r#"{"kind":0}"#.into(),
        format!(r#"{{"kind":3,"configuration":{},"forget":false}}"#, CONFIG),
        r#"{"kind":10}"#.into(),
        r#"{"kind":-1}"#.into(),
        r#"{"kind":1.5}"#.into(),
        r#"{"kind":true}"#.into(),
        r#"[9,"q"]"#.into(),
        format!(r#"{{"kind":"save","configuration":{},"secret":null,"forget":false}}"#, CONFIG),
        format!(r#"{{"kind":"save","configuration":{},"secret":"sk-test-0123456789","forget":true}}"#, CONFIG),
        format!(r#"{{"kind":"save","configuration":{},"secret":""}}"#, CONFIG),
        format!(r#"{{"kind":"save","configuration":{},"forget":"false"}}"#, CONFIG),
        format!(r#"{{"kind":"save","configuration":{},"forget":0}}"#, CONFIG),
        format!(r#"{{"kind":"save","configuration":{},"secret":5,"forget":false}}"#, CONFIG),
        format!(r#"["save",{},null,false]"#, CONFIG),
        format!(r#"["save",{},false]"#, CONFIG),
        format!(r#"["save",{},null,false,1]"#, CONFIG),
        r#"{"kind":"save","forget":false}"#.into(),
        r#"{"kind":"restore","configuration":["ollama","llama3"]}"#.into(),
        r#"{"kind":"restore","configuration":["ollama","llama3","http://127.0.0.1:8080"]}"#.into(),
        r#"{"kind":"restore","configuration":["ollama","llama3",null]}"#.into(),
        r#"{"kind":"restore","configuration":["ollama","llama3",null,1]}"#.into(),
        r#"{"kind":"restore","configuration":["ollama"]}"#.into(),
        r#"{"kind":"restore","configuration":[]}"#.into(),
        r#"{"kind":"restore","configuration":{"provider":"ollama"}}"#.into(),
        r#"{"kind":"restore","configuration":{"model":"m","provider":"lmstudio","local_endpoint":"http://[::1]:1234/v1/"}}"#.into(),
        r#"{"kind":"restore","configuration":{"provider":"openai","model":"m","endpoint":"e"}}"#.into(),
        r#"{"kind":"restore","configuration":{"provider":"openai","model":"m","local_endpoint":5}}"#.into(),
        r#"{"kind":"restore","configuration":"openai"}"#.into(),
        r#"{"kind":"restore","configuration":{"provider":{"anthropic":{}},"model":""}}"#.into(),
        r#"{"kind":"status","provider":"openai"}"#.into(),
        r#"{"kind":"status","provider":{"openai":null}}"#.into(),
        r#"{"kind":"status","provider":{"openai":{}}}"#.into(),
        r#"{"kind":"status","provider":{"xai":null}}"#.into(),
        r#"{"kind":"status","provider":"OpenAI"}"#.into(),
        r#"{"kind":"status","provider":"lm_studio"}"#.into(),
        r#"{"kind":"status","provider":{"openai":1}}"#.into(),
        r#"{"kind":"status","provider":{"openai":{"a":1}}}"#.into(),
        r#"{"kind":"status","provider":{}}"#.into(),
        r#"{"kind":"status","provider":{"openai":null,"xai":null}}"#.into(),
        r#"{"kind":"status","provider":["openai"]}"#.into(),
        r#"{"kind":"status","provider":3}"#.into(),
        r#"{"kind":"status"}"#.into(),
        r#"["remove","grok"]"#.into(),
        r#"["discover","codex"]"#.into(),
        r#"["discover"]"#.into(),
        r#"{"kind":"preview","question":"","provider":"lmstudio"}"#.into(),
        r#"["preview","xai"]"#.into(),
        r#"{"kind":"preview","provider":"xai","question":1}"#.into(),
        r#"{"kind":"send","request_id":"q"}"#.into(),
        r#"["send"]"#.into(),
        r#"["freshness","q","x"]"#.into(),
        r#"{"kind":"freshness","request_id":"q","provider":"openai"}"#.into(),
    ];
    for action in &personal_actions {
        cases.push(personal(action));
    }
    let live_actions: Vec<String> = vec![
        r#"{"kind":"disable"}"#.into(),
        r#"["disable"]"#.into(),
        r#"{"kind":"disable","attachment_id":"a"}"#.into(),
        r#"["disable",1]"#.into(),
        r#""disable""#.into(),
        r#"{"kind":"select","attachment_id":"a"}"#.into(),
        r#"["select","a"]"#.into(),
        r#"{"kind":"select"}"#.into(),
        r#"["select"]"#.into(),
        r#"["select","a","b"]"#.into(),
        format!(r#"{{"kind":"select","attachment_id":"a","ticket":{}}}"#, TICKET),
        r#"{"kind":"Select","attachment_id":"a"}"#.into(),
        r#"{"kind":"select","attachment_id":5}"#.into(),
        r#"{"kind":"select","attachment_id":null}"#.into(),
        r#"{"kind":"select","attachment_id":["a"]}"#.into(),
        r#"{"kind":"select","attachment_id":{}}"#.into(),
        r#"{"kind":"start","attachment_id":""}"#.into(),
        r#"["review",""]"#.into(),
        r#"{"kind":2}"#.into(),
        r#"[2]"#.into(),
        r#"{"kind":7}"#.into(),
        r#"{"kind":-1}"#.into(),
        r#"{"kind":2.0}"#.into(),
        format!(r#"{{"kind":"send","attachment_id":"a","ticket":{}}}"#, TICKET),
        format!(r#"{{"kind":"send","ticket":{},"attachment_id":"a"}}"#, TICKET),
        r#"["send","a"]"#.into(),
        r#"["send","a",["r",1]]"#.into(),
        r#"{"kind":"send","attachment_id":"a"}"#.into(),
        r#"{"kind":"send","ticket":["r",1]}"#.into(),
        r#"{"kind":"send","attachment_id":"a","ticket":{"review_id":"012345678901234567890123456789012345678901234567890123456789abc","generation":1}}"#.into(),
        r#"{"kind":"cancel","ticket":{"review_id":"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF","generation":0}}"#.into(),
        r#"["cancel",["r",1],1]"#.into(),
        r#"{"kind":"cancel","ticket":"r"}"#.into(),
        r#"{"kind":"freshness","ticket":["r",1]}"#.into(),
        r#"["freshness"]"#.into(),
        r#"{"kind":"stop"}"#.into(),
        r#"{"attachment_id":"a"}"#.into(),
    ];
    for action in &live_actions {
        cases.push(live(action));
    }
    cases.push(r#"["local_ai",["disable"]]"#.into());
    cases.push(r#"["local_ai"]"#.into());
    cases.push(r#"{"kind":"local_ai","action":{"kind":"disable"},"attachment_id":"a"}"#.into());
    for c in &cases {
        crate::args::run::<ContextAction>("ContextAction", c);
    }
}

// The configuration and the provider kind on both paths (the stored
// connection is read from its text).
pub fn records() {
    let configurations: &[&str] = &[
        r#"{"provider":"openai","model":"m"}"#,
        r#"{"model":"m","local_endpoint":null,"provider":"anthropic"}"#,
        r#"{"provider":"ollama","model":"llama3","local_endpoint":"http://127.0.0.1:11434/v1"}"#,
        r#"{"provider":"openai","model":"m","endpoint":"e"}"#,
        r#"{"provider":"openai","model":"m","model":"n"}"#,
        r#"{"provider":"openai","model":"m","local_endpoint":null,"local_endpoint":"x"}"#,
        r#"{"model":"m"}"#,
        r#"{"provider":"openai"}"#,
        r#"{"provider":"OpenAI","model":"m"}"#,
        r#"{"provider":"lm_studio","model":"m"}"#,
        r#"{"provider":{"xai":null},"model":""}"#,
        r#"{"provider":{"xai":{}},"model":""}"#,
        r#"{"provider":"xai","model":null}"#,
        r#"["openai","m"]"#,
        r#"["lmstudio","m",null]"#,
        r#"["lmstudio","m","http://127.0.0.1:1234"]"#,
        r#"["openai"]"#,
        r#"[]"#,
        r#"["openai","m",null,1]"#,
        r#""openai""#,
        r#"{"provider":"openai","model":"m"} x"#,
    ];
    for c in configurations {
        crate::run::<Configuration>("personal_ai::Configuration", c.as_bytes());
    }
    let providers: &[&str] = &[
        r#""openai""#,
        r#""lmstudio""#,
        r#""grok""#,
        r#""OpenAI""#,
        r#""lm-studio""#,
        r#"{"xai":null}"#,
        r#"{"xai":{}}"#,
        r#"{"xai":null,"grok":null}"#,
        r#"{}"#,
        r#"["xai"]"#,
        r#"2"#,
        r#"null"#,
    ];
    for c in providers {
        crate::run::<Provider>("Provider", c.as_bytes());
    }
}
