// The side panel's Local AI page: the local runtime's setup and the review
// of a terminal's output by it.

import { $, act } from "./refusals.js";
import { contextAction, findMember, needTab, registerPage } from "./panel.js";
import { showAnswer } from "./answers.js";
import { active } from "./terminals.js";

// The local AI review's ticket; the terminals whose setup this window
// prepared (Read setup follows it).
const localAi = { ticket: null, prepared: new Set() };

// ---- Local AI -------------------------------------------------------------------------------------

// Said once, before the user starts: what this platform lacks. The steps it
// can take are offered in their order; the review's own steps, which stop
// at the runtime's owner check here, are folded away under that note rather
// than offered to refuse one by one.
function showLocalPlatform() {
  $("local-platform").textContent = TESSALINE_LOCAL_AI_VALIDATED
    ? "This platform has no model runtime that Tessaline itself owns and starts, so a local review cannot run here; " +
      "the setup steps below still can. For a local model, use the Assistant page with Ollama (scripts/run starts a " +
      "canned one on 127.0.0.1:11434 when none runs there)."
    : "This build does not validate the app's own local AI runtime, so local setup, start, review and send stop with \u201cLocal AI validation is not configured in this build.\u201d";
  $("local-review-note").textContent = "Each of these needs the runtime Tessaline owns, which this platform lacks: they stop at its owner check.";
  showSetupSteps();
}

function showSetupSteps() {
  const tab = active();
  const prepared = !!(tab && localAi.prepared.has(tab));
  $("local-setup-read").disabled = !prepared;
  $("local-setup-read").title = prepared ? "" : "Prepare setup first";
}

registerPage("local-ai", { show: () => showLocalPlatform(), follow: () => showSetupSteps() });

// A step whose answer is read as `shape` (see answers.js).
function localStep(button, label, build, shape = "local") {
  return act(button, label, async () => {
    const tab = needTab();
    const answer = await contextAction(tab.reference, build(tab));
    showAnswer($("local-output"), shape, answer);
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

$("local-setup-read").addEventListener("click", () =>
  localStep($("local-setup-read"), "Read setup", (tab) => ({ kind: "read_local_ai_setup", attachment_id: tab.attachmentId }), "local-setup"));
$("local-setup-prepare").addEventListener("click", async () => {
  const tab = active();
  if (await localStep($("local-setup-prepare"), "Prepare setup", (target) => ({ kind: "prepare_local_ai_setup", attachment_id: target.attachmentId }), "local-setup")) {
    localAi.prepared.add(tab);
    showSetupSteps();
  }
});
$("local-select").addEventListener("click", () => live($("local-select"), "Select terminal", "select", true, false));
$("local-start").addEventListener("click", () => live($("local-start"), "Start runtime", "start", true, false));
$("local-disable").addEventListener("click", async () => {
  if (await live($("local-disable"), "Disable", "disable", false, false)) localAi.ticket = null;
});
$("local-review").addEventListener("click", async () => {
  const answer = await live($("local-review"), "Review output", "review", true, false);
  const ticket = findMember(answer, "ticket");
  if (ticket) localAi.ticket = ticket;
});
$("local-send").addEventListener("click", () => live($("local-send"), "Send request", "send", true, true));
$("local-freshness").addEventListener("click", () => live($("local-freshness"), "New output?", "freshness", false, true));
$("local-cancel").addEventListener("click", async () => {
  if (await live($("local-cancel"), "Cancel request", "cancel", false, true)) localAi.ticket = null;
});
