// The side panel's Connections page: the account's connections to outside
// services (each service's saved state, connecting one with a token from a
// private file, verifying it, listing what it offers, removing it), the
// locally installed command-line clients' status, the secure network's
// status, and a project source saved through a save dialog. Every answer
// and refusal is the core's.

import { $, act, errorText } from "./refusals.js";
import { API_ORIGIN } from "./bridge.js";
import { cell, registerPage, showIn } from "./panel.js";
import { showClientTest } from "./assistant.js";

// ---- Service connections ------------------------------------------------------------------------

const kServices = [
  { source: "github", name: "GitHub" },
  { source: "google_drive", name: "Google Drive" },
  { source: "clickup", name: "ClickUp" },
  { source: "grafana", name: "Grafana" },
  { source: "mcp", name: "MCP server" },
];

// The services whose address is fixed: the core takes an empty address for
// that one.
const kFixedAddress = { github: "https://api.github.com", google_drive: "https://www.googleapis.com/drive/v3", clickup: "https://api.clickup.com/api/v2" };

// By source, the configuration the core last answered for it (a saved
// connection's), which the form shows when that service is chosen.
const saved = new Map();

function serviceName(source) {
  const found = kServices.find((service) => service.source === source);
  return found ? found.name : source;
}

function configuration() {
  const source = $("connection-source").value;
  const permissions = Array.from($("connection-permissions").querySelectorAll("input:checked"), (box) => box.value);
  return { source, endpoint: $("connection-endpoint").value.trim(), permissions };
}

function connectionCall(operation, config = configuration()) {
  return Ipc.invoke("desktop_service_connection", { origin: API_ORIGIN, configuration: config, operation });
}

// The form shows the chosen service's saved configuration, else its fixed
// address (or an empty one to fill in) with Read allowed.
function showConfiguration() {
  const source = $("connection-source").value;
  const config = saved.get(source);
  const endpoint = $("connection-endpoint");
  endpoint.value = config ? config.endpoint : kFixedAddress[source] || "";
  endpoint.readOnly = source in kFixedAddress;
  endpoint.placeholder = source === "mcp" ? "https://mcp.example.com/mcp" : source === "grafana" ? "https://grafana.example.com" : "";
  const allowed = config ? config.permissions : ["read"];
  for (const box of $("connection-permissions").querySelectorAll("input")) box.checked = allowed.includes(box.value);
  $("connection-oauth-note").hidden = source !== "google_drive";
  $("connection-oauth").hidden = source !== "google_drive";
}

function showRow(source, answer) {
  const row = $("connection-table").tBodies[0].querySelector('[data-source="' + source + '"]');
  if (!row) return;
  const state = answer.state === "changed" ? "saved" : answer.state;
  const config = answer.configuration;
  row.replaceChildren(cell(serviceName(source)), cell(state), cell(config ? config.endpoint : ""));
  row.title = answer.message;
}

// Each service's saved connection, as "load" reads it from the keyring.
function listConnections() {
  return act($("connection-table"), "Service connections", async () => {
    const body = $("connection-table").tBodies[0];
    body.replaceChildren(...kServices.map((service) => {
      const row = document.createElement("tr");
      row.dataset.source = service.source;
      row.append(cell(service.name), cell("\u2026"), cell(""));
      row.addEventListener("click", () => {
        $("connection-source").value = service.source;
        showConfiguration();
        for (const other of body.rows) other.classList.toggle("selected", other === row);
      });
      return row;
    }));
    await Promise.all(kServices.map(async (service) => {
      const answer = await connectionCall("load", { source: service.source, endpoint: "", permissions: ["read"] });
      if (answer.configuration) saved.set(service.source, answer.configuration);
      else saved.delete(service.source);
      showRow(service.source, answer);
    }));
    showConfiguration();
  });
}

// An operation on the form's service: its answer's message under the form,
// the resources it listed as a table, and the list's row brought up to date.
function connectionStep(control, action, operation) {
  control.addEventListener("click", () => act(control, action, async () => {
    const config = configuration();
    const answer = await connectionCall(operation, config);
    if (answer.state === "connected" && answer.configuration) saved.set(config.source, answer.configuration);
    if (answer.state === "disconnected") saved.delete(config.source);
    const output = $("connection-output");
    output.replaceChildren();
    const message = document.createElement("div");
    message.className = "meta connection-message";
    message.textContent = serviceName(config.source) + ": " + answer.message;
    output.append(message);
    if (answer.items && answer.items.length) {
      const items = document.createElement("div");
      showIn(items, answer.items.map((item) => ({ resource: item })));
      output.append(items);
    }
    showRow(config.source, answer);
  }));
}

connectionStep($("connection-connect"), "Connect", "connect");
connectionStep($("connection-verify"), "Verify", "status");
connectionStep($("connection-items"), "List resources", "list");
connectionStep($("connection-remove"), "Remove", "disconnect");
connectionStep($("connection-oauth"), "Sign in with Google", "oauth");
$("connection-source").addEventListener("change", showConfiguration);

// ---- Command-line clients ------------------------------------------------------------------------

// The clients the core looks for, and which of its actions each offers.
const kClients = [
  { client: "claude", name: "Claude Code", actions: ["login", "launch"] },
  { client: "codex", name: "Codex", actions: ["login", "launch"] },
  { client: "grok", name: "Grok", actions: ["login", "test"] },
  { client: "github", name: "GitHub CLI", actions: ["login", "launch"] },
  { client: "aws", name: "AWS CLI", actions: ["login", "launch", "configure"] },
];
const kActionNames = { login: "Sign in", launch: "Open", configure: "Configure SSO", test: "Test connection" };

// What each state the core answers means.
const kClientMeaning = {
  connected: "Installed and signed in: its own status names an account.",
  signed_out: "Installed, not signed in.",
  unknown: "Installed; its status did not say whether it is signed in.",
  not_installed: "Not found in ~/.local/bin, /opt/homebrew/bin, /usr/local/bin or /usr/bin.",
};

function awsProfile() {
  return $("client-aws-profile").value.trim() || null;
}

function clientStatuses() {
  return act($("client-refresh"), "Client status", async () => {
    const lines = kClients.map((entry) => {
      const line = document.createElement("div");
      line.className = "item client";
      line.dataset.client = entry.client;
      const state = document.createElement("div");
      state.className = "client-state";
      state.textContent = entry.name + ": \u2026";
      const meaning = document.createElement("div");
      meaning.className = "meta client-meaning";
      const controls = document.createElement("div");
      controls.className = "row";
      for (const action of entry.actions) {
        const control = document.createElement("button");
        control.type = "button";
        control.className = "secondary client-" + action;
        control.textContent = kActionNames[action];
        // Grok's state is not asked here: its connection test is the
        // assistant's, which this leads to.
        if (action === "test") {
          control.addEventListener("click", () => showClientTest(entry.client));
          controls.append(control);
          continue;
        }
        control.addEventListener("click", () => act(control, kActionNames[action], async () => {
          const args = { origin: API_ORIGIN, client: entry.client, action };
          if (entry.client === "aws") args.profile = awsProfile();
          showIn($("connection-output"), await Ipc.invoke("desktop_client_open", args));
        }));
        controls.append(control);
      }
      line.append(state, meaning, controls);
      return line;
    });
    $("client-list").replaceChildren(...lines);
    await Promise.all(kClients.map(async (entry, index) => {
      const line = lines[index];
      const args = { origin: API_ORIGIN, client: entry.client };
      if (entry.client === "aws") args.profile = awsProfile();
      try {
        const answer = await Ipc.invoke("desktop_client_status", args);
        line.dataset.state = answer.state;
        line.querySelector(".client-state").textContent = entry.name + ": " + answer.state.replaceAll("_", " ");
        line.querySelector(".client-meaning").textContent = kClientMeaning[answer.state] || "";
      } catch (error) {
        // The core's sentence says where the state is asked instead (Grok's
        // in the terminal's own account panel).
        line.dataset.state = "not asked";
        line.querySelector(".client-state").textContent = entry.name + ": not asked here";
        line.querySelector(".client-meaning").textContent = errorText(error);
      }
    }));
  });
}

$("client-refresh").addEventListener("click", () => clientStatuses());

// ---- Secure network -------------------------------------------------------------------------------

function networkStatus() {
  return act($("network-refresh"), "Secure network", async () => {
    const answer = await Ipc.invoke("desktop_secure_network", { origin: API_ORIGIN });
    const status = $("network-status");
    const said = {
      connected: "Tailscale is connected" + (answer.tailnet ? " to " + answer.tailnet : "") + ".",
      signed_out: "Tailscale is installed but not connected" + (answer.tailnet ? " (tailnet " + answer.tailnet + ")" : "") + ".",
    };
    const text = document.createElement("div");
    text.className = "network-state";
    text.textContent = answer.installed ? said[answer.state] || "Tailscale answers: " + answer.state + "." : "Tailscale is not installed.";
    status.replaceChildren(text);
    if (answer.peers && answer.peers.length) {
      const peers = document.createElement("div");
      showIn(peers, answer.peers);
      status.append(peers);
    }
  });
}

$("network-refresh").addEventListener("click", () => networkStatus());
$("network-open").addEventListener("click", () =>
  act($("network-open"), "Open Tailscale", async () => showIn($("network-status"), await Ipc.invoke("desktop_secure_network_open", { origin: API_ORIGIN }))));

// ---- Project source -------------------------------------------------------------------------------

$("source-download").addEventListener("click", () =>
  act($("source-download"), "Download", async () => {
    $("source-result").textContent = "";
    const answer = await Ipc.invoke("save_project_source", { projectId: $("source-project").value.trim(), uploadId: $("source-upload").value.trim() });
    $("source-result").textContent = answer && answer.status === "saved" ? "Saved the source: " + answer.file_bytes + " bytes." : "Not saved: the save dialog was cancelled.";
  }));

registerPage("connections", {
  show: () => {
    listConnections();
    clientStatuses();
    networkStatus();
  },
});
