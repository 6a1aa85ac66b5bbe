// The Recordings page's storage: the workspace's storage policy and quotas,
// the storage's status, a hold on the selected recording (the holds marked
// in the list), clean-up now with what it removed, and the selected
// recording's final screen beside its events. Every change is the core's
// own terminal_recording_storage action; the limits shown are the ones it
// enforces, and a value outside them is refused with its sentence.

import { $, act, errorText } from "./refusals.js";
import { panelReference } from "./panel.js";
import { byteSize, kEventsPage, readEventsPage, started } from "./recording_list.js";
import { onRecordingsShown, recordings } from "./recordings.js";

// The newest storage view the core answered (null before the first), and
// the listing it was read for.
const storage = { view: null, listing: null };

function storageAction(action) {
  return Ipc.invoke("terminal_recording_storage", { reference: panelReference(), action });
}

function heldIds() {
  const listed = storage.view && Array.isArray(storage.view.recordings) ? storage.view.recordings : [];
  return new Set(listed.filter((recording) => recording.hold).map((recording) => recording.recording_id));
}

function plural(count, one) {
  return count + " " + one + (count === 1 ? "" : "s");
}

function showStatus() {
  const view = storage.view;
  if (!view) return;
  const policy = view.policy || {};
  const parts = [
    "Used " + byteSize(view.used_bytes) + " of " + quotaText(policy.workspace_quota_bytes) + " in " + plural(view.file_count, "file"),
    "each recording at most " + quotaText(policy.recording_quota_bytes),
    "recordings kept " + plural(policy.raw_retention_days, "day") + ", their records " + plural(policy.metadata_retention_days, "day"),
    plural(heldIds().size, "recording") + " held",
    view.cleanup === "explicit" ? "clean-up runs only when you press Clean up now" : "clean-up: " + view.cleanup,
  ];
  if (view.local_offline) parts.push("read offline, from this device");
  $("storage-status").textContent = parts.join(" \u00b7 ") + ".";
  const form = $("storage-policy");
  if (!form.contains(document.activeElement)) {
    $("storage-raw-days").value = policy.raw_retention_days;
    $("storage-metadata-days").value = policy.metadata_retention_days;
    showQuota("storage-workspace-quota", policy.workspace_quota_bytes);
    showQuota("storage-recording-quota", policy.recording_quota_bytes);
  }
  showHolds();
}

// A quota is a byte count: the form shows it in the largest unit that holds
// it whole, so the number shown is the stored one, never rounded, and a
// quota the person did not change is saved as the very bytes it was.
const kUnits = [1073741824, 1048576, 1024, 1];
const kUnitNames = { 1073741824: "GiB", 1048576: "MiB", 1024: "KiB", 1: "bytes" };
const shownQuotas = new Map();

function wholeUnit(bytes) {
  return kUnits.find((size) => bytes % size === 0 && bytes >= size) || 1;
}

// A quota as the form shows it, for the status line: "4 GiB", "5000 bytes".
function quotaText(bytes) {
  if (typeof bytes !== "number") return "";
  const unit = wholeUnit(bytes);
  return bytes / unit + " " + kUnitNames[unit];
}

function showQuota(id, bytes) {
  if (typeof bytes !== "number") return;
  const unit = wholeUnit(bytes);
  $(id).value = String(bytes / unit);
  $(id + "-unit").value = String(unit);
  shownQuotas.set(id, { value: $(id).value, unit: $(id + "-unit").value, bytes });
}

// The bytes a quota field asks for: the stored count while the field shows
// it unchanged, else the number times its unit, to the nearest byte; the
// core judges the limits and refuses with its own sentence.
function quotaBytes(id) {
  const shown = shownQuotas.get(id);
  const value = $(id).value;
  const unit = $(id + "-unit").value;
  if (shown && shown.value === value && shown.unit === unit) return shown.bytes;
  return Math.round(Number(value) * Number(unit));
}

// The holds beside the listed recordings, and the hold control of the
// selected one.
function showHolds() {
  const held = heldIds();
  for (const row of $("recording-table").tBodies[0].rows) {
    const id = row.dataset.recordingId;
    if (!id) continue;
    const isHeld = held.has(id);
    row.dataset.held = String(isHeld);
    const last = row.cells[row.cells.length - 1];
    const mark = last.querySelector(".held-mark");
    if (isHeld && !mark) {
      const badge = document.createElement("span");
      badge.className = "held-mark";
      badge.textContent = "held";
      badge.title = "Kept by clean-up, whatever its age";
      last.append(badge);
    } else if (!isHeld && mark) {
      mark.remove();
    }
  }
  const selected = recordings.selected;
  $("recording-hold").textContent = selected && held.has(selected) ? "Release hold" : "Hold";
  $("recording-hold").disabled = !selected;
  $("recording-snapshot").disabled = !selected;
}

// Reads overlap (each listing asks, and so may the person) and their
// answers come in any order: only the newest is shown.
let readsAsked = 0;

async function readStorage() {
  const asked = ++readsAsked;
  const view = await storageAction({ kind: "read" });
  if (asked !== readsAsked) return;
  storage.view = view;
  showStatus();
}

// A change answers the storage as it left it, newer than any read still on
// its way.
async function changeStorage(action) {
  const view = await storageAction(action);
  ++readsAsked;
  storage.view = view;
  return view;
}

// Each new listing reads the storage again, so that the holds shown are the
// core's; a new selection only changes the controls. The listing itself
// shows a refusal the two share; one of the read alone is said in the
// storage's status line, not over the terminal.
onRecordingsShown((selectionChanged) => {
  if (selectionChanged) $("snapshot-view").hidden = true;
  // The holds known so far are marked at once, the core's read after.
  showHolds();
  if (storage.listing !== recordings.list) {
    storage.listing = recordings.list;
    readStorage().catch((error) => {
      $("storage-status").textContent = errorText(error);
    });
  }
});

$("storage-read").addEventListener("click", () => act($("storage-read"), "Read storage", readStorage));

$("storage-policy").addEventListener("submit", (event) => {
  event.preventDefault();
  act($("storage-save"), "Save policy", async () => {
    const policy = {
      raw_retention_days: Number($("storage-raw-days").value),
      metadata_retention_days: Number($("storage-metadata-days").value),
      workspace_quota_bytes: quotaBytes("storage-workspace-quota"),
      recording_quota_bytes: quotaBytes("storage-recording-quota"),
    };
    await changeStorage({ kind: "policy", policy });
    $("storage-outcome").textContent = "Policy saved.";
    showStatus();
  });
});

$("recording-hold").addEventListener("click", () =>
  act($("recording-hold"), "Hold", async () => {
    const id = recordings.selected;
    if (!id) throw new Error("Choose a recording first.");
    const held = !heldIds().has(id);
    await changeStorage({ kind: "hold", recording_id: id, held });
    showStatus();
  }));

function recordingNamed(id) {
  const recording = recordings.list.find((candidate) => candidate.recording_id === id);
  return recording ? "the recording started " + started(recording) : "recording " + id;
}

// What the clean-up removed: the recordings listed before it and not after.
$("storage-cleanup").addEventListener("click", () =>
  act($("storage-cleanup"), "Clean up now", async () => {
    $("storage-outcome").textContent = "";
    const before = storage.view && Array.isArray(storage.view.recordings) ? storage.view.recordings.map((r) => r.recording_id) : [];
    await changeStorage({ kind: "cleanup" });
    const after = new Set((storage.view.recordings || []).map((r) => r.recording_id));
    const outcome = storage.view.outcome || {};
    const gone = before.filter((id) => !after.has(id));
    $("storage-outcome").textContent = "Clean-up removed " + plural(outcome.removed || 0, "recording") + " and kept " +
      (outcome.preserved || 0) + " (held, newer than the policy keeps, or not complete)" +
      (gone.length ? ": removed " + gone.map(recordingNamed).join(", ") + "." : ".");
    showStatus();
    // The list follows: a removed recording is no longer listed.
    $("record-list").click();
  }));

// The final screen: the snapshot the recording took when it stopped, the
// last snapshot event among its newest events.
$("recording-snapshot").addEventListener("click", () =>
  act($("recording-snapshot"), "Final screen", async () => {
    const id = recordings.selected;
    if (!id) throw new Error("Choose a recording first.");
    const reference = panelReference();
    const recording = recordings.list.find((candidate) => candidate.recording_id === id);
    const total = (recording && recording.events) || 0;
    const page = await readEventsPage(reference, id, Math.max(0, total - kEventsPage));
    const snapshot = page.events.filter((header) => header.kind === "snapshot").pop();
    $("snapshot-view").hidden = false;
    if (!snapshot) {
      $("snapshot-meta").textContent = "No screen snapshot among this recording's last " + page.events.length + " of " + page.total + " events.";
      $("snapshot-text").textContent = "";
      return;
    }
    const screen = await Ipc.invoke("terminal_recording_snapshot", { reference, recordingId: id, eventIndex: snapshot.event_index });
    if (recordings.selected !== id) return;
    $("snapshot-meta").textContent = "Final screen at event " + screen.event_index + " of " + page.total + " \u00b7 " + screen.cols + "\u00d7" + screen.rows +
      (screen.alternate_screen ? " \u00b7 alternate screen" : "") + " \u00b7 " + screen.verification;
    $("snapshot-text").textContent = screen.text;
  }));
