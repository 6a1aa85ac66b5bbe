// The side panel's Recordings page: the recordings of the workspace (the
// active terminal's first), recording start and stop, search with each
// hit's time, events and text, and encrypted export.

import { $, act, clearRefusal, errorText, refuse } from "./refusals.js";
import { cell, contextAction, needTab, panelReference, registerPage } from "./panel.js";
import { numberOf, showContext } from "./context_view.js";
import { byteSize, fetchRecordings, kPassBudget, ownRecording, started } from "./recording_list.js";
import { active } from "./terminals.js";

// ---- Recordings ---------------------------------------------------------------------------------

// The listed recordings, the selected one (the one search, export and
// "Show as context" act on), the newest recording of each terminal the
// panel has shown (a newer one is selected when it appears) and the events
// pages read from complete recordings, which no longer change.
export const recordings = { list: [], selected: null, newestShown: new Map(), pages: new Map() };

function duration(ms) {
  if (typeof ms !== "number" || ms < 0) return "";
  if (ms < 10000) return (ms / 1000).toFixed(1) + " s";
  const seconds = Math.round(ms / 1000);
  if (seconds < 3600) return Math.floor(seconds / 60) + " min " + (seconds % 60) + " s";
  return Math.floor(seconds / 3600) + " h " + Math.floor((seconds % 3600) / 60) + " min";
}

function clock(ms) {
  const date = new Date(ms);
  return date.toLocaleTimeString([], { hour12: false }) + "." + String(date.getMilliseconds()).padStart(3, "0");
}


function recordingState(recording) {
  const parts = [recording.verification];
  if (typeof recording.events === "number") parts.push(recording.events + " events");
  return parts.filter(Boolean).join(" \u00b7 ");
}



// Listings overlap (a start lists, and so may the user meanwhile) and their
// answers come in any order: only the newest fills the table, which is
// marked busy from the ask until then, so an older listing neither
// overwrites a newer one nor passes for the answer still being read.
let listingsAsked = 0;

function listRecordings() {
  const asked = ++listingsAsked;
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
      const span = recording.last_time_ms && recording.first_time_ms ? recording.last_time_ms - recording.first_time_ms : null;
      row.append(cell(started(recording)), cell(duration(span)), cell(byteSize(recording.file_bytes)), cell(recordingState(recording)));
      row.addEventListener("click", () => selectRecording(recording.recording_id));
    }
    if (list.length === 0) {
      const row = body.insertRow();
      const td = cell("No recordings yet: press Start recording.");
      td.colSpan = 4;
      row.append(td);
    }
    followActiveTerminal(list);
    return list;
  });
}

// The panel follows the active terminal: the newest recording of that
// terminal is selected when it first appears in the list; otherwise the
// selection stays where the user put it while that recording is listed.
function followActiveTerminal(list) {
  const own = list.find((recording) => ownRecording(recording));
  const session = active() && active().reference ? active().reference.session_id : null;
  let wanted = recordings.selected;
  if (own && recordings.newestShown.get(session) !== own.recording_id) {
    recordings.newestShown.set(session, own.recording_id);
    wanted = own.recording_id;
  }
  if (!list.some((recording) => recording.recording_id === wanted)) wanted = list.length ? list[0].recording_id : null;
  selectRecording(wanted);
}

export function selectRecording(id) {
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
  const recording = recordings.list.find((r) => r.recording_id === id);
  $("recording-selected").textContent = recording
    ? "Selected: " + started(recording) + " \u00b7 " + byteSize(recording.file_bytes) + (ownRecording(recording) ? " \u00b7 this terminal" : "")
    : "No recording selected.";
  if (changed) {
    $("search-results").replaceChildren();
    $("export-result").textContent = "";
    $("hit-context").replaceChildren();
  }
}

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
registerPage("recordings", { show: () => listRecordings(), follow: () => listRecordings() });

// ---- Search hits: their events and their text ----

// Each events page is a pass over the whole file, so a search reads only
// the pages its hits fall in. Output sequences and event indices rise
// together, apart from the few events that are not output (a snapshot, a
// gap): a hit's event index is guessed from the distance the nearest page
// read showed, and the guess is corrected from the page it lands on.
const kEventsPage = 100;

class HitLocator {
  constructor(reference, recordingId) {
    this.reference = reference;
    this.recordingId = recordingId;
    this.pages = recordings.pages.get(recordingId) || new Map();
    this.drift = null;  // event_index less sequence at the last output header found
  }

  async page(after) {
    if (this.pages.has(after)) return this.pages.get(after);
    const answer = await Ipc.invoke("terminal_recording_events", {
      reference: this.reference, recordingId: this.recordingId, afterEventIndex: after, limit: kEventsPage,
    });
    const page = { after, total: answer.total_events || 0, events: Array.isArray(answer.events) ? answer.events : [] };
    page.outputs = page.events.filter((header) => header.kind === "output");
    this.pages.set(after, page);
    // A complete recording no longer changes: its pages serve later searches.
    if (answer.verification === "complete") recordings.pages.set(this.recordingId, this.pages);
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

// The text of the hits' events comes from one context compile over their
// ranges (the core's only reader of recorded text); the context reads at
// most 64 MiB per pass and 256 MiB per request, so a large recording has
// the text of fewer hits shown at once, and the rest when opened.
const kRequestBudget = 268435456;
const kMostTextSources = 8;

function textSources(recording) {
  const bytes = recording && typeof recording.file_bytes === "number" ? recording.file_bytes : kPassBudget;
  if (bytes > kPassBudget) return 0;
  // Each source costs two passes: the compile's and the check of its save.
  return Math.max(1, Math.min(kMostTextSources, Math.floor(kRequestBudget / Math.max(1, 2 * bytes))));
}

function rangeKey(first, last) {
  return first + "-" + last;
}

async function compileRanges(reference, recordingId, ranges) {
  const request = {
    sources: ranges.map(([first, last]) => ({ recording_id: recordingId, first_event: first, last_event: last, snapshot: false })),
    byte_budget: 1048576,
    token_allowance: 1000000,
  };
  const answer = await contextAction(reference, { kind: "compile", request });
  const texts = new Map();
  for (const item of (answer && answer.preview && answer.preview.items) || []) {
    const citation = item.citation || {};
    texts.set(rangeKey(citation.first_event, citation.last_event), { text: item.text, start: citation.start_offset });
  }
  return { answer, texts };
}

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
    const recording = recordings.list.find((r) => r.recording_id === recordingId);
    const rows = showHits(reference, recordingId, query, answer, textSources(recording) > 0);
    const page = await firstPage;
    if (page && page.outputs.length) locator.drift = page.outputs[0].event_index - page.outputs[0].sequence;
    // The text of the first hits is asked for as soon as their events are
    // known (one compile, as many ranges as its budget allows); the later
    // hits are still located, and show their text when opened.
    const most = textSources(recording);
    const located = [];
    const ranges = [];
    let texts = null;
    const showTexts = async () => {
      texts = ranges.length ? (await compileRanges(reference, recordingId, ranges)).texts : new Map();
      if (!current()) return;
      for (const row of located) row.showText(texts.get(rangeKey(row.first.event_index, row.last.event_index)));
    };
    for (const row of rows) {
      if (!current()) return;
      const first = await locator.header(row.hit.start_sequence);
      const last = row.hit.end_sequence === row.hit.start_sequence ? first : await locator.header(row.hit.end_sequence);
      row.located(first, last || first);
      if (!first) continue;
      const key = rangeKey(row.first.event_index, row.last.event_index);
      if (texts) {
        row.showText(texts.get(key));
        continue;
      }
      if (!ranges.some(([from, to]) => rangeKey(from, to) === key)) {
        if (ranges.length === most) {
          await showTexts();
          continue;
        }
        ranges.push([row.first.event_index, row.last.event_index]);
      }
      located.push(row);
    }
    if (current() && !texts && most > 0) await showTexts();
  });
});

// One row per hit at once, with its byte offsets; its time, events and
// text follow as they are read.
function showHits(reference, recordingId, query, answer, readable) {
  const output = $("search-results");
  output.replaceChildren();
  const hits = Array.isArray(answer.hits) ? answer.hits : [];
  const summary = document.createElement("div");
  summary.className = "meta";
  summary.textContent = (hits.length === 0 ? "No matches" : hits.length + (hits.length === 1 ? " match" : " matches")) +
    " for \u201c" + query + "\u201d" + (answer.more_matches || answer.truncated ? " (more not shown)" : "") +
    " \u00b7 " + byteSize(answer.searched_bytes) + " searched";
  output.append(summary);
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
    show.disabled = true;
    row.append(when, where, show, text);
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
      show.disabled = false;
    };
    show.addEventListener("click", () =>
      act(show, "Show as context", async () => {
        const request = {
          sources: [{ recording_id: recordingId, first_event: entry.first.event_index, last_event: entry.last.event_index, snapshot: false }],
          byte_budget: numberOf("context-bytes"),
          token_allowance: numberOf("context-tokens"),
        };
        const preview = await contextAction(reference, { kind: "compile", request });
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
    const answer = await exportUntilUnusedFile(recordingId, passphrase);
    $("export-result").textContent = answer.status === "saved"
      ? "Saved the encrypted recording (" + byteSize(answer.file_bytes) + ")."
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
