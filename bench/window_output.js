// Injected by bench/window_output.py into the program's window: signs in to
// the hosted API stand-in, waits for the first terminal, then types each
// timed command of window.__bench.runs into it as a user would and waits for
// its end mark. After every run the page's visible rows and cursor (xterm.js's
// buffer) must equal the core's screen model ("inspect"), and pictures of the
// screen, taken from the X server, are left for the driver to check that the
// last rows were drawn. The runs that name a second tab go, after the others,
// into a new tab of the window opened with its "+ Terminal" button, the side
// panel closed. Reports go to standard output as "self-test: ..." lines, one
// JSON object each.
(() => {
  "use strict";
  const handlers = (window.webkit && window.webkit.messageHandlers) || {};
  const test = handlers.tessalineSelfTest;
  if (window.top !== window || !test) return;
  const bench = window.__bench;
  const native = (message) => test.postMessage(JSON.stringify(message));
  const report = (value) => native({ log: JSON.stringify(value) });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const view = (id) => document.getElementById(id);
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  // Pictures taken of each run's last screen, each this long after the one
  // before (the first after the page's next frames): the screen may follow
  // the page a little late after a flood, and a person sees a row that
  // stays undrawn, not one drawn a moment later.
  const SHOT_SETTLES_MS = [100, 250, 1000];
  async function until(what, predicate, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = predicate();
      if (value) return value;
      if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
      await sleep(20);
    }
  }

  const trimmed = (rows) => {
    const out = rows.map((row) => row.replace(/\s+$/, ""));
    while (out.length && out[out.length - 1] === "") out.pop();
    return out;
  };
  function pageScreen(tab) {
    const buffer = tab.term.buffer.active;
    const rows = [];
    for (let i = 0; i < tab.term.rows; ++i) {
      const line = buffer.getLine(buffer.baseY + i);
      rows.push(line ? line.translateToString(true) : "");
    }
    return { rows, cursor: [buffer.cursorY, buffer.cursorX], baseY: buffer.baseY, viewportY: buffer.viewportY };
  }
  const inspect = (tab) =>
    window.tessaline.Ipc.invoke("terminal_control", { reference: tab.reference, attachmentId: tab.attachmentId, control: { kind: "inspect" } });

  // The page has parsed all the core has accepted and both show the same
  // screen: the rows and cursor of the last check.
  async function agreed(tab, what) {
    const deadline = Date.now() + 30000;
    let last = "";
    for (;;) {
      const { snapshot } = await inspect(tab);
      const page = pageScreen(tab);
      const core = trimmed(snapshot.text.split("\n"));
      const same = JSON.stringify(trimmed(page.rows)) === JSON.stringify(core) &&
        page.cursor[0] === snapshot.cursor[0] && page.cursor[1] === snapshot.cursor[1];
      if (same && tab.written && tab.written.end_offset === snapshot.accepted_bytes) return page;
      last = "page " + JSON.stringify(trimmed(page.rows).slice(-4)) + " at " + page.cursor + ", core " +
        JSON.stringify(core.slice(-4)) + " at " + snapshot.cursor + ", page took " + (tab.written && tab.written.end_offset) +
        " of " + snapshot.accepted_bytes + " bytes";
      if (Date.now() > deadline) throw new Error(what + ": the page and the core disagree: " + last);
      await sleep(50);
    }
  }

  function geometry(tab) {
    const screen = tab.term.element.querySelector(".xterm-screen").getBoundingClientRect();
    return { x: screen.left, y: screen.top, width: screen.width, height: screen.height, cols: tab.term.cols, rows: tab.term.rows };
  }

  // Checked whenever the terminal has parsed output, so a wait ends the
  // moment the output is in, not at the next poll.
  function parsedUntil(tab, what, predicate, timeoutMs) {
    return new Promise((resolve, reject) => {
      const waits = { listener: null, timer: 0 };
      const done = (outcome) => {
        clearTimeout(waits.timer);
        if (waits.listener) waits.listener.dispose();
        outcome();
      };
      if (predicate()) return done(resolve);
      waits.listener = tab.term.onWriteParsed(() => {
        if (predicate()) done(resolve);
      });
      waits.timer = setTimeout(() => done(() => reject(new Error("timed out waiting for " + what))), timeoutMs);
    });
  }

  // A typed key's echo: from the key press to its character in the buffer
  // and one frame drawn after it.
  async function keyEcho(tab, count) {
    const times = [];
    await tab.type("cat > /dev/null\r");
    await sleep(300);
    for (let i = 0; i < count; ++i) {
      const letter = String.fromCharCode(97 + (i % 26));
      const before = pageScreen(tab);
      const row = before.cursor[0];
      const wanted = before.rows[row].slice(0, before.cursor[1]) + letter;
      const start = performance.now();
      await native({ key: letter, ctrl: false, shift: false });
      await parsedUntil(tab, "the echo of " + letter, () => pageScreen(tab).rows[row].startsWith(wanted), 10000);
      await frame();
      times.push(performance.now() - start);
      await sleep(30);
    }
    await native({ key: "Return", ctrl: false, shift: false });
    await native({ key: "d", ctrl: true, shift: false });
    await sleep(300);
    return times;
  }

  // Where the page's time goes while output streams in, when asked for:
  // channel messages (decoding and handing over), parsing, drawing and the
  // acknowledgements' round trips, each as total milliseconds.
  const profile = { afterFrame: 0, frames: 0, channel: 0, messages: 0, scripts: 0, bytes: 0, parse: 0, render: 0, renders: 0, ack: 0, acks: 0 };
  function profileTab(app, tab) {
    const timed = (object, name, field, count) => {
      const original = object[name];
      object[name] = function (...args) {
        const start = performance.now();
        try {
          return original.apply(this, args);
        } finally {
          profile[field] += performance.now() - start;
          if (count) ++profile[count];
        }
      };
    };
    const channel = window.__tessalineChannel;
    let inScript = false;
    window.__tessalineChannel = (id, data) => {
      if (!inScript) {
        inScript = true;
        ++profile.scripts;
        queueMicrotask(() => { inScript = false; });
      }
      const start = performance.now();
      try {
        return channel(id, data);
      } finally {
        profile.channel += performance.now() - start;
        ++profile.messages;
        profile.bytes += data.length;
      }
    };
    // How long the view's rendering update (style, layout, paint) and the
    // tasks queued behind it hold the page after each animation frame: from
    // a frame callback to the first message posted from it.
    const probe = () => {
      requestAnimationFrame(() => {
        const start = performance.now();
        const listener = (event) => {
          if (event.data !== "bench-frame-probe") return;
          window.removeEventListener("message", listener);
          profile.afterFrame += performance.now() - start;
          ++profile.frames;
          probe();
        };
        window.addEventListener("message", listener);
        window.postMessage("bench-frame-probe", "*");
      });
    };
    probe();
    const core = tab.term._core;
    timed(core._inputHandler, "parse", "parse");
    timed(core._renderService, "_renderRows", "render", "renders");
    const invoke = app.Ipc.invoke;
    app.Ipc.invoke = (cmd, args) => {
      if (cmd !== "terminal_control" || !args.control || args.control.kind !== "ack") return invoke(cmd, args);
      const start = performance.now();
      ++profile.acks;
      return invoke(cmd, args).finally(() => { profile.ack += performance.now() - start; });
    };
  }

  // The terminal's size the driver asked for: [cols, rows] at the font's
  // size, or "largest". The side panel is closed either way, so the
  // terminal has the window's width.
  async function sizeTerminal(tab) {
    let wanted = bench.size;
    if (!wanted) return;
    if (!view("side-panel").hidden) view("panel-close").click();
    const fitted = () => {
      const proposed = tab.fit.proposeDimensions();
      return proposed && proposed.cols === tab.term.cols && proposed.rows === tab.term.rows &&
        tab.sentSize && tab.sentSize.cols === tab.term.cols && tab.sentSize.rows === tab.term.rows;
    };
    const resize = async (width, height) => {
      await native({ resize: [width, height] });
      await until("the window at " + width + "x" + height, () => window.innerWidth === width && window.innerHeight === height, 20000);
      await until("the terminal fitted to the window", fitted, 20000);
    };
    const font = async (px) => {
      view("setting-font-size").value = String(px);
      view("setting-font-size").dispatchEvent(new Event("change"));
      await until("the font at " + px + "px", () => tab.term.options.fontSize === px, 5000);
      await until("the terminal fitted to the font", fitted, 20000);
    };
    // The largest: the smallest font in a window the screen's size, within
    // the most the core takes (500x300), which a window on a large screen
    // passes in width.
    if (wanted === "largest") {
      await font(Number(view("setting-font-size").min));
      await resize(window.screen.width, window.screen.height);
      wanted = [Math.min(500, tab.term.cols), Math.min(300, tab.term.rows)];
    }
    // The window is at least 1024x640: a terminal too small for that at
    // this font gets a larger font, as a person would choose.
    const least = [1024, 640];
    for (let tries = 0; tab.term.cols !== wanted[0] || tab.term.rows !== wanted[1]; ++tries) {
      if (tries === 40) throw new Error("the terminal stays " + tab.term.cols + "x" + tab.term.rows + ", not " + wanted.join("x"));
      const cell = tab.term.element.querySelector(".xterm-screen").getBoundingClientRect();
      const width = Math.round(window.innerWidth + (wanted[0] - tab.term.cols) * cell.width / tab.term.cols);
      const height = Math.round(window.innerHeight + (wanted[1] - tab.term.rows) * cell.height / tab.term.rows);
      if (width < least[0] || height < least[1]) {
        await font(tab.term.options.fontSize + 1);
        continue;
      }
      await resize(width, height);
    }
  }

  // How long the page's own thread was held while a run streamed: the
  // longest a timer due every 20 ms came late.
  function holdWatch() {
    const watch = { longest: 0, running: true };
    let due = performance.now() + 20;
    const tick = () => {
      const now = performance.now();
      watch.longest = Math.max(watch.longest, now - due);
      due = now + 20;
      if (watch.running) setTimeout(tick, 20);
    };
    setTimeout(tick, 20);
    return watch;
  }

  // A second tab as a person opens one: the side panel closed, then
  // "+ Terminal".
  async function secondTab(app) {
    if (!view("side-panel").hidden) view("panel-close").click();
    const count = app.tabs.length;
    view("new-terminal").click();
    const tab = await until("the new terminal", () => app.tabs.length > count && app.tabs[count].attachmentId && app.tabs[count], 30000);
    await until("the new terminal's prompt", () => tab.text().trim().length > 0, 20000);
    tab.term.focus();
    await tab.type("clear\r");
    await sleep(500);
    return tab;
  }

  async function main() {
    const app = await until("the front end", () => window.tessaline, 20000);
    await until("the sign-in screen", () => !view("sign-in-screen").hidden, 20000);
    view("email").value = "operator@example.test";
    view("password").value = "correct horse battery staple";
    view("sign-in-form").requestSubmit();
    await until("the workspace screen", () => !view("workspace-screen").hidden, 20000);
    view("tenant-id").value = "tenant-1";
    view("workspace-id").value = "workspace-1";
    view("workspace-form").requestSubmit();
    await until("the terminal window", () => !view("app").hidden, 20000);
    let tab = await until("the first terminal", () => app.tabs[0] && app.tabs[0].attachmentId && app.tabs[0], 30000);
    await until("the prompt", () => tab.text().trim().length > 0, 20000);
    // The wall clock, which the benchmark compares with the program's start.
    report({ promptAt: Date.now() });
    await sizeTerminal(tab);
    tab.term.focus();
    report({ size: [tab.term.cols, tab.term.rows], fontSize: tab.term.options.fontSize });
    await tab.type("clear\r");
    await sleep(500);
    report({ keyEcho: await keyEcho(tab, bench.keyEchoes) });
    if (bench.profile) {
      profileTab(app, tab);
      const rtts = [];
      for (let i = 0; i < 30; ++i) {
        const start = performance.now();
        await inspect(tab);
        rtts.push(Math.round((performance.now() - start) * 10) / 10);
      }
      const posts = [];
      for (let i = 0; i < 30; ++i) {
        const start = performance.now();
        await new Promise((resolve) => {
          const listener = () => { window.removeEventListener("message", listener); resolve(); };
          window.addEventListener("message", listener);
          window.postMessage({ probe: i }, "*");
        });
        posts.push(Math.round((performance.now() - start) * 10) / 10);
      }
      const timeouts = [];
      for (let i = 0; i < 30; ++i) {
        const start = performance.now();
        await sleep(0);
        timeouts.push(Math.round((performance.now() - start) * 10) / 10);
      }
      report({ idleInspect: rtts, idlePost: posts, idleTimeout: timeouts });
    }
    let recording = false;
    for (const run of bench.runs) {
      if (run.tab === 2 && tab === app.tabs[0]) {
        if (recording) {
          view("record-stop").click();
          await until("the recording to stop", () => !tab.recordingOpen(), 60000);
          recording = false;
        }
        tab = await secondTab(app);
      }
      if (run.recording !== recording) {
        app.showPanel("recordings");
        view(run.recording ? "record-start" : "record-stop").click();
        await until("the recording to " + (run.recording ? "start" : "stop"), () => tab.recordingOpen() === run.recording, 20000);
        recording = run.recording;
      }
      const mark = "bench-done-" + run.name;
      for (const name of Object.keys(profile)) profile[name] = 0;
      const started = performance.now();
      const startedAt = Date.now();
      const held = holdWatch();
      await tab.type(run.command + "; echo bench-\"\"done-" + run.name + "\r");
      await until(run.name + "'s end mark", () => pageScreen(tab).rows.some((row) => row.trim() === mark), bench.runSeconds * 1000);
      const toMark = performance.now() - started;
      const markAt = Date.now();
      held.running = false;
      if (bench.profile) {
        const elapsed = performance.now() - started;
        const shares = Object.fromEntries(Object.entries(profile).map(([name, value]) => [name, Math.round(value)]));
        report({ profile: run.name, elapsed: Math.round(elapsed), ...shares });
      }
      // A disagreement fails the benchmark, but the run's figures still
      // count: the other runs go on.
      let page;
      let disagreement = null;
      try {
        page = await agreed(tab, run.name);
      } catch (error) {
        disagreement = String(error && error.message ? error.message : error);
        page = pageScreen(tab);
      }
      await frame();
      await frame();
      const settles = [];
      for (let shot = 1; shot <= SHOT_SETTLES_MS.length; ++shot) {
        await sleep(SHOT_SETTLES_MS[shot - 1]);
        const name = run.name + "-" + shot;
        if (await native({ screenshot: name, screen: true }) !== "true") throw new Error("the screenshot " + name + " was not written");
        settles.push(SHOT_SETTLES_MS.slice(0, shot).reduce((a, b) => a + b, 0));
      }
      const now = pageScreen(tab);
      // Keys typed after a run of hostile output: the window answers them
      // as it did before it.
      const echoAfter = run.echoAfter ? await keyEcho(tab, run.echoAfter) : [];
      report({
        run: run.name, shots: settles.length, settles, rows: page.rows, cursor: page.cursor,
        baseY: now.baseY, viewportY: now.viewportY, geometry: geometry(tab),
        toMark: Math.round(toMark), held: Math.round(held.longest), echoAfter, span: [startedAt, markAt], disagreement,
      });
    }
    if (recording) {
      view("record-stop").click();
      await until("the recording to stop", () => !tab.recordingOpen(), 60000);
    }
  }

  window.addEventListener("load", () => {
    main().then(
      () => { report({ pass: true }); native({ finish: 0 }); },
      (error) => { report({ fail: String(error && error.message ? error.message : error) }); native({ finish: 1 }); });
  });
})();
