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

function expiry(seconds) {
  return typeof seconds === "number" && seconds > 0 ? new Date(seconds * 1000).toLocaleString() : "unknown";
}

$("policy-sync").addEventListener("click", () =>
  act($("policy-sync"), "Sync now", async () => {
    const receipt = await Ipc.invoke("terminal_policy_sync", { origin: API_ORIGIN, scope: scope() });
    $("policy-state").textContent = receipt.code + " \u00b7 revision " + receipt.revision + " \u00b7 trust version " + receipt.trust_version +
      " \u00b7 " + (receipt.usable_policy ? "usable" : "not usable") + " until " + expiry(receipt.expires_at) +
      (receipt.bundle_digest ? " \u00b7 bundle " + receipt.bundle_digest : "") + " \u00b7 synchronised " + new Date().toLocaleTimeString([], { hour12: false });
  }));
