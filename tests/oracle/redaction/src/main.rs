// The reference redaction: the same steps as the context redaction, with
// the six patterns exactly as written for a Unicode-aware, leftmost-first
// engine. Prints one line per case (see README.md).
use regex::Regex;

const LIMIT: usize = 1_048_576;

const PATTERNS: [&str; 6] = [
    r"-----(?:BEGIN ([A-Z0-9 ]{0,48}PRIVATE KEY(?: BLOCK)?)|END ([A-Z0-9 ]{0,48}PRIVATE KEY(?: BLOCK)?))-----",
    r"\b(?:(?:AKIA|ASIA)[A-Z0-9]{16}|AIza[A-Za-z0-9_-]{35}|gh[pousr]_[A-Za-z0-9_]{20,}|github_pat_[A-Za-z0-9_]{20,}|xox[baprs]-[A-Za-z0-9-]{10,}|sk-[A-Za-z0-9_-]{20,})\b",
    r"\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b",
    r"(?i)\b(Bearer\s+)[A-Za-z0-9._~+/=-]+",
    r#"(?i)(["']?(?:[\w.-]*[_-])?(?:password|passwd|pwd|secret|client[_-]?secret|api[_-]?key|access[_-]?(?:key|token)|refresh[_-]?token|private[_-]?key|token|credential|authorization)["']?\s*[:=]\s*)(?:"(?:[^"\\]|\\(?s:.))*(?:"|\\?$)|'(?:[^'\\]|\\(?s:.))*(?:'|\\?$)|\[REDACTED[A-Z ]*\]|[^\s,;&}]+)"#,
    r"(?i)([a-z][a-z0-9+.-]{0,31}://)[^\s/@:]+:[^\s/@]+@",
];

const REPLACEMENTS: [&str; 6] = [
    "[REDACTED PRIVATE KEY]",
    "[REDACTED TOKEN]",
    "[REDACTED JWT]",
    "[REDACTED]",
    "[REDACTED]",
    "[REDACTED CREDENTIALS]@",
];
const KEEPS_GROUP_ONE: [bool; 6] = [false, false, false, true, true, true];

fn removed_alone(c: u32) -> bool {
    (c < 0x20 && c != 0x1B && c != 0x09 && c != 0x0A)
        || (0x7F..=0x9F).contains(&c)
        || c == 0xAD
        || c == 0x61C
        || (0x200B..=0x200F).contains(&c)
        || (0x202A..=0x202E).contains(&c)
        || (0x2060..=0x206F).contains(&c)
        || c == 0xFEFF
}

fn string_end(p: &[u32], from: usize, bel: bool) -> usize {
    let mut i = from;
    while i < p.len() {
        if p[i] == 0x9C || (bel && p[i] == 0x07) {
            return i + 1;
        }
        if p[i] == 0x1B && i + 1 < p.len() && p[i + 1] == '\\' as u32 {
            return i + 2;
        }
        i += 1;
    }
    p.len()
}

fn csi_end(p: &[u32], from: usize) -> usize {
    (from..p.len()).find(|&i| (0x40..=0x7E).contains(&p[i])).map_or(p.len(), |i| i + 1)
}

fn run_end(p: &[u32], i: usize) -> usize {
    let c = p[i];
    let last = i + 1 == p.len();
    match c {
        0x90 | 0x98 | 0x9D | 0x9E | 0x9F => {
            if last {
                i + 1
            } else {
                string_end(p, i + 1, c == 0x9D)
            }
        }
        0x9B => csi_end(p, i + 1),
        0x1B => {
            if last {
                return i + 1;
            }
            let n = p[i + 1];
            if [b'P', b'X', b']', b'^', b'_'].iter().any(|&b| n == b as u32) {
                string_end(p, i + 2, n == b']' as u32)
            } else if n == b'[' as u32 {
                csi_end(p, i + 2)
            } else if (0x20..=0x2F).contains(&n) {
                let mut j = i + 2;
                while j < p.len() && (0x20..=0x2F).contains(&p[j]) {
                    j += 1;
                }
                if j < p.len() {
                    j + 1
                } else {
                    j
                }
            } else {
                i + 2
            }
        }
        _ => {
            if removed_alone(c) {
                i + 1
            } else {
                i
            }
        }
    }
}

fn strip(text: &str, removed: &mut u64) -> String {
    let p: Vec<u32> = text.chars().map(|c| c as u32).collect();
    let mut out = String::with_capacity(text.len());
    let mut i = 0;
    while i < p.len() {
        let end = run_end(&p, i);
        if end == i {
            out.push(char::from_u32(p[i]).unwrap());
            i += 1;
        } else {
            *removed += (end - i) as u64;
            i = end;
        }
    }
    out
}

fn blocks(text: String, armour: &Regex, masked: &mut u64) -> String {
    let mut out = String::new();
    let mut copied = 0;
    let mut pending: Option<(usize, String)> = None;
    let mut replaced = false;
    for caps in armour.captures_iter(&text) {
        let line = caps.get(0).unwrap();
        if let Some(begin) = caps.get(1) {
            if pending.is_none() {
                pending = Some((line.start(), begin.as_str().to_string()));
            }
        } else if let Some(end) = caps.get(2) {
            if let Some((start, label)) = &pending {
                if label == end.as_str() {
                    out.push_str(&text[copied..*start]);
                    out.push_str(REPLACEMENTS[0]);
                    *masked += 1;
                    replaced = true;
                    copied = line.end();
                    pending = None;
                }
            }
        }
    }
    if let Some((start, _)) = pending {
        out.push_str(&text[copied..start]);
        out.push_str(REPLACEMENTS[0]);
        *masked += 1;
        out
    } else if replaced {
        out.push_str(&text[copied..]);
        out
    } else {
        text
    }
}

fn redact(text: &str, patterns: &[Regex], masked: &mut u64, removed: &mut u64) -> Option<String> {
    if text.len() > LIMIT {
        return None;
    }
    let mut t = blocks(strip(text, removed), &patterns[0], masked);
    for i in 1..6 {
        let mut out = String::new();
        let mut copied = 0;
        for caps in patterns[i].captures_iter(&t) {
            let m = caps.get(0).unwrap();
            out.push_str(&t[copied..m.start()]);
            if KEEPS_GROUP_ONE[i] {
                if let Some(g) = caps.get(1) {
                    out.push_str(g.as_str());
                }
            }
            out.push_str(REPLACEMENTS[i]);
            *masked += 1;
            copied = m.end();
        }
        out.push_str(&t[copied..]);
        t = out;
        if t.len() > LIMIT {
            return None;
        }
    }
    Some(t)
}

fn json(text: &str) -> String {
    let mut out = String::from("\"");
    for c in text.chars() {
        match c {
            '"' => out.push_str("\\\""),
            '\\' => out.push_str("\\\\"),
            c if (c as u32) < 0x20 || (0x7F..=0x9F).contains(&(c as u32)) => {
                out.push_str(&format!("\\u{:04x}", c as u32))
            }
            c => out.push(c),
        }
    }
    out.push('"');
    out
}

// Texts named for what they show.
fn table() -> Vec<(&'static str, String)> {
    let aws = "AKIAIOSFODNN7EXAMPLE";
    let ghp = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
    let sk = "sk-proj-abcdefghijklmnopqrstuvwx";
    let jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlLXZhbHVl";
    let mut t: Vec<(&'static str, String)> = vec![
        ("plain", "ls -la\ntotal 0\n".into()),
        ("crlf", "ls\r\n".into()),
        ("colours_only", "\u{1b}[31m\u{1b}[0m\r".into()),
        ("osc_title_bel", "a\u{1b}]0;title\u{7}b".into()),
        ("osc_title_st", "a\u{1b}]0;title\u{1b}\\b".into()),
        ("osc_unterminated", "a\u{1b}]0;title and the rest".into()),
        ("c1_osc_bel", "a\u{9d}0;t\u{7}b".into()),
        ("c1_dcs_bel_not_end", "a\u{90}q\u{7}x\u{9c}b".into()),
        ("c1_csi", "a\u{9b}1;2mb".into()),
        ("c1_last", "ab\u{9d}".into()),
        ("esc_last", "ab\u{1b}".into()),
        ("esc_intermediate", "a\u{1b}(Bb\u{1b} ".into()),
        ("esc_other", "a\u{1b}7b\u{1b}=c".into()),
        ("invisible", "a\u{ad}b\u{200b}c\u{200d}d\u{2060}e\u{feff}f\u{61c}g\u{202e}h\u{7f}i\u{9c}j".into()),
        ("kept_marks", "a\u{202f}b\u{2066}c\u{2028}d".into()),
        ("aws", format!("key {} end", aws)),
        ("aws_asia", "ASIAIOSFODNN7EXAMPLE".into()),
        ("aws_short", "AKIAIOSFODNN7EXAMPL".into()),
        ("aws_long", "AKIAIOSFODNN7EXAMPLEX".into()),
        ("google", "AIzaSyA-1234567890abcdefghijklmnopqrstu".into()),
        ("github", format!("{} {}", ghp, "gho_abcdefghijklmnopqrst")),
        ("github_pat", "github_pat_11ABCDEFG0123456789_abcdefghijklmnop".into()),
        ("slack", "xoxb-1234567890-abcdef".into()),
        ("openai", sk.into()),
        ("openai_trailing_hyphen", format!("{}- next", sk)),
        ("jwt", format!("token {}", jwt)),
        ("jwt_short_segment", "eyJhbGciOiJI.eyJzdWIi.c2ln".into()),
        ("bearer", "curl -H 'X: Bearer abc.def-ghi'".into()),
        ("authorization_bearer", "Authorization: Bearer abcdef0123456789".into()),
        ("bearer_upper", "BEARER\tabcdef".into()),
        ("bearer_in_word", "xBearer abcdef".into()),
        ("url_credentials", "git clone https://user:pa55@github.com/x/y".into()),
        ("url_upper_scheme", "HTTPS://User:Pw@host".into()),
        ("url_no_password", "https://user@host".into()),
        ("key_value", "password=hunter2 next".into()),
        ("key_value_colon_space", "api_key: abc123, next".into()),
        ("key_prefix", "DB_PASSWORD=x MY-API-KEY=y app.secret=z".into()),
        ("key_mid_word", "apassword=x xsecret:y".into()),
        ("key_prefix_no_separator", "ab-cpassword=x".into()),
        ("key_quoted_key", "\"password\": \"s3cr\\\"et\", \"user\": \"bob\"".into()),
        ("key_single_quoted", "token='a\\'b' rest".into()),
        ("unterminated_double", "password=\"abc def".into()),
        ("unterminated_single", "secret='abc def".into()),
        ("unterminated_trailing_backslash", "token=\"abc\\".into()),
        ("unterminated_newline_end", "token=\"abc\n".into()),
        ("value_dollar_before_newline", "password='x\\\n".into()),
        ("empty_value", "password= ;next".into()),
        ("value_stops", "token=a,b;c&d}e".into()),
        ("marker_value", format!("api_key: {}", aws)),
        ("marker_value_jwt", format!("refresh_token={}", jwt)),
        ("client_secret", "client-secret = value".into()),
        ("access_token_case", "ACCESS_TOKEN=abc Access-Key=def".into()),
        ("credential", "credentials=abc".into()),
        ("pem_block", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\nb".into()),
        ("pem_unclosed", "a\n-----BEGIN PRIVATE KEY-----\nMIIB\nrest".into()),
        ("pem_label_mismatch", "-----BEGIN EC PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----\ny".into()),
        ("pem_two_blocks", "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY-----\nmid\n-----BEGIN OPENSSH PRIVATE KEY-----\nb\n-----END OPENSSH PRIVATE KEY-----\nend".into()),
        ("pem_nested_begin", "-----BEGIN PRIVATE KEY-----\n-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\nz".into()),
        ("pem_block_word", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nx\n-----END PGP PRIVATE KEY BLOCK-----".into()),
        ("pem_public", "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----".into()),
        ("pem_lowercase", "-----BEGIN rsa PRIVATE KEY-----\nx".into()),
        // Word boundaries of the Unicode classes.
        ("boundary_combining_mark", format!("e\u{301}{} x", aws)),
        ("boundary_after_mark", format!("{}\u{301}", aws)),
        ("boundary_superscript", format!("\u{b2}{} x", aws)),
        ("boundary_connector", format!("\u{203f}{}", aws)),
        ("boundary_letter", format!("é{}", aws)),
        ("boundary_cjk", format!("日本{}", aws)),
        ("boundary_arabic_digit", format!("\u{661}{}", aws)),
        ("boundary_letter_number", format!("\u{216b}{}", aws)),
        ("boundary_nbsp", format!("\u{a0}{}\u{a0}", aws)),
        ("boundary_jwt_mark", format!("{}\u{301} x", jwt)),
        ("boundary_bearer_mark", "a\u{301}Bearer abc".into()),
        ("key_prefix_mark", "e\u{301}_password=x".into()),
        ("key_prefix_superscript", "\u{b2}-token=x".into()),
        // Unicode white space and case folding.
        ("space_ideographic", "password\u{3000}=\u{3000}x".into()),
        ("space_mongolian_vowel_separator", "password=\u{180e}x".into()),
        ("space_line_separator", "Bearer\u{2028}abc".into()),
        ("value_stops_at_unicode_space", "token=abc\u{2003}def".into()),
        ("url_unicode_space", "https://u\u{a0}x:p@h".into()),
        ("fold_long_s", "pa\u{17f}\u{17f}word=x".into()),
        ("fold_kelvin", "api_\u{212a}ey=x to\u{212a}en=y".into()),
        ("fold_bearer", "bEaReR abc".into()),
        ("fold_scheme_long_s", "http\u{17f}://u:p@h".into()),
        ("fold_class_kelvin", "Bearer ab\u{212a}c".into()),
        ("fold_dotted_i", "AUTHOR\u{130}ZATION=x".into()),
        ("fold_dotless_i", "author\u{131}zation=x".into()),
        ("fold_sharp_s", "pa\u{df}word=x".into()),
        ("fold_token_case", "sK-abcdefghijklmnopqrstuvwx".into()),
        ("fold_marker", "token: [redacted token]".into()),
        // Overlapping candidates.
        ("overlap_token_in_url", format!("https://user:{}@host", ghp)),
        ("overlap_jwt_bearer", format!("Authorization: Bearer {}", jwt)),
        ("overlap_two_tokens", format!("{}{}", aws, aws)),
        ("overlap_adjacent_tokens", format!("{} {}", sk, ghp)),
        ("overlap_key_in_value", "password=token=abc".into()),
        ("overlap_keys_chain", "token:secret:password:x".into()),
        ("overlap_quoted_holds_key", "secret=\"password=abc\" token=z".into()),
        ("overlap_url_in_value", "token=https://u:p@h".into()),
        ("overlap_pem_holds_token", format!("-----BEGIN PRIVATE KEY-----\n{}\n-----END PRIVATE KEY-----", aws)),
        ("overlap_marker_then_key", format!("{}: password=x", sk)),
    ];
    t.push(("authorization_bearer_jwt_json", format!("{{\"authorization\":\"Bearer {}\"}}", jwt)));
    t
}

// Seeded texts made of fragments the patterns react to.
fn generated(count: usize) -> Vec<String> {
    const FRAGMENTS: &[&str] = &[
        "password", "Password", "PASSWD", "pa\u{17f}\u{17f}word", "pwd", "secret", "client_secret",
        "api_key", "api-Key", "apiKey", "access_token", "refresh-token", "private_key", "token",
        "TOKEN", "credential", "authorization", "x_", "my-", "a.b", "db", "_", "-", ".", "=", ":",
        " ", "  ", "\t", "\n", "\"", "'", "\\", "\\\"", "Bearer ", "bearer\u{a0}", "Authorization: ",
        "https://", "ftp+x://", "user", "pw", "@", "host", "/", ",", ";", "&", "}", "[REDACTED TOKEN]",
        "[REDACTED]", "AKIAIOSFODNN7EXAMPLE", "ghp_abcdefghijklmnopqrst", "sk-abcdefghijklmnopqrst",
        "xoxp-0123456789", "AIzaSyA-1234567890abcdefghijklmnopqrstu",
        "eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl", "e\u{301}", "\u{b2}", "\u{203f}", "é", "ß",
        "\u{212a}", "\u{17f}", "\u{3000}", "\u{180e}", "\u{2028}", "日本", "\u{661}",
        "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----",
        "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", "MIIB", "\u{1b}[31m", "\r",
        "\u{9b}1m", "\u{ad}", "\u{1b}]0;t\u{7}", "\u{200b}", "abc", "0123456789",
    ];
    let mut state: u64 = 0x9E37_79B9_7F4A_7C15;
    let mut next = move || {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        state
    };
    (0..count)
        .map(|_| {
            let pieces = 1 + (next() % 12) as usize;
            (0..pieces).map(|_| FRAGMENTS[(next() % FRAGMENTS.len() as u64) as usize]).collect()
        })
        .collect()
}

fn main() {
    let patterns: Vec<Regex> = PATTERNS.iter().map(|p| Regex::new(p).unwrap()).collect();
    let mut cases = table();
    for (i, text) in generated(600).into_iter().enumerate() {
        cases.push((Box::leak(format!("generated_{:03}", i).into_boxed_str()), text));
    }
    for (name, text) in cases {
        let (mut masked, mut removed) = (0u64, 0u64);
        let out = match redact(&text, &patterns, &mut masked, &mut removed) {
            Some(t) => json(&t),
            None => "!source_memory_budget".to_string(),
        };
        println!("{}\t{}\t{}\t{}\t{}", name, json(&text), out, masked, removed);
    }
}
