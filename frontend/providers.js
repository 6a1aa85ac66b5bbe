// The side panel's AI providers page: the workspace registry's providers,
// whether this device holds each one's key, setting and removing that key
// (the core opens its own dialogs; the page sends the request and shows the
// answer) and inspecting a local model. The diagnosis destinations ask it
// which providers have no key here.

import { $, act, refuse } from "./refusals.js";
import { API_ORIGIN, apiRequest } from "./bridge.js";
import { registerPage } from "./panel.js";
import { showAnswer } from "./answers.js";
import { account } from "./account.js";

// The registry last read and, by provider id, its key's state on this
// device as the core last answered it ("available", "missing",
// "not_required").
export const providers = { registry: null, keys: new Map() };

const keyListeners = [];

// Called whenever a provider's key state is learnt anew.
export function onKeyStates(listener) {
  keyListeners.push(listener);
}

function keyStatesChanged() {
  keyListeners.forEach((listener) => listener(providers.keys));
}

export async function readRegistry() {
  const path = "/api/terminal/tenants/" + encodeURIComponent(account.tenant) + "/workspaces/" + encodeURIComponent(account.workspace) + "/providers";
  const response = await apiRequest("GET", path);
  if (response.status !== 200) throw new Error("The provider registry could not be read (" + response.status + ").");
  const registry = JSON.parse(response.body);
  providers.registry = registry;
  return registry;
}

// The capability a request to `model` asks for: the first it offers of
// json, tools and stream.
export function capabilityOf(model) {
  const capabilities = (model && model.capabilities) || {};
  return ["json", "tools", "stream"].find((name) => capabilities[name]) || "json";
}

function selection(profile, model) {
  return {
    origin: API_ORIGIN,
    scope: { tenant_id: account.tenant, workspace_id: account.workspace },
    providerId: profile.provider_id,
    modelId: model.model_id,
    capability: capabilityOf(model),
  };
}

function generation() {
  return (providers.registry && providers.registry.generation) || 0;
}

// What each key state the core answers means for a person.
const kKeyMeaning = {
  available: "A key is kept in this computer's keyring: a diagnosis can go to it.",
  missing: "No key on this device: set one before a diagnosis can go to it.",
  not_required: "This provider takes no key.",
};

export function keyMeaning(state) {
  return kKeyMeaning[state] || "";
}

// Asks the core for each provider's key state on this device. Answers the
// refusals, by provider id, of the providers whose state is not known.
export async function readKeyStates(registry) {
  const refused = new Map();
  await Promise.all((registry.providers || []).map(async (profile) => {
    const model = (profile.models || [])[0];
    if (!model) return;
    try {
      const answer = await Ipc.invoke("terminal_provider_status", selection(profile, model));
      providers.keys.set(profile.provider_id, answer.credential_state);
    } catch (error) {
      providers.keys.delete(profile.provider_id);
      refused.set(profile.provider_id, error);
    }
  }));
  keyStatesChanged();
  return refused;
}

function button(text, secondary) {
  const element = document.createElement("button");
  element.type = "button";
  element.textContent = text;
  if (secondary) element.className = "secondary";
  return element;
}

// The key's state, and Remove key… only while a key is kept.
function showKeyState(line, profile) {
  const state = providers.keys.get(profile.provider_id);
  line.querySelector(".key-state").textContent = state ? "Key: " + state.replaceAll("_", " ") + ". " + keyMeaning(state) : "";
  const remove = line.querySelector(".provider-remove");
  if (remove) remove.hidden = state !== "available";
}

// One provider: its name, endpoint and models, its key's state, and what can
// be done with it here.
function providerLine(profile) {
  const line = document.createElement("div");
  line.className = "item provider";
  line.dataset.providerId = profile.provider_id;
  const name = document.createElement("div");
  name.textContent = (profile.label || profile.provider_id) + " \u00b7 " + profile.kind;
  const where = document.createElement("div");
  where.className = "meta";
  where.textContent = (profile.endpoint || "") + " \u00b7 models: " + (profile.models || []).map((model) => model.model_id).join(", ");
  const state = document.createElement("div");
  state.className = "meta key-state";
  const controls = document.createElement("div");
  controls.className = "row";
  const model = document.createElement("select");
  model.className = "provider-model";
  model.title = "Model";
  for (const entry of profile.models || []) {
    const option = document.createElement("option");
    option.value = entry.model_id;
    option.textContent = entry.model_id;
    model.append(option);
  }
  const chosen = () => (profile.models || []).find((entry) => entry.model_id === model.value) || (profile.models || [])[0];
  controls.append(model);
  if (profile.kind === "ollama") {
    const inspect = button("Inspect model", true);
    inspect.className += " provider-inspect";
    inspect.addEventListener("click", () => act(inspect, "Inspect model", async () => {
      const answer = await Ipc.invoke("terminal_provider_inspect", { ...selection(profile, chosen()), registryGeneration: generation() });
      showAnswer($("provider-output"), "model-inspection", answer, chosen().model_id);
    }));
    controls.append(inspect);
  } else {
    const set = button("Set key\u2026");
    set.className = "provider-set";
    const remove = button("Remove key\u2026", true);
    remove.className += " provider-remove";
    const change = (control, label, operation) => control.addEventListener("click", () => act(control, label, async () => {
      const answer = await Ipc.invoke("terminal_provider_credential", { ...selection(profile, chosen()), registryGeneration: generation(), operation });
      showAnswer($("provider-output"), "provider-key", answer, profile.label || profile.provider_id);
      if (answer && answer.credential_state && answer.credential_state !== "unchanged") {
        providers.keys.set(profile.provider_id, answer.credential_state);
        showKeyState(line, profile);
        keyStatesChanged();
      }
    }));
    change(set, "Set key", "import");
    change(remove, "Remove key", "remove");
    controls.append(set, remove);
  }
  line.append(name, where, state, controls);
  showKeyState(line, profile);
  return line;
}

function refreshProviders() {
  return act($("providers-refresh"), "Refresh providers", async () => {
    const registry = await readRegistry();
    const list = $("provider-list");
    list.replaceChildren(...(registry.providers || []).map(providerLine));
    if (!(registry.providers || []).length) list.textContent = "The workspace has no AI providers.";
    const refused = await readKeyStates(registry);
    for (const line of list.querySelectorAll(".provider")) {
      showKeyState(line, (registry.providers || []).find((profile) => profile.provider_id === line.dataset.providerId));
      if (refused.has(line.dataset.providerId)) refuse(line.querySelector("select"), "Key state", refused.get(line.dataset.providerId));
    }
  });
}

$("providers-refresh").addEventListener("click", () => refreshProviders());

registerPage("providers", { show: () => refreshProviders() });
