// The Tessaline front end: password sign-in against the hosted API, local
// terminal sessions in tabs, and the recordings of a session. Every action
// goes through Ipc.invoke; every refusal is shown as the core worded it.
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
  for (const id of ["workspace", "terminals", "recordings"]) $(id).hidden = !signedIn;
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

showAccount();

// What a driver of the page (the desktop self-test) reaches.
window.tessaline = Object.freeze({ Ipc, openTerminal, tabs, errorText, showError, capture });
