// The workspace's recordings as the core lists them (the active
// terminal's first), and how the pages name one: its start, its size,
// whether it is the active terminal's.

import { panelReference } from "./panel.js";
import { active } from "./terminals.js";

// A context reads a recording in passes of at most 64 MiB: a larger file
// is read by no compile and no commands listing.
export const kPassBudget = 67108864;

export function byteSize(bytes) {
  if (typeof bytes !== "number") return "";
  if (bytes < 1024) return bytes + " B";
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + " KiB";
  return (bytes / 1048576).toFixed(1) + " MiB";
}

export function started(recording) {
  return recording.first_time_ms ? new Date(recording.first_time_ms).toLocaleString() : "time unknown";
}

export function ownRecording(recording) {
  return !!(active() && active().reference && recording.session_id === active().reference.session_id);
}

export async function fetchRecordings() {
  const answer = await Ipc.invoke("terminal_recordings", { reference: panelReference() });
  const list = Array.isArray(answer) ? answer : (answer && answer.recordings) || [];
  // This terminal's first, then the newest first.
  list.sort((a, b) => Number(ownRecording(b)) - Number(ownRecording(a)) || (b.first_time_ms || 0) - (a.first_time_ms || 0));
  return list;
}
