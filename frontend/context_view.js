// A compiled context as the panel shows it (its items under their
// citations, what was left out and why), and the newest context shown,
// which the Context page's inference journey reviews: a hit shown as
// context on the Recordings page is the one reviewed next.

import { $, errorText } from "./refusals.js";
import { contextAction, findMember, showIn } from "./panel.js";
import { byteSize } from "./recording_list.js";

// The newest context shown.
export const shownContext = { id: null };

// The store's own sentence when it holds 64 contexts or 16 MiB: nothing of
// the program deletes a saved context, so the person is told what that means
// and how to make room.
const STORE_FULL = "Context store is full; no saved evidence was deleted.";
const STORE_FULL_HELP = " Every compile keeps its context, and this workspace's store holds at most 64 of them " +
  "(16 MiB together); the program never deletes one. To compile again, move saved contexts (the .vctx files in " +
  "this workspace's folder under terminal-contexts in Tessaline's data directory, see Troubleshooting in the README) " +
  "elsewhere: a context moved away can no longer be loaded, reviewed or sent.";

export function contextFailure(error) {
  const sentence = errorText(error);
  return sentence === STORE_FULL ? new Error(sentence + STORE_FULL_HELP) : error;
}

// A compile, which keeps its context in the workspace's store.
export async function compileContext(reference, request) {
  try {
    return await contextAction(reference, { kind: "compile", request });
  } catch (error) {
    throw contextFailure(error);
  }
}

export function numberOf(id) {
  return Number($(id).value);
}

// What each reason a source was left out for means to the person, and
// what to do about it.
const LEFT_OUT_BECAUSE = {
  source_memory_budget: "the range has more than 1 MiB of output, or its text does once escaped; choose fewer events",
  context_budget: "its text is more than the budget under Limits (the smaller of the byte budget and the token allowance); choose fewer events or raise it",
  scan_budget: "a context reads a recording's file up to 64 MiB, and 256 MiB of files a compile",
  no_output: "these events hold no output",
  range_unavailable: "the recording does not hold these events",
  source_unavailable: "the source can no longer be read",
};

// A compiled context: each item's redacted text under its citation, then
// what was left out and why.
export function showContext(output, answer) {
  output.replaceChildren();
  const preview = answer && answer.preview;
  if (!preview || typeof preview !== "object") return showIn(output, answer);
  const contextId = findMember(preview, "context_id");
  if (typeof contextId === "string") shownContext.id = contextId;
  const head = document.createElement("div");
  head.className = "meta";
  head.textContent = "Context " + (contextId ? contextId.slice(0, 12) + "\u2026" : "") + " \u00b7 " + byteSize(preview.content_bytes) +
    " \u00b7 up to " + preview.token_upper_estimate + " tokens";
  output.append(head);
  (preview.items || []).forEach((item, index) => {
    const block = document.createElement("div");
    block.className = "item";
    const citation = document.createElement("div");
    citation.className = "meta";
    const masked = item.redaction && Array.isArray(item.redaction.masked_spans) ? item.redaction.masked_spans.length : 0;
    citation.textContent = "[" + (index + 1) + "] " + citationText(item.citation) + (item.redaction ? " \u00b7 redacted (" + masked + " masked)" : "");
    const text = document.createElement("pre");
    text.textContent = item.text;
    block.append(citation, text);
    output.append(block);
  });
  for (const exclusion of preview.exclusions || []) {
    const line = document.createElement("div");
    line.className = "meta";
    const reason = String(exclusion.reason);
    line.textContent = "Left out: " + citationText(exclusion.source) + " (" + reason.replaceAll("_", " ") + ")" +
      (LEFT_OUT_BECAUSE[reason] ? ": " + LEFT_OUT_BECAUSE[reason] : "");
    output.append(line);
  }
}

export function citationText(citation) {
  if (!citation || typeof citation !== "object") return String(citation);
  if (citation.command_recording) return "command " + citationText(citation.command_recording);
  if (citation.first_event !== undefined) {
    const name = citation.recording_id ? "recording " + citation.recording_id.slice(0, 8) + " " : "";
    // Its offsets are places in the session's whole output stream, which
    // counts output the recording never held (a gap before it started):
    // shown, they read as the size of a range they are not.
    const exit = typeof citation.reported_exit_status === "number" ? ", exit " + citation.reported_exit_status : "";
    return name + "events " + citation.first_event + "\u2013" + citation.last_event + exit;
  }
  if (citation.document_id) return "document " + (citation.name || citation.document_id.slice(0, 12)) + (citation.first_line ? " lines " + citation.first_line + "\u2013" + citation.last_line : "");
  if (citation.live_capture_id) return "live output";
  return Object.entries(citation).map(([name, value]) => name + " " + (typeof value === "object" ? JSON.stringify(value) : value)).join(", ");
}
