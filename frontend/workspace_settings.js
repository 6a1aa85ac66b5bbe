// The settings' workspace part: the terminal host's figures beside the
// terminal's own limits (sessions open and the most it allows), and the
// workspace's synchronised policy with "Sync now". The context actions
// synchronise the policy themselves when they need it; this shows the
// state a synchronisation answered and lets a person refresh it.

import { $, act } from "./refusals.js";
import { scope } from "./account.js";
import { API_ORIGIN } from "./bridge.js";

function showHost() {
  return act($("setting-host"), "Terminal sessions", async () => {
    const host = await Ipc.invoke("terminal_host", { origin: API_ORIGIN, scope: scope() });
    const here = Array.isArray(host.sessions) ? host.sessions.length : 0;
    $("setting-host").textContent = "Terminal sessions: " + host.session_count + " open of at most " + host.max_sessions +
      " on this device (" + here + " in this workspace).";
  });
}

$("settings-toggle").addEventListener("click", () => showHost());

// Both times of the policy line in the locale's one clock.
function expiry(seconds) {
  return typeof seconds === "number" && seconds > 0 ? new Date(seconds * 1000).toLocaleString() : "unknown";
}

// What each outcome code of a synchronisation means; any other code is a
// failure of the policy bundle's own verification.
const kPolicyStates = {
  policy_current: "The workspace's policy is verified and in force",
  policy_expired: "The workspace's policy has expired and is no longer used",
  policy_not_active: "The workspace's policy is verified but not active yet",
  policy_missing: "The workspace has no current policy",
  missing_bundle: "The workspace's policy is current, but its bundle did not come with it",
  policy_revoked: "The workspace's policy was revoked",
  device_unavailable: "This device is not active in the workspace, so its policy is not used",
  bundle_sync_mismatch: "The workspace's policy bundle does not match its synchronisation record",
};

// The synchronisation's answer as a sentence; the core's code and the
// figures behind it follow as a detail.
function policySentence(receipt) {
  const state = kPolicyStates[receipt.code] || "The workspace's policy bundle failed its verification";
  const usable = receipt.usable_policy ? "; the context actions may use it until " + expiry(receipt.expires_at) : "; the context actions cannot use it";
  return state + " (revision " + receipt.revision + ", trust version " + receipt.trust_version + ")" + usable +
    ". Synchronised at " + new Date().toLocaleTimeString() + ".";
}

$("policy-sync").addEventListener("click", () =>
  act($("policy-sync"), "Sync now", async () => {
    const receipt = await Ipc.invoke("terminal_policy_sync", { origin: API_ORIGIN, scope: scope() });
    $("policy-state").textContent = policySentence(receipt);
    $("policy-detail").textContent = "Code " + receipt.code + (receipt.bundle_digest ? " \u00b7 bundle " + receipt.bundle_digest : "");
    $("policy-detail").hidden = false;
  }));
