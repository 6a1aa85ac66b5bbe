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

function showAccount() {
  $("account").textContent = account.user ? "Signed in as " + (account.user.email || account.user.id || "you") : "";
  $("sign-out").hidden = !account.user;
  $("sign-in").hidden = !!account.user;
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
  showAccount();
});

$("sign-out").addEventListener("click", async () => {
  await attempt(() => apiRequest("POST", "/api/auth/logout", {}));
  account.user = null;
  showAccount();
});

// ---- Session reference ---------------------------------------------------------

function scope() {
  return { tenant_id: $("tenant-id").value.trim(), workspace_id: $("workspace-id").value.trim() };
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
  const answer = await attempt(() =>
    Ipc.invoke("terminal_enroll_device", { origin: account.origin || apiOrigin(), scope: scope() }));
  const device = pick(answer, "device_id", "deviceId");
  if (device) $("device-id").value = device;
});

$("register").addEventListener("click", async () => {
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
      const snapshot = attachment.snapshot;
      const screen = snapshot && (snapshot.ansi || snapshot.contents || snapshot.text);
      this.term.reset();
      if (typeof screen === "string") this.term.write(screen);
    } else if (event.kind === "output") {
      this.pendingOutput = event;
    } else if (event.kind === "state") {
      const state = event.diagnostics || event;
      if (state.exited || state.state === "exited") this.tab.classList.add("exited");
    }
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
    await this.control({ kind: "close" });
    this.dispose();
  }

  // Takes the tab away without asking the session anything.
  dispose() {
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
  attempt(() =>
    Ipc.invoke("terminal_capture", { reference: tab.reference, attachmentId: tab.attachmentId, action }))
    .then((answer) => answer !== undefined && show(answer));
}

function show(value) {
  $("recording-output").textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2);
}

$("record-start").addEventListener("click", () => capture("start"));
$("record-stop").addEventListener("click", () => capture("stop"));

$("record-list").addEventListener("click", async () => {
  const answer = await attempt(() => Ipc.invoke("terminal_recordings", { reference: sessionReference() }));
  if (answer === undefined) return;
  const list = Array.isArray(answer) ? answer : answer.recordings || [];
  $("recording-list").replaceChildren();
  for (const recording of list) {
    const id = pick(recording, "recording_id", "recordingId", "id");
    const item = document.createElement("li");
    item.textContent = [id, recording.started_at || recording.created_at || ""].join("  ");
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
window.tessaline = Object.freeze({ Ipc, openTerminal, tabs, errorText, showError });
