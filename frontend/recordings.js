// The side panel's Recordings page: the recordings of the workspace (the
// active terminal's first), recording start and stop, search with each
// hit's time and events (its text one click away), and encrypted export.

import { $, act, clearRefusal, errorText, refuse, visible } from "./refusals.js";
import { cell, needTab, panelReference, registerPage } from "./panel.js";
import { compileContext, numberOf, showContext } from "./context_view.js";
import { byteSize, fetchRecordings, kEventsPage, kPassBudget, ownRecording, readEventsPage, recordingWithoutFile, started } from "./recording_list.js";
import { active, onActive, onActiveState, tabs } from "./terminals.js";

// ---- Recordings ---------------------------------------------------------------------------------

// The listed recordings; the selected one (the one search, export and
// "Show as context" act on); by terminal session, the recording the person
// chose while in that terminal and the newest recording of that terminal the
// panel has shown (a newer one is selected when it appears); and the events
// pages read from complete recordings, which no longer change.
export const recordings = { list: [], selected: null, chosen: new Map(), newestShown: new Map(), pages: new Map() };

function duration(ms) {
  if (typeof ms !== "number" || ms < 0) return "";
  if (ms < 10000) return (ms / 1000).toFixed(1) + " s";
  const seconds = Math.round(ms / 1000);
  if (seconds < 3600) return Math.floor(seconds / 60) + " min " + (seconds % 60) + " s";
  return Math.floor(seconds / 3600) + " h " + Math.floor((seconds % 3600) / 60) + " min";
}

// A recording being written has no end yet, and the span of its events so far
// reads as one that stopped: its duration is how long its file has been
// recording, counted on while the list shows it so.
let durationTicker = 0;

function showRunningDurations() {
  const running = $("recording-table").querySelectorAll("td[data-on-since]");
  for (const td of running) td.textContent = duration(Date.now() - Number(td.dataset.onSince));
  if (running.length > 0 && !durationTicker) durationTicker = setInterval(showRunningDurations, 1000);
  if (running.length === 0 && durationTicker) {
    clearInterval(durationTicker);
    durationTicker = 0;
  }
}

function durationCell(recording) {
  if (!beingRecorded(recording)) {
    const span = recording.last_time_ms && recording.first_time_ms ? recording.last_time_ms - recording.first_time_ms : null;
    return cell(duration(span));
  }
  const td = cell("");
  if (recording.first_time_ms) td.dataset.onSince = String(recording.first_time_ms);
  return td;
}

function clock(ms) {
  const date = new Date(ms);
  return date.toLocaleTimeString([], { hour12: false }) + "." + String(date.getMilliseconds()).padStart(3, "0");
}

// A recording a tab of this window is still writing has no end event yet,
// which the core lists as "incomplete": the panel knows better and says it
// is being recorded. Every other unfinished file stays "incomplete".
function beingRecorded(recording) {
  return recording.verification !== "complete" &&
    tabs.some((tab) => tab.recordingOpen() && tab.reference && tab.reference.session_id === recording.session_id);
}

function recordingState(recording) {
  const parts = [beingRecorded(recording) ? "being recorded" : recording.verification];
  if (typeof recording.events === "number") parts.push(recording.events + " events");
  return parts.filter(Boolean).join(" \u00b7 ");
}

// Listings overlap (a start lists, and so may the user meanwhile) and their
// answers come in any order: only the newest fills the table, which is
// marked busy from the ask until then, so an older listing neither
// overwrites a newer one nor passes for the answer still being read.
let listingsAsked = 0;

// The active terminal and its recording state as the newest listing was
// asked under them: a change of either is a change of what the list holds
// of that terminal (its file appears with its first recorded event, and
// its end makes it complete).
let listedUnder = { tab: null, recording: null };

function listRecordings() {
  const asked = ++listingsAsked;
  const tab = active();
  listedUnder = { tab, recording: tab ? tab.recording : null };
  const listing = $("recording-table");
  listing.setAttribute("aria-busy", "true");
  return act($("record-list"), "List recordings", async () => {
    let list;
    try {
      list = await fetchRecordings();
      if (asked === listingsAsked) recordings.list = list;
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
      row.append(cell(started(recording)), durationCell(recording), cell(byteSize(recording.file_bytes)), cell(recordingState(recording)));
      row.addEventListener("click", () => selectRecording(recording.recording_id));
    }
    if (list.length === 0) {
      const row = body.insertRow();
      row.className = "empty";
      const td = cell("");
      td.colSpan = 4;
      row.append(td);
      showEmptyList();
    }
    showRunningDurations();
    followActiveTerminal(list);
    return list;
  });
}

function showEmptyList() {
  const row = $("recording-table").tBodies[0].querySelector("tr.empty");
  if (!row) return;
  const tab = active();
  const unlisted = recordingWithoutFile(recordings.list);
  row.cells[0].textContent = unlisted ? "No recording files yet: " + unlisted + ", with no output recorded yet."
    : tab && tab.attachmentId && tab.recording === "off" ? "No recordings yet: press Start recording." : "No recordings yet.";
}

// The key of the active terminal's choices: its session, or "" with no
// terminal open.
function terminalKey() {
  const tab = active();
  return tab && tab.reference ? tab.reference.session_id : "";
}

// The panel follows the active terminal whenever it changes: it selects the
// recording the person chose while in that terminal, else that terminal's
// newest recording, else nothing. A newer recording of the terminal (one it
// has just made) is selected when it first appears, whatever was chosen.
function followActiveTerminal(list) {
  const key = terminalKey();
  const own = list.find((recording) => ownRecording(recording));
  if (own && recordings.newestShown.get(key) !== own.recording_id) {
    recordings.newestShown.set(key, own.recording_id);
    recordings.chosen.delete(key);
  }
  const listed = (id) => !!id && list.some((recording) => recording.recording_id === id);
  let wanted = recordings.chosen.get(key);
  if (!listed(wanted)) wanted = own ? own.recording_id : null;
  showSelection(wanted);
}

// The person's choice of a recording, kept for the terminal it was made in.
export function selectRecording(id) {
  recordings.chosen.set(terminalKey(), id);
  showSelection(id);
}

function selectedRecording(id) {
  return recordings.list.find((r) => r.recording_id === id) || null;
}

// Names a recording as the panel does: its start, its size, and whether it
// is the active terminal's.
function recordingName(recording) {
  return "the recording started " + started(recording) + " (" + byteSize(recording.file_bytes) + (ownRecording(recording) ? ", this terminal" : "") + ")";
}

// Told whenever the list or the selection is shown anew, for what other
// pages show beside them (a recording's hold).
const shownListeners = [];

export function onRecordingsShown(listener) {
  shownListeners.push(listener);
}

function showSelection(id) {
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
  const recording = selectedRecording(id);
  $("recording-selected").textContent = recording
    ? "Selected: " + started(recording) + " \u00b7 " + byteSize(recording.file_bytes) + (ownRecording(recording) ? " \u00b7 this terminal" : "")
    : unselectedText();
  if (changed) {
    $("search-results").replaceChildren();
    $("export-result").textContent = "";
    $("hit-context").replaceChildren();
  }
  for (const listener of shownListeners) listener(changed);
}

// The line under the list with nothing selected, true of the active
// terminal whatever its recording's state.
function unselectedText() {
  const tab = active();
  const unlisted = recordingWithoutFile(recordings.list);
  if (unlisted) return "No recording selected: " + unlisted + "; its file begins with its first recorded output, and is listed and selected then.";
  if (tab && tab.recording === "off") return "No recording selected: this terminal has none yet; choose one in the list or press Start recording.";
  return tab ? "No recording selected: choose one in the list." : "No recording selected.";
}

// A terminal records once: Start is offered while it has not recorded, Stop
// while its recording is open.
function showRecordingControls() {
  const tab = active();
  const state = tab && tab.attachmentId ? tab.recording : null;
  $("record-start").disabled = state !== "off";
  $("record-stop").disabled = !tab || !tab.recordingOpen();
  $("record-start").title = state && state !== "off" ? "This terminal has recorded once; open a new tab to record again." : "";
}

// The shown page lists again when the active terminal's recording changes
// state, so that its recording's row appears with the first recorded
// output and is selected then; meanwhile the empty list and the line under
// it say at once what the terminal is doing.
onActiveState((tab) => {
  showRecordingControls();
  if (!visible($("recording-table"))) return;
  if (listedUnder.tab === tab && listedUnder.recording === tab.recording) return;
  showEmptyList();
  showSelection(recordings.selected);
  listRecordings();
});
onActive(() => {
  showRecordingControls();
  showEmptyList();
  followActiveTerminal(recordings.list);
});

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
registerPage("recordings", {
  show: () => {
    showRecordingControls();
    listRecordings();
  },
  follow: () => listRecordings(),
});

// ---- Search hits: their events and their text ----

// Each events page is a pass over the whole file, so a search reads only
// the pages its hits fall in. Output sequences and event indices rise
// together, apart from the few events that are not output (a snapshot, a
// gap): a hit's event index is guessed from the distance the nearest page
// read showed, and the guess is corrected from the page it lands on.

class HitLocator {
  constructor(reference, recordingId) {
    this.reference = reference;
    this.recordingId = recordingId;
    this.pages = recordings.pages.get(recordingId) || new Map();
    this.drift = null;  // event_index less sequence at the last output header found
  }

  async page(after) {
    if (this.pages.has(after)) return this.pages.get(after);
    const page = await readEventsPage(this.reference, this.recordingId, after);
    this.pages.set(after, page);
    // A complete recording no longer changes: its pages serve later searches.
    if (page.verification === "complete") recordings.pages.set(this.recordingId, this.pages);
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

// A search saves nothing: each hit is shown with its time and events, read
// from the events pages (headers only). Its text is one click away, read by
// a compile of the hit's events, the core's one reader of recorded text,
// which keeps that context in the workspace's context store; so the compile
// runs only for the hit the person opens, and the page says so. A file over
// the 64 MiB a context reads in one pass has no hit text at all, said before
// anything is asked.
const KEEPS_A_CONTEXT = "Show as context reads a hit's text with a compile, which keeps it as a saved context of this " +
  "workspace (at most 64 of them, 16 MiB together, and nothing deletes one); the search itself saves nothing.";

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
    const recording = selectedRecording(recordingId);
    const readable = !(recording && typeof recording.file_bytes === "number" && recording.file_bytes > kPassBudget);
    const rows = showHits(reference, recordingId, query, answer, recording, readable);
    const page = await firstPage;
    if (page && page.outputs.length) locator.drift = page.outputs[0].event_index - page.outputs[0].sequence;
    for (const row of rows) {
      if (!current()) return;
      const first = await locator.header(row.hit.start_sequence);
      const last = row.hit.end_sequence === row.hit.start_sequence ? first : await locator.header(row.hit.end_sequence);
      row.located(first, last || first);
    }
  });
});

// One row per hit at once, with its byte offsets; its time and events
// follow as they are read, its text when it is opened.
function showHits(reference, recordingId, query, answer, recording, readable) {
  const output = $("search-results");
  output.replaceChildren();
  const hits = Array.isArray(answer.hits) ? answer.hits : [];
  const summary = document.createElement("div");
  summary.className = "meta";
  summary.textContent = (hits.length === 0 ? "No matches" : hits.length + (hits.length === 1 ? " match" : " matches")) +
    " for \u201c" + query + "\u201d" + (answer.more_matches || answer.truncated ? " (more not shown)" : "") +
    " in " + (recording ? recordingName(recording) : "the selected recording") + " \u00b7 " + byteSize(answer.searched_bytes) + " searched";
  output.append(summary);
  if (hits.length > 0) {
    const note = document.createElement("div");
    note.className = "meta keeps-context";
    note.textContent = readable ? KEEPS_A_CONTEXT
      : "No hit text: the recording's file is " + byteSize(recording.file_bytes) + ", over the 64 MiB a context reads.";
    output.append(note);
  }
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
    show.title = readable ? KEEPS_A_CONTEXT : "The recording is over 64 MiB, more than a context reads.";
    show.disabled = true;
    const keeps = document.createElement("span");
    keeps.className = "meta keeps";
    keeps.textContent = readable ? "keeps a saved context" : "";
    row.append(when, where, show, keeps, text);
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
      show.disabled = !readable;
    };
    show.addEventListener("click", () =>
      act(show, "Show as context", async () => {
        const request = {
          sources: [{ recording_id: recordingId, first_event: entry.first.event_index, last_event: entry.last.event_index, snapshot: false }],
          byte_budget: numberOf("context-bytes"),
          token_allowance: numberOf("context-tokens"),
        };
        const preview = await compileContext(reference, request);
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
    const recording = selectedRecording(recordingId);
    const answer = await exportUntilUnusedFile(recordingId, passphrase);
    $("export-result").textContent = answer.status === "saved"
      ? "Saved the encrypted recording (" + byteSize(answer.file_bytes) + "): " + (recording ? recordingName(recording) : recordingId) + "."
      : "Export cancelled: nothing was saved.";
  });
});

// The export never replaces a file: an existing one chosen in its dialog is
// refused, and the refusal stays beside the button while the dialog is
// offered again, until the user picks an unused name or cancels.
const EXPORT_DESTINATION_TAKEN = "Export destination unavailable; choose an unused filename.";

async function exportUntilUnusedFile(recordingId, passphrase) {
  for (;;) {
    try {
      const answer = await Ipc.invoke("terminal_recording_export", { reference: panelReference(), recordingId, passphrase });
      if (answer.status === "saved") clearRefusal($("export-button"), "Export");
      return answer;
    } catch (error) {
      if (errorText(error) !== EXPORT_DESTINATION_TAKEN) throw error;
      refuse($("export-button"), "Export", error);
    }
  }
}
