#!/usr/bin/env python3
"""End-to-end tests of velda-play.

    play_e2e.py --play PATH --render PATH --examples DIR GROUP

GROUP is one of the TestCase classes below (or one of its tests). The audio
goes through SDL's disk driver (SDL_AUDIODRIVER=disk), which writes the raw
mono float32 stream at 48 kHz in real time, so no sound card is needed; the
terminal tests run velda-play in a detached tmux server of their own (the
harness of velda's own tests).
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "live", "tests"))
import live_e2e  # noqa: E402  (the tmux harness and the audio helpers)
from live_e2e import Scratch, Tmux, disk_env, leading_zeros, read_f32, read_wav_float  # noqa: E402

ARGS = None
RATE = 48000
RUN_TIMEOUT = 30
NAMES = ["C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-", "C-"]

# A module whose every line is its own: line L, channel c plays the note
# NAMES[(L + c) % 12] in octave 3 with instrument 1 and sets the channel's
# volume to 20h + L % 32 (effect C). Speed 6: a line every 0.12 s.
def walk_score():
    lines = ["description Walk - every line its own", "speed 6",
             "instrument 1 organ",
             "  modulator mult=1 level=30 attack=15 decay=4 sustain=4 release=6 hold=1",
             "  carrier   mult=1 level=0  attack=14 decay=3 sustain=2 release=6 hold=1",
             "  feedback 4", "  connection fm", "end", "pattern walk"]
    for line in range(64):
        cells = ["%s3 01 C%02X" % (NAMES[(line + c) % 12], 0x20 + line % 32) for c in range(9)]
        lines.append("  %02d | %s" % (line, " | ".join(cells)))
    lines += ["end", "order walk"]
    return "\n".join(lines) + "\n"


def walk_cell(line, channel):
    """The cell as the screen writes it at 80 columns."""
    return "%s301C%02X" % (NAMES[(line + channel) % 12], 0x20 + line % 32)


def native_log(path, seconds, note=0x41):
    """A native chip log: a held note on channel 0 for `seconds`."""
    n = int(seconds * 49716)
    with open(path, "w") as f:
        for reg, val in [(0x20, 0x01), (0x23, 0x01), (0x40, 0x10), (0x43, 0x00), (0x60, 0xF0), (0x63, 0xF0),
                         (0x80, 0x77), (0x83, 0x77), (0xA0, note), (0xB0, 0x31)]:
            f.write("0 %02x %02x\n" % (reg, val))
        f.write("end %d\n" % n)


def render(song, seconds, out, extra=()):
    subprocess.run([ARGS.render, song, "-o", out, "--rate", str(RATE), "--channels", "1", "--float", "--live-resampler",
                    "--seconds", str(seconds), "-q"] + list(extra),
                   check=True, timeout=120, stdout=subprocess.DEVNULL)
    return read_wav_float(out)


def lead_of(live, offline):
    """The silence the device played before the stream began (it runs, paused,
    from its opening): the live stream is offline's from this frame on."""
    lead = leading_zeros(live) - leading_zeros(offline)
    assert lead >= 0, lead
    return lead


def find_in(haystack, needle):
    """Where the samples `needle` stand in `haystack`, or -1 (exact match)."""
    h, n = haystack.tobytes(), needle.tobytes()
    at = h.find(n)
    while at >= 0 and at % 4:
        at = h.find(n, at + 1)
    return at // 4 if at >= 0 else -1


class PlayScratch(Scratch):
    def compose_walk(self):
        score = self.path("walk.txt")
        with open(score, "w") as f:
            f.write(walk_score())
        subprocess.run([sys.executable, os.path.join(ARGS.examples, "compose.py"), score, "-o",
                        self.path("walk.vdm")], check=True, timeout=RUN_TIMEOUT)
        return "walk.vdm"

    def run_play(self, args, env=None):
        p = subprocess.run([ARGS.play] + args, cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=RUN_TIMEOUT, env=env)
        return p.returncode, p.stdout, p.stderr


# --- The command line, files that cannot be played, no sound card ---------------

class Errors(PlayScratch):
    def test_the_command_line(self):
        env = disk_env(self.path("unused.f32"))
        self.example("tiny.vdm")
        cases = [
            ("no file: the usage", [], 2, b"", rb"(?s)Usage:.*--loops.*--fade.*--shuffle.*--list-devices"),
            ("an unknown option", ["--bogus", "tiny.vdm"], 2, b"", rb"bogus"),
            ("loops out of range", ["--loops", "0", "tiny.vdm"], 2, b"", rb"--loops"),
            ("volume out of range", ["--volume", "65", "tiny.vdm"], 2, b"", rb"--volume"),
            ("a fade that is no number", ["--fade", "soon", "tiny.vdm"], 2, b"", rb"--fade"),
        ]
        for what, args, status, out, err in cases:
            with self.subTest(what):
                rc, o, e = self.run_play(args, env)
                self.assertEqual(rc, status)
                self.assertEqual(o, out)
                self.assertRegex(e, err)
        rc, o, e = self.run_play(["--help"], env)
        self.assertEqual((rc, e), (0, b""))
        self.assertRegex(o, rb"(?s)--loops.*--fade.*--shuffle.*--volume.*--device.*--list-devices")
        rc, o, e = self.run_play(["--version"], env)
        self.assertEqual((rc, e), (0, b""))
        self.assertRegex(o, rb"^velda-play \d+\.\d+ \(libvelda \d+\.\d+\.\d+\)\n$")
        rc, o, e = self.run_play(["--list-devices"], env)
        self.assertEqual((rc, e), (0, b""))
        self.assertFalse(os.path.exists(self.path("unused.f32")))

    def test_files_that_cannot_be_played(self):
        with open(self.path("bad.vdm"), "wb") as f:
            f.write(b"NOT A MODULE, just some bytes of text\n")
        rc, out, err = self.run_play(["missing.vdm", "bad.vdm"], disk_env(self.path("a.f32")))
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"")
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("velda-play: missing.vdm: "), lines)
        self.assertTrue(lines[1].startswith("velda-play: bad.vdm: "), lines)
        self.assertFalse(os.path.exists(self.path("a.f32")), "no device opened for nothing to play")

    def test_no_sound_card_says_what_to_do(self):
        self.example("tiny.vdm")
        for driver in ("no-such-driver", "alsa"):
            with self.subTest(driver):
                env = disk_env(self.path("a.f32"), driver=driver)
                env["AUDIODEV"] = "velda_no_such_pcm"
                rc, out, err = self.run_play(["tiny.vdm"], env)
                self.assertEqual(rc, 1)
                self.assertEqual(out, b"")
                self.assertNotIn(b"ALSA lib", err)
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertRegex(err, rb"^velda-play: no sound card .*SDL_AUDIODRIVER=disk.*velda-render")
        rc, out, err = self.run_play(["--device", "no such device", "tiny.vdm"], disk_env(self.path("a.f32")))
        self.assertEqual((rc, out), (1, b""))
        self.assertRegex(err, rb'^velda-play: cannot play through the audio device "no such device" \(.*\); '
                              rb'--list-devices names them\n\Z')


# --- Without a terminal -----------------------------------------------------------

class NoTerminal(PlayScratch):
    def test_a_playlist_ends_by_itself(self):
        native_log(self.path("one.log"), 1.0)
        native_log(self.path("two.log"), 0.5, note=0x81)
        audio = self.path("a.f32")
        start = time.time()
        rc, out, err = self.run_play(["one.log", "two.log", "--fade", "0"], disk_env(audio))
        took = time.time() - start
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, b"Playing 1/2 one.log\nPlaying 2/2 two.log\n")
        self.assertLess(took, 4.0)
        first = render(self.path("one.log"), 1.0, self.path("one.wav"))
        second = render(self.path("two.log"), 0.5, self.path("two.wav"))
        live = read_f32(audio)
        live = live[lead_of(live, first):]
        self.assertTrue(live[:len(first)] == first, "the first log as velda-render renders it")
        at = find_in(live, second[:4800])
        self.assertGreaterEqual(at, len(first))
        self.assertLess(at - len(first), RATE // 10, "the second follows within a tenth of a second")
        self.assertTrue(live[at:at + len(second)] == second)

    def test_the_stream_equals_velda_renders(self):
        self.example("demo.vdm")
        audio = self.path("a.f32")
        p = subprocess.Popen([ARGS.play, "demo.vdm"], cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=disk_env(audio))
        time.sleep(2.5)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual((p.returncode, err), (128 + signal.SIGTERM, b""))
        self.assertEqual(out, b"Playing 1/1 demo.vdm - Night Drive - the Velda demo module\n")
        offline = render(self.path("demo.vdm"), 3, self.path("offline.wav"))
        live = read_f32(audio)
        live = live[lead_of(live, offline):]
        n = 2 * RATE
        self.assertGreater(len(live), n)
        self.assertTrue(live[:n] == offline[:n], "the first two seconds differ")


# --- In a terminal ------------------------------------------------------------------

class Terminal(PlayScratch):
    def start(self, files, width=80, height=24, env=(), options=()):
        for f in files:
            if not os.path.exists(self.path(f)):
                self.example(f)
        self.audio = self.path("audio.f32")
        args = ["env", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"] + list(env) + [ARGS.play] + list(files) + list(options)
        self.term = Tmux(self.dir, args, self.audio, width=width, height=height)
        self.addCleanup(self.term.close)
        return self.term

    def frames(self):
        try:
            return os.path.getsize(self.audio) // 4
        except FileNotFoundError:
            return 0

    def capture(self, colours=False):
        p = subprocess.run(self.term.tmux("capture-pane", "-p", "-t", "0", *(["-e"] if colours else [])),
                           check=True, capture_output=True, timeout=RUN_TIMEOUT)
        return p.stdout.decode("utf-8", "replace").split("\n")

    def wait_screen(self, pattern, timeout=10.0):
        return self.term.wait_for(pattern, timeout=timeout)

    def finish(self, status, keys=("q",)):
        if keys:
            self.term.keys(*keys)
        self.term.wait_for(r"EXIT:%d\b" % status)
        self.term.wait_for(r"MODES:.*\S")
        screen = "\n".join(self.term.screen())
        modes = re.search(r"MODES:(.*)", screen).group(1).split()
        self.assertIn("icanon", modes)
        self.assertIn("echo", modes)
        self.assertTrue(self.term.cursor_visible(), "cursor shown again")
        self.assertNotIn("velda-play  ", screen, "the full screen is gone")
        return screen

    def test_the_screen_follows_the_song(self):
        walk = self.compose_walk()
        t = self.start([walk])
        t.wait_for(r"line \d\d")
        meters = set()
        checked = 0

        def look():
            """One look at the screen against the song; the reason it is wrong,
            or None. (A capture can fall between two writes of one frame.)"""
            before = self.frames()
            screen = t.screen()
            after = self.frames()
            if len(screen) != 25:
                return "not 24 rows and the last line end: %d" % len(screen), screen
            if not screen[0].startswith("velda-play  1/1  walk.vdm") or screen[1] != "Walk - every line its own":
                return "the file and the title", screen
            m = re.match(r"^(\d+:\d\d) / 0:2\d   loop 1/2   vol 64   order 00/00   line (\d\d)$", screen[2])
            if not m:
                return "the time line", screen
            line = int(m.group(2))
            # The current line: the pattern's data for the line on screen, in
            # the middle of the view, its neighbours around it.
            expected = " ".join(walk_cell(line, c) for c in range(9))
            if screen[13] != expected:
                return "line %d is not in the middle row" % line, screen
            if line > 0 and screen[12] != " ".join(walk_cell(line - 1, c) for c in range(9)):
                return "the line before %d" % line, screen
            if len([r for r in screen if re.match(r"^\S{8}( \S{8}){8}$", r)]) < 8:
                return "the pattern's rows", screen
            # What is heard: speed 6 at 50 Hz makes a line every 0.12 s.
            lines_of = lambda frames: frames / RATE * 50.0013 / 6
            if not lines_of(before) - 2.5 < line < lines_of(after) + 2.5:
                return "line %d on screen, %.1f..%.1f heard" % (line, lines_of(before), lines_of(after)), screen
            meters.add(screen[21])
            return None, screen

        end = time.time() + 6
        while time.time() < end and self.frames() < int(2.6 * RATE):
            for attempt in range(3):
                why, screen = look()
                if why is None:
                    break
                time.sleep(0.01)
            self.assertIsNone(why, "\n".join(screen))
            checked += 1
            time.sleep(0.07)
        self.assertGreaterEqual(checked, 10)
        self.assertGreater(len(meters), 5, "the meters move")
        self.assertTrue(any("█" in m for m in meters), meters)

        # The colours: the current line stands out.
        coloured = self.capture(colours=True)
        self.assertIn("\x1b[", coloured[13])

        # Wider: the lines get numbers, the cells blanks between their fields.
        subprocess.run(t.tmux("resize-window", "-t", "0", "-x", "160", "-y", "50"), check=True, timeout=RUN_TIMEOUT)
        m = t.wait_for(r"^(\d\d) (\S{3} \S{2} \S{3}) ", timeout=5)
        screen = t.screen()
        self.assertEqual(len(screen), 51)
        middle = [r for r in screen if re.match(r"^\d\d ", r)]
        self.assertGreater(len(middle), 30, "the pattern fills the taller screen")
        subprocess.run(t.tmux("resize-window", "-t", "0", "-x", "80", "-y", "24"), check=True, timeout=RUN_TIMEOUT)
        t.wait_for(r"^\S{8}( \S{8}){8}$", timeout=5)
        self.finish(0)
        # No key but q: the sound is velda-render's.
        offline = render(self.path(walk), 3, self.path("offline.wav"))
        live = read_f32(self.audio)
        live = live[lead_of(live, offline):]
        self.assertGreater(len(live), 2 * RATE)
        self.assertTrue(live[:2 * RATE] == offline[:2 * RATE], "the sound before the first key")

    def test_a_playlist_ends_by_itself(self):
        native_log(self.path("one.log"), 0.6)
        native_log(self.path("two.log"), 0.6, note=0x81)
        t = self.start(["one.log", "two.log"], options=["--fade", "0"])
        t.wait_for(r"velda-play  2/2  two\.log")
        screen = t.screen()
        self.assertTrue(screen[3].startswith("chip log   10 writes   "), screen[3])
        self.finish(0, keys=())

    def test_pause_resumes_where_it_stopped(self):
        t = self.start(["demo.vdm"])
        t.wait_for(r"playing")
        while self.frames() < int(1.5 * RATE):
            time.sleep(0.02)
        t.keys("Space")
        t.wait_for(r"PAUSED")
        paused_at = self.frames()
        time.sleep(1.0)
        during = self.frames()
        shown = t.screen()[2]
        time.sleep(0.3)
        self.assertEqual(t.screen()[2], shown, "the time stands still")
        t.keys("Space")
        t.wait_for(r"playing")
        time.sleep(1.0)
        self.finish(0)
        offline = render(self.path("demo.vdm"), 6, self.path("offline.wav"))
        live = read_f32(self.audio)
        lead = lead_of(live, offline)
        live = live[lead:]
        paused_at -= lead
        during -= lead
        # The pause is a run of silence the device played; before it and
        # after it the stream is continuous play's.
        self.assertGreater(during - paused_at, RATE // 2, "the device went on while paused")
        cut = next(i for i in range(len(live)) if live[i] != offline[i])
        self.assertGreater(cut, int(1.4 * RATE))
        end = cut
        while end < len(live) and live[end] == 0.0:
            end += 1
        self.assertGreater(end - cut, int(0.9 * RATE), "silent while paused")
        n = RATE // 2
        self.assertGreater(len(live) - end, n)
        self.assertTrue(live[end:end + n] == offline[cut:cut + n], "play goes on where it stopped")

    def test_seeking_renders_through(self):
        t = self.start(["demo.vdm"])
        t.wait_for(r"playing")
        while self.frames() < int(1.5 * RATE):
            time.sleep(0.02)
        t.keys(".")
        t.wait_for(r"0:0[6-7] / ")
        time.sleep(1.5)
        t.keys(",")
        time.sleep(1.0)
        self.finish(0)
        offline = render(self.path("demo.vdm"), 12, self.path("offline.wav"))
        live = read_f32(self.audio)
        live = live[lead_of(live, offline):]
        first = next(i for i in range(len(live)) if live[i] != offline[i])
        self.assertGreater(first, int(1.4 * RATE))
        forward = find_in(offline, live[first:first + RATE // 2])
        self.assertGreater(forward, 0, "after '.' the audio is the song's, from a later place")
        self.assertAlmostEqual((forward - first) / RATE, 5.0, delta=0.3)
        # The seek back: from where '.' took it to, five seconds before.
        second = next(i for i in range(first, len(live)) if live[i] != offline[forward + i - first])
        back = find_in(offline, live[second:second + RATE // 2])
        self.assertGreater(back, 0, "after ',' too")
        self.assertAlmostEqual((forward + second - first - back) / RATE, 5.0, delta=0.3)

    def test_keys_on_a_playlist(self):
        t = self.start(["demo.vdm", "tiny.vdm"])
        t.wait_for(r"velda-play  1/2  demo\.vdm")
        t.keys("Right")
        t.wait_for(r"order 01/08")
        t.keys("-", "-", "-", "-")
        t.wait_for(r"vol 60")
        t.keys("l")
        t.wait_for(r"loop 1/∞")
        t.keys("h")
        t.wait_for(r"pause and resume")
        t.keys("Escape")
        t.wait_for(r"order \d\d/08")
        t.keys("n")
        t.wait_for(r"velda-play  2/2  tiny\.vdm")
        t.wait_for(r"vol 60", timeout=3)
        t.keys("p")
        t.wait_for(r"velda-play  1/2  demo\.vdm")
        t.keys("n")
        t.wait_for(r"2/2  tiny\.vdm")
        self.finish(0, keys=("n",))

    def test_signals_restore_the_terminal(self):
        cases = [("SIGTERM", lambda t: os.kill(t.pid(), signal.SIGTERM), 143),
                 ("Ctrl-C", lambda t: t.keys("C-c"), 130),
                 ("SIGHUP", lambda t: os.kill(t.pid(), signal.SIGHUP), 129)]
        for what, send, status in cases:
            with self.subTest(what):
                t = self.start(["tiny.vdm"])
                t.wait_for(r"playing")
                send(t)
                self.finish(status, keys=())
                t.close()
                os.remove(self.path("velda.pid"))

    def test_no_colour_and_a_dumb_terminal(self):
        for env, allowed in ((["NO_COLOR=1"], r"\x1b\[(0|0;1|0;7|1|7|39|49|22|27)?m"), (["TERM=dumb"], None)):
            with self.subTest(env[0]):
                t = self.start(["tiny.vdm"], env=env)
                t.wait_for(r"playing")
                time.sleep(0.3)
                text = "\n".join(self.capture(colours=True))
                sgr = re.findall(r"\x1b\[[0-9;]*m", text)
                if allowed is None:
                    self.assertEqual(sgr, [], "no attributes at all")
                else:
                    self.assertTrue(all(re.fullmatch(allowed, s) for s in sgr), sgr)
                self.finish(0)
                t.close()
                os.remove(self.path("velda.pid"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--play", required=True)
    parser.add_argument("--render", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("group")
    ARGS, _ = parser.parse_known_args()
    ARGS.play = os.path.abspath(ARGS.play)
    ARGS.render = os.path.abspath(ARGS.render)
    ARGS.examples = os.path.abspath(ARGS.examples)
    live_e2e.ARGS = ARGS
    suite = unittest.defaultTestLoader.loadTestsFromName(ARGS.group, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
