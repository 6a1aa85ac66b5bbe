// The side panel's Assistant page: the terminal's personal AI assistant,
// whose preview shows exactly what a send would carry.

import { $, act } from "./refusals.js";
import { contextAction, needTab } from "./panel.js";
import { active } from "./terminals.js";

// ---- The terminal's AI assistant ----------------------------------------------------------------

const assistant = { requestId: null, tab: null };

function personalAction(button, label, action, tab) {
  return act(button, label, () => {
    const target = tab || needTab();
    return contextAction(target.reference, { kind: "personal_ai", attachment_id: target.attachmentId, action });
  });
}

function assistantProvider() {
  return $("assistant-provider").value;
}

function assistantConfiguration() {
  const endpoint = $("assistant-endpoint").value.trim();
  return { provider: assistantProvider(), model: $("assistant-model").value.trim(), local_endpoint: endpoint || null };
}

// A preview belongs to the terminal it was made for; a new one replaces it.
function forgetPreview() {
  assistant.requestId = null;
  assistant.tab = null;
  $("assistant-send").disabled = true;
  $("assistant-freshness").disabled = true;
  $("assistant-preview-view").hidden = true;
  $("assistant-freshness-view").textContent = "";
}

function showConnection(connection) {
  if (!connection) return;
  const configuration = connection.configuration || {};
  if (typeof configuration.model === "string" && configuration.model) $("assistant-model").value = configuration.model;
  if (typeof configuration.local_endpoint === "string") $("assistant-endpoint").value = configuration.local_endpoint;
  const parts = [connection.state, connection.credential_saved ? "key saved" : "", connection.message].filter(Boolean);
  $("assistant-freshness-view").textContent = parts.join(" \u00b7 ");
}

$("assistant-select").addEventListener("click", async () => {
  const answer = await personalAction($("assistant-select"), "Use this terminal", { kind: "select" });
  if (answer) $("assistant-freshness-view").textContent = "Assistant of this terminal, for " + answer.actor + ".";
});

$("assistant-status").addEventListener("click", async () => {
  const answer = await personalAction($("assistant-status"), "Status", { kind: "status", provider: assistantProvider() });
  if (!answer) return;
  if (answer.connection) showConnection(answer.connection);
  else $("assistant-freshness-view").textContent = "No saved connection for " + assistantProvider() + ".";
});

$("assistant-cancel").addEventListener("click", async () => {
  if (await personalAction($("assistant-cancel"), "Cancel", { kind: "cancel" })) forgetPreview();
});

// The key leaves the form as soon as it is sent.
$("assistant-save").addEventListener("click", async () => {
  const key = $("assistant-key").value;
  $("assistant-key").value = "";
  forgetPreview();
  const answer = await personalAction($("assistant-save"), "Save connection", {
    kind: "save",
    configuration: assistantConfiguration(),
    secret: key === "" ? null : key,
    forget: $("assistant-forget").checked,
  });
  $("assistant-forget").checked = false;
  if (answer) showConnection(answer);
});

$("assistant-discover").addEventListener("click", async () => {
  forgetPreview();
  const answer = await personalAction($("assistant-discover"), "Discover models", { kind: "discover", provider: assistantProvider() });
  if (!answer) return;
  const models = Array.isArray(answer.models) ? answer.models : [];
  $("assistant-models").replaceChildren(...models.map((model) => {
    const option = document.createElement("option");
    option.value = model;
    return option;
  }));
  if (!$("assistant-model").value && models.length > 0) $("assistant-model").value = models[0];
  $("assistant-freshness-view").textContent = models.length + " models: " + models.join(", ");
});

// The preview shows exactly what would be sent: the destination, the
// model, the fixed instructions and the prepared text, character for
// character; nothing has left the machine yet.
$("assistant-preview").addEventListener("click", async () => {
  forgetPreview();
  $("assistant-answer").hidden = true;
  const tab = active();
  const preview = await personalAction($("assistant-preview"), "Preview", { kind: "preview", provider: assistantProvider(), question: $("assistant-question").value });
  if (!preview) return;
  assistant.requestId = preview.request_id;
  assistant.tab = tab;
  $("assistant-preview-meta").textContent = "To " + preview.destination + " \u00b7 " + preview.provider + " \u00b7 " + preview.model +
    " \u00b7 valid for " + preview.lifetime_seconds + " s";
  $("assistant-preview-instructions").textContent = preview.instructions;
  $("assistant-preview-text").textContent = preview.text;
  $("assistant-preview-view").hidden = false;
  $("assistant-send").disabled = false;
  $("assistant-freshness").disabled = false;
});

$("assistant-send").addEventListener("click", async () => {
  if (!assistant.requestId) return;
  $("assistant-send").disabled = true;
  const answer = await personalAction($("assistant-send"), "Send", { kind: "send", request_id: assistant.requestId }, assistant.tab);
  if (!answer) return;
  const response = answer.response || {};
  $("assistant-answer-meta").textContent = response.provider + " \u00b7 " + response.model + " \u00b7 " + response.latency_ms + " ms";
  $("assistant-answer-text").textContent = response.text;
  $("assistant-answer").hidden = false;
});

$("assistant-freshness").addEventListener("click", async () => {
  if (!assistant.requestId) return;
  const answer = await personalAction($("assistant-freshness"), "New output?", { kind: "freshness", request_id: assistant.requestId }, assistant.tab);
  if (!answer) return;
  $("assistant-freshness-view").textContent = answer.new_output_available
    ? "The terminal printed more since the preview (" + answer.captured_sequence + " \u2192 " + answer.current_sequence + ")."
    : "No new output since the preview.";
});
