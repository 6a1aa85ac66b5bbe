// xterm.js carries out REP (CSI <n> b) by building the text of the whole
// count and drawing it a glyph at a time: a count of a billion is gigabytes
// and minutes, and a stream of such REPs with anything between them (a
// cursor move, an SGR) holds the page as long. The bound takes every REP
// where xterm.js parses it, with the buffer, the cursor and the modes as
// they stand then (so a resize or a change of the scrollback between the
// bytes' arrival and their parsing cannot mislead it), and hands xterm.js a
// count that draws the same as the uncut one: past the rows the glyphs must
// reach, each further row of them only moves where the last row ends, so
// the count is cut to those rows and the remainder by the glyphs of a row.
//
// Which rows must be reached: the REP's glyphs fill the rows from the
// cursor down to the scroll region's end, then scroll the region. Below the
// region they rewrite the last row; in a region that does not start at the
// top they replace the region's rows. In one that does, the rows scrolled
// out go to the scrollback, so every row the view holds ends as one of the
// REP's rows: the buffer must grow to its full length and every row above
// the cursor that is not yet such a row must scroll out. A row's cells are
// compared with one the bound saw a REP of the same glyph and attributes
// draw, and the rows of the scrollback a REP left such rows are kept known
// (scrollback rows change only by leaving it), so a flood costs the rows
// the view holds once and then at most the screen's rows a REP: what it
// draws. Rows it would draw as they stand are passed over, and screen rows
// nothing marked for drawing or moved (but by the whole screen scrolling
// up) since its last REP are not compared again.
//
// xterm.js's REP repeats the text of the cell the last glyph printed right
// before it stands in (a CSI, a control or an ESC between repeats nothing),
// marks included, through the character set, at the width of the glyph's
// first code point; a unit whose code points xterm.js would join otherwise,
// or of no width, is handed on uncut. The parser and buffer fields used are
// xterm.js 5.5's own (the fit add-on reaches the core the same way).

const CONTENT_COMBINED = 0x200000;
const BG_EXTENDED = 0x10000000;

const widthOf = (properties) => (properties >> 1) & 3;
const joins = (properties) => (properties & 1) === 1;

// Whether cells [from, to) of two rows hold the same glyphs and attributes.
function sameCells(one, other, from, to) {
  const a = one._data;
  const b = other._data;
  for (let at = from * 3; at < to * 3; ++at) if (a[at] !== b[at]) return false;
  for (let cell = from; cell < to; ++cell) {
    if ((a[cell * 3] & CONTENT_COMBINED) && one._combined[cell] !== other._combined[cell]) return false;
    if (a[cell * 3 + 2] & BG_EXTENDED) {
      const x = one._extendedAttrs[cell];
      const y = other._extendedAttrs[cell];
      if (!x || !y || x.ext !== y.ext || x.urlId !== y.urlId) return false;
    }
  }
  return true;
}

const sameRow = (one, other) => one.length === other.length && one.isWrapped === other.isWrapped && sameCells(one, other, 0, one.length);

export class RepeatBound {
  constructor(term) {
    this.core = term._core;
    this.handed = 0;    // the glyphs the REPs taken handed xterm.js, for the window journey's check
    this.known = null;  // scrollback rows known to be rows of one REP's glyph
    this.blank = null;  // a row scrolled in, with the erase attributes it was made with
    this.hook = this.core.registerCsiHandler({ final: "b" }, (params) => this.repeat(params));
    // What changed the screen since the last REP taken: the highest row
    // xterm.js marked for drawing again, counted from the row that REP left
    // the cursor on (xterm.js writes rows below a marked one before it marks
    // again, never above), and whether anything moved the rows other than
    // the whole screen scrolling up a row into the scrollback, which moves
    // every row without marking them but keeps each row's content and its
    // place relative to that row.
    this.touched = 0;
    this.scrolled = true;
    // The hooks that keep them stand only while they can matter: from a REP
    // that left rows known (mark) until what is known of the screen's rows
    // is lost. Output while no REP is known (a `seq`, a `cat`) goes through
    // xterm.js's own methods as if no bound stood.
    this.tracker = this.core._inputHandler._dirtyRowTracker;
    this.bufferService = this.core._bufferService;
    this.own = { markDirty: this.tracker.markDirty, markRangeDirty: this.tracker.markRangeDirty, scroll: this.bufferService.scroll };
    this.hooks = {
      markDirty: (y) => {
        this.touch(y);
        this.own.markDirty.call(this.tracker, y);
      },
      markRangeDirty: (y1, y2) => {
        this.touch(Math.min(y1, y2));
        this.own.markRangeDirty.call(this.tracker, y1, y2);
      },
      // xterm.js marks the whole region for drawing again on every scroll;
      // one that keeps what is known moved the rows and changed none of them.
      scroll: (eraseAttr, isWrapped) => {
        const touched = this.touched;
        this.own.scroll.call(this.bufferService, eraseAttr, isWrapped);
        if (this.known && !this.scrolled) this.touched = touched;
      },
    };
    this.scrolls = null;  // the scroll listener, while hooked
    // A resize rewraps the rows, even one back to the same size.
    this.resizes = this.bufferService.onResize(() => this.forget());
  }

  dispose() {
    this.hook.dispose();
    this.resizes.dispose();
    this.forget();
  }

  hookIn() {
    if (this.scrolls) return;
    this.tracker.markDirty = this.hooks.markDirty;
    this.tracker.markRangeDirty = this.hooks.markRangeDirty;
    this.bufferService.scroll = this.hooks.scroll;
    this.scrolls = this.bufferService.onScroll(() => this.scrolledOnce());
  }

  // Once hooked, the methods stay own fields, holding xterm.js's functions
  // while unhooked, so that the two objects keep one shape however often
  // they are hooked.
  unhook() {
    if (!this.scrolls) return;
    this.scrolls.dispose();
    this.scrolls = null;
    this.tracker.markDirty = this.own.markDirty;
    this.tracker.markRangeDirty = this.own.markRangeDirty;
    this.bufferService.scroll = this.own.scroll;
  }

  forget() {
    if (this.known) {
      this.known.from.dispose();
      this.known.last.dispose();
      this.known.edge.dispose();
    }
    this.known = null;
    this.unhook();
  }

  touch(y) {
    const known = this.known;
    const buffer = this.core._bufferService.buffer;
    if (!known || known.buffer !== buffer || known.edge.isDisposed) this.touched = -Infinity;
    else this.touched = Math.min(this.touched, buffer.ybase + y - known.edge.line);
  }

  // A scroll keeps what is known of the screen's rows only when it moved
  // the whole screen of the known buffer up by exactly one row (a view
  // scrolled by hand, a scrollback cleared, a region, or anything else
  // forgets them).
  scrolledOnce() {
    const known = this.known;
    if (this.scrolled || !known) return;
    // Its rows all scrolled out of the buffer, nothing is known any more.
    if (known.last.isDisposed) {
      this.forget();
      return;
    }
    const bufferService = this.core._bufferService;
    const buffer = bufferService.buffer;
    const gap = buffer.ybase - known.edge.line;
    if (known.buffer !== buffer || known.edge.isDisposed || buffer.scrollTop !== 0 || buffer.scrollBottom !== bufferService.rows - 1 || gap !== known.gap + 1) {
      this.scrolled = true;
      this.unhook();
      return;
    }
    known.gap = gap;
  }

  // The code points one repeat prints and their width, or null where the
  // bound does not cut.
  unitOf(text, joinState) {
    const input = this.core._inputHandler;
    const unicode = this.core.unicodeService;
    if (unicode.activeVersion !== "6") return null;
    const charset = input._charsetService.charset;
    const points = [];
    let preceding = joinState;
    let width = 0;
    for (const character of text) {
      let code = character.codePointAt(0);
      if (code < 127 && charset && charset[character]) code = charset[character].charCodeAt(0);
      const properties = unicode.charProperties(code, preceding);
      if (points.length === 0 ? joins(properties) || widthOf(properties) === 0 : !joins(properties) || widthOf(properties) !== width) return null;
      if (points.length === 0) width = widthOf(properties);
      points.push(code);
      preceding = properties;
    }
    if (points.length === 0 || width > 2) return null;
    const attributes = input._curAttrData;
    const extended = attributes.bg & BG_EXTENDED ? attributes.extended.ext + ":" + attributes.extended.urlId : "";
    return { width, key: points.join(",") + "|" + attributes.fg + "|" + attributes.bg + "|" + extended };
  }

  // The rows of the REP's glyph known in the scrollback: [from, to), and a
  // row of them to compare others with.
  knownRows(buffer, key) {
    const known = this.known;
    const bufferService = this.core._bufferService;
    if (!known || known.buffer !== buffer || known.key !== key || known.cols !== bufferService.cols || known.rows !== bufferService.rows ||
        known.length !== buffer.lines.maxLength || known.last.isDisposed) return null;
    // The screen's rows above where that REP left the cursor are its rows
    // too while nothing has scrolled or marked them.
    let to = known.last.line + 1;
    if (!this.scrolled && !known.edge.isDisposed && buffer.ybase - known.edge.line === known.gap) to = Math.max(to, known.edge.line + Math.min(0, this.touched));
    return { from: known.from.isDisposed ? 0 : known.from.line, to, row: known.row };
  }

  repeat(params) {
    const core = this.core;
    const input = core._inputHandler;
    const joinState = input._parser.precedingJoinState;
    if (!joinState) return false;
    const bufferService = core._bufferService;
    const buffer = bufferService.buffer;
    const cols = bufferService.cols;
    const rows = bufferService.rows;
    const count = params.params[0] || 1;
    const cursorLine = buffer.ybase + buffer.y;
    const row = buffer.lines.get(cursorLine);
    const text = row.getString(buffer.x - widthOf(joinState));
    // Nothing to repeat: any count draws nothing, and each costs a step.
    if (text === "") {
      params.params[0] = 1;
      return false;
    }
    const unit = this.unitOf(text, joinState);
    if (!unit) {
      this.handed += count;
      return false;
    }
    const perRow = Math.floor(cols / unit.width);
    const x = buffer.x;
    const y = buffer.y;
    const first = x + unit.width <= cols ? Math.floor((cols - x) / unit.width) : 0;
    let cut = count;
    let spill = false;  // the REP scrolls the region's rows into the scrollback
    let rowsDown = 0;
    let scrolls = 0;
    let knownFrom = cursorLine + 1;
    let skipped = 0;  // glyphs that would draw the rows as they stand
    let allKnown = false;  // every row above the cursor's is known to be the REP's
    const top = buffer.scrollTop;
    const bottom = buffer.scrollBottom;
    const wraps = core.coreService.decPrivateModes.wraparound;
    if (!wraps) {
      // At the last column every further glyph is drawn in the same place.
      if (count > first + 2) cut = first + 2;
    } else {
      if (y > bottom) {
        rowsDown = rows - y;
      } else if (top > 0) {
        rowsDown = bottom - y;
        scrolls = bottom - top + 1;
      } else {
        spill = true;
        rowsDown = bottom - y;
        const growth = buffer.lines.maxLength - buffer.lines.length;
        let unknown = cursorLine;  // the last row from the top not known to be the REP's
        const known = this.knownRows(buffer, unit.key);
        if (known && x % unit.width === 0 && row.isWrapped === known.row.isWrapped && sameCells(row, known.row, 0, x)) {
          unknown = known.from - 1;
          for (let line = cursorLine - 1; line >= known.to; --line) {
            if (!sameRow(buffer.lines.get(line), known.row)) {
              unknown = line;
              break;
            }
          }
        }
        knownFrom = unknown + 1;
        allKnown = known !== null && unknown < 0;
        // Rows scrolled into the scrollback since, found to be the REP's,
        // are known from now on.
        if (known && unknown < 0 && this.known.last.line < buffer.ybase - 1) {
          this.known.last.dispose();
          this.known.last = buffer.addMarker(buffer.ybase - 1);
        }
        scrolls = Math.max(1, growth + unknown + 1);
        // A view scrolled back by hand moves a row up with every row
        // scrolled once the buffer is full, up to its top.
        if (bufferService.isUserScrolling) scrolls = Math.max(scrolls, growth + buffer.ydisp);
        // Every row the view holds already one of the REP's, the rows from
        // the cursor's to the region's end would be drawn as they are: the
        // cursor goes where drawing them would leave it.
        if (known && unknown < 0 && growth === 0 && !bufferService.isUserScrolling && count > first + perRow * (rowsDown + 2) &&
            sameRow(row, known.row) && this.drawnBelow(buffer, cursorLine, bottom, known.row)) {
          skipped = first + perRow * rowsDown;
        }
      }
      const reach = first + perRow * (rowsDown + scrolls);
      if (count > reach + perRow) cut = reach + ((count - reach) % perRow);
      // The cursor's row at the region's end holding the REP's glyphs and
      // then blanks as a row scrolled in now would: the glyphs the last row
      // ends with are drawn on it, or on the next once it is full.
      const at = x / unit.width;
      if (spill && skipped === 0 && y === bottom && knownFrom === 0 && buffer.lines.length === buffer.lines.maxLength && !bufferService.isUserScrolling &&
          count > first + perRow && Number.isInteger(at) && at <= perRow && row.isWrapped && this.blankFrom(row, x, input, buffer)) {
        const last = ((at + count - 1) % perRow) + 1;
        cut = last >= at ? last - at : first + last;
      }
    }
    if (skipped > 0) {
      input._dirtyRowTracker.markDirty(y);
      buffer.x = rowsDown > 0 ? perRow * unit.width : x + first * unit.width;
      buffer.y = bottom;
    }
    this.handed += cut - skipped;
    if (cut === 0) return true;
    params.params[0] = cut - skipped;
    // Once the REP has scrolled, the rows it pushed out of the cursor's row
    // on are its glyph's whatever insert mode would have pushed along them.
    const modes = core.coreService.modes;
    const inserting = modes.insertMode && wraps && cut < count && (spill || top > 0) && y <= bottom;
    if (inserting) modes.insertMode = false;
    const before = { ybase: buffer.ybase, length: buffer.lines.length };
    try {
      input.repeatPrecedingCharacter(params);
    } finally {
      if (inserting) modes.insertMode = true;
    }
    if (spill) this.learn(buffer, unit.key, before, knownFrom, cut <= first ? 0 : Math.ceil((cut - first) / perRow) - rowsDown, allKnown);
    return true;
  }

  // Whether cells from `x` on of `row` are those of a row scrolled in with
  // the erase attributes as they stand.
  blankFrom(row, x, input, buffer) {
    const erase = input._eraseAttrData();
    const key = erase.fg + "|" + erase.bg + "|" + (erase.bg & BG_EXTENDED ? erase.extended.ext + ":" + erase.extended.urlId : "") + "|" + row.length;
    if (!this.blank || this.blank.key !== key) this.blank = { key, row: buffer.getBlankLine(erase, true) };
    return sameCells(row, this.blank.row, x, row.length);
  }

  // Whether the rows below the cursor's to the region's end are `row`.
  drawnBelow(buffer, cursorLine, bottom, row) {
    for (let line = cursorLine + 1; line <= buffer.ybase + bottom; ++line) if (!sameRow(buffer.lines.get(line), row)) return false;
    return true;
  }

  // After a REP from the top of the region that scrolled `scrolled` rows:
  // the rows from `knownFrom` (as numbered before it) to the scrollback's
  // end are its glyph's. One that did not scroll, drawn after rows all
  // known to be its glyph's, leaves every row above the cursor's its glyph's
  // (so a glyph between REPs that wraps and scrolls the screen a row does
  // not make the next REP compare every screen row again).
  learn(buffer, key, before, knownFrom, scrolled, allKnown) {
    if (scrolled <= 0) {
      if (allKnown && this.known) {
        this.known.edge.dispose();
        this.mark(this.known, buffer);
      }
      return;
    }
    const trimmed = Math.max(0, scrolled - (buffer.lines.maxLength - before.length));
    const from = Math.max(0, knownFrom - trimmed);
    this.forget();
    if (from >= buffer.ybase) return;
    const bufferService = this.core._bufferService;
    this.known = {
      buffer, key, cols: bufferService.cols, rows: bufferService.rows, length: buffer.lines.maxLength,
      from: buffer.addMarker(from), last: buffer.addMarker(buffer.ybase - 1), row: buffer.lines.get(buffer.ybase - 1).clone(),
    };
    this.mark(this.known, buffer);
  }

  // The rows above the cursor's are known to be the REP's from here on.
  mark(known, buffer) {
    known.edge = buffer.addMarker(buffer.ybase + buffer.y);
    known.gap = -buffer.y;
    this.touched = 0;
    this.scrolled = false;
    this.hookIn();
  }
}
