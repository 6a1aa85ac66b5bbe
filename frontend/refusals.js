// Refusals: the core's sentence shown beside the control that caused it,
// or in a notice above the terminal that names the action; `act` runs one
// try of an action under that rule. Every module of the window uses it.

export const $ = (id) => document.getElementById(id);

// ---- Refusals ----------------------------------------------------------------

export function errorText(error) {
  if (error instanceof IpcError) return typeof error.value === "string" ? error.value : error.message;
  return error && error.message ? error.message : String(error);
}

export function visible(element) {
  return !!element && element.getClientRects().length > 0;
}

// Notices by the action they name: the next try of that action replaces its notice.
const notices = new Map();

// A notice told what happened; left standing it would keep taking rows from
// the terminal, so it goes after a few seconds, or at the person's next key
// or click elsewhere once it has been up long enough to be read (a key typed
// on in the same burst does not take it away unread).
const kNoticeShownMs = 8000;
const kNoticeReadMs = 1500;

function dismissNotice(box) {
  clearTimeout(box.timer);
  box.remove();
  for (const [action, shown] of notices) if (shown === box) notices.delete(action);
}

function dismissReadNotices(event) {
  for (const box of Array.from($("notices").children)) {
    if (!box.contains(event.target) && Date.now() - box.shownAt >= kNoticeReadMs) dismissNotice(box);
  }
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

export function clearRefusal(control, action) {
  if (control && control.refusal) {
    control.refusal.remove();
    control.refusal = null;
  }
  if (action && notices.has(action)) dismissNotice(notices.get(action));
}

// Shows `error` right under the row that holds `control` when the control is
// on screen; otherwise in a notice above the terminal that names the action.
export function refuse(control, action, error) {
  const sentence = errorText(error);
  clearRefusal(control, action);
  if (visible(control)) {
    // A source's or a hit's whole line, else the row or label of the control;
    // under a row of several buttons the refusal names the one pressed.
    const holder = control.closest(".source, .hit") || control.closest(".row, label") || control;
    const shared = holder.classList.contains("row") && holder.querySelectorAll("button").length > 1;
    const box = refusalBox(sentence, shared ? action : null);
    holder.after(box);
    control.refusal = box;
    box.scrollIntoView({ block: "nearest" });
    return box;
  }
  const box = refusalBox(sentence, action);
  $("notices").append(box);
  notices.set(action, box);
  box.shownAt = Date.now();
  box.timer = setTimeout(() => dismissNotice(box), kNoticeShownMs);
  while ($("notices").children.length > 4) dismissNotice($("notices").firstElementChild);
  return box;
}

// Runs one try of an action: its earlier refusal goes, a new one is shown
// where the control is. Resolves to undefined on a refusal.
export async function act(control, action, work) {
  clearRefusal(control, action);
  try {
    return await work();
  } catch (error) {
    refuse(control, action, error);
    return undefined;
  }
}
