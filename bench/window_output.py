#!/usr/bin/env python3
"""The real window against VTE, the engine of GNOME Terminal.

  python3 bench/window_output.py [BUILD_DIR]     (scripts/bench runs it)

On one virtual X server, in one run: VTE in a plain GTK window, then the
program's own window driven by bench/window_output.js, then VTE again, all
at the program's terminal size and font size, each `cat` of a 50 MiB text
file and `seq 1 1500000` three times, timed inside the shell; the window's
`cat` three times more with a recording; then the same `cat` and `seq` three
times each in a second tab opened beside the first, the side panel closed,
as a person would (with TESSALINE_WINDOW_BENCH_ONLY=window_repeat, 2,000
REPs of the largest count, a MiB of REPs of 65535, 256 KiB of REPs of the
largest count each after a cursor move home and its glyph, and 256 KiB of
plain text to set beside them instead, with the time
from the command typed to its end mark shown, the longest the page's thread
was held meanwhile, the echo of keys typed after it and its share of the
memory peak; TESSALINE_WINDOW_BENCH_SIZE=80x24 gives the terminal that many
columns and rows, =largest the smallest font in a window as large as a
3840x2160 screen allows, within the 500x300 the core takes, and those
figures' names carry the size). Prints, as scripts/bench gathers them (higher is better, VTE's time
over ours):

  window_cat_vs_vte: window_cat <s>/vte_cat <s> = <ratio> (medians of 3 and 6 runs)
  window_seq_vs_vte: ...
  window_second_tab_cat_vs_vte: ...
  window_second_tab_seq_vs_vte: ...
  window_cat_recording_vs_off: window_cat_recording <s>/window_cat <s> = <ratio>

and figures (the time from the program's start to its first prompt,
key-to-echo time, the peak memory of the window's own web process during
its runs). After every window run the page's visible rows and cursor
equal the core's screen model (a run where they do not is told, and the
others go on), and one of its three pictures of the screen,
taken from the X server within about a second and a half of the run's end,
shows each of the last rows drawn as long as its text; each run's check is
printed ("window_check <run>: ..."), with the view's position in the buffer
(a view left above the bottom shows other rows than the last), and a run
that fails either check fails the benchmark. The window signs in to the
hosted API stand-in on its fixed development port inside a network
namespace of its own (where this machine lets us make one) and keeps its
keys in a throw-away keyring.
"""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = "TESSALINE_WINDOW_BENCH_STAGE"
# Smaller figures for a quick look while working on the window.
FILE_MIB = int(os.environ.get("TESSALINE_WINDOW_BENCH_MIB", "50"))
# A directory to keep the window's pictures in, to look at them.
PICTURES = os.environ.get("TESSALINE_WINDOW_BENCH_PICTURES")
REPETITIONS = int(os.environ.get("TESSALINE_WINDOW_BENCH_REPETITIONS", "3"))
# Only the window's runs of these kinds (comma-separated, e.g. "window_seq"),
# for a quick look at one of them; the ratios of the others are not printed.
ONLY = [k for k in os.environ.get("TESSALINE_WINDOW_BENCH_ONLY", "").split(",") if k]
# The terminal's size: "<cols>x<rows>", or "largest"; unset, the window's
# own 1400x900 at the default font.
SIZE = os.environ.get("TESSALINE_WINDOW_BENCH_SIZE", "")
if SIZE and SIZE != "largest" and not re.fullmatch(r"[1-9][0-9]*x[1-9][0-9]*", SIZE):
    sys.exit("TESSALINE_WINDOW_BENCH_SIZE is <cols>x<rows> or largest, not " + SIZE)
SCREEN = "3840x2160x24" if SIZE == "largest" else "1400x900x24"
# The second REP stream's length, and the third's (and its plain text's).
REPEAT_KIB = int(os.environ.get("TESSALINE_WINDOW_BENCH_REPEAT_KIB", "1024"))
HOME_REPEAT_KIB = int(os.environ.get("TESSALINE_WINDOW_BENCH_HOME_REPEAT_KIB", "256"))
# The kinds of run VTE's runs are the anchors of.
VTE_ANCHORED = ("window_cat", "window_seq", "window_second_tab_cat", "window_second_tab_seq")

KEYRING = r"""
export HOME="$1" XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$1/run"
mkdir -p "$1/run" && chmod 700 "$1/run"
head -c 18 /dev/urandom | base64 | tr -d '\n' |
  gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90
bus='--session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus'
secrets='--session --dest org.freedesktop.secrets'
ready() {
  gdbus call $bus --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets \
    2>/dev/null | grep -q true || return 1
  path=$(gdbus call $secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null |
    sed -n "s/^(objectpath '\(.*\)',)$/\1/p")
  [ -n "$path" ] && [ "$path" != / ] &&
    gdbus call $secrets --object-path "$path" --method org.freedesktop.DBus.Properties.Get \
      org.freedesktop.Secret.Collection Locked 2>/dev/null | grep -q false
}
tries=0
until ready; do
  tries=$((tries + 1))
  [ "$tries" -ge 200 ] && { echo "the throw-away keyring did not unlock" >&2; exit 91; }
  sleep 0.05
done
shift
exec "$@"
"""


def note(text):
    print("window_output: " + text, file=sys.stderr, flush=True)


def port_taken(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


# ---- the stages: a loopback of its own, then a keyring session ---------------------------------

def restart_in_stages(build):
    home = tempfile.mkdtemp(prefix="tessaline-window-bench-")
    try:
        command = [sys.executable, os.path.abspath(__file__), build]
        inner = ["dbus-run-session", "--", "/bin/sh", "-c", KEYRING, "sh", home] + command
        env = dict(os.environ, **{STAGE: home})
        private = subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0
        if private:
            inner = ["unshare", "-n", os.path.join(SOURCE, "tests/support/private_loopback")] + inner
        elif port_taken(8787):
            note("port 8787 is taken by another program and no network namespace can be made: "
                 "the window benchmark was left out")
            return 0
        return subprocess.run(inner, env=env).returncode
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---- work ---------------------------------------------------------------------------------------

def write_text_file(path):
    # Log-like lines of varied length, printable ASCII.
    words = ("request", "served", "in", "ms", "from", "cache", "user", "session", "opened",
             "closed", "warning:", "retrying", "connection", "to", "upstream", "10.0.0.7:8080",
             "GET", "/api/v1/items?page=2", "200", "OK", "bytes", "elapsed")
    lines = []
    size = 0
    n = 0
    target = FILE_MIB * 1024 * 1024
    with open(path, "w") as out:
        while size < target:
            n += 1
            count = 3 + (n * 7919) % 23
            line = "%08d %s\n" % (n, " ".join(words[(n + i * 5) % len(words)] for i in range(count)))
            lines.append(line)
            size += len(line)
            if len(lines) == 4096:
                out.write("".join(lines))
                lines = []
        out.write("".join(lines))


def timed(kind, command, times):
    return ('s=$EPOCHREALTIME; %s; e=$EPOCHREALTIME; echo "%s $s $e" >> %s'
            % (command, kind, times))


def read_spans(path):
    spans = []
    if not os.path.exists(path):
        return spans
    for line in open(path):
        kind, start, end = line.split()
        spans.append((kind, float(start), float(end)))
    return spans


def read_times(path):
    found = {}
    for kind, start, end in read_spans(path):
        found.setdefault(kind, []).append(end - start)
    return found


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", SCREEN, "-nolisten", "tcp"],
            pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            self.display = ":" + pipe.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait()


def parent_of(pid):
    # The field after the command, which may itself hold spaces and brackets.
    return int(open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()[1])


# The resident memory of the window's own web process, sampled while the
# window runs; another program's web views on this machine are not counted.
class MemoryWatch(threading.Thread):
    def __init__(self, root):
        super().__init__(daemon=True)
        self.root = root
        self.peak = 0
        # (wall-clock time, KiB) of every sample, to tell which run a peak
        # falls in: the shell's times are wall-clock too.
        self.samples = []
        self.running = True

    def descends(self, pid):
        while pid > 1:
            if pid == self.root:
                return True
            pid = parent_of(pid)
        return False

    def peak_within(self, spans):
        inside = [kib for at, kib in self.samples if any(a <= at <= b for a, b in spans)]
        return max(inside, default=0)

    def run(self):
        while self.running:
            now = time.time()
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    if open("/proc/%s/comm" % pid).read().strip() != "WebKitWebProces":
                        continue
                    if not self.descends(int(pid)):
                        continue
                    for line in open("/proc/%s/status" % pid):
                        if line.startswith("VmRSS:"):
                            kib = int(line.split()[1])
                            self.peak = max(self.peak, kib)
                            self.samples.append((now, kib))
                except (OSError, ValueError, IndexError):
                    continue
            time.sleep(0.2)


# The VTE window's exit status when its shell never started.
VTE_UNSTARTED = 75


def run_vte(display, size, font_px, script, seconds):
    env = dict(os.environ, DISPLAY=display)
    # Debian's Python, which python3-gi serves, whichever one runs this.
    argv = ["/usr/bin/python3", os.path.abspath(__file__), "--vte", str(size[0]), str(size[1]),
            str(font_px), script]
    for _ in range(3):
        run = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=seconds)
        if run.returncode != VTE_UNSTARTED:
            break
        note("VTE did not start its shell; starting it again")
    if run.returncode != 0:
        raise RuntimeError("the VTE window failed: " + run.stdout + run.stderr)
    return run.stdout


def vte_window(cols, rows, font_px, script):
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Vte", "2.91")
    from gi.repository import GLib, Gtk, Pango, Vte

    window = Gtk.Window()
    terminal = Vte.Terminal()
    font = Pango.FontDescription.from_string("monospace")
    font.set_absolute_size(font_px * Pango.SCALE)
    terminal.set_font(font)
    terminal.set_scrollback_lines(5000)
    terminal.set_size(cols, rows)
    window.add(terminal)
    status = {"code": 1}

    def exited(_terminal, code):
        if status.get("ended"):
            return
        status["ended"] = True
        status["code"] = code
        print("vte size %dx%d" % (terminal.get_column_count(), terminal.get_row_count()))
        Gtk.main_quit()

    # Now and then VTE never tells of its shell's end (seen on a busy
    # machine, the shell long gone): a shell gone for two seconds ends the
    # window too, as its exit would have.
    gone = {"since": None}

    def watch(pid):
        try:
            os.kill(pid, 0)
            return True
        except ProcessLookupError:
            gone["since"] = gone["since"] or time.monotonic()
            if time.monotonic() - gone["since"] < 2:
                return True
        exited(terminal, 0)
        return False

    def spawned(_terminal, pid, error, *_data):
        status["spawned"] = True
        if error is not None or pid == -1:
            print("vte could not start the shell: %s" % error)
            Gtk.main_quit()
            return
        GLib.timeout_add(200, watch, pid)

    # Or its spawn never answers (seen as often): the window ends with the
    # status the driver takes as "start again".
    def unstarted():
        if not status.get("spawned"):
            status["code"] = VTE_UNSTARTED
            status["ended"] = True
            Gtk.main_quit()
        return False

    GLib.timeout_add_seconds(20, unstarted)

    terminal.connect("child-exited", exited)
    window.show_all()
    terminal.spawn_async(Vte.PtyFlags.DEFAULT, None,
                         ["/bin/bash", "--norc", "--noprofile", "-c", script],
                         ["TERM=xterm-256color", "PATH=" + os.environ.get("PATH", "/usr/bin:/bin")],
                         GLib.SpawnFlags.DEFAULT, None, None, -1, None, spawned, None)
    Gtk.main()
    if status["code"] == VTE_UNSTARTED:
        return VTE_UNSTARTED
    return 0 if status["code"] == 0 else 1


def self_test_reports(out):
    reports = []
    for line in out.splitlines():
        if line.startswith("self-test: "):
            try:
                reports.append(json.loads(json.loads(line[len("self-test: "):])))
            except (ValueError, TypeError):
                pass
    return reports


# The screenshot's row of each of the last rows up to the cursor's has ink
# as far right as its text reaches, within a cell or two (the cursor's block).
def check_drawn(shot, report):
    g = report["geometry"]
    cell_w = g["width"] / g["cols"]
    cell_h = g["height"] / g["rows"]
    cursor_row = report["cursor"][0]
    checked = 0
    for row in range(cursor_row, -1, -1):
        text = report["rows"][row].rstrip()
        if not text:
            continue
        top = int(g["y"] + row * cell_h)
        crop = "%dx%d+%d+%d" % (int(g["width"]), int(cell_h), int(g["x"]), top)
        box = subprocess.run(["convert", shot, "-crop", crop, "+repage", "-fuzz", "20%",
                              "-format", "%@ %k", "info:"], capture_output=True, text=True).stdout
        m = re.match(r"(\d+)x(\d+)\+(\d+)\+(\d+) (\d+)", box)
        # A row of one colour has no ink, whatever box the trim reports.
        right = int(m.group(1)) + int(m.group(3)) if m and m.group(5) != "1" else 0
        wanted = len(text) * cell_w
        if not (wanted - 1.5 * cell_w <= right <= wanted + 2.5 * cell_w):
            return "row %d (%r) is drawn %d px wide, its text %d px" % (row, text, right, wanted)
        checked += 1
        if checked == 3:
            break
    return None if checked else "no row to check"


# One run's check, as a line to print and whether it passed: one of the
# run's pictures shows its last rows drawn (see window_output.js), and the
# view is at the bottom of the buffer, where those rows are.
def check_run(artefacts, report):
    where = "viewportY %d, baseY %d" % (report["viewportY"], report["baseY"])
    trouble = None
    for shot in range(1, report["shots"] + 1):
        trouble = check_drawn(os.path.join(
            artefacts, "main-window-%s-%d.png" % (report["run"], shot)), report)
        if not trouble:
            line = ("window_check %s: drawn in picture %d of %d (%d ms after the page's next "
                    "frames); %s" % (report["run"], shot, report["shots"],
                                     report["settles"][shot - 1], where))
            break
    else:
        line = ("window_check %s: no picture shows the last rows (the last, %d ms after the "
                "page's next frames: %s); %s" % (report["run"], report["settles"][-1], trouble,
                                                 where))
    if report.get("disagreement"):
        # The rows it quotes may be screens wide.
        text = report["disagreement"]
        return line + "; " + (text if len(text) <= 600 else text[:300] + " ... " + text[-300:]), False
    if report["viewportY"] != report["baseY"]:
        return line + "; the view is not at the bottom", False
    return line, trouble is None


def measure(build):
    home = os.environ[STAGE]
    work = os.path.join(home, "work")
    os.makedirs(work, exist_ok=True)
    text = os.path.join(work, "text.txt")
    write_text_file(text)
    x = Xvfb()
    peer = None
    failed = False
    try:
        peer = subprocess.Popen([os.path.join(build, "tests/peers/hosted_api"), "--port", "8787"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        peer.stdout.readline()

        # VTE before the window and again after it, so that a load that
        # changes during the run falls on both sides; VTE is given the
        # window's terminal size (the one its window of 1400x900 at 13px has
        # had so far; a window of another size discards the first set).
        vte_times = os.path.join(work, "times-vte.txt")
        commands = []
        for i in range(REPETITIONS):
            commands.append(timed("vte_cat", "cat " + text, vte_times))
            commands.append(timed("vte_seq", "seq 1 1500000", vte_times))
        expected = [158, 51]
        # Runs none of whose ratios VTE anchors leave it out.
        with_vte = not ONLY or any(kind in VTE_ANCHORED for kind in ONLY)
        vte_before = (run_vte(x.display, expected, 13, "; ".join(commands), 900) if with_vte
                      else "VTE left out")

        runs = []
        for i in range(REPETITIONS):
            runs.append({"name": "cat-%d" % i, "kind": "window_cat", "command": "cat " + text})
            runs.append({"name": "seq-%d" % i, "kind": "window_seq", "command": "seq 1 1500000"})
        # REPs of the largest count, each after its glyph (26 KB of output),
        # only when asked for by name: the page cuts their counts (to about
        # 1.4 million glyphs in all at 158x51). The line they leave is ended,
        # or the end mark would join the glyphs of its row and never stand
        # as a row of its own.
        # The second stream, `X\e[65535b` by the megabyte, is read from a
        # file: the count is the largest xterm 379 reads, and every REP
        # follows its own glyph.
        if "window_repeat" in ONLY:
            repeats = os.path.join(work, "repeats.txt")
            with open(repeats, "wb") as out:
                out.write(b"X\x1b[65535b" * (REPEAT_KIB * 1024 // 9))
            for i in range(REPETITIONS):
                runs.append({"name": "rep-%d" % i, "kind": "window_repeat", "echoAfter": 5,
                             "command": "printf 'a\\033[999999999b%.0s' $(seq 1 2000); echo"})
            for i in range(REPETITIONS):
                runs.append({"name": "rep65535-%d" % i, "kind": "window_repeat_65535",
                             "echoAfter": 5, "command": "cat %s; echo" % repeats})
            # The third, `\e[Ha\e[999999999b` by the KiB: every REP after a
            # cursor move, so no glyph's run goes on from one to the next,
            # beside plain text of the same length.
            home = os.path.join(work, "home-repeats.txt")
            with open(home, "wb") as out:
                out.write(b"\x1b[Ha\x1b[999999999b" * (HOME_REPEAT_KIB * 1024 // 16))
            plain = os.path.join(work, "plain.txt")
            with open(plain, "wb") as out:
                out.write((b"p" * 79 + b"\n") * (HOME_REPEAT_KIB * 1024 // 80))
            for i in range(REPETITIONS):
                runs.append({"name": "rephome-%d" % i, "kind": "window_repeat_home",
                             "echoAfter": 5, "command": "cat %s; echo" % home})
                runs.append({"name": "plain-%d" % i, "kind": "window_repeat_plain_text",
                             "echoAfter": 5, "command": "cat %s; echo" % plain})
        for i in range(REPETITIONS):
            runs.append({"name": "rec-%d" % i, "kind": "window_cat_recording",
                         "command": "cat " + text, "recording": True})
        for i in range(REPETITIONS):
            runs.append({"name": "tab-cat-%d" % i, "kind": "window_second_tab_cat",
                         "command": "cat " + text, "tab": 2})
            runs.append({"name": "tab-seq-%d" % i, "kind": "window_second_tab_seq",
                         "command": "seq 1 1500000", "tab": 2})
        if ONLY:
            runs = [run for run in runs if run["kind"] in ONLY or
                    (run["kind"].startswith("window_repeat_") and "window_repeat" in ONLY)]
        times = os.path.join(work, "times-window.txt")
        for run in runs:
            run["command"] = timed(run["kind"], run["command"], times)
            run.setdefault("recording", False)
        artefacts = os.path.join(work, "window")
        os.makedirs(os.path.join(artefacts, "data"), exist_ok=True)
        script = os.path.join(work, "window_output.js")
        with open(script, "w") as out:
            out.write("window.__bench = %s;\n" % json.dumps(
                {"runs": runs, "runSeconds": 300, "keyEchoes": 20,
                 "size": ("largest" if SIZE == "largest" else
                          [int(v) for v in SIZE.split("x")] if SIZE else None),
                 "profile": os.environ.get("TESSALINE_WINDOW_BENCH_PROFILE") == "1"}))
            out.write(open(os.path.join(SOURCE, "bench/window_output.js")).read())
        env = dict(os.environ, DISPLAY=x.display, SHELL="/bin/bash",
                   XDG_DATA_HOME=os.path.join(artefacts, "data"),
                   XDG_CACHE_HOME=os.path.join(artefacts, "data"),
                   TESSALINE_DATA_DIR=os.path.join(artefacts, "data"),
                   MESA_SHADER_CACHE_DISABLE="true")
        env.pop("XDG_CURRENT_DESKTOP", None)
        shot = os.path.join(artefacts, "main-window.png")
        started = time.time()
        window = subprocess.Popen(
            ["timeout", "-k", "3", "1500", os.path.join(build, "tessaline"), "--self-test-script",
             script, "--screenshot", shot], env=env, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        memory = MemoryWatch(window.pid)
        memory.start()
        out, err = window.communicate()
        memory.running = False
        if os.environ.get("TESSALINE_WINDOW_BENCH_LOG"):
            with open(os.environ["TESSALINE_WINDOW_BENCH_LOG"], "w") as log:
                log.write(out + err)
        reports = self_test_reports(out)
        size = next((r["size"] for r in reports if "size" in r), None)
        font_px = next((r["fontSize"] for r in reports if "fontSize" in r), 13)
        fail = next((r["fail"] for r in reports if "fail" in r), None)
        if window.returncode != 0 or fail or size is None:
            note("the window run failed (exit %d): %s" % (window.returncode, fail))
            sys.stderr.write(out[-4000:] + err[-4000:])
            return 1
        checks = []
        for report in reports:
            if "run" in report:
                line, good = check_run(artefacts, report)
                checks.append(line)
                failed = failed or not good
        if PICTURES:
            os.makedirs(PICTURES, exist_ok=True)
            for name in os.listdir(artefacts):
                if name.endswith(".png"):
                    shutil.copy(os.path.join(artefacts, name), PICTURES)
        ours = read_times(times)
        spans = read_spans(times)

        if not with_vte:
            vte_out = "VTE left out"
        else:
            if size != expected or font_px != 13:
                os.remove(vte_times)
            vte_out = run_vte(x.display, size, font_px, "; ".join(commands), 900)
        anchors = read_times(vte_times)
    finally:
        if peer:
            peer.send_signal(signal.SIGINT)
            try:
                peer.wait(5)
            except subprocess.TimeoutExpired:
                peer.kill()
        x.stop()

    load = open("/proc/loadavg").read().split()[0]
    print("window terminal %dx%d at %dpx; %s, then %s; load %s"
          % (size[0], size[1], font_px, vte_before.strip(), vte_out.strip(), load))
    for kind, values in sorted(list(ours.items()) + list(anchors.items())):
        print("%s: %.2f s (median of %d runs, %s)" % (
            kind, statistics.median(values), len(values), " ".join("%.2f" % v for v in values)))
    for line in checks:
        print(line)
    for report in reports:
        if "profile" in report:
            print("profile " + " ".join("%s=%s" % item for item in report.items()))
    prompt_at = next((r["promptAt"] for r in reports if "promptAt" in r), None)
    if prompt_at is not None:
        print("window_first_prompt: %.0f ms (from the program's start, its sign-in and workspace "
              "screens filled in)" % (prompt_at - started * 1000))
    echo = next((r["keyEcho"] for r in reports if "keyEcho" in r), [])
    if echo:
        print("window_key_echo: %.1f ms (median of %d keys, %.1f-%.1f)"
              % (statistics.median(echo), len(echo), min(echo), max(echo)))
    # Per kind of run too: a second tab or a recording holds more than the
    # first tab's own runs, which earlier trees measured alone.
    kinds = {}
    for kind, start, end in spans:
        kinds.setdefault(kind, []).append((start, end))
    first_run = min((start for _, start, _ in spans), default=time.time())
    before = max((kib for at, kib in memory.samples if at < first_run), default=0)
    print("window_webprocess_rss_peak: %.0f MiB (%s; %.0f before the runs)" % (
        memory.peak / 1024, ", ".join("%s %.0f" % (kind, memory.peak_within(found) / 1024)
                                      for kind, found in sorted(kinds.items())), before / 1024))
    # What hostile output costs the window, per kind of run that asks for
    # keys typed after it: named with the terminal's size when one was
    # asked for, to set the sizes' figures side by side.
    tag = ("_" + SIZE) if SIZE else ""
    after = {}
    for report in reports:
        if "run" in report and report.get("echoAfter"):
            kind = next(run["kind"] for run in runs if run["name"] == report["run"])
            after.setdefault(kind, []).append(report)
    for kind, found in sorted(after.items()):
        where = "terminal %dx%d" % (size[0], size[1])
        marks = [r["toMark"] for r in found]
        print("%s%s_to_mark: %.0f ms (median of %d runs, %s; from the command typed to its end "
              "mark shown, %s)" % (kind, tag, statistics.median(marks), len(marks),
                                   " ".join("%d" % v for v in marks), where))
        held = [r["held"] for r in found]
        print("%s%s_page_held: %.0f ms (the longest of %d runs, %s; %s)" % (
            kind, tag, max(held), len(held), " ".join("%d" % v for v in held), where))
        keys = [v for r in found for v in r["echoAfter"]]
        print("%s%s_echo_after: %.1f ms (median of %d keys typed after the runs, %.1f-%.1f; %s)"
              % (kind, tag, statistics.median(keys), len(keys), min(keys), max(keys), where))
        # From the command typed to its end mark: the shell's own span ends
        # once its output is written, long before the window has drawn it.
        drawing = [(r["span"][0] / 1000, r["span"][1] / 1000) for r in found]
        print("%s%s_webprocess_rss_peak: %.0f MiB (from the command typed to its end mark; %s)"
              % (kind, tag, memory.peak_within(drawing) / 1024, where))

    def ratio(name, ours_kind, anchor_kind, table_ours, table_anchor):
        a, o = table_anchor.get(anchor_kind), table_ours.get(ours_kind)
        if not a or not o:
            note("%s: a side did not run" % name)
            return
        ma, mo = statistics.median(a), statistics.median(o)
        print("%s: %s %.2f s/%s %.2f s = %.2f (medians of %d and %d runs)"
              % (name, ours_kind, mo, anchor_kind, ma, ma / mo, len(o), len(a)))

    ratio("window_cat_vs_vte", "window_cat", "vte_cat", ours, anchors)
    ratio("window_seq_vs_vte", "window_seq", "vte_seq", ours, anchors)
    ratio("window_second_tab_cat_vs_vte", "window_second_tab_cat", "vte_cat", ours, anchors)
    ratio("window_second_tab_seq_vs_vte", "window_second_tab_seq", "vte_seq", ours, anchors)
    ratio("window_cat_recording_vs_off", "window_cat_recording", "window_cat", ours, ours)
    return 1 if failed else 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--vte":
        cols, rows, font_px = (int(v) for v in sys.argv[2:5])
        return vte_window(cols, rows, font_px, sys.argv[5])
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    if not os.path.exists(os.path.join(build, "tessaline-window")):
        note("this build has no desktop window: the window benchmark was left out")
        return 0
    if STAGE not in os.environ:
        return restart_in_stages(build)
    return measure(build)


if __name__ == "__main__":
    sys.exit(main())
