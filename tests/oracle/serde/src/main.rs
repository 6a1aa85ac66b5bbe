// Reference texts for the record readers: each case is read by Rust's serde
// derive + serde_json on the text path (from_slice) and, when the input is
// one JSON value, on the parsed-value path (T::deserialize(Value)). The
// records mirror the C++ test records in tests/records/mirrored_records.h,
// and review.rs the real command review reply (src/review/records.h).
//
// Output, one line per case and path:
//   <type>\t<text|value>\t<input as a JSON string, or hex:... for raw bytes>\t<ok <json>|err <message>>
use serde::{Deserialize, Serialize};
use serde_json::Value;

mod actions;
mod args;
mod batch;
mod context;
mod policy;
mod review;

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields, rename = "Configuration")]
struct Configuration {
    a: bool,
    b: bool,
    c: String,
    d: Option<String>,
    e: String,
    f: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Model {
    model_id: String,
    upstream: String,
    capabilities: Vec<String>,
    #[serde(default)]
    router_endpoint_slug: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Scope {
    tenant_id: String,
    workspace_id: String,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Numbers {
    #[serde(default)]
    u8: u8,
    #[serde(default)]
    u16: u16,
    #[serde(default)]
    u32: u32,
    #[serde(default)]
    u64: u64,
    #[serde(default)]
    usize: usize,
    #[serde(default)]
    i32: i32,
    #[serde(default)]
    i64: i64,
}

#[derive(Deserialize, Serialize)]
#[serde(rename_all = "snake_case")]
enum DocumentKind {
    File,
    Runbook,
}

#[derive(Deserialize, Serialize)]
#[serde(rename_all = "snake_case")]
enum GapReason {
    BeforeConsent,
    Paused,
    SecretInput,
    InferredBoundary,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Header {
    document_kind: DocumentKind,
    gap_reason: Option<GapReason>,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum Operation {
    Command {
        executable: String,
        argv: Vec<String>,
        timeout_seconds: u32,
        output_limit_bytes: u64,
        stdin: Option<String>,
        risk: String,
    },
    Provider {
        provider_id: String,
    },
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Request {
    schema_version: u32,
    operation: Operation,
    prior_digest: Option<String>,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum PersonalAction {
    Select {},
    Status { provider: String },
    Cancel {},
    Save { configuration: Value, secret: Option<String>, forget: bool },
    Restore { configuration: Value },
    Remove { provider: String },
    Discover { provider: String },
    Preview { provider: String, question: String },
    Send { request_id: String },
    Freshness { request_id: String },
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct ImportDocument {
    path: String,
    document_kind: DocumentKind,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum ContextAction {
    PersonalAi { terminal_id: String, action: PersonalAction },
    ImportDocument { document: ImportDocument, ranges: Vec<ProjectionRange> },
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct ProjectionRange {
    start: u64,
    end: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum DesktopRequestBody {
    Text { value: String },
    Bytes { bytes: String },
    Multipart { fields: Vec<String> },
}

#[derive(Deserialize, Serialize)]
struct DesktopApiRequest {
    url: String,
    method: String,
    headers: Vec<String>,
    body: Option<DesktopRequestBody>,
}

#[derive(Deserialize, Serialize)]
#[serde(untagged)]
enum Choice {
    Scope(Scope),
    Model(Model),
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Holder {
    choices: Vec<Choice>,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Any {
    value: Value,
    note: Option<Value>,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Empty {}

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|b| format!("{:02x}", b)).collect()
}

pub(crate) fn run<T: for<'de> Deserialize<'de> + Serialize>(name: &str, input: &[u8]) {
    let shown = match std::str::from_utf8(input) {
        Ok(s) => serde_json::to_string(s).unwrap(),
        Err(_) => format!("hex:{}", hex(input)),
    };
    let outcome = |r: Result<T, serde_json::Error>| match r {
        Ok(v) => format!("ok {}", serde_json::to_string(&v).unwrap()),
        Err(e) => format!("err {}", e),
    };
    println!("{}\ttext\t{}\t{}", name, shown, outcome(serde_json::from_slice::<T>(input)));
    if let Ok(value) = serde_json::from_slice::<Value>(input) {
        println!("{}\tvalue\t{}\t{}", name, shown, outcome(T::deserialize(value)));
    }
}

fn main() {
    if std::env::args().nth(1).as_deref() == Some("args") {
        args::main();
        return;
    }
    let configuration: &[&str] = &[
        r#"[true,false,"i",null,"c","u"]"#,
        r#"[true,false,"i",null,"c","u",1]"#,
        r#"[true,false,"i",null,"c","u",]"#,
        r#"[true,false,"i",null,"c","u" , ]"#,
        r#"[]"#,
        r#"[true,"x","i"]"#,
        r#"[true,false,"i","c","u"]"#,
        r#"{"a":true,"b":false,"c":"i","e":"c","f":"u"}"#,
        r#"{"f":"u","e":"c","d":"x","c":"i","b":false,"a":true}"#,
        r#"{"a":true,"a":false}"#,
        r#"{"zz":1}"#,
        r#"{"a":true,"zz":1}"#,
        r#"{"a":true}"#,
        r#"{"a":true,"b":false,"c":"i","d":null,"e":"c","f":"u","A":1}"#,
        r#""text""#,
        r#"null"#,
        r#"7"#,
        r#"1.5"#,
        r#"true"#,
        "{\"a\":true,\n  \"b\":1}",
        "[true,\n false,\n \"i\",\n null,\n \"c\",\n \"u\" x]",
        r#"[true,false,"i",null,"c","u""#,
        r#"[true false]"#,
        r#"{"a" true}"#,
        r#"{"a":true,}"#,
        r#"{"a":true "b":false}"#,
        r#"{1:true}"#,
        r#"{"a":true"#,
        r#"["#,
        r#""#,
        r#"   "#,
        r#"[true,false,"i",null,"c","u"] x"#,
        r#"[true,false,"i\u0041\n",null,"c","u"]"#,
        r#"[true,false,"\ud83d\ude00",null,"c","u"]"#,
        r#"[true,false,"\ud83d",null,"c","u"]"#,
        r#"[true,false,"\ude00",null,"c","u"]"#,
        r#"[true,false,"\q",null,"c","u"]"#,
        r#"[true,false,"\u12",null,"c","u"]"#,
        r#"[true,false,"\u12zz",null,"c","u"]"#,
        "[true,false,\"a\u{1}b\",null,\"c\",\"u\"]",
        r#"[true,false,"i",nul,"c","u"]"#,
        r#"[true,false,"i",nulx,"c","u"]"#,
        r#"[tru,false,"i",null,"c","u"]"#,
        r#"[true,false,"i",null,"c","u"]]"#,
        r#"{"a":"x\"y\\z\tw"}"#,
        r#"{"a":"é ü\u00a0\u200b"}"#,
    ];
    for c in configuration {
        run::<Configuration>("Configuration", c.as_bytes());
    }
    let raw: &[&[u8]] = &[
        b"[true,false,\"\xff\",null,\"c\",\"u\"]",
        b"[true,false,\"\xc3\",null,\"c\",\"u\"]",
        b"{\"\xe2\x82\":true}",
        b"[\xff]",
    ];
    for c in raw {
        run::<Configuration>("Configuration", c);
    }

    let model: &[&str] = &[
        r#"["m","u",["stream"]]"#,
        r#"["m","u",["stream"],"slug"]"#,
        r#"["m","u"]"#,
        r#"["m","u",["stream"],null]"#,
        r#"{"model_id":"m","upstream":"u","capabilities":[]}"#,
        r#"{"model_id":"m","upstream":"u","capabilities":[],"router_endpoint_slug":null}"#,
        r#"{"model_id":"m","upstream":"u","capabilities":{}}"#,
        r#"{"model_id":"m","upstream":"u","capabilities":["a",1]}"#,
        r#"{"model_id":"m","upstream":"u","capabilities":["a",]}"#,
        r#"{"model_id":"m","upstream":"u","capabilities":["a" "b"]}"#,
        r#"{"model_id":"m","upstream":"u","capabilities":["a""#,
        r#"["m","u",["stream"],"slug",1]"#,
    ];
    for c in model {
        run::<Model>("Model", c.as_bytes());
    }
    let models: &[&str] = &[
        r#"[]"#,
        r#"[ ]"#,
        r#"[ ["m","u",[]] , {"model_id":"n","upstream":"v","capabilities":["x"]} ]"#,
        r#"[["m","u",[]],]"#,
        r#"[["m","u",[]] ["n","v",[]]]"#,
        r#"[["m","u",[]],["n","v"]]"#,
        r#"{}"#,
        r#"[["m","u",[]]"#,
    ];
    for c in models {
        run::<Vec<Model>>("ModelList", c.as_bytes());
    }

    let scope: &[&str] = &[
        r#"{"Tenant_id":"t","workspace_id":"w"}"#,
        r#"{"tenant_id":"t"}"#,
        r#"["t","w"]"#,
        r#"["t"]"#,
        r#"["t","w","x"]"#,
        r#"{"tenant_id":"t","workspace_id":"w","x":1}"#,
        r#"null"#,
        r#"[]"#,
    ];
    for c in scope {
        run::<Scope>("Scope", c.as_bytes());
    }

    let numbers: &[&str] = &[
        r#"{"u64":1.0}"#,
        r#"{"u64":-1}"#,
        r#"{"u32":4294967296}"#,
        r#"{"u32":4294967295}"#,
        r#"{"u8":256}"#,
        r#"{"u16":65536}"#,
        r#"{"usize":-5}"#,
        r#"{"usize":1.5}"#,
        r#"{"i32":-2147483649}"#,
        r#"{"i32":2147483648}"#,
        r#"{"i32":-2147483648}"#,
        r#"{"i64":-9223372036854775808}"#,
        r#"{"i64":-9223372036854775809}"#,
        r#"{"u64":18446744073709551615}"#,
        r#"{"u64":18446744073709551616}"#,
        r#"{"u64":1e3}"#,
        r#"{"u64":1E+2}"#,
        r#"{"u64":12.5e-1}"#,
        r#"{"u64":0.1}"#,
        r#"{"u64":1e300}"#,
        r#"{"u64":1e-7}"#,
        r#"{"u64":123456789012345678901234567890}"#,
        r#"{"u64":-0}"#,
        r#"{"u64":-0.0}"#,
        r#"{"u64":1e400}"#,
        r#"{"u64":0e400}"#,
        r#"{"u64":1e-400}"#,
        r#"{"u64":01}"#,
        r#"{"u64":1.}"#,
        r#"{"u64":1.e5}"#,
        r#"{"u64":1e}"#,
        r#"{"u64":1e+}"#,
        r#"{"u64":-}"#,
        r#"{"u64":-a}"#,
        r#"{"u64":"5"}"#,
        r#"{"u64":true}"#,
        r#"{"u64":null}"#,
        r#"{"u64":[]}"#,
        r#"{"u64":{}}"#,
        r#"{"u64":+1}"#,
        r#"{"u64":1.7976931348623157e308}"#,
        r#"{"u64":2.2250738585072014e-308}"#,
        r#"{"u64":0.30000000000000004}"#,
        r#"{"u64":3.141592653589793238462643383279}"#,
        r#"[1,2,3,4,5,6,7]"#,
        r#"[1,2,3,4,5,6,7,8]"#,
    ];
    for c in numbers {
        run::<Numbers>("Numbers", c.as_bytes());
    }

    let header: &[&str] = &[
        r#"{"document_kind":"file"}"#,
        r#"{"document_kind":"Runbook"}"#,
        r#"{"document_kind":" file"}"#,
        r#"{"document_kind":1}"#,
        r#"{"document_kind":{"runbook":null}}"#,
        r#"{"document_kind":{"runbook":1}}"#,
        r#"{"document_kind":{"runbook":null,"file":null}}"#,
        r#"{"document_kind":{}}"#,
        r#"{"document_kind":{"runbook":{}}}"#,
        r#"{"document_kind":true}"#,
        r#"{"document_kind":null}"#,
        r#"{"document_kind":[]}"#,
        r#"{"document_kind":{"runbook"}}"#,
        r#"{"document_kind":{"runbook":null"#,
        r#"{"document_kind":{"runbook":null x}}"#,
        r#"{"document_kind":{1:null}}"#,
        r#"{"document_kind":"file","gap_reason":null}"#,
        r#"{"document_kind":"file","gap_reason":"paused"}"#,
        r#"{"document_kind":"file","gap_reason":"nope"}"#,
        r#"["runbook","secret_input"]"#,
        r#"["runbook"]"#,
    ];
    for c in header {
        run::<Header>("Header", c.as_bytes());
    }

    let request: &[&str] = &[
        r#"{"schema_version":1,"operation":{"kind":"provider","provider_id":"p"},"prior_digest":null}"#,
        r#"{"schema_version":1,"operation":{"provider_id":"p","kind":"provider"}}"#,
        r#"{"schema_version":1,"operation":["provider","p"]}"#,
        r#"{"schema_version":1,"operation":[]}"#,
        r#"{"schema_version":1,"operation":["command"]}"#,
        r#"{"schema_version":1,"operation":["copy"]}"#,
        r#"{"schema_version":1,"operation":["provider","p","q"]}"#,
        r#"{"schema_version":1,"operation":["command","e",["a"],5,6,null,"low"]}"#,
        r#"{"schema_version":1,"operation":["command","e",["a"],-5,6,null,"low"]}"#,
        r#"{"schema_version":1,"operation":{"kind":"command","executable":"e"}}"#,
        r#"{"schema_version":1,"operation":{"kind":"provider","provider_id":"p","zz":1}}"#,
        r#"{"schema_version":1,"operation":{"kind":"provider","kind":"command"}}"#,
        r#"{"schema_version":1,"operation":{"provider_id":"p"}}"#,
        r#"{"schema_version":1,"operation":{"kind":5}}"#,
        r#"{"schema_version":1,"operation":{"kind":"zap","provider_id":"p"}}"#,
        r#"{"schema_version":1,"operation":"provider"}"#,
        r#"{"schema_version":1,"operation":null}"#,
        r#"{"schema_version":1,"operation":7}"#,
        r#"{"schema_version":1,"operation":{"kind":"provider","provider_id":"p","provider_id":"q"}}"#,
        r#"{"schema_version":1,"operation":{"kind":"provider","provider_id":"p"} , "x":1}"#,
        r#"[1,{"kind":"provider","provider_id":"p"},null]"#,
        r#"[1,["provider",5],null]"#,
        r#"{"kind":"provider"}"#,
    ];
    for c in request {
        run::<Request>("Request", c.as_bytes());
    }
    let operation: &[&str] = &[
        r#"{"kind":"provider"}"#,
        r#"["provider"]"#,
        r#"{"kind":"provider","provider_id":"p"} x"#,
    ];
    for c in operation {
        run::<Operation>("Operation", c.as_bytes());
    }

    let context: &[&str] = &[
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":"select"}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":3,"configuration":{"a":1},"secret":null,"forget":true}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"forget":true,"secret":"s","configuration":[],"kind":"save"}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":10}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":true}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":-1}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":1.5}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":"archive"}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"provider":"p"}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":"select","provider":"p"}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":"status","provider":"p","zz":2}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":["preview","p","q"]}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":["preview","p"]}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":["preview","p","q","r"]}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":["status","p","q"]}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":[7,"p","q"]}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":[]}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":"select"}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":"status","provider":"p","provider":"q"}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t","action":{"kind":"status","provider":"p"},"action":{"kind":"select"}}"#,
        r#"{"kind":"personal_ai","terminal_id":"t"}"#,
        r#"{"kind":"import_document","document":{"path":"a","document_kind":{}},"ranges":[]}"#,
        r#"{"kind":"import_document","document":{"path":"a","document_kind":{"file":{}}},"ranges":[]}"#,
        r#"{"kind":"import_document","document":{"path":"a","document_kind":1},"ranges":[]}"#,
        r#"{"kind":"import_document","document":{"path":"a","document_kind":{"file":null,"runbook":null}},"ranges":[]}"#,
        r#"{"kind":"import_document","document":["a","runbook"],"ranges":[[1,2],{"start":3,"end":4}]}"#,
        r#"{"kind":"import_document","document":["a","runbook",1],"ranges":[]}"#,
        r#"{"kind":"import_document","document":["a","runbook"],"ranges":{"start":1,"end":2}}"#,
        r#"{"kind":"import_document","document":["a","runbook"],"ranges":[[1,-2]]}"#,
        r#"["personal_ai","t",["select"]]"#,
        r#"["personal_ai","t",{"kind":4,"request_id":"r"}]"#,
        r#"["personal_ai","t",{"kind":4,"request_id":"r"},5]"#,
    ];
    for c in context {
        run::<ContextAction>("ContextAction", c.as_bytes());
    }

    let desktop: &[&str] = &[
        r#"{"url":"/u","method":"GET","headers":[],"body":null}"#,
        r#"{"url":"/u","method":"GET","headers":[],"extra":[1,{"a":[2]}],"body":{"kind":"text","value":"v"}}"#,
        r#"{"url":"/u","method":"GET","headers":[],"body":{"value":"v"}}"#,
        r#"{"url":"/u","method":"GET","headers":[],"body":{"kind":"json"}}"#,
        r#"{"url":"/u","method":"GET","headers":[],"body":5}"#,
        r#"{"url":"/u","method":"GET","headers":[],"body":["multipart",["f"]]}"#,
        r#"{"url":"/u","method":"GET","headers":[],"body":[]}"#,
        r#"{"url":"/u","method":"GET","headers":[]}"#,
        r#"{"url":"/u","method":"GET","headers":[],"extra":[1,]}"#,
        r#"{"url":"/u","method":"GET","headers":[],"extra":{"a" 1}}"#,
        r#"{"url":"/u","method":"GET","headers":[],"extra":1e999999}"#,
        r#"{"url":"/u","method":"GET","headers":[],"extra":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}"#,
        r#"["/u","GET",[],null,1]"#,
    ];
    for c in desktop {
        run::<DesktopApiRequest>("DesktopApiRequest", c.as_bytes());
    }

    let holder: &[&str] = &[
        r#"{"choices":[{"tenant_id":"t","workspace_id":"w"},["m","u",[]]]}"#,
        r#"{"choices":[{"tenant_id":"t"}]}"#,
        r#"{"choices":[5]}"#,
    ];
    for c in holder {
        run::<Holder>("Holder", c.as_bytes());
    }

    let deep = |n: usize| format!("{{\"value\":{}{}}}", "[".repeat(n), "]".repeat(n));
    let any: Vec<String> = vec![
        r#"{"value":{"b":[1,"x",null,true],"a":-2}}"#.to_string(),
        r#"{"value":1,"note":null}"#.to_string(),
        r#"{"value":[1,]}"#.to_string(),
        r#"{"note":1}"#.to_string(),
        deep(125),
        deep(126),
        deep(127),
        deep(200),
    ];
    for c in &any {
        run::<Any>("Any", c.as_bytes());
    }

    let empty: &[&str] = &[r#"{}"#, r#"[]"#, r#"{"a":1}"#, r#"[1]"#];
    for c in empty {
        run::<Empty>("Empty", c.as_bytes());
    }

    review::cases();
    policy::main();
    batch::main();
    context::main();
    actions::records();
    policy::operation_body_edges();
}
