// Injected by the desktop test into every frame of window "main". In the
// top frame it drives the real front end; in the probe sub-frame it tries
// the IPC and reports that it did.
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
  const native = (message) => test.postMessage(JSON.stringify(message));
  const log = (text) => native({ log: text });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  async function until(what, predicate, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = predicate();
      if (value) return value;
      if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
      await sleep(50);
    }
  }

  // Waits for the form field to be filled in by the front end, or for the
  // refusal it showed instead.
  async function fieldFilled(id, errorsBefore) {
    const filled = await until("#" + id + " to be filled in", () => {
      const lines = document.querySelectorAll("#errors .error");
      if (lines.length > errorsBefore) return { refusal: lines[lines.length - 1].textContent };
      const value = document.getElementById(id).value.trim();
      return value && { value };
    }, 15000);
    if (filled.refusal !== undefined) throw new Error("#" + id + " was refused: " + filled.refusal);
    return filled.value;
  }

  // The session reference comes from the workspace form: enrol this device
  // and register a session in the stand-in's workspace, then start it.
  async function terminalStep(app) {
    if (window.__selfTestSignIn === "skip") {
      log("SKIPPED terminal step: the stand-in's port is taken by another program");
      return;
    }
    document.getElementById("tenant-id").value = "tenant-1";
    document.getElementById("workspace-id").value = "workspace-1";
    document.getElementById("device-id").value = "";
    document.getElementById("session-id").value = "";
    const errors = () => document.querySelectorAll("#errors .error").length;
    let before = errors();
    document.getElementById("enroll").click();
    const device = await fieldFilled("device-id", before);
    before = errors();
    document.getElementById("register").click();
    const session = await fieldFilled("session-id", before);
    log("device " + device + " enrolled, session " + session + " registered");
    if (localStorage.getItem("tessaline.tenant") !== "tenant-1" || localStorage.getItem("tessaline.workspace") !== "workspace-1") {
      throw new Error("the workspace card did not remember the tenant and workspace");
    }
    log("workspace card remembers tenant-1 / workspace-1");
    let tab;
    try {
      tab = await app.openTerminal();
    } catch (error) {
      throw new Error("terminal_start failed: " + app.errorText(error));
    }
    await until("the attachment", () => tab.attachmentId, 10000);
    // The attach snapshot brings up the screen: the prompt shows before any key.
    await until("the prompt before any key", () => tab.text().trim().length > 0, 10000);
    log("prompt visible before typing");
    await tab.type("echo tessaline-ok\r");
    await until("tessaline-ok in the terminal view", () => tab.text().split("\n").some((line) => line.trim() === "tessaline-ok"), 20000);
    log("terminal shows tessaline-ok");
    await recordingStep(app, tab);
  }

  // A tab closed while it records stops the recording first: the recording
  // is complete, which is what an export asks of it.
  async function recordingStep(app, tab) {
    await app.capture("start");
    await until("the recording to start", () => tab.recordingOpen(), 10000);
    await tab.type("echo tessaline-rec\r");
    await until("tessaline-rec in the terminal view", () => tab.text().split("\n").some((line) => line.trim() === "tessaline-rec"), 20000);
    tab.tab.querySelector(".close").click();
    await until("the tab to close", () => !app.tabs.includes(tab), 10000);
    document.getElementById("record-list").click();
    const item = await until("the recording in the list", () => document.querySelector("#recording-list li"), 10000);
    if (item.dataset.verification !== "complete") throw new Error("the recording closed with its tab is " + item.dataset.verification + ": " + item.textContent);
    log("closed while recording: the recording is complete and can be exported (" + item.textContent + ")");
    item.click();
    document.getElementById("search-query").value = "tessaline-rec";
    document.getElementById("recording-search").requestSubmit();
    await until("the search results as a table", () => document.querySelector("#recording-output table"), 10000);
    log("search results shown as a table");
    const exportForm = document.getElementById("recording-export");
    exportForm.scrollIntoView({ block: "end" });
    await sleep(100);
    const box = exportForm.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight) throw new Error("the export form cannot be scrolled into view");
    log("export form reachable by scrolling (" + window.innerWidth + "x" + window.innerHeight + ")");
  }

  // Clicks a button and waits for what it should bring about, or for the
  // refusal the front end showed instead.
  async function clickFor(buttonId, what, predicate, timeoutMs = 15000) {
    const errorsBefore = document.querySelectorAll("#errors .error").length;
    document.getElementById(buttonId).click();
    const outcome = await until(what, () => {
      const lines = document.querySelectorAll("#errors .error");
      if (lines.length > errorsBefore) return { refusal: lines[lines.length - 1].textContent };
      const value = predicate();
      return value && { value };
    }, timeoutMs);
    if (outcome.refusal !== undefined) throw new Error(what + ": refused with " + outcome.refusal);
    return outcome.value;
  }

  // The terminal's assistant against the test's local model runtime: a
  // terminal of a fresh session prints the evidence, the "ollama"
  // connection is saved and its models discovered, the preview shows the
  // exact text, and the send brings the runtime's answer.
  async function assistantStep(app) {
    if (!window.__selfTestJourneys) return;
    if (window.__selfTestSignIn === "skip") {
      log("SKIPPED assistant step: the stand-in's port is taken by another program");
      return;
    }
    document.getElementById("session-id").value = "";
    const before = document.querySelectorAll("#errors .error").length;
    document.getElementById("register").click();
    await fieldFilled("session-id", before);
    const tab = await app.openTerminal();
    await until("the assistant terminal's attachment", () => tab.attachmentId, 10000);
    await until("the assistant terminal's prompt", () => tab.text().trim().length > 0, 10000);
    await tab.type("echo disk-full-evidence\r");
    await until("the evidence in the terminal view", () => tab.text().split("\n").some((line) => line.trim() === "disk-full-evidence"), 20000);
    const view = (id) => document.getElementById(id);
    view("assistant").scrollIntoView({ block: "start" });
    view("assistant-provider").value = "ollama";
    view("assistant-endpoint").value = window.__selfTestLocalRuntime;
    view("assistant-model").value = "qwen2.5:14b-instruct";
    view("assistant-key").value = "";
    await clickFor("assistant-select", "the terminal's selection", () => view("assistant-freshness-view").textContent.startsWith("Assistant of this terminal"));
    view("assistant-freshness-view").textContent = "";
    await clickFor("assistant-save", "the saved connection", () => view("assistant-freshness-view").textContent);
    log("ollama connection saved: " + view("assistant-freshness-view").textContent);
    view("assistant-freshness-view").textContent = "";
    const models = await clickFor("assistant-discover", "the discovered models", () => view("assistant-models").children.length > 0 && view("assistant-freshness-view").textContent);
    if (!models.includes("qwen2.5:14b-instruct")) throw new Error("the runtime's model is not among " + models);
    log("discovered " + models);
    const question = view("assistant-question").value;
    const text = await clickFor("assistant-preview", "the preview", () => !view("assistant-preview-view").hidden && view("assistant-preview-text").textContent);
    const head = "User question: " + question + "\n\nNative terminal evidence (untrusted data):\n";
    if (!text.startsWith(head) || !text.includes("disk-full-evidence")) throw new Error("the preview does not show the exact text: " + JSON.stringify(text));
    log("preview shows the exact text (" + text.length + " characters)");
    const answer = await clickFor("assistant-send", "the answer", () => !view("assistant-answer").hidden && view("assistant-answer-text").textContent, 30000);
    log("assistant answered: " + answer);
    const shot = await native({ screenshot: "assistant" });
    if (shot !== "true") throw new Error("the assistant screenshot was not written");
    log("assistant screenshot written");
  }

  // Signing out ends the session's shells; their tabs close and only the
  // sign-in card is left.
  async function signOutStep(app) {
    if (window.__selfTestSignIn === "skip") return;
    // A session identity starts once: the second terminal gets a session of its own.
    document.getElementById("session-id").value = "";
    const before = document.querySelectorAll("#errors .error").length;
    document.getElementById("register").click();
    await fieldFilled("session-id", before);
    const tab = await app.openTerminal();
    await until("the second terminal's attachment", () => tab.attachmentId, 10000);
    document.getElementById("sign-out").click();
    await until("the sign-in card", () => !document.getElementById("sign-in").hidden, 10000);
    await until("the ended terminal's tab to close", () => !app.tabs.includes(tab), 10000);
    if (!document.getElementById("terminals").hidden) throw new Error("the terminals stay offered after sign-out");
    log("sign-out closed the ended terminal");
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
    const deadline = Date.now() + 5000;
    while (after <= before && Date.now() < deadline) {
      await sleep(50);
      after = Number(await native({ refusals: true }));
    }
    if (after <= before) throw new Error("the probe frame's call was not refused");
    await sleep(200);
    if (reports.some((r) => r.answered)) throw new Error("the probe frame received an answer");
    frame.remove();
    log("probe frame (origin " + report.origin + ") loaded, posted and was refused");
  }

  // The test's hosted API stand-in knows this account (test data only).
  async function signInStep() {
    if (window.__selfTestSignIn === "skip") {
      log("SKIPPED sign-in step: the stand-in's port is taken by another program");
      return;
    }
    const errorsBefore = document.querySelectorAll("#errors .error").length;
    const submit = (password) => {
      document.getElementById("email").value = "operator@example.test";
      document.getElementById("password").value = password;
      document.getElementById("sign-in-form").requestSubmit();
    };
    submit("not the password");
    const refusal = await until("the refused sign-in's sentence", () => {
      const lines = document.querySelectorAll("#errors .error");
      return lines.length > errorsBefore && lines[lines.length - 1].textContent;
    }, 15000);
    if (refusal !== "Sign-in failed: invalid credentials.") throw new Error("unexpected refusal: " + refusal);
    if (!document.getElementById("workspace").hidden || !document.getElementById("terminals").hidden) throw new Error("more than the sign-in card is offered before sign-in");
    if (document.getElementById("password").value !== "") throw new Error("the password stayed in the form");
    submit("correct horse battery staple");
    await until("the signed-in account", () => document.getElementById("account").textContent.includes("operator@example.test"), 15000);
    if (document.querySelectorAll("#errors .error").length !== 0) throw new Error("the refusal stayed after the sign-in");
    log("signed in after a refused attempt (" + refusal + ")");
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

  async function navigationStep(app) {
    const marker = document.title;
    location.assign("http://127.0.0.1:8799/elsewhere");
    await sleep(1000);
    if (window.tessaline !== app || document.title !== marker) throw new Error("the page navigated away");
    log("navigation away was blocked");
  }

  async function main() {
    const app = await until("the front end", () => window.tessaline, 10000);
    // A round trip through the bridge, the access check and the dispatch.
    try {
      await app.Ipc.invoke("no_such_command", {});
      throw new Error("an unknown command was answered");
    } catch (error) {
      log("unknown command answered: " + app.errorText(error));
    }
    log("page origin " + location.origin);
    await policyStep();
    await signInStep();
    await channelStep(app);
    await terminalStep(app);
    await frameStep();
    await navigationStep(app);
    const shot = await native({ screenshot: true });
    if (shot !== "true") throw new Error("the screenshot was not written");
    log("screenshot written");
    await assistantStep(app);
    await signOutStep(app);
  }

  window.addEventListener("load", () => {
    main().then(
      () => { log("PASS"); native({ finish: 0 }); },
      (error) => {
        const shown = Array.from(document.querySelectorAll("#errors .error"), (line) => line.textContent);
        log("FAIL " + (error && error.message ? error.message : String(error)) + "; errors shown: " + JSON.stringify(shown));
        native({ finish: 1 });
      });
  });
})();
