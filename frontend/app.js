// The Tessaline window: a terminal in tabs over the core's commands. At
// start it asks the core for the saved sign-in; signed in, the active
// terminal fills the window and a side panel beside it holds the
// terminal's recordings, its context and diagnosis, its AI assistant and
// local AI. Every action goes through Ipc.invoke; every refusal is shown
// as the core worded it, beside the control that caused it.
//
// This module is the shell (account, identities, terminals, clipboard, find,
// settings, shortcuts) and the start; the side panel's pages are modules of
// their own (recordings.js, context.js, assistant.js, local_ai.js) over
// refusals.js, bridge.js and panel.js.

import { $, act, errorText, refuse, visible } from "./refusals.js";
import { API_ORIGIN, apiFailure, apiRequest, userOf } from "./bridge.js";
import { followTerminal, showPanel, showPanelTerminal } from "./panel.js";
import { recordings, selectRecording } from "./recordings.js";
import { keepRecordingsWhenClosing } from "./closing.js";
import "./context.js";
import "./assistant.js";
import "./local_ai.js";

// ---- The window's state ----------------------------------------------------------

// One enrolment per workspace for the window's life; each terminal gets a
// session of its own, since a session identity starts one terminal only.
const devices = new Map();
const tabs = [];
let activeTab = null;
let lastReference = null;  // the newest session, for recordings once its tab has gone
let tabCount = 0;

// The active terminal, or null.
export function active() {
  return activeTab;
}

// The newest session's reference, kept once its tab has gone.
export function newestReference() {
  return lastReference;
}

// ---- Account and workspace ----------------------------------------------------------

export const account = { user: null, tenant: "", workspace: "" };
const stored = { tenant: "tessaline.tenant", workspace: "tessaline.workspace", used: "tessaline.workspaces" };
account.tenant = localStorage.getItem(stored.tenant) || "";
account.workspace = localStorage.getItem(stored.workspace) || "";

function scope() {
  return { tenant_id: account.tenant, workspace_id: account.workspace };
}

// The tenants and workspaces used before, newest first, offered as
// suggestions on the first screen and in the account menu.
const kMostRemembered = 10;

function usedWorkspaces() {
  try {
    const list = JSON.parse(localStorage.getItem(stored.used) || "[]");
    return Array.isArray(list) ? list.filter((entry) => entry && typeof entry.tenant === "string" && typeof entry.workspace === "string") : [];
  } catch (error) {
    return [];
  }
}

function rememberWorkspace(tenant, workspace) {
  const list = usedWorkspaces().filter((entry) => entry.tenant !== tenant || entry.workspace !== workspace);
  list.unshift({ tenant, workspace });
  localStorage.setItem(stored.used, JSON.stringify(list.slice(0, kMostRemembered)));
}

function offerWorkspaces() {
  const list = usedWorkspaces();
  const options = (values) => [...new Set(values)].map((value) => {
    const option = document.createElement("option");
    option.value = value;
    return option;
  });
  $("tenant-options").replaceChildren(...options(list.map((entry) => entry.tenant)));
  $("workspace-options").replaceChildren(...options(list.map((entry) => entry.workspace)));
  $("workspace-recent").hidden = list.length === 0;
  $("workspace-recent").textContent = list.length ? "Used before: " + list.map((entry) => entry.tenant + " / " + entry.workspace).join(", ") : "";
}

function chooseWorkspace(tenant, workspace) {
  tenant = tenant.trim();
  workspace = workspace.trim();
  if (!tenant || !workspace) throw new Error("Enter a tenant and a workspace.");
  if (tenant !== account.tenant || workspace !== account.workspace) devices.clear();
  account.tenant = tenant;
  account.workspace = workspace;
  localStorage.setItem(stored.tenant, tenant);
  localStorage.setItem(stored.workspace, workspace);
  rememberWorkspace(tenant, workspace);
}

function showScreen() {
  const signedIn = !!account.user;
  const chosen = !!(account.tenant && account.workspace);
  $("starting").hidden = true;
  $("sign-in-screen").hidden = signedIn;
  $("workspace-screen").hidden = !signedIn || chosen;
  $("app").hidden = !signedIn || !chosen;
  const name = signedIn ? account.user.email || account.user.id || "you" : "";
  $("account-button").textContent = name + " \u25be";
  $("account-email").textContent = signedIn ? "Signed in as " + name + " at " + API_ORIGIN : "";
  $("account-tenant").value = account.tenant;
  $("account-workspace").value = account.workspace;
  $("tenant-id").value = account.tenant;
  $("workspace-id").value = account.workspace;
  $("sign-in-origin").textContent = "Account at " + API_ORIGIN;
  offerWorkspaces();
  if (!$("sign-in-screen").hidden) $("email").focus();
  if (!$("workspace-screen").hidden) $("tenant-id").focus();
  if (!$("app").hidden) {
    updateEmptyState();
    if (tabs.length === 0) newTerminal();
    else fitActive();
  }
}

// ---- The system keyring ------------------------------------------------------------

// The sign-in and this computer's device keys live in the Secret Service; the
// core's sentences about it all name the system credential store.
function isCredentialStoreTrouble(sentence) {
  return /system credential store|OS credential store/.test(sentence);
}

const KEYRING_TROUBLE = "Tessaline keeps your sign-in and this computer's device keys in the system keyring " +
  "(the Secret Service, such as gnome-keyring), and it is not running or is locked. Start or unlock your " +
  "keyring (see Troubleshooting in the README), then press Retry.";

function showKeyringTrouble(sentence) {
  $("keyring-trouble-text").textContent = KEYRING_TROUBLE;
  $("keyring-trouble-sentence").textContent = sentence;
  $("keyring-trouble").hidden = false;
}

function showSessionNote(text) {
  $("session-note-text").textContent = text;
  $("session-note").hidden = !text;
}

$("session-note-close").addEventListener("click", () => showSessionNote(""));

$("keyring-retry").addEventListener("click", () => {
  $("keyring-trouble").hidden = true;
  restoreSignIn();
});

// The first hosted-API call of the window: the bridge restores the saved
// sign-in for this call, so nothing else may reach the API before it.
async function restoreSignIn() {
  try {
    const response = await apiRequest("GET", "/api/auth/me");
    if (response.status === 200) account.user = userOf(response, { id: "you" });
  } catch (error) {
    showScreen();
    if (isCredentialStoreTrouble(errorText(error))) showKeyringTrouble(errorText(error));
    else refuse($("sign-in-button"), "Restoring the sign-in", error);
    return;
  }
  $("keyring-trouble").hidden = true;
  showScreen();
}

// The sign-in went through and only saving it in the keyring failed: the
// session is signed in for this run, so the user goes on, told it will not
// be remembered. The login's own reply was dropped; the account is asked.
const SIGN_IN_NOT_SAVED = "Signed in, but unable to save your session in the system credential store.";

async function continueUnsaved(error) {
  const response = await apiRequest("GET", "/api/auth/me");
  if (response.status !== 200) throw error;
  account.user = userOf(response, { id: "you" });
  $("keyring-trouble").hidden = true;
  showSessionNote("Signed in for this run only: the system keyring could not save the sign-in, so it will not " +
    "be remembered and you will sign in again at the next start. Terminals need the keyring too for their " +
    "device keys; unlock it (see Troubleshooting in the README) if a terminal refuses to start.");
  showScreen();
}

// Signed in, the form is not offered: a sign-in sent now with a wrong
// password would end the session and every terminal with it.
$("sign-in-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const button = $("sign-in-button");
  act(button, "Sign in", async () => {
    if (account.user) throw new Error("You are signed in already; sign out first.");
    const email = $("email").value;
    const password = $("password").value;
    $("password").value = "";
    button.disabled = true;
    let response;
    try {
      response = await apiRequest("POST", "/api/auth/login", { email, password });
    } catch (error) {
      if (errorText(error) !== SIGN_IN_NOT_SAVED) throw error;
      return await continueUnsaved(error);
    } finally {
      button.disabled = false;
    }
    if (response.status !== 200) throw new Error(apiFailure(response));
    account.user = userOf(response, { email });
    $("keyring-trouble").hidden = true;
    showScreen();
  });
});

$("workspace-form").addEventListener("submit", (event) => {
  event.preventDefault();
  act($("workspace-continue"), "Choose workspace", () => {
    chooseWorkspace($("tenant-id").value, $("workspace-id").value);
    showScreen();
  });
});

$("account-button").addEventListener("click", (event) => {
  event.stopPropagation();
  $("account-menu").hidden = !$("account-menu").hidden;
});
$("account-menu").addEventListener("click", (event) => event.stopPropagation());

// New terminals use the new workspace; open ones keep the session they have.
$("account-workspace-form").addEventListener("submit", (event) => {
  event.preventDefault();
  act($("account-save"), "Change workspace", () => {
    chooseWorkspace($("account-tenant").value, $("account-workspace").value);
    $("account-menu").hidden = true;
    showScreen();
  });
});

// Recordings are stopped first, so that they stay complete; the tabs whose
// shells the core ended with the session are closed. Such a session sends no
// more events, so each tab asks: a session that no longer answers for this
// window has ended.
$("sign-out").addEventListener("click", () =>
  act($("sign-out"), "Sign out", async () => {
    await Promise.all(tabs.map((tab) => tab.stopRecording()));
    await apiRequest("POST", "/api/auth/logout", {});
    account.user = null;
    showSessionNote("");
    devices.clear();
    $("account-menu").hidden = true;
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
    showScreen();
  }));

// ---- Device and session identities -------------------------------------------------

function pick(value, ...names) {
  for (const name of names) if (value && typeof value[name] === "string") return value[name];
  return undefined;
}

async function deviceId() {
  const key = account.tenant + "\n" + account.workspace;
  if (!devices.has(key)) {
    devices.set(key, Ipc.invoke("terminal_enroll_device", { origin: API_ORIGIN, scope: scope() }).then((answer) => {
      const device = pick(answer, "device_id", "deviceId");
      if (!device) throw new Error("The device enrolment named no device.");
      return device;
    }));
  }
  try {
    return await devices.get(key);
  } catch (error) {
    devices.delete(key);
    throw error;
  }
}

async function newSessionReference() {
  const device = await deviceId();
  const answer = await Ipc.invoke("terminal_register_session", { origin: API_ORIGIN, scope: scope(), deviceId: device });
  const session = pick(answer, "session_id", "sessionId");
  if (!session) throw new Error("The session registration named no session.");
  return { origin: API_ORIGIN, scope: scope(), device_id: device, session_id: session };
}

// ---- Terminals -----------------------------------------------------------------------

const encoder = new TextEncoder();
const decoder = new TextDecoder();

const themes = {
  light: { background: "#ffffff", foreground: "#1c2430", cursor: "#1c2430", cursorAccent: "#ffffff", selectionBackground: "#b5d5ff", selectionInactiveBackground: "#ffd27a" },
  dark: { background: "#000000", foreground: "#e3e8ee", cursor: "#e3e8ee", cursorAccent: "#000000", selectionBackground: "#264f78", selectionInactiveBackground: "#7a5c1e" },
};

const findDecorations = {
  matchBackground: "#e8c547",
  matchBorder: "#e8c547",
  matchOverviewRuler: "#e8c547",
  activeMatchBackground: "#ff8c1a",
  activeMatchBorder: "#ff8c1a",
  activeMatchColorOverviewRuler: "#ff8c1a",
};

function terminalOptions(settings) {
  return {
    fontSize: settings.fontSize,
    scrollback: settings.scrollback,
    cursorStyle: settings.cursorStyle,
    cursorBlink: settings.cursorBlink,
    theme: themes[Settings.theme()],
  };
}

const INPUT_LIMIT = 16384;
const INPUT_BACKPRESSURED = "Terminal input is backpressured; retry after drain.";
const PASTE_END = encoder.encode("\x1b[201~");

function bytesAt(bytes, at, wanted) {
  if (at < 0 || at + wanted.length > bytes.length) return false;
  return wanted.every((byte, i) => bytes[at + i] === byte);
}

// `bytes` in pieces of at most INPUT_LIMIT bytes. No piece ends inside a
// UTF-8 character, and a paste's end marker is never split.
function inputPieces(bytes) {
  const pieces = [];
  const endMarker = bytesAt(bytes, bytes.length - PASTE_END.length, PASTE_END) ? bytes.length - PASTE_END.length : -1;
  for (let at = 0; at < bytes.length;) {
    let end = Math.min(at + INPUT_LIMIT, bytes.length);
    if (endMarker > at && end > endMarker && end < bytes.length) end = endMarker;
    while (end < bytes.length && end > at + 1 && (bytes[end] & 0xc0) === 0x80) --end;
    pieces.push(bytes.subarray(at, end));
    at = end;
  }
  return pieces;
}

class TerminalTab {
  constructor() {
    this.number = ++tabCount;
    this.title = "Terminal " + this.number;
    this.reference = null;
    this.attachmentId = null;
    this.pendingOutput = null;  // the output event whose bytes come next
    this.written = null;        // the last frame written to the view
    this.acking = false;
    this.acked = null;
    this.state = "starting";  // the session's state as its last "state" event gave it
    this.recording = "off";   // its recording state, likewise
    this.resizeTimer = 0;
    this.sentSize = null;

    this.view = document.createElement("div");
    this.view.className = "terminal-view";
    $("tab-views").append(this.view);
    this.term = new Terminal({ ...terminalOptions(Settings.get()), allowProposedApi: true, fontFamily: "monospace" });
    this.fit = new FitAddon.FitAddon();
    this.search = new SearchAddon.SearchAddon();
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.loadAddon(new WebLinksAddon.WebLinksAddon((event, uri) => openLink(event, uri), {
      hover: (event, uri) => { this.view.title = "Ctrl+click to open " + uri; },
      leave: () => { this.view.title = ""; },
    }));
    // The commands the shell marked with OSC 133 (prompt, output, end), in
    // the order they ran; the command cursor is the one navigation stands on.
    this.commands = [];
    this.commandCursor = -1;
    this.currentMark = null;
    this.term.parser.registerOscHandler(133, (data) => this.commandMark(data));
    this.term.open(this.view);
    this.term.attachCustomKeyEventHandler((event) => !windowShortcut(event));
    this.term.onData((data) => this.type(data));
    this.term.onResize((size) => this.resized(size));
    this.term.onTitleChange((title) => this.setTitle(title));
    this.search.onDidChangeResults((results) => {
      if (activeTab === this) showFindCount(results);
    });

    this.tab = document.createElement("div");
    this.tab.className = "tab";
    this.tab.setAttribute("role", "tab");
    this.dot = document.createElement("span");
    this.dot.className = "recording-dot";
    this.dot.title = "Recording";
    this.dot.hidden = true;
    this.label = document.createElement("span");
    this.label.className = "title";
    const close = document.createElement("button");
    close.className = "close";
    close.type = "button";
    close.textContent = "\u00d7";
    close.title = "Close this terminal (Ctrl+Shift+W)";
    close.addEventListener("click", (event) => {
      event.stopPropagation();
      this.close();
    });
    this.tab.append(this.dot, this.label, close);
    this.tab.addEventListener("click", () => activate(this));
    this.tab.addEventListener("auxclick", (event) => {
      if (event.button === 1) this.close();
    });
    $("tab-list").append(this.tab);
    this.showLabel();

    this.channel = Ipc.channel((message) => this.receive(message));
  }

  // One OSC 133 mark: "A" a prompt starts (a new command), "C" its output
  // starts, "D;<status>" it ended. Each prompt gets a subtle mark in the
  // gutter, red when the command failed.
  commandMark(data) {
    const [kind, status] = data.split(";");
    const last = this.commands[this.commands.length - 1];
    if (kind === "A") {
      const prompt = this.term.registerMarker(0);
      if (!prompt) return true;
      const command = { prompt, output: null, end: null, exit: null };
      this.commands.push(command);
      const mark = this.term.registerDecoration({ marker: prompt, width: 1 });
      if (mark) {
        mark.onRender((element) => {
          element.classList.add("command-mark");
          element.classList.toggle("failed", typeof command.exit === "number" && command.exit !== 0);
        });
      }
      prompt.onDispose(() => {
        const at = this.commands.indexOf(command);
        if (at >= 0) this.commands.splice(at, 1);
        if (this.commandCursor >= this.commands.length) this.commandCursor = this.commands.length - 1;
      });
    } else if (kind === "C" && last && !last.output) {
      last.output = this.term.registerMarker(0) || null;
    } else if (kind === "D" && last && last.output && !last.end) {
      last.end = this.term.registerMarker(0) || null;
      const exit = Number(status);
      last.exit = Number.isInteger(exit) ? exit : null;
      this.term.refresh(0, this.term.rows - 1);
    }
    return true;
  }

  // The commands that ran to their end, oldest first.
  finishedCommands() {
    return this.commands.filter((command) => command.end && !command.prompt.isDisposed);
  }

  // Moves the command cursor to the previous (-1) or next (1) command that
  // ran, scrolls its prompt into view and marks its line.
  jumpCommand(step) {
    const finished = this.finishedCommands();
    if (finished.length === 0) throw new Error("No command marks in this terminal yet: its shell sends none (OSC 133).");
    let at = finished.indexOf(this.commands[this.commandCursor]);
    if (at < 0) at = step < 0 ? finished.length : -1;
    at = Math.min(Math.max(0, at + step), finished.length - 1);
    const command = finished[at];
    this.commandCursor = this.commands.indexOf(command);
    const buffer = this.term.buffer.active;
    if (command.prompt.line < buffer.viewportY || command.prompt.line >= buffer.viewportY + this.term.rows) {
      this.term.scrollToLine(Math.max(0, command.prompt.line - 1));
    }
    if (this.currentMark) this.currentMark.dispose();
    this.currentMark = this.term.registerDecoration({ marker: command.prompt, width: this.term.cols, layer: "bottom" }) || null;
    if (this.currentMark) this.currentMark.onRender((element) => element.classList.add("command-current"));
    return command;
  }

  // Selects the output of the command the cursor stands on (the last one
  // that ran when navigation has not moved).
  selectCommandOutput() {
    const finished = this.finishedCommands();
    const command = finished.includes(this.commands[this.commandCursor]) ? this.commands[this.commandCursor] : finished[finished.length - 1];
    if (!command) throw new Error("No command marks in this terminal yet: its shell sends none (OSC 133).");
    const first = command.output.line;
    const last = command.end.line - 1;
    if (last < first) throw new Error("That command printed nothing.");
    this.term.selectLines(first, last);
    return this.term.getSelection();
  }

  setTitle(title) {
    this.title = title && title.trim() ? title.trim() : "Terminal " + this.number;
    this.showLabel();
  }

  showLabel() {
    const ended = this.ended();
    const suffix = this.state === "starting" ? " (starting\u2026)" : ended ? " (" + this.state + ")" : "";
    this.label.textContent = this.title + suffix;
    this.tab.title = this.title + suffix;
    this.tab.classList.toggle("exited", ended);
    this.dot.hidden = !this.recordingOpen();
    if (activeTab === this) showPanelTerminal();
  }

  // A fresh session, then terminal_start and terminal_attach with this
  // tab's output channel: one step for the user.
  async start() {
    this.reference = await newSessionReference();
    lastReference = this.reference;
    this.fit.fit();
    await Ipc.invoke("terminal_start", {
      reference: this.reference,
      size: { cols: this.term.cols, rows: this.term.rows },
    });
    this.sentSize = { cols: this.term.cols, rows: this.term.rows };
    const attachment = await Ipc.invoke("terminal_attach", {
      reference: this.reference,
      readOnly: false,
      output: this.channel.reference,
    });
    if (attachment && typeof attachment.id === "string") this.attachmentId = attachment.id;
    if (this.state === "starting") this.state = "running";
    this.showLabel();
    this.resized({ cols: this.term.cols, rows: this.term.rows });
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
      refuse(null, this.title, "The terminal sent an unreadable event.");
      return;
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
    this.showLabel();
    // Signed out: the core ended this shell with the session.
    if (this.ended() && !account.user) this.dispose();
  }

  ended() {
    return this.state === "exited" || this.state === "closed";
  }

  recordingOpen() {
    return ["armed", "recording", "paused"].includes(this.recording);
  }

  capture(action) {
    return Ipc.invoke("terminal_capture", { reference: this.reference, attachmentId: this.attachmentId, action }).then((answer) => {
      if (answer && typeof answer.recording === "string") this.recording = answer.recording;
      this.showLabel();
      return answer;
    });
  }

  // Stops a recording still open, so that it is complete; a refusal is shown.
  async stopRecording() {
    if (!this.recordingOpen() || !this.attachmentId) return;
    await act(null, "Stop recording of " + this.title, () => this.capture({ kind: "stop" }));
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

  // Once the user asked to close the tab, or its shell has exited, only the
  // close is sent: a late acknowledgement or resize would be refused by the
  // session that is ending. One already in flight when the close was asked
  // may still be refused after the close: that refusal tells the user
  // nothing about a tab they closed, so it is dropped. A closed session hears
  // nothing more.
  control(control) {
    const closing = control.kind === "close";
    const sent = this.request(control);
    if (!sent) return Promise.resolve();
    return sent.catch((error) => {
      if (this.closeAsked && !closing) return;
      refuse(null, this.title, error);
    });
  }

  // The call of one control, or null when this tab sends it no more.
  request(control) {
    const closing = control.kind === "close";
    const ending = this.state === "exited" || this.closeAsked;
    if (!this.attachmentId || this.state === "closed" || (ending && !closing)) return null;
    return Ipc.invoke("terminal_control", {
      reference: this.reference,
      attachmentId: this.attachmentId,
      control,
    });
  }

  // Keys and pastes reach the shell in the order they were given: a long
  // paste is still going in while the user types on.
  type(text) {
    const bytes = encoder.encode(text);
    this.typing = (this.typing || Promise.resolve()).then(() => this.sendInput(bytes));
    return this.typing;
  }

  // The core takes at most 16,384 bytes a write and queues only a few
  // writes; a program that is not reading yet (a paste into `sleep`,
  // type-ahead into a build) keeps that queue full. A longer input goes in
  // pieces, in order, each offered again after a short wait while the core
  // answers that it is backpressured, until all of it is taken. The
  // bracketed-paste markers the terminal put around a paste stay at its two
  // ends, each whole inside its piece.
  async sendInput(bytes) {
    for (const piece of inputPieces(bytes)) {
      for (;;) {
        const sent = this.request({ kind: "write", bytes: Array.from(piece) });
        if (!sent) return;
        try {
          await sent;
          break;
        } catch (error) {
          if (errorText(error) !== INPUT_BACKPRESSURED) {
            if (!this.closeAsked) refuse(null, this.title, error);
            return;
          }
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      }
    }
  }

  // A window being dragged to a new size changes the grid many times a
  // second: the shell hears the size it settles at.
  resized(size) {
    clearTimeout(this.resizeTimer);
    this.resizeTimer = setTimeout(() => {
      const wanted = { cols: size.cols, rows: size.rows };
      if (this.sentSize && this.sentSize.cols === wanted.cols && this.sentSize.rows === wanted.rows) return;
      if (!this.attachmentId) return;
      this.sentSize = wanted;
      this.control({ kind: "resize", size: wanted });
    }, 150);
  }

  applySettings(settings) {
    const options = terminalOptions(settings);
    for (const [name, value] of Object.entries(options)) this.term.options[name] = value;
    if (activeTab === this) this.fit.fit();
  }

  // The plain text of the terminal view, for searching what it shows.
  text() {
    const buffer = this.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; ++i) lines.push(buffer.getLine(i).translateToString(true));
    return lines.join("\n");
  }

  async close() {
    if (this.closeAsked) return;
    this.closeAsked = true;
    await this.stopRecording();
    await this.control({ kind: "close" });
    this.dispose();
  }

  // Takes the tab away without asking the session anything.
  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    clearTimeout(this.resizeTimer);
    this.channel.close();
    // The terminal goes once the output it was given has been parsed and a
    // frame has passed: xterm.js disposed with writes still queued runs
    // their scroll-area update on a renderer that is gone, and throws.
    this.view.classList.remove("active");
    const term = this.term;
    const view = this.view;
    term.write("", () => requestAnimationFrame(() => {
      term.dispose();
      view.remove();
    }));
    this.tab.remove();
    const at = tabs.indexOf(this);
    tabs.splice(at, 1);
    if (activeTab === this) activate(tabs[Math.min(at, tabs.length - 1)] || null);
    updateEmptyState();
  }
}

function updateEmptyState() {
  $("empty-state").hidden = tabs.length > 0;
}

function fitActive() {
  if (activeTab && !activeTab.disposed && visible(activeTab.view)) activeTab.fit.fit();
}

function activate(tab) {
  activeTab = tab;
  for (const other of tabs) {
    other.view.classList.toggle("active", other === tab);
    other.tab.classList.toggle("active", other === tab);
    other.tab.setAttribute("aria-selected", String(other === tab));
  }
  if (tab) {
    fitActive();
    tab.term.focus();
    tab.tab.scrollIntoView({ block: "nearest", inline: "nearest" });
  }
  if (!$("find-bar").hidden) runFind(0);
  showPanelTerminal();
  if (tab) followTerminal();
}

function switchTab(step) {
  if (tabs.length < 2) return;
  const at = tabs.indexOf(activeTab);
  activate(tabs[(at + step + tabs.length) % tabs.length]);
}

// "+ Terminal": a session registered and its shell started in one step.
async function newTerminal() {
  const tab = new TerminalTab();
  tabs.push(tab);
  updateEmptyState();
  activate(tab);
  // Told in a notice over the terminal: the bar has no room beside its button.
  const opened = await act(null, "New terminal", async () => {
    await tab.start();
    return true;
  });
  if (!opened) {
    tab.dispose();
    return null;
  }
  return tab;
}

$("new-terminal").addEventListener("click", () => newTerminal());

// The grid follows the window and the side panel.
const viewsObserver = new ResizeObserver(() => requestAnimationFrame(fitActive));
viewsObserver.observe($("tab-views"));

// ---- Links ---------------------------------------------------------------------------

// A link in the output opens in the browser on Ctrl+click (a plain click
// stays the terminal's: selecting text). Only http and https leave the
// window; the desktop shell hands those to the system's URL opener and
// ignores every other new window.
function openLink(event, uri) {
  if (!event.ctrlKey) return;
  let url;
  try {
    url = new URL(uri);
  } catch (error) {
    return;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return;
  window.open(url.href, "_blank", "noopener");
}

// ---- Clipboard -----------------------------------------------------------------------

// The page's clipboard commands, which the desktop shell allows for this
// view; the asynchronous clipboard is the fallback elsewhere.
function writeClipboard(text) {
  let written = false;
  const onCopy = (event) => {
    event.clipboardData.setData("text/plain", text);
    event.preventDefault();
    event.stopImmediatePropagation();
    written = true;
  };
  document.addEventListener("copy", onCopy, true);
  try {
    document.execCommand("copy");
  } finally {
    document.removeEventListener("copy", onCopy, true);
  }
  if (written) return Promise.resolve();
  if (navigator.clipboard && navigator.clipboard.writeText) return navigator.clipboard.writeText(text);
  return Promise.reject(new Error("The clipboard cannot be written here."));
}

function readClipboard() {
  let text = null;
  const onPaste = (event) => {
    text = event.clipboardData.getData("text/plain");
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  document.addEventListener("paste", onPaste, true);
  try {
    document.execCommand("paste");
  } finally {
    document.removeEventListener("paste", onPaste, true);
  }
  if (text !== null) return Promise.resolve(text);
  if (navigator.clipboard && navigator.clipboard.readText) return navigator.clipboard.readText();
  return Promise.reject(new Error("The clipboard cannot be read here."));
}

function copySelection() {
  const tab = activeTab;
  if (!tab || !tab.term.hasSelection()) return Promise.resolve(false);
  return act(null, "Copy", () => writeClipboard(tab.term.getSelection()).then(() => true));
}

function pasteClipboard() {
  const tab = activeTab;
  if (!tab) return Promise.resolve(false);
  tab.term.focus();
  return act(null, "Paste", async () => {
    const text = await readClipboard();
    if (text) tab.term.paste(text);
    return true;
  });
}

// ---- Find in the output ----------------------------------------------------------------

function showFindCount(results) {
  const count = results ? results.resultCount : 0;
  let text = "";
  if (!$("find-input").value) text = "";
  else if (count === 0) text = "No matches";
  else if (results.resultIndex < 0) text = count + (count >= 1000 ? "+" : "") + " matches";
  else text = results.resultIndex + 1 + " of " + count + (count >= 1000 ? "+" : "");
  $("find-count").textContent = text;
}

function openFind() {
  $("find-bar").hidden = false;
  const tab = activeTab;
  if (tab && tab.term.hasSelection()) {
    const selected = tab.term.getSelection();
    if (!selected.includes("\n")) $("find-input").value = selected;
  }
  $("find-input").focus();
  $("find-input").select();
  if ($("find-input").value) runFind(0);
}

function closeFind() {
  $("find-bar").hidden = true;
  $("find-count").textContent = "";
  for (const tab of tabs) tab.search.clearDecorations();
  if (activeTab) activeTab.term.focus();
}

// step: 1 next, -1 previous, 0 the first match from where the search stands.
function runFind(step) {
  const tab = activeTab;
  const query = $("find-input").value;
  if (!tab) return;
  if (!query) {
    tab.search.clearDecorations();
    showFindCount(null);
    return;
  }
  const options = { caseSensitive: $("find-case").checked, decorations: findDecorations, incremental: step === 0 };
  const found = step < 0 ? tab.search.findPrevious(query, options) : tab.search.findNext(query, options);
  if (!found) showFindCount({ resultCount: 0, resultIndex: -1 });
}

$("find-toggle").addEventListener("click", () => ($("find-bar").hidden ? openFind() : closeFind()));
$("find-input").addEventListener("input", () => runFind(0));
$("find-case").addEventListener("change", () => runFind(0));
$("find-next").addEventListener("click", () => runFind(1));
$("find-previous").addEventListener("click", () => runFind(-1));
$("find-close").addEventListener("click", closeFind);
$("find-input").addEventListener("keydown", (event) => {
  if (event.key === "Enter") {
    event.preventDefault();
    runFind(event.shiftKey ? -1 : 1);
  } else if (event.key === "Escape") {
    event.preventDefault();
    closeFind();
  }
});

// ---- Font size and settings ---------------------------------------------------------------

function changeFontSize(step) {
  const size = step === 0 ? Settings.defaults.fontSize : Settings.get().fontSize + step;
  Settings.update({ fontSize: size });
}

Settings.onChange((settings) => {
  for (const tab of tabs) tab.applySettings(settings);
  showSettings();
});

function showSettings() {
  const settings = Settings.get();
  $("setting-theme").value = settings.theme;
  $("setting-font-size").value = settings.fontSize;
  $("setting-scrollback").value = settings.scrollback;
  $("setting-cursor").value = settings.cursorStyle;
  $("setting-blink").checked = settings.cursorBlink;
}

$("settings-toggle").addEventListener("click", () => {
  showSettings();
  $("settings").hidden = false;
  $("setting-theme").focus();
});
$("settings-close").addEventListener("click", () => {
  $("settings").hidden = true;
  if (activeTab) activeTab.term.focus();
});
$("settings").addEventListener("click", (event) => {
  if (event.target === $("settings")) $("settings-close").click();
});
$("settings-form").addEventListener("submit", (event) => event.preventDefault());
$("setting-theme").addEventListener("change", () => Settings.update({ theme: $("setting-theme").value }));
$("setting-font-size").addEventListener("change", () => Settings.update({ fontSize: Number($("setting-font-size").value) }));
$("setting-scrollback").addEventListener("change", () => Settings.update({ scrollback: Number($("setting-scrollback").value) }));
$("setting-cursor").addEventListener("change", () => Settings.update({ cursorStyle: $("setting-cursor").value }));
$("setting-blink").addEventListener("change", () => Settings.update({ cursorBlink: $("setting-blink").checked }));

// ---- Keyboard and context menu --------------------------------------------------------------

// The window's shortcuts, as other terminals have them; the terminal itself
// gets every other key (Ctrl+C stays the shell's).
function windowShortcut(event) {
  if (event.type !== "keydown" || !event.ctrlKey || event.altKey || event.metaKey) return null;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (event.shiftKey) {
    const shifted = {
      t: "new-tab", w: "close-tab", c: "copy", v: "paste", f: "find", "+": "font-larger",
      ArrowUp: "previous-command", ArrowDown: "next-command", o: "select-output",
    };
    if (shifted[key]) return shifted[key];
    if (event.code === "KeyO") return "select-output";
    if (event.code === "KeyT") return "new-tab";
    if (event.code === "KeyW") return "close-tab";
    if (event.code === "KeyC") return "copy";
    if (event.code === "KeyV") return "paste";
    if (event.code === "KeyF") return "find";
    return null;
  }
  if (key === "PageUp") return "previous-tab";
  if (key === "PageDown") return "next-tab";
  if (key === "=" || key === "+") return "font-larger";
  if (key === "-") return "font-smaller";
  if (key === "0") return "font-reset";
  return null;
}

function runShortcut(name) {
  switch (name) {
    case "new-tab": return newTerminal();
    case "close-tab": return activeTab && activeTab.close();
    case "copy": return copySelection();
    case "paste": return pasteClipboard();
    case "find": return openFind();
    case "previous-tab": return switchTab(-1);
    case "next-tab": return switchTab(1);
    case "font-larger": return changeFontSize(1);
    case "font-smaller": return changeFontSize(-1);
    case "font-reset": return changeFontSize(0);
    case "previous-command": return commandStep(() => activeTab.jumpCommand(-1), "Previous command");
    case "next-command": return commandStep(() => activeTab.jumpCommand(1), "Next command");
    case "select-output": return commandStep(() => activeTab.selectCommandOutput(), "Select output");
    default: return undefined;
  }
}

document.addEventListener("keydown", (event) => {
  if ($("app").hidden) return;
  if (event.key === "Escape") {
    $("account-menu").hidden = true;
    $("context-menu").hidden = true;
    if (!$("settings").hidden) $("settings-close").click();
  }
  const name = windowShortcut(event);
  // Copy and paste keep their usual meaning in the panel's own fields.
  if (!name || ((name === "copy" || name === "paste") && !event.target.closest(".terminal-view"))) return;
  event.preventDefault();
  event.stopPropagation();
  runShortcut(name);
}, true);

// Command navigation of the active terminal; what it cannot do is told
// in a notice over the terminal.
function commandStep(work, action) {
  if (!activeTab) return undefined;
  return act(null, action, async () => work());
}

function hideMenus() {
  $("account-menu").hidden = true;
  $("context-menu").hidden = true;
}
document.addEventListener("click", hideMenus);

$("tab-views").addEventListener("contextmenu", (event) => {
  event.preventDefault();
  const menu = $("context-menu");
  menu.querySelector('[data-command="copy"]').disabled = !(activeTab && activeTab.term.hasSelection());
  menu.hidden = false;
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  menu.style.left = Math.min(event.clientX, window.innerWidth - width - 4) + "px";
  menu.style.top = Math.min(event.clientY, window.innerHeight - height - 4) + "px";
});

$("context-menu").addEventListener("click", (event) => {
  const command = event.target.closest("button") && event.target.closest("button").dataset.command;
  $("context-menu").hidden = true;
  if (!command || !activeTab) return;
  if (command === "copy") copySelection().then(() => activeTab && activeTab.term.focus());
  else if (command === "paste") pasteClipboard();
  else if (command === "select-all") activeTab.term.selectAll();
  else if (command === "find") openFind();
  else if (command === "clear") activeTab.term.clear();
  else if (command === "previous-command" || command === "next-command" || command === "select-output") runShortcut(command);
});

// ---- Start ---------------------------------------------------------------------------------------

keepRecordingsWhenClosing(() => tabs);
restoreSignIn();

// What a driver of the page (the desktop self-test) reaches.
window.tessaline = Object.freeze({
  Ipc,
  tabs,
  account,
  errorText,
  newTerminal,
  showPanel,
  active: () => activeTab,
  recordings: () => recordings.list.slice(),
  selectRecording,
});
