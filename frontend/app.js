// The Tessaline window: a terminal in tabs over the core's commands. At
// start it asks the core for the saved sign-in; signed in, the active
// terminal fills the window and a side panel beside it holds the
// terminal's recordings, its context and diagnosis, its AI assistant and
// local AI. Every action goes through Ipc.invoke; every refusal is shown
// as the core worded it, beside the control that caused it.
//
// This module is the start and the wiring: what stands between the account
// and the terminals (the screen shown, the sign-out), and the window's own
// controls over the active terminal (clipboard, find, settings, shortcuts,
// the context menu). The account (account.js), the terminal tabs
// (terminals.js) and the side panel's pages are modules of their own below
// it; see docs/ARCHITECTURE.md for their order.

import { $, act, clearRefusal, errorText } from "./refusals.js";
import { API_ORIGIN } from "./bridge.js";
import { account, onScreen, restoreSignIn, showScreen, signOut, workspaceRefusedAtStart } from "./account.js";
import {
  active, fitActive, newTerminal, onActive, onFindResults, switchTab, tabs, updateEmptyState, windowShortcut,
} from "./terminals.js";
import { showPanel } from "./panel.js";
import { recordings, selectRecording } from "./recordings.js";
import { keepRecordingsWhenClosing } from "./closing.js";
import "./context.js";
import "./assistant.js";
import "./local_ai.js";
import "./storage.js";
import "./workspace_settings.js";
import "./connections.js";
import "./remote_profiles.js";

// ---- The screen and the sign-out ------------------------------------------------------

// The window shown opens its first terminal. Where that is refused and the
// core refuses the workspace itself (a choice kept from an older run), the
// workspace screen says so instead of an empty window under the notice.
onScreen(async (shown) => {
  if (!shown) return;
  updateEmptyState();
  if (tabs.length > 0) {
    fitActive();
    return;
  }
  const first = await newTerminal();
  if (!first && tabs.length === 0 && (await workspaceRefusedAtStart())) clearRefusal(null, "New terminal");
});

$("new-terminal").addEventListener("click", () => newTerminal());

// Recordings are stopped first, so that they stay complete; the tabs whose
// shells the core ended with the session are closed. Such a session sends no
// more events, so each tab asks: a session that no longer answers for this
// window has ended.
$("sign-out").addEventListener("click", () =>
  act($("sign-out"), "Sign out", async () => {
    await Promise.all(tabs.map((tab) => tab.stopRecording()));
    await signOut();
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
  const tab = active();
  if (!tab || !tab.term.hasSelection()) return Promise.resolve(false);
  return act(null, "Copy", () => writeClipboard(tab.term.getSelection()).then(() => true));
}

function pasteClipboard() {
  const tab = active();
  if (!tab) return Promise.resolve(false);
  tab.term.focus();
  return act(null, "Paste", async () => {
    const text = await readClipboard();
    if (text) tab.term.paste(text);
    return true;
  });
}

// ---- Find in the output ----------------------------------------------------------------

const findDecorations = {
  matchBackground: "#e8c547",
  matchBorder: "#e8c547",
  matchOverviewRuler: "#e8c547",
  activeMatchBackground: "#ff8c1a",
  activeMatchBorder: "#ff8c1a",
  activeMatchColorOverviewRuler: "#ff8c1a",
};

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
  const tab = active();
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
  if (active()) active().term.focus();
}

// step: 1 next, -1 previous, 0 the first match from where the search stands.
function runFind(step) {
  const tab = active();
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

// The find bar follows the active terminal, and what command navigation
// could not do in the terminal left is no longer said over the next one.
onFindResults(showFindCount);
onActive(() => {
  if (!$("find-bar").hidden) runFind(0);
  for (const action of ["Previous command", "Next command", "Select output", "Copy", "Paste"]) clearRefusal(null, action);
});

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
  if (active()) active().term.focus();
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


function runShortcut(name) {
  switch (name) {
    case "new-tab": return newTerminal();
    case "close-tab": return active() && active().close();
    case "copy": return copySelection();
    case "paste": return pasteClipboard();
    case "find": return openFind();
    case "previous-tab": return switchTab(-1);
    case "next-tab": return switchTab(1);
    case "font-larger": return changeFontSize(1);
    case "font-smaller": return changeFontSize(-1);
    case "font-reset": return changeFontSize(0);
    case "previous-command": return commandStep(() => active().jumpCommand(-1), "Previous command");
    case "next-command": return commandStep(() => active().jumpCommand(1), "Next command");
    case "select-output": return commandStep(() => active().selectCommandOutput(), "Select output");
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
// in a notice in the tab bar's line.
function commandStep(work, action) {
  if (!active()) return undefined;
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
  menu.querySelector('[data-command="copy"]').disabled = !(active() && active().term.hasSelection());
  menu.hidden = false;
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  menu.style.left = Math.min(event.clientX, window.innerWidth - width - 4) + "px";
  menu.style.top = Math.min(event.clientY, window.innerHeight - height - 4) + "px";
});

$("context-menu").addEventListener("click", (event) => {
  const command = event.target.closest("button") && event.target.closest("button").dataset.command;
  $("context-menu").hidden = true;
  if (!command || !active()) return;
  if (command === "copy") copySelection().then(() => active() && active().term.focus());
  else if (command === "paste") pasteClipboard();
  else if (command === "select-all") active().term.selectAll();
  else if (command === "find") openFind();
  else if (command === "clear") active().term.clear();
  else if (command === "previous-command" || command === "next-command" || command === "select-output") runShortcut(command);
});

// ---- Start ---------------------------------------------------------------------------------------

keepRecordingsWhenClosing(() => tabs);
restoreSignIn();

// What a driver of the page (the desktop self-test) reaches.
window.tessaline = Object.freeze({
  Ipc,
  API_ORIGIN,
  tabs,
  account,
  errorText,
  newTerminal,
  showPanel,
  active,
  recordings: () => recordings.list.slice(),
  selectRecording,
});
