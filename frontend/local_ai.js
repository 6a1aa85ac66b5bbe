// The side panel's Local AI page: the local runtime's setup and the review
// of a terminal's output by it.

import { $, act } from "./refusals.js";
import { contextAction, findMember, needTab, registerPage, showIn } from "./panel.js";
import { active } from "./terminals.js";

// The local AI review's ticket and the live capture it made, with its tab.
export const localAi = { ticket: null, live: null };

// ---- Local AI -------------------------------------------------------------------------------------

// Said before the user starts: where the local journey ends on this platform.
function showLocalPlatform() {
  $("local-platform").textContent = TESSALINE_LOCAL_AI_VALIDATED
    ? "Local AI review needs a model runtime that Tessaline itself owns and starts, which this platform does not have: " +
      "Start runtime, Review output and Send stop at its owner check. For a local model, use the Assistant page's " +
      "Ollama connection (scripts/run starts a canned one on 127.0.0.1:11434 when none runs there)."
    : "This build does not validate the app's own local AI runtime, so local setup, start, review and send stop with \u201cLocal AI validation is not configured in this build.\u201d";
}

registerPage("local-ai", { show: () => showLocalPlatform() });

function localStep(button, label, build) {
  return act(button, label, async () => {
    const tab = needTab();
    const answer = await contextAction(tab.reference, build(tab));
    showIn($("local-output"), answer);
    return answer;
  });
}

function live(button, label, kind, withAttachment, withTicket) {
  return localStep(button, label, (tab) => {
    const action = { kind };
    if (withAttachment) action.attachment_id = tab.attachmentId;
    if (withTicket) {
      if (!localAi.ticket) throw new Error("Review the terminal's output first.");
      action.ticket = localAi.ticket;
    }
    return { kind: "local_ai", action };
  });
}

$("local-setup-read").addEventListener("click", () => localStep($("local-setup-read"), "Read setup", (tab) => ({ kind: "read_local_ai_setup", attachment_id: tab.attachmentId })));
$("local-setup-prepare").addEventListener("click", () => localStep($("local-setup-prepare"), "Prepare setup", (tab) => ({ kind: "prepare_local_ai_setup", attachment_id: tab.attachmentId })));
$("local-select").addEventListener("click", () => live($("local-select"), "Select terminal", "select", true, false));
$("local-start").addEventListener("click", () => live($("local-start"), "Start runtime", "start", true, false));
$("local-disable").addEventListener("click", async () => {
  if (await live($("local-disable"), "Disable", "disable", false, false)) localAi.ticket = null;
});
$("local-review").addEventListener("click", async () => {
  const answer = await live($("local-review"), "Review output", "review", true, false);
  const ticket = findMember(answer, "ticket");
  if (ticket) localAi.ticket = ticket;
  const captureId = findMember(answer, "live_capture_id");
  if (typeof captureId === "string") localAi.live = { tab: active(), id: captureId };
});
$("local-send").addEventListener("click", () => live($("local-send"), "Send request", "send", true, true));
$("local-freshness").addEventListener("click", () => live($("local-freshness"), "New output?", "freshness", false, true));
$("local-cancel").addEventListener("click", async () => {
  if (await live($("local-cancel"), "Cancel request", "cancel", false, true)) localAi.ticket = null;
});
