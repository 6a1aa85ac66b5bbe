// The account: the saved sign-in restored at start, the sign-in and
// workspace screens, the account menu, the system keyring's trouble, and
// the device and session identities a terminal starts under. The window's
// other screens are not this module's: whoever shows them listens for the
// screen being shown (`onScreen`).

import { $, act, errorText, refuse } from "./refusals.js";
import { API_ORIGIN, apiFailure, apiRequest, userOf } from "./bridge.js";

// ---- Account and workspace ----------------------------------------------------------

// `refused`: the core refused the kept tenant and workspace at this start.
export const account = { user: null, tenant: "", workspace: "", refused: false };
const stored = { tenant: "tessaline.tenant", workspace: "tessaline.workspace", used: "tessaline.workspaces" };
account.tenant = localStorage.getItem(stored.tenant) || "";
account.workspace = localStorage.getItem(stored.workspace) || "";

// One enrolment per workspace for the window's life; each terminal gets a
// session of its own, since a session identity starts one terminal only.
const devices = new Map();

export function scope() {
  return { tenant_id: account.tenant, workspace_id: account.workspace };
}

// The tenants and workspaces used before, newest first, offered as
// suggestions on the first screen and in the account menu.
const kMostRemembered = 10;

function usedWorkspaces() {
  try {
    const list = JSON.parse(localStorage.getItem(stored.used) || "[]");
    return Array.isArray(list) ? list.filter((entry) => entry && typeof entry.tenant === "string" && typeof entry.workspace === "string") : [];
  } catch (error) {
    return [];
  }
}

function rememberWorkspace(tenant, workspace) {
  const list = usedWorkspaces().filter((entry) => entry.tenant !== tenant || entry.workspace !== workspace);
  list.unshift({ tenant, workspace });
  localStorage.setItem(stored.used, JSON.stringify(list.slice(0, kMostRemembered)));
}

function offerWorkspaces() {
  const list = usedWorkspaces();
  const options = (values) => [...new Set(values)].map((value) => {
    const option = document.createElement("option");
    option.value = value;
    return option;
  });
  $("tenant-options").replaceChildren(...options(list.map((entry) => entry.tenant)));
  $("workspace-options").replaceChildren(...options(list.map((entry) => entry.workspace)));
  $("workspace-recent").hidden = list.length === 0;
  $("workspace-recent").textContent = list.length ? "Used before: " + list.map((entry) => entry.tenant + " / " + entry.workspace).join(", ") : "";
}

// The core's own answer on a tenant and workspace, null when it takes them:
// its read of the workspace refuses, before any request, the ids it would
// refuse every terminal, and after asking the service a workspace it does
// not know. The page keeps no copy of that rule.
async function workspaceRefusal(tenant, workspace) {
  try {
    await Ipc.invoke("terminal_host", { origin: API_ORIGIN, scope: { tenant_id: tenant, workspace_id: workspace } });
    return null;
  } catch (error) {
    return errorText(error);
  }
}

// The core's sentence does not say which of the two ids it refuses: the
// refusal names both fields, under them.
function workspaceRefused(sentence) {
  return new Error("Tenant or workspace refused: " + sentence);
}

// Nothing is kept, nor offered again under "Used before", until the core
// takes the pair.
async function chooseWorkspace(tenant, workspace) {
  tenant = tenant.trim();
  workspace = workspace.trim();
  if (!tenant || !workspace) throw new Error("Enter a tenant and a workspace.");
  const refused = await workspaceRefusal(tenant, workspace);
  if (refused !== null) throw workspaceRefused(refused);
  if (tenant !== account.tenant || workspace !== account.workspace) devices.clear();
  account.tenant = tenant;
  account.workspace = workspace;
  account.refused = false;
  localStorage.setItem(stored.tenant, tenant);
  localStorage.setItem(stored.workspace, workspace);
  rememberWorkspace(tenant, workspace);
}

// A tenant and workspace kept from an older run, asked again once a
// terminal could not start with them: where the core refuses the pair
// itself, every terminal would be refused, so the workspace screen comes
// back with the core's sentence and the kept values in its fields, and the
// pair leaves "Used before". True when it did.
export async function workspaceRefusedAtStart() {
  const { tenant, workspace } = account;
  const refused = await workspaceRefusal(tenant, workspace);
  if (refused === null || tenant !== account.tenant || workspace !== account.workspace) return false;
  localStorage.setItem(stored.used, JSON.stringify(usedWorkspaces().filter((entry) => entry.tenant !== tenant || entry.workspace !== workspace)));
  account.refused = true;
  showScreen();
  refuse($("workspace-id"), "Choose workspace", workspaceRefused(refused));
  return true;
}

// What shows the window's own screen once the account's screens have been
// settled: called with whether the window (#app) is shown.
const screenListeners = [];

export function onScreen(listener) {
  screenListeners.push(listener);
}

export function showScreen() {
  const signedIn = !!account.user;
  const chosen = !!(account.tenant && account.workspace) && !account.refused;
  $("starting").hidden = true;
  $("sign-in-screen").hidden = signedIn;
  $("workspace-screen").hidden = !signedIn || chosen;
  $("app").hidden = !signedIn || !chosen;
  const name = signedIn ? account.user.email || account.user.id || "you" : "";
  $("account-button").textContent = name + " \u25be";
  $("account-email").textContent = signedIn ? "Signed in as " + name + " at " + API_ORIGIN : "";
  $("account-tenant").value = account.tenant;
  $("account-workspace").value = account.workspace;
  $("tenant-id").value = account.tenant;
  $("workspace-id").value = account.workspace;
  $("sign-in-origin").textContent = "Account at " + API_ORIGIN;
  offerWorkspaces();
  if (!$("sign-in-screen").hidden) $("email").focus();
  if (!$("workspace-screen").hidden) $("tenant-id").focus();
  for (const listener of screenListeners) listener(!$("app").hidden);
}

// ---- The system keyring ------------------------------------------------------------

// The sign-in and this computer's device keys live in the Secret Service; the
// core's sentences about it all name the system credential store.
export function isCredentialStoreTrouble(sentence) {
  return /system credential store|OS credential store/.test(sentence);
}

// Tessaline opens the keyring once, at its first use in a run, and keeps
// the outcome for the whole run: a keyring started or unlocked later is
// only found by starting the program again, so that is what is asked.
// The core's sentences say "OS credential store" and "retry": the page's
// words name the same store and say what a retry is here.
export const KEYRING_TROUBLE = "Tessaline keeps your sign-in and this computer's device keys in the system keyring " +
  "(the OS credential store: the Secret Service, such as gnome-keyring), and it is not running, is locked, or has " +
  "no default keyring and cannot make one. Start or unlock your keyring, or give it a default keyring (see " +
  "Troubleshooting in the README), then close Tessaline and start it again to retry: it opens the keyring once, " +
  "when it starts, and a keyring that comes up later is not seen until then.";

// Retry asks the core once more, which restores a saved sign-in only where
// the keyring itself opened at start and a single read failed; the same
// trouble again is said as such, with the warning kept.
const KEYRING_STILL = "Asked again: the keyring is still out of reach in this run. Start Tessaline again once it is unlocked.";

function showKeyringTrouble(sentence, retried) {
  $("keyring-trouble-text").textContent = KEYRING_TROUBLE + " Meanwhile you can sign in below for this run only.";
  $("keyring-trouble-sentence").textContent = retried ? KEYRING_STILL + " (" + sentence + ")" : sentence;
  $("keyring-trouble").hidden = false;
}

function showSessionNote(text) {
  $("session-note-text").textContent = text;
  $("session-note").hidden = !text;
}

$("session-note-close").addEventListener("click", () => showSessionNote(""));

$("keyring-retry").addEventListener("click", () => {
  $("keyring-trouble").hidden = true;
  restoreSignIn(true);
});

// The first hosted-API call of the window: the bridge restores the saved
// sign-in for this call, so nothing else may reach the API before it.
export async function restoreSignIn(retried = false) {
  try {
    const response = await apiRequest("GET", "/api/auth/me");
    if (response.status === 200) account.user = userOf(response, { id: "you" });
  } catch (error) {
    showScreen();
    if (isCredentialStoreTrouble(errorText(error))) showKeyringTrouble(errorText(error), retried);
    else refuse($("sign-in-button"), "Restoring the sign-in", error);
    return;
  }
  $("keyring-trouble").hidden = true;
  showScreen();
}

// The sign-in went through and only saving it in the keyring failed: the
// session is signed in for this run, so the user goes on, told it will not
// be remembered. The login's own reply was dropped; the account is asked.
const SIGN_IN_NOT_SAVED = "Signed in, but unable to save your session in the system credential store.";

async function continueUnsaved(error) {
  const response = await apiRequest("GET", "/api/auth/me");
  if (response.status !== 200) throw error;
  account.user = userOf(response, { id: "you" });
  $("keyring-trouble").hidden = true;
  showSessionNote("Signed in for this run only: the system keyring could not save the sign-in, so it will not " +
    "be remembered and you will sign in again at the next start. Terminals need the keyring too, for their " +
    "device keys: if a terminal is refused, unlock the keyring (see Troubleshooting in the README), then close " +
    "Tessaline and start it again to retry.");
  showScreen();
}

// Signed in, the form is not offered: a sign-in sent now with a wrong
// password would end the session and every terminal with it.
$("sign-in-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const button = $("sign-in-button");
  act(button, "Sign in", async () => {
    if (account.user) throw new Error("You are signed in already; sign out first.");
    const email = $("email").value;
    const password = $("password").value;
    $("password").value = "";
    button.disabled = true;
    let response;
    try {
      response = await apiRequest("POST", "/api/auth/login", { email, password });
    } catch (error) {
      if (errorText(error) !== SIGN_IN_NOT_SAVED) throw error;
      return await continueUnsaved(error);
    } finally {
      button.disabled = false;
    }
    if (response.status !== 200) throw new Error(apiFailure(response));
    account.user = userOf(response, { email });
    $("keyring-trouble").hidden = true;
    showScreen();
  });
});

// A form that chooses the tenant and workspace: its button waits while the
// core is asked, and a refusal stands under the workspace field, naming
// both. `chosen` runs once the pair is kept.
function onWorkspaceForm(ids, label, chosen = () => {}) {
  $(ids.form).addEventListener("submit", (event) => {
    event.preventDefault();
    const button = $(ids.button);
    button.disabled = true;
    act($(ids.workspace), label, async () => {
      try {
        await chooseWorkspace($(ids.tenant).value, $(ids.workspace).value);
      } finally {
        button.disabled = false;
      }
      chosen();
      showScreen();
    });
  });
}

onWorkspaceForm({ form: "workspace-form", button: "workspace-continue", tenant: "tenant-id", workspace: "workspace-id" }, "Choose workspace");

$("account-button").addEventListener("click", (event) => {
  event.stopPropagation();
  $("account-menu").hidden = !$("account-menu").hidden;
});
$("account-menu").addEventListener("click", (event) => event.stopPropagation());

// New terminals use the new workspace; open ones keep the session they have.
onWorkspaceForm({ form: "account-workspace-form", button: "account-save", tenant: "account-tenant", workspace: "account-workspace" }, "Change workspace", () => {
  $("account-menu").hidden = true;
});

// The account's part of a sign-out: the hosted session ends and this
// window forgets the account and its device enrolments.
export async function signOut() {
  await apiRequest("POST", "/api/auth/logout", {});
  account.user = null;
  showSessionNote("");
  devices.clear();
  $("account-menu").hidden = true;
}

// ---- Device and session identities -------------------------------------------------

function pick(value, ...names) {
  for (const name of names) if (value && typeof value[name] === "string") return value[name];
  return undefined;
}

async function deviceId() {
  const key = account.tenant + "\n" + account.workspace;
  if (!devices.has(key)) {
    devices.set(key, Ipc.invoke("terminal_enroll_device", { origin: API_ORIGIN, scope: scope() }).then((answer) => {
      const device = pick(answer, "device_id", "deviceId");
      if (!device) throw new Error("The device enrolment named no device.");
      return device;
    }));
  }
  try {
    return await devices.get(key);
  } catch (error) {
    devices.delete(key);
    throw error;
  }
}

export async function newSessionReference() {
  const device = await deviceId();
  const answer = await Ipc.invoke("terminal_register_session", { origin: API_ORIGIN, scope: scope(), deviceId: device });
  const session = pick(answer, "session_id", "sessionId");
  if (!session) throw new Error("The session registration named no session.");
  return { origin: API_ORIGIN, scope: scope(), device_id: device, session_id: session };
}
