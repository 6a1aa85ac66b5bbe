// Injected by the desktop test into every frame of window "main". In the
// top frame it drives the real front end; in the probe sub-frame it tries
// the IPC and reports that it did. window.__selfTestPhase says which run
// this is: "first-use", "journeys", "no-keyring" and "services" (one run
// each; "services" with stand-in clients and an MCP server), or "sign-in"
// then "restart" (two runs of the program over the same data and keyring),
// or "sign-in", "record-then-close" twice and "dialog-then-close" twice (the
// test closes the window) and "closed-recordings" (whose clock the test moves
// on when asked), or "sign-in", "grab-then-close" and "start-then-close"
// (the test closes the window) and "closed-midway", or "kept-pair" runs
// (the test ends the program once a pair is kept), or "page-loads" (the
// test ends the program once the page has shown its first screen), or
// "held-loop" (the test ends the program once the window's loop is held).
(() => {
  "use strict";
  const handlers = (window.webkit && window.webkit.messageHandlers) || {};
  if (window.top !== window) {
    // The probe: an opaque-origin srcdoc frame. The shell's handler must not
    // be reachable from here, and a call posted to the page must be refused.
    const handlerVisible = !!handlers.tessaline;
    window.addEventListener("message", (event) => {
      const data = event.data;
      if (data && typeof data === "object" && "tessalineReply" in data) {
        parent.postMessage({ selfTestFrame: { answered: true } }, "*");
      }
    });
    parent.postMessage({ tessalineIpc: { id: "probe-1", cmd: "desktop_api_request", args: {} } }, "*");
    parent.postMessage({ selfTestFrame: { loaded: true, posted: true, origin: String(self.origin), handlerVisible } }, "*");
    return;
  }

  const test = handlers.tessalineSelfTest;
  if (!test) return;
  const phase = window.__selfTestPhase || "first-use";
  const native = (message) => test.postMessage(JSON.stringify(message));
  const log = (text) => native({ log: text });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const view = (id) => document.getElementById(id);
  // Every wait for a state is bounded as a hang detector, never as a speed
  // goal: a machine loaded far past its cores takes many times an idle
  // one's time over any step. The test bounds each run of the window as a
  // whole and says when that run ends (on the wall clock as it started,
  // read here against the page's monotonic clock, which the clock a phase
  // moves on leaves alone); a wait may take what is left of it, less a few
  // seconds to report what did not happen. The bound a step names is what
  // it needs on an idle machine many times over: a wait past it is logged
  // as slow, so a step that grew slow shows, and fails only as a hang.
  const runEnds = performance.now() + (window.__selfTestRunEndsAt ? window.__selfTestRunEndsAt - Date.now() : 60000) - 5000;
  const hung = () => performance.now() > runEnds;
  const inSeconds = (ms) => (ms / 1000).toFixed(1) + " s";
  // `unmet`, when given, says which part of the state is missing.
  async function until(what, predicate, timeoutMs, unmet) {
    const started = performance.now();
    for (;;) {
      noPageErrors();
      const value = predicate();
      const took = performance.now() - started;
      if (value) {
        if (took > timeoutMs) log("slow: " + what + " took " + inSeconds(took) + ", past the " + inSeconds(timeoutMs) + " an idle machine needs at most");
        return value;
      }
      if (hung()) throw new Error("timed out waiting for " + what + " (" + inSeconds(took) + ", until the run's limit)" + (unmet ? ": " + unmet() : ""));
      await sleep(50);
    }
  }
  async function screenshot(name) {
    const shot = await native({ screenshot: name });
    if (shot !== "true") throw new Error("the screenshot " + name + " was not written");
    log("screenshot " + name + " written");
  }
  const key = (name, ctrl = true, shift = true) => native({ key: name, ctrl, shift });

  // Any script error of the page fails the run: an uncaught exception, an
  // unhandled rejection or a console error, whichever control caused it.
  const pageErrors = [];
  window.addEventListener("error", (event) => pageErrors.push("uncaught " + (event.error && event.error.stack ? event.error.stack : event.message)));
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    pageErrors.push("unhandled rejection: " + (reason && reason.stack ? reason.stack : String(reason && reason.message ? reason.message : reason)));
  });
  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    pageErrors.push("console error: " + args.map(String).join(" "));
    consoleError(...args);
  };
  function noPageErrors() {
    if (pageErrors.length) throw new Error("the page had a script error: " + pageErrors.join(" / "));
  }

  // Every refusal the page shows now: beside a control or as a notice.
  const refusals = () => Array.from(document.querySelectorAll(".refusal .sentence"), (line) => line.textContent);
  // Every notice the page has shown, as it read when shown: a notice goes
  // by itself after a few seconds or at the person's next key, so what was
  // refused is read from here, not from the notices still standing.
  const noticesShown = [];
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) if (node.nodeType === Node.ELEMENT_NODE) noticesShown.push(node.textContent);
    }
  }).observe(view("notices"), { childList: true });
  const lastNotice = () => noticesShown[noticesShown.length - 1];
  const refusalBeside = (control) => control.refusal && control.refusal.isConnected && control.refusal.querySelector(".sentence").textContent;
  const lines = (tab) => tab.text().split("\n").map((line) => line.trim());
  const shows = (tab, wanted) => lines(tab).includes(wanted);
  // The recordings table once the newest listing asked for fills it: until
  // then its rows may be those of an earlier listing.
  const listed = () => view("recording-table").getAttribute("aria-busy") !== "true";
  const listedRows = (selector) => (listed() ? document.querySelectorAll("#recording-table tbody " + selector) : []);
  // Listings the table has finished filling. A stop's own state event can
  // say the recording ended before the stop is answered and the panel lists
  // again: until that listing is done the table is the one from before.
  let listingsDone = 0;
  new MutationObserver(() => {
    if (listed()) ++listingsDone;
  }).observe(view("recording-table"), { attributes: true, attributeFilter: ["aria-busy"] });
  async function stopAndList(tab) {
    const before = listingsDone;
    await clickFor("record-stop", "the recording to stop", () => !tab.recordingOpen());
    return until("the listing after the stop, with a row selected", () => listingsDone > before && listedRows("tr.selected[data-recording-id]")[0], 20000);
  }
  // Records `command` in `tab` until `marker` is a line of its output, then
  // stops: the row the panel selected after the stop and the tab's newest
  // recording as listed.
  // `whileOpen` runs once the output is shown, before the stop.
  async function recordIn(app, tab, command, marker, timeoutMs, whileOpen = async () => {}) {
    await clickFor("record-start", "the recording to start", () => tab.recordingOpen());
    await shellHasTheSize(tab, "the recording's terminal");
    await tab.type(command + "\r");
    await until(marker + " in the output", () => shows(tab, marker), timeoutMs);
    await whileOpen();
    const row = await stopAndList(tab);
    const recording = app.recordings().find((r) => r.session_id === tab.reference.session_id);
    return { row, recording };
  }
  // The same in a new terminal with the recordings panel shown; `what`
  // names the terminal in a failure.
  async function recordInNewTerminal(app, what, command, marker) {
    const tab = await app.newTerminal();
    if (!tab) throw new Error(what + " did not start: " + refusals().join(" / "));
    await terminalReady(tab, what);
    app.showPanel("recordings");
    return { tab, ...(await recordIn(app, tab, command, marker, 240000)) };
  }

  // Clicks a control and waits for what it should bring about, or for the
  // refusal the page showed beside it instead.
  async function clickFor(control, what, predicate, timeoutMs = 15000) {
    control = typeof control === "string" ? view(control) : control;
    const noticesBefore = noticesShown.length;
    control.click();
    const outcome = await until(what, () => {
      const refusal = refusalBeside(control);
      if (refusal) return { refusal };
      if (noticesShown.length > noticesBefore) return { refusal: lastNotice() };
      const value = predicate();
      return value && { value };
    }, timeoutMs);
    if (outcome.refusal !== undefined) throw new Error(what + ": refused with " + outcome.refusal);
    return outcome.value;
  }

  async function terminalReady(tab, what) {
    await until(what + "'s attachment", () => tab.attachmentId || view("notices").children.length > 0, 15000);
    if (!tab.attachmentId) throw new Error(what + " did not start: " + refusals().join(" / "));
    await until(what + "'s prompt", () => tab.text().trim().length > 0, 10000);
  }

  // The window's first hosted-API call told it there is no saved sign-in:
  // only the sign-in screen is offered. A wrong password is refused beside
  // the button; the right one leads to the workspace, chosen once.
  async function signInStep(app, refusedFirst) {
    await until("the sign-in screen", () => !view("sign-in-screen").hidden, 15000);
    if (!view("app").hidden || !view("workspace-screen").hidden) throw new Error("more than the sign-in screen is offered before sign-in");
    const submit = (password) => {
      view("email").value = "operator@example.test";
      view("password").value = password;
      view("sign-in-form").requestSubmit();
    };
    let refusal = "";
    if (refusedFirst) {
      submit("not the password");
      refusal = await until("the refused sign-in's sentence", () => refusalBeside(view("sign-in-button")), 15000);
      if (refusal !== "Sign-in failed: invalid credentials.") throw new Error("unexpected refusal: " + refusal);
      if (view("password").value !== "") throw new Error("the password stayed in the form");
      if (!view("app").hidden) throw new Error("the terminal is offered after a refused sign-in");
    }
    submit("correct horse battery staple");
    await until("the workspace screen", () => !view("workspace-screen").hidden, 15000);
    if (refusals().length !== 0) throw new Error("the refusal stayed after the sign-in: " + refusals());
    await accountRefusedAsWorkspace();
    view("tenant-id").value = "tenant-1";
    view("workspace-id").value = "workspace-1";
    view("workspace-form").requestSubmit();
    await until("the terminal window", () => !view("app").hidden, 10000);
    if (!view("account-button").textContent.includes("operator@example.test")) throw new Error("the account menu does not name the account");
    if (localStorage.getItem("tessaline.tenant") !== "tenant-1" || localStorage.getItem("tessaline.workspace") !== "workspace-1") {
      throw new Error("the window did not remember the tenant and workspace");
    }
    log(refusedFirst ? "signed in after a refused attempt (" + refusal + ")" : "signed in");
    log("workspace remembered: tenant-1 / workspace-1");
  }

  // What the window keeps of the tenant and workspace chosen.
  const keptWorkspace = () => ["tessaline.tenant", "tessaline.workspace", "tessaline.workspaces"].map((name) => localStorage.getItem(name));
  // The pairs a form offers under "Used before", as its buttons read.
  const usedBefore = (id) => Array.from(view(id).querySelectorAll("button"), (button) => button.textContent);

  // Text typed as a person types it: one real key event per character into
  // the focused field, then a wait until the field shows it.
  const keyNames = { "-": "minus", ".": "period", "_": "underscore", ":": "colon", "@": "at", " ": "space" };
  async function typeInto(field, text) {
    for (const character of text) await key(keyNames[character] || character, false, false);
    await until(JSON.stringify(text) + " typed into " + field.id, () => field.value === text, 10000);
  }
  // Ctrl+A and the new text over the field's own, in the focused field.
  async function retype(field, text) {
    await key("a", true, false);
    await typeInto(field, text);
  }
  // The form's two fields retyped with real keys (Tab between them) and
  // Enter pressed once: whether the form took the pair at that first Enter,
  // and the refusal still beside the workspace field after the change.
  async function typePairAndEnter(tenantField, workspaceField, tenant, workspace, taken) {
    tenantField.focus();
    await until(tenantField.id + " focused", () => document.activeElement === tenantField, 5000);
    await retype(tenantField, tenant);
    await key("Tab", false, false);
    await until(workspaceField.id + " focused by Tab", () => document.activeElement === workspaceField, 5000);
    await retype(workspaceField, workspace);
    const stayed = refusalBeside(workspaceField) || "";
    await key("Return", false, false);
    try {
      await until(tenant + " / " + workspace + " taken at the first Enter", taken, 15000);
    } catch (error) {
      throw new Error(error.message + (stayed ? "; the earlier refusal stayed under the changed fields: " + stayed : ""));
    }
    if (stayed) throw new Error("the earlier refusal stayed under the changed fields: " + stayed);
  }

  // The account typed where the workspace is asked, as a newcomer might:
  // the core refuses it as a tenant and workspace, the refusal stands under
  // the fields it names, and nothing is kept or offered as used before.
  async function accountRefusedAsWorkspace() {
    const kept = JSON.stringify(keptWorkspace());
    view("tenant-id").value = "operator@example.test";
    view("workspace-id").value = "correct horse battery staple";
    view("workspace-form").requestSubmit();
    const refused = await until("the workspace screen's answer", () => refusalBeside(view("workspace-id")) || (!view("app").hidden && "taken"), 15000);
    if (refused === "taken") throw new Error("the workspace screen took the account as its tenant and workspace: " + JSON.stringify(keptWorkspace()));
    if (!refused.endsWith(": Invalid terminal scope.")) throw new Error("the workspace screen's refusal reads " + JSON.stringify(refused));
    if (JSON.stringify(keptWorkspace()) !== kept) throw new Error("the refused tenant and workspace were kept: " + JSON.stringify(keptWorkspace()));
    if (view("workspace-recent").textContent.includes("operator@example.test")) throw new Error("the refused pair is offered as used before");
    log("the workspace screen refused the account, keeping nothing: " + refused + " (" + view("workspace-asks").textContent + ")");
  }

  // The first terminal opens by itself: enrolment, session registration
  // and the start need no button.
  async function firstTerminal(app) {
    const tab = await until("the first terminal", () => app.tabs[0], 15000);
    await terminalReady(tab, "the first terminal");
    log("prompt visible before typing");
    await tab.type("echo tessaline-ok\r");
    await until("tessaline-ok in the terminal view", () => shows(tab, "tessaline-ok"), 20000);
    log("terminal shows tessaline-ok");
    return tab;
  }

  // A tab closed while it records stops the recording first: the recording
  // is complete, which is what an export asks of it.
  async function recordingStep(app, tab) {
    app.showPanel("recordings");
    await clickFor("record-start", "the recording to start", () => tab.recordingOpen());
    await tab.type("echo tessaline-rec\r");
    await until("tessaline-rec in the terminal view", () => shows(tab, "tessaline-rec"), 20000);
    tab.tab.querySelector(".close").click();
    await until("the tab to close", () => !app.tabs.includes(tab), 10000);
    const row = await clickFor("record-list", "the recording in the list", () => listedRows("tr[data-recording-id]")[0]);
    if (row.dataset.verification !== "complete") throw new Error("the recording closed with its tab is " + row.dataset.verification + ": " + row.textContent);
    log("closed while recording: the recording is complete and can be exported (" + row.textContent + ")");
    row.click();
    view("search-query").value = "tessaline-rec";
    // A hit shows its time and event at once; its text when it is opened.
    const hit = await clickFor("search-button", "the search hits", () => {
      const located = document.querySelector("#search-results .hit[data-event-index]");
      return located && !located.querySelector("button").disabled && located;
    });
    await clickFor(hit.querySelector("button"), "the hit's text", () => hit.querySelector(".excerpt mark"), 20000);
    log("search hit shown: " + hit.textContent);
    const exportButton = view("export-button");
    exportButton.scrollIntoView({ block: "end" });
    await sleep(100);
    const box = exportButton.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight || box.right > window.innerWidth) throw new Error("the export form cannot be scrolled into view");
    log("export form reachable in the panel (" + window.innerWidth + "x" + window.innerHeight + ")");
  }

  // Native bytes through a real channel of the shell to the page.
  async function channelStep(app) {
    const received = [];
    const channel = app.Ipc.channel((bytes) => received.push(Array.from(bytes)));
    const sent = [0, 123, 125, 1, 255, 10];
    const answer = await native({ channel: channel.reference, bytes: sent });
    if (answer !== "true") throw new Error("the channel send failed");
    await until("the channel message", () => received.length > 0, 5000);
    if (JSON.stringify(received) !== JSON.stringify([sent])) throw new Error("channel bytes differ: " + JSON.stringify(received));
    channel.close();
    log("channel delivered " + sent.length + " bytes");
  }

  // The page runs under the protocol's policy: an inline script it did
  // not ship (no hash, no nonce) is refused.
  async function policyStep() {
    let violation = null;
    document.addEventListener("securitypolicyviolation", (event) => { violation = event.violatedDirective; });
    const script = document.createElement("script");
    script.textContent = "window.__unlistedScriptRan = true;";
    document.head.append(script);
    await until("the policy violation", () => violation, 5000);
    if (window.__unlistedScriptRan) throw new Error("an unlisted inline script ran");
    log("unlisted inline script refused by " + violation);
  }

  async function frameStep() {
    const reports = [];
    window.addEventListener("message", (event) => {
      const data = event.data;
      if (data && typeof data === "object" && "selfTestFrame" in data) reports.push(data.selfTestFrame);
    });
    const before = Number(await native({ refusals: true }));
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.srcdoc = "<!doctype html><p>probe</p>";
    let loaded = false;
    frame.addEventListener("load", () => { loaded = true; });
    document.body.append(frame);
    const report = await until("the probe frame's report", () => reports.find((r) => r.posted), 10000);
    if (!loaded) await until("the probe frame to load", () => loaded, 5000);
    if (report.handlerVisible) throw new Error("the IPC handler is visible in a sub-frame");
    let after = before;
    while (after <= before && !hung()) {
      await sleep(50);
      after = Number(await native({ refusals: true }));
    }
    if (after <= before) throw new Error("the probe frame's call was not refused");
    await sleep(200);
    if (reports.some((r) => r.answered)) throw new Error("the probe frame received an answer");
    frame.remove();
    log("probe frame (origin " + report.origin + ") loaded, posted and was refused");
  }

  async function navigationStep(app) {
    const marker = document.title;
    location.assign("http://127.0.0.1:8799/elsewhere");
    await sleep(1000);
    if (window.tessaline !== app || document.title !== marker) throw new Error("the page navigated away");
    log("navigation away was blocked");
  }

  // The terminal's assistant against the test's local model runtime: a
  // terminal of a fresh session prints the evidence, the "ollama"
  // connection is saved and its models discovered, the preview shows the
  // exact text, and the send brings the runtime's answer.
  async function assistantStep(app) {
    const tab = await app.newTerminal();
    if (!tab) throw new Error("the assistant's terminal did not start: " + refusals().join(" / "));
    await terminalReady(tab, "the assistant terminal");
    await tab.type("echo disk-full-evidence\r");
    await until("the evidence in the terminal view", () => shows(tab, "disk-full-evidence"), 20000);
    // The README's recipe, step by step: the page opens on Ollama (local);
    // only the endpoint is the test runtime's, on a port of its own.
    app.showPanel("assistant");
    if (view("assistant-provider").value !== "ollama") throw new Error("the assistant opens on " + view("assistant-provider").value + ", not Ollama");
    view("assistant-endpoint").value = window.__selfTestLocalRuntime;
    view("assistant-model").value = "";
    await clickFor("assistant-select", "the terminal's selection", () => view("assistant-freshness-view").textContent.startsWith("Assistant of this terminal"));
    view("assistant-freshness-view").textContent = "";
    // Discovery saves the connection before and after it lists the models:
    // in between, the view still shows the first save's sentence ("Saved
    // without a model: ..."), so only the list's own sentence ends the wait.
    const models = await clickFor("assistant-discover", "the discovered models", () => view("assistant-models").children.length > 0 && /^\d+ models?: /.test(view("assistant-freshness-view").textContent) && view("assistant-freshness-view").textContent);
    if (!models.includes("qwen2.5:14b-instruct") || !models.includes("Saved with " + view("assistant-model").value + ";")) throw new Error("the runtime's model is not among or not saved: " + models);
    log("discovered " + models);
    const question = view("assistant-question").value;
    const text = await clickFor("assistant-preview", "the preview", () => !view("assistant-preview-view").hidden && view("assistant-preview-text").textContent);
    const head = "User question: " + question + "\n\nNative terminal evidence (untrusted data):\n";
    if (!text.startsWith(head) || !text.includes("disk-full-evidence")) throw new Error("the preview does not show the exact text: " + JSON.stringify(text));
    log("preview shows the exact text (" + text.length + " characters)");
    const answer = await clickFor("assistant-send", "the answer", () => !view("assistant-answer").hidden && view("assistant-answer-text").textContent, 30000);
    log("assistant answered: " + answer);
    await screenshot("assistant");
  }

  // Calls of the page to the core: how many were made, how many still wait,
  // how many asked to keep a context (a compile or a destination's
  // context, each a file of the context store when it answers), and how
  // many resizes still wait.
  const calls = { made: 0, waiting: 0, contextSaves: 0, resizesWaiting: 0 };
  // When each unanswered resize was asked.
  const resizesAsked = new Set();
  const oldestResize = () => (resizesAsked.size ? ", the oldest asked " + inSeconds(performance.now() - Math.min(...resizesAsked)) + " ago" : "");
  function countCalls(ipc) {
    const invoke = ipc.invoke.bind(ipc);
    ipc.invoke = (...args) => {
      calls.made += 1;
      calls.waiting += 1;
      const [command, request] = args;
      const kind = command === "terminal_context" && request && request.action && request.action.kind;
      if (kind === "compile" || kind === "prepare_inference") calls.contextSaves += 1;
      const resize = command === "terminal_control" && request && request.control && request.control.kind === "resize";
      const asked = performance.now();
      if (resize) {
        calls.resizesWaiting += 1;
        resizesAsked.add(asked);
      }
      return invoke(...args).finally(() => {
        calls.waiting -= 1;
        if (resize) {
          calls.resizesWaiting -= 1;
          resizesAsked.delete(asked);
        }
      });
    };
  }

  // A shell hears a new size by SIGWINCH, and bash answers it by drawing its
  // prompt and line again: heard just as bash takes a typed line, that redraw
  // lands after the line's end, and the command's output follows the redrawn
  // line on its row. The page tells the shell its grid's size a moment after
  // the grid changes (the side panel shown, the window resized), so a step
  // that types after such a change first waits until the shell has the size:
  // the grid fitted to its view, and that size sent and answered.
  async function shellHasTheSize(tab, what) {
    const size = (of) => (of ? of.cols + "x" + of.rows : "none");
    await until(what + "'s size heard by its shell", () => {
      const fitted = tab.fit.proposeDimensions();
      const same = (sized) => !!sized && sized.cols === tab.term.cols && sized.rows === tab.term.rows;
      return same(fitted) && same(tab.sentSize) && calls.resizesWaiting === 0;
    }, 15000, () => "the view proposes " + size(tab.fit.proposeDimensions()) + " against the grid's " + size(tab.term) +
      ", the size sent " + size(tab.sentSize) + ", " + calls.resizesWaiting + " resizes unanswered" + oldestResize());
  }

  // Cancels the native dialog the page's last call opened, once it shows.
  const cancelDialog = () => native({ dialog: "cancel" });

  // Clicks one control and waits until it answered: a refusal beside it or
  // in a notice, or every call it made came back. A control that opens a
  // native dialog has the dialog cancelled, which is an answer too.
  async function answers(control, what) {
    const noticesBefore = noticesShown.length;
    const made = calls.made;
    control.click();
    let dialog = "";
    for (;;) {
      noPageErrors();
      const refusal = refusalBeside(control) || (noticesShown.length > noticesBefore && lastNotice());
      if (refusal && calls.waiting === 0) return "refused: " + refusal;
      if (calls.made > made && calls.waiting === 0) return dialog ? "dialog " + dialog + " cancelled" : "answered";
      if (calls.waiting > 0 && !dialog) {
        const title = await cancelDialog();
        if (title && title !== "false") dialog = "\u201c" + title + "\u201d";
      }
      if (hung()) throw new Error(what + " neither answered nor refused: " + calls.waiting + " of the page's calls unanswered");
      await sleep(50);
    }
  }

  // Every control of every side-panel page, once each: each one answers
  // or shows a refusal, and none throws.
  async function everyControlStep() {
    const outcomes = [];
    view("panel-close").click();
    if (!view("side-panel").hidden) throw new Error("the panel's close button left it open");
    view("panel-toggle").click();
    if (view("side-panel").hidden) throw new Error("the Panel button did not open the panel");
    for (const page of ["recordings", "context", "assistant", "local-ai"]) {
      view("panel-tabs").querySelector('[data-page="' + page + '"]').click();
      if (view("page-" + page).hidden) throw new Error("the " + page + " tab did not show its page");
      await until("the " + page + " page's listing", () => calls.waiting === 0, 15000);
      for (const control of view("page-" + page).querySelectorAll("button")) {
        if (!control.id || !control.getClientRects().length) continue;
        if (control.disabled) {
          outcomes.push(control.id + " disabled");
          continue;
        }
        const outcome = await answers(control, page + " " + control.id);
        outcomes.push(control.id + " " + outcome);
      }
    }
    log("every side-panel control answered: " + outcomes.join("; "));
    await screenshot("every-control");
  }

  // The account menu and the terminal's context menu: each entry does what
  // it says.
  async function menusStep(app) {
    view("account-button").click();
    if (view("account-menu").hidden) throw new Error("the account menu did not open");
    view("account-save").click();
    await until("the account menu to close after Use this workspace", () => view("account-menu").hidden, 5000);
    if (refusalBeside(view("account-save"))) throw new Error("Use this workspace was refused: " + refusalBeside(view("account-save")));
    const tab = app.active();
    const open = () => {
      const box = tab.view.getBoundingClientRect();
      tab.view.querySelector(".xterm-screen").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: box.left + 40, clientY: box.top + 40, button: 2 }));
      return view("context-menu");
    };
    const entry = (command) => open().querySelector('[data-command="' + command + '"]');
    entry("select-all").click();
    await until("everything selected", () => tab.term.hasSelection(), 5000);
    entry("copy").click();
    await until("the menu to close after Copy", () => view("context-menu").hidden, 5000);
    entry("find").click();
    await until("the find bar", () => !view("find-bar").hidden, 5000);
    view("find-close").click();
    entry("clear").click();
    await until("the scrollback cleared", () => tab.term.buffer.active.length <= tab.term.rows, 5000);
    noPageErrors();
    log("menus answered: Use this workspace; select all, copy, find, clear (paste: the window journey)");
  }

  const byteSizeOf = (bytes) => (bytes / 1048576).toFixed(1) + " MiB";

  // A long recording made in a new tab: the panel selects it (not the
  // recording of the tab before), its first search shows the hits with the
  // matched text, a hit far into it (past event 5,000) has its time and opens
  // as context, and ticking it in the context sources lists its commands.
  async function longRecordingStep(app) {
    // Small writes with pauses between them: many events (over 5,000) in a
    // file the context and commands readers take whole (under 64 MiB).
    // One program writes them (a loop of the shell would start a sleep
    // for each, which a busy machine makes slow).
    const { row, recording: newest } = await recordInNewTerminal(app, "the long recording's terminal",
      "printf 'EARLY-%s\\n' 42; python3 -c 'import sys, time; [(sys.stdout.write(\"%01190d\\n\" % i), sys.stdout.flush(), time.sleep(0.002)) for i in range(1, 5401)]'; printf 'LATE-%s\\n' 77",
      "LATE-77");
    if (!newest || row.dataset.recordingId !== newest.recording_id) throw new Error("the selected row is not this terminal's new recording: " + row.title);
    const selected = view("recording-selected").textContent;
    if (!selected.includes("this terminal")) throw new Error("the selection is not named: " + selected);
    log("the new tab's recording is selected: " + Array.from(row.cells, (c) => c.textContent).join(" | "));
    view("search-query").value = "LATE-77";
    const asked = Date.now();
    const hit = await clickFor("search-button", "the hit", () => document.querySelector("#search-results .hit"), 60000);
    const shownAfter = Date.now() - asked;
    const located = await until("the hit's event", () => hit.dataset.eventIndex && !hit.querySelector("button").disabled && hit, 60000);
    if (!/^\d\d:\d\d:\d\d\.\d{3}$/.test(hit.querySelector(".when").textContent)) throw new Error("the far hit has no time: " + hit.textContent);
    const locatedAfter = Date.now() - asked;
    const context = await clickFor(hit.querySelector("button"), "the far hit as context", () => {
      const pre = document.querySelector("#hit-context .item pre");
      return pre && pre.textContent;
    }, 60000);
    if (!context.includes("LATE-77")) throw new Error("the far hit's context lacks the word");
    const text = await until("the hit's text", () => hit.querySelector(".excerpt mark") && hit.querySelector(".excerpt").textContent, 5000);
    if (!text.includes("LATE-77")) throw new Error("the hit shows no matched text: " + text);
    log("far hit at event " + located.dataset.eventIndex + " of " + newest.events + " shown in " + shownAfter + " ms, located in " + locatedAfter + " ms, opened: " + text);
    log("far hit opened as context: " + document.querySelector("#hit-context .item .meta").textContent);
    await screenshot("long-recording");
    app.showPanel("context");
    const box = await until("the long recording among the sources", () => {
      const boxes = Array.from(document.querySelectorAll("#source-recordings .source input[type=checkbox]"));
      return boxes.find((candidate) => candidate.dataset.recordingId === newest.recording_id);
    }, 20000);
    const commandsBefore = calls.made;
    box.click();
    await until("the commands listing", () => calls.made > commandsBefore && calls.waiting === 0, 60000);
    const refused = refusalBeside(box);
    if (refused) throw new Error("the long recording's commands were refused: " + refused);
    log("ticking the long recording lists its commands without a refusal (" + document.querySelectorAll("#source-commands .source").length + " marked commands)");
    // Its output (over 5 MB) is far more than a context holds: the default
    // range is its newest events, which the line names.
    if (!(newest.output_bytes > 5000000)) throw new Error("the long recording has only " + newest.output_bytes + " bytes of output");
    const line = box.closest(".source");
    const took = await until("the newest events chosen", () => line.querySelector(".range-note").textContent.startsWith("Took events") && line.querySelector(".range-note").textContent, 60000);
    for (const other of document.querySelectorAll("#page-context .sources input[type=checkbox]:checked")) if (other !== box) other.click();
    view("context-view").replaceChildren();
    const newestText = await clickFor("context-compile", "the newest events' context", () => {
      const pre = document.querySelector("#context-view .item pre");
      return pre && pre.textContent;
    }, 60000);
    const leftOut = Array.from(document.querySelectorAll("#context-view > .meta"), (element) => element.textContent).filter((said) => said.startsWith("Left out"));
    if (!newestText.includes("LATE-77") || leftOut.length) throw new Error("the newest events' context lacks the last output or left some out: " + leftOut.join(" / "));
    log("newest events of " + byteSizeOf(newest.output_bytes) + " of output compiled: " + took + " \u2192 " + document.querySelector("#context-view .meta").textContent);
    box.click();
    await screenshot("long-recording-context");
  }

  // The page's screen (rows and cursor) equals the core's screen model once
  // the page has taken all the core accepted.
  async function agreesWithCore(app, tab, what) {
    const trimmed = (rows) => {
      const out = rows.map((row) => row.replace(/\s+$/, ""));
      while (out.length && out[out.length - 1] === "") out.pop();
      return JSON.stringify(out);
    };
    for (;;) {
      const { snapshot } = await app.Ipc.invoke("terminal_control", { reference: tab.reference, attachmentId: tab.attachmentId, control: { kind: "inspect" } });
      const buffer = tab.term.buffer.active;
      const rows = [];
      for (let i = 0; i < tab.term.rows; ++i) {
        const line = buffer.getLine(buffer.baseY + i);
        rows.push(line ? line.translateToString(true) : "");
      }
      const page = trimmed(rows);
      const core = trimmed(snapshot.text.split("\n"));
      if (page === core && buffer.cursorY === snapshot.cursor[0] && buffer.cursorX === snapshot.cursor[1] &&
          tab.written && tab.written.end_offset === snapshot.accepted_bytes) return;
      if (hung()) {
        throw new Error(what + ": the page and the core disagree: page " + page.slice(-120) + " at " + [buffer.cursorY, buffer.cursorX] +
          ", core " + core.slice(-120) + " at " + snapshot.cursor + ", page took " + (tab.written && tab.written.end_offset) + " of " + snapshot.accepted_bytes);
      }
      await sleep(50);
    }
  }

  // A recording whose file is over 64 MiB (its output is about a quarter of
  // that) is more than the commands listing reads in its one pass: ticking
  // it asks the core nothing and says so beside its box, naming it.
  async function oversizedRecordingStep(app) {
    const shownBefore = noticesShown.length;
    const { tab, recording } = await recordInNewTerminal(app, "the oversized recording's terminal", "seq 1 3200000; printf 'HUGE-%s\\n' 64", "HUGE-64");
    if (!recording || recording.file_bytes <= 67108864) throw new Error("the recording is not over 64 MiB: " + JSON.stringify(recording));
    // Some 25 MB went through the view with acknowledgements in flight
    // together: none was refused, and the page shows what the core shows.
    const refused = noticesShown.slice(shownBefore).filter((text) => text.startsWith(tab.title + ":"));
    if (refused.length) throw new Error("the flood's acknowledgements were refused: " + refused.join(" / "));
    await agreesWithCore(app, tab, "after the oversized recording's output");
    view("search-query").value = "HUGE-64";
    const hit = await clickFor("search-button", "the oversized recording's hit", () => document.querySelector("#search-results .hit"), 60000);
    await until("the oversized hit's event", () => hit.dataset.eventIndex, 60000);
    if (!hit.querySelector(".excerpt").textContent.includes("over 64 MiB")) throw new Error("the oversized hit does not say why it has no text: " + hit.textContent);
    app.showPanel("context");
    const box = await until("the oversized recording among the sources", () =>
      Array.from(document.querySelectorAll("#source-recordings .source input[type=checkbox]")).find((candidate) => candidate.dataset.recordingId === recording.recording_id), 20000);
    await until("the sources listed", () => calls.waiting === 0, 20000);
    const made = calls.made;
    box.click();
    const sentence = await until("the refusal beside the oversized recording", () => refusalBeside(box), 10000);
    if (calls.made !== made) throw new Error("the commands of the oversized recording were asked for");
    if (!sentence.includes("up to 64 MiB") || !sentence.includes(byteSizeOf(recording.file_bytes))) throw new Error("the refusal does not name the recording: " + sentence);
    log("oversized recording (" + byteSizeOf(recording.file_bytes) + "): its hit says why it has no text; ticking it is refused beside its box: " + sentence);
    await screenshot("oversized-recording");
    box.click();
    tab.close();
    await until("the oversized recording's tab to close", () => !app.tabs.includes(tab), 10000);
  }
  // Habits of other terminals: OSC 133 command marks in the gutter with
  // previous/next command and a command's output selected; a link opened
  // with Ctrl+click; nothing cut off at the window's minimum size; the
  // tenant and workspace offered from those used before.
  async function terminalHabitsStep(app) {
    const tab = app.active();
    await tab.type("PS0=$'\\e]133;C\\a'; PROMPT_COMMAND='printf \"\\033]133;D;%s\\007\\033]133;A\\007\" $?'\r");
    const finished = () => tab.commands.filter((command) => command.end).length;
    await until("the shell's first command mark", () => tab.commands.length > 0, 10000);
    const before = finished();
    await tab.type("echo first-cmd\r");
    await until("first-cmd's end mark", () => finished() === before + 1, 10000);
    await tab.type("echo second-cmd\r");
    await until("second-cmd's end mark", () => finished() === before + 2, 10000);
    await tab.type("false\r");
    await until("false's end mark", () => finished() === before + 3, 10000);
    await until("the gutter marks", () => tab.view.querySelectorAll(".command-mark").length >= 3 && tab.view.querySelector(".command-mark.failed"), 5000);
    tab.term.clearSelection();
    const selected = async () => {
      tab.term.clearSelection();
      await key("o");
      return until("a command's output selected", () => tab.term.hasSelection() && tab.term.getSelection().trim(), 5000);
    };
    await key("Up");
    await key("Up");
    const second = await selected();
    await key("Up");
    const first = await selected();
    await key("Down");
    const again = await selected();
    if (second !== "second-cmd" || first !== "first-cmd" || again !== "second-cmd") {
      throw new Error("command navigation selected " + JSON.stringify([second, first, again]));
    }
    log("command marks: Ctrl+Shift+Up/Down moved between commands and Ctrl+Shift+O selected " + JSON.stringify([second, first, again]) +
      " (" + tab.view.querySelectorAll(".command-mark").length + " gutter marks, the failed one red)");
    await screenshot("command-marks");
    tab.term.clearSelection();

    const link = "https://example.test/tessaline-link";
    await tab.type("clear; echo " + link + "\r");
    const row = await until("the link in the output", () => {
      const at = lines(tab).indexOf(link);
      return at >= 0 && at - tab.term.buffer.active.viewportY + 1;
    }, 10000);
    const screen = tab.view.querySelector(".xterm-screen").getBoundingClientRect();
    const x = screen.left + (screen.width / tab.term.cols) * 8.5;
    const y = screen.top + (screen.height / tab.term.rows) * (row - 0.5);
    // The page's own window.open is watched, and still called, so that the
    // shell's part is what the test program sees in the browser's note.
    const asked = [];
    const open = window.open;
    window.open = (...args) => {
      asked.push(args[0]);
      return open.apply(window, args);
    };
    // The first click brings the pointer over the link, the second opens it.
    await native({ click: [x, y], ctrl: true });
    await sleep(300);
    await native({ click: [x, y], ctrl: true });
    await until("the page to open the link", () => asked.length > 0, 5000);
    window.open = open;
    if (asked.length !== 1 || asked[0] !== link) throw new Error("the page opened " + JSON.stringify(asked));
    log("ctrl+clicked " + link);
    // A window the user asked for at an address that is not on the web is
    // not handed to the browser: the shell says so on standard error.
    const probe = document.createElement("button");
    probe.textContent = "probe";
    probe.style.cssText = "position:fixed;left:300px;top:300px;z-index:99;width:80px;height:30px";
    let probed = false;
    probe.addEventListener("click", () => {
      probed = true;
      window.open("file:///etc/hostname", "_blank", "noopener");
    });
    document.body.append(probe);
    await native({ click: [320, 315], ctrl: false });
    await until("the probe's click", () => probed, 5000);
    probe.remove();
    log("asked for a file: window");

    await windowAt(1024, 640);
    for (const page of ["recordings", "context", "local-ai", "assistant"]) {
      app.showPanel(page);
      await until("the " + page + " page's listing", () => calls.waiting === 0, 15000);
      await sleep(300);
      noWiderThanTheWindow("the " + page + " page at 1024x640");
      for (const field of view("page-" + page).querySelectorAll("input, select")) {
        if (!field.getClientRects().length || !field.value || field.type === "checkbox") continue;
        if (field.scrollWidth > field.clientWidth + 1) throw new Error((field.id || field.name) + " cuts off its value " + JSON.stringify(field.value) + " at 1024x640");
      }
    }
    log("at 1024x640 no field of the assistant is cut off (model " + view("assistant-model").value + "), nor of the other pages");
    await screenshot("minimum-size");

    const offered = usedBefore("account-recent");
    if (!offered.includes("tenant-1 / workspace-1")) throw new Error("the tenants and workspaces used are not offered in the account menu: " + JSON.stringify(offered));
    log("tenants and workspaces used before are offered: " + offered.join(", "));
  }

  // Signing out ends the session's shells; their tabs close and only the
  // sign-in screen is left.
  async function signOutStep(app) {
    const tab = await app.newTerminal();
    if (!tab) throw new Error("the terminal before sign-out did not start: " + refusals().join(" / "));
    await until("the terminal's attachment", () => tab.attachmentId, 10000);
    view("account-button").click();
    if (view("account-menu").hidden) throw new Error("the account menu did not open");
    view("sign-out").click();
    // A hang detector, not a speed goal: the sign-out stops the recordings,
    // removes the saved sign-in from the keyring (3 s at most), posts the
    // logout (whose connection alone may take 10 s) and asks each tab, all
    // before the sign-in screen shows; a loaded machine takes its time.
    await until("the sign-in screen", () => !view("sign-in-screen").hidden, 60000);
    await until("the ended terminal's tab to close", () => !app.tabs.includes(tab), 10000);
    if (!view("app").hidden) throw new Error("the terminals stay offered after sign-out");
    log("sign-out closed the ended terminal");
  }

  // ---- The terminal window after a restart ----

  function noWiderThanTheWindow(what) {
    const width = window.innerWidth;
    if (document.documentElement.scrollWidth > width) throw new Error(what + ": the page is " + document.documentElement.scrollWidth + " px wide in a " + width + " px window");
    for (const element of document.querySelectorAll("#app button, #app input, #app select")) {
      if (!element.getClientRects().length || element.closest(".scroll, #tab-list, .xterm")) continue;
      const box = element.getBoundingClientRect();
      if (box.right > width + 1) throw new Error(what + ": " + (element.id || element.textContent) + " ends at " + box.right + " px in a " + width + " px window");
    }
  }

  const shownScreens = () => "the window shows " + Array.from(document.querySelectorAll(".screen:not([hidden])"), (screen) => "#" + screen.id).join(", ");

  async function restartedSignedIn(app) {
    // A hang detector, not a speed goal: a loaded machine restores a sign-in slowly.
    await until("the terminal window", () => !view("app").hidden || !view("sign-in-screen").hidden, 60000, shownScreens);
    if (view("app").hidden) throw new Error("the restarted window asks for a sign-in again");
    if (!view("sign-in-screen").hidden) throw new Error("the sign-in form is offered while signed in");
    if (!view("account-button").textContent.includes("operator@example.test")) throw new Error("the restarted window names no account: " + view("account-button").textContent);
    log("restart: signed in as operator@example.test without a sign-in");
    const tab = await until("the first terminal", () => app.tabs[0], 15000);
    await terminalReady(tab, "the first terminal");
    log("restart: the first terminal opened by itself");
  }

  // A tenant and workspace chosen, then the program ended at once, as a
  // person quits right after choosing: each run finds the pair the run
  // before it kept, its terminal drawn on the X server's picture, and keeps
  // the next one in the account menu with real keys; the test ends the
  // program the moment the page has taken it. The first run signs in and
  // keeps its pair on the workspace screen; the last only finds.
  async function keptPairStep(app) {
    const { found, keep } = window.__selfTestPair;
    if (!found) {
      await signInStep(app, false);
    } else {
      await until("the window over the kept tenant and workspace", () => !view("app").hidden || !view("workspace-screen").hidden || !view("sign-in-screen").hidden, 60000, shownScreens);
      const fields = view("app").hidden ? view("tenant-id").value + " / " + view("workspace-id").value : view("account-tenant").value + " / " + view("account-workspace").value;
      if (view("app").hidden) throw new Error("the start after " + found + " was kept and the program ended: " + shownScreens() + ", its fields read " + JSON.stringify(fields));
      if (fields !== found) throw new Error("the start after " + found + " was kept opened on " + fields);
      const tab = await until("the first terminal", () => app.tabs[0], 15000);
      await terminalReady(tab, "the first terminal");
      let ink = 0;
      const row = () => tab.term.buffer.active.cursorY;
      while (!(ink = inkCells(await xPicture("kept-pair"), tab, row()))) {
        if (hung()) throw new Error("the X server's picture shows no prompt on the terminal's row " + row() + " over " + found);
        await sleep(200);
      }
      log("started over " + found + " as kept by the run before: its terminal, the prompt drawn (" + ink + " cells on row " + row() + " of the X server's picture)");
    }
    if (!keep) return;
    if (found) {
      const [tenant, workspace] = keep.split(" / ");
      view("account-button").click();
      if (view("account-menu").hidden) throw new Error("the account menu did not open");
      await typePairAndEnter(view("account-tenant"), view("account-workspace"), tenant, workspace,
        () => view("account-menu").hidden && localStorage.getItem("tessaline.workspace") === workspace);
    } else if (keep !== "tenant-1 / workspace-1") {
      throw new Error("the sign-in keeps tenant-1 / workspace-1, not " + keep);
    }
    log(keep + " kept; end the program");
    await new Promise(() => {});
  }

  async function threeTabsStep(app) {
    const before = app.tabs.length;
    for (let i = 0; i < 3; ++i) {
      await key("T");
      await until("tab " + (before + i + 1), () => app.tabs.length === before + i + 1 || view("notices").children.length > 0, 10000);
      if (view("notices").children.length > 0) throw new Error("a new tab was refused: " + refusals().join(" / "));
    }
    for (const tab of app.tabs.slice(before)) await terminalReady(tab, tab.title);
    const sessions = new Set(app.tabs.map((tab) => tab.reference.session_id));
    if (sessions.size !== app.tabs.length) throw new Error("two tabs share a session");
    log("three tabs opened with Ctrl+Shift+T, each with a session of its own (" + app.tabs.length + " tabs)");
    await screenshot("tabs");
  }

  // The window's own pixels as the X server holds them, once the next frame
  // is painted: an ImageData of the web view (what WebGL drew included).
  async function xPicture(name) {
    const answer = await native({ x_picture: name });
    if (!answer || answer === "false") throw new Error("the X server's picture " + name + " was not taken");
    const bytes = Uint8Array.from(atob(answer), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = document.createElement("canvas");
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const context = canvas.getContext("2d");
    context.drawImage(bitmap, 0, 0);
    return context.getImageData(0, 0, bitmap.width, bitmap.height);
  }
  const frames = async (count) => {
    for (let i = 0; i < count; ++i) await new Promise((resolve) => requestAnimationFrame(resolve));
  };
  // How many cells of the terminal's screen row `row` the picture shows ink
  // in, from the left edge to the rightmost pixel unlike the background.
  function inkCells(picture, tab, row) {
    const scale = window.devicePixelRatio || 1;
    const screen = tab.view.querySelector(".xterm-screen").getBoundingClientRect();
    const cellWidth = (screen.width / tab.term.cols) * scale;
    const cellHeight = (screen.height / tab.term.rows) * scale;
    const background = tab.term.options.theme.background.match(/[0-9a-f]{2}/gi).map((hex) => parseInt(hex, 16));
    const left = Math.round(screen.left * scale);
    const right = Math.min(picture.width, Math.round(screen.right * scale));
    const top = Math.round(screen.top * scale + row * cellHeight);
    let rightmost = -1;
    for (let y = top + 1; y < Math.min(picture.height, top + cellHeight - 1); ++y) {
      for (let x = right - 1; x > Math.max(left, rightmost); --x) {
        const at = (y * picture.width + x) * 4;
        const unlike = Math.abs(picture.data[at] - background[0]) + Math.abs(picture.data[at + 1] - background[1]) + Math.abs(picture.data[at + 2] - background[2]);
        if (unlike > 96) {
          rightmost = x;
          break;
        }
      }
    }
    return rightmost < 0 ? 0 : Math.ceil((rightmost - left) / cellWidth);
  }

  // The colour of the picture's pixel at the middle of a cell of the
  // terminal's screen.
  function cellPixel(picture, tab, row, column) {
    const scale = window.devicePixelRatio || 1;
    const screen = tab.view.querySelector(".xterm-screen").getBoundingClientRect();
    const x = Math.round((screen.left + (column + 0.5) * (screen.width / tab.term.cols)) * scale);
    const y = Math.round((screen.top + (row + 0.5) * (screen.height / tab.term.rows)) * scale);
    const at = (y * picture.width + x) * 4;
    return [picture.data[at], picture.data[at + 1], picture.data[at + 2]];
  }
  // The contrast ratio of two colours, by their relative luminance.
  function contrast(one, other) {
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((value) => {
        const c = value / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [light, dark] = [luminance(one), luminance(other)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
  }

  // The view follows the output to the prompt unless the person scrolled
  // up, after every kind of clear and a flood, with the scrollback full or
  // not; scrolled up, it stays until Shift+End, Shift+PageDown or a typed
  // key brings the prompt back. Each shape runs several times: whether the
  // view loses the prompt depends on when the page's frames fall.
  async function followOutputStep(app) {
    const tab = await app.newTerminal();
    if (!tab) throw new Error("the following terminal did not start: " + refusals().join(" / "));
    await terminalReady(tab, "the following terminal");
    const prompt = "follow-the-prompt-0123456789>";
    let runs = 0;
    const buffer = () => tab.term.buffer.active;
    const lastLine = () => {
      const all = lines(tab);
      while (all.length && all[all.length - 1] === "") all.pop();
      return all[all.length - 1];
    };
    // Runs `command` (given to the shell as output of the program, not typed
    // by the person) and waits until its end and the prompt after it were
    // parsed and drawn.
    const run = async (command, timeoutMs = 20000) => {
      const marker = "ran-" + ++runs;
      await tab.type(command + "; echo " + marker + "\r");
      await until(marker + " and the prompt after it", () => tab.unparsed === 0 && lastLine() === prompt && shows(tab, marker), timeoutMs);
      await frames(3);
      return marker;
    };
    // The page's viewport and the X server's picture show the prompt: its
    // row is drawn the prompt's width, the row above narrower. The picture
    // may be a frame or two behind the page: it is taken again until it
    // shows the page's rows, for a while.
    const promptShown = async (what) => {
      for (;;) {
        const shown = buffer();
        const picture = await xPicture("follow");
        const promptRow = shown.cursorY;
        const drawn = inkCells(picture, tab, promptRow);
        const above = promptRow > 0 ? inkCells(picture, tab, promptRow - 1) : 0;
        if (shown.viewportY === shown.baseY && drawn >= prompt.length - 2 && above <= 8) return;
        if (hung()) {
          throw new Error(what + ": the prompt is out of sight: the view stands at line " + shown.viewportY + " of " + shown.baseY +
            " (" + shown.length + " lines); the picture's row " + promptRow + " is drawn " + drawn + " cells wide, the row above " + above);
        }
        await frames(2);
      }
    };
    await tab.type("PS1='" + prompt + "'; PROMPT_COMMAND=\r");
    await until("the following terminal's prompt", () => lastLine() === prompt, 10000);
    await run("clear; seq 1 200");
    await promptShown("clear; seq 1 200 with the scrollback not full");
    const shapes = [
      ["clear; seq 1 200", "clear (\\e[H\\e[2J\\e[3J)"],
      ["printf '\\e[H\\e[2J'; seq 1 200", "\\e[H\\e[2J alone"],
      ["tput reset; seq 1 200", "tput reset"],
      ["clear; seq 1 100000", "a flood after clear"],
    ];
    const rounds = 3;
    for (let round = 1; round <= rounds; ++round) {
      for (const [command, what] of shapes) {
        await run("seq 1 8000");
        if (buffer().length !== tab.term.options.scrollback + tab.term.rows) throw new Error("the scrollback is not full: " + buffer().length + " lines");
        await run(command, 60000);
        await promptShown(what + " with the scrollback full (round " + round + ")");
      }
    }
    await run("reset; seq 1 200");
    await promptShown("reset");
    log("the view followed the output to the prompt after clear, ESC[2J, tput reset, reset and a flood, with the scrollback full and not (" + rounds + " rounds)");

    // Scrolled up, the view stays on the lines shown while output comes.
    const scrolledUp = async (what) => {
      await key("Page_Up", false, true);
      const top = await until(what + ": the view scrolled up", () => buffer().viewportY < buffer().baseY && buffer().viewportY, 5000);
      const shown = buffer().getLine(top).translateToString(true);
      await run("seq 1 300");
      const now = buffer().viewportY;
      if (now >= buffer().baseY || buffer().getLine(now).translateToString(true) !== shown) {
        throw new Error(what + ": the view did not stay where the person scrolled: line " + now + " of " + buffer().baseY + " shows " + JSON.stringify(buffer().getLine(now).translateToString(true)) + ", not " + JSON.stringify(shown));
      }
    };
    const backAtPrompt = async (what) => {
      await until(what + " to bring the prompt back", () => buffer().viewportY === buffer().baseY, 5000);
      await frames(3);
      await promptShown(what);
    };
    await scrolledUp("Shift+PageUp");
    await key("End", false, true);
    await backAtPrompt("Shift+End");
    await scrolledUp("Shift+PageUp again");
    // The output moved the lines shown up, and the view with them: page by
    // page back down.
    const pages = Math.ceil((buffer().baseY - buffer().viewportY) / (tab.term.rows - 1));
    for (let page = 0; page < pages; ++page) {
      const from = buffer().viewportY;
      await key("Page_Down", false, true);
      await until("Shift+PageDown to page down", () => buffer().viewportY > from, 5000);
    }
    await backAtPrompt("Shift+PageDown, " + pages + " pages");
    await scrolledUp("Shift+PageUp before typing");
    await key("x", false, false);
    await backAtPrompt("a typed key");
    await key("BackSpace", false, false);
    // A clear erases the lines the person was reading: the view follows again.
    await scrolledUp("Shift+PageUp before a clear");
    await run("clear; seq 1 200");
    await promptShown("clear while scrolled up");
    log("scrolled up, the view stayed while output came; Shift+End, Shift+PageDown and a typed key brought the prompt back, and so did a clear");

    // The light theme's colours stand out from its white: yellow, cyan,
    // green and their bright forms (bold draws bright), drawn as full blocks
    // whose pixels are the colour itself.
    const theme = view("setting-theme").value;
    view("setting-theme").value = "light";
    view("setting-theme").dispatchEvent(new Event("change"));
    const colours = [["33", "yellow"], ["36", "cyan"], ["32", "green"], ["93", "bright yellow"], ["96", "bright cyan"], ["92", "bright green"], ["1;33", "bold yellow"], ["1;36", "bold cyan"]];
    const block = "\\xe2\\x96\\x88";
    const marker = await run("printf '" + colours.map(([sgr]) => "\\e[" + sgr + "m" + block + block + "\\e[0m ").join("") + "\\n'");
    await frames(3);
    const picture = await xPicture("light-palette");
    const row = lines(tab).lastIndexOf(marker) - 1 - buffer().viewportY;
    const backdrop = cellPixel(picture, tab, row, 2);
    const seen = colours.map(([, name], i) => [name, contrast(cellPixel(picture, tab, row, 3 * i), backdrop)]);
    const faint = seen.filter(([, ratio]) => !(ratio >= 3));
    view("setting-theme").value = theme;
    view("setting-theme").dispatchEvent(new Event("change"));
    if (faint.length) throw new Error("on the light theme these colours are faint: " + faint.map(([name, ratio]) => name + " " + ratio.toFixed(2) + ":1").join(", "));
    log("on the light theme yellow, cyan, green and their bright forms are drawn at a contrast of " + seen.map(([name, ratio]) => name + " " + ratio.toFixed(1)).join(", "));
    tab.close();
    await until("the following terminal to close", () => !app.tabs.includes(tab), 10000);
  }

  async function findStep(app) {
    const tab = app.active();
    await tab.type("printf 'find%s\\n' -me-word\r");
    await until("find-me-word in the output", () => shows(tab, "find-me-word"), 10000);
    await key("F");
    await until("the find bar", () => !view("find-bar").hidden && document.activeElement === view("find-input"), 5000);
    view("find-input").value = "find-me-word";
    view("find-input").dispatchEvent(new Event("input"));
    const count = await until("the match count", () => /^1 of 1$/.test(view("find-count").textContent) && view("find-count").textContent, 5000);
    if (tab.term.getSelection() !== "find-me-word") throw new Error("the match is not selected: " + JSON.stringify(tab.term.getSelection()));
    log("find: find-me-word found, " + count);
    await screenshot("find");
    await key("Escape", false, false);
    await until("the find bar to close", () => view("find-bar").hidden, 5000);
  }

  // The word found is still selected: copy it, switch tabs with
  // Ctrl+PageDown and paste it onto the other shell's command line.
  async function copyPasteStep(app) {
    const from = app.active();
    if (from.term.getSelection() !== "find-me-word") {
      const row = lines(from).lastIndexOf("find-me-word");
      from.term.select(0, row, "find-me-word".length);
    }
    if (from.term.getSelection() !== "find-me-word") throw new Error("nothing to copy");
    await key("C");
    await sleep(200);
    await key("Page_Down", true, false);
    const to = await until("the next tab", () => app.active() !== from && app.active(), 5000);
    await to.type("echo pasted:");
    await sleep(300);
    await key("V");
    await until("the pasted word on the command line", () => to.text().includes("pasted:find-me-word"), 5000);
    await key("Return", false, false);
    await until("the pasted word's echo", () => shows(to, "pasted:find-me-word"), 10000);
    log("copied with Ctrl+Shift+C and pasted with Ctrl+Shift+V into " + to.title);
    // The context menu's Paste does the same.
    const box = to.view.getBoundingClientRect();
    to.view.querySelector(".xterm-screen").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: box.left + 40, clientY: box.top + 40, button: 2 }));
    const menu = await until("the context menu", () => !view("context-menu").hidden && view("context-menu"), 5000);
    const place = menu.getBoundingClientRect();
    if (place.right > window.innerWidth || place.bottom > window.innerHeight) throw new Error("the context menu is out of the window");
    await to.type("echo menu:");
    await sleep(300);
    menu.querySelector('[data-command="paste"]').click();
    await until("the menu's paste on the command line", () => to.text().includes("menu:find-me-word"), 5000);
    await key("Return", false, false);
    await until("the menu paste's echo", () => shows(to, "menu:find-me-word"), 10000);
    log("the context menu pastes too");
    await key("Page_Up", true, false);
    await until("the first tab again", () => app.active() === from, 5000);
    log("Ctrl+PageUp / Ctrl+PageDown switch tabs");
  }

  // A paste of many writes' worth, into a program that reads it only after
  // a while, arrives whole, and the shell goes on.
  async function longPasteStep(app) {
    const tab = app.active();
    const marker = "paste-" + Math.random().toString(36).slice(2, 8);
    const count = 4000;
    await tab.type("stty -echo; echo " + marker + "; sleep 2; head -n " + count + " | wc -l; stty echo\r");
    await until("the paste's reader to start", () => shows(tab, marker), 10000);
    tab.term.paste(Array(count).fill("p".repeat(99)).join("\n") + "\n");
    await until("the pasted line count", () => shows(tab, String(count)), 60000);
    await tab.type("echo after-" + marker + "\r");
    await until("the shell after the paste", () => shows(tab, "after-" + marker), 10000);
    if (tab.state !== "running") throw new Error("the shell is " + tab.state + " after the paste");
    log("a paste of " + count * 100 + " bytes into a busy program arrived whole");
  }

  async function sttySize(tab) {
    const marker = "size-" + Math.random().toString(36).slice(2, 8);
    await tab.type("echo " + marker + " $(stty size)\r");
    const line = await until("stty size", () => lines(tab).find((text) => text.startsWith(marker + " ")), 10000);
    return line.slice(marker.length + 1);
  }

  async function resizeStep(app) {
    const tab = app.active();
    const sizes = [];
    for (const [width, height] of [[1360, 860], [1024, 700]]) {
      const before = tab.term.cols + "x" + tab.term.rows;
      await windowAt(width, height);
      await until("the grid to follow", () => tab.term.cols + "x" + tab.term.rows !== before, 5000);
      await sleep(400);
      const wanted = tab.term.rows + " " + tab.term.cols;
      const reported = await sttySize(tab);
      if (reported !== wanted) throw new Error("stty size says " + reported + ", the view is " + wanted);
      sizes.push(width + "x" + height + " -> " + reported);
    }
    log("resized; stty size follows: " + sizes.join(", "));
    noWiderThanTheWindow("at 1024x700");
    await screenshot("resized");
  }

  // REPs of counts past the rows the view holds, each glyph written apart
  // from its REP (the shell writes them with a pause between), then REPs of
  // a third of those rows each after its own glyph, leave the view as
  // xterm.js leaves it from the same bytes uncut, cost xterm.js no more
  // than the rows the view holds and three rows a REP once they are filled
  // (the page's bound, frontend/repeat_bound.js, counts what it hands on),
  // and the terminal echoes keys after them.
  async function repeatStep(app) {
    const tab = app.active();
    const scrollback = tab.term.options.scrollback;
    const scrollbackSetting = (value) => {
      view("setting-scrollback").value = String(value);
      view("setting-scrollback").dispatchEvent(new Event("change"));
    };
    scrollbackSetting(100);
    await until("the smaller scrollback", () => tab.term.options.scrollback === 100, 5000);
    const write = tab.term.write;
    const raw = [];
    tab.term.write = function (data, callback) {
      if (typeof data !== "string") raw.push(data.slice());
      return write.call(this, data, callback);
    };
    const handedBefore = tab.repeats.handed;
    const reps = 30;
    const fills = (tab.term.rows + 100 + 2) * tab.term.cols;
    const third = Math.floor(fills / 3);
    await tab.type("printf '\\033c'; for i in $(seq 1 " + reps + "); do printf a; sleep 0.02; printf '\\033[100000b'; done; echo; " +
      "printf 'X\\033[" + third + "b%.0s' $(seq 1 " + reps + "); echo; echo rep-\"\"done\r");
    // The prompt after the mark too, so that every byte the view draws
    // went through the count above.
    await until("the REPs' end mark and the prompt after it", () => {
      const shown = lines(tab).filter((line) => line !== "");
      return shown.includes("rep-done") && shown[shown.length - 1] !== "rep-done";
    }, 60000);
    tab.term.write = write;
    const handed = tab.repeats.handed - handedBefore;
    const all = new Uint8Array(raw.reduce((total, piece) => total + piece.length, 0));
    raw.reduce((at, piece) => (all.set(piece, at), at + piece.length), 0);
    let from = 0;
    while (from + 1 < all.length && !(all[from] === 0x1b && all[from + 1] === 0x63)) ++from;
    const reference = new window.Terminal({ cols: tab.term.cols, rows: tab.term.rows, scrollback: 100, allowProposedApi: true });
    await new Promise((resolve) => reference.write(all.subarray(from), resolve));
    const shown = (term) => {
      const buffer = term.buffer.active;
      const out = [];
      for (let i = 0; i < buffer.length; ++i) out.push(buffer.getLine(i).translateToString(true) + (buffer.getLine(i).isWrapped ? "~" : ""));
      return out.join("\n") + " at " + [buffer.cursorY, buffer.cursorX, buffer.baseY];
    };
    const page = shown(tab.term);
    const uncut = shown(reference);
    reference.dispose();
    if (page !== uncut) throw new Error("after the REPs the view shows " + JSON.stringify(page.slice(-300)) + ", xterm.js from the uncut bytes " + JSON.stringify(uncut.slice(-300)));
    // The first REP: the rows held and two more; of the REPs of a third,
    // four fill the rows, the rest three rows each.
    const most = fills + reps * 3 * tab.term.cols + 4 * third + reps * 3 * tab.term.cols;
    if (handed > most) throw new Error("the page handed xterm.js REPs of " + handed + " glyphs, more than " + most);
    await agreesWithCore(app, tab, "after the REPs");
    const row = tab.term.buffer.active.cursorY;
    for (const letter of "xyz") await native({ key: letter, ctrl: false, shift: false });
    await until("the keys' echo after the REPs", () => {
      const line = tab.term.buffer.active.getLine(tab.term.buffer.active.baseY + row);
      return line && line.translateToString(true).endsWith("xyz");
    }, 10000);
    await native({ key: "u", ctrl: true, shift: false });
    scrollbackSetting(scrollback);
    log("REPs of 100000 apart from their glyphs, of " + third + " after theirs: the view equals xterm.js's from the uncut bytes, " + handed + " glyphs handed to it, keys echo after");
  }

  async function fontStep(app) {
    const tab = app.active();
    const size = tab.term.options.fontSize;
    await key("equal", true, false);
    await until("a larger font", () => tab.term.options.fontSize === size + 1, 5000);
    await key("0", true, false);
    await until("the default font", () => tab.term.options.fontSize === 13, 5000);
    log("Ctrl+= and Ctrl+0 change the font size");
  }

  // A hundred searches save no evidence: each hit shows its time and event
  // (the words are a line each, 20 ms apart; a loaded machine may read two
  // lines as one event, so the hits' places only rise, word after word), one
  // opened hit shows its text (the one context kept), and a compile then
  // works.
  // A tab of the window that has not recorded yet, made the active one.
  async function freshTab(app) {
    const fresh = app.tabs.find((candidate) => candidate.recording === "off" && candidate !== app.active());
    if (!fresh) throw new Error("no tab is left that has not recorded");
    fresh.tab.click();
    return until("the tab that has not recorded", () => app.active() === fresh && fresh, 5000);
  }

  async function hundredSearchesStep(app) {
    const tab = await freshTab(app);
    app.showPanel("recordings");
    const { recording: words } = await recordIn(app, tab, "for i in $(seq 1 100); do printf 'word%s-%03d\\n' -mark $i; sleep 0.02; done; echo words-done", "words-done", 30000);
    const savesBefore = calls.contextSaves;
    let previous = { event: -1, offset: -1 };
    let opened = null;
    for (let i = 1; i <= 100; ++i) {
      const term = "word-mark-" + String(i).padStart(3, "0");
      view("search-query").value = term;
      const hit = await clickFor("search-button", "the hit of " + term, () => {
        const summary = view("search-results").firstElementChild;
        const located = document.querySelector("#search-results .hit[data-event-index]");
        return summary && summary.textContent.includes("\u201c" + term + "\u201d") && located && located.dataset.startSequence && located;
      }, 20000);
      if (document.querySelectorAll("#search-results .hit").length !== 1) throw new Error(term + " has more than one hit");
      if (!/^\d\d:\d\d:\d\d\.\d{3}$/.test(hit.querySelector(".when").textContent) || !hit.querySelector(".where").textContent.startsWith("event ")) {
        throw new Error(term + "'s hit shows no time and event: " + hit.textContent);
      }
      if (hit.querySelector(".excerpt mark")) throw new Error(term + "'s hit shows its text unopened");
      const place = { event: Number(hit.dataset.eventIndex), offset: Number((/bytes (\d+)/.exec(hit.querySelector(".where").textContent) || [])[1]) };
      if (!(place.event >= previous.event && place.offset > previous.offset)) {
        throw new Error(term + "'s hit is at event " + place.event + ", byte " + place.offset + ", not after the previous word's (event " + previous.event + ", byte " + previous.offset + ")");
      }
      previous = place;
      if (i === 50) {
        const text = await clickFor(hit.querySelector("button"), "the opened hit's text", () => hit.querySelector(".excerpt mark") && hit.querySelector(".excerpt").textContent, 20000);
        if (!text.includes(term)) throw new Error("the opened hit's text lacks its term: " + text);
        opened = hit.textContent;
      }
    }
    const saved = calls.contextSaves - savesBefore;
    if (saved !== 1) throw new Error("a hundred searches and one opened hit asked for " + saved + " saved contexts");
    log("100 searches, each hit with its time and event, one opened (" + opened.replace("Show as context", " ") + "): 1 context kept");
    app.showPanel("context");
    // The box of the listing the page shows once every call is answered: an
    // earlier listing's is replaced by it.
    const box = await until("the words' recording among the sources", () => calls.waiting === 0 &&
      Array.from(document.querySelectorAll("#source-recordings .source input[type=checkbox]")).find((candidate) => candidate.dataset.recordingId === words.recording_id), 20000);
    box.click();
    view("context-view").replaceChildren();
    const text = await clickFor("context-compile", "the context after the searches", () => {
      const pre = document.querySelector("#context-view .item pre");
      return pre && pre.textContent;
    }, 20000);
    if (!text.includes("word-mark-100")) throw new Error("the context after the searches lacks the last word: " + JSON.stringify(text.slice(-200)));
    box.click();
    log("a context compiled after the searches: " + document.querySelector("#context-view .meta").textContent);
  }

  // The panel follows the tab: record in two tabs, go back to the first;
  // the selection, a search and the export act on the first tab's recording.
  async function followTabStep(app, first) {
    first.tab.click();
    await until("the first tab", () => app.active() === first, 5000);
    app.showPanel("recordings");
    const firstRecording = await until("the first tab's recording listed", () =>
      listed() && app.recordings().find((r) => r.session_id === first.reference.session_id && r.verification === "complete"), 10000);
    const second = await freshTab(app);
    const { recording: secondRecording } = await recordIn(app, second, "printf 'second%s\\n' -tab-words", "second-tab-words", 10000);
    if (!secondRecording) throw new Error("the second tab's recording is not listed");
    first.tab.click();
    const row = await until("the first tab's recording selected", () => {
      const selected = listedRows("tr.selected[data-recording-id]")[0];
      return app.active() === first && selected && selected.dataset.recordingId === firstRecording.recording_id && selected;
    }, 10000);
    if (!view("recording-selected").textContent.includes("this terminal")) throw new Error("the selection is not named as this terminal's: " + view("recording-selected").textContent);
    view("search-query").value = "rec-needle";
    await clickFor("search-button", "the first tab's hit", () => document.querySelector("#search-results .hit[data-event-index]"), 20000);
    const summary = view("search-results").firstElementChild.textContent;
    if (!summary.includes("this terminal") || summary.startsWith("No matches")) throw new Error("the search did not act on the first tab's recording: " + summary);
    log("back in the first tab, its recording is selected (" + row.title + ") and searched: " + summary);
    // A shortcut changes the tab too: the selection follows it there and back.
    for (let presses = 0; app.active() !== second && presses < app.tabs.length; ++presses) {
      const from = app.active();
      await key("Page_Down", true, false);
      await until("the next tab", () => app.active() !== from, 5000);
    }
    const selectedId = () => (listedRows("tr.selected[data-recording-id]")[0] || {}).dataset;
    await until("the second tab's recording selected after Ctrl+PageDown", () => app.active() === second && selectedId() && selectedId().recordingId === secondRecording.recording_id, 10000);
    first.tab.click();
    await until("the first tab's recording selected again", () => selectedId() && selectedId().recordingId === firstRecording.recording_id, 10000);
    log("Ctrl+PageDown to the second tab selects its recording, and a click back the first's");
  }

  // The window resized by the window manager's hand, once the page has its
  // new size.
  async function windowAt(width, height) {
    await native({ resize: [width, height] });
    await until("the window at " + width + "x" + height, () => window.innerWidth === width && window.innerHeight === height, 5000);
  }

  // The X server's picture of the whole window once the page's changes are
  // drawn (two frames on).
  async function windowPicture(name) {
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    if (await native({ xshot: name }) !== "true") throw new Error("the X server's picture " + name + " was not written");
    log("window drawn: " + name);
  }

  // The Recordings page while the active terminal records, as the person
  // reads it without pressing anything: before the first output there is no
  // file to list, and the page says the recording is on and begins its file
  // with that output; once output is recorded the terminal's row is listed
  // and selected, and stays so after a switch to another tab and back. At
  // no point does it say the terminal has no recording. The shell prints
  // nothing until the step lets it: it waits in a `read` the step started
  // before the recording, and whatever its start-up printed came before.
  async function recordingPageWhileRecordingStep(app) {
    const away = app.active();
    const tab = await app.newTerminal();
    if (!tab) throw new Error("the recording page's terminal did not start: " + refusals().join(" / "));
    await terminalReady(tab, "the recording page's terminal");
    await tab.type("printf 'page%s\\n' -held; read -r page_held\r");
    await until("the recording page's terminal held in a read", () => shows(tab, "page-held"), 20000);
    app.showPanel("recordings");
    const page = () => view("recording-table").tBodies[0].textContent + " | " + view("recording-selected").textContent;
    const denied = () => /No recordings yet|has none yet/.test(page());
    const ownRow = () => Array.from(listedRows("tr[data-recording-id]")).find((row) => row.title.endsWith("(this terminal)"));
    const before = listingsDone;
    await clickFor("record-start", "the recording to start", () => tab.recordingOpen() && listingsDone > before);
    const started = page();
    log("recording on, before its first output: " + started);
    if (denied()) throw new Error("before its first output the recording terminal's page says it has none: " + started);
    if (!/recording is on/.test(view("recording-selected").textContent)) throw new Error("before its first output the page does not say the recording is on: " + started);
    // The context page lists the same recordings, and says the same of them.
    app.showPanel("context");
    const sources = () => view("source-recordings").textContent;
    const contextSays = await until("the context page's word on the recording before its first output",
      () => /recording is on/.test(sources()) && sources(), 20000).catch((error) => {
      throw new Error(error.message + ": " + sources());
    });
    log("the context page before its first output: " + contextSays);
    app.showPanel("recordings");
    await windowPicture("recording-before-output");
    // The line ends the read; its echo is the recording's first output.
    await tab.type("\recho page-first-output\r");
    await until("page-first-output in the output", () => shows(tab, "page-first-output"), 20000);
    const selected = () => {
      const row = ownRow();
      return row && row.classList.contains("selected") && view("recording-selected").textContent.includes("this terminal") && !denied() && row;
    };
    const row = await until("the recording terminal's row listed and selected after its first output", selected, 20000).catch((error) => {
      throw new Error(error.message + ": " + page());
    });
    if (!row.cells[3].textContent.startsWith("being recorded")) throw new Error("the open recording lists as " + row.cells[3].textContent);
    log("after its first output, its row is listed and selected: " + page());
    // What the person sees: the X server's picture shows the row in the
    // selection's colour (the screen may lag the page by a few frames).
    const colour = getComputedStyle(row).backgroundColor.match(/\d+/g).slice(0, 3).map(Number);
    const rowDrawn = async () => {
      const box = row.getBoundingClientRect();
      const scale = window.devicePixelRatio || 1;
      const picture = await xPicture("recording-listed-view");
      const at = (Math.round((box.top + 3) * scale) * picture.width + Math.round((box.left + 3) * scale)) * 4;
      return colour.every((value, channel) => Math.abs(picture.data[at + channel] - value) <= 8);
    };
    while (!(await rowDrawn())) {
      if (hung()) throw new Error("the X server's picture does not show the selected row: " + page());
      await sleep(100);
    }
    await windowPicture("recording-listed");
    away.tab.click();
    await until("the other tab", () => app.active() === away && listed(), 5000);
    tab.tab.click();
    await until("the recording tab's row selected again", () => app.active() === tab && selected(), 10000).catch((error) => {
      throw new Error(error.message + ": " + page());
    });
    log("away and back, its row is selected again: " + page());
    tab.close();
    await until("the recording page's tab to close", () => !app.tabs.includes(tab), 10000);
    away.tab.click();
    await until("the tab before", () => app.active() === away, 5000);
  }

  async function recordSearchContextStep(app) {
    const tab = app.active();
    app.showPanel("recordings");
    noWiderThanTheWindow("with the panel open");
    // The tab's own recording, still being written, lists as such: not as
    // the core's "incomplete", which a file without its end is.
    const { row } = await recordIn(app, tab, "printf 'rec%s\\n' -needle", "rec-needle", 10000, async () => {
      const state = await clickFor("record-list", "the open recording listed", () => {
        const own = listedRows("tr[data-recording-id]")[0];
        return own && own.title.endsWith("(this terminal)") && own.cells[3].textContent;
      });
      if (!state.startsWith("being recorded")) throw new Error("the tab's open recording lists as " + JSON.stringify(state));
      log("the tab's open recording lists as " + state);
    });
    log("recording listed: " + Array.from(row.cells, (c) => c.textContent).join(" | "));
    view("search-query").value = "rec-needle";
    // A hit shows at once; its time and events follow from the events page it is in.
    const hit = await clickFor("search-button", "the search hits", () => document.querySelector("#search-results .hit[data-event-index]"));
    if (!/^\d\d:\d\d:\d\d\.\d{3}$/.test(hit.querySelector(".when").textContent)) throw new Error("the hit shows no event time: " + hit.textContent);
    log("search hit: " + hit.textContent.replace("Show as context", "").trim());
    const shown = hit.querySelector("button");
    const text = await clickFor(shown, "the hit as context", () => {
      const pre = document.querySelector("#hit-context .item pre");
      return pre && pre.textContent;
    }, 20000);
    if (!text.includes("rec-needle")) throw new Error("the hit's context lacks the word: " + JSON.stringify(text));
    log("hit shown as context: " + document.querySelector("#hit-context .item .meta").textContent);
    await screenshot("recording");
  }

  async function contextStep(app) {
    app.showPanel("context");
    const line = await until("the recordings to pick from", () => document.querySelector("#source-recordings .source input[type=checkbox]:not(:disabled)"), 10000);
    line.click();
    const source = line.closest(".source");
    const last = source.querySelector(".last-event");
    source.querySelector(".first-event").value = "1";
    log("picked recording events 1 to " + last.value + " from the list");
    const text = await clickFor("context-compile", "the compiled context", () => {
      const pre = document.querySelector("#context-view .item pre");
      return pre && pre.textContent;
    }, 20000);
    if (!text.includes("rec-needle")) throw new Error("the compiled context lacks the recording's output: " + JSON.stringify(text));
    log("context compiled: " + document.querySelector("#context-view .meta").textContent);
    // The core refuses a live source in a compile: the page offers none,
    // and says so where one would stand.
    const live = view("source-live");
    if (live.querySelector("input") || !live.textContent.includes("a compile cannot read a running terminal's output")) {
      throw new Error("the context page offers live output to a compile: " + live.textContent);
    }
    log("live output is not offered to a compile: " + live.textContent);
    noWiderThanTheWindow("after the context");
    await screenshot("context");
  }

  // The compiled context's diagnosis journey with the workspace's hosted
  // destination: choosing it saves a new context that carries it, and the
  // review that follows is of that one.
  async function destinationReviewStep(app) {
    app.showPanel("context");
    const select = view("context-destination");
    const option = await until("the OpenRouter destination", () => Array.from(select.options).find((candidate) => candidate.textContent.includes("openai/gpt-4o")), 20000);
    select.value = option.value;
    const chosen = await clickFor("context-prepare", "the chosen destination", () => {
      const head = document.querySelector("#context-output .destination-chosen");
      return head && head.textContent;
    }, 20000);
    log("destination chosen: " + chosen);
    const ticket = await clickFor("context-review", "the request review", () => view("context-ticket").textContent, 20000);
    log("request reviewed: " + ticket);
    log("the review reads: " + readsAsSentences("context-output", "the review"));
    // Its acknowledgement asked for in a native dialog, which is cancelled.
    const acknowledged = await answers(view("context-acknowledge"), "Acknowledge");
    if (!acknowledged.startsWith("dialog")) throw new Error("Acknowledge showed no dialog: " + acknowledged);
    log("acknowledge " + acknowledged + ", and reads: " + readsAsSentences("context-output", "the acknowledgement"));
    const noticesBefore = noticesShown.length;
    view("context-policy").click();
    await until("the policy check's answer", () => calls.waiting === 0 && (refusalBeside(view("context-policy")) || view("context-output").textContent), 20000);
    await until("the policy check's answer", () => calls.waiting === 0, 20000);
    const refused = refusalBeside(view("context-policy")) || (noticesShown.length > noticesBefore && lastNotice());
    log("policy checked: " + (refused ? "refused: " + refused : "answered: " + readsAsSentences("context-output", "the policy check")));
    // A live review, dropped.
    view("context-ticket").textContent = "";
    await clickFor("context-review", "the request reviewed again", () => view("context-ticket").textContent, 20000);
    const dropped = await answers(view("context-cancel-review"), "Drop review");
    if (dropped !== "answered") throw new Error("Drop review " + dropped);
    log("drop review " + dropped + ", and reads: " + readsAsSentences("context-output", "the dropped review"));
    if (view("context-ticket").textContent) throw new Error("the dropped review is still named: " + view("context-ticket").textContent);
    await screenshot("diagnosis-answers");
    // Local AI's setup of this terminal, then read back.
    app.showPanel("local-ai");
    for (const control of ["local-setup-prepare", "local-setup-read"]) {
      const outcome = view(control).disabled ? "disabled" : await answers(view(control), control);
      log(control + " " + outcome + (outcome === "answered" ? ", and reads: " + readsAsSentences("local-output", control) : ""));
    }
    app.showPanel("context");
  }

  // The answer shown in `output` opens with a sentence, has no member
  // dump (a table's cells read with tabs between them) and is in view.
  function readsAsSentences(output, what) {
    const shown = view(output);
    const sentence = shown.querySelector(".answer-sentence");
    if (!sentence || !sentence.textContent.endsWith(".")) throw new Error(what + " does not open with a sentence: " + JSON.stringify(shown.innerText.slice(0, 300)));
    if (shown.querySelector("table") || shown.innerText.includes("\t")) throw new Error(what + " is a dump: " + JSON.stringify(shown.innerText.slice(0, 300)));
    const box = sentence.getBoundingClientRect();
    const panel = view("side-panel").getBoundingClientRect();
    if (box.top < Math.max(0, panel.top) || box.bottom > Math.min(window.innerHeight, panel.bottom)) {
      throw new Error(what + " is out of sight: its sentence at " + Math.round(box.top) + "\u2013" + Math.round(box.bottom) + " of " + window.innerHeight);
    }
    return shown.innerText.replaceAll("\n", " / ");
  }

  // A refusal of the core, shown beside the control that caused it.
  async function refusalStep(app) {
    app.showPanel("recordings");
    view("search-query").value = "";
    view("search-button").click();
    const sentence = await until("the refusal beside Search", () => refusalBeside(view("search-button")), 10000);
    if (sentence !== "Recording search query invalid.") throw new Error("unexpected refusal: " + sentence);
    const box = view("search-button").refusal.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight || box.right > window.innerWidth) throw new Error("the refusal is out of sight");
    log("refusal visible beside Search: " + sentence);
    await screenshot("refusal");
  }

  // Two different passphrases are refused before anything is exported.
  async function exportStep(app) {
    app.showPanel("recordings");
    view("export-passphrase").value = "correct horse battery";
    view("export-passphrase-again").value = "correct horse batter";
    view("export-button").click();
    const sentence = await until("the refusal beside Export", () => refusalBeside(view("export-button")), 5000);
    if (sentence !== "The two passphrases differ.") throw new Error("unexpected export refusal: " + sentence);
    if (view("export-passphrase").value || view("export-passphrase-again").value) throw new Error("the passphrases stayed in the form");
    log("export asks for the passphrase twice: " + sentence);
  }

  // The native file chooser standing open, driven through the shell as a
  // user would: waits until one is open and answers what it offers.
  async function openChooser(what) {
    for (;;) {
      const open = JSON.parse(await native({ chooser: true }));
      if (open) return open;
      if (hung()) throw new Error("timed out waiting for " + what + "; refusals: " + JSON.stringify(refusals()));
      await sleep(100);
    }
  }

  // The export never replaces a file, so its save dialog does not offer to;
  // an existing file chosen there is refused beside Export while the dialog
  // is offered again, where an unused name saves.
  async function exportExistingFileStep(app) {
    app.showPanel("recordings");
    const folder = window.__selfTestArtefacts;
    view("export-passphrase").value = "correct horse battery staple";
    view("export-passphrase-again").value = "correct horse battery staple";
    view("export-button").click();
    const first = await openChooser("the export's save dialog");
    if (first.confirm_overwrite) throw new Error("the export's save dialog offers to replace a file");
    log("export dialog does not offer to replace a file: " + first.title);
    if (await native({ choose: folder + "/taken.vwexp" }) !== "true") throw new Error("the existing file could not be chosen");
    const sentence = await until("the refusal beside Export", () => refusalBeside(view("export-button")), 20000);
    if (sentence !== "Export destination unavailable; choose an unused filename.") throw new Error("unexpected export refusal: " + sentence);
    const again = await openChooser("the save dialog offered again");
    log("existing file refused beside Export and the dialog offered again: " + sentence + " (" + again.title + ")");
    await screenshot("export-existing");
    if (await native({ choose: folder + "/unused.vwexp" }) !== "true") throw new Error("the unused file could not be chosen");
    const saved = await until("the saved export", () => view("export-result").textContent.startsWith("Saved") && view("export-result").textContent, 20000);
    if (refusalBeside(view("export-button"))) throw new Error("the refusal stayed after the save");
    if (!saved.includes("this terminal")) throw new Error("the export does not name this terminal's recording: " + saved);
    log("export saved under an unused name: " + saved);
  }

  // No Secret Service answers: the sign-in screen says so plainly with
  // what to do and offers a retry; a sign-in then goes on to the terminals
  // for this run, told that it will not be remembered.
  async function keyringTroubleStep(app) {
    await until("the sign-in screen", () => !view("sign-in-screen").hidden, 15000);
    const trouble = await until("the keyring explanation", () => !view("keyring-trouble").hidden && view("keyring-trouble-text").textContent, 20000);
    log("keyring trouble explained: " + trouble);
    // The keyring is opened once a run: what helps is a new start, and the
    // warning says so rather than promising that Retry will.
    if (!trouble.includes("then close Tessaline and start it again")) throw new Error("the warning does not ask for a new start: " + trouble);
    log("the core said: " + view("keyring-trouble-sentence").textContent);
    await screenshot("keyring-missing");
    view("keyring-retry").click();
    if (!view("keyring-trouble").hidden) throw new Error("the retry did not ask again");
    await until("the retry's answer", () => !view("keyring-trouble").hidden, 20000);
    const again = view("keyring-trouble-sentence").textContent;
    if (!again.startsWith("Asked again: the keyring is still out of reach in this run.")) throw new Error("the retry's answer reads " + JSON.stringify(again));
    log("retry offered and tried: still no keyring: " + again);
    view("email").value = "operator@example.test";
    view("password").value = "correct horse battery staple";
    view("sign-in-form").requestSubmit();
    await until("the workspace screen", () => !view("workspace-screen").hidden, 20000);
    const note = await until("the note that the sign-in is not kept", () => !view("session-note").hidden && view("session-note-text").textContent, 5000);
    if (!note.includes("will not be remembered")) throw new Error("the note does not say the sign-in is not kept: " + note);
    view("tenant-id").value = "tenant-1";
    view("workspace-id").value = "workspace-1";
    view("workspace-form").requestSubmit();
    await until("the terminal window", () => !view("app").hidden, 10000);
    if (view("session-note").hidden) throw new Error("the note went before the terminals showed");
    log("signed in without a keyring, on to the terminals: " + note);
    // The first terminal needs a device key, which the keyring would keep.
    await until("the first terminal's answer", () => noticesShown.length > 0 || (app.tabs[0] && app.tabs[0].attachmentId), 20000);
    log("the first terminal: " + (noticesShown.length ? lastNotice() : "started"));
    if (!app.tabs.some((tab) => tab.attachmentId)) {
      // Refused for want of the device key: the empty window says why.
      const said = await until("the empty window's explanation", () => !view("empty-state").hidden && view("empty-state").textContent.includes("keyring") && view("empty-state").textContent, 10000);
      log("the empty window explains: " + said);
      // Whole at the window's least size, above the bar, and telling what
      // the bar tells: a retry is a new start once the keyring is unlocked.
      await windowAt(1024, 640);
      await frames(2);
      const sentence = view("empty-state").getBoundingClientRect();
      const bar = view("session-note").getBoundingClientRect();
      const clipped = view("empty-state").scrollHeight > view("empty-state").clientHeight + 1;
      if (sentence.bottom > bar.top + 0.5 || clipped || sentence.top < 0) {
        throw new Error("the empty window's sentence is cut at 1024x640: it spans " + Math.round(sentence.top) + "\u2013" + Math.round(sentence.bottom) +
          (clipped ? " and scrolls" : "") + ", the bar begins at " + Math.round(bar.top));
      }
      const retry = "then close Tessaline and start it again to retry";
      if (!said.includes(retry) || !view("session-note-text").textContent.includes(retry)) throw new Error("the bar and the empty window do not say alike what a retry is");
      log("the empty window's sentence stands whole above the bar at 1024x640, and both say: " + retry);
    }
    await screenshot("sign-in-not-remembered");
  }

  // Opens the account menu, submits `tenant` / `workspace` from it and
  // waits for its answer: the sentence under the fields, or "taken" once the
  // menu closed on the pair.
  async function accountMenuAnswer(tenant, workspace, timeout) {
    view("account-button").click();
    if (view("account-menu").hidden) throw new Error("the account menu did not open");
    view("account-tenant").value = tenant;
    view("account-workspace").value = workspace;
    view("account-workspace-form").requestSubmit();
    return until("the account menu's answer", () => refusalBeside(view("account-workspace")) || (view("account-menu").hidden && "taken"), timeout);
  }

  // The account menu's form asks the core as the workspace screen does: a
  // refused pair changes nothing.
  async function accountMenuRefusalStep() {
    const kept = JSON.stringify(keptWorkspace());
    const refused = await accountMenuAnswer("operator@example.test", "workspace-1", 15000);
    if (refused === "taken") throw new Error("the account menu took a tenant the core refuses");
    if (JSON.stringify(keptWorkspace()) !== kept) throw new Error("the account menu kept a refused tenant: " + JSON.stringify(keptWorkspace()));
    log("the account menu refused the account as a tenant, keeping tenant-1 / workspace-1: " + refused);
    view("account-button").click();
  }

  // The terminal's rows at its view's position: its screen's box and the
  // height of a row.
  function rowBox(tab, row) {
    const screen = tab.view.querySelector(".xterm-screen").getBoundingClientRect();
    const height = screen.height / tab.term.rows;
    return { top: screen.top + row * height, bottom: screen.top + (row + 1) * height };
  }

  // How many pixels of the picture's band `box` (from its top to its
  // bottom, its left to its right, by default the window's width) are of
  // the CSS colour `colour`, or with `unlike`, far from it: the ink drawn
  // over a background of that colour.
  function pixelsOfColour(picture, box, colour, unlike = false) {
    const [r, g, b] = colour.match(/\d+/g).map(Number);
    const scale = window.devicePixelRatio || 1;
    const left = box.left === undefined ? 0 : Math.max(0, Math.round(box.left * scale));
    const right = box.right === undefined ? picture.width : Math.min(picture.width, Math.round(box.right * scale));
    let count = 0;
    for (let y = Math.max(0, Math.round(box.top * scale)); y < Math.min(picture.height, Math.round(box.bottom * scale)); ++y) {
      for (let x = left; x < right; ++x) {
        const at = (y * picture.width + x) * 4;
        const distance = Math.abs(picture.data[at] - r) + Math.abs(picture.data[at + 1] - g) + Math.abs(picture.data[at + 2] - b);
        if (unlike ? distance > 96 : distance <= 6) ++count;
      }
    }
    return count;
  }

  // What the notice steps open with: a prompt at the top of the view that
  // reads the shell's size, that size read, the grid's resizes listened
  // to, then the shortcut's refusal (Ctrl+Shift+O in a shell with no
  // command marks). `sizeAtTop(when)` clears the view and draws the prompt
  // afresh with a marker of its own, so a prompt drawn before is never
  // read for it.
  async function shortcutNoticeOverThePrompt(tab, what) {
    const buffer = tab.term.buffer.active;
    const promptLine = () => buffer.getLine(buffer.viewportY + buffer.cursorY).translateToString(true);
    async function sizeAtTop(when) {
      const marker = "n" + Math.random().toString(36).slice(2, 8);
      await tab.type("clear; PS1='[" + marker + " $(stty size)]> '; PROMPT_COMMAND=\r");
      const read = await until("the shell's size " + when + " (" + what + ")", () => {
        return buffer.cursorY === 0 && new RegExp("^\\[" + marker + " (\\d+ \\d+)\\]> ?$").exec(promptLine());
      }, 15000, () => "the cursor's row " + buffer.cursorY + " reads " + JSON.stringify(promptLine()));
      return read[1];
    }
    const before = await sizeAtTop("before the notice");
    const resizes = [];
    const listening = tab.term.onResize((size) => resizes.push(size.cols + "x" + size.rows));
    const shownBefore = noticesShown.length;
    tab.term.focus();
    await key("O");
    const notice = await until("the shortcut's refusal (" + what + ")", () => noticesShown.length > shownBefore && view("notices").lastElementChild, 10000);
    return { before, notice, resizes, listening, sizeAtTop, promptLine };
  }

  // A refusal with no control on screen to stand beside (a shortcut's in a
  // fresh terminal) stands in the tab bar's line and takes nothing from the
  // terminal: at the window's least size the shell's own `stty size` (in
  // its prompt, drawn afresh at the top of the view) reads the same before
  // the notice, while it stands and after it, the view and its grid keep
  // their size, and the X server's picture shows the prompt's row drawn as
  // wide as the prompt and no wider. Focused, the notice shows its sentence
  // whole within the bar's line and stands while it has the focus, so what
  // the step reads is read while it stands. Two notices at once show the
  // newest with how many stand. A notice goes by itself, and at the
  // person's next key once read.
  async function refusalInTheBarStep(app, tab) {
    await windowAt(1024, 640);
    const grid = () => tab.term.rows + " " + tab.term.cols;
    // The grid fitted to the view as it is now, told to the shell, and the
    // page's calls (that resize's among them) answered.
    const fitted = () => {
      const proposed = tab.fit.proposeDimensions();
      return !!proposed && proposed.rows + " " + proposed.cols === grid();
    };
    const gridSent = () => until("the grid told to the shell", () => fitted() && tab.sentSize && tab.sentSize.rows + " " + tab.sentSize.cols === grid() &&
      calls.waiting === 0, 5000);
    await frames(2);
    await gridSent();
    const gridBefore = grid();
    const viewHeight = () => Math.round(view("tab-views").getBoundingClientRect().height);
    const heightBefore = viewHeight();
    const { before, notice, resizes, listening, sizeAtTop, promptLine } = await shortcutNoticeOverThePrompt(tab, "one tab at 1024x640");
    // Read at once, while it surely stands.
    const colour = getComputedStyle(notice).backgroundColor;
    const bar = view("bar").getBoundingClientRect();
    const box = notice.getBoundingClientRect();
    const heightWith = viewHeight();
    // Held by the focus while the rest is read.
    notice.focus();
    await frames(2);
    // Whatever size the view took has reached the shell before it is asked.
    await gridSent();
    const during = await sizeAtTop("while the notice stands");
    const standing = notice.isConnected;
    const sentence = notice.querySelector(".sentence");
    const whole = sentence.scrollWidth <= sentence.clientWidth + 1 && notice.scrollHeight <= notice.clientHeight + 1;
    const focusedBox = notice.getBoundingClientRect();
    const inBar = (rect) => rect.top >= bar.top - 0.5 && rect.bottom <= bar.bottom + 0.5;
    if (during !== before || heightWith !== heightBefore || resizes.length || !inBar(box)) {
      throw new Error("the notice changed the terminal's size at 1024x640: stty size " + before + " before, " + during + " while it stood" +
        (standing ? "" : " (or had just gone)") + "; the view " + heightBefore + " px high, " + heightWith + " px with the notice; the grid " + gridBefore +
        (resizes.length ? " resized to " + resizes.join(", ") : " kept") + "; the notice spans " + Math.round(box.top) + "\u2013" + Math.round(box.bottom) +
        ", the bar " + Math.round(bar.top) + "\u2013" + Math.round(bar.bottom));
    }
    if (!standing || document.activeElement !== notice) throw new Error("the focused notice did not stand while it was read");
    if (!whole || !inBar(focusedBox)) {
      throw new Error("the focused notice does not show its sentence whole within the bar: " + sentence.scrollWidth +  " px of text in " + sentence.clientWidth +
        ", " + notice.scrollHeight + " px of it high in " + notice.clientHeight + ", the notice spans " + Math.round(focusedBox.top) + "\u2013" + Math.round(focusedBox.bottom));
    }
    for (;;) {
      const prompt = rowBox(tab, 0);
      const picture = await xPicture("refusal-in-the-bar");
      const drawn = inkCells(picture, tab, 0);
      const width = promptLine().length;
      const tinted = pixelsOfColour(picture, prompt, colour);
      if (!notice.isConnected) throw new Error("the notice went while it had the focus");
      if (tinted === 0 && drawn >= width - 2 && drawn <= width + 2) {
        log("a refusal stands in the tab bar's line at 1024x640, over no row of the terminal: " + lastNotice() + "; the picture's prompt row is drawn " + drawn +
          " cells wide for a prompt of " + width);
        break;
      }
      if (hung()) {
        throw new Error("the refusal hides the prompt at 1024x640: the picture's prompt row is drawn " + drawn + " cells wide for a prompt of " + width + ", " +
          tinted + " of its pixels in the notice's colour");
      }
      await frames(2);
    }
    if (await native({ xshot: "refusal-in-the-bar-1024" }) !== "true") throw new Error("the X server's picture of the refusal was not written");
    log("the focused notice shows its sentence whole in the bar's line: " + sentence.textContent);
    // Let go, it goes by itself. A hang detector on a state: "a few
    // seconds" is the page's, well inside.
    tab.term.focus();
    await until("the notice to go by itself", () => !notice.isConnected, 30000);
    log("the refusal went by itself");
    const after = await sizeAtTop("after the notice");
    listening.dispose();
    if (after !== before || resizes.length || viewHeight() !== heightBefore) {
      throw new Error("the terminal's size changed after the notice: stty size " + before + " before, " + after + " after; the grid " +
        (resizes.length ? "resized to " + resizes.join(", ") : "kept"));
    }
    log("the terminal keeps its size under a notice at 1024x640: stty size " + before + " before, while it stood and after (the grid " + gridBefore + ")");

    // A second refusal while the first stands: the right-click menu's
    // previous command, where there is none.
    const again = noticesShown.length;
    await key("O");
    const first = await until("the shortcut's refusal again", () => noticesShown.length > again && view("notices").lastElementChild, 10000);
    const shownAt = Date.now();
    view("context-menu").querySelector('[data-command="previous-command"]').click();
    const second = await until("the menu's refusal", () => noticesShown.length > again + 1 && view("notices").lastElementChild, 10000);
    const count = view("notice-count");
    const shown = Array.from(view("notices").children).filter((candidate) => candidate.getClientRects().length > 0);
    if (!first.isConnected || shown.length !== 1 || shown[0] !== second || !count || count.hidden || count.textContent !== "2 notices") {
      throw new Error("two notices do not show the newest with how many stand: " + shown.length + " shown (" + shown.map((n) => n.textContent).join(" / ") +
        "), the count " + (count ? JSON.stringify(count.hidden ? "(hidden)" : count.textContent) : "missing") + (first.isConnected ? "" : ", the first gone"));
    }
    if (viewHeight() !== heightBefore) throw new Error("two notices took " + (heightBefore - viewHeight()) + " px from the terminal");
    log("two notices show the newest with how many stand: " + second.textContent + " (" + count.textContent + ")");
    await frames(2);
    if (await native({ xshot: "two-notices-1024" }) !== "true") throw new Error("the X server's picture of two notices was not written");
    // A key in the same burst leaves a notice up; one after it has been
    // read takes it away, and only it: the first, hidden under the second
    // from the moment it came, was never read, and shows now in its turn.
    await until("the notices to have stood a moment", () => Date.now() - shownAt > 2000, 5000);
    await key("Shift_L", false, false);
    await until("the read notice to go at the next key", () => !second.isConnected, 5000);
    if (!first.isConnected || first.getClientRects().length === 0) {
      throw new Error("one key took away a notice never shown: " + (first.isConnected ? "it stands hidden" : "it went with the one read") + " (" + first.textContent + ")");
    }
    const firstShownAt = Date.now();
    log("the next key took away the notice read and left the one never shown: " + first.textContent);
    await until("the first notice to have stood a moment", () => Date.now() - firstShownAt > 2000, 5000);
    await key("Shift_L", false, false);
    await until("the first notice to go at the next key", () => !first.isConnected && count.hidden, 5000);
    log("the next refusal went at the next key");
  }

  // Where the first `count` characters of a notice's sentence are laid out.
  function firstCharacters(sentence, count) {
    const range = document.createRange();
    range.setStart(sentence.firstChild, 0);
    range.setEnd(sentence.firstChild, Math.min(count, sentence.firstChild.length));
    return range.getBoundingClientRect();
  }
  // A shortcut's notice in the newest of many tabs changes nothing of the
  // terminal's size: a loop in the shell printing `stty size` all along
  // sees one size, its prompt (drawn afresh at the top of the view) reads
  // it before the notice, while it stands and after it, the bar keeps its
  // height, and the X server's picture shows the prompt's row drawn as wide
  // as the prompt with none of the notice's colour over it. Not pointed
  // at, the notice shows at least its sentence's first 20 characters (the
  // picture has their ink); focused, the whole sentence within the bar.
  async function noticeKeepsTheSize(tab, what) {
    const bar = view("bar");
    const heights = () => Math.round(bar.getBoundingClientRect().height) + "/" + Math.round(view("tab-views").getBoundingClientRect().height);
    await frames(2);
    await shellHasTheSize(tab, what);
    await tab.type("rm -f ~/sizes; (while :; do stty size; sleep 0.05; done </dev/tty >~/sizes 2>&1 & echo $! >~/sizes.pid)\r");
    const heightsBefore = heights();
    const { before, notice, resizes, listening, sizeAtTop, promptLine } = await shortcutNoticeOverThePrompt(tab, what);
    await frames(2);
    const heightsWith = heights();
    const sentence = notice.querySelector(".sentence");
    const first = firstCharacters(sentence, 20);
    const room = sentence.getBoundingClientRect();
    const barBox = bar.getBoundingClientRect();
    // Short of its right end by the ellipsis at most: the characters show.
    const readable = first.width > 0 && first.left >= room.left - 0.5 && first.right <= room.right + 0.5 && first.top >= barBox.top - 0.5 && first.bottom <= barBox.bottom + 0.5;
    const unreadable = readable ? "" : "the notice shows less than its sentence's first 20 characters with " + what + ": they stand at " + Math.round(first.left) + "\u2013" +
      Math.round(first.right) + " \u00d7 " + Math.round(first.top) + "\u2013" + Math.round(first.bottom) + ", the sentence shows " + Math.round(room.left) + "\u2013" + Math.round(room.right) +
      ", the bar " + Math.round(barBox.top) + "\u2013" + Math.round(barBox.bottom) + " (" + notice.textContent + ")";
    const background = getComputedStyle(notice).backgroundColor;
    const prompt = rowBox(tab, 0);
    const deadline = Date.now() + 10000;
    let ink = 0;
    for (;;) {
      const picture = await xPicture("notice-" + what.replace(/[^0-9a-z]+/g, "-"));
      const drawn = inkCells(picture, tab, 0);
      const width = promptLine().length;
      const tinted = pixelsOfColour(picture, prompt, background);
      ink = pixelsOfColour(picture, first, background, true);
      if (!notice.isConnected) throw new Error("the notice went before it was read (" + what + ")");
      if (tinted === 0 && drawn >= width - 2 && drawn <= width + 2 && (ink >= 40 || unreadable)) break;
      if (Date.now() > deadline) {
        throw new Error("the notice with " + what + " is not drawn as it should be: the picture's prompt row is drawn " + drawn + " cells wide for a prompt of " + width + ", " +
          tinted + " of its pixels in the notice's colour; " + ink + " pixels of ink where the sentence's first 20 characters stand");
      }
      await frames(2);
    }
    const drawnLine = "the picture's prompt row is drawn as wide as the prompt, with none of the notice's colour";
    notice.focus();
    await frames(2);
    const during = await sizeAtTop("while the notice stands");
    const whole = sentence.scrollWidth <= sentence.clientWidth + 1 && notice.scrollHeight <= notice.clientHeight + 1;
    const focused = notice.getBoundingClientRect();
    const notWhole = notice.isConnected && whole && focused.top >= barBox.top - 0.5 && focused.bottom <= barBox.bottom + 0.5 ? "" :
      "the focused notice does not show its sentence whole within the bar with " + what + ": " + sentence.scrollWidth + " px of text in " + sentence.clientWidth +
      ", " + notice.scrollHeight + " px of it high in " + notice.clientHeight + ", the notice spans " + Math.round(focused.top) + "\u2013" + Math.round(focused.bottom);
    const heightsFocused = heights();
    notice.querySelector("button").click();
    tab.term.focus();
    await frames(2);
    const after = await sizeAtTop("after the notice");
    const marker = "sizes-" + Math.random().toString(36).slice(2, 8);
    await tab.type("kill $(cat ~/sizes.pid); echo " + marker + " $(sort -u ~/sizes | tr '\\n' ,)\r");
    const seen = (await until("the loop's sizes (" + what + ")", () => lines(tab).find((text) => text.startsWith(marker + " ")), 10000)).slice(marker.length + 1);
    listening.dispose();
    if (new Set([before, during, after]).size !== 1 || seen !== before + "," || resizes.length || new Set([heightsBefore, heightsWith, heightsFocused, heights()]).size !== 1) {
      throw new Error("a notice changed the terminal's size with " + what + ": stty size " + before + " before, " + during + " while it stood, " + after + " after; the loop saw " +
        JSON.stringify(seen) + "; the bar and the terminal's view " + [heightsBefore, heightsWith, heightsFocused, heights()].join(", ") + " px high; the grid " +
        (resizes.length ? "resized to " + resizes.join(", ") : "kept"));
    }
    log("a notice with " + what + " keeps the terminal's size: the loop's stty size saw " + seen.slice(0, -1) + " before, while it stood and after; " + drawnLine);
    if (unreadable || notWhole) throw new Error([unreadable, notWhole].filter(Boolean).join("; "));
    if (ink < 40) throw new Error("the X server's picture has " + ink + " pixels of ink where the notice's first 20 characters stand with " + what);
    log("a notice with " + what + " shows " + sentence.textContent.slice(0, 20) + "\u2026 unpointed, and whole when focused");
  }

  const kNoticeCases = [[1, 1024, 640], [3, 1024, 640], [4, 1024, 640], [6, 1024, 640], [6, 1280, 800]];
  async function noticesAtManyTabsStep(app) {
    for (const [count, width, height] of kNoticeCases) {
      await windowAt(width, height);
      while (app.tabs.length < count) {
        const before = app.tabs.length;
        await key("T");
        await until("tab " + (before + 1), () => app.tabs.length > before, 10000);
        await terminalReady(app.tabs[before], "tab " + (before + 1));
      }
      await noticeKeepsTheSize(app.active(), count + " tabs at " + width + "x" + height);
    }
  }

  // Three notices at once in the shown terminal: the newest shows with "3
  // notices" beside it. The pointer moved onto its × as a person moves it
  // finds the × where it was drawn; the click there takes that notice away
  // and shows the one before, with "2 notices", and the press took none
  // other away.
  async function noticeCountStep(app) {
    const tab = app.active();
    tab.term.focus();
    const shownBefore = noticesShown.length;
    for (const shortcut of ["O", "Up", "Down"]) {
      const made = noticesShown.length;
      await key(shortcut);
      await until("the notice of Ctrl+Shift+" + shortcut, () => noticesShown.length > made, 10000);
    }
    const made = Array.from(view("notices").children).slice(-3);
    const count = view("notice-count");
    if (noticesShown.length !== shownBefore + 3 || made.length !== 3 || count.hidden || count.textContent !== "3 notices") {
      throw new Error("three notices do not stand with their count: " + JSON.stringify(noticesShown.slice(shownBefore)) + ", the count " + JSON.stringify(count.hidden ? "(hidden)" : count.textContent));
    }
    await frames(2);
    const close = made[2].querySelector("button");
    const drawn = close.getBoundingClientRect();
    const x = drawn.left + drawn.width / 2;
    const y = drawn.top + drawn.height / 2;
    await native({ pointer: [x, y] });
    await until("the pointer on the newest notice", () => made[2].matches(":hover"), 5000).catch(() => {});
    await frames(2);
    const under = document.elementFromPoint(x, y);
    if (under !== close || !made[2].matches(":hover")) {
      const moved = close.getBoundingClientRect();
      throw new Error("the \u00d7 moved away from the pointer that went to it: drawn at " + Math.round(drawn.left) + "\u2013" + Math.round(drawn.right) + ", then at " +
        Math.round(moved.left) + "\u2013" + Math.round(moved.right) + "; under the pointer " + (under ? under.className || under.tagName : "nothing"));
    }
    await native({ click: [x, y], ctrl: false });
    await until("the newest notice to go at its \u00d7", () => !made[2].isConnected, 5000);
    const shown = Array.from(view("notices").children).filter((box) => box.getClientRects().length > 0);
    if (!made[0].isConnected || !made[1].isConnected || shown.length !== 1 || shown[0] !== made[1] || count.hidden || count.textContent !== "2 notices") {
      throw new Error("the \u00d7 of the newest of three notices did not show the one before: " + shown.map((box) => box.textContent).join(" / ") + " shown, the count " +
        JSON.stringify(count.hidden ? "(hidden)" : count.textContent) + (made[0].isConnected ? "" : ", the first gone"));
    }
    log("the \u00d7 under the pointer took the newest of three notices away and showed the one before: " + made[1].textContent + " (" + count.textContent + ")");
    await native({ pointer: [x, window.innerHeight - 40] });
    for (const box of made) if (box.isConnected) box.querySelector("button").click();
    await frames(2);
  }

  // A terminal's own notice (a control its session refused) stands only
  // while its terminal is shown, and comes back with it: its tab left for
  // 10 s, while the other terminal's line fills with a notice of its own
  // and three of the window's, it stands again once its tab is shown, and
  // goes by itself after 8 s of showing in all; another, back from a tab
  // left at once, goes at the next key once read.
  async function terminalNoticeReturnsStep(app) {
    const tab = app.active();
    const other = app.tabs[(app.tabs.indexOf(tab) + 1) % app.tabs.length];
    async function ownNotice(of) {
      const made = noticesShown.length;
      of.control({ kind: "no-such-control" });
      const box = await until(of.title + "'s own notice", () => noticesShown.length > made && view("notices").lastElementChild, 10000);
      if (!box.textContent.startsWith(of.title + ":")) throw new Error("the refused control's notice does not name its terminal: " + box.textContent);
      return box;
    }
    async function show(which, keyName) {
      await key(keyName, true, false);
      await until(which.title + " shown", () => app.active() === which, 5000);
      await frames(2);
      return performance.now();
    }
    const notice = await ownNotice(tab);
    const madeAt = performance.now();
    const leftAt = await show(other, "Page_Down");
    await ownNotice(other);
    for (const shortcut of ["O", "Up", "Down"]) {
      const made = noticesShown.length;
      await key(shortcut);
      await until("the notice of Ctrl+Shift+" + shortcut + " in the other tab", () => noticesShown.length > made, 10000);
    }
    if (!notice.isConnected) throw new Error("another terminal's notices pushed the terminal's own notice out unseen: " + notice.textContent);
    await until("10 s in the other tab", () => performance.now() - leftAt >= 10000, 20000);
    const backAt = await show(tab, "Page_Up");
    if (!notice.isConnected || notice.getClientRects().length === 0) {
      throw new Error("a terminal's own notice did not come back with its tab after " + ((backAt - leftAt) / 1000).toFixed(1) + " s in another: " +
        (notice.isConnected ? "it stands hidden" : "it went") + " (" + notice.textContent + ")");
    }
    log("a terminal's own notice came back with its tab after " + ((backAt - leftAt) / 1000).toFixed(1) + " s in another: " + notice.textContent);
    // A hang detector on a state: 8 s of showing is the page's, well inside.
    await until("the terminal's notice to go by itself", () => !notice.isConnected, 30000);
    const showing = leftAt - madeAt + (performance.now() - backAt);
    if (showing < 7500) throw new Error("the terminal's notice went after " + (showing / 1000).toFixed(1) + " s of showing, not 8 s");
    log("it went by itself after " + (showing / 1000).toFixed(1) + " s of showing");
    const second = await ownNotice(tab);
    await show(other, "Page_Down");
    const again = await show(tab, "Page_Up");
    if (!second.isConnected || second.getClientRects().length === 0) throw new Error("a terminal's own notice did not come back with its tab at once: " + second.textContent);
    await until("the notice to have been shown a moment", () => performance.now() - again > 2000, 5000);
    await key("Shift_L", false, false);
    await until("the terminal's notice to go at the next key", () => !second.isConnected, 5000);
    log("a terminal's own notice shown again went at the next key once read");
  }

  // The sign-in check's card says what the window knows: never that a
  // sign-in is kept (the core restores a kept one inside the very request
  // that failed, so the window cannot tell), and for an answer with a
  // status, not that the API could not be asked. Retry, with the API as it
  // was, shows that it asked again: the card's time of the last answer
  // moves on.
  async function uncheckedCardSays(what, answered) {
    const card = view("sign-in-check-screen");
    const words = () => card.innerText.replace(/\s+/g, " ").trim();
    const untrue = (said) => {
      const sentences = said.split(/(?<=[.:])\s+/);
      const kept = sentences.find((sentence) => /kept sign-in|sign-in is kept|still signed in/i.test(sentence) && !/if there is one|if any/i.test(sentence));
      const problems = [];
      if (kept) problems.push("it speaks of a kept sign-in as fact: \u201c" + kept + "\u201d");
      if (answered && /could not be asked/i.test(said)) problems.push("it says the API could not be asked, over its answer");
      return problems;
    };
    const first = words();
    const problems = untrue(first).map((problem) => "at first " + problem);
    const retry = view("sign-in-check-retry");
    const box = retry.getBoundingClientRect();
    await native({ click: [box.left + box.width / 2, box.top + box.height / 2], ctrl: false });
    // A hang detector: the check asked again is answered within moments.
    const after = await until("the card to show the Retry asked again", () => !retry.disabled && words() !== first && /\d{1,2}:\d{2}:\d{2}/.test(words()) && words(), 15000).catch(() => {
      problems.push("it shows no trace of the Retry" + (retry.disabled ? " (Retry still disabled)" : ": it reads the same, with no time of its last answer"));
      return words();
    });
    problems.push(...untrue(after).map((problem) => "after the Retry " + problem));
    if (problems.length) throw new Error("the sign-in check's card at " + what + " says what is not so: " + problems.join("; ") + " (" + first + " / after the Retry: " + after + ")");
    log("the sign-in check's card at " + what + " claims no kept sign-in, and Retry shows it asked again: " + after);
  }

  // A first start, nothing kept, with the hosted API stopped: the card,
  // never the form, since the window cannot tell whether a sign-in is kept.
  async function serviceDownFreshStep() {
    const shown = (id) => !!view(id) && !view(id).hidden;
    await until("the start's first screen", () => shown("sign-in-check-screen") || shown("sign-in-screen") || shown("app"), 60000);
    if (!shown("sign-in-check-screen")) throw new Error("a first start with the hosted API stopped shows no sign-in check card");
    await uncheckedCardSays("a first start with the hosted API stopped", false);
  }

  // A tenant and workspace the core refuses, kept as an older run would
  // have kept them (and offered as used before): the next start finds them.
  function keepRefusedWorkspace() {
    localStorage.setItem("tessaline.tenant", "operator@example.test");
    localStorage.setItem("tessaline.workspace", "correct horse battery staple");
    const used = JSON.parse(localStorage.getItem("tessaline.workspaces") || "[]");
    used.unshift({ tenant: "operator@example.test", workspace: "correct horse battery staple" });
    localStorage.setItem("tessaline.workspaces", JSON.stringify(used));
    log("kept a refused tenant and workspace for the next start");
  }

  // Started over a kept tenant and workspace the core refuses: the window
  // opens on the workspace screen with the core's sentence and the kept
  // values, not on an empty window; the pair is no longer offered.
  async function refusedWorkspaceShown() {
    await until("the workspace screen over the kept workspace", () => !view("workspace-screen").hidden || !view("sign-in-screen").hidden, 60000);
    if (!view("sign-in-screen").hidden) throw new Error("the restarted window asks for a sign-in again");
    const refused = await until("the kept workspace's refusal", () => refusalBeside(view("workspace-id")) || (!view("app").hidden && "app"), 30000);
    if (refused === "app") throw new Error("the window opened on its terminals over a refused workspace: " + JSON.stringify(noticesShown));
    if (!view("app").hidden) throw new Error("the terminals show beside the workspace screen");
    if (view("tenant-id").value !== "operator@example.test" || view("workspace-id").value !== "correct horse battery staple") {
      throw new Error("the workspace screen does not show the kept values: " + view("tenant-id").value + " / " + view("workspace-id").value);
    }
    if (usedBefore("workspace-recent").some((pair) => pair.includes("operator@example.test"))) throw new Error("the refused pair is still offered as used before: " + usedBefore("workspace-recent"));
    return refused;
  }

  // Over that refusal, a pair used before typed with real keys and Enter is
  // taken at the first Enter, the refusal gone once the fields changed, and
  // leads to a prompt. In the account menu a new pair and then one used
  // before are each taken at the first Enter too.
  async function refusedWorkspaceRestartStep(app) {
    const refused = await refusedWorkspaceShown();
    log("the restart over a refused workspace opens on the workspace screen: " + refused + " (" + view("tenant-id").value + " / " + view("workspace-id").value + ")");
    await screenshot("refused-workspace");
    await typePairAndEnter(view("tenant-id"), view("workspace-id"), "tenant-1", "workspace-1", () => !view("app").hidden);
    log("typed over the refusal with real keys, tenant-1 / workspace-1 was taken at the first Enter");
    const tab = await until("the first terminal", () => app.tabs[0], 15000);
    await terminalReady(tab, "the first terminal");
    if (view("notices").children.length) throw new Error("a refusal of the refused workspace stayed: " + view("notices").textContent);
    log("tenant-1 / workspace-1 chosen again: a prompt");
    const menuTakes = (workspace) => () => view("account-menu").hidden && localStorage.getItem("tessaline.workspace") === workspace;
    for (const workspace of ["workspace-2", "workspace-1"]) {
      view("account-button").click();
      if (view("account-menu").hidden) throw new Error("the account menu did not open");
      await typePairAndEnter(view("account-tenant"), view("account-workspace"), "tenant-1", workspace, menuTakes(workspace));
    }
    log("the account menu took tenant-1 / workspace-2, then tenant-1 / workspace-1 used before, each at the first Enter of real keys");
    keepRefusedWorkspace();
  }

  // Shown the refusal once more, the window is closed without a choice.
  async function refusedWorkspaceOnceStep() {
    const refused = await refusedWorkspaceShown();
    log("started over a refused workspace again: " + refused + "; closed without a choice");
  }

  // The next start no longer knows the refused pair: empty fields, no
  // refusal, and "Used before" without it.
  async function refusedWorkspaceForgottenStep() {
    await until("the workspace screen", () => !view("workspace-screen").hidden || !view("sign-in-screen").hidden, 60000);
    if (!view("sign-in-screen").hidden) throw new Error("the start after a refused workspace asks for a sign-in");
    await until("the workspace screen settled", () => calls.waiting === 0, 15000);
    const shown = view("tenant-id").value + " / " + view("workspace-id").value;
    if (shown !== " / ") throw new Error("the start after a refused workspace shows it again: " + shown + ", kept " + JSON.stringify(keptWorkspace()));
    if (refusals().length) throw new Error("the start after a refused workspace shows a refusal: " + refusals());
    const offered = usedBefore("workspace-recent");
    if (offered.some((pair) => pair.includes("operator@example.test"))) throw new Error("the refused pair is still offered as used before: " + offered);
    log("the next start shows empty fields, no refusal, and offers " + offered.join(", "));
  }

  // The terminal routes fail (a 503) while the sign-in is fine: the first
  // terminal is refused with what failed, and the start asks the core about
  // the kept pair, whose answer is no refusal of the pair: the window stays
  // on its terminals, the pair and "Used before" as they were.
  async function terminalRoutesFailingStep(app, hostAnswers) {
    // As the page found them, before it showed anything.
    const kept = JSON.stringify(keptWorkspace());
    const offered = JSON.stringify(JSON.parse(keptWorkspace()[2] || "[]").map((entry) => entry.tenant + " / " + entry.workspace));
    await until("the terminal window", () => !view("app").hidden || !view("sign-in-screen").hidden, 60000);
    if (view("app").hidden) throw new Error("the window asks for a sign-in");
    const refusal = await until("the first terminal's refusal", () => noticesShown.find((text) => text.startsWith("New terminal:")), 30000);
    await until("the core's read of the kept workspace", () => hostAnswers.count > 0, 30000);
    await until("the page's answer to it", () => calls.waiting === 0, 10000);
    if (view("app").hidden || !view("workspace-screen").hidden) throw new Error("a failing service was taken as a refused workspace: " + JSON.stringify(refusals()));
    if (JSON.stringify(keptWorkspace()) !== kept) throw new Error("the kept pair changed: " + JSON.stringify(keptWorkspace()) + ", was " + kept);
    if (JSON.stringify(usedBefore("workspace-recent")) !== offered) throw new Error("\"Used before\" changed: " + JSON.stringify(usedBefore("workspace-recent")) + ", was " + offered);
    log("with the terminal routes failing the window stays on its terminals, tenant-1 / workspace-1 kept and offered: " + refusal);
  }

  // The hosted API, asked for a route of its own test surface: true once it
  // answers, false while it cannot be reached.
  async function serviceAnswers(app) {
    try {
      await app.Ipc.invoke("desktop_api_request", { request: { url: app.API_ORIGIN + "/api/test/unknown-routes", method: "GET", headers: {} } });
      return true;
    } catch (error) {
      return false;
    }
  }
  async function untilService(app, answering, what) {
    while ((await serviceAnswers(app)) !== answering) {
      if (hung()) throw new Error("timed out waiting for " + what);
      await sleep(100);
    }
  }

  // The account menu with the hosted API stopped: the core cannot ask it,
  // which is no refusal of the pair; the sentence says what failed, the
  // pair stays, and the form stays filled to try again.
  async function accountMenuServiceStoppedStep(app) {
    log("stop the hosted API");
    await untilService(app, false, "the hosted API to stop");
    const kept = JSON.stringify(keptWorkspace());
    const said = await accountMenuAnswer("tenant-1", "workspace-2", 30000);
    if (said === "taken") throw new Error("the account menu took a pair it could not ask about");
    if (!said.startsWith("Unable to reach the API: ")) throw new Error("the account menu's answer with the API stopped reads " + JSON.stringify(said));
    if (JSON.stringify(keptWorkspace()) !== kept) throw new Error("the kept pair changed: " + JSON.stringify(keptWorkspace()) + ", was " + kept);
    if (view("account-save").disabled || view("account-workspace").value !== "workspace-2") throw new Error("the form does not stay ready to try again");
    log("the account menu with the hosted API stopped says " + said + ", keeping tenant-1 / workspace-1");
  }

  // The start's check of the kept sign-in answered with a server error:
  // the window says what the answer was and offers a retry, not the form.
  async function serviceErrorStartStep() {
    const shown = (id) => !!view(id) && !view(id).hidden;
    await until("the start's first screen", () => shown("sign-in-check-screen") || shown("sign-in-screen") || shown("app"), 60000);
    if (shown("sign-in-screen")) throw new Error("a start whose sign-in check answered 503 offers the sign-in form: " + JSON.stringify(refusals()));
    if (shown("app")) throw new Error("the window went on to its terminals over a sign-in check that failed");
    const retry = view("sign-in-check-retry");
    if (!retry.getClientRects().length || retry.disabled) throw new Error("no retry is offered");
    log("a start whose sign-in check answered 503 says " + view("sign-in-check-sentence").textContent + " and offers " + retry.textContent);
    await uncheckedCardSays("a start whose sign-in check answered 503", true);
  }

  // A start while the hosted API is stopped, over a kept sign-in: the
  // window says it could not check the sign-in and offers a retry, never
  // the sign-in form; once the API is back, Retry leads to the terminals
  // with no sign-in typed.
  async function serviceDownStartStep(app) {
    let signInShown = false;
    const watch = setInterval(() => { signInShown ||= !view("sign-in-screen").hidden; }, 20);
    try {
      const shown = (id) => !!view(id) && !view(id).hidden;
      await until("the start's first screen", () => shown("sign-in-check-screen") || shown("sign-in-screen") || shown("app"), 60000);
      if (shown("sign-in-screen")) throw new Error("a start with the hosted API stopped offers the sign-in form: " + JSON.stringify(refusals()));
      if (shown("app")) throw new Error("the window went on to its terminals with the hosted API stopped");
      const said = view("sign-in-check-sentence").textContent;
      if (!said.startsWith("Unable to reach the API: ")) throw new Error("the start with the API stopped says " + JSON.stringify(said));
      const retry = view("sign-in-check-retry");
      if (!retry.getClientRects().length || retry.disabled) throw new Error("no retry is offered");
      // What a person sees: the X server's picture shows the Retry button drawn.
      const accent = getComputedStyle(retry).backgroundColor;
      const card = retry.closest(".card");
      const asked = performance.now();
      for (;;) {
        const picture = await xPicture("sign-in-unchecked");
        const drawn = pixelsOfColour(picture, retry.getBoundingClientRect(), accent);
        if (drawn >= 100) break;
        if (hung()) {
          const carded = pixelsOfColour(picture, card.getBoundingClientRect(), getComputedStyle(card).backgroundColor);
          throw new Error("the X server's picture shows no Retry button after " + inSeconds(performance.now() - asked) + " (" + drawn + " pixels of its colour in its row)" +
            (carded ? "" : "; the picture has no pixel of the card's colour in the card's rows, the starting screen's look, while the page shows the card"));
        }
        await frames(2);
      }
      log("a start with the hosted API stopped says " + said + " and offers " + retry.textContent);
      await uncheckedCardSays("a start with the hosted API stopped", false);
      log("start the hosted API again");
      await untilService(app, true, "the hosted API to answer again");
      const box = retry.getBoundingClientRect();
      await native({ click: [box.left + box.width / 2, box.top + box.height / 2], ctrl: false });
      await until("the terminal window after the retry", () => !view("app").hidden || !view("sign-in-screen").hidden, 30000);
      if (view("app").hidden) throw new Error("the retry asked for a sign-in");
      const tab = await until("the first terminal", () => app.tabs[0], 15000);
      await terminalReady(tab, "the first terminal");
      if (signInShown) throw new Error("the sign-in form showed on the way");
      if (view("email").value || view("password").value) throw new Error("something was typed into the sign-in form");
      log("retried with the hosted API back: the terminals, signed in as " + view("account-button").textContent.replace(" \u25be", "") + ", no sign-in typed");
    } finally {
      clearInterval(watch);
    }
  }

  // Ctrl+Shift+W closes the active tab, stopping its recording first.
  async function closeWhileRecordingStep(app) {
    // A session records once: a tab that has not recorded yet.
    const shownBefore = noticesShown.length;
    const tab = await freshTab(app);
    app.showPanel("recordings");
    await clickFor("record-start", "the recording to start", () => tab.recordingOpen());
    await tab.type("echo closing-tab\r");
    await until("closing-tab in the output", () => shows(tab, "closing-tab"), 10000);
    // Closed while its shell still prints: acknowledgements are in flight.
    await tab.type("seq 1 3000000\r");
    await sleep(300);
    tab.term.focus();
    await key("W");
    await until("the tab to close", () => !app.tabs.includes(tab), 10000);
    await sleep(500);
    const late = noticesShown.slice(shownBefore).filter((text) => text.startsWith(tab.title + ":"));
    if (late.length) throw new Error("the closed tab left a refusal: " + late.join(" / "));
    const rows = await clickFor("record-list", "the recordings", () => {
      const listedNow = listedRows("tr[data-recording-id]");
      return listedNow.length >= 2 && listedNow;
    });
    if (Array.from(rows).some((row) => row.dataset.verification !== "complete")) throw new Error("a recording is not complete: " + Array.from(rows, (r) => r.textContent).join(" / "));
    log("Ctrl+Shift+W closed the recording tab; its recording is complete (" + app.tabs.length + " tabs left)");
  }

  // A shell that exits leaves its tab marked; closing it then is quiet.
  async function exitedShellStep(app) {
    const tab = app.active();
    await tab.type("exit\r");
    await until("the exited tab", () => tab.label.textContent.endsWith("(exited)"), 10000);
    const noticesBefore = noticesShown.length;
    tab.tab.querySelector(".close").click();
    await until("the exited tab to close", () => !app.tabs.includes(tab), 10000);
    await sleep(500);
    if (noticesShown.length > noticesBefore) throw new Error("closing the exited tab was refused: " + lastNotice());
    log("an exited shell's tab shows it and closes quietly");
  }

  // Compiles keep their contexts until the store is full (64 contexts): the
  // refusal then says, after the core's sentence, what that means and how
  // to make room, and nothing was deleted to make it.
  async function storeFullStep(app) {
    app.showPanel("context");
    await until("the sources listed", () => calls.waiting === 0 && document.querySelector("#source-recordings .source"), 20000);
    // Each compile takes a range of events no other took. How many events
    // a recording holds is how its output was read: the words written 20 ms
    // apart are an event each on an idle machine, and a few lines to an
    // event on one whose disk is busy. So the ranges come from the
    // recordings' own events, each pair of events of a recording that a
    // context holds whole (no note on its range) one range, the recording
    // with the most events first.
    const events = (candidate) => Number(candidate.querySelector(".last-event").max);
    const whole = Array.from(document.querySelectorAll("#source-recordings .source"))
      .filter((candidate) => events(candidate) > 0 && !candidate.querySelector(".range-note").textContent)
      .sort((a, b) => events(b) - events(a));
    const ranges = [];
    for (const line of whole) {
      for (let last = events(line); last >= 1; --last) {
        for (let first = 1; first <= last; ++first) ranges.push({ line, first, last });
      }
    }
    if (ranges.length < 70) throw new Error("the recordings hold " + ranges.length + " ranges of events, fewer than the 70 compiles the store may need: " + whole.map(events).join(", ") + " events");
    let ticked = null;
    let refusal = "";
    let compiled = 0;
    for (const { line, first, last } of ranges.slice(0, 70)) {
      if (refusal) break;
      if (ticked !== line) {
        if (ticked) ticked.querySelector("input[type=checkbox]").click();
        line.querySelector("input[type=checkbox]").click();
        ticked = line;
        await until("the commands listing", () => calls.waiting === 0, 20000);
      }
      line.querySelector(".first-event").value = String(first);
      line.querySelector(".last-event").value = String(last);
      view("context-view").replaceChildren();
      view("context-compile").click();
      await until("the compile of events " + first + "\u2013" + last + "'s answer", () => calls.waiting === 0 && (refusalBeside(view("context-compile")) || view("context-view").textContent), 20000);
      refusal = refusalBeside(view("context-compile")) || "";
      if (!refusal) ++compiled;
    }
    if (!refusal.startsWith("Context store is full; no saved evidence was deleted.") || !refusal.includes("Troubleshooting")) {
      throw new Error("the full store's refusal does not say how to make room: " + JSON.stringify(refusal) + " after " + compiled + " compiles");
    }
    ticked.querySelector("input[type=checkbox]").click();
    log("the full context store, after " + compiled + " more compiles of recordings of " + whole.map(events).join(", ") + " events, is explained: " + refusal);
  }

  // The settings are kept: a dark theme reaches the terminals and local storage.
  async function settingsStep(app) {
    view("settings-toggle").click();
    await until("the settings", () => !view("settings").hidden, 5000);
    view("setting-theme").value = "dark";
    view("setting-theme").dispatchEvent(new Event("change"));
    view("setting-scrollback").value = "2000";
    view("setting-scrollback").dispatchEvent(new Event("change"));
    const kept = JSON.parse(localStorage.getItem("tessaline.settings") || "{}");
    if (document.documentElement.dataset.theme !== "dark" || kept.theme !== "dark" || kept.scrollback !== 2000) throw new Error("the settings were not kept: " + JSON.stringify(kept));
    if (app.active().term.options.scrollback !== 2000 || app.active().term.options.theme.background !== "#000000") throw new Error("the terminal did not take the settings");
    log("settings kept in local storage: " + JSON.stringify(kept));
    await screenshot("settings");
    view("settings-close").click();
  }

  // One terminal never waits for another. Four tabs record a line every
  // moment while another holder (the driver, on a descriptor of its own, as
  // a second instance or a retention clean-up would) keeps the recording
  // store's lock: each recording tab's reader waits for the lock, holding
  // its session, and so does a key typed into each of them, more such keys
  // than the program has threads for a terminal's controls. A line typed
  // into a fifth tab meanwhile, while the side panel's reads of the storage
  // wait for the lock too, echoes within a second, well inside the three
  // seconds a reader waits before its recording fails; once the lock is let
  // go every recording tab goes on and its recording is complete. The hold
  // ends at the echo, or when the second the echo is given has passed,
  // whichever comes first: a slow disk, on which each recorder already
  // waits for the others' flushes, never finds the step's own hold longer.
  async function storageLockStep(app) {
    const other = await app.newTerminal();
    if (!other) throw new Error("the other terminal did not start: " + refusals().join(" / "));
    await terminalReady(other, "the other terminal");
    app.showPanel("recordings");
    const recorded = [];
    for (let number = 1; number <= 4; ++number) {
      const what = "recording terminal " + number;
      const tab = await app.newTerminal();
      if (!tab) throw new Error(what + " did not start: " + refusals().join(" / "));
      await terminalReady(tab, what);
      tab.tab.click();
      await until(what + " shown", () => app.active() === tab, 5000);
      await clickFor("record-start", what + "'s recording to start", () => tab.recordingOpen());
      await tab.type("while :; do echo tick-" + number + "; sleep 0.02; done\r");
      await until(what + "'s lines", () => shows(tab, "tick-" + number), 20000, () => "its tab reads " + JSON.stringify(tab.label.textContent) +
        (tab.recordingOpen() ? ", being recorded" : ", not being recorded"));
      recorded.push(tab);
    }
    other.tab.click();
    await until("the other tab", () => app.active() === other, 5000);
    other.term.focus();
    // The line but its last key is typed first: the lock is held from here
    // until the echo, or the second after the last key, under the three
    // seconds a recorder waits for it.
    for (const name of ["e", "c", "h", "o", "space", "l", "o", "c", "k", "apostrophe", "apostrophe", "f", "r", "e", "e"]) await key(name, false, false);
    await until("the typed line", () => other.text().includes("lock''free"), 10000);
    const held = await native({ storage_lock: "hold", under: window.__selfTestArtefacts + "/data" });
    if (held !== "true") throw new Error("the recording store's lock could not be taken");
    // A recording tab's lines stop once its reader waits for the lock.
    const seen = recorded.map((tab) => ({ text: tab.text(), since: performance.now() }));
    await until("every recording tab's reader to wait for the lock", () => recorded.every((tab, index) => {
      const text = tab.text();
      if (text !== seen[index].text) Object.assign(seen[index], { text, since: performance.now() });
      return performance.now() - seen[index].since >= 100;
    }), 2000);
    // The person asks the panel to read the storage again and again
    // meanwhile: each read waits for the same lock.
    for (let read = 0; read < 6; ++read) view("storage-read").click();
    let keysAnswered = 0;
    for (const tab of recorded) tab.type("k").then(() => ++keysAnswered);
    other.term.focus();
    // The line's last key follows the recording tabs' keys; the second is
    // counted from it to the command's own output ("lockfree", which the
    // typed line, with its quotes, does not show).
    const typed = performance.now();
    await key("Return", false, false);
    while (!shows(other, "lockfree") && performance.now() - typed <= 1000) await frames(1);
    // Still held at the echo: each recording tab's key waits for its
    // session, whose reader waits for the lock.
    const waiting = keysAnswered === 0 && recorded.every((tab) => tab.recordingOpen());
    const heldMs = await native({ storage_lock: "release" });
    if (!/^\d+$/.test(heldMs)) throw new Error("the recording store's lock was not held");
    const hold = "the step held the store's lock " + heldMs + " ms";
    await until("the other tab's echo", () => shows(other, "lockfree"), 20000);
    const echoed = Math.round(performance.now() - typed);
    if (echoed > 1000) throw new Error("a line typed into another tab was answered " + echoed + " ms after its last key, more than a second, while four recording tabs waited for the store's lock (" + hold + ")");
    if (!waiting) throw new Error("the recording tabs' keys did not wait for the store's lock while the other tab's keys echoed (" + keysAnswered + " answered; " + hold + ")");
    log("a line typed into a fifth tab echoed within a second while four recording tabs' keys waited for the store's lock (" + echoed + " ms; " + hold + ")");
    // Each recording tab's lines go on once its reader has the lock again.
    const tabStates = () => recorded.map((tab) => JSON.stringify(tab.label.textContent) + (tab.recordingOpen() ? " recording" : " not recording")).join(", ") + "; " + hold;
    for (const [index, tab] of recorded.entries()) {
      await until("recording terminal " + (index + 1) + " going on", () => tab.text() !== seen[index].text, 30000, tabStates);
      await tab.type("\x03");
    }
    for (const tab of recorded) {
      tab.tab.click();
      await until("the recording tab", () => app.active() === tab, 5000);
      const row = await stopAndList(tab);
      if (row.dataset.verification !== "complete") throw new Error("a recording that waited for the lock is " + row.dataset.verification + ": " + row.textContent + " (" + hold + ")");
    }
    log("the lock let go, the four recording tabs went on and their recordings are complete (held " + heldMs + " ms)");
    for (const tab of [...recorded, other]) {
      tab.close();
      await until("the tab to close", () => !app.tabs.includes(tab), 10000);
    }
  }

  // The recording the window is closed over: started in the first tab,
  // its output shown; then the window waits for the test to close it (with
  // the window manager's close or a SIGTERM) and says when the page was
  // told.
  async function recordThenAwaitCloseStep(app) {
    const tab = app.tabs[0];
    app.showPanel("recordings");
    window.addEventListener("tessaline:close-requested", () => {
      log("close requested while recording: " + tab.recording);
    });
    await clickFor("record-start", "the recording to start", () => tab.recordingOpen());
    await shellHasTheSize(tab, "the first terminal");
    await tab.type("echo kept-on-close\r");
    await until("kept-on-close in the output", () => shows(tab, "kept-on-close"), 20000);
    log("recording open; close the window");
    await new Promise(() => {});
  }

  // A recording open and, over the window, the native dialog of the
  // diagnosis journey's acknowledgement, which only a person could answer:
  // then the window waits for the test to close it.
  async function dialogThenAwaitCloseStep(app) {
    const tab = app.tabs[0];
    app.showPanel("context");
    const line = await until("a recording to compile from", () => document.querySelector("#source-recordings .source input[type=checkbox]:not(:disabled)"), 20000);
    line.click();
    await clickFor("context-compile", "the compiled context", () => document.querySelector("#context-view .item pre"), 20000);
    const select = view("context-destination");
    const option = await until("the OpenRouter destination", () => Array.from(select.options).find((candidate) => candidate.textContent.includes("openai/gpt-4o")), 20000);
    select.value = option.value;
    await clickFor("context-prepare", "the chosen destination", () => document.querySelector("#context-output .destination-chosen"), 20000);
    await clickFor("context-review", "the request review", () => view("context-ticket").textContent, 20000);
    window.addEventListener("tessaline:close-requested", () => {
      log("close requested while recording: " + tab.recording);
    });
    app.showPanel("recordings");
    await clickFor("record-start", "the recording to start", () => tab.recordingOpen());
    await shellHasTheSize(tab, "the first terminal");
    await tab.type("echo kept-over-a-dialog\r");
    await until("kept-over-a-dialog in the output", () => shows(tab, "kept-over-a-dialog"), 20000);
    app.showPanel("context");
    view("context-acknowledge").click();
    log("acknowledging; close the window once its dialog shows");
    await new Promise(() => {});
  }

  // A recording open and, over the window, a popup holding the grab an open
  // menu or list holds: then the window waits for the test to close it.
  async function grabThenAwaitCloseStep(app) {
    const tab = app.tabs[0];
    app.showPanel("recordings");
    window.addEventListener("tessaline:close-requested", () => {
      log("close requested under a popup's grab while recording: " + tab.recording);
    });
    await clickFor("record-start", "the recording to start", () => tab.recordingOpen());
    await shellHasTheSize(tab, "the first terminal");
    await tab.type("echo kept-under-a-grab\r");
    await until("kept-under-a-grab in the output", () => shows(tab, "kept-under-a-grab"), 20000);
    if (await native({ grab: "hold" }) !== "true") throw new Error("the popup did not take the grab");
    log("a popup holds the grab; close the window");
    await new Promise(() => {});
  }

  // A recording asked for and not yet answered: the core arms it, and its
  // answer reaches the page only once the page has been told of the close,
  // as a slow start's would. Once the page has let the close go (every call
  // it made then answered), the recording must not be left open. Then the
  // window waits for the test to close it.
  async function startThenAwaitCloseStep(app) {
    const tab = app.tabs[0];
    app.showPanel("recordings");
    await until("Start recording offered", () => !view("record-start").disabled, 10000);
    let closeRequested;
    const told = new Promise((resolve) => { closeRequested = resolve; });
    let startAnswered = null;
    const invoke = app.Ipc.invoke;
    app.Ipc.invoke = (command, request) => {
      const answered = invoke(command, request);
      if (command !== "terminal_capture" || !request || !request.action || request.action.kind !== "start") return answered;
      const delivered = told.then(() => answered);
      startAnswered = delivered.then(() => undefined, () => undefined);
      return delivered;
    };
    window.addEventListener("tessaline:close-requested", (event) => {
      log("close requested while a recording started: " + tab.recording);
      closeRequested();
      event.detail.waitUntil((async () => {
        await startAnswered;
        // A task after every step the answer set off (a stop among them).
        await sleep(0);
        // Not a wait for a state: the line must be said within the page's
        // own 8 s, answered or not.
        for (const letGo = performance.now() + 6000; calls.waiting !== 0 && performance.now() < letGo;) await sleep(50);
        log("once the page let the close go its recording was: " + tab.recording);
      })());
    });
    view("record-start").click();
    if (!startAnswered) throw new Error("the recording's start was not asked for");
    log("a recording is starting; close the window");
    await new Promise(() => {});
  }

  // After the window was closed under a popup's grab: its recording is
  // complete (the start the close came during was stopped before it had
  // written anything, so it left none).
  async function closedMidwayRecordingsStep(app) {
    app.showPanel("recordings");
    const rows = await clickFor("record-list", "the recordings", () => {
      const listedNow = listedRows("tr[data-recording-id]");
      return listedNow.length >= 1 && Array.from(listedNow);
    });
    const states = rows.map((row) => row.dataset.verification);
    log("after the restart the recordings are: " + states.join(", "));
  }

  // After the window was closed while recording (by the window manager and
  // by SIGTERM, then both again over a dialog): every recording is complete
  // and each one exports.
  async function closedRecordingsStep(app) {
    app.showPanel("recordings");
    const rows = await clickFor("record-list", "the four recordings", () => {
      const listedNow = listedRows("tr[data-recording-id]");
      return listedNow.length >= 4 && Array.from(listedNow);
    });
    const states = rows.map((row) => row.dataset.verification);
    if (states.some((state) => state !== "complete")) throw new Error("a recording the window closed over is " + states.join(", "));
    log("after the restart every recording is complete: " + states.join(", "));
    const folder = window.__selfTestArtefacts;
    let number = 0;
    for (const id of rows.map((row) => row.dataset.recordingId)) {
      ++number;
      const row = await until("the recording's row", () => listedRows('tr[data-recording-id="' + id + '"]')[0], 10000);
      row.click();
      await until("the recording to be selected", () => row.classList.contains("selected"), 5000);
      view("export-passphrase").value = "correct horse battery staple";
      view("export-passphrase-again").value = "correct horse battery staple";
      view("export-result").textContent = "";
      view("export-button").click();
      await openChooser("the export's save dialog");
      if (await native({ choose: folder + "/closed-" + number + ".vwexp" }) !== "true") throw new Error("the export file could not be chosen");
      const saved = await until("the saved export", () => view("export-result").textContent.startsWith("Saved") && view("export-result").textContent, 30000);
      log("exported recording " + number + ": " + saved);
    }
    return rows.map((row) => row.dataset.recordingId);
  }

  // The workspace part of the settings: the terminal host's figures and
  // the synchronised policy, refreshed with Sync now.
  async function workspacePolicyStep(app) {
    view("settings-toggle").click();
    const host = await until("the terminal host's figures", () => /^Terminal sessions: \d+ open of at most \d+ /.test(view("setting-host").textContent) && view("setting-host").textContent, 15000);
    log("settings show the terminal host: " + host);
    const unsynchronised = view("policy-state").textContent;
    const state = await clickFor("policy-sync", "the policy synchronised", () => view("policy-state").textContent !== unsynchronised && view("policy-state").textContent, 30000);
    if (!state.startsWith("The workspace's policy is verified and in force (revision ")) throw new Error("the policy line reads " + JSON.stringify(state));
    if (!view("policy-detail") || view("policy-detail").hidden || !view("policy-detail").textContent.startsWith("Code policy_current")) throw new Error("the policy's code is not kept as a detail");
    log("policy synchronised: " + state + " / " + view("policy-detail").textContent);
    // The expiry and the synchronisation's time read in one clock.
    const clocks = state.match(/\d{1,2}:\d{2}:\d{2}(?:\s?[AP]M)?/g) || [];
    if (new Set(clocks.map((time) => /M$/.test(time))).size > 1) throw new Error("the policy line reads its times in two clocks: " + clocks.join(" and "));
    log("the policy line reads its " + clocks.length + " times in one clock: " + clocks.join(" and "));
    await windowShots(app, "workspace-policy");
    view("settings-close").click();
  }

  // Recording storage: the final screen of a recording, a hold on it, a
  // policy the core refuses and one it takes, a clean-up that keeps every
  // recording while it is new; then, the clock two days on (the test
  // moves the program's clock when asked), a clean-up that removes those
  // not held.
  async function recordingStorageStep(app, ids) {
    app.showPanel("recordings");
    view("recording-storage").open = true;
    const rowOf = (id) => listedRows('tr[data-recording-id="' + id + '"]')[0];
    const [held, other] = ids;
    const count = ids.length;
    const recordings = (n) => n + " recording" + (n === 1 ? "" : "s");
    (await until("the held recording's row", () => rowOf(held), 15000)).click();
    await until("the held recording to be selected", () => rowOf(held).classList.contains("selected") && !view("recording-hold").disabled, 5000);
    const status = await until("the storage's status", () => view("storage-status").textContent.startsWith("Used ") && view("storage-status").textContent, 15000);
    log("storage status: " + status);
    const shown = await clickFor("recording-snapshot", "the final screen", () => view("snapshot-meta").textContent.startsWith("Final screen at event") && view("snapshot-meta").textContent, 20000);
    if (!/kept-(on-close|over-a-dialog)/.test(view("snapshot-text").textContent)) throw new Error("the final screen does not show the recorded output: " + JSON.stringify(view("snapshot-text").textContent));
    log("final screen shown beside its events: " + shown);
    await clickFor("recording-hold", "the hold", () => rowOf(held) && rowOf(held).dataset.held === "true" && view("recording-hold").textContent === "Release hold");
    if (!rowOf(held).querySelector(".held-mark") || rowOf(other).dataset.held !== "false") throw new Error("the list does not show which recording is held");
    log("hold set and shown in the recordings list");
    await windowShots(app, "storage-held", view("snapshot-view"));

    const setPolicy = (values) => {
      for (const [id, value] of Object.entries(values)) view(id).value = String(value);
      view("storage-save").click();
    };
    // The line runner set each recording's quota to 5,000 bytes before this
    // run: the form shows that very count, and a change of the days alone
    // saves it unchanged.
    const storedPolicy = async () => (await app.Ipc.invoke("terminal_recording_storage", { reference: app.active().reference, action: { kind: "read" } })).policy;
    const runnerSet = await storedPolicy();
    setPolicy({ "storage-raw-days": 1, "storage-metadata-days": 1 });
    await until("the short retention saved", () => view("storage-outcome").textContent === "Policy saved." && view("storage-status").textContent.includes("recordings kept 1 day,"), 15000);
    const saved = await storedPolicy();
    if (saved.recording_quota_bytes !== runnerSet.recording_quota_bytes || saved.workspace_quota_bytes !== runnerSet.workspace_quota_bytes) {
      throw new Error("a change of the days alone stored the quotas " + JSON.stringify(saved) + " over " + JSON.stringify(runnerSet));
    }
    const unit = view("storage-recording-quota-unit");
    const quotaShown = view("storage-recording-quota").value + " " + (unit ? unit.selectedOptions[0].textContent : "KiB");
    if (quotaShown !== "5000 bytes") throw new Error("the runner's recording quota of 5000 bytes shows as " + quotaShown);
    if (!view("storage-status").textContent.includes("each recording at most 5000 bytes")) throw new Error("the storage's status rounds the quota: " + view("storage-status").textContent);
    await windowShots(app, "storage-policy", view("storage-save"));
    log("retention of 1 day saved, the quotas kept as they were: " + saved.recording_quota_bytes + " and " + saved.workspace_quota_bytes + " bytes; " + view("storage-status").textContent);
    // A quota outside the core's limits is refused with its sentence.
    view("storage-workspace-quota-unit").value = "1048576";
    view("storage-recording-quota-unit").value = "1048576";
    setPolicy({ "storage-workspace-quota": 1, "storage-recording-quota": 2 });
    const refused = await until("the refusal beside Save policy", () => refusalBeside(view("storage-save")), 15000);
    if (refused !== "Recording storage policy is outside supported limits.") throw new Error("unexpected policy refusal: " + refused);
    log("a recording quota over the workspace's refused beside Save policy: " + refused);
    const kept = await clickFor("storage-cleanup", "the first clean-up", () => view("storage-outcome").textContent.startsWith("Clean-up") && view("storage-outcome").textContent, 30000);
    if (!kept.startsWith("Clean-up removed 0 recordings and kept " + count)) throw new Error("a clean-up removed a new recording: " + kept);
    log("new recordings kept: " + kept);

    const before = Date.now();
    log("storage: move the clock two days on");
    await until("the page's clock two days on", () => Date.now() - before > 86400000, 60000);
    // The core reads the moved clock within a second of the page (each
    // process rereads it): until then a clean-up still keeps them all, after
    // it the held one alone.
    const listingsBefore = listingsDone;
    let removed = "";
    while (!removed.startsWith("Clean-up removed " + recordings(count - 1) + " and kept 1")) {
      if (removed && !removed.startsWith("Clean-up removed 0 recordings and kept " + count)) throw new Error("the clean-up two days on: " + removed);
      if (hung()) throw new Error("the clean-up two days on still: " + removed);
      removed = await clickFor("storage-cleanup", "the clean-up two days on", () => view("storage-outcome").textContent.startsWith("Clean-up") && view("storage-outcome").textContent, 30000);
    }
    const left = await until("the list after the clean-up, without the removed recording", () => {
      const rows = Array.from(listedRows("tr[data-recording-id]"));
      return listingsDone > listingsBefore && rows.length > 0 && !rows.some((row) => row.dataset.recordingId !== held) && rows;
    }, 20000);
    if (left.length !== 1 || left[0].dataset.recordingId !== held || left[0].dataset.held !== "true") {
      throw new Error("after the clean-up the list shows " + JSON.stringify(left.map((row) => row.dataset.recordingId + " held " + row.dataset.held)));
    }
    log("clean-up kept the held recording and removed the others: " + removed);
    await windowShots(app, "storage-cleaned", view("storage-outcome"));
  }


  // ---- The services of the core, each on its page of the side panel ----

  // The message dialog the core opened, answered OK once it shows: its
  // title and text.
  async function acceptDialog(what) {
    for (;;) {
      noPageErrors();
      const shown = await native({ dialog: "accept" });
      if (shown && shown !== "false") return JSON.parse(shown);
      if (hung()) throw new Error("timed out waiting for " + what + "; refusals: " + JSON.stringify(refusals()));
      await sleep(100);
    }
  }

  // Chooses `path` in the open file chooser and waits until it closes.
  async function chooseFile(path, what) {
    if (await native({ choose: path }) !== "true") throw new Error(what + ": " + path + " could not be chosen");
    while (JSON.parse(await native({ chooser: true })) !== null) {
      if (hung()) throw new Error(what + " stayed open with " + path + " chosen");
      await sleep(50);
    }
  }

  // The X server's picture of the window at 1400x900 and at its minimum
  // size, 1024x640, once the page's calls have answered and a frame has been
  // presented at that size, with `shown` (when given) scrolled into sight;
  // nothing of the page may lie beyond its width.
  async function windowShots(app, name, shown) {
    for (const [width, height] of [[1400, 900], [1024, 640]]) {
      await windowAt(width, height);
      await until("the page's calls to answer", () => calls.waiting === 0, 20000);
      // The terminal beside the panel draws its rows again at the new size
      // (a resized canvas starts blank), then a frame is presented.
      const tab = app.active();
      if (tab) {
        await until("the terminal fitted to the window", () => {
          const screen = tab.view.querySelector(".xterm-screen");
          return screen && screen.getBoundingClientRect().right <= tab.view.getBoundingClientRect().right + 1;
        }, 10000);
        const drawn = new Promise((resolve) => {
          const listener = tab.term.onRender(() => {
            listener.dispose();
            resolve();
          });
        });
        tab.term.refresh(0, tab.term.rows - 1);
        await drawn;
      }
      if (shown) shown.scrollIntoView({ block: "nearest" });
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      noWiderThanTheWindow(name + " at " + width + "x" + height);
      for (const field of document.querySelectorAll("#side-panel .page:not([hidden]) input")) {
        if (!field.getClientRects().length || !field.value || field.type === "checkbox") continue;
        if (field.scrollWidth > field.clientWidth + 1) throw new Error((field.id || field.name) + " cuts off its value " + JSON.stringify(field.value) + " at " + width + "x" + height);
      }
      const shot = name + "-" + width;
      if (await native({ xshot: shot }) !== "true") throw new Error("the X server's picture " + shot + " was not written");
      log("window drawn: " + shot);
    }
  }

  const cellText = (row, index) => row.cells[index].textContent;

  // The connections page: the stand-in clients and Tailscale are found, an
  // MCP server is connected with a token from a private file, verified,
  // listed and removed, a client's sign-in and the Tailscale app end at
  // their sentences, and the peer's one project source is saved.
  async function connectionsStep(app) {
    app.showPanel("connections");
    const aws = await until("the AWS CLI's status", () => document.querySelector('#client-list .client[data-client="aws"][data-state]'), 20000);
    const awsSays = aws.querySelector(".client-state").textContent + ": " + aws.querySelector(".client-meaning").textContent;
    if (aws.dataset.state !== "connected") throw new Error("the AWS CLI stand-in reads " + awsSays);
    log("clients: " + awsSays);
    const network = await until("the secure network's status", () => view("network-status").textContent, 20000);
    if (!network.includes("connected to example.ts.net") || !network.includes("build-box")) throw new Error("the secure network reads " + network);
    log("secure network: " + document.querySelector("#network-status .network-state").textContent);
    await until("the saved connections", () => {
      const rows = document.querySelectorAll("#connection-table tbody tr");
      return rows.length === 5 && Array.from(rows).every((row) => cellText(row, 1) !== "\u2026");
    }, 20000);
    // Whole ids in the project source's fields: the shots' check of cut
    // fields skips empty ones.
    view("source-project").value = "7a1c3e5f-2b4d-4e6f-8a0b-1c2d3e4f5a6b";
    view("source-upload").value = "8b2d4f6a-3c5e-4f7a-9b1c-2d3e4f5a6b7c";
    await windowShots(app, "connections");
    await windowShots(app, "project-source", view("source-download"));
    log("project source fields show whole ids at 1400x900 and 1024x640");


    view("connection-source").value = "mcp";
    view("connection-source").dispatchEvent(new Event("change"));
    view("connection-endpoint").value = window.__selfTestMcpEndpoint;
    view("connection-connect").click();
    const asked = await acceptDialog("the token connection's dialog");
    log("connect asked: " + asked.title + ": " + asked.text);
    const chooser = await openChooser("the token file's dialog");
    await chooseFile(window.__selfTestArtefacts + "/mcp-token", "the token file's dialog");
    const message = () => {
      const line = document.querySelector("#connection-output .connection-message");
      return line && line.textContent;
    };
    const connected = await until("the connection's answer", () => refusalBeside(view("connection-connect")) || message(), 30000);
    if (refusalBeside(view("connection-connect"))) throw new Error("the MCP connection was refused: " + connected);
    const mcpRow = document.querySelector('#connection-table tr[data-source="mcp"]');
    if (cellText(mcpRow, 1) !== "connected") throw new Error("the MCP row reads " + mcpRow.textContent);
    log("token connection (" + chooser.title + "): " + connected);
    const verified = await clickFor("connection-verify", "the verification", () => message() !== connected && message(), 30000);
    log("verified: " + verified);
    await clickFor("connection-items", "the server's resources", () => document.querySelector("#connection-output table"), 30000);
    const tools = Array.from(document.querySelectorAll("#connection-output td"), (td) => td.textContent);
    if (!tools.includes("echo")) throw new Error("the reference server's tools were not listed: " + tools.join(", "));
    log("resources listed: " + tools.length + " tools, echo among them");
    await windowShots(app, "connection-verified");
    // The removal waits at most 3 s for the connection's lock file and 3 s
    // for the keyring (the bound of its removal); the rest is a loaded
    // machine's margin.
    const removed = await clickFor("connection-remove", "the removal", () => message() && message().includes("Removed") && message(), 20000);
    if (cellText(mcpRow, 1) !== "disconnected") throw new Error("the removed connection's row reads " + mcpRow.textContent);
    log("removed: " + removed);

    const signIn = aws.querySelector(".client-login");
    signIn.click();
    log("client sign-in ends: " + await until("the sign-in's sentence", () => refusalBeside(signIn), 20000));
    view("network-open").click();
    log("Tailscale app ends: " + await until("the Tailscale app's sentence", () => refusalBeside(view("network-open")), 20000));

    view("source-project").value = "7a1c3e5f-2b4d-4e6f-8a0b-1c2d3e4f5a6b";
    view("source-upload").value = "8b2d4f6a-3c5e-4f7a-9b1c-2d3e4f5a6b7c";
    view("source-download").click();
    const saveDialog = await openChooser("the source's save dialog");
    await chooseFile(window.__selfTestArtefacts + "/deploy.sh", "the source's save dialog");
    const saved = await until("the saved source", () => refusalBeside(view("source-download")) || view("source-result").textContent, 30000);
    if (!saved.startsWith("Saved")) throw new Error("the source was not saved: " + saved);
    log("project source saved (" + saveDialog.title + "): " + saved);

    // Grok's status is asked in the assistant's connection test: its row
    // says so and leads there.
    const grok = await until("Grok's row", () => document.querySelector('#client-list .client[data-client="grok"][data-state]'), 20000);
    const grokTest = grok.querySelector(".client-test");
    if (!grokTest || grokTest.textContent !== "Test connection") throw new Error("Grok's row offers no Test connection: " + grok.textContent);
    grokTest.click();
    if (view("page-assistant").hidden || view("assistant-provider").value !== "grok") throw new Error("Grok's Test connection did not lead to the assistant on the Grok client");
    if (view("assistant-discover").textContent !== "Test connection") throw new Error("the assistant names Grok's test " + JSON.stringify(view("assistant-discover").textContent));
    // This terminal is not the assistant's yet: the page asks beside the
    // test for Use this terminal, and that one click runs the test, whose
    // answer is the core's for the client.
    const discover = view("assistant-discover");
    const use = await until("the page's ask to use this terminal", () => discover.refusal && discover.refusal.isConnected &&
      Array.from(discover.refusal.querySelectorAll("button")).find((button) => button.textContent === "Use this terminal"), 20000);
    const askedFirst = refusalBeside(discover);
    log("Grok's test asks first: " + askedFirst);
    use.click();
    // The test saves the form's connection first, and that save's state is
    // shown on the way: only the test's refusal or its listing ends it.
    const tested = await until("Grok's connection test", () => (refusalBeside(discover) && refusalBeside(discover) !== askedFirst && refusalBeside(discover)) ||
      (view("assistant-freshness-view").textContent.startsWith("Connection tested:") && view("assistant-freshness-view").textContent), 30000);
    if (tested.startsWith("Select this terminal")) throw new Error("Grok's test ended at the selection: " + tested);
    log("Grok's row leads to the assistant's Test connection: " + grok.querySelector(".client-meaning").textContent + " -> " + tested);
    view("assistant-provider").value = "ollama";
    view("assistant-provider").dispatchEvent(new Event("change"));
    if (view("assistant-discover").textContent !== "Discover models") throw new Error("the assistant keeps the client's name for Ollama's discovery");
  }

  // A key for the workspace's hosted provider: its destination says it has
  // none and leads to the providers page, where the core's own dialog
  // imports it from a private file; the destination is then chosen and
  // reviewed, and the key removed through the core's removal dialog.
  async function providersStep(app, tab) {
    app.showPanel("recordings");
    await recordIn(app, tab, "echo provider-journey", "provider-journey", 20000);
    app.showPanel("context");
    const note = await until("the destination's missing key", () => document.querySelector("#context-destination-key button"), 20000);
    const select = view("context-destination");
    log("destination without a key: " + select.options[select.selectedIndex].textContent + "; " + view("context-destination-key").textContent);
    await windowShots(app, "destination-no-key");
    note.click();
    if (view("page-providers").hidden) throw new Error("the destination's note did not lead to the providers page");
    const line = await until("OpenRouter's key state", () => {
      const found = document.querySelector('#provider-list .provider[data-provider-id="openrouter"]');
      return found && found.querySelector(".key-state").textContent && found;
    }, 20000);
    log("providers: " + line.querySelector(".key-state").textContent);
    // A key is removed only where one is kept; a change is said in a
    // sentence, not as the core's table.
    const removeShown = (provider) => !provider.querySelector(".provider-remove").hidden && provider.querySelector(".provider-remove").getClientRects().length > 0;
    const providerAnswer = () => {
      const sentence = document.querySelector("#provider-output .answer-sentence");
      if (document.querySelector("#provider-output table")) throw new Error("the providers page answers with a table: " + view("provider-output").textContent);
      return sentence && sentence.textContent;
    };
    if (removeShown(line)) throw new Error("Remove key is offered while no key is kept");
    // The local Ollama model is inspected: what its runtime reports, in a
    // sentence.
    const local = await until("the local Ollama provider", () => document.querySelector('#provider-list .provider[data-provider-id="local-ollama"] .provider-inspect'), 20000);
    local.click();
    const inspected = await until("the inspection's sentence", () => refusalBeside(local) || providerAnswer(), 20000);
    if (refusalBeside(local)) throw new Error("the inspection was refused: " + inspected);
    log("model inspected: " + inspected);
    await windowShots(app, "providers");
    line.querySelector(".provider-set").click();
    const chooser = await openChooser("the key's import dialog");
    await chooseFile(window.__selfTestArtefacts + "/openrouter-key", "the key's import dialog");
    const state = await until("the key to be kept", () => refusalBeside(line.querySelector(".provider-set")) || (line.querySelector(".key-state").textContent.startsWith("Key: available") && line.querySelector(".key-state").textContent), 20000);
    if (!state.startsWith("Key: available")) throw new Error("the key was not imported: " + state);
    const setSaid = await until("the key's sentence", providerAnswer, 10000);
    if (!removeShown(line)) throw new Error("Remove key is not offered while a key is kept");
    log("key set (" + chooser.title + "): " + state);
    log("the key's setting said: " + setSaid);

    app.showPanel("context");
    const source = await until("the recording to pick", () => document.querySelector("#source-recordings .source input[type=checkbox]:not(:disabled)"), 10000);
    source.click();
    await clickFor("context-compile", "the compiled context", () => document.querySelector("#context-view .item pre"), 20000);
    const option = await until("the OpenRouter destination", () => Array.from(select.options).find((candidate) => candidate.textContent.includes("openai/gpt-4o")), 20000);
    select.value = option.value;
    select.dispatchEvent(new Event("change"));
    if (view("context-destination-key").textContent) throw new Error("the missing key's note stayed: " + view("context-destination-key").textContent);
    const chosen = await clickFor("context-prepare", "the chosen destination", () => {
      const head = document.querySelector("#context-output .destination-chosen");
      return head && head.textContent;
    }, 20000);
    log("destination used with its key: " + chosen);
    const ticket = await clickFor("context-review", "the request review", () => view("context-ticket").textContent, 20000);
    log("request reviewed: " + ticket);

    app.showPanel("providers");
    const again = await until("the providers listed again", () => {
      const found = document.querySelector('#provider-list .provider[data-provider-id="openrouter"]');
      return found && found.querySelector(".key-state").textContent.startsWith("Key: available") && found;
    }, 20000);
    again.querySelector(".provider-remove").click();
    const asked = await acceptDialog("the key's removal dialog");
    log("removal asked: " + asked.title + ": " + asked.text);
    const removed = await until("the key to go", () => refusalBeside(again.querySelector(".provider-remove")) || (again.querySelector(".key-state").textContent.startsWith("Key: missing") && again.querySelector(".key-state").textContent), 20000);
    if (!removed.startsWith("Key: missing")) throw new Error("the key was not removed: " + removed);
    const removeSaid = await until("the removal's sentence", () => providerAnswer() !== setSaid && providerAnswer(), 10000);
    if (removeShown(again)) throw new Error("Remove key stays offered once the key is gone");
    log("key removed: " + removed);
    log("the key's removal said: " + removeSaid);
    const after = view("context-destination-key").textContent;
    if (!after.includes("has no key")) throw new Error("the destination does not say its key is gone: " + JSON.stringify(after));
    log("the destination says so again: " + select.options[select.selectedIndex].textContent + "; " + after);
  }

  // Each terminal's answers stay its own: Grok's connection test refused in
  // the first terminal stands beside the test there and only there (a second
  // terminal's page shows its own test's answer, and back in the first its
  // refusal stands again), and the status line says what the test answered
  // rather than what the save on its way said. A recording the second
  // terminal is writing lists how long it has been on, counted on, not the
  // span of its few events.
  async function answersStayWithTheirTerminalStep(app, first) {
    // Each fault is told, and the step fails at its end with all of them.
    const faults = [];
    const visible = (element) => element.isConnected && element.getClientRects().length > 0;
    first.tab.click();
    app.showPanel("assistant");
    view("assistant-provider").value = "grok";
    view("assistant-provider").dispatchEvent(new Event("change"));
    const discover = view("assistant-discover");
    const status = () => view("assistant-freshness-view").textContent;
    // The test in the active terminal, asked for it first where it is not
    // the assistant's yet: the refusal beside the test, or its listing.
    async function testConnection(what) {
      discover.click();
      let answer = await until(what + "'s connection test", () => refusalBeside(discover) || (status().startsWith("Connection tested:") && status()), 30000);
      const use = discover.refusal && Array.from(discover.refusal.querySelectorAll("button")).find((button) => button.textContent === "Use this terminal");
      if (use) {
        const asked = answer;
        use.click();
        answer = await until(what + "'s connection test", () => (refusalBeside(discover) !== asked && refusalBeside(discover)) ||
          (status().startsWith("Connection tested:") && status()), 30000);
      }
      return { answer, box: discover.refusal, status: status() };
    }
    const firstTest = await testConnection("the first terminal");
    if (firstTest.box && firstTest.status !== "Connection test failed: " + firstTest.answer) {
      faults.push("after the refused test the status line reads " + JSON.stringify(firstTest.status) + " under " + JSON.stringify(firstTest.answer));
    } else log("the status line says what the test answered: " + firstTest.status);
    const second = await app.newTerminal();
    if (!second) throw new Error("the second terminal did not start: " + refusals().join(" / "));
    await terminalReady(second, "the second terminal");
    app.showPanel("assistant");
    const shownHere = () => Array.from(view("page-assistant").querySelectorAll(".refusal")).filter((box) => box.getClientRects().length > 0).map((box) => box.textContent);
    if (firstTest.box && (visible(firstTest.box) || shownHere().length)) {
      faults.push("the first terminal's refusal stands on the second terminal's page: " + JSON.stringify(shownHere()));
    }
    if (firstTest.box && status().includes(firstTest.answer)) faults.push("the second terminal's status line says the first's answer: " + status());
    const secondTest = await testConnection("the second terminal");
    if (shownHere().length !== (secondTest.box ? 1 : 0) || (firstTest.box && visible(firstTest.box))) {
      faults.push("the second terminal's page shows " + JSON.stringify(shownHere()) + " after its own test");
    } else log("a second terminal's assistant page shows only its own answer: " + JSON.stringify(shownHere()));
    first.tab.click();
    await until("the first terminal's page", () => app.active() === first, 5000);
    if (firstTest.box && (!visible(firstTest.box) || (secondTest.box && visible(secondTest.box)) || status() !== firstTest.status)) {
      faults.push("back in the first terminal its page shows " + JSON.stringify(shownHere()) + " and the status line " + JSON.stringify(status()));
    } else log("back in the first terminal its own refusal stands again: " + JSON.stringify(shownHere()));

    second.tab.click();
    await until("the second terminal", () => app.active() === second, 5000);
    app.showPanel("recordings");
    const asked = Date.now();
    await clickFor("record-start", "the recording to start", () => second.recordingOpen());
    await second.type("echo on-for-a-while\r");
    await until("on-for-a-while in the output", () => shows(second, "on-for-a-while"), 10000);
    const ownRow = () => {
      const recording = app.recordings().find((candidate) => candidate.session_id === second.reference.session_id);
      return recording && listedRows('tr[data-recording-id="' + recording.recording_id + '"]')[0];
    };
    await until("the recording's row", ownRow, 20000);
    const seen = Date.now();
    const seconds = () => {
      const text = ownRow() ? ownRow().cells[1].textContent : "";
      const parts = /^(?:(\d+) min )?(\d+(?:\.\d)?) s$/.exec(text);
      return parts ? Number(parts[1] || 0) * 60 + Number(parts[2]) : NaN;
    };
    await until("the recording to have been on a moment", () => Date.now() - seen > 2500, 5000);
    // The cell counts on by a one-second ticker, which a busy machine runs
    // late, and a listing meanwhile draws the row anew: the current row is
    // read until it shows the time the recording has been on, bounded as a
    // hang detector well past the ticker's second.
    let onFor = NaN;
    let bound = 0;
    const readsOn = () => {
      onFor = seconds();
      bound = (Date.now() - asked) / 1000 + 1;
      return onFor >= 1.5;
    };
    while (!readsOn() && !hung()) await sleep(50);
    if (!(onFor >= 1.5 && onFor <= bound)) {
      const current = ownRow();
      faults.push("a recording on for " + ((Date.now() - asked) / 1000).toFixed(1) + " s lists as " + JSON.stringify(current ? current.textContent : "no row") +
        " (its duration " + JSON.stringify(current ? current.cells[1].textContent : "") + ")");
    } else {
      await until("the duration to count on", () => seconds() > onFor, 20000);
      log("a recording being written lists how long it has been on: " + ownRow().cells[1].textContent + " \u00b7 " + ownRow().cells[3].textContent);
    }
    await stopAndList(second);
    if (faults.length) throw new Error(faults.join("; "));
  }

  // A remote profile saved after the core's approval dialog, its start
  // ending at the platform's sentence beside it, and its removal.
  async function remoteStep(app) {
    app.showPanel("remote");
    await until("the saved profiles", () => calls.waiting === 0 && view("remote-list").textContent, 20000);
    view("remote-label").value = "Build box";
    view("remote-host").value = "build.example.test";
    view("remote-user").value = "ops";
    view("remote-port").value = "22";
    view("remote-save").click();
    const asked = await acceptDialog("the profile's approval dialog");
    log("save asked: " + asked.title + ": " + asked.text.split("\n")[0]);
    const row = await until("the saved profile", () => refusalBeside(view("remote-save")) || document.querySelector("#remote-list .remote-profile"), 20000);
    if (typeof row === "string") throw new Error("the profile was refused: " + row);
    log("profile saved: " + row.querySelector(".remote-name").textContent + " \u00b7 " + row.querySelector(".remote-route").textContent);
    const connect = row.querySelector(".remote-connect");
    connect.click();
    const sentence = await until("the start's sentence", () => refusalBeside(connect), 20000);
    log("remote start ends beside its profile: " + sentence);
    await windowShots(app, "remote");
    const remove = row.querySelector(".remote-remove");
    remove.click();
    await until("the profile to go", () => refusalBeside(remove) || !document.querySelector("#remote-list .remote-profile"), 20000);
    if (refusalBeside(remove)) throw new Error("the removal was refused: " + refusalBeside(remove));
    log("profile removed: " + view("remote-list").textContent);
  }

  let app;
  async function main() {
    app = await until("the front end", () => window.tessaline, 10000);
    countCalls(app.Ipc);
    if (phase === "page-loads") {
      // The sign-in or the terminal, whichever the page shows first: the
      // page has loaded and answered its first call.
      await until("the first screen", () => !view("sign-in-screen").hidden || !view("app").hidden, 60000);
      log("the page loaded; end the program");
      await new Promise(() => {});
    }
    if (phase === "restart") {
      await restartedSignedIn(app);
      await threeTabsStep(app);
      await followOutputStep(app);
      await findStep(app);
      await copyPasteStep(app);
      await longPasteStep(app);
      await fontStep(app);
      await resizeStep(app);
      await repeatStep(app);
      await recordingPageWhileRecordingStep(app);
      await recordSearchContextStep(app);
      const needleTab = app.active();
      await contextStep(app);
      await destinationReviewStep(app);
      await hundredSearchesStep(app);
      await followTabStep(app, needleTab);
      await refusalStep(app);
      await exportStep(app);
      await exportExistingFileStep(app);
      await closeWhileRecordingStep(app);
      await exitedShellStep(app);
      await storeFullStep(app);
      await settingsStep(app);
      await storageLockStep(app);
      log("context saves asked by the page: " + calls.contextSaves);
      return;
    }
    if (phase === "record-then-close") {
      await restartedSignedIn(app);
      await recordThenAwaitCloseStep(app);
      return;
    }
    if (phase === "dialog-then-close") {
      await restartedSignedIn(app);
      await dialogThenAwaitCloseStep(app);
      return;
    }
    if (phase === "held-loop") {
      await until("the first screen", () => !view("sign-in-screen").hidden || !view("app").hidden, 60000);
      if (await native({ hold_loop: true }) !== "true") throw new Error("the loop could not be held");
      await new Promise(() => {});
    }
    if (phase === "grab-then-close") {
      await restartedSignedIn(app);
      await grabThenAwaitCloseStep(app);
      return;
    }
    if (phase === "start-then-close") {
      await restartedSignedIn(app);
      await startThenAwaitCloseStep(app);
      return;
    }
    if (phase === "closed-midway") {
      await restartedSignedIn(app);
      await closedMidwayRecordingsStep(app);
      return;
    }
    if (phase === "closed-recordings") {
      await restartedSignedIn(app);
      const ids = await closedRecordingsStep(app);
      await workspacePolicyStep(app);
      await recordingStorageStep(app, ids);
      return;
    }
    if (phase === "services") {
      await signInStep(app, false);
      const tab = await firstTerminal(app);
      await connectionsStep(app);
      await providersStep(app, tab);
      await remoteStep(app);
      await answersStayWithTheirTerminalStep(app, tab);
      return;
    }
    if (phase === "no-keyring") {
      await keyringTroubleStep(app);
      return;
    }
    if (phase === "workspace-refusals") {
      await signInStep(app, false);
      const tab = await until("the first terminal", () => app.tabs[0], 15000);
      await terminalReady(tab, "the first terminal");
      await accountMenuRefusalStep();
      keepRefusedWorkspace();
      await refusalInTheBarStep(app, tab);
      await noticesAtManyTabsStep(app);
      await noticeCountStep(app);
      await terminalNoticeReturnsStep(app);
      await windowAt(1400, 900);
      return;
    }
    if (phase === "refused-workspace-restart") {
      await refusedWorkspaceRestartStep(app);
      return;
    }
    if (phase === "refused-workspace-once") {
      await refusedWorkspaceOnceStep();
      return;
    }
    if (phase === "refused-workspace-forgotten") {
      await refusedWorkspaceForgottenStep();
      return;
    }
    if (phase === "terminal-routes-failing") {
      const hostAnswers = { count: 0 };
      const invoke = app.Ipc.invoke;
      app.Ipc.invoke = (...args) => {
        const answer = invoke(...args);
        if (args[0] === "terminal_host") answer.finally(() => { hostAnswers.count += 1; }).catch(() => {});
        return answer;
      };
      await terminalRoutesFailingStep(app, hostAnswers);
      await accountMenuServiceStoppedStep(app);
      return;
    }
    if (phase === "service-error-start") {
      await serviceErrorStartStep();
      return;
    }
    if (phase === "service-down-fresh") {
      await serviceDownFreshStep();
      return;
    }
    if (phase === "service-down-start") {
      await serviceDownStartStep(app);
      return;
    }
    if (phase === "kept-pair") {
      await keptPairStep(app);
      return;
    }
    if (phase === "sign-in") {
      await until("the sign-in screen", () => !view("sign-in-screen").hidden, 15000);
      await screenshot("sign-in");
      await signInStep(app, false);
      await firstTerminal(app);
      await screenshot("signed-in");
      return;
    }
    // A round trip through the bridge, the access check and the dispatch.
    try {
      await app.Ipc.invoke("no_such_command", {});
      throw new Error("an unknown command was answered");
    } catch (error) {
      log("unknown command answered: " + app.errorText(error));
    }
    log("page origin " + location.origin);
    await policyStep();
    if (window.__selfTestSignIn === "skip") {
      log("SKIPPED sign-in and terminal steps: the stand-in's port is taken by another program");
      await channelStep(app);
      await frameStep();
      await navigationStep(app);
      await screenshot(true);
      return;
    }
    await signInStep(app, true);
    await channelStep(app);
    const tab = await firstTerminal(app);
    await recordingStep(app, tab);
    await frameStep();
    await navigationStep(app);
    const shot = await native({ screenshot: true });
    if (shot !== "true") throw new Error("the screenshot was not written");
    log("screenshot written");
    if (phase === "journeys") {
      await assistantStep(app);
      await longRecordingStep(app);
      await oversizedRecordingStep(app);
      await everyControlStep();
      await menusStep(app);
      await terminalHabitsStep(app);
    }
    await signOutStep(app);
  }

  // What the window showed when a step failed, for a report read from afar.
  function windowState(driven) {
    try {
      const table = view("recording-table");
      const rows = Array.from(table.tBodies[0].rows, (row) => row.dataset.verification || row.textContent);
      const tabs = driven ? driven.tabs.map((tab) => tab.title + (tab === driven.active() ? "*" : "") + (tab.attachmentId ? "" : " (unattached)")) : [];
      return "tabs " + JSON.stringify(tabs) + ", recordings " + (listed() ? "" : "(busy) ") + JSON.stringify(rows) +
        ", notices standing " + JSON.stringify(Array.from(view("notices").children, (n) => n.textContent)) +
        ", notices shown " + JSON.stringify(noticesShown);
    } catch (error) {
      return "state unreadable: " + error;
    }
  }

  window.addEventListener("load", () => {
    main().then(noPageErrors).then(
      () => { log("PASS"); native({ finish: 0 }); },
      (error) => {
        log("FAIL " + (error && error.message ? error.message : String(error)) + "; refusals shown: " + JSON.stringify(refusals()) + "; " + windowState(app));
        native({ screenshot: "failure" }).finally(() => native({ finish: 1 }));
      });
  });
})();
