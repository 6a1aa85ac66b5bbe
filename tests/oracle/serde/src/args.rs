// Reference texts for the command argument records: the terminal control,
// capture and storage actions and the terminal size. The front end's
// arguments reach the readers as parsed JSON values, so only the value path
// is printed. The records mirror src/terminal/session/control_args.h,
// src/terminal/recording/capture_args.h and src/terminal/recording/storage_policy.h.
use serde::{Deserialize, Serialize};
use serde_json::Value;

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Dimensions {
    cols: u16,
    rows: u16,
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct StoragePolicy {
    raw_retention_days: u32,
    metadata_retention_days: u32,
    workspace_quota_bytes: u64,
    recording_quota_bytes: u64,
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum Control {
    Write { bytes: Vec<u8> },
    Resize { size: Dimensions },
    Ack { sequence: u64, end_offset: u64 },
    Detach {},
    Close {},
    Inspect {},
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum CaptureAction {
    Start { consent: bool },
    Pause {},
    Resume {},
    Stop {},
}

#[derive(Deserialize, Serialize)]
#[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
enum StorageAction {
    Read {},
    Policy { policy: StoragePolicy },
    Hold { recording_id: String, held: bool },
    Cleanup {},
}

mod oidc {
    use serde::{Deserialize, Serialize};
    #[derive(Deserialize, Serialize)]
    #[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
    pub enum Action {
        Status,
        Start { password: Option<String> },
        Cancel,
        Unlink,
    }
}

mod google {
    use serde::{Deserialize, Serialize};
    #[derive(Deserialize, Serialize)]
    #[serde(tag = "kind", rename_all = "snake_case", deny_unknown_fields)]
    pub enum Action {
        Status,
        Start { intent: String, password: Option<String> },
        Cancel,
        Unlink { password: String },
    }
}

fn default_transport() -> String {
    "encrypted".to_string()
}

#[derive(Deserialize, Serialize)]
#[serde(deny_unknown_fields)]
struct Profile {
    id: String,
    label: String,
    mode: String,
    aws_profile: String,
    region: String,
    instance_id: String,
    jump_user: String,
    host: String,
    user: String,
    port: u16,
    #[serde(default = "default_transport")]
    transport: String,
    #[serde(default)]
    tailnet: String,
    #[serde(default)]
    peer_id: String,
}

pub(crate) fn run<T: for<'de> Deserialize<'de> + Serialize>(name: &str, input: &str) {
    let value: Value = serde_json::from_str(input).expect("case is one JSON value");
    let outcome = match T::deserialize(value) {
        Ok(v) => format!("ok {}", serde_json::to_string(&v).unwrap()),
        Err(e) => format!("err {}", e),
    };
    println!("{}\tvalue\t{}\t{}", name, serde_json::to_string(input).unwrap(), outcome);
}

pub fn main() {
    let control: &[&str] = &[
        r#"{"kind":"detach"}"#,
        r#"["detach"]"#,
        r#"{"kind":"detach","force":true}"#,
        r#"{"kind":"close","force":true}"#,
        r#"{"kind":"inspect","force":true}"#,
        r#"{"kind":"close"}"#,
        r#"{"kind":"inspect"}"#,
        r#"{"sequence":5,"end_offset":100,"kind":"ack"}"#,
        r#"["ack",5,100]"#,
        r#"["ack",5]"#,
        r#"["ack",5,100,7]"#,
        r#"["detach",1]"#,
        r#"["close",1]"#,
        r#"{"kind":"Write","bytes":[]}"#,
        r#"{"kind":"Write","bytes":true,"zz":1}"#,
        r#"{}"#,
        r#"[]"#,
        r#"{"kind":3}"#,
        r#"{"kind":1}"#,
        r#"[1]"#,
        r#"5"#,
        r#"null"#,
        r#""write""#,
        r#"{"kind":"write","bytes":[]}"#,
        r#"{"kind":"write","bytes":[0,1,255]}"#,
        r#"{"kind":"write","bytes":true}"#,
        r#"{"kind":"write","bytes":[256]}"#,
        r#"{"kind":"write","bytes":[-1]}"#,
        r#"{"kind":"write","bytes":[1.5]}"#,
        r#"{"kind":"write","bytes":["a"]}"#,
        r#"{"kind":"write","bytes":[1],"extra":1}"#,
        r#"{"kind":"write","extra":1,"bytes":[1]}"#,
        r#"{"kind":"write"}"#,
        r#"["write",[7]]"#,
        r#"["write"]"#,
        r#"["write",[7],1]"#,
        r#"{"kind":"ack","end_offset":1}"#,
        r#"{"kind":"ack"}"#,
        r#"{"kind":"ack","sequence":1,"end_offset":-1}"#,
        r#"{"kind":"ack","sequence":2.5,"end_offset":1}"#,
        r#"{"kind":"ack","sequence":18446744073709551615,"end_offset":0}"#,
        r#"{"kind":"ack","sequence":"1","end_offset":0}"#,
        r#"{"kind":"ack","sequence":1,"offset":0}"#,
        r#"{"kind":"resize","size":{"cols":5,"rows":2}}"#,
        r#"{"kind":"resize","size":[80,24]}"#,
        r#"{"kind":"resize","size":[80]}"#,
        r#"{"kind":"resize","size":[80,24,1]}"#,
        r#"{"kind":"resize","size":{"cols":70000,"rows":2}}"#,
        r#"{"kind":"resize","size":{"cols":80}}"#,
        r#"{"kind":"resize","size":"80x24"}"#,
        r#"{"kind":"resize","size":{"cols":80,"rows":24,"depth":1}}"#,
        r#"{"kind":"resize","width":80}"#,
    ];
    for c in control {
        run::<Control>("Control", c);
    }

    let capture: &[&str] = &[
        r#"{"kind":"start","consent":true}"#,
        r#"{"kind":"start","consent":false}"#,
        r#"{"kind":"start","consent":null}"#,
        r#"{"kind":"start","consent":"yes"}"#,
        r#"{"kind":"start"}"#,
        r#"["start",true]"#,
        r#"["start"]"#,
        r#"["start",true,false]"#,
        r#"{"kind":"start","consent":true,"force":1}"#,
        r#"{"kind":"pause","force":true}"#,
        r#"{"kind":"resume","force":true}"#,
        r#"{"kind":"stop","force":true}"#,
        r#"{"kind":"pause"}"#,
        r#"["resume"]"#,
        r#"["stop",1]"#,
        r#"5"#,
        r#"{"kind":"begin"}"#,
    ];
    for c in capture {
        run::<CaptureAction>("CaptureAction", c);
    }

    let storage: &[&str] = &[
        r#"{"kind":"read"}"#,
        r#"{"kind":"read","force":true}"#,
        r#"{"kind":"cleanup","force":true}"#,
        r#"["cleanup"]"#,
        r#"{"kind":"hold"}"#,
        r#"{"kind":"hold","recording":"r","held":true}"#,
        r#"{"kind":"hold","held":true}"#,
        r#"{"kind":"hold","recording_id":"","held":true}"#,
        r#"{"kind":"hold","recording_id":7,"held":true}"#,
        r#"["hold","r"]"#,
        r#"["hold","r",false]"#,
        r#"["hold","r",false,1]"#,
        r#"{"kind":"policy","policy":{"raw_retention_days":30,"metadata_retention_days":90,"workspace_quota_bytes":1,"recording_quota_bytes":2}}"#,
        r#"{"kind":"policy","policy":[0,0,0,0]}"#,
        r#"{"kind":"policy","policy":[1,2,3]}"#,
        r#"{"kind":"policy","policy":[1,2,3,4,5]}"#,
        r#"{"kind":"policy","policy":{"raw_retention_days":30}}"#,
        r#"{"kind":"policy","policy":{"raw_retention_days":4294967296,"metadata_retention_days":1,"workspace_quota_bytes":1,"recording_quota_bytes":2}}"#,
        r#"{"kind":"policy","policy":{"days":1}}"#,
        r#"{"kind":"policy","policy":true}"#,
        r#"["policy"]"#,
        r#"{"kind":"purge"}"#,
    ];
    for c in storage {
        run::<StorageAction>("StorageAction", c);
    }

    let size: &[&str] = &[
        r#"{}"#,
        r#"{"cols":80}"#,
        r#"{"rows":24}"#,
        r#"{"cols":80,"rows":24,"depth":1}"#,
        r#"{"depth":1,"cols":80,"rows":24}"#,
        r#"{"cols":70000,"rows":24}"#,
        r#"{"cols":-1,"rows":24}"#,
        r#"{"cols":1.5,"rows":24}"#,
        r#"{"cols":5,"rows":2}"#,
        r#"{"rows":2,"cols":5}"#,
        r#"[80,24]"#,
        r#"[80]"#,
        r#"[80,24,1]"#,
        r#""80x24""#,
    ];
    for c in size {
        run::<Dimensions>("Dimensions", c);
    }

    let sign_in_both: &[&str] = &[
        r#"{"kind":"status"}"#,
        r#"{"kind":"cancel","force":true}"#,
        r#"{"kind":"status","a":[1,{"b":2}]}"#,
        r#"["cancel",true]"#,
        r#"["status"]"#,
        r#"{"kind":"link"}"#,
        r#"{"kind":1}"#,
        r#"{}"#,
        r#"[]"#,
        r#"5"#,
        r#""status""#,
    ];
    let sign_in_oidc: &[&str] = &[
        r#"{"kind":"start"}"#,
        r#"{"kind":"start","password":null}"#,
        r#"{"kind":"start","password":"p w"}"#,
        r#"{"kind":"start","password":5}"#,
        r#"{"kind":"start","intent":"x"}"#,
        r#"["start","pw"]"#,
        r#"["start",null]"#,
        r#"["start"]"#,
        r#"["start","pw",1]"#,
        r#"{"kind":"unlink","password":"pw"}"#,
        r#"["unlink","pw"]"#,
    ];
    let sign_in_google: &[&str] = &[
        r#"{"kind":"unlink"}"#,
        r#"{"kind":"unlink","password":null}"#,
        r#"{"kind":"unlink","password":"pw"}"#,
        r#"{"kind":"unlink","password":"pw","x":1}"#,
        r#"["unlink","pw"]"#,
        r#"["unlink"]"#,
        r#"["unlink","pw",1]"#,
        r#"{"kind":"start","password":"pw"}"#,
        r#"{"kind":"start","intent":"sign_in"}"#,
        r#"{"kind":"start","intent":"link","password":"pw"}"#,
        r#"{"kind":"start","password":"pw","scope":"s"}"#,
        r#"{"kind":"start","intent":7}"#,
        r#"["start","sign_in"]"#,
        r#"["start","sign_in",null]"#,
        r#"["start","sign_in",null,1]"#,
    ];
    for c in sign_in_both.iter().chain(sign_in_oidc) {
        run::<oidc::Action>("OrganizationAction", c);
    }
    for c in sign_in_both.iter().chain(sign_in_google) {
        run::<google::Action>("GoogleAction", c);
    }

    let base = r#""id":"7f1e2d3c-0000-4000-8000-000000000001","label":"box","mode":"ssh","aws_profile":"","region":"","instance_id":"","jump_user":"","host":"h","user":"u""#;
    let ten = r#""7f1e2d3c-0000-4000-8000-000000000001","box","ssh","","","","","h","u",22"#;
    let profile: Vec<String> = vec![
        format!("{{{},\"port\":22}}", base),
        format!("{{\"port\":22,{},\"transport\":\"tailscale\",\"tailnet\":\"t\",\"peer_id\":\"p\"}}", base),
        format!("{{{},\"port\":22,\"transport\":null}}", base),
        format!("{{{}}}", base),
        format!("{{{},\"port\":0}}", base),
        format!("{{{},\"port\":65536}}", base),
        format!("{{{},\"port\":-1}}", base),
        format!("{{{},\"port\":22.0}}", base),
        format!("{{{},\"port\":\"22\"}}", base),
        r#"{"id":"x","mode":"ssh"}"#.to_string(),
        format!("{{{},\"port\":22,\"name\":\"n\"}}", base),
        format!("{{\"name\":\"n\",{}}}", base),
        format!("{{{},\"port\":22,\"tailnet\":5}}", base),
        format!("[{}]", ten),
        format!("[{},\"tailscale\"]", ten),
        format!("[{},\"tailscale\",\"t\",\"p\"]", ten),
        format!("[{},\"tailscale\",\"t\",\"p\",\"x\"]", ten),
        r#"["a","b","c"]"#.to_string(),
        r#"[]"#.to_string(),
        r#"5"#.to_string(),
        r#""profile""#.to_string(),
        r#"true"#.to_string(),
    ];
    for c in &profile {
        run::<Profile>("Profile", c);
    }
    crate::actions::args();
}
