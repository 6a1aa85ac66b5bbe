// The terminal tabs: each tab a session of its own with its xterm.js view,
// its output channel and its recording state; the active tab; the window's
// shortcut keys, which a terminal leaves to the window; links in the output.
// What stands above (the panel, find, the window's wiring) learns of the
// active terminal and its state through listeners, never by being called
// from here.

import { $, act, dropRefusalsOf, errorText, refuse, showRefusalsOf, visible } from "./refusals.js";
import { KEYRING_TROUBLE, account, isCredentialStoreTrouble, newSessionReference } from "./account.js";
import { RepeatBound } from "./repeat_bound.js";

// ---- The tabs and their listeners -----------------------------------------------------

export const tabs = [];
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

// Told the new active terminal (or null) whenever it changes: a click, a
// shortcut, a tab opened or closed.
const activeListeners = [];
// Told the active terminal when its title, state or recording changed.
const stateListeners = [];
// Told the active terminal's find results as its search gives them.
const findListeners = [];

export function onActive(listener) {
  activeListeners.push(listener);
}

export function onActiveState(listener) {
  stateListeners.push(listener);
}

export function onFindResults(listener) {
  findListeners.push(listener);
}

// ---- Terminals -----------------------------------------------------------------------

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// xterm.js's own palette is made for a dark background: on white its
// yellow, cyan and green are barely seen. The light theme's colours, bright
// forms included, stand at a contrast of 4:1 or more against its white;
// only white and bright white do not, as in other light themes.
const lightPalette = {
  black: "#1c2430", red: "#c01c28", green: "#1a7f37", yellow: "#8a6100",
  blue: "#1f5fbf", magenta: "#a626a4", cyan: "#0b7285", white: "#b8bec4",
  brightBlack: "#5c6670", brightRed: "#d7263d", brightGreen: "#2f8f46", brightYellow: "#a86f00",
  brightBlue: "#2f6fdf", brightMagenta: "#b83dba", brightCyan: "#1287a0", brightWhite: "#e6e9ec",
};

const themes = {
  light: { background: "#ffffff", foreground: "#1c2430", cursor: "#1c2430", cursorAccent: "#ffffff", selectionBackground: "#b5d5ff", selectionInactiveBackground: "#ffd27a", ...lightPalette },
  dark: { background: "#000000", foreground: "#e3e8ee", cursor: "#e3e8ee", cursorAccent: "#000000", selectionBackground: "#264f78", selectionInactiveBackground: "#7a5c1e" },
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
// The core's window of unacknowledged output (100,000 bytes).
const UNPARSED_LIMIT = 100000;
const ACK_STEP = 25000;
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
    this.written = null;        // the newest frame the view may acknowledge
    this.ackQueued = false;
    this.ackNow = false;
    this.acksInFlight = 0;
    this.sentAck = null;        // the last frame an acknowledgement was sent for
    this.unparsed = 0;          // bytes written to the view and not parsed yet
    this.unacknowledged = 0;    // bytes taken since the last acknowledged frame
    this.state = "starting";  // the session's state as its last "state" event gave it
    this.recording = "off";   // its recording state, likewise
    this.starting = null;     // a recording's start still unanswered, settled as it is
    this.resizeTimer = 0;
    this.sentSize = null;

    this.view = document.createElement("div");
    this.view.className = "terminal-view";
    $("tab-views").append(this.view);
    this.term = new Terminal({ ...terminalOptions(Settings.get()), allowProposedApi: true, fontFamily: "monospace" });
    this.repeats = new RepeatBound(this.term);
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
    if (typeof WebglAddon !== "undefined") {
      try {
        const webgl = new WebglAddon.WebglAddon();
        webgl.onContextLoss(() => webgl.dispose());
        this.term.loadAddon(webgl);
      } catch (error) {
        console.warn("WebGL renderer unavailable: " + error);
      }
    }
    this.followOutput();
    this.term.attachCustomKeyEventHandler((event) => !windowShortcut(event) && !this.scrollKey(event));
    this.term.onData((data) => this.type(data));
    this.term.onResize((size) => this.resized(size));
    this.term.onTitleChange((title) => this.setTitle(title));
    this.search.onDidChangeResults((results) => {
      if (activeTab === this) for (const listener of findListeners) listener(results);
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

  // The view follows the output unless the person scrolled up, as
  // xterm.js means it to. Two of its faults leave the view on old lines with
  // the prompt out of sight, as if the person had scrolled up:
  // - It takes every scroll event of its viewport for the person's. Its
  //   scroll area is sized a frame after the buffer changes: after a clear,
  //   while output refills the scrollback, the browser clamps the scroll
  //   position to the shorter area and fires a scroll event, read as the
  //   person scrolling there (from line 5,000 to 1,930, say). The view counts
  //   as scrolled up and, once the scrollback is full, stays on old lines.
  //   Such an event, with the view at the bottom before it and no wheel,
  //   drag or touch of the person behind it, takes the view back down.
  // - Erasing the scrollback (ESC [ 3 J) while the person is scrolled up
  //   leaves them counted as scrolled up over lines that are gone: the view
  //   follows the output again.
  followOutput() {
    const viewport = this.view.querySelector(".xterm-viewport");
    const buffer = () => this.term.buffer.active;
    let wasAtBottom = true;
    let gestures = 0;  // the person's wheels, drags and touches under way
    const gesture = (endings) => {
      ++gestures;
      let ended = false;
      // The scroll event of the gesture's last move comes with the next frame.
      const end = () => {
        if (ended) return;
        ended = true;
        requestAnimationFrame(() => requestAnimationFrame(() => --gestures));
      };
      if (endings.length === 0) end();
      for (const name of endings) window.addEventListener(name, end, { once: true });
    };
    this.view.addEventListener("wheel", () => gesture([]), { capture: true, passive: true });
    this.view.addEventListener("pointerdown", (event) => {
      if (event.target === viewport) gesture(["pointerup", "pointercancel"]);
    }, true);
    this.view.addEventListener("touchstart", () => gesture(["touchend", "touchcancel"]), { capture: true, passive: true });
    // Before xterm.js reads the event (a capture on its ancestor), then after.
    this.view.addEventListener("scroll", () => { wasAtBottom = buffer().viewportY >= buffer().baseY; }, true);
    viewport.addEventListener("scroll", () => {
      if (wasAtBottom && gestures === 0 && buffer().viewportY < buffer().baseY) this.scrollToPrompt();
    });
    this.term.parser.registerCsiHandler({ final: "J" }, (params) => {
      if (params[0] === 3 && buffer().type === "normal") queueMicrotask(() => this.scrollToPrompt());
      return false;
    });
  }

  // The view at the bottom, and the person no longer counted as scrolled up:
  // xterm.js's scrollToBottom does nothing, and clears no mark, when the view
  // already stands there.
  scrollToPrompt() {
    if (this.disposed) return;
    this.term.scrollLines(this.term.buffer.active.baseY - this.term.buffer.active.viewportY + 1);
  }

  // Shift+Home and Shift+End scroll to the top and back to the prompt, as
  // in other terminals (xterm.js has Shift+PageUp and Shift+PageDown only);
  // a program on the alternate screen gets them as keys.
  scrollKey(event) {
    if (event.type !== "keydown" || !event.shiftKey || event.ctrlKey || event.altKey || event.metaKey) return false;
    if (this.term.buffer.active.type !== "normal") return false;
    if (event.key === "End") this.scrollToPrompt();
    else if (event.key === "Home") this.term.scrollToTop();
    else return false;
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
    if (activeTab === this) for (const listener of stateListeners) listener(this);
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
      // Output is acknowledged as it arrives, a quarter of the core's window
      // at a time, while what the view holds unparsed stays within one
      // window; otherwise once parsing has caught up with it. The core then
      // sends while the page parses, and the view never holds more than two
      // windows it has not parsed.
      this.unparsed += payload.length;
      this.unacknowledged += payload.length;
      const taken = () => this.unacknowledged >= ACK_STEP && this.unparsed <= UNPARSED_LIMIT;
      this.term.write(payload, () => {
        this.unparsed -= payload.length;
        if (frame && (taken() || this.unparsed === 0)) this.acknowledge(frame, taken());
      });
      if (frame && taken()) this.acknowledge(frame, true);
      return;
    }
    let event;
    try {
      event = JSON.parse(decoder.decode(payload));
    } catch (error) {
      refuse(null, this.title, "The terminal sent an unreadable event.", this);
      return;
    }
    if (event.kind === "attached") {
      const attachment = event.attachment || event;
      if (typeof attachment.id === "string") this.attachmentId = attachment.id;
      this.written = null;
      this.sentAck = null;
      // The snapshot's formatted contents come as byte values: written to
      // the blank view they bring up the screen, the shell's prompt included.
      const snapshot = attachment.snapshot;
      this.term.reset();
      this.repeats.forget();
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
    const answered = Ipc.invoke("terminal_capture", { reference: this.reference, attachmentId: this.attachmentId, action }).then((answer) => {
      if (answer && typeof answer.recording === "string") this.recording = answer.recording;
      this.showLabel();
      return answer;
    });
    if (action.kind === "start") {
      const starting = answered.then(() => undefined, () => undefined).finally(() => {
        if (this.starting === starting) this.starting = null;
      });
      this.starting = starting;
    }
    return answered;
  }

  // Stops a recording still open, so that it is complete; a refusal is shown.
  // A start still unanswered reads "off" until its answer comes, and the
  // recording it opens would be left open: it is waited for first.
  async stopRecording() {
    if (this.starting) await this.starting;
    if (!this.recordingOpen() || !this.attachmentId) return;
    await act(null, "Stop recording of " + this.title, () => this.capture({ kind: "stop" }));
  }

  // Acknowledges frames as the view has taken them, always the newest frame
  // written. Acknowledgements are cumulative and the core applies a view's
  // in the order sent, so a quarter window taken goes at once, whatever is
  // in flight; output that trickles in is acknowledged once nothing is in
  // flight, so that a slow stream costs one round trip at a time rather
  // than one a frame. The frames a pass takes together are acknowledged
  // once it ends (their callbacks run within it, a microtask after it).
  acknowledge(frame, now) {
    if (!this.written || this.written.sequence < frame.sequence) {
      this.written = { sequence: frame.sequence, end_offset: frame.end_offset };
    }
    this.ackNow = this.ackNow || now;
    if (this.ackQueued) return;
    this.ackQueued = true;
    queueMicrotask(() => {
      this.ackQueued = false;
      const urgent = this.ackNow;
      this.ackNow = false;
      if (urgent || this.acksInFlight === 0) this.sendAck();
    });
  }

  sendAck() {
    const target = this.written;
    if (!target || (this.sentAck && this.sentAck.sequence >= target.sequence)) return;
    this.sentAck = target;
    this.unacknowledged = 0;
    ++this.acksInFlight;
    this.control({ kind: "ack", sequence: target.sequence, end_offset: target.end_offset }).finally(() => {
      if (--this.acksInFlight === 0) this.sendAck();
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
      refuse(null, this.title, error, this);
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
            if (!this.closeAsked) refuse(null, this.title, error, this);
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
    dropRefusalsOf(this);
    const at = tabs.indexOf(this);
    tabs.splice(at, 1);
    if (activeTab === this) activate(tabs[Math.min(at, tabs.length - 1)] || null);
    updateEmptyState();
  }
}

const NO_TERMINAL = "No terminal is open. Press \u201c+ Terminal\u201d or Ctrl+Shift+T.";

export function updateEmptyState(trouble) {
  $("empty-state").hidden = tabs.length > 0;
  $("empty-state").textContent = tabs.length === 0 && trouble ? trouble : NO_TERMINAL;
}

export function fitActive() {
  if (activeTab && !activeTab.disposed && visible(activeTab.view)) activeTab.fit.fit();
}

export function activate(tab) {
  activeTab = tab;
  showRefusalsOf(tab);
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
  for (const listener of activeListeners) listener(tab);
}

export function switchTab(step) {
  if (tabs.length < 2) return;
  const at = tabs.indexOf(activeTab);
  activate(tabs[(at + step + tabs.length) % tabs.length]);
}

// "+ Terminal": a session registered and its shell started in one step.
export async function newTerminal() {
  const tab = new TerminalTab();
  tabs.push(tab);
  updateEmptyState();
  activate(tab);
  // Told in a notice that names the action: the bar has no room under its button.
  let failure = "";
  const opened = await act(null, "New terminal", async () => {
    try {
      await tab.start();
    } catch (error) {
      failure = errorText(error);
      throw error;
    }
    return true;
  });
  if (!opened) {
    tab.dispose();
    // A terminal needs this computer's device key from the keyring: the
    // empty window says why no terminal can start and what to do.
    if (isCredentialStoreTrouble(failure)) {
      updateEmptyState("No terminal could start: " + failure + " " + KEYRING_TROUBLE);
    }
    return null;
  }
  return tab;
}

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


// ---- The window's shortcut keys ------------------------------------------------------

// The window's shortcuts, as other terminals have them; the terminal itself
// gets every other key (Ctrl+C stays the shell's).
export function windowShortcut(event) {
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
