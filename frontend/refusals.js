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
// takes nothing from the terminal; it goes after a few seconds, or at the
// person's next key or click elsewhere once it has been up long enough to
// be read (a key typed on in the same burst does not take it away unread),
// but not while the pointer or the focus is on it.
const kNoticeShownMs = 8000;
const kNoticeReadMs = 1500;
const kNoticesKept = 4;

function notices() {
  return Array.from($("notices").children);
}

// Of the notices standing for the terminal shown, the line shows the
// newest, and beside it how many stand.
function showNotices() {
  const here = notices().filter(belongsHere);
  const latest = here[here.length - 1] || null;
  for (const box of notices()) box.classList.toggle("latest", box === latest);
  const count = $("notice-count");
  count.hidden = here.length < 2;
  if (count.hidden || count.textContent === here.length + " notices") return;
  count.textContent = here.length + " notices";
  count.title = here.length + " notices stand; \u00d7 on this one shows the one before.";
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

function startNoticeTimer(box) {
  clearTimeout(box.timer);
  box.timer = setTimeout(() => dismissNotice(box), kNoticeShownMs);
}

// On every key of the window: nothing is touched while no notice stands.
function dismissReadNotices(event) {
  const read = notices().filter((box) => belongsHere(box) && !box.contains(event.target) && Date.now() - box.shownAt >= kNoticeReadMs);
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
  // notice is reached with Tab), shown over the bar, never over the terminal.
  box.classList.add("notice");
  box.tabIndex = 0;
  box.title = (action ? action + ": " : "") + sentence;
  box.addEventListener("pointerenter", () => clearTimeout(box.timer));
  box.addEventListener("focusin", () => clearTimeout(box.timer));
  box.addEventListener("pointerleave", () => {
    if (!box.contains(document.activeElement)) startNoticeTimer(box);
  });
  box.addEventListener("focusout", (event) => {
    if (!box.contains(event.relatedTarget) && !box.matches(":hover")) startNoticeTimer(box);
  });
  $("notices").append(box);
  standing.add(box);
  box.shownAt = Date.now();
  startNoticeTimer(box);
  while (notices().length > kNoticesKept) dropBox(notices()[0]);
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
