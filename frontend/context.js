// The side panel's Context page: picking sources (recordings, commands,
// pinned documents), compiling a context, and the reviewed inference
// journey over it.

import { $, act, clearRefusal, errorText } from "./refusals.js";
import { contextAction, findMember, panelReference, registerPage, showIn, showPanel, uuid } from "./panel.js";
import { byteSize, fetchRecordings, kPassBudget, newestEvents, ownRecording, recordingWithoutFile, started } from "./recording_list.js";
import { citationText, compileContext, contextFailure, numberOf, shownContext, showContext } from "./context_view.js";
import { showAnswer } from "./answers.js";
import { capabilityOf, onKeyStates, providers, readKeyStates, readRegistry } from "./providers.js";

// The context journey's compiled context, review ticket and provider registry.
const journey = { ticket: null, registry: null };

// ---- Context and diagnosis ---------------------------------------------------------------------

function checkbox(labelText, data) {
  const line = document.createElement("div");
  line.className = "source";
  const label = document.createElement("label");
  label.className = "check";
  const box = document.createElement("input");
  box.type = "checkbox";
  Object.assign(box.dataset, data);
  label.append(box, document.createTextNode(labelText));
  line.append(label);
  return { line, box };
}

function numberField(value, min, max, title) {
  const field = document.createElement("input");
  field.type = "number";
  field.value = value;
  field.min = min;
  field.max = max;
  field.title = title;
  return field;
}

function heading(text) {
  const element = document.createElement("div");
  element.className = "meta";
  element.textContent = text;
  return element;
}

// A recorded range is read whole or left out: over 1 MiB of output (less
// once escaped) it is left out, and every saved context counts against the
// store's 16 MiB. So a recording with more output than a small context holds
// is offered as its newest events whose output is a quarter of the
// context's budget (the smaller of its byte budget and token allowance, at
// most 256 KiB of output), which its escaped text fits; the First and Last
// event fields choose others. A range spans at most 100,001 events.
const kMostRangeEvents = 100000;

function outputTarget() {
  const budget = Math.min(numberOf("context-bytes"), numberOf("context-tokens"));
  return Math.min(262144, Math.max(64, Math.floor((Number.isFinite(budget) ? budget : 65536) / 4)));
}

function overTarget(recording) {
  return (recording.output_bytes || 0) > outputTarget() || (recording.events || 0) > kMostRangeEvents + 1;
}

// Ticked, a recording with more output than a context holds takes its
// newest events that fit; the line says which it took and how to choose
// others. The compile waits for the choice.
function chooseNewestEvents(reference, recording, line) {
  const first = line.querySelector(".first-event");
  const last = line.querySelector(".last-event");
  const note = line.querySelector(".range-note");
  const target = outputTarget();
  note.textContent = "Finding the newest events with at most " + byteSize(target) + " of output\u2026";
  line.rangeReady = act(line.querySelector("input[type=checkbox]"), "Newest events", async () => {
    const from = await newestEvents(reference, recording, target);
    const to = recording.events || from;
    first.value = String(Math.max(from, to - kMostRangeEvents));
    last.value = String(to);
    note.textContent = "Took events " + first.value + "\u2013" + to + ", the newest with at most " + byteSize(target) + " of output, of " +
      byteSize(recording.output_bytes) + " recorded. For others change First and Last event: a range reads at most 1 MiB of output " +
      "and must fit the budget under Limits.";
  }).finally(() => {
    line.rangeReady = null;
  });
}

function rangeNote(recording) {
  if (typeof recording.file_bytes === "number" && recording.file_bytes > kPassBudget) {
    return "Its file is " + byteSize(recording.file_bytes) + ", over the 64 MiB a context reads: no range of it can be compiled.";
  }
  if (overTarget(recording)) {
    return byteSize(recording.output_bytes) + " of output, more than a context holds: ticked, it takes its newest events that fit.";
  }
  return "";
}

const LIVE_OUTPUT_NOTE = "Live output: a compile cannot read a running terminal's output (the core refuses a live " +
  "source); record it and tick the recording instead. Only the terminal's own local review (Local AI) reads it live.";

// The sources a context can hold, as lists: the workspace's recordings
// (this terminal's first) with an event range, the command ranges the shell
// reported in a recording, and the pinned documents.
function refreshSources() {
  return act($("context-refresh"), "Refresh sources", async () => {
    const reference = panelReference();
    const list = await fetchRecordings();
    const recordingsBox = $("source-recordings");
    const unlisted = recordingWithoutFile(list);
    recordingsBox.replaceChildren(heading(list.length ? "Recordings"
      : unlisted ? "No recordings yet: " + unlisted + ", and its file is listed here from its first recorded output."
        : "No recordings yet: start one in Recordings."));
    for (const recording of list) {
      const events = recording.events || 0;
      const { line, box } = checkbox(started(recording) + " \u00b7 " + byteSize(recording.file_bytes) + (ownRecording(recording) ? " \u00b7 this terminal" : ""),
        { kind: "recording", recordingId: recording.recording_id });
      box.disabled = events === 0;
      const first = numberField(Math.max(1, events - kMostRangeEvents), 1, Math.max(1, events), "First event");
      const last = numberField(Math.max(1, events), 1, Math.max(1, events), "Last event");
      first.className = "first-event";
      last.className = "last-event";
      line.append(document.createTextNode("events"), first, document.createTextNode("to"), last);
      const note = document.createElement("div");
      note.className = "meta range-note";
      note.textContent = rangeNote(recording);
      line.append(note);
      box.addEventListener("change", () => {
        if (box.checked) {
          const readable = !(typeof recording.file_bytes === "number" && recording.file_bytes > kPassBudget);
          if (readable && overTarget(recording)) chooseNewestEvents(reference, recording, line);
          listCommandRanges(reference, recording, box);
        } else {
          clearRefusal(box, null);
        }
      });
      recordingsBox.append(line);
    }
    $("source-commands").replaceChildren();
    const documents = await contextAction(reference, { kind: "documents" });
    const entries = Array.isArray(documents) ? documents : findMember(documents, "documents") || [];
    const documentsBox = $("source-documents");
    documentsBox.replaceChildren(heading(entries.length ? "Pinned documents" : "No pinned documents."));
    for (const entry of entries) {
      const { line } = checkbox(entry.name + " (" + entry.document_kind + ", " + entry.lines + " lines)",
        { kind: "document", documentId: entry.document_id, lines: String(entry.lines || 1) });
      documentsBox.append(line);
    }
    // The core refuses a live capture in a compile (only the terminal's own
    // local review reads one), so none is offered for it.
    $("source-live").replaceChildren(heading(LIVE_OUTPUT_NOTE));
  });
}

// Ticking a recording also lists the commands the shell marked in it, so
// that one command's output can be picked; a refusal shows beside that
// recording's box and names the recording.
async function listCommandRanges(reference, recording, box) {
  const answer = await act(box, "Command ranges", async () => {
    // The commands listing, like a context's read of a recording, takes
    // the whole file in one pass of at most 64 MiB: a larger recording is
    // not asked about, and says why.
    if (typeof recording.file_bytes === "number" && recording.file_bytes > kPassBudget) {
      throw new Error("The recording started " + started(recording) + " is " + byteSize(recording.file_bytes) +
        ": a context reads recordings up to 64 MiB, so its commands are not listed and its events would be left out.");
    }
    try {
      return await contextAction(reference, { kind: "commands", recording_id: recording.recording_id });
    } catch (error) {
      throw new Error("Commands of the recording started " + started(recording) + " (" + byteSize(recording.file_bytes) + "): " + errorText(error));
    }
  });
  if (!answer) return;
  const ranges = Array.isArray(answer) ? answer : findMember(answer, "ranges") || [];
  const commandsBox = $("source-commands");
  commandsBox.querySelectorAll('[data-recording="' + recording.recording_id + '"]').forEach((line) => line.remove());
  for (const range of ranges) {
    const { line } = checkbox("Command " + citationText(range.range || {}) + " in " + started(recording),
      { kind: "command", recordingId: recording.recording_id, commandRangeId: range.command_range_id });
    line.dataset.recording = recording.recording_id;
    commandsBox.append(line);
  }
}

async function pickedSources() {
  const sources = [];
  for (const box of $("page-context").querySelectorAll(".sources input[type=checkbox]:checked")) {
    const line = box.closest(".source");
    if (line.rangeReady) await line.rangeReady;
    if (box.dataset.kind === "recording") {
      sources.push({
        recording_id: box.dataset.recordingId,
        first_event: Number(line.querySelector(".first-event").value),
        last_event: Number(line.querySelector(".last-event").value),
        snapshot: false,
      });
    } else if (box.dataset.kind === "command") {
      sources.push({ recording_id: box.dataset.recordingId, command_range_id: box.dataset.commandRangeId });
    } else if (box.dataset.kind === "document") {
      sources.push({ document_id: box.dataset.documentId, first_line: 1, last_line: Number(box.dataset.lines) });
    }
  }
  return sources;
}

$("context-refresh").addEventListener("click", () => refreshSources());

// Shown, the page lists its sources and reads the destinations once; under
// a new active terminal it lists the sources again.
registerPage("context", {
  show: () => {
    refreshSources();
    if (!journey.registry) loadDestinations();
  },
  follow: () => refreshSources(),
});

$("context-compile").addEventListener("click", () =>
  act($("context-compile"), "Compile context", async () => {
    const sources = await pickedSources();
    if (sources.length === 0) throw new Error("Pick at least one source.");
    const request = { sources, byte_budget: numberOf("context-bytes"), token_allowance: numberOf("context-tokens") };
    const preview = await compileContext(panelReference(), request);
    showContext($("context-view"), preview);
  }));

function importDocument(button, kind) {
  return act(button, "Pin a document", async () => {
    const answer = await contextAction(panelReference(), { kind: "import_document", document_kind: kind });
    showIn($("context-output"), answer);
    await refreshSources();
  });
}
$("context-import-file").addEventListener("click", () => importDocument($("context-import-file"), "file"));
$("context-import-runbook").addEventListener("click", () => importDocument($("context-import-runbook"), "runbook"));

// The destinations are the workspace registry's profiles and their models.
$("context-destinations").addEventListener("click", () => loadDestinations());

function loadDestinations() {
  return act($("context-destinations"), "Destinations", async () => {
    const registry = await readRegistry();
    journey.registry = registry;
    const select = $("context-destination");
    select.replaceChildren();
    for (const profile of registry.providers || []) {
      for (const model of profile.models || []) {
        const option = document.createElement("option");
        option.value = JSON.stringify({ provider_id: profile.provider_id, model_id: model.model_id, capability: capabilityOf(model) });
        option.textContent = (profile.label || profile.provider_id) + " \u00b7 " + model.model_id;
        select.append(option);
      }
    }
    if (select.options.length === 0) {
      const option = document.createElement("option");
      option.value = "";
      option.textContent = "The workspace has no AI providers.";
      select.append(option);
    }
    showDestinationKeys();
    await readKeyStates(registry);
  });
}

// The chosen destination says under the list when its provider has no key
// on this device, and leads to the AI providers page, where it is set.
function showDestinationKeys() {
  const select = $("context-destination");
  const note = $("context-destination-key");
  note.replaceChildren();
  const chosen = select.value ? JSON.parse(select.value) : null;
  const profile = chosen && journey.registry && (journey.registry.providers || []).find((entry) => entry.provider_id === chosen.provider_id);
  if (!profile || providers.keys.get(profile.provider_id) !== "missing") return;
  const text = document.createElement("span");
  text.textContent = (profile.label || profile.provider_id) + " has no key on this device: a diagnosis cannot go to it until you set one. ";
  const lead = document.createElement("button");
  lead.type = "button";
  lead.className = "secondary";
  lead.textContent = "Set its key in AI providers";
  lead.addEventListener("click", () => showPanel("providers"));
  note.className = "meta destination-key";
  note.append(text, lead);
}

onKeyStates(showDestinationKeys);
$("context-destination").addEventListener("change", showDestinationKeys);

function needContext() {
  if (!shownContext.id) throw new Error("Compile a context first.");
  return shownContext.id;
}

function needTicket() {
  if (!journey.ticket) throw new Error("Review a request first.");
  return journey.ticket;
}

function showTicket() {
  $("context-ticket").textContent = journey.ticket ? "Review " + journey.ticket.review_id.slice(0, 12) + "\u2026, generation " + journey.ticket.generation : "";
}

// A step of the journey; its answer is read as `shape` (see answers.js).
function journeyStep(button, action, shape, build) {
  button.addEventListener("click", () =>
    act(button, action, async () => {
      const answer = await contextAction(panelReference(), build());
      showAnswer($("context-output"), shape, answer);
      return answer;
    }));
}

// The destination is bound by saving a new context that carries it: the
// review that follows sends that one, so its id replaces the compiled one's.
$("context-prepare").addEventListener("click", () =>
  act($("context-prepare"), "Choose destination", async () => {
    const select = $("context-destination");
    const chosen = select.value;
    if (!chosen) throw new Error("Choose a destination first.");
    const destination = JSON.parse(chosen);
    const request = { context_id: needContext(), ...destination, registry_generation: (journey.registry && journey.registry.generation) || 1 };
    let answer;
    try {
      answer = await contextAction(panelReference(), { kind: "prepare_inference", request });
    } catch (error) {
      throw contextFailure(error);
    }
    const contextId = findMember(answer && answer.preview, "context_id");
    if (typeof contextId !== "string") throw new Error("The destination's context named no context id.");
    shownContext.id = contextId;
    const label = select.options[select.selectedIndex] ? select.options[select.selectedIndex].textContent : destination.model_id;
    const output = $("context-output");
    output.replaceChildren();
    const head = document.createElement("div");
    head.className = "meta destination-chosen";
    head.textContent = "Destination chosen: " + label + ". Review request now reviews context " + contextId.slice(0, 12) +
      "\u2026, which carries it.";
    const view = document.createElement("div");
    showContext(view, answer);
    output.append(head, view);
  }));

$("context-review").addEventListener("click", () =>
  act($("context-review"), "Review request", async () => {
    const answer = await contextAction(panelReference(), { kind: "review_inference", request: { context_id: needContext(), question: $("context-question").value } });
    showAnswer($("context-output"), "review", answer);
    const ticket = findMember(answer, "ticket");
    if (ticket) journey.ticket = ticket;
    showTicket();
    // A request the destination cannot take as it stands is said at once,
    // before an acknowledgement would be refused for it.
    const wire = findMember(answer, "wire_request");
    if (wire && wire.state === "unavailable") {
      const note = document.createElement("div");
      note.className = "meta wire-unavailable";
      note.textContent = "The provider request cannot be prepared as reviewed (" + String(wire.code).replaceAll("_", " ") +
        "), so it cannot be acknowledged or sent; the review below shows what was checked.";
      $("context-output").prepend(note);
    }
  }));
journeyStep($("context-acknowledge"), "Acknowledge", "consent", () => ({ kind: "acknowledge_inference_review", ticket: needTicket() }));
journeyStep($("context-policy"), "Check policy", "policy", () => ({ kind: "check_inference_policy", ticket: needTicket() }));
journeyStep($("context-result"), "Read result", "result", () => ({ kind: "read_inference_result", ticket: needTicket() }));
$("context-cancel-review").addEventListener("click", () =>
  act($("context-cancel-review"), "Drop review", async () => {
    const ticket = needTicket();
    const answer = await contextAction(panelReference(), { kind: "cancel_inference_review", ticket });
    journey.ticket = null;
    showTicket();
    showAnswer($("context-output"), "dropped", answer, ticket);
  }));

journeyStep($("context-proposal"), "Prepare proposal", "proposal", () => ({
  kind: "prepare_inference_proposal",
  ticket: needTicket(),
  selection: { proposal_id: uuid(), timeout_seconds: numberOf("proposal-timeout"), output_limit_bytes: numberOf("proposal-output") },
}));
