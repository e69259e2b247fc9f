#!/usr/bin/env python3
"""End-to-end tests of velda, the live player.

    live_e2e.py --velda PATH --render PATH --examples DIR [--no-rlimit] GROUP

GROUP is one of the TestCase classes below. The audio goes through SDL's
disk driver (SDL_AUDIODRIVER=disk, SDL_DISKAUDIOFILE=...), which writes the
raw mono float32 stream in real time, so no sound card is needed. The
terminal tests run velda inside a detached tmux server of their own.
"""
import argparse
import array
import math
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
BANNER = None  # the program's own first line, read in main(): "VELDA v1.1 - " and our credits
RATE = 48000  # what SDL's disk driver runs at when asked for no rate of its own
RUN_TIMEOUT = 20


def disk_env(audio_file, driver="disk"):
    env = dict(os.environ)
    env["SDL_AUDIODRIVER"] = driver
    env["SDL_DISKAUDIOFILE"] = audio_file
    return env


def read_f32(path):
    a = array.array("f")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    return a


def read_wav_float(path):
    """The samples of a mono 32-bit float WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    pos = 12
    fmt = None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif cid == b"data":
            assert fmt and fmt[1] == 1 and fmt[5] == 32, fmt
            a = array.array("f")
            a.frombytes(body[: len(body) // 4 * 4])
            return a
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk in " + path)


def leading_zeros(a):
    for i, x in enumerate(a):
        if x != 0.0:
            return i
    return len(a)


def rms(a, start, end):
    seg = a[max(0, start):max(0, end)]
    return math.sqrt(sum(x * x for x in seg) / len(seg)) if seg else 0.0


def offline_render(module, seconds, out):
    subprocess.run([ARGS.render, module, "-o", out, "--rate", str(RATE), "--channels", "1", "--live-resampler",
                    "--float", "--seconds", str(seconds), "-q"],
                   check=True, timeout=120, stdout=subprocess.DEVNULL)
    return read_wav_float(out)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velda-live-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def example(self, name):
        dest = self.path(name)
        shutil.copyfile(os.path.join(ARGS.examples, name), dest)
        return dest


# --- Command line and loading errors ------------------------------------------

class Errors(Scratch):
    def run_velda(self, args, env=None, preexec=None):
        p = subprocess.run([ARGS.velda] + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=RUN_TIMEOUT, env=env, preexec_fn=preexec)
        return p.returncode, p.stdout, p.stderr

    def test_each_error_prints_the_banner_line_and_its_message(self):
        with open(self.path("empty.vdm"), "wb"):
            pass
        os.mkdir(self.path("folder"))
        os.mkfifo(self.path("pipe"))
        self.example("tiny.vdm")
        usage = BANNER + b"\n\nusage: VELDA [filename]\n"

        def cannot_open(name):
            return BANNER + b"\n\nerror: cannot open file (" + name.encode() + b")\n"

        cases = [
            ("no argument", [], usage),
            ("two arguments", ["tiny.vdm", "tiny.vdm"], usage),
            ("a missing file", ["missing.vdm"], cannot_open("missing.vdm")),
            ("a directory", ["folder"], cannot_open("folder")),
            ("an empty file", ["empty.vdm"], cannot_open("empty.vdm")),
            ("a FIFO, which is not opened", ["pipe"], cannot_open("pipe")),
            ("the name as typed", ["./missing/../x.vdm"], cannot_open("./missing/../x.vdm")),
        ]
        env = disk_env(self.path("unused.f32"))
        for what, args, expected in cases:
            with self.subTest(what):
                rc, out, err = self.run_velda(args, env)
                self.assertEqual(out, expected)
                self.assertEqual(rc, 1)
                self.assertEqual(err, b"")
        self.assertFalse(os.path.exists(self.path("unused.f32")), "no audio device for a load error")

    def test_a_rejected_module_says_why_and_never_plays(self):
        with open(self.path("bad.vdm"), "wb") as f:
            f.write(b"NOT A MODULE, just some bytes of text\n")
        with open(os.path.join(ARGS.examples, "tiny.vdm"), "rb") as f:
            wrong_version = bytearray(f.read())
        wrong_version[16] = 0x11
        with open(self.path("v11.vdm"), "wb") as f:
            f.write(wrong_version)
        for name in ("bad.vdm", "v11.vdm"):
            with self.subTest(name):
                rc, out, err = self.run_velda([name], disk_env(self.path("a.f32")))
                self.assertEqual(rc, 1)
                self.assertEqual(err, b"")
                self.assertRegex(out, re.escape(BANNER) + rb"\n\nerror: cannot play file \(" +
                                 re.escape(name.encode()) + rb"\): [^\n]+\n\Z")
                self.assertNotIn(b"Timer mode", out)

    def test_no_audio_device(self):
        # ALSA names a device that is not there: its library's own complaints
        # ("ALSA lib ...") must not reach the terminal either.
        self.example("tiny.vdm")
        for driver in ("no-such-driver", "alsa"):
            with self.subTest(driver):
                env = disk_env(self.path("a.f32"), driver=driver)
                env["AUDIODEV"] = "velda_no_such_pcm"
                rc, out, err = self.run_velda(["tiny.vdm"], env)
                self.assertEqual(rc, 1)
                self.assertEqual(err, b"")
                self.assertRegex(out, re.escape(BANNER) + rb"\n\nerror: cannot open the audio device \([^\n]*\)\n\Z")

    def test_a_block_that_cannot_be_allocated(self):
        if ARGS.no_rlimit:
            self.skipTest("address space limits do not mix with the sanitizers")
        size = 1500000000
        with open(self.path("huge.vdm"), "wb") as f:
            f.truncate(size)  # sparse: takes no room on disk
        limit = 1 << 30
        rc, out, err = self.run_velda(
            ["huge.vdm"], disk_env(self.path("a.f32")),
            preexec=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        self.assertEqual(out, BANNER + b"\n\nerror: cannot farmalloc %d bytes\n" % size)
        self.assertEqual(rc, 1)


# --- Without a terminal ---------------------------------------------------------

class NoTerminal(Scratch):
    """Standard input and output not terminals: no keys, no cursor movement,
    one status line; a signal ends the run like Esc."""

    def play(self, module, sig=signal.SIGTERM, seconds=1.5):
        audio = self.path(module + ".f32")
        p = subprocess.Popen([ARGS.velda, module], cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=disk_env(audio))
        time.sleep(seconds)
        p.send_signal(sig)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
        return p.returncode, out, err, audio

    def test_one_status_line_and_the_signal_status(self):
        cases = [("demo.vdm", b"normal (50hz)", signal.SIGTERM),
                 ("slow.vdm", b"slow (18.2hz)", signal.SIGINT),
                 ("tiny.vdm", b"normal (50hz)", signal.SIGHUP)]
        for module, mode, sig in cases:
            with self.subTest(module):
                self.example(module)
                rc, out, err, audio = self.play(module, sig)
                self.assertEqual(rc, 128 + sig)
                self.assertEqual(err, b"")
                self.assertRegex(out, re.escape(BANNER + b" - Timer mode: " + mode) +
                                 rb"\nPlaying " + re.escape(module.encode()) +
                                 rb" - line: 0/63 - ord: 0/\d+ - vol: 64 \n\Z")
                self.assertGreater(os.path.getsize(audio), RATE * 4 // 2, "it played")

    def test_the_stream_equals_the_offline_render(self):
        self.example("demo.vdm")
        rc, out, err, audio = self.play("demo.vdm", seconds=3.0)
        self.assertEqual(rc, 128 + signal.SIGTERM)
        live = read_f32(audio)
        offline = offline_render(self.path("demo.vdm"), 3, self.path("offline.wav"))
        lead = leading_zeros(live) - leading_zeros(offline)
        self.assertGreaterEqual(lead, 0)
        n = 2 * RATE
        self.assertGreater(len(live) - lead, n, "two seconds of audio written")
        self.assertGreater(rms(offline, 0, n), 0.001)
        self.assertTrue(live[lead:lead + n] == offline[:n], "the first two seconds differ")


# --- In a terminal --------------------------------------------------------------

RUNNER = r"""
trap '' INT
cd "$1"
shift
sleep "$1"
shift
sh -c 'echo $$ > velda.pid; exec env SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$0" "$@"' "$AUDIO" "$@"
echo "EXIT:$?"
echo "MODES:$(stty -a | tr ' ;' '\n\n' | grep -x -e -icanon -e icanon -e -echo -e echo | tr '\n' ' ')"
sleep 600
"""


class Tmux:
    servers = 0

    def __init__(self, workdir, args, audio, delay=0, width=110, height=16):
        # A server of its own each time: one that was just killed may still
        # be removing its socket.
        Tmux.servers += 1
        self.sock = os.path.join(workdir, "tmux%d.sock" % Tmux.servers)
        self.workdir = workdir
        runner = os.path.join(workdir, "runner.sh")
        with open(runner, "w") as f:
            f.write(RUNNER)
        env = dict(os.environ, AUDIO=audio)
        env.setdefault("TERM", "xterm")
        cmd = " ".join(shlex_quote(a) for a in ["sh", runner, workdir, str(delay)] + args)
        subprocess.run(self.tmux("new-session", "-d", "-x", str(width), "-y", str(height), cmd),
                       check=True, env=env, timeout=RUN_TIMEOUT)

    def tmux(self, *args):
        return ["tmux", "-S", self.sock, "-f", "/dev/null"] + list(args)

    def keys(self, *keys):
        subprocess.run(self.tmux("send-keys", "-t", "0") + list(keys), check=True, timeout=RUN_TIMEOUT)

    def raw(self, data):
        subprocess.run(self.tmux("send-keys", "-t", "0", "-H") + ["%02x" % b for b in data],
                       check=True, timeout=RUN_TIMEOUT)

    def screen(self, joined=False):
        p = subprocess.run(self.tmux("capture-pane", "-p", "-t", "0", *(["-J"] if joined else [])), check=True,
                           capture_output=True, timeout=RUN_TIMEOUT)
        return p.stdout.decode("utf-8", "replace").split("\n")

    def cursor_visible(self):
        p = subprocess.run(self.tmux("display", "-p", "-t", "0", "#{cursor_flag}"), check=True,
                           capture_output=True, timeout=RUN_TIMEOUT)
        return p.stdout.strip() == b"1"

    def wait_for(self, pattern, timeout=10.0, joined=False):
        end = time.time() + timeout
        while True:
            text = "\n".join(self.screen(joined))
            m = re.search(pattern, text, re.M)
            if m:
                return m
            if time.time() > end:
                raise AssertionError("screen never showed %r:\n%s" % (pattern, text))
            time.sleep(0.02)

    def pid(self):
        with open(os.path.join(self.workdir, "velda.pid")) as f:
            return int(f.read())

    def close(self):
        subprocess.run(self.tmux("kill-server"), timeout=RUN_TIMEOUT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def shlex_quote(s):
    import shlex
    return shlex.quote(s)


# capture-pane drops the line's trailing blank.
STATUS = r"Playing demo\.vdm - line: (\d+)/63 - ord: (\d+)/(\d+) - vol: (\d+) ?"


class Terminal(Scratch):
    def start(self, module="demo.vdm", delay=0, audio_file=None, **size):
        self.example(module)
        self.audio = audio_file or self.path("audio.f32")
        self.term = Tmux(self.dir, [ARGS.velda, module], self.audio, delay=delay, **size)
        self.addCleanup(self.term.close)
        return self.term

    def audio_frames(self):
        try:
            return os.path.getsize(self.audio) // 4
        except FileNotFoundError:
            return 0

    def assert_restored(self, status):
        t = self.term
        t.wait_for(r"EXIT:%d\b" % status)
        t.wait_for(r"MODES:.*\S")
        screen = "\n".join(t.screen())
        modes = re.search(r"MODES:(.*)", screen).group(1).split()
        self.assertIn("icanon", modes)
        self.assertIn("echo", modes)
        self.assertTrue(t.cursor_visible(), "cursor shown again")
        return t.screen()

    def test_status_line_keys_and_audio(self):
        t = self.start()
        t.wait_for(STATUS)
        screen = t.screen()
        self.assertEqual(screen[0], (BANNER + b" - Timer mode: normal (50hz)").decode())
        self.assertFalse(t.cursor_visible(), "cursor hidden while playing")

        # Rewritten in place: always row 1, nothing below it, the line moving.
        lines = set()
        end = time.time() + 1.5
        while time.time() < end:
            screen = t.screen()
            m = re.fullmatch(STATUS, screen[1])
            self.assertIsNotNone(m, screen)
            self.assertEqual([s for s in screen[2:] if s.strip()], [])
            self.assertEqual((m.group(2), m.group(4)), ("0", "64"))
            lines.add(int(m.group(1)))
            time.sleep(0.05)
        self.assertGreaterEqual(len(lines), 3, "line numbers change")

        # Two clean seconds before any key, for the comparison below.
        while self.audio_frames() < 3 * RATE:
            time.sleep(0.05)

        minus_at = self.audio_frames()
        t.keys(*["-"] * 32)
        t.wait_for(r"vol: 32 ?$")
        time.sleep(1.2)
        plus_at = self.audio_frames()
        t.keys(*["+"] * 40)  # past the bound: it stays at 64
        t.wait_for(r"vol: 64 ?$")
        time.sleep(1.0)

        # Each arrow starts its order position from line 0, so nothing else
        # moves the position for a few seconds after one.
        order = int(re.fullmatch(STATUS, t.screen()[1]).group(2))
        t.keys("Right")
        t.wait_for(r"ord: %d/" % (order + 1))
        t.keys("K", "M", "Up", "Down", "F1", "x", "Enter", "Home")
        time.sleep(0.4)
        m = re.fullmatch(STATUS, t.screen()[1])
        self.assertEqual((int(m.group(2)), m.group(4)), (order + 1, "64"), "other keys do nothing")
        t.keys("Left")
        t.wait_for(r"ord: %d/" % order)
        t.raw(b"\x1bOC")  # application cursor keys
        t.wait_for(r"ord: %d/" % (order + 1))
        t.raw(b"\x1bOD")
        t.wait_for(r"ord: %d/" % order)

        t.keys("Escape")
        screen = self.assert_restored(0)
        self.assertRegex(screen[1], "^" + STATUS + "$", "the last status line stays")
        self.assertTrue(screen[2].startswith("EXIT:0"), "a line end after it")

        # The sound: equal to the offline render until the first key; quieter
        # after "-", louder again after "+".
        live = read_f32(self.audio)
        offline = offline_render(self.path("demo.vdm"), len(live) / RATE + 1, self.path("offline.wav"))
        lead = leading_zeros(live) - leading_zeros(offline)
        self.assertGreaterEqual(lead, 0)
        n = 2 * RATE
        self.assertTrue(live[lead:lead + n] == offline[:n], "the first two seconds differ")
        a, b = minus_at - lead + RATE * 3 // 10, minus_at - lead + RATE
        quiet = rms(live, a + lead, b + lead) / rms(offline, a, b)
        a, b = plus_at - lead + RATE * 3 // 10, plus_at - lead + RATE * 9 // 10
        loud = rms(live, a + lead, b + lead) / rms(offline, a, b)
        print("level against the offline render: %.3f after '-' x32, %.3f after '+'" % (quiet, loud),
              file=sys.stderr)
        self.assertLess(quiet, 0.5, "volume 32 is quieter")
        self.assertGreater(loud, 2 * quiet, "volume 64 is louder again")

    def test_signals_run_the_shutdown(self):
        cases = [("SIGTERM", lambda t: os.kill(t.pid(), signal.SIGTERM), 143),
                 ("Ctrl-C", lambda t: t.keys("C-c"), 130),
                 ("SIGHUP", lambda t: os.kill(t.pid(), signal.SIGHUP), 129)]
        for what, send, status in cases:
            with self.subTest(what):
                t = self.start()
                t.wait_for(STATUS)
                time.sleep(0.3)
                send(t)
                screen = self.assert_restored(status)
                self.assertRegex(screen[1], "^" + STATUS + "$")
                t.close()
                os.remove(self.path("velda.pid"))

    def test_keys_typed_while_loading_are_discarded(self):
        t = self.start(delay=1.0)
        t.keys("-", "-", "-", "Right")
        m = t.wait_for(STATUS)
        time.sleep(0.3)
        m = re.search(STATUS, "\n".join(t.screen()))
        self.assertEqual((m.group(2), m.group(4)), ("0", "64"))
        t.keys("Escape")
        self.assert_restored(0)

    def test_a_lone_esc_stops_at_once(self):
        t = self.start()
        t.wait_for(STATUS)
        sent = time.time()
        t.keys("Escape")
        self.assert_restored(0)
        self.assertLess(time.time() - sent, 2.0)

    def test_a_status_line_wider_than_the_terminal_at_its_bottom(self):
        # 40 columns, 3 rows: the timer-mode line takes two rows, the status
        # line wraps onto a third and a fourth, so the screen scrolls once.
        t = self.start(width=40, height=3)
        t.wait_for(STATUS, joined=True)
        lines = set()
        end = time.time() + 1.5
        while time.time() < end:
            screen = [row for row in t.screen(joined=True) if row.strip()]
            self.assertRegex(screen[-1], "^" + STATUS + "$", screen)
            self.assertEqual(len([row for row in screen if "Playing" in row]), 1, screen)
            lines.add(re.match(STATUS, screen[-1]).group(1))
            time.sleep(0.05)
        self.assertGreaterEqual(len(lines), 3)
        t.keys("Escape")
        self.assert_restored(0)

    def test_output_to_a_file_keys_still_read(self):
        self.example("demo.vdm")
        self.audio = self.path("audio.f32")
        status = self.path("status.txt")
        self.term = t = Tmux(self.dir, ["sh", "-c", 'exec "$0" "$@" > status.txt', ARGS.velda, "demo.vdm"],
                             self.audio)
        self.addCleanup(t.close)
        def written():
            try:
                with open(status, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""

        end = time.time() + 10
        while b"Playing" not in written():
            self.assertLess(time.time(), end, "no status line written")
            time.sleep(0.02)
        time.sleep(0.5)
        self.assertTrue(t.cursor_visible(), "no cursor sequences into a file")
        t.keys("-", "-", "Right")
        time.sleep(0.3)
        t.keys("Escape")
        self.assert_restored(0)
        self.assertRegex(written(), re.escape(BANNER + b" - Timer mode: normal (50hz)") +
                         rb"\nPlaying demo\.vdm - line: 0/63 - ord: 0/\d+ - vol: 64 \n\Z")

    def test_a_failing_audio_device_ends_the_run(self):
        t = self.start(audio_file="/dev/full")
        screen = self.assert_restored(1)
        self.assertIn("error: the audio device stopped during play", "\n".join(screen))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--velda", required=True)
    parser.add_argument("--render", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--no-rlimit", action="store_true")
    parser.add_argument("group")
    ARGS, rest = parser.parse_known_args()
    ARGS.velda = os.path.abspath(ARGS.velda)
    ARGS.render = os.path.abspath(ARGS.render)
    ARGS.examples = os.path.abspath(ARGS.examples)
    global BANNER
    first = subprocess.run([ARGS.velda], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=RUN_TIMEOUT).stdout.split(b"\n")[0]
    assert first.startswith(b"VELDA v1.1 - ") and len(first) > len(b"VELDA v1.1 - "), first
    BANNER = first
    suite = unittest.defaultTestLoader.loadTestsFromName(ARGS.group, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
