// The side panel's Assistant page: the terminal's personal AI assistant,
// whose preview shows exactly what a send would carry.

import { $, act, clearRefusal, errorText, refuse } from "./refusals.js";
import { contextAction, needTab, showPanel } from "./panel.js";
import { active, onActive } from "./terminals.js";

// ---- The terminal's AI assistant ----------------------------------------------------------------

// The preview on screen and the terminal it was made for; by provider, the
// configuration last saved from this window, so that a changed form is saved
// before a discovery or a preview uses the connection; the terminal (and its
// attachment) this window made the assistant's, and the action waiting for
// it to be used.
const assistant = { requestId: null, tab: null, saved: new Map(), selected: null, selectedAttachment: null, waiting: null };

// The status line speaks for one terminal: what it last said for each, and
// the active terminal's is the one shown.
const statusLines = new WeakMap();

function say(tab, text) {
  if (tab) statusLines.set(tab, text);
  if (!tab || tab === active()) $("assistant-freshness-view").textContent = text;
}

onActive((tab) => {
  $("assistant-freshness-view").textContent = (tab && statusLines.get(tab)) || "";
});

function personalAction(button, label, action, tab) {
  return act(button, label, () => {
    const target = tab || needTab();
    return contextAction(target.reference, { kind: "personal_ai", attachment_id: target.attachmentId, action });
  }, tab || undefined);
}

function assistantProvider() {
  return $("assistant-provider").value;
}

// The Codex and Grok clients list their models through the official
// client, and that listing is their connection test (it fails while the
// client is signed out): for them Discover models is called so.
const kClientProviders = new Set(["codex", "grok"]);

function discoverName() {
  return kClientProviders.has(assistantProvider()) ? "Test connection" : "Discover models";
}

function nameDiscovery() {
  $("assistant-discover").textContent = discoverName();
}

$("assistant-provider").addEventListener("change", nameDiscovery);

// Where the Connections page sends a client whose status is asked here:
// the assistant on that client, its connection test run (or asked for).
export function showClientTest(provider) {
  $("assistant-provider").value = provider;
  nameDiscovery();
  showPanel("assistant");
  $("assistant-discover").focus();
  discover();
}

// The core answers for the one terminal the person chose to use; for any
// other, each action but Use this terminal, Status and Cancel would be
// refused. Such an action is not sent: the page asks beside its button,
// and one click there uses this terminal and runs the action.
function inUse(tab) {
  return !!tab && assistant.selected === tab && assistant.selectedAttachment === tab.attachmentId;
}

function askToUse(button, label, run) {
  const tab = active();
  if (!tab || inUse(tab)) return false;
  const box = refuse(button, label, new Error("The assistant answers for one terminal at a time, and this one is not it yet: " +
    "Use this terminal, and " + label + " runs then."));
  const use = document.createElement("button");
  use.type = "button";
  use.className = "use-terminal";
  use.textContent = "Use this terminal";
  use.addEventListener("click", () => useTerminal(use));
  box.lastElementChild.before(use);
  use.focus();
  assistant.waiting = { button, run };
  return true;
}

async function useTerminal(control) {
  // Without a terminal the action itself is refused, saying so.
  const tab = active();
  const answer = await personalAction(control, "Use this terminal", { kind: "select" }, tab);
  if (!answer) return;
  assistant.selected = tab;
  assistant.selectedAttachment = tab.attachmentId;
  say(tab, "Assistant of this terminal, for " + answer.actor + ".");
  const waiting = assistant.waiting;
  assistant.waiting = null;
  if (!waiting) return;
  clearRefusal(waiting.button);
  waiting.run();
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
  say(active(), "");
}

// A connection's state as a sentence: what it means and what comes next.
const CONNECTION_STATES = {
  model_required: () => "Saved without a model: " + discoverName() + " chooses one, or type the exact model name, before Preview.",
  configured: "Connection saved and ready: Preview shows exactly what would be sent.",
  not_configured: "Saved without an API key: enter the provider's key and save again.",
  client_verification_required: "This provider works through its own command-line client, which must be verified before use.",
};

// Connections are kept by workspace and provider.
function savedKey(tab, provider) {
  const scope = (tab && tab.reference && tab.reference.scope) || {};
  return [scope.tenant_id, scope.workspace_id, provider].join("\n");
}

function sameConfiguration(a, b) {
  return !!a && !!b && a.provider === b.provider && a.model === b.model && (a.local_endpoint || null) === (b.local_endpoint || null);
}

function showConnection(connection, tab) {
  if (!connection) return;
  const configuration = connection.configuration || {};
  if (typeof configuration.model === "string" && configuration.model) $("assistant-model").value = configuration.model;
  if (typeof configuration.local_endpoint === "string") $("assistant-endpoint").value = configuration.local_endpoint;
  const provider = configuration.provider || assistantProvider();
  assistant.saved.set(savedKey(tab, provider), {
    provider, model: typeof configuration.model === "string" ? configuration.model : "",
    local_endpoint: typeof configuration.local_endpoint === "string" ? configuration.local_endpoint : null,
  });
  const state = CONNECTION_STATES[connection.state];
  const parts = [typeof state === "function" ? state() : state || connection.state, connection.credential_saved ? "An API key is saved." : "", connection.message];
  say(tab, parts.filter(Boolean).join(" "));
}

// A key typed into the form leaves it as soon as it is taken to be sent.
function takeKey() {
  const key = $("assistant-key").value;
  $("assistant-key").value = "";
  return key === "" ? undefined : key;
}

// The connection as the form shows it, saved (its key kept) unless this
// window saved just that already: the discovery and the preview use the
// saved connection, not the form.
async function saveForm(tab, key) {
  const configuration = assistantConfiguration();
  if (key === undefined && sameConfiguration(assistant.saved.get(savedKey(tab, configuration.provider)), configuration)) return null;
  const answer = await contextAction(tab.reference, {
    kind: "personal_ai", attachment_id: tab.attachmentId,
    action: { kind: "save", configuration, secret: key ? key : null, forget: $("assistant-forget").checked },
  });
  $("assistant-forget").checked = false;
  showConnection(answer, tab);
  return answer;
}

$("assistant-select").addEventListener("click", () => useTerminal($("assistant-select")));

$("assistant-status").addEventListener("click", async () => {
  const tab = active();
  const answer = await personalAction($("assistant-status"), "Status", { kind: "status", provider: assistantProvider() }, tab);
  if (!answer) return;
  if (answer.connection) showConnection(answer.connection, tab);
  else say(tab, "No saved connection for " + $("assistant-provider").selectedOptions[0].textContent + " yet: Save connection or " + discoverName() + ".");
});

$("assistant-cancel").addEventListener("click", async () => {
  if (await personalAction($("assistant-cancel"), "Cancel", { kind: "cancel" })) forgetPreview();
});

// The key leaves the form as soon as it is sent.
$("assistant-save").addEventListener("click", function saveAsked() {
  if (askToUse($("assistant-save"), "Save connection", saveAsked)) return undefined;
  const key = $("assistant-key").value;
  $("assistant-key").value = "";
  forgetPreview();
  return act($("assistant-save"), "Save connection", () => saveForm(needTab(), key));
});

// The models the connection's endpoint lists; the one chosen (the form's
// when it is listed, else the first) is saved with the connection at once,
// so that Preview can follow.
function discover() {
  if (askToUse($("assistant-discover"), discoverName(), discover)) return undefined;
  forgetPreview();
  return act($("assistant-discover"), discoverName(), async () => {
    const tab = needTab();
    await saveForm(tab, takeKey());
    let answer;
    try {
      answer = await contextAction(tab.reference, {
        kind: "personal_ai", attachment_id: tab.attachmentId, action: { kind: "discover", provider: assistantProvider() },
      });
    } catch (error) {
      // The save on the way said what the connection lacks; what counts
      // now is what the test or the listing answered.
      say(tab, (kClientProviders.has(assistantProvider()) ? "Connection test failed: " : "No models discovered: ") + errorText(error));
      throw error;
    }
    const models = Array.isArray(answer.models) ? answer.models : [];
    $("assistant-models").replaceChildren(...models.map((model) => {
      const option = document.createElement("option");
      option.value = model;
      return option;
    }));
    if (models.length > 0 && !models.includes($("assistant-model").value)) $("assistant-model").value = models[0];
    if (models.length > 0) await saveForm(tab);
    const listed = models.length + (models.length === 1 ? " model: " : " models: ") + models.join(", ");
    const tested = kClientProviders.has(assistantProvider()) ? "Connection tested: the client is signed in and lists " : "";
    say(tab, tested + listed + (models.length ? ". Saved with " + $("assistant-model").value + "; Preview next." : "."));
  });
}

$("assistant-discover").addEventListener("click", () => discover());

// The preview shows exactly what would be sent: the destination, the
// model, the fixed instructions and the prepared text, character for
// character; nothing has left the machine yet.
$("assistant-preview").addEventListener("click", async function previewAsked() {
  if (askToUse($("assistant-preview"), "Preview", previewAsked)) return;
  forgetPreview();
  $("assistant-answer").hidden = true;
  const tab = active();
  const preview = await act($("assistant-preview"), "Preview", async () => {
    const target = needTab();
    await saveForm(target, takeKey());
    return contextAction(target.reference, {
      kind: "personal_ai", attachment_id: target.attachmentId,
      action: { kind: "preview", provider: assistantProvider(), question: $("assistant-question").value },
    });
  });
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
  say(assistant.tab, answer.new_output_available
    ? "The terminal printed more since the preview (" + answer.captured_sequence + " \u2192 " + answer.current_sequence + ")."
    : "No new output since the preview.");
});
