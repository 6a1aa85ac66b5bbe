// A compiled context as the panel shows it (its items under their
// citations, what was left out and why), and the newest context shown,
// which the Context page's inference journey reviews: a hit shown as
// context on the Recordings page is the one reviewed next.

import { $ } from "./refusals.js";
import { findMember, showIn } from "./panel.js";
import { byteSize } from "./recording_list.js";

// The newest context shown.
export const shownContext = { id: null };

export function numberOf(id) {
  return Number($(id).value);
}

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
    line.textContent = "Left out: " + citationText(exclusion.source) + " (" + String(exclusion.reason).replaceAll("_", " ") + ")";
    output.append(line);
  }
}

export function citationText(citation) {
  if (!citation || typeof citation !== "object") return String(citation);
  if (citation.command_recording) return "command " + citationText(citation.command_recording);
  if (citation.first_event !== undefined) {
    const name = citation.recording_id ? "recording " + citation.recording_id.slice(0, 8) + " " : "";
    const bytes = citation.start_offset !== undefined ? ", bytes " + citation.start_offset + "\u2013" + citation.end_offset : "";
    const exit = typeof citation.reported_exit_status === "number" ? ", exit " + citation.reported_exit_status : "";
    return name + "events " + citation.first_event + "\u2013" + citation.last_event + bytes + exit;
  }
  if (citation.document_id) return "document " + (citation.name || citation.document_id.slice(0, 12)) + (citation.first_line ? " lines " + citation.first_line + "\u2013" + citation.last_line : "");
  if (citation.live_capture_id) return "live output";
  return Object.entries(citation).map(([name, value]) => name + " " + (typeof value === "object" ? JSON.stringify(value) : value)).join(", ");
}
