// The answers of the diagnosis journey (a review, its acknowledgement, the
// policy check, a dropped review), of Local AI's setup and of the AI
// providers page (a key set or removed, a model inspected) as a person reads
// them: a sentence saying what happened and what comes next, then a few
// short labelled lines, scrolled into view. Texts that come from the core
// (its words for a state, a provider's request) are shown as they came; an
// answer of another shape is shown as labelled lines.

import { byteSize } from "./recording_list.js";

function short(id) {
  const text = String(id);
  return text.length > 12 ? text.slice(0, 12) + "\u2026" : text;
}

// A time of the core (seconds since 1970) as the person's clock shows it.
function when(seconds) {
  return typeof seconds === "number" && Number.isFinite(seconds) ? new Date(seconds * 1000).toLocaleString() : null;
}

const yesNo = (value) => (value ? "yes" : "no");

function reviewName(answer, word = "Review") {
  return word + " " + short(answer.review_id) + " (generation " + answer.generation + ")";
}

// A member name as a label: "request_limit_bytes" reads "Request limit bytes".
function label(name) {
  const words = String(name).replaceAll("_", " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// Any answer as labelled lines, nested members indented under their name.
function labelledLines(value, depth = 0) {
  const lines = [];
  const entries = Array.isArray(value) ? value.map((member, index) => [String(index + 1), member]) : Object.entries(value);
  for (const [name, member] of entries) {
    if (member !== null && typeof member === "object") {
      lines.push({ label: label(name), value: Array.isArray(member) && member.length === 0 ? "none" : "", depth });
      lines.push(...labelledLines(member, depth + 1));
    } else {
      lines.push({ label: label(name), value: member === null || member === undefined ? "none" : String(member), depth });
    }
  }
  return lines;
}

// The acknowledgement's outcome: the core's state word, with what it means.
const CONSENT_STATES = {
  recorded: "acknowledged: the workspace recorded your consent to this exact request. Check policy next.",
  cancelled: "not acknowledged: the dialog was cancelled, and nothing was recorded.",
  uncertain: "sent for acknowledgement, but the workspace's record of it could not be verified. Review the request again.",
  consumed: "acknowledged, and the consent has been used by a send.",
  stale: "no longer acknowledged: the consent is stale. Review the request again.",
  revoked: "no longer acknowledged: the consent was revoked.",
  expired: "no longer acknowledged: the consent expired. Review the request again.",
};

function consentAnswer(answer) {
  const meaning = CONSENT_STATES[answer.state] || "answered with the consent state \u201c" + answer.state + "\u201d.";
  const lines = [{ label: "Consent", value: String(answer.state) }];
  if (answer.consent_id) lines.push({ label: "Consent id", value: short(answer.consent_id) });
  if (when(answer.expires_at)) lines.push({ label: "Consent expires", value: when(answer.expires_at) });
  return { sentence: reviewName(answer) + " is " + meaning, lines };
}

function policyAnswer(answer) {
  const allowed = answer.state === "allow";
  const sentence = allowed
    ? "The workspace's policy allows " + reviewName(answer, "review") + (when(answer.expires_at) ? " until " + when(answer.expires_at) : "") +
      ": it may be sent."
    : "The workspace's policy denies " + reviewName(answer, "review") + ": it cannot be sent.";
  const lines = [{ label: "Policy", value: String(answer.state) }];
  if (when(answer.expires_at)) lines.push({ label: "Allowed until", value: when(answer.expires_at) });
  lines.push({ label: "Egress authorized", value: yesNo(answer.egress_authorized) }, { label: "Upstream verified", value: yesNo(answer.upstream_verified) });
  return { sentence, lines };
}

function reviewAnswer(answer) {
  const review = answer.review || {};
  const ticket = answer.ticket || {};
  const destination = review.destination || {};
  const profile = destination.profile || {};
  const wire = review.wire_request || {};
  const lifetime = typeof answer.lifetime_seconds === "number" ? " for " + answer.lifetime_seconds + " seconds" : "";
  const sentence = reviewName(ticket) + " of the request to " + (profile.label || profile.provider_id || "the destination") +
    " is ready" + lifetime + ". Read what would be sent below; Acknowledge records your consent to exactly this, then Check policy.";
  const lines = [
    { label: "Destination", value: [profile.label || profile.provider_id, wire.model_id].filter(Boolean).join(" \u00b7 ") || "\u2014" },
    { label: "Data class", value: [review.classification, review.classification_basis].filter(Boolean).join(" \u00b7 ") || "\u2014" },
    { label: "Request", value: byteSize(review.payload_bytes) + " of at most " + byteSize(review.request_limit_bytes) + (review.token_measure ? " (" + review.token_measure + ")" : "") },
    { label: "Sources", value: String(review.source_count ?? (review.source_map || []).length) },
  ];
  const masked = review.redaction && Array.isArray(review.redaction.masked_spans) ? review.redaction.masked_spans.length : 0;
  lines.push({ label: "Masked", value: masked + (masked === 1 ? " span" : " spans") });
  if (wire.state) {
    lines.push({ label: "Provider request", value: String(wire.state) + (wire.code ? " (" + String(wire.code).replaceAll("_", " ") + ")" : "") });
  }
  if (wire.request_url) lines.push({ label: "Sent to", value: String(wire.request_url) });
  if (typeof wire.body_bytes === "number") lines.push({ label: "Body", value: byteSize(wire.body_bytes) + ", digest " + short(wire.body_digest) });
  return { sentence, lines, text: review.payload, textLabel: "What would be sent" };
}

function droppedAnswer(answer, ticket) {
  const name = ticket ? reviewName(ticket) : "The review";
  return {
    sentence: answer.released
      ? name + " is dropped: it can no longer be acknowledged, checked or sent. Review the request again to start over."
      : name + " had already ended: there was nothing to drop.",
    lines: [],
  };
}

function localSetupAnswer(answer) {
  const snapshot = answer.local_binding || {};
  const binding = snapshot.binding || snapshot;
  const made = when(binding.created_at);
  const sentence = "This terminal is set up for a local review: its " + String(binding.kind || "local").replaceAll("_", " ") +
    " binding " + short(binding.binding_id) + " (generation " + binding.generation + ")" + (made ? " was made " + made : " is in place") + ". " +
    (answer.runtime_ready ? "The runtime is ready" : "The runtime is not ready yet") + ", the policy is " +
    String(answer.policy_state).replaceAll("_", " ") + (answer.request_authorized ? ", and a request is authorized." : ", and no request is authorized yet.");
  const selected = answer.profile || {};
  const profile = selected.profile || selected;
  const lines = [
    { label: "Binding", value: short(binding.binding_id) + ", generation " + binding.generation },
    { label: "Profile", value: [profile.label, profile.provider_id, profile.endpoint].filter(Boolean).join(" \u00b7 ") || "\u2014" },
    { label: "Runtime ready", value: yesNo(answer.runtime_ready) },
    { label: "Policy", value: String(answer.policy_state) },
    { label: "Request authorized", value: yesNo(answer.request_authorized) },
  ];
  return { sentence, lines };
}

// A provider key's change: what this device now holds for the provider.
function providerKeyAnswer(answer, provider) {
  const name = provider || "the provider";
  const sentences = {
    imported: "The key for " + name + " is kept in this computer's keyring: a diagnosis can go to " + name + " from this device.",
    removed: "The key for " + name + " is removed from this device; the workspace's configuration of " + name + " is kept.",
    cancelled: "Nothing changed: the dialog was cancelled, and the key for " + name + " is as it was.",
  };
  return { sentence: sentences[answer.action] || "The key for " + name + " answered \u201c" + answer.action + "\u201d.", lines: [] };
}

// A local model's inspection: what the runtime reports of it. Nothing is
// sent to the model and no request is authorized by it.
function modelInspectionAnswer(answer, model) {
  const name = model || "the model";
  const capabilities = Array.isArray(answer.reported_capabilities) ? answer.reported_capabilities : [];
  const listed = capabilities.length > 1 ? capabilities.slice(0, -1).join(", ") + " and " + capabilities[capabilities.length - 1] : capabilities.join("");
  const where = answer.remote_model_reported ? "; it says the model runs elsewhere, as a remote model" : "; it runs the model itself";
  const sentence = "The runtime reports " + name + (capabilities.length ? " with " + listed : " with none of the known capabilities") + where +
    ". Nothing was sent to the model.";
  return {
    sentence,
    lines: [
      { label: "Capabilities", value: capabilities.length ? capabilities.join(", ") : "none" },
      { label: "Remote model", value: yesNo(answer.remote_model_reported) },
    ],
  };
}

const SHAPES = {
  consent: consentAnswer, policy: policyAnswer, review: reviewAnswer, dropped: droppedAnswer, "local-setup": localSetupAnswer,
  "provider-key": providerKeyAnswer, "model-inspection": modelInspectionAnswer,
};

// The answer of a step of `shape` in `output`: its sentence and lines, or
// for a text or an answer of another shape, that text or its labelled lines.
export function showAnswer(output, shape, answer, extra) {
  output.replaceChildren();
  const read = answer !== null && typeof answer === "object" && SHAPES[shape] ? SHAPES[shape](answer, extra) : null;
  if (read) {
    const sentence = document.createElement("p");
    sentence.className = "answer-sentence";
    sentence.textContent = read.sentence;
    output.append(sentence);
  }
  const lines = read ? read.lines : answer !== null && typeof answer === "object" ? labelledLines(answer) : [];
  for (const line of lines) {
    const row = document.createElement("div");
    row.className = "answer-line";
    const name = document.createElement("span");
    name.className = "label";
    name.textContent = line.label + (line.value ? ": " : "");
    row.append(name, document.createTextNode(line.value));
    if (line.depth) row.style.paddingLeft = line.depth * 12 + "px";
    output.append(row);
  }
  if (read && typeof read.text === "string" && read.text) {
    const heading = document.createElement("div");
    heading.className = "meta";
    heading.textContent = read.textLabel;
    const text = document.createElement("pre");
    text.textContent = read.text;
    output.append(heading, text);
  }
  if (answer === null || typeof answer !== "object") {
    const text = document.createElement("p");
    text.className = "answer-sentence";
    text.textContent = String(answer);
    output.append(text);
  }
  // The answer comes below the step's buttons, often under the fold.
  output.scrollTop = 0;
  output.scrollIntoView({ block: "nearest" });
}
