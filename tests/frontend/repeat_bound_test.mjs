// The page's REP bound in front of xterm.js headless, as the page feeds
// it: each stream goes, in writes of the lengths given and with the
// resizes and scrollback changes given between the bytes' arrival and their
// parsing, to a terminal with the bound and to one without it; what they
// draw (every row the buffer holds, each cell's glyph, width and colours,
// the wraps, the cursor and the view's place) must be equal, and the
// glyphs the bound's terminal printed must stay within what the REPs draw.
// The counts are small enough for xterm.js to draw them uncut, and of the
// shapes of the floods that held the page.
//
//   node tests/frontend/repeat_bound_test.mjs
//   TESSALINE_REPEAT_BOUND_SEEDS=first-last node tests/frontend/repeat_bound_test.mjs
import { createRequire } from "node:module";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = new URL("../../", import.meta.url);
const require = createRequire(new URL("tests/oracle/package.json", root));
const { Terminal } = require("@xterm/headless");
// The page's module, as the window loads it (it imports nothing), under a
// name node reads as a module.
const folder = mkdtempSync(join(tmpdir(), "repeat-bound-"));
copyFileSync(fileURLToPath(new URL("frontend/repeat_bound.js", root)), join(folder, "repeat_bound.mjs"));
const { RepeatBound } = await import(pathToFileURL(join(folder, "repeat_bound.mjs")));
rmSync(folder, { recursive: true });

const ESC = "\x1b";
const times = (count, piece) => Array.from({ length: count }, (_, i) => (typeof piece === "function" ? piece(i) : piece)).join("");

function drawn(term) {
  const buffer = term.buffer.active;
  const out = [buffer.type + " cursor " + buffer.cursorX + "," + buffer.cursorY + " base " + buffer.baseY + " view " + buffer.viewportY + " length " + buffer.length];
  const cell = buffer.getNullCell();
  for (let i = 0; i < buffer.length; ++i) {
    const line = buffer.getLine(i);
    let text = line.isWrapped ? "~" : "|";
    // The cells xterm.js draws: a row kept from before a narrowing resize
    // may hold cells past the width, which nothing draws.
    for (let x = 0; x < term.cols; ++x) {
      if (!line.getCell(x, cell)) {
        text += "- ";
        continue;
      }
      text += (cell.getChars() || " ") + cell.getWidth() + ":" + cell.getFgColorMode() + "." + cell.getFgColor() + "." + cell.getBgColorMode() + "." + cell.getBgColor() + "." + (cell.isBold() ? "b" : "") + (cell.isInverse() ? "i" : "") + " ";
    }
    out.push(text);
  }
  return out;
}

const parsed = (term) => new Promise((resolve) => term.write("", resolve));

const step = (label, change) => Object.assign(change, { label });
const resize = (cols, rows) => step("resize to " + cols + "x" + rows, (term) => term.resize(cols, rows));
const scrollbackTo = (lines) => step("scrollback " + lines, (term) => { term.options.scrollback = lines; });
const scrollBack = (lines) => step("scrolled back " + lines, (term) => term.scrollLines(-lines));
// Waits until both terminals have parsed what they were given.
const parse = step("parsed", () => {});

// Runs one case: `steps` are strings (output) and functions of the
// terminal (a resize, a change of scrollback, a scroll by hand), applied to
// both terminals in order without waiting for the output to be parsed
// unless the step is `parse`.
async function run({ cols, rows, scrollback, steps }, pieceLength) {
  const bounded = new Terminal({ cols, rows, scrollback, allowProposedApi: true });
  const uncut = new Terminal({ cols, rows, scrollback, allowProposedApi: true });
  const bound = new RepeatBound(bounded);
  let printed = 0;
  const input = bounded._core._inputHandler;
  const print = input.print.bind(input);
  input.print = (data, start, end) => {
    printed += end - start;
    return print(data, start, end);
  };
  const encoder = new TextEncoder();
  for (const piece of steps) {
    if (piece === parse) {
      await parsed(bounded);
      await parsed(uncut);
      continue;
    }
    if (typeof piece === "function") {
      piece(bounded);
      piece(uncut);
      continue;
    }
    const bytes = encoder.encode(piece);
    const length = pieceLength || bytes.length;
    for (let at = 0; at < bytes.length; at += length) {
      bounded.write(bytes.subarray(at, at + length));
      uncut.write(bytes.subarray(at, at + length));
    }
  }
  await parsed(bounded);
  await parsed(uncut);
  const result = { bounded: drawn(bounded), uncut: drawn(uncut), printed, rowsHeld: rows + scrollback };
  bound.dispose();
  bounded.dispose();
  uncut.dispose();
  return result;
}


// `reps`, `perRep`: the code points the bound's terminal may print, in rows
// of its width: the rows it holds once, then `perRep` rows for each of the
// REPs (a glyph with a mark is two code points).
const N = 5000;
const cases = [
  { name: "home, glyph, REP", cols: 20, rows: 5, scrollback: 10, steps: [times(40, ESC + "[Ha" + ESC + "[" + N + "b")], reps: 40, perRep: 7 },
  { name: "home, glyph, REP at 80x24", cols: 80, rows: 24, scrollback: 100, steps: [times(30, ESC + "[Ha" + ESC + "[100000b")], reps: 30, perRep: 26 },
  { name: "SGR, glyph, REP", cols: 20, rows: 5, scrollback: 10, steps: [times(40, ESC + "[1ma" + ESC + "[" + N + "b")], reps: 40, perRep: 3 },
  { name: "ESC #6, glyph, REP", cols: 20, rows: 5, scrollback: 10, steps: [times(40, ESC + "#6a" + ESC + "[" + N + "b")], reps: 40, perRep: 3 },
  { name: "ESC #6, glyph, REP at 80x24", cols: 80, rows: 24, scrollback: 100, steps: [times(30, ESC + "#6a" + ESC + "[100000b")], reps: 30, perRep: 3 },
  { name: "glyph, REP, glyph, REP", cols: 20, rows: 5, scrollback: 10, steps: [times(40, "a" + ESC + "[" + N + "b")], reps: 40, perRep: 3 },
  { name: "cursor moves between", cols: 20, rows: 5, scrollback: 10, steps: [times(40, (i) => ESC + "[" + (1 + (i % 5)) + ";" + (1 + ((i * 7) % 20)) + "Ha" + ESC + "[" + N + "b")], reps: 40, perRep: 7 },
  { name: "non-ASCII glyph", cols: 20, rows: 5, scrollback: 10, steps: [times(30, ESC + "[H\u00e9" + ESC + "[" + N + "b")], reps: 30, perRep: 7 },
  { name: "wide glyph, odd width", cols: 21, rows: 5, scrollback: 10, steps: [times(30, (i) => ESC + "[" + (1 + (i % 3)) + ";" + (1 + (i % 4)) + "H\u4e2d" + ESC + "[" + N + "b")], reps: 30, perRep: 7 },
  { name: "wide glyph, even width", cols: 20, rows: 5, scrollback: 10, steps: [times(30, ESC + "[H\u4e2d" + ESC + "[" + N + "b")], reps: 30, perRep: 7 },
  { name: "wide glyph at the last column", cols: 21, rows: 5, scrollback: 10, steps: [times(20, ESC + "[1;21H\u4e2d" + ESC + "[" + N + "b")], reps: 20, perRep: 7 },
  { name: "combining mark", cols: 20, rows: 5, scrollback: 10, steps: [times(30, ESC + "[He\u0301" + ESC + "[" + N + "b")], reps: 30, perRep: 7, pointsPerGlyph: 2 },
  { name: "combining mark at the right edge", cols: 20, rows: 5, scrollback: 10, steps: [ESC + "(B" + ESC + "[1;16Hy\u0301" + ESC + "[4bZ" + ESC + "[1;20Hy\u0301" + ESC + "[" + N + "b\rZ"] },
  { name: "the glyph changing between REPs", cols: 20, rows: 5, scrollback: 10, steps: [times(30, (i) => "ab"[i % 2] + ESC + "[" + N + "b")] },
  { name: "the colour changing between REPs", cols: 20, rows: 5, scrollback: 10, steps: [times(30, (i) => ESC + "[3" + (1 + (i % 2)) + "ma" + ESC + "[" + N + "b")] },
  { name: "the background changing between REPs", cols: 20, rows: 5, scrollback: 10, steps: [times(30, (i) => ESC + "[4" + (1 + (i % 3)) + "m" + ESC + "[Ha" + ESC + "[" + N + "b")] },
  { name: "C1 CSI", cols: 20, rows: 5, scrollback: 10, steps: [times(40, ESC + "[Ha\u009b" + N + "b")], reps: 40, perRep: 7 },
  { name: "insert mode", cols: 20, rows: 5, scrollback: 10, steps: [ESC + "[4h" + times(5, "line of text\r\n") + times(30, (i) => ESC + "[" + (1 + (i % 5)) + ";3Ha" + ESC + "[" + N + "b")], reps: 30, perRep: 7 },
  { name: "insert mode, counts within a row", cols: 20, rows: 5, scrollback: 10, steps: [ESC + "[4h" + times(5, "line of text\r\n") + times(30, (i) => ESC + "[" + (1 + (i % 5)) + ";3Hx" + ESC + "[" + (i % 25) + "b")] },
  { name: "a resize between arrival and parse", cols: 20, rows: 5, scrollback: 10, steps: ["a" + ESC + "[" + N + "b", resize(30, 5), "b" + ESC + "[" + N + "b", resize(13, 7), times(5, ESC + "[Ha" + ESC + "[" + N + "b"), resize(17, 4)] },
  { name: "a resize between arrival and parse at 80 columns", cols: 80, rows: 24, scrollback: 100, steps: [times(10, "a" + ESC + "[103203b"), resize(120, 24), "b" + ESC + "[4b"] },
  { name: "a change of scrollback between arrival and parse", cols: 20, rows: 5, scrollback: 3, steps: [ESC + "[Ha" + ESC + "[" + N + "b", scrollbackTo(30), "b" + ESC + "[3b"] },
  { name: "a smaller scrollback between arrival and parse", cols: 20, rows: 5, scrollback: 30, steps: [times(3, "a" + ESC + "[" + N + "b"), scrollbackTo(2), "b" + ESC + "[3b", times(3, ESC + "[Ha" + ESC + "[" + N + "b")] },
  { name: "text scrolled in between REPs", cols: 20, rows: 5, scrollback: 10, steps: [times(30, (i) => ESC + "[Ha" + ESC + "[" + N + "b\r\nline " + i + "\r\n")] },
  { name: "scrollback erased between REPs", cols: 20, rows: 5, scrollback: 10, steps: [times(20, (i) => ESC + "[Ha" + ESC + "[" + N + "b" + (i % 3 === 0 ? ESC + "[3J" : ""))] },
  { name: "a scroll region from the top", cols: 20, rows: 6, scrollback: 10, steps: ["top\r\n" + times(6, "row\r\n") + ESC + "[1;4r" + times(20, (i) => ESC + "[" + (1 + (i % 4)) + ";2Ha" + ESC + "[" + N + "b")] },
  { name: "a scroll region inside", cols: 20, rows: 6, scrollback: 10, steps: [times(6, "row\r\n") + ESC + "[2;4r" + times(20, (i) => ESC + "[" + (1 + (i % 6)) + ";2Ha" + ESC + "[" + N + "b")] },
  { name: "a scroll of a region from the top between REPs", cols: 20, rows: 5, scrollback: 10, steps: [ESC + "[Ha" + ESC + "[" + N + "b" + ESC + "[1;3rxyz" + ESC + "[3;20H" + times(21, "a") + ESC + "[r" + ESC + "[5;2Ha" + ESC + "[" + N + "b"] },
  { name: "below the scroll region", cols: 20, rows: 6, scrollback: 10, steps: [ESC + "[1;3r" + ESC + "[4h" + times(20, (i) => ESC + "[" + (4 + (i % 3)) + ";" + (1 + i) + "Hq" + ESC + "[" + N + "b")] },
  { name: "no autowrap", cols: 20, rows: 5, scrollback: 10, steps: [ESC + "[?7l" + times(20, (i) => ESC + "[" + (1 + (i % 5)) + ";" + (1 + i) + "H" + "a\u4e2d"[i % 2] + ESC + "[" + N + "b")] },
  { name: "the alternate screen", cols: 20, rows: 5, scrollback: 10, steps: [ESC + "[Ha" + ESC + "[" + N + "b" + ESC + "[?1049h" + times(20, ESC + "[Hb" + ESC + "[" + N + "b") + ESC + "[?1049l" + times(5, ESC + "[Hc" + ESC + "[" + N + "b")] },
  { name: "scrolled back by hand", cols: 20, rows: 5, scrollback: 10, steps: [ESC + "[Ha" + ESC + "[" + N + "b", scrollBack(4), times(5, ESC + "[Ha" + ESC + "[" + N + "b"), scrollBack(20), "x" + ESC + "[3b"] },
  { name: "the DEC graphics set", cols: 20, rows: 5, scrollback: 10, steps: [times(20, (i) => ESC + (i % 2 ? "(0" : "(B") + ESC + "[Hq" + ESC + "[" + N + "b")] },
  { name: "a REP after a control repeats nothing", cols: 20, rows: 5, scrollback: 10, steps: [times(20, "a\r" + ESC + "[" + N + "b" + ESC + "[" + N + "b")] },
];

// Streams of random pieces: the shapes above in any order, at small sizes.
function randomCase(seed) {
  let state = seed * 2654435761 % 4294967296 || 1;
  const next = (below) => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state % below;
  };
  const cols = 2 + next(24);
  const rows = 1 + next(8);
  const scrollback = next(12);
  const glyphs = ["a", "b", "\u00e9", "\u4e2d", "e\u0301", "\u{1F600}"];
  const pieces = [
    () => glyphs[next(glyphs.length)],
    () => ESC + "[" + (1 + next(rows + 1)) + ";" + (1 + next(cols + 1)) + "H",
    () => ESC + "[" + [0, 1, 7, 31, 42][next(5)] + "m",
    () => ESC + "#6",
    () => "\r\n",
    () => "\r",
    () => ESC + "[" + ["4h", "4l", "?7l", "?7h", "3J", "r", "2;" + (1 + next(rows + 1)) + "r", "K", "S", "T", "L"][next(11)],
    () => (next(2) ? ESC + "[" : "\u009b") + [next(4), next(60), 300 + next(3000)][next(3)] + "b",
    () => glyphs[next(glyphs.length)] + ESC + "[" + [1 + next(30), 300 + next(3000)][next(2)] + "b",
    () => ESC + "[" + ["4:3", "58:5:2", "24", "59"][next(4)] + "m",
    () => ESC + "]8;;" + ["https://example.org/" + next(3), ""][next(2)] + "\x07",
    () => ESC + ["(0", "(B", "[?1049h", "[?1049l", "[?6h", "[?6l"][next(6)],
    () => resize(2 + next(24), 1 + next(8)),
    () => [scrollbackTo(next(12)), scrollBack(1 + next(6))][next(2)],
    () => parse,
  ];
  const steps = [];
  for (let i = 0, n = 20 + next(60); i < n; ++i) steps.push(pieces[next(pieces.length)]());
  return { name: "random seed " + seed, cols, rows, scrollback, steps };
}

const failures = [];
for (const c of cases) {
  for (const pieceLength of [0, 1, 7]) {
    const result = await run(c, pieceLength);
    const label = c.name + " (" + c.cols + "x" + c.rows + ", scrollback " + c.scrollback + (pieceLength ? ", writes of " + pieceLength : "") + ")";
    const at = result.bounded.findIndex((line, i) => line !== result.uncut[i]);
    if (at !== -1 || result.bounded.length !== result.uncut.length) {
      const i = at === -1 ? Math.min(result.bounded.length, result.uncut.length) : at;
      failures.push(label + ": drawn differently from the uncut bytes at row " + i + ":\n  with the bound " + JSON.stringify(result.bounded[i]) + "\n  uncut          " + JSON.stringify(result.uncut[i]) +
        "\n  (first lines: " + JSON.stringify(result.bounded[0]) + " / " + JSON.stringify(result.uncut[0]) + ")");
    }
    if (c.reps !== undefined) {
      const most = (result.rowsHeld + 2 + c.reps * c.perRep) * c.cols * (c.pointsPerGlyph || 1);
      if (result.printed > most) failures.push(label + ": xterm.js printed " + result.printed + " code points, more than the " + most + " the REPs draw");
    }
  }
}
// TESSALINE_REPEAT_BOUND_SEEDS=first-last runs other seeds.
const [firstSeed, lastSeed] = (process.env.TESSALINE_REPEAT_BOUND_SEEDS || "1-400").split("-").map(Number);
let seeds = 0;
for (let seed = firstSeed; seed <= lastSeed; ++seed, ++seeds) {
  const c = randomCase(seed);
  const result = await run(c, seed % 3 === 0 ? 1 + (seed % 11) : 0);
  const at = result.bounded.findIndex((line, i) => line !== result.uncut[i]);
  if (at !== -1 || result.bounded.length !== result.uncut.length) {
    failures.push(c.name + " (" + c.cols + "x" + c.rows + ", scrollback " + c.scrollback + "): drawn differently from the uncut bytes at row " + at + ":\n  with the bound " + JSON.stringify(result.bounded[at]) + "\n  uncut          " + JSON.stringify(result.uncut[at]) +
      "\n  steps: " + JSON.stringify(c.steps.map((piece) => (typeof piece === "function" ? "<" + piece.label + ">" : piece))));
  }
}

if (failures.length > 0) {
  console.error(failures.length + " failures:\n" + failures.join("\n"));
  process.exit(1);
}
console.log(cases.length + " cases in writes of three lengths and " + seeds + " random streams: drawn as from the uncut bytes, within what the REPs draw");
