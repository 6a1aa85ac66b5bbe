// The account: the saved sign-in restored at start, the sign-in and
// workspace screens, the account menu, the system keyring's trouble, and
// the device and session identities a terminal starts under. The window's
// other screens are not this module's: whoever shows them listens for the
// screen being shown (`onScreen`).

import { $, act, clearRefusal, errorText, refuse } from "./refusals.js";
import { API_ORIGIN, apiFailure, apiRequest, userOf } from "./bridge.js";

// ---- Account and workspace ----------------------------------------------------------

// `refused`: the core refused the kept tenant and workspace at this start.
// `unchecked`: the sentence of a start whose kept sign-in could not be
// checked ("" otherwise).
export const account = { user: null, tenant: "", workspace: "", refused: false, unchecked: "" };
// The sign-in checks of this run that ended in no answer about the sign-in:
// whether the API was out of reach at the last one, how many, and when the
// last ended, so that a Retry is seen to have asked.
const uncheckedAsks = { unreachable: true, count: 0, at: null };
const stored = { tenant: "tessaline.tenant", workspace: "tessaline.workspace", used: "tessaline.workspaces" };
account.tenant = localStorage.getItem(stored.tenant) || "";
account.workspace = localStorage.getItem(stored.workspace) || "";

// One enrolment per workspace for the window's life; each terminal gets a
// session of its own, since a session identity starts one terminal only.
const devices = new Map();

export function scope() {
  return { tenant_id: account.tenant, workspace_id: account.workspace };
}

// The two forms that choose the tenant and workspace: the workspace screen
// and the account menu's.
const workspaceScreenIds = {
  form: "workspace-form", button: "workspace-continue", tenant: "tenant-id", workspace: "workspace-id", recent: "workspace-recent", label: "Choose workspace",
};
const accountMenuIds = {
  form: "account-workspace-form", button: "account-save", tenant: "account-tenant", workspace: "account-workspace", recent: "account-recent", label: "Change workspace",
};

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

// "Used before" as the page's own buttons under the fields, never a
// <datalist>: WebKitGTK's suggestion popup takes the Enter that would
// submit the form. A button fills both fields with its pair.
function offerWorkspaces() {
  const list = usedWorkspaces();
  for (const ids of [workspaceScreenIds, accountMenuIds]) {
    const holder = $(ids.recent);
    const pairs = list.map((entry) => {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "secondary";
      button.textContent = entry.tenant + " / " + entry.workspace;
      button.addEventListener("click", () => {
        $(ids.tenant).value = entry.tenant;
        $(ids.workspace).value = entry.workspace;
        clearRefusal($(ids.workspace), ids.label);
        $(ids.button).focus();
      });
      return button;
    });
    holder.replaceChildren(...(pairs.length ? [document.createTextNode("Used before:"), ...pairs] : []));
    holder.hidden = pairs.length === 0;
  }
}

// The core's own answer on a tenant and workspace, null when it takes them.
// Only two of its sentences refuse the pair itself: its read of the
// workspace refuses, before any request, the ids it would refuse every
// terminal, and after asking the service a workspace it does not know.
// Any other sentence (the service unreachable, a server error) is about
// the way there, and says nothing of the pair. The page keeps no copy of
// the rule that refuses ids.
const kPairRefusals = ["Invalid terminal scope.", "Terminal workspace is unavailable."];

async function workspaceRefusal(tenant, workspace) {
  try {
    await Ipc.invoke("terminal_host", { origin: API_ORIGIN, scope: { tenant_id: tenant, workspace_id: workspace } });
    return null;
  } catch (error) {
    const sentence = errorText(error);
    return { sentence, refused: kPairRefusals.includes(sentence) };
  }
}

// The core's sentence does not say which of the two ids it refuses: the
// refusal names both fields, under them. A failure on the way is said in
// the core's own words, and the person may try again.
function workspaceFailure(answer) {
  return new Error(answer.refused ? "Tenant or workspace refused: " + answer.sentence : answer.sentence);
}

// Nothing is kept, nor offered again under "Used before", until the core
// takes the pair.
async function chooseWorkspace(tenant, workspace) {
  tenant = tenant.trim();
  workspace = workspace.trim();
  if (!tenant || !workspace) throw new Error("Enter a tenant and a workspace.");
  const answer = await workspaceRefusal(tenant, workspace);
  if (answer !== null) throw workspaceFailure(answer);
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
// back with the core's sentence and the kept values in its fields, this
// once, and the pair is kept no more, neither as the choice nor under
// "Used before". A terminal that failed for another reason leaves the pair
// as it is: its notice says why. True when the pair was refused.
export async function workspaceRefusedAtStart() {
  const { tenant, workspace } = account;
  const answer = await workspaceRefusal(tenant, workspace);
  if (answer === null || !answer.refused || tenant !== account.tenant || workspace !== account.workspace) return false;
  localStorage.setItem(stored.used, JSON.stringify(usedWorkspaces().filter((entry) => entry.tenant !== tenant || entry.workspace !== workspace)));
  localStorage.removeItem(stored.tenant);
  localStorage.removeItem(stored.workspace);
  account.refused = true;
  showScreen();
  refuse($("workspace-id"), workspaceScreenIds.label, workspaceFailure(answer));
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
  const unchecked = !signedIn && !!account.unchecked;
  $("starting").hidden = true;
  $("sign-in-check-screen").hidden = !unchecked;
  $("sign-in-check-sentence").textContent = unchecked ? account.unchecked : "";
  showUncheckedAsks(unchecked);
  $("sign-in-screen").hidden = signedIn || unchecked;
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
  if (unchecked) $("sign-in-check-retry").focus();
  for (const listener of screenListeners) listener(!$("app").hidden);
}

// The window cannot tell whether a sign-in is kept: the core restores a
// kept one inside the check's own request, which is what failed. So the
// card says what it knows: what the check met, and when it last ended.
function showUncheckedAsks(unchecked) {
  const met = uncheckedAsks.unreachable ? "The hosted API could not be asked whether you are signed in." :
    "The hosted API's answer does not say whether you are signed in.";
  $("sign-in-check-asks").textContent = unchecked ? met + " A kept sign-in, if there is one, stays kept: Retry asks again." : "";
  const at = uncheckedAsks.at ? uncheckedAsks.at.toLocaleTimeString([], { hour12: false }) : "";
  $("sign-in-check-when").textContent = unchecked && at ?
    "Answered at " + at + (uncheckedAsks.count > 1 ? " (asked " + uncheckedAsks.count + " times)." : ".") : "";
}

function checkedWithoutAnswer(sentence, unreachable) {
  account.unchecked = sentence;
  uncheckedAsks.unreachable = unreachable;
  uncheckedAsks.count += 1;
  uncheckedAsks.at = new Date();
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
// sign-in for this call, so nothing else may reach the API before it. Only
// the service's own end of the session (a 401; the core then forgets the
// saved sign-in) asks for a sign-in: a service out of reach or answering
// otherwise says so and offers to ask again, since the core keeps the
// saved sign-in through it and a person who was signed in still is.
export async function restoreSignIn(retried = false) {
  account.unchecked = "";
  let response;
  try {
    response = await apiRequest("GET", "/api/auth/me");
  } catch (error) {
    if (isCredentialStoreTrouble(errorText(error))) {
      showScreen();
      showKeyringTrouble(errorText(error), retried);
    } else {
      checkedWithoutAnswer(errorText(error), true);
      showScreen();
    }
    return;
  }
  if (response.status === 200) account.user = userOf(response, { id: "you" });
  else if (response.status !== 401) checkedWithoutAnswer("The hosted API answered the sign-in check (GET /api/auth/me) with status " + response.status + ".", false);
  $("keyring-trouble").hidden = true;
  showScreen();
}

$("sign-in-check-retry").addEventListener("click", async () => {
  const button = $("sign-in-check-retry");
  button.disabled = true;
  try {
    await restoreSignIn();
  } finally {
    button.disabled = false;
  }
});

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
// both, until either field is changed. `chosen` runs once the pair is kept.
function onWorkspaceForm(ids, chosen = () => {}) {
  for (const field of [ids.tenant, ids.workspace]) $(field).addEventListener("input", () => clearRefusal($(ids.workspace), ids.label));
  $(ids.form).addEventListener("submit", (event) => {
    event.preventDefault();
    const button = $(ids.button);
    button.disabled = true;
    act($(ids.workspace), ids.label, async () => {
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

onWorkspaceForm(workspaceScreenIds);

$("account-button").addEventListener("click", (event) => {
  event.stopPropagation();
  $("account-menu").hidden = !$("account-menu").hidden;
});
$("account-menu").addEventListener("click", (event) => event.stopPropagation());

// New terminals use the new workspace; open ones keep the session they have.
onWorkspaceForm(accountMenuIds, () => {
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
