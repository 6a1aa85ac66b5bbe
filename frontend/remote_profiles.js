// The side panel's Remote page: the workspace's saved remote connection
// profiles (listed, saved after the core's own approval dialog, removed)
// and a connection started from one, which on this platform ends at the
// core's sentence, shown beside the profile it was started from.

import { $, act } from "./refusals.js";
import { API_ORIGIN } from "./bridge.js";
import { registerPage, uuid } from "./panel.js";
import { account, newSessionReference } from "./account.js";

function profilesCall(operation, extra = {}) {
  return Ipc.invoke("terminal_remote_profiles", {
    origin: API_ORIGIN,
    scope: { tenant_id: account.tenant, workspace_id: account.workspace },
    operation,
    ...extra,
  });
}

// The route a profile takes, as a person reads it.
function route(profile) {
  const target = profile.mode === "ssm"
    ? "Session Manager on " + profile.instance_id + " (" + profile.region + ")"
    : "SSH " + profile.user + "@" + profile.host + ":" + profile.port + (profile.mode === "aws_ssh" ? " through " + profile.instance_id : "");
  return target + (profile.transport === "tailscale" ? " \u00b7 Tailscale " + profile.tailnet : "");
}

function lineButton(text, className) {
  const control = document.createElement("button");
  control.type = "button";
  control.className = "secondary " + className;
  control.textContent = text;
  return control;
}

// Every answer of the command is the list as it now stands: a line a
// profile, whose refusals show under its buttons.
function showProfiles(list) {
  const lines = (Array.isArray(list) ? list : []).map((profile) => {
    const line = document.createElement("div");
    line.className = "item remote-profile";
    line.dataset.remoteId = profile.id;
    const name = document.createElement("div");
    name.className = "remote-name";
    name.textContent = profile.label;
    const where = document.createElement("div");
    where.className = "meta remote-route";
    where.textContent = route(profile);
    const connect = lineButton("Connect", "remote-connect");
    const remove = lineButton("Remove", "remote-remove");
    // The start needs a session of its own, as a tab's does; here it ends
    // at the platform's sentence, beside this profile.
    connect.addEventListener("click", () => act(connect, "Connect", async () => {
      const reference = await newSessionReference();
      await Ipc.invoke("terminal_start", { reference, size: { cols: 80, rows: 24 }, remoteId: profile.id });
    }));
    remove.addEventListener("click", () => act(remove, "Remove", async () => showProfiles(await profilesCall("remove", { id: profile.id }))));
    const controls = document.createElement("div");
    controls.className = "row";
    controls.append(connect, remove);
    line.append(name, where, controls);
    return line;
  });
  $("remote-list").replaceChildren(...lines);
  if (lines.length === 0) $("remote-list").textContent = "No saved profiles: save one below.";
}

function listProfiles() {
  return act($("remote-refresh"), "Remote profiles", async () => showProfiles(await profilesCall("list")));
}

// The fields a kind of profile does not use are hidden and sent empty, as
// the core requires.
function showModeFields() {
  const mode = $("remote-mode").value;
  for (const row of $("remote-form").querySelectorAll("[data-modes]")) row.hidden = !row.dataset.modes.split(" ").includes(mode);
  const tailscale = $("remote-transport").value === "tailscale";
  $("remote-tailnet").disabled = !tailscale;
  $("remote-peer").disabled = !tailscale;
}

function formProfile() {
  const mode = $("remote-mode").value;
  const aws = mode !== "ssh";
  const device = mode !== "ssm";
  const tailscale = $("remote-transport").value === "tailscale";
  const value = (id, used) => (used ? $(id).value.trim() : "");
  return {
    id: uuid(),
    label: $("remote-label").value.trim(),
    mode,
    aws_profile: value("remote-aws-profile", aws),
    region: value("remote-region", aws),
    instance_id: value("remote-instance", aws),
    jump_user: value("remote-jump-user", mode === "aws_ssh"),
    host: value("remote-host", device),
    user: value("remote-user", device),
    port: device ? Number($("remote-port").value) : 0,
    transport: $("remote-transport").value,
    tailnet: value("remote-tailnet", tailscale),
    peer_id: value("remote-peer", tailscale),
  };
}

$("remote-mode").addEventListener("change", showModeFields);
$("remote-transport").addEventListener("change", showModeFields);
$("remote-refresh").addEventListener("click", () => listProfiles());
$("remote-save").addEventListener("click", () =>
  act($("remote-save"), "Save profile", async () => {
    showProfiles(await profilesCall("save", { profile: formProfile() }));
    $("remote-label").value = "";
  }));

registerPage("remote", {
  show: () => {
    showModeFields();
    listProfiles();
  },
});
