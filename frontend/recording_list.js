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

// A recording that is on has no file before its first recorded output (the
// file begins with that event), so until then the active terminal records
// without a row of its own: the pages say so rather than that the terminal
// has none. Null where the active terminal is not recording or `list` holds
// its recording.
export function recordingWithoutFile(list) {
  const tab = active();
  if (!tab || !tab.recordingOpen() || list.some((recording) => ownRecording(recording))) return null;
  return tab.recording === "paused" ? "this terminal's recording is paused before its first output" : "this terminal's recording is on";
}

export async function fetchRecordings() {
  const answer = await Ipc.invoke("terminal_recordings", { reference: panelReference() });
  const list = Array.isArray(answer) ? answer : (answer && answer.recordings) || [];
  // This terminal's first, then the newest first.
  list.sort((a, b) => Number(ownRecording(b)) - Number(ownRecording(a)) || (b.first_time_ms || 0) - (a.first_time_ms || 0));
  return list;
}

// One events page: the headers of at most 100 events after `after`, a pass
// over the whole file each. Output headers carry their place in the
// session's output stream (start_offset, end_offset).
export const kEventsPage = 100;

export async function readEventsPage(reference, recordingId, after) {
  const answer = await Ipc.invoke("terminal_recording_events", {
    reference, recordingId, afterEventIndex: after, limit: kEventsPage,
  });
  const events = Array.isArray(answer.events) ? answer.events : [];
  return {
    after, total: answer.total_events || 0, verification: answer.verification, events,
    outputs: events.filter((header) => header.kind === "output"),
  };
}

// The first event of the newest events of a recording whose output is at
// most `target` bytes: the first output event that starts at or after the
// stream offset `target` bytes before the output's end. Stream offsets rise
// with event indices, so the page read next is chosen by interpolating
// between the nearest known offsets, every other time by halving instead, so
// that the search always narrows: a few passes over the file find it.
export async function newestEvents(reference, recording, target) {
  const total = recording.events || 0;
  const tailPage = await readEventsPage(reference, recording.recording_id, Math.max(0, total - kEventsPage));
  const tail = tailPage.outputs[tailPage.outputs.length - 1];
  if (!tail) return Math.max(1, total);
  const wanted = tail.end_offset - target;
  const starting = (page) => page.outputs.findIndex((header) => header.start_offset >= wanted);
  // The answer lies in (lo, hi]: no output event up to lo starts at or
  // after `wanted`, and hi is the first such event known (total + 1 when
  // none is).
  let lo = 0;
  let loOffset = Math.max(0, tail.end_offset - (recording.output_bytes || tail.end_offset));
  let hi = total + 1;
  let hiOffset = tail.end_offset;
  const inTail = starting(tailPage);
  if (inTail > 0 || (inTail === 0 && tailPage.after === 0)) return tailPage.outputs[inTail].event_index;
  if (inTail === 0) {
    hi = tailPage.outputs[0].event_index;
    hiOffset = tailPage.outputs[0].start_offset;
  }
  for (let step = 0; step < 32; ++step) {
    const near = hi - lo <= kEventsPage + 1;
    let after = lo;
    if (!near) {
      const span = Math.max(1, hiOffset - loOffset);
      const guess = step % 2 === 0 ? lo + Math.round(((hi - lo) * Math.max(0, wanted - loOffset)) / span) : Math.floor((lo + hi) / 2);
      after = Math.min(Math.max(lo, guess - kEventsPage / 2), hi - kEventsPage - 1);
    }
    const page = await readEventsPage(reference, recording.recording_id, after);
    const at = starting(page);
    if (at > 0 || (at === 0 && after === lo)) return page.outputs[at].event_index;
    if (at === 0) {
      hi = page.outputs[0].event_index;
      hiOffset = page.outputs[0].start_offset;
      continue;
    }
    const end = page.events[page.events.length - 1];
    if (near || !end) break;
    lo = end.event_index;
    if (page.outputs.length) loOffset = page.outputs[page.outputs.length - 1].end_offset;
  }
  return Math.min(hi, Math.max(1, total));
}
