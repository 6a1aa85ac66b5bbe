// Refusals: the core's sentence shown beside the control that caused it,
// or in a notice in the tab bar's line that names the action; `act` runs
// one try of an action under that rule. Every module of the window uses it.

export const $ = (id) => document.getElementById(id);

// ---- Refusals ----------------------------------------------------------------

export function errorText(error) {
  if (error instanceof IpcError) return typeof error.value === "string" ? error.value : error.message;
  return error && error.message ? error.message : String(error);
}

export function visible(element) {
  return !!element && element.getClientRects().length > 0;
}

// A refusal made for a terminal (a page that follows the active terminal,
// or a terminal's own trouble) belongs to it: it stands only while that
// terminal is the one shown, and comes back with it. Any other refusal is
// the window's and always stands. `standing` holds every refusal up now.
let shownTerminal = null;
const standing = new Set();

// The terminal a refusal of `control` belongs to: the one shown, for a
// control on a page that follows the active terminal (not in a part of it
// that is the workspace's); else none.
function ownerOf(control) {
  const part = control && control.closest("[data-follows-terminal]");
  return part && part.dataset.followsTerminal !== "false" ? shownTerminal : null;
}

function belongsHere(box) {
  return box.owner === null || box.owner === shownTerminal;
}

// A notice told what happened and stands in the tab bar's line, where it
// takes nothing from the terminal. Its time runs only while it is the one
// the line shows (its terminal shown, no newer notice over it) and neither
// the pointer nor the focus is on it: it goes after a few seconds of that,
// or at the person's next key or click elsewhere once it has been shown
// long enough to be read (a key typed on in the same burst does not take
// it away unread); a notice never shown is never taken away unread.
const kNoticeShownMs = 8000;
const kNoticeReadMs = 1500;
// Kept for each terminal and for the window apart: one terminal's trouble
// never pushes another's out unseen.
const kNoticesKept = 4;

function notices() {
  return Array.from($("notices").children);
}

// How long `box` has been on show so far.
function shownFor(box) {
  return box.shownMs + (box.since === null ? 0 : performance.now() - box.since);
}

function holdNotice(box) {
  if (box.since === null) return;
  box.shownMs += performance.now() - box.since;
  box.since = null;
  clearTimeout(box.timer);
}

function runNotice(box) {
  if (box.since !== null) return;
  box.since = performance.now();
  box.timer = setTimeout(() => dismissNotice(box), Math.max(0, kNoticeShownMs - box.shownMs));
}

// Of the notices standing for the terminal shown, the line shows the
// newest, and beside it how many stand; its time runs, the others' waits.
function showNotices() {
  const here = notices().filter(belongsHere);
  const latest = here[here.length - 1] || null;
  for (const box of notices()) {
    box.classList.toggle("latest", box === latest);
    if (box === latest && !box.pointed && !box.focused) runNotice(box);
    else holdNotice(box);
  }
  // The line's room is the notice's while one stands: the other tabs and
  // "+ Terminal" step aside, the active tab stays to say whose it is.
  $("bar").classList.toggle("noticing", latest !== null);
  const count = $("notice-count");
  count.hidden = here.length < 2;
  if (count.hidden || count.textContent === here.length + " notices") return;
  count.textContent = here.length + " notices";
  count.setAttribute("aria-label", here.length + " notices stand; \u00d7 on this one shows the one before.");
}

function dropBox(box) {
  clearTimeout(box.timer);
  box.remove();
  standing.delete(box);
  if (box.control && box.control.refusal === box) box.control.refusal = null;
}

function dismissNotice(box) {
  dropBox(box);
  showNotices();
}

// On every key and press of the window: the notices read go. A press or a
// key on a notice or its count is the person dealing with them, and takes
// none away (the \u00d7 shows the one before).
function dismissReadNotices(event) {
  const on = event.target instanceof Node ? event.target : null;
  if (on && ($("notices").contains(on) || $("notice-count").contains(on))) return;
  const read = notices().filter((box) => belongsHere(box) && shownFor(box) >= kNoticeReadMs);
  if (read.length === 0) return;
  for (const box of read) dropBox(box);
  showNotices();
}
document.addEventListener("keydown", dismissReadNotices, true);
document.addEventListener("pointerdown", dismissReadNotices, true);

function refusalBox(sentence, action) {
  const box = document.createElement("div");
  box.className = "refusal";
  box.setAttribute("role", "alert");
  if (action) {
    const named = document.createElement("span");
    named.className = "action";
    named.textContent = action + ":";
    box.append(named);
  }
  const text = document.createElement("span");
  text.className = "sentence";
  text.textContent = sentence;
  const close = document.createElement("button");
  close.type = "button";
  close.textContent = "\u00d7";
  close.title = "Dismiss";
  close.addEventListener("click", () => dismissNotice(box));
  box.append(text, close);
  return box;
}

// Takes away the refusal of `control` made for `owner` (by default the
// terminal its page follows now) and the notices of `action` (of every
// terminal unless `owner` is given).
export function clearRefusal(control, action, owner) {
  for (const box of Array.from(standing)) {
    // A refusal whose line the page has since taken away goes with it.
    if (!box.isConnected) dropBox(box);
    const ofControl = control && box.control === control && box.owner === (owner === undefined ? ownerOf(control) : owner);
    const ofAction = action && !box.control && box.action === action && (owner === undefined || box.owner === owner);
    if (ofControl || ofAction) dropBox(box);
  }
  showNotices();
}

// The terminal now shown: the refusals made for it stand again, those of
// any other terminal step aside.
export function showRefusalsOf(terminal) {
  shownTerminal = terminal;
  for (const box of Array.from(standing)) {
    if (!box.isConnected) dropBox(box);
    if (!box.control || !box.isConnected) continue;
    box.hidden = !belongsHere(box);
    if (!box.hidden) box.control.refusal = box;
    else if (box.control.refusal === box) box.control.refusal = null;
  }
  showNotices();
}

// A terminal that has gone takes its refusals with it.
export function dropRefusalsOf(terminal) {
  for (const box of Array.from(standing)) if (box.owner === terminal) dropBox(box);
  showNotices();
}

// Shows `error` right under the row that holds `control` when the control is
// on screen; otherwise in a notice in the tab bar's line that names the
// action. The refusal belongs to `owner` (by default the terminal the
// control's page follows now, else the window).
export function refuse(control, action, error, owner = ownerOf(control)) {
  const sentence = errorText(error);
  clearRefusal(control, action, owner);
  if (visible(control)) {
    // A source's or a hit's whole line, else the row or label of the control;
    // under a row of several buttons the refusal names the one pressed.
    const holder = control.closest(".source, .hit") || control.closest(".row, label") || control;
    const shared = holder.classList.contains("row") && holder.querySelectorAll("button").length > 1;
    const box = refusalBox(sentence, shared ? action : null);
    box.control = control;
    box.owner = owner;
    box.hidden = !belongsHere(box);
    holder.after(box);
    standing.add(box);
    if (!box.hidden) {
      control.refusal = box;
      box.scrollIntoView({ block: "nearest" });
    }
    return box;
  }
  const box = refusalBox(sentence, action);
  box.action = action;
  box.control = null;
  box.owner = owner;
  // One line in the bar: the whole sentence on hover, and on focus (the
  // notice is reached with Tab), within the bar's line, never over the
  // terminal (so no tooltip either).
  box.classList.add("notice");
  box.tabIndex = 0;
  const close = box.querySelector("button");
  close.removeAttribute("title");
  close.setAttribute("aria-label", "Dismiss");
  box.shownMs = 0;
  box.since = null;
  box.pointed = false;
  box.focused = false;
  const held = (pointed, focused) => {
    box.pointed = pointed;
    box.focused = focused;
    if (box.isConnected) showNotices();
  };
  box.addEventListener("pointerenter", () => held(true, box.focused));
  box.addEventListener("pointerleave", () => held(false, box.focused));
  box.addEventListener("focusin", () => held(box.pointed, true));
  box.addEventListener("focusout", (event) => {
    if (!box.contains(event.relatedTarget)) held(box.pointed, false);
  });
  $("notices").append(box);
  standing.add(box);
  const own = notices().filter((other) => other.owner === owner);
  while (own.length > kNoticesKept) dropBox(own.shift());
  showNotices();
  return box;
}

// Runs one try of an action: its earlier refusal goes, a new one is shown
// where the control is, for the terminal the action was asked in (the one
// shown when it began, for a control on a page that follows the active
// terminal). Resolves to undefined on a refusal.
export async function act(control, action, work, owner = ownerOf(control)) {
  clearRefusal(control, action, control ? owner : undefined);
  try {
    return await work();
  } catch (error) {
    refuse(control, action, error, owner);
    return undefined;
  }
}
