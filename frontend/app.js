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

import { $, act, clearRefusal, errorText, refuse, visible } from "./refusals.js";
import { API_ORIGIN, apiFailure, apiRequest, userOf } from "./bridge.js";
import {
  cell,
  contextAction,
  findMember,
  followTerminal,
  needTab,
  panelReference,
  registerPage,
  showIn,
  showPanel,
  showPanelTerminal,
} from "./panel.js";
import "./assistant.js";

// ---- The window's state ----------------------------------------------------------

// One enrolment per workspace for the window's life; each terminal gets a
// session of its own, since a session identity starts one terminal only.
const devices = new Map();
const tabs = [];
let activeTab = null;
let lastReference = null;  // the newest session, for recordings once its tab has gone
let tabCount = 0;
// The context journey's compiled context, review ticket and provider registry.
const journey = { ticket: null, contextId: null, registry: null };
// The local AI review's ticket and the live capture it made, with its tab.
const localAi = { ticket: null, live: null };

// The active terminal, or null.
export function active() {
  return activeTab;
}

// The newest session's reference, kept once its tab has gone.
export function newestReference() {
  return lastReference;
}

// ---- Account and workspace ----------------------------------------------------------

const account = { user: null, tenant: "", workspace: "" };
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

// The first hosted-API call of the window: the bridge restores the saved
// sign-in for this call, so nothing else may reach the API before it.
async function restoreSignIn() {
  try {
    const response = await apiRequest("GET", "/api/auth/me");
    if (response.status === 200) account.user = userOf(response, { id: "you" });
  } catch (error) {
    showScreen();
    refuse($("sign-in-button"), "Restoring the sign-in", error);
    return;
  }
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
    } finally {
      button.disabled = false;
    }
    if (response.status !== 200) throw new Error(apiFailure(response));
    account.user = userOf(response, { email });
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
    this.term.loadAddon(new WebLinksAddon.WebLinksAddon((event, uri) => openLink(event, uri)));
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
    const ending = this.state === "exited" || this.closeAsked;
    if (!this.attachmentId || this.state === "closed" || (ending && !closing)) {
      return Promise.resolve();
    }
    return Ipc.invoke("terminal_control", {
      reference: this.reference,
      attachmentId: this.attachmentId,
      control,
    }).catch((error) => {
      if (this.closeAsked && !closing) return;
      refuse(null, this.title, error);
    });
  }

  type(text) {
    return this.control({ kind: "write", bytes: Array.from(encoder.encode(text)) });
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

// ---- Recordings ---------------------------------------------------------------------------------

// The listed recordings, the selected one (the one search, export and
// "Show as context" act on), the newest recording of each terminal the
// panel has shown (a newer one is selected when it appears) and the events
// pages read from complete recordings, which no longer change.
const recordings = { list: [], selected: null, newestShown: new Map(), pages: new Map() };

function byteSize(bytes) {
  if (typeof bytes !== "number") return "";
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + " KiB";
  return (bytes / 1048576).toFixed(1) + " MiB";
}

function duration(ms) {
  if (typeof ms !== "number" || ms < 0) return "";
  if (ms < 10000) return (ms / 1000).toFixed(1) + " s";
  const seconds = Math.round(ms / 1000);
  if (seconds < 3600) return Math.floor(seconds / 60) + " min " + (seconds % 60) + " s";
  return Math.floor(seconds / 3600) + " h " + Math.floor((seconds % 3600) / 60) + " min";
}

function clock(ms) {
  const date = new Date(ms);
  return date.toLocaleTimeString([], { hour12: false }) + "." + String(date.getMilliseconds()).padStart(3, "0");
}

function started(recording) {
  return recording.first_time_ms ? new Date(recording.first_time_ms).toLocaleString() : "time unknown";
}

function recordingState(recording) {
  const parts = [recording.verification];
  if (typeof recording.events === "number") parts.push(recording.events + " events");
  return parts.filter(Boolean).join(" \u00b7 ");
}

function ownRecording(recording) {
  return !!(activeTab && activeTab.reference && recording.session_id === activeTab.reference.session_id);
}

async function fetchRecordings() {
  const answer = await Ipc.invoke("terminal_recordings", { reference: panelReference() });
  const list = Array.isArray(answer) ? answer : (answer && answer.recordings) || [];
  // This terminal's first, then the newest first.
  list.sort((a, b) => Number(ownRecording(b)) - Number(ownRecording(a)) || (b.first_time_ms || 0) - (a.first_time_ms || 0));
  recordings.list = list;
  return list;
}

// Listings overlap (a start lists, and so may the user meanwhile) and their
// answers come in any order: only the newest fills the table, which is
// marked busy from the ask until then, so an older listing neither
// overwrites a newer one nor passes for the answer still being read.
let listingsAsked = 0;

function listRecordings() {
  const asked = ++listingsAsked;
  const listing = $("recording-table");
  listing.setAttribute("aria-busy", "true");
  return act($("record-list"), "List recordings", async () => {
    let list;
    try {
      list = await fetchRecordings();
    } catch (error) {
      if (asked === listingsAsked) throw error;
      return undefined;
    } finally {
      if (asked === listingsAsked) listing.removeAttribute("aria-busy");
    }
    if (asked !== listingsAsked) return list;
    const body = listing.tBodies[0];
    body.replaceChildren();
    for (const recording of list) {
      const row = body.insertRow();
      row.dataset.recordingId = recording.recording_id;
      row.dataset.verification = recording.verification;
      row.title = recording.recording_id + (ownRecording(recording) ? " (this terminal)" : "");
      const span = recording.last_time_ms && recording.first_time_ms ? recording.last_time_ms - recording.first_time_ms : null;
      row.append(cell(started(recording)), cell(duration(span)), cell(byteSize(recording.file_bytes)), cell(recordingState(recording)));
      row.addEventListener("click", () => selectRecording(recording.recording_id));
    }
    if (list.length === 0) {
      const row = body.insertRow();
      const td = cell("No recordings yet: press Start recording.");
      td.colSpan = 4;
      row.append(td);
    }
    followActiveTerminal(list);
    return list;
  });
}

// The panel follows the active terminal: the newest recording of that
// terminal is selected when it first appears in the list; otherwise the
// selection stays where the user put it while that recording is listed.
function followActiveTerminal(list) {
  const own = list.find((recording) => ownRecording(recording));
  const session = activeTab && activeTab.reference ? activeTab.reference.session_id : null;
  let wanted = recordings.selected;
  if (own && recordings.newestShown.get(session) !== own.recording_id) {
    recordings.newestShown.set(session, own.recording_id);
    wanted = own.recording_id;
  }
  if (!list.some((recording) => recording.recording_id === wanted)) wanted = list.length ? list[0].recording_id : null;
  selectRecording(wanted);
}

function selectRecording(id) {
  const changed = recordings.selected !== id;
  recordings.selected = id;
  let chosen = null;
  for (const row of $("recording-table").tBodies[0].rows) {
    const selected = !!id && row.dataset.recordingId === id;
    row.classList.toggle("selected", selected);
    row.setAttribute("aria-selected", String(selected));
    if (selected) chosen = row;
  }
  // Always in sight: the row is scrolled into the list's view and named
  // above the search, so the recording a search or export acts on is seen.
  if (chosen) chosen.scrollIntoView({ block: "nearest" });
  const recording = recordings.list.find((r) => r.recording_id === id);
  $("recording-selected").textContent = recording
    ? "Selected: " + started(recording) + " \u00b7 " + byteSize(recording.file_bytes) + (ownRecording(recording) ? " \u00b7 this terminal" : "")
    : "No recording selected.";
  if (changed) {
    $("search-results").replaceChildren();
    $("export-result").textContent = "";
    $("hit-context").replaceChildren();
  }
}

function needRecording() {
  if (!recordings.selected) throw new Error("Choose a recording first.");
  return recordings.selected;
}

$("record-start").addEventListener("click", () =>
  act($("record-start"), "Start recording", async () => {
    await needTab().capture({ kind: "start", consent: true });
    await listRecordings();
  }));
$("record-stop").addEventListener("click", () =>
  act($("record-stop"), "Stop recording", async () => {
    await needTab().capture({ kind: "stop" });
    await listRecordings();
  }));
$("record-list").addEventListener("click", () => listRecordings());

// Shown, and under a new active terminal, the page lists the recordings.
registerPage("recordings", { show: () => listRecordings(), follow: () => listRecordings() });

// ---- Search hits: their events and their text ----

// Each events page is a pass over the whole file, so a search reads only
// the pages its hits fall in. Output sequences and event indices rise
// together, apart from the few events that are not output (a snapshot, a
// gap): a hit's event index is guessed from the distance the nearest page
// read showed, and the guess is corrected from the page it lands on.
const kEventsPage = 100;

class HitLocator {
  constructor(reference, recordingId) {
    this.reference = reference;
    this.recordingId = recordingId;
    this.pages = recordings.pages.get(recordingId) || new Map();
    this.drift = null;  // event_index less sequence at the last output header found
  }

  async page(after) {
    if (this.pages.has(after)) return this.pages.get(after);
    const answer = await Ipc.invoke("terminal_recording_events", {
      reference: this.reference, recordingId: this.recordingId, afterEventIndex: after, limit: kEventsPage,
    });
    const page = { after, total: answer.total_events || 0, events: Array.isArray(answer.events) ? answer.events : [] };
    page.outputs = page.events.filter((header) => header.kind === "output");
    this.pages.set(after, page);
    // A complete recording no longer changes: its pages serve later searches.
    if (answer.verification === "complete") recordings.pages.set(this.recordingId, this.pages);
    return page;
  }

  cached(sequence) {
    for (const page of this.pages.values()) {
      const found = page.outputs.find((header) => header.sequence === sequence);
      if (found) return found;
    }
    return null;
  }

  // The output header of `sequence`, or null when the recording has none.
  async header(sequence) {
    let found = this.cached(sequence);
    let guess = this.drift === null ? sequence : sequence + this.drift;
    for (let tries = 0; !found && tries < 8; ++tries) {
      const page = await this.page(Math.max(0, guess - kEventsPage / 2));
      found = page.outputs.find((header) => header.sequence === sequence) || null;
      if (found) break;
      const first = page.outputs[0];
      const last = page.outputs[page.outputs.length - 1];
      if (!first) {
        // No output on this page: step past it, or back from the end.
        guess = page.events.length ? page.events[page.events.length - 1].event_index + kEventsPage : page.total - kEventsPage / 2;
      } else if (sequence < first.sequence) {
        guess = first.event_index - (first.sequence - sequence);
      } else if (sequence > last.sequence) {
        guess = last.event_index + (sequence - last.sequence);
      } else {
        return null;  // inside the page's output, yet not there
      }
      guess = Math.min(Math.max(1, guess), Math.max(1, page.total));
    }
    if (found) this.drift = found.event_index - found.sequence;
    return found;
  }
}

// The matched text with a few words either side, on one line.
function excerpt(text, query, near) {
  let at = text.indexOf(query, Math.max(0, near - query.length - 64));
  if (at < 0) at = text.indexOf(query);
  const flat = (part) => part.replace(/\s+/g, " ");
  const element = document.createElement("span");
  element.className = "excerpt";
  if (at < 0) {
    element.textContent = "\u2026" + flat(text.slice(Math.max(0, near - 40), near + 40)) + "\u2026";
    return element;
  }
  const before = text.slice(Math.max(0, at - 48), at);
  const after = text.slice(at + query.length, at + query.length + 48);
  const mark = document.createElement("mark");
  mark.textContent = flat(text.slice(at, at + query.length));
  element.append((at > 48 ? "\u2026" : "") + flat(before).trimStart(), mark, flat(after).trimEnd() + (at + query.length + 48 < text.length ? "\u2026" : ""));
  return element;
}

// The text of the hits' events comes from one context compile over their
// ranges (the core's only reader of recorded text); the context reads at
// most 64 MiB per pass and 256 MiB per request, so a large recording has
// the text of fewer hits shown at once, and the rest when opened.
const kPassBudget = 67108864;
const kRequestBudget = 268435456;
const kMostTextSources = 8;

function textSources(recording) {
  const bytes = recording && typeof recording.file_bytes === "number" ? recording.file_bytes : kPassBudget;
  if (bytes > kPassBudget) return 0;
  // Each source costs two passes: the compile's and the check of its save.
  return Math.max(1, Math.min(kMostTextSources, Math.floor(kRequestBudget / Math.max(1, 2 * bytes))));
}

function rangeKey(first, last) {
  return first + "-" + last;
}

async function compileRanges(reference, recordingId, ranges) {
  const request = {
    sources: ranges.map(([first, last]) => ({ recording_id: recordingId, first_event: first, last_event: last, snapshot: false })),
    byte_budget: 1048576,
    token_allowance: 1000000,
  };
  const answer = await contextAction(reference, { kind: "compile", request });
  const texts = new Map();
  for (const item of (answer && answer.preview && answer.preview.items) || []) {
    const citation = item.citation || {};
    texts.set(rangeKey(citation.first_event, citation.last_event), { text: item.text, start: citation.start_offset });
  }
  return { answer, texts };
}

let searchesAsked = 0;

$("recording-search").addEventListener("submit", (event) => {
  event.preventDefault();
  act($("search-button"), "Search", async () => {
    const asked = ++searchesAsked;
    $("search-results").replaceChildren();
    $("hit-context").replaceChildren();
    const recordingId = needRecording();
    const reference = panelReference();
    const query = $("search-query").value;
    const locator = new HitLocator(reference, recordingId);
    // The first page tells how far event indices run ahead of sequences;
    // it is read while the search runs.
    const firstPage = locator.page(0).catch(() => null);
    const answer = await Ipc.invoke("terminal_recording_search", { reference, recordingId, query });
    // Hits belong to the recording they were searched in, on screen only
    // while it stays selected and no newer search was asked.
    const current = () => asked === searchesAsked && recordings.selected === recordingId;
    if (!current()) return;
    const recording = recordings.list.find((r) => r.recording_id === recordingId);
    const rows = showHits(reference, recordingId, query, answer, textSources(recording) > 0);
    const page = await firstPage;
    if (page && page.outputs.length) locator.drift = page.outputs[0].event_index - page.outputs[0].sequence;
    // The text of the first hits is asked for as soon as their events are
    // known (one compile, as many ranges as its budget allows); the later
    // hits are still located, and show their text when opened.
    const most = textSources(recording);
    const located = [];
    const ranges = [];
    let texts = null;
    const showTexts = async () => {
      texts = ranges.length ? (await compileRanges(reference, recordingId, ranges)).texts : new Map();
      if (!current()) return;
      for (const row of located) row.showText(texts.get(rangeKey(row.first.event_index, row.last.event_index)));
    };
    for (const row of rows) {
      if (!current()) return;
      const first = await locator.header(row.hit.start_sequence);
      const last = row.hit.end_sequence === row.hit.start_sequence ? first : await locator.header(row.hit.end_sequence);
      row.located(first, last || first);
      if (!first) continue;
      const key = rangeKey(row.first.event_index, row.last.event_index);
      if (texts) {
        row.showText(texts.get(key));
        continue;
      }
      if (!ranges.some(([from, to]) => rangeKey(from, to) === key)) {
        if (ranges.length === most) {
          await showTexts();
          continue;
        }
        ranges.push([row.first.event_index, row.last.event_index]);
      }
      located.push(row);
    }
    if (current() && !texts && most > 0) await showTexts();
  });
});

// One row per hit at once, with its byte offsets; its time, events and
// text follow as they are read.
function showHits(reference, recordingId, query, answer, readable) {
  const output = $("search-results");
  output.replaceChildren();
  const hits = Array.isArray(answer.hits) ? answer.hits : [];
  const summary = document.createElement("div");
  summary.className = "meta";
  summary.textContent = (hits.length === 0 ? "No matches" : hits.length + (hits.length === 1 ? " match" : " matches")) +
    " for \u201c" + query + "\u201d" + (answer.more_matches || answer.truncated ? " (more not shown)" : "") +
    " \u00b7 " + byteSize(answer.searched_bytes) + " searched";
  output.append(summary);
  return hits.map((hit) => {
    const row = document.createElement("div");
    row.className = "hit";
    row.dataset.startSequence = String(hit.start_sequence);
    const when = document.createElement("span");
    when.className = "when";
    when.textContent = "\u2026";
    const where = document.createElement("span");
    where.className = "meta where";
    where.textContent = "bytes " + hit.start_offset + "\u2013" + hit.end_offset;
    const text = document.createElement("span");
    text.className = "excerpt";
    text.textContent = "\u201c" + query + "\u201d" + (readable ? "" : " \u00b7 no text shown: the recording is over 64 MiB, more than a context reads");
    const show = document.createElement("button");
    show.type = "button";
    show.className = "secondary";
    show.textContent = "Show as context";
    show.disabled = true;
    row.append(when, where, show, text);
    output.append(row);
    const entry = { hit, row, first: null, last: null };
    entry.showText = (found) => {
      if (!found || typeof found.text !== "string") return;
      const near = typeof found.start === "number" ? hit.start_offset - found.start : 0;
      const shownText = excerpt(found.text, query, near);
      row.replaceChild(shownText, row.querySelector(".excerpt"));
    };
    entry.located = (first, last) => {
      entry.first = first;
      entry.last = last;
      if (!first) {
        when.textContent = "event not found";
        return;
      }
      row.dataset.eventIndex = String(first.event_index);
      when.textContent = clock(first.wall_time_ms);
      where.textContent = "event " + first.event_index + (last.event_index !== first.event_index ? "\u2013" + last.event_index : "") +
        " \u00b7 bytes " + hit.start_offset + "\u2013" + hit.end_offset;
      show.disabled = false;
    };
    show.addEventListener("click", () =>
      act(show, "Show as context", async () => {
        const request = {
          sources: [{ recording_id: recordingId, first_event: entry.first.event_index, last_event: entry.last.event_index, snapshot: false }],
          byte_budget: numberOf("context-bytes"),
          token_allowance: numberOf("context-tokens"),
        };
        const preview = await contextAction(reference, { kind: "compile", request });
        const item = preview && preview.preview && (preview.preview.items || [])[0];
        if (item) entry.showText({ text: item.text, start: item.citation && item.citation.start_offset });
        showContext($("hit-context"), preview);
        $("hit-context").scrollIntoView({ block: "nearest" });
      }));
    return entry;
  });
}

$("recording-export").addEventListener("submit", (event) => {
  event.preventDefault();
  act($("export-button"), "Export", async () => {
    const recordingId = needRecording();
    const passphrase = $("export-passphrase").value;
    const again = $("export-passphrase-again").value;
    $("export-passphrase").value = "";
    $("export-passphrase-again").value = "";
    if (passphrase !== again) throw new Error("The two passphrases differ.");
    $("export-result").textContent = "";
    const answer = await Ipc.invoke("terminal_recording_export", { reference: panelReference(), recordingId, passphrase });
    const recording = recordings.list.find((r) => r.recording_id === recordingId);
    const named = recording ? "the recording started " + started(recording) : "the recording";
    $("export-result").textContent = answer.status === "saved"
      ? "Saved " + named + ", encrypted (" + byteSize(answer.file_bytes) + ")."
      : "Export of " + named + " cancelled: nothing was saved.";
  });
});

// ---- Context and diagnosis ---------------------------------------------------------------------

function numberOf(id) {
  return Number($(id).value);
}

// A compiled context: each item's redacted text under its citation, then
// what was left out and why.
function showContext(output, answer) {
  output.replaceChildren();
  const preview = answer && answer.preview;
  if (!preview || typeof preview !== "object") return showIn(output, answer);
  const contextId = findMember(preview, "context_id");
  if (typeof contextId === "string") journey.contextId = contextId;
  const head = document.createElement("div");
  head.className = "meta";
  head.textContent = "Context " + (contextId ? contextId.slice(0, 12) + "\u2026" : "") + " \u00b7 " + byteSize(preview.content_bytes) +
    " \u00b7 up to " + preview.token_upper_estimate + " tokens";
  output.append(head);
  (preview.items || []).forEach((item, index) => {
    const block = document.createElement("div");
    block.className = "item";
    const citation = document.createElement("div");
    citation.className = "meta";
    const masked = item.redaction && Array.isArray(item.redaction.masked_spans) ? item.redaction.masked_spans.length : 0;
    citation.textContent = "[" + (index + 1) + "] " + citationText(item.citation) + (item.redaction ? " \u00b7 redacted (" + masked + " masked)" : "");
    const text = document.createElement("pre");
    text.textContent = item.text;
    block.append(citation, text);
    output.append(block);
  });
  for (const exclusion of preview.exclusions || []) {
    const line = document.createElement("div");
    line.className = "meta";
    line.textContent = "Left out: " + citationText(exclusion.source) + " (" + String(exclusion.reason).replaceAll("_", " ") + ")";
    output.append(line);
  }
}

function citationText(citation) {
  if (!citation || typeof citation !== "object") return String(citation);
  if (citation.command_recording) return "command " + citationText(citation.command_recording);
  if (citation.first_event !== undefined) {
    const name = citation.recording_id ? "recording " + citation.recording_id.slice(0, 8) + " " : "";
    const bytes = citation.start_offset !== undefined ? ", bytes " + citation.start_offset + "\u2013" + citation.end_offset : "";
    const exit = typeof citation.reported_exit_status === "number" ? ", exit " + citation.reported_exit_status : "";
    return name + "events " + citation.first_event + "\u2013" + citation.last_event + bytes + exit;
  }
  if (citation.document_id) return "document " + (citation.name || citation.document_id.slice(0, 12)) + (citation.first_line ? " lines " + citation.first_line + "\u2013" + citation.last_line : "");
  if (citation.live_capture_id) return "live output";
  return Object.entries(citation).map(([name, value]) => name + " " + (typeof value === "object" ? JSON.stringify(value) : value)).join(", ");
}

function checkbox(labelText, data) {
  const line = document.createElement("div");
  line.className = "source";
  const label = document.createElement("label");
  label.className = "check";
  const box = document.createElement("input");
  box.type = "checkbox";
  Object.assign(box.dataset, data);
  label.append(box, document.createTextNode(labelText));
  line.append(label);
  return { line, box };
}

function numberField(value, min, max, title) {
  const field = document.createElement("input");
  field.type = "number";
  field.value = value;
  field.min = min;
  field.max = max;
  field.title = title;
  return field;
}

function heading(text) {
  const element = document.createElement("div");
  element.className = "meta";
  element.textContent = text;
  return element;
}

// The sources a context can hold, as lists: the workspace's recordings
// (this terminal's first) with an event range, the command ranges the shell
// reported in a recording, and the pinned documents.
function refreshSources() {
  return act($("context-refresh"), "Refresh sources", async () => {
    const reference = panelReference();
    const list = await fetchRecordings();
    const recordingsBox = $("source-recordings");
    recordingsBox.replaceChildren(heading(list.length ? "Recordings" : "No recordings yet: start one in Recordings."));
    for (const recording of list) {
      const events = recording.events || 0;
      const { line, box } = checkbox(started(recording) + " \u00b7 " + byteSize(recording.file_bytes) + (ownRecording(recording) ? " \u00b7 this terminal" : ""),
        { kind: "recording", recordingId: recording.recording_id });
      box.disabled = events === 0;
      const first = numberField(1, 1, Math.max(1, events), "First event");
      const last = numberField(Math.max(1, events), 1, Math.max(1, events), "Last event");
      first.className = "first-event";
      last.className = "last-event";
      line.append(document.createTextNode("events"), first, document.createTextNode("to"), last);
      box.addEventListener("change", () => {
        if (box.checked) listCommandRanges(reference, recording, box);
        else clearRefusal(box, null);
      });
      recordingsBox.append(line);
    }
    $("source-commands").replaceChildren();
    const documents = await contextAction(reference, { kind: "documents" });
    const entries = Array.isArray(documents) ? documents : findMember(documents, "documents") || [];
    const documentsBox = $("source-documents");
    documentsBox.replaceChildren(heading(entries.length ? "Pinned documents" : "No pinned documents."));
    for (const entry of entries) {
      const { line } = checkbox(entry.name + " (" + entry.document_kind + ", " + entry.lines + " lines)",
        { kind: "document", documentId: entry.document_id, lines: String(entry.lines || 1) });
      documentsBox.append(line);
    }
    // The live output is captured by a local review of this terminal.
    const liveBox = $("source-live");
    const captureId = localAi.live && localAi.live.tab === activeTab ? localAi.live.id : null;
    liveBox.replaceChildren(heading(captureId ? "Live output" : "Live output: review this terminal in Local AI to capture it."));
    if (captureId) liveBox.append(checkbox("The output this terminal's local review captured", { kind: "live", liveCaptureId: captureId }).line);
  });
}

// Ticking a recording also lists the commands the shell marked in it, so
// that one command's output can be picked; a refusal shows beside that
// recording's box and names the recording.
async function listCommandRanges(reference, recording, box) {
  const answer = await act(box, "Command ranges", async () => {
    // The commands listing reads the whole file in one pass of at most
    // 64 MiB: a larger recording is not asked about, and says why.
    if (typeof recording.file_bytes === "number" && recording.file_bytes > kPassBudget) {
      throw new Error("Commands are listed for recordings up to 64 MiB; the recording started " + started(recording) +
        " is " + byteSize(recording.file_bytes) + ". Its events can still be picked.");
    }
    try {
      return await contextAction(reference, { kind: "commands", recording_id: recording.recording_id });
    } catch (error) {
      throw new Error("Commands of the recording started " + started(recording) + " (" + byteSize(recording.file_bytes) + "): " + errorText(error));
    }
  });
  if (!answer) return;
  const ranges = Array.isArray(answer) ? answer : findMember(answer, "ranges") || [];
  const commandsBox = $("source-commands");
  commandsBox.querySelectorAll('[data-recording="' + recording.recording_id + '"]').forEach((line) => line.remove());
  for (const range of ranges) {
    const { line } = checkbox("Command " + citationText(range.range || {}) + " in " + started(recording),
      { kind: "command", recordingId: recording.recording_id, commandRangeId: range.command_range_id });
    line.dataset.recording = recording.recording_id;
    commandsBox.append(line);
  }
}

function pickedSources() {
  const sources = [];
  for (const box of $("page-context").querySelectorAll(".sources input[type=checkbox]:checked")) {
    const line = box.closest(".source");
    if (box.dataset.kind === "recording") {
      sources.push({
        recording_id: box.dataset.recordingId,
        first_event: Number(line.querySelector(".first-event").value),
        last_event: Number(line.querySelector(".last-event").value),
        snapshot: false,
      });
    } else if (box.dataset.kind === "command") {
      sources.push({ recording_id: box.dataset.recordingId, command_range_id: box.dataset.commandRangeId });
    } else if (box.dataset.kind === "live") {
      sources.push({ live_capture_id: box.dataset.liveCaptureId });
    } else if (box.dataset.kind === "document") {
      sources.push({ document_id: box.dataset.documentId, first_line: 1, last_line: Number(box.dataset.lines) });
    }
  }
  return sources;
}

$("context-refresh").addEventListener("click", () => refreshSources());

// Shown, the page lists its sources and reads the destinations once; under
// a new active terminal it lists the sources again.
registerPage("context", {
  show: () => {
    refreshSources();
    if (!journey.registry) loadDestinations();
  },
  follow: () => refreshSources(),
});

$("context-compile").addEventListener("click", () =>
  act($("context-compile"), "Compile context", async () => {
    const sources = pickedSources();
    if (sources.length === 0) throw new Error("Pick at least one source.");
    const request = { sources, byte_budget: numberOf("context-bytes"), token_allowance: numberOf("context-tokens") };
    const preview = await contextAction(panelReference(), { kind: "compile", request });
    showContext($("context-view"), preview);
  }));

function importDocument(button, kind) {
  return act(button, "Pin a document", async () => {
    const answer = await contextAction(panelReference(), { kind: "import_document", document_kind: kind });
    showIn($("context-output"), answer);
    await refreshSources();
  });
}
$("context-import-file").addEventListener("click", () => importDocument($("context-import-file"), "file"));
$("context-import-runbook").addEventListener("click", () => importDocument($("context-import-runbook"), "runbook"));

// The destinations are the workspace registry's profiles and their models.
$("context-destinations").addEventListener("click", () => loadDestinations());

function loadDestinations() {
  return act($("context-destinations"), "Destinations", async () => {
    const path = "/api/terminal/tenants/" + encodeURIComponent(account.tenant) + "/workspaces/" + encodeURIComponent(account.workspace) + "/providers";
    const response = await apiRequest("GET", path);
    if (response.status !== 200) throw new Error("The provider registry could not be read (" + response.status + ").");
    const registry = JSON.parse(response.body);
    journey.registry = registry;
    const select = $("context-destination");
    select.replaceChildren();
    for (const profile of registry.providers || []) {
      for (const model of profile.models || []) {
        const capabilities = model.capabilities || {};
        const capability = ["json", "tools", "stream"].find((name) => capabilities[name]) || "json";
        const option = document.createElement("option");
        option.value = JSON.stringify({ provider_id: profile.provider_id, model_id: model.model_id, capability });
        option.textContent = (profile.label || profile.provider_id) + " \u00b7 " + model.model_id;
        select.append(option);
      }
    }
    if (select.options.length === 0) {
      const option = document.createElement("option");
      option.value = "";
      option.textContent = "The workspace has no AI providers.";
      select.append(option);
    }
  });
}

function needContext() {
  if (!journey.contextId) throw new Error("Compile a context first.");
  return journey.contextId;
}

function needTicket() {
  if (!journey.ticket) throw new Error("Review a request first.");
  return journey.ticket;
}

function showTicket() {
  $("context-ticket").textContent = journey.ticket ? "Review " + journey.ticket.review_id.slice(0, 12) + "\u2026, generation " + journey.ticket.generation : "";
}

function journeyStep(button, action, build) {
  button.addEventListener("click", () =>
    act(button, action, async () => {
      const answer = await contextAction(panelReference(), build());
      showIn($("context-output"), answer);
      return answer;
    }));
}

journeyStep($("context-prepare"), "Choose destination", () => {
  const chosen = $("context-destination").value;
  if (!chosen) throw new Error("Choose a destination first.");
  const destination = JSON.parse(chosen);
  return {
    kind: "prepare_inference",
    request: { context_id: needContext(), ...destination, registry_generation: (journey.registry && journey.registry.generation) || 1 },
  };
});

$("context-review").addEventListener("click", () =>
  act($("context-review"), "Review request", async () => {
    const answer = await contextAction(panelReference(), { kind: "review_inference", request: { context_id: needContext(), question: $("context-question").value } });
    showIn($("context-output"), answer);
    const ticket = findMember(answer, "ticket");
    if (ticket) journey.ticket = ticket;
    showTicket();
  }));
journeyStep($("context-acknowledge"), "Acknowledge", () => ({ kind: "acknowledge_inference_review", ticket: needTicket() }));
journeyStep($("context-policy"), "Check policy", () => ({ kind: "check_inference_policy", ticket: needTicket() }));
journeyStep($("context-result"), "Read result", () => ({ kind: "read_inference_result", ticket: needTicket() }));
$("context-cancel-review").addEventListener("click", () =>
  act($("context-cancel-review"), "Drop review", async () => {
    await contextAction(panelReference(), { kind: "cancel_inference_review", ticket: needTicket() });
    journey.ticket = null;
    showTicket();
  }));

// A version 4 UUID from the page's random source.
function uuid() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join("-");
}

journeyStep($("context-proposal"), "Prepare proposal", () => ({
  kind: "prepare_inference_proposal",
  ticket: needTicket(),
  selection: { proposal_id: uuid(), timeout_seconds: numberOf("proposal-timeout"), output_limit_bytes: numberOf("proposal-output") },
}));

// ---- Local AI -------------------------------------------------------------------------------------

// Said before the user starts: where the local journey ends on this platform.
function showLocalPlatform() {
  $("local-platform").textContent = TESSALINE_LOCAL_AI_VALIDATED
    ? "The app's own local AI runtime is not installed on this platform, so a local send stops at its owner check."
    : "This build does not validate the app's own local AI runtime, so local setup, start, review and send stop with \u201cLocal AI validation is not configured in this build.\u201d";
}

registerPage("local-ai", { show: () => showLocalPlatform() });

function localStep(button, label, build) {
  return act(button, label, async () => {
    const tab = needTab();
    const answer = await contextAction(tab.reference, build(tab));
    showIn($("local-output"), answer);
    return answer;
  });
}

function live(button, label, kind, withAttachment, withTicket) {
  return localStep(button, label, (tab) => {
    const action = { kind };
    if (withAttachment) action.attachment_id = tab.attachmentId;
    if (withTicket) {
      if (!localAi.ticket) throw new Error("Review the terminal's output first.");
      action.ticket = localAi.ticket;
    }
    return { kind: "local_ai", action };
  });
}

$("local-setup-read").addEventListener("click", () => localStep($("local-setup-read"), "Read setup", (tab) => ({ kind: "read_local_ai_setup", attachment_id: tab.attachmentId })));
$("local-setup-prepare").addEventListener("click", () => localStep($("local-setup-prepare"), "Prepare setup", (tab) => ({ kind: "prepare_local_ai_setup", attachment_id: tab.attachmentId })));
$("local-select").addEventListener("click", () => live($("local-select"), "Select terminal", "select", true, false));
$("local-start").addEventListener("click", () => live($("local-start"), "Start runtime", "start", true, false));
$("local-disable").addEventListener("click", async () => {
  if (await live($("local-disable"), "Disable", "disable", false, false)) localAi.ticket = null;
});
$("local-review").addEventListener("click", async () => {
  const answer = await live($("local-review"), "Review output", "review", true, false);
  const ticket = findMember(answer, "ticket");
  if (ticket) localAi.ticket = ticket;
  const captureId = findMember(answer, "live_capture_id");
  if (typeof captureId === "string") localAi.live = { tab: activeTab, id: captureId };
});
$("local-send").addEventListener("click", () => live($("local-send"), "Send request", "send", true, true));
$("local-freshness").addEventListener("click", () => live($("local-freshness"), "New output?", "freshness", false, true));
$("local-cancel").addEventListener("click", async () => {
  if (await live($("local-cancel"), "Cancel request", "cancel", false, true)) localAi.ticket = null;
});

// ---- Start ---------------------------------------------------------------------------------------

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
