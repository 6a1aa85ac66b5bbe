// The Tessaline front end: password sign-in against the hosted API, local
// terminal sessions in tabs, the recordings of a session, the terminal's AI
// assistant, local AI and the context journey from a compiled context to a
// diagnosis proposal. Every action goes through Ipc.invoke; every refusal
// is shown as the core worded it.
"use strict";

const $ = (id) => document.getElementById(id);

// ---- Errors ----------------------------------------------------------------

function errorText(error) {
  if (error instanceof IpcError) return typeof error.value === "string" ? error.value : error.message;
  return error && error.message ? error.message : String(error);
}

function showError(error) {
  const line = document.createElement("div");
  line.className = "error";
  line.textContent = errorText(error);
  line.title = "Click to dismiss";
  line.addEventListener("click", () => line.remove());
  $("errors").append(line);
  while ($("errors").children.length > 5) $("errors").firstElementChild.remove();
}

// Runs an action, showing its refusal; resolves to undefined on failure.
async function attempt(action) {
  try {
    return await action();
  } catch (error) {
    showError(error);
    return undefined;
  }
}

// ---- Sign-in -----------------------------------------------------------------

const account = { origin: "", user: null };

function apiOrigin() {
  return $("api-origin").value.trim().replace(/\/+$/, "");
}

function apiRequest(method, path, body) {
  const request = { url: apiOrigin() + path, method, headers: {} };
  if (body !== undefined) {
    request.headers["content-type"] = "application/json";
    request.body = { kind: "text", value: JSON.stringify(body) };
  }
  return Ipc.invoke("desktop_api_request", { request });
}

function apiFailure(response) {
  try {
    const body = JSON.parse(response.body);
    if (body && typeof body.error === "string") return "Sign-in failed: " + body.error.replaceAll("_", " ") + ".";
  } catch (error) {
    // not JSON: the status says enough
  }
  return "Sign-in failed with status " + response.status + ".";
}

function clearErrors() {
  $("errors").replaceChildren();
}

// Before sign-in only the sign-in card is offered.
function showAccount() {
  const signedIn = !!account.user;
  $("account").textContent = signedIn ? "Signed in as " + (account.user.email || account.user.id || "you") : "";
  $("sign-out").hidden = !signedIn;
  $("sign-in").hidden = signedIn;
  for (const id of ["workspace", "terminals", "assistant", "local-ai", "context", "recordings"]) $(id).hidden = !signedIn;
  if (signedIn) tabs.forEach((tab) => tab.resize());
}

$("sign-in-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const email = $("email").value;
  const password = $("password").value;
  const response = await attempt(() => apiRequest("POST", "/api/auth/login", { email, password }));
  $("password").value = "";
  if (!response) return;
  if (response.status !== 200) return showError(apiFailure(response));
  account.origin = apiOrigin();
  try {
    const body = JSON.parse(response.body);
    account.user = body && typeof body.user === "object" && body.user ? body.user : { email };
  } catch (error) {
    account.user = { email };
  }
  clearErrors();
  showAccount();
});

// Recordings are stopped first, so that they stay complete; the tabs whose
// shells the core ended with the session are closed. Such a session sends no
// more events, so each tab asks: a session that no longer answers for this
// window has ended.
$("sign-out").addEventListener("click", async () => {
  await Promise.all(tabs.map((tab) => tab.stopRecording()));
  await attempt(() => apiRequest("POST", "/api/auth/logout", {}));
  account.user = null;
  showAccount();
  await Promise.all(tabs.slice().map(async (tab) => {
    if (!tab.ended()) {
      try {
        const answer = await Ipc.invoke("terminal_control", {
          reference: tab.reference,
          attachmentId: tab.attachmentId,
          control: { kind: "inspect" },
        });
        tab.showState((answer && answer.diagnostics) || {});
      } catch (error) {
        tab.state = "closed";
      }
    }
    if (tab.ended()) tab.dispose();
  }));
});

// ---- Session reference ---------------------------------------------------------

function scope() {
  return { tenant_id: $("tenant-id").value.trim(), workspace_id: $("workspace-id").value.trim() };
}

// The workspace card remembers the last tenant and workspace.
const remembered = { "tenant-id": "tessaline.tenant", "workspace-id": "tessaline.workspace" };

function rememberScope() {
  for (const [id, key] of Object.entries(remembered)) {
    const value = $(id).value.trim();
    if (value) localStorage.setItem(key, value);
  }
}

for (const [id, key] of Object.entries(remembered)) {
  const value = localStorage.getItem(key);
  if (value && !$(id).value) $(id).value = value;
  $(id).addEventListener("change", rememberScope);
}

function sessionReference() {
  return {
    origin: account.origin || apiOrigin(),
    scope: scope(),
    device_id: $("device-id").value.trim(),
    session_id: $("session-id").value.trim(),
  };
}

function pick(value, ...names) {
  for (const name of names) if (value && typeof value[name] === "string") return value[name];
  return undefined;
}

$("enroll").addEventListener("click", async () => {
  rememberScope();
  const answer = await attempt(() =>
    Ipc.invoke("terminal_enroll_device", { origin: account.origin || apiOrigin(), scope: scope() }));
  const device = pick(answer, "device_id", "deviceId");
  if (device) $("device-id").value = device;
});

$("register").addEventListener("click", async () => {
  rememberScope();
  const answer = await attempt(() =>
    Ipc.invoke("terminal_register_session", {
      origin: account.origin || apiOrigin(),
      scope: scope(),
      deviceId: $("device-id").value.trim(),
    }));
  const session = pick(answer, "session_id", "sessionId");
  if (session) $("session-id").value = session;
});

// ---- Terminals -------------------------------------------------------------------

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const tabs = [];
let activeTab = null;
let tabCount = 0;

class TerminalTab {
  constructor() {
    this.number = ++tabCount;
    this.reference = sessionReference();
    this.attachmentId = null;
    this.pendingOutput = null;  // the output event whose bytes come next
    this.written = null;        // the last frame written to the view
    this.acking = false;
    this.acked = null;
    this.state = "running";   // the session's state as its last "state" event gave it
    this.recording = "off";   // its recording state, likewise

    this.view = document.createElement("div");
    this.view.className = "terminal-view";
    $("tab-views").append(this.view);
    this.term = new Terminal({ cursorBlink: true, fontSize: 13, scrollback: 5000 });
    this.fit = new FitAddon.FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(this.view);
    this.term.onData((data) => this.type(data));
    this.term.onResize((size) => this.control({ kind: "resize", size: { cols: size.cols, rows: size.rows } }));

    this.tab = document.createElement("div");
    this.tab.className = "tab";
    this.tab.setAttribute("role", "tab");
    const label = document.createElement("span");
    label.textContent = "Terminal " + this.number;
    this.label = label;
    label.addEventListener("click", () => activate(this));
    const close = document.createElement("button");
    close.className = "close";
    close.type = "button";
    close.textContent = "\u00d7";
    close.title = "Close this terminal";
    close.addEventListener("click", () => this.close());
    this.tab.append(label, close);
    $("tab-list").append(this.tab);

    this.channel = Ipc.channel((message) => this.receive(message));
  }

  // terminal_start, then terminal_attach with this tab's output channel.
  async start() {
    activate(this);
    await Ipc.invoke("terminal_start", {
      reference: this.reference,
      size: { cols: this.term.cols, rows: this.term.rows },
    });
    await this.attach();
  }

  async attach() {
    const attachment = await Ipc.invoke("terminal_attach", {
      reference: this.reference,
      readOnly: false,
      output: this.channel.reference,
    });
    if (attachment && typeof attachment.id === "string") this.attachmentId = attachment.id;
  }

  receive(message) {
    if (message.length === 0) return;
    const payload = message.subarray(1);
    if (message[0] === 1) {
      const frame = this.pendingOutput;
      this.pendingOutput = null;
      this.term.write(payload, () => {
        if (frame) this.acknowledge(frame);
      });
      return;
    }
    let event;
    try {
      event = JSON.parse(decoder.decode(payload));
    } catch (error) {
      return showError("The terminal sent an unreadable event.");
    }
    if (event.kind === "attached") {
      const attachment = event.attachment || event;
      if (typeof attachment.id === "string") this.attachmentId = attachment.id;
      this.written = null;
      this.acked = null;
      // The snapshot's formatted contents come as byte values: written to
      // the blank view they bring up the screen, the shell's prompt included.
      const snapshot = attachment.snapshot;
      this.term.reset();
      if (snapshot && Array.isArray(snapshot.ansi)) this.term.write(new Uint8Array(snapshot.ansi));
    } else if (event.kind === "output") {
      this.pendingOutput = event;
    } else if (event.kind === "state") {
      this.showState(event.diagnostics || {});
    }
  }

  showState(diagnostics) {
    if (typeof diagnostics.recording === "string") this.recording = diagnostics.recording;
    if (diagnostics.closed === true || diagnostics.state === "closed") this.state = "closed";
    else if (diagnostics.state === "exited") this.state = "exited";
    const ended = this.ended();
    this.tab.classList.toggle("exited", ended);
    this.label.textContent = "Terminal " + this.number + (ended ? " (" + this.state + ")" : "");
    // Signed out: the core ended this shell with the session.
    if (ended && !account.user) this.dispose();
  }

  ended() {
    return this.state === "exited" || this.state === "closed";
  }

  recordingOpen() {
    return ["armed", "recording", "paused"].includes(this.recording);
  }

  // Stops a recording still open, so that it is complete; a refusal is shown.
  async stopRecording() {
    if (!this.recordingOpen() || !this.attachmentId) return;
    const answer = await attempt(() =>
      Ipc.invoke("terminal_capture", {
        reference: this.reference,
        attachmentId: this.attachmentId,
        action: { kind: "stop" },
      }));
    if (answer && typeof answer.recording === "string") this.recording = answer.recording;
  }

  // Acknowledges frames as the view has shown them: one acknowledgement in
  // flight, always of the newest frame written.
  acknowledge(frame) {
    this.written = { sequence: frame.sequence, end_offset: frame.end_offset };
    if (this.acking) return;
    const target = this.written;
    if (this.acked && this.acked.sequence >= target.sequence) return;
    this.acking = true;
    this.control({ kind: "ack", sequence: target.sequence, end_offset: target.end_offset })
      .then(() => {
        this.acked = target;
      })
      .finally(() => {
        this.acking = false;
        if (this.written && (!this.acked || this.written.sequence > this.acked.sequence)) {
          this.acknowledge(this.written);
        }
      });
  }

  control(control) {
    if (!this.attachmentId) return Promise.resolve();
    return Ipc.invoke("terminal_control", {
      reference: this.reference,
      attachmentId: this.attachmentId,
      control,
    }).catch(showError);
  }

  type(text) {
    return this.control({ kind: "write", bytes: Array.from(encoder.encode(text)) });
  }

  resize() {
    if (this.view.classList.contains("active")) this.fit.fit();
  }

  // The plain text of the terminal view, for searching what it shows.
  text() {
    const buffer = this.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; ++i) lines.push(buffer.getLine(i).translateToString(true));
    return lines.join("\n");
  }

  async close() {
    await this.stopRecording();
    await this.control({ kind: "close" });
    this.dispose();
  }

  // Takes the tab away without asking the session anything.
  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    this.channel.close();
    this.term.dispose();
    this.view.remove();
    this.tab.remove();
    tabs.splice(tabs.indexOf(this), 1);
    if (activeTab === this) activate(tabs[tabs.length - 1] || null);
  }
}

function activate(tab) {
  activeTab = tab;
  for (const other of tabs) {
    other.view.classList.toggle("active", other === tab);
    other.tab.classList.toggle("active", other === tab);
  }
  if (tab) {
    tab.fit.fit();
    tab.term.focus();
  }
}

async function openTerminal() {
  const tab = new TerminalTab();
  tabs.push(tab);
  activate(tab);
  try {
    await tab.start();
  } catch (error) {
    showError(error);
    tab.dispose();
    throw error;
  }
  return tab;
}

$("new-terminal").addEventListener("click", () => openTerminal().catch(() => {}));

let resizeTimer = 0;
window.addEventListener("resize", () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => tabs.forEach((tab) => tab.resize()), 100);
});

// ---- Recordings ------------------------------------------------------------------

let selectedRecording = null;

function needActiveTab() {
  if (!activeTab || !activeTab.attachmentId) {
    showError("Open a terminal first.");
    return null;
  }
  return activeTab;
}

function capture(kind) {
  const tab = needActiveTab();
  if (!tab) return;
  const action = kind === "start" ? { kind, consent: true } : { kind };
  return attempt(() =>
    Ipc.invoke("terminal_capture", { reference: tab.reference, attachmentId: tab.attachmentId, action }))
    .then((answer) => {
      if (answer === undefined) return;
      if (answer && typeof answer.recording === "string") tab.recording = answer.recording;
      show(answer);
    });
}

// ---- Results as tables -----------------------------------------------------------

function cell(value) {
  const td = document.createElement("td");
  if (value !== null && typeof value === "object") td.append(table(value));
  else td.textContent = value === null || value === undefined ? "" : String(value);
  return td;
}

// An array of objects becomes one row per element under the union of their
// member names; any other object a table of names and values; nested values
// nest.
function table(value) {
  const element = document.createElement("table");
  const rows = Array.isArray(value) ? value : null;
  if (rows && rows.length > 0 && rows.every((row) => row !== null && typeof row === "object" && !Array.isArray(row))) {
    const names = [...new Set(rows.flatMap((row) => Object.keys(row)))];
    const head = element.createTHead().insertRow();
    for (const name of names) {
      const th = document.createElement("th");
      th.textContent = name;
      head.append(th);
    }
    const body = element.createTBody();
    for (const row of rows) body.insertRow().append(...names.map((name) => cell(row[name])));
    return element;
  }
  const body = element.createTBody();
  for (const [name, member] of Object.entries(value)) {
    const tr = body.insertRow();
    const th = document.createElement("th");
    th.textContent = Array.isArray(value) ? String(Number(name) + 1) : name;
    tr.append(th, cell(member));
  }
  return element;
}

function show(value) {
  const output = $("recording-output");
  if (value !== null && typeof value === "object") output.replaceChildren(table(value));
  else output.textContent = String(value);
}

$("record-start").addEventListener("click", () => capture("start"));
$("record-stop").addEventListener("click", () => capture("stop"));

function byteSize(bytes) {
  if (typeof bytes !== "number") return "";
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + " KiB";
  return (bytes / 1048576).toFixed(1) + " MiB";
}

// When, how large and in which state, from the catalogue's own members.
function recordingLine(recording) {
  const time = typeof recording.first_time_ms === "number" ? new Date(recording.first_time_ms).toLocaleString() : "time unknown";
  return [time, byteSize(recording.file_bytes), recording.verification || ""].filter(Boolean).join(" \u00b7 ");
}

$("record-list").addEventListener("click", async () => {
  const answer = await attempt(() => Ipc.invoke("terminal_recordings", { reference: sessionReference() }));
  if (answer === undefined) return;
  const list = Array.isArray(answer) ? answer : answer.recordings || [];
  $("recording-list").replaceChildren();
  for (const recording of list) {
    const id = pick(recording, "recording_id");
    const item = document.createElement("li");
    item.dataset.recordingId = id;
    item.dataset.verification = recording.verification;
    item.textContent = recordingLine(recording);
    item.title = id;
    item.addEventListener("click", () => {
      selectedRecording = id;
      for (const other of $("recording-list").children) other.classList.toggle("selected", other === item);
    });
    $("recording-list").append(item);
  }
  if (list.length === 0) show("No recordings.");
});

function needRecording() {
  if (!selectedRecording) showError("Choose a recording first.");
  return selectedRecording;
}

$("recording-search").addEventListener("submit", async (event) => {
  event.preventDefault();
  const recordingId = needRecording();
  if (!recordingId) return;
  const answer = await attempt(() =>
    Ipc.invoke("terminal_recording_search", {
      reference: sessionReference(),
      recordingId,
      query: $("search-query").value,
    }));
  if (answer !== undefined) show(answer);
});

$("recording-export").addEventListener("submit", async (event) => {
  event.preventDefault();
  const recordingId = needRecording();
  if (!recordingId) return;
  const passphrase = $("export-passphrase").value;
  $("export-passphrase").value = "";
  const answer = await attempt(() =>
    Ipc.invoke("terminal_recording_export", { reference: sessionReference(), recordingId, passphrase }));
  if (answer !== undefined) show(answer);
});

// ---- The terminal context command -------------------------------------------------

// A result as a table in `output`, or its text.
function showIn(output, value) {
  if (value !== null && typeof value === "object") output.replaceChildren(table(value));
  else output.textContent = String(value);
}

function contextAction(reference, action) {
  return Ipc.invoke("terminal_context", { reference, action });
}

// The first member `name` anywhere in a result, depth first.
function findMember(value, name) {
  if (value === null || typeof value !== "object") return undefined;
  if (name in value) return value[name];
  for (const member of Object.values(value)) {
    const found = findMember(member, name);
    if (found !== undefined) return found;
  }
  return undefined;
}

// ---- The terminal's AI assistant ---------------------------------------------------

const assistant = { requestId: null, tab: null };

function personalAction(action, tab = needActiveTab()) {
  if (!tab) return Promise.resolve(undefined);
  return attempt(() => contextAction(tab.reference, { kind: "personal_ai", attachment_id: tab.attachmentId, action }));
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
  const answer = await personalAction({ kind: "select" });
  if (answer) $("assistant-freshness-view").textContent = "Assistant of this terminal, for " + answer.actor + ".";
});

$("assistant-status").addEventListener("click", async () => {
  const answer = await personalAction({ kind: "status", provider: assistantProvider() });
  if (!answer) return;
  if (answer.connection) showConnection(answer.connection);
  else $("assistant-freshness-view").textContent = "No saved connection for " + assistantProvider() + ".";
});

$("assistant-cancel").addEventListener("click", async () => {
  if (await personalAction({ kind: "cancel" })) forgetPreview();
});

// The key leaves the form as soon as it is sent.
$("assistant-save").addEventListener("click", async () => {
  const key = $("assistant-key").value;
  $("assistant-key").value = "";
  forgetPreview();
  const answer = await personalAction({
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
  const answer = await personalAction({ kind: "discover", provider: assistantProvider() });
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
  const tab = needActiveTab();
  if (!tab) return;
  forgetPreview();
  $("assistant-answer").hidden = true;
  const preview = await personalAction({ kind: "preview", provider: assistantProvider(), question: $("assistant-question").value }, tab);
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
  const answer = await personalAction({ kind: "send", request_id: assistant.requestId }, assistant.tab);
  if (!answer) return;
  const response = answer.response || {};
  $("assistant-answer-meta").textContent = response.provider + " \u00b7 " + response.model + " \u00b7 " + response.latency_ms + " ms";
  $("assistant-answer-text").textContent = response.text;
  $("assistant-answer").hidden = false;
});

$("assistant-freshness").addEventListener("click", async () => {
  if (!assistant.requestId) return;
  const answer = await personalAction({ kind: "freshness", request_id: assistant.requestId }, assistant.tab);
  if (!answer) return;
  $("assistant-freshness-view").textContent = answer.new_output_available
    ? "The terminal printed more since the preview (" + answer.captured_sequence + " \u2192 " + answer.current_sequence + ")."
    : "No new output since the preview.";
});

// ---- Local AI ------------------------------------------------------------------------

const localAi = { ticket: null };

function localAction(action) {
  const tab = needActiveTab();
  if (!tab) return Promise.resolve(undefined);
  return attempt(() => contextAction(tab.reference, action(tab))).then((answer) => {
    if (answer !== undefined) showIn($("local-output"), answer);
    return answer;
  });
}

function live(kind, withAttachment, withTicket) {
  return localAction((tab) => {
    const action = { kind };
    if (withAttachment) action.attachment_id = tab.attachmentId;
    if (withTicket) action.ticket = localAi.ticket;
    return { kind: "local_ai", action };
  });
}

function needLocalTicket() {
  if (!localAi.ticket) showError("Review the terminal's output first.");
  return localAi.ticket;
}

$("local-setup-read").addEventListener("click", () => localAction((tab) => ({ kind: "read_local_ai_setup", attachment_id: tab.attachmentId })));
$("local-setup-prepare").addEventListener("click", () => localAction((tab) => ({ kind: "prepare_local_ai_setup", attachment_id: tab.attachmentId })));
$("local-select").addEventListener("click", () => live("select", true, false));
$("local-start").addEventListener("click", () => live("start", true, false));
$("local-disable").addEventListener("click", async () => {
  if (await live("disable", false, false)) localAi.ticket = null;
});
$("local-review").addEventListener("click", async () => {
  const answer = await live("review", true, false);
  const ticket = findMember(answer, "ticket");
  if (ticket) localAi.ticket = ticket;
});
$("local-send").addEventListener("click", () => needLocalTicket() && live("send", true, true));
$("local-freshness").addEventListener("click", () => needLocalTicket() && live("freshness", false, true));
$("local-cancel").addEventListener("click", async () => {
  if (needLocalTicket() && (await live("cancel", false, true))) localAi.ticket = null;
});

// ---- The context journey -------------------------------------------------------------

const journey = { ticket: null };

function journeyReference() {
  return activeTab ? activeTab.reference : sessionReference();
}

async function journeyAction(action) {
  const answer = await attempt(() => contextAction(journeyReference(), action));
  if (answer === undefined) return undefined;
  showIn($("context-output"), answer);
  const contextId = findMember(answer, "context_id");
  if (typeof contextId === "string" && /^[0-9a-f]{64}$/.test(contextId)) $("context-id").value = contextId;
  return answer;
}

function contextId() {
  return $("context-id").value.trim();
}

function showTicket() {
  $("context-ticket").textContent = journey.ticket ? "Review " + journey.ticket.review_id.slice(0, 12) + "\u2026, generation " + journey.ticket.generation : "";
}

function ticketAction(kind) {
  if (!journey.ticket) {
    showError("Review a request first.");
    return Promise.resolve(undefined);
  }
  return journeyAction({ kind, ticket: journey.ticket });
}

// A version 4 UUID from the page's random source.
function uuid() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join("-");
}

function numberOf(id) {
  return Number($(id).value);
}

$("context-documents").addEventListener("click", () => journeyAction({ kind: "documents" }));
$("context-import-file").addEventListener("click", () => journeyAction({ kind: "import_document", document_kind: "file" }));
$("context-import-runbook").addEventListener("click", () => journeyAction({ kind: "import_document", document_kind: "runbook" }));

$("context-compile").addEventListener("click", () => {
  let sources;
  try {
    sources = JSON.parse($("context-sources").value);
  } catch (error) {
    return showError("The sources are not JSON.");
  }
  return journeyAction({ kind: "compile", request: { sources, byte_budget: numberOf("context-bytes"), token_allowance: numberOf("context-tokens") } });
});
$("context-load").addEventListener("click", () => journeyAction({ kind: "load", context_id: contextId() }));
$("context-recheck").addEventListener("click", () => journeyAction({ kind: "recheck", context_id: contextId() }));
$("context-citation").addEventListener("click", () =>
  journeyAction({ kind: "resolve_citation", context_id: contextId(), item_index: numberOf("context-item") }));
$("context-destination").addEventListener("click", () =>
  journeyAction({
    kind: "prepare_inference",
    request: {
      context_id: contextId(),
      provider_id: $("context-provider").value.trim(),
      model_id: $("context-model").value.trim(),
      capability: $("context-capability").value,
      registry_generation: numberOf("context-generation"),
    },
  }));
$("context-review").addEventListener("click", async () => {
  const answer = await journeyAction({ kind: "review_inference", request: { context_id: contextId(), question: $("context-question").value } });
  const ticket = findMember(answer, "ticket");
  if (ticket) journey.ticket = ticket;
  showTicket();
});
$("context-cancel-review").addEventListener("click", async () => {
  if (await ticketAction("cancel_inference_review")) journey.ticket = null;
  showTicket();
});
$("context-acknowledge").addEventListener("click", () => ticketAction("acknowledge_inference_review"));
$("context-consent").addEventListener("click", () => ticketAction("read_inference_consent"));
$("context-revoke").addEventListener("click", () => ticketAction("revoke_inference_consent"));
$("context-policy").addEventListener("click", () => ticketAction("check_inference_policy"));
$("context-result").addEventListener("click", () => ticketAction("read_inference_result"));
$("context-proposal").addEventListener("click", () => {
  if (!journey.ticket) return showError("Review a request first.");
  return journeyAction({
    kind: "prepare_inference_proposal",
    ticket: journey.ticket,
    selection: { proposal_id: uuid(), timeout_seconds: numberOf("proposal-timeout"), output_limit_bytes: numberOf("proposal-output") },
  });
});

showAccount();

// What a driver of the page (the desktop self-test) reaches.
window.tessaline = Object.freeze({ Ipc, openTerminal, tabs, errorText, showError, capture, assistant });
