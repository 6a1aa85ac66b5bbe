// The side panel's frame: showing and hiding it and its pages, the
// terminal the pages act on, and results shown as tables.

import { $ } from "./refusals.js";
import { active, newestReference, onActive, onActiveState } from "./terminals.js";

// The side panel's page.
let panelPage = "recordings";

// ---- The side panel --------------------------------------------------------------------------

// What each page does when it is shown and when the active terminal changes
// under it, as the page registers it.
const pages = new Map();

export function registerPage(page, hooks) {
  pages.set(page, hooks);
}

// The panel follows the active terminal: the page shown reads again (the
// terminal's recordings, its sources).
function followTerminal() {
  const shown = pages.get(panelPage);
  if (!$("side-panel").hidden && shown && shown.follow) shown.follow();
}

export function showPanel(page) {
  panelPage = page || panelPage;
  $("side-panel").hidden = false;
  $("panel-toggle").setAttribute("aria-pressed", "true");
  for (const button of $("panel-tabs").querySelectorAll("[data-page]")) button.classList.toggle("active", button.dataset.page === panelPage);
  for (const element of $("side-panel").querySelectorAll(".page")) element.hidden = element.id !== "page-" + panelPage;
  const shown = pages.get(panelPage);
  if (shown && shown.show) shown.show();
}

function hidePanel() {
  $("side-panel").hidden = true;
  $("panel-toggle").setAttribute("aria-pressed", "false");
  if (active()) active().term.focus();
}

$("panel-toggle").addEventListener("click", () => ($("side-panel").hidden ? showPanel() : hidePanel()));
$("panel-close").addEventListener("click", hidePanel);
for (const button of $("panel-tabs").querySelectorAll("[data-page]")) button.addEventListener("click", () => showPanel(button.dataset.page));

function showPanelTerminal() {
  const tab = active();
  $("recordings-terminal").textContent = tab ? tab.title + (tab.recordingOpen() ? " \u00b7 recording" : "") : "No terminal is open.";
}

onActiveState(showPanelTerminal);
onActive((tab) => {
  showPanelTerminal();
  if (tab) followTerminal();
});

export function needTab() {
  if (!active() || !active().attachmentId) throw new Error("Open a terminal first.");
  return active();
}

// The reference the panel's reading commands use: the active terminal's,
// else the newest session's.
export function panelReference() {
  if (active() && active().reference) return active().reference;
  if (newestReference()) return newestReference();
  throw new Error("Open a terminal first.");
}

export function contextAction(reference, action) {
  return Ipc.invoke("terminal_context", { reference, action });
}

// ---- Results as tables -------------------------------------------------------------------------

export function cell(value) {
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

// A result in `output`: its text, or a table in a container that scrolls.
export function showIn(output, value) {
  if (value !== null && typeof value === "object") {
    const scroll = document.createElement("div");
    scroll.className = "scroll";
    scroll.append(table(value));
    output.replaceChildren(scroll);
  } else {
    output.textContent = String(value);
  }
}

// The first member `name` anywhere in a result, depth first.
export function findMember(value, name) {
  if (value === null || typeof value !== "object") return undefined;
  if (name in value) return value[name];
  for (const member of Object.values(value)) {
    const found = findMember(member, name);
    if (found !== undefined) return found;
  }
  return undefined;
}

// A version 4 UUID from the page's random source.
export function uuid() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join("-");
}

