#!/usr/bin/env python3
"""Runs the DOS programs in DOSBox, headless, and checks what they did.

    dosbox_test.py CASE --dosbox DOSBOX --bin DIR --helpers DIR --work DIR
                   [--examples DIR] [--compose SCRIPT] [--render VELDA_RENDER]

CASE is one of:
  errors   usage and error cases: exact output and exit status
  play     keys typed on a schedule by KEYFEED, then the screen, the cursor,
           the keyboard buffer and the INT 08h vector read back by PCSTATE;
           Ctrl-Break and Ctrl-C end the run like Esc
  clock    the BIOS time of day at 18.2 Hz while the player ticks at 50 Hz
  reglog   VREGLOG's register log equal to velda-render's, write for write
  capture  timing at a fixed CPU speed (--cycles), read from DOSBox's own OPL
           capture: ticks on the 20 ms grid while keys are typed, no timer
           interrupt lost, the BIOS clock at 18.2 Hz (runs DOSBox in a
           private Xvfb, its capture key pressed with xdotool)

Every DOSBox run has its own folder (mounted as C:), its own HOME and a
bound on its time. Exit status 0 when every check passed.
"""

import argparse
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import time

DOSBOX_TIMEOUT = 90  # seconds, per run
BANNER = "VELDA v1.1 - OPL2 FM music, the Velda team"

failures = []


def check(condition, what):
    if condition:
        print("ok:", what)
    else:
        print("FAILED:", what)
        failures.append(what)
    return condition


def run_dosbox(args, folder, batch_lines, cycles="max", display=None):
    """Writes RUN.BAT into folder, runs it in DOSBox and returns when it ends.

    With a display (a PrivateDisplay), DOSBox opens its window there, writes
    its captures to folder/CAPTURE, and has its raw OPL capture started by a
    key press as soon as the window is up."""
    with open(os.path.join(folder, "RUN.BAT"), "w", newline="\r\n") as f:
        f.write("@echo off\n")
        for line in batch_lines:
            f.write(line + "\n")
    conf = os.path.join(folder, "dosbox.conf")
    sdl = "[sdl]\nfullscreen=false\n"
    captures = ""
    if display:
        # The only binding: F8 starts the OPL capture (DOSBox's own
        # Ctrl+Alt+F7 is taken by the X server's keymap as a VT switch).
        mapper = os.path.join(folder, "capture.map")
        with open(mapper, "w") as f:
            f.write('hand_caprawopl "key %d"\n' % SDL_KEY_F8)
        sdl += "mapperfile=%s\n" % mapper
        captures = "captures=%s\n" % os.path.join(folder, "CAPTURE")
        os.makedirs(os.path.join(folder, "CAPTURE"), exist_ok=True)
    with open(conf, "w") as f:
        f.write(sdl + "[dosbox]\nmachine=svga_s3\nmemsize=16\n" + captures +
                "[cpu]\ncore=auto\ncycles=%s\n[mixer]\nnosound=false\n"
                "[speaker]\npcspeaker=false\n[sblaster]\nsbtype=sb16\noplmode=auto\n"
                "[dos]\nxms=true\nems=false\numb=false\n"
                "[autoexec]\nmount c \"%s\"\nc:\ncall RUN.BAT\nexit\n" % (cycles, folder))
    env = dict(os.environ)
    env.update(SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=folder)
    if display:
        env.update(SDL_VIDEODRIVER="x11", DISPLAY=display.name)
    cmd = ["timeout", str(DOSBOX_TIMEOUT), args.dosbox, "-conf", conf, "-noconsole", "-exit"]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if display:
            check(display.press_capture_key(), "DOSBox's window came up and took the capture key")
        returncode = proc.wait(timeout=DOSBOX_TIMEOUT + 10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if returncode == 124:
        check(False, "DOSBox ended within %d s" % DOSBOX_TIMEOUT)


SDL_KEY_F8 = 289  # SDLK_F8 of SDL 1.2, in DOSBox's mapper file


class PrivateDisplay:
    """An Xvfb of our own (the first free display number), for as long as the
    'with' block runs, and the key presses DOSBox's window gets there."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
                                      "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        ready, _, _ = select.select([read_end], [], [], 20)
        while ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
            if number.endswith(b"\n"):
                break
            ready, _, _ = select.select([read_end], [], [], 20)
        os.close(read_end)
        if not number.strip().isdigit():
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def xdotool(self, *words, timeout=20):
        env = dict(os.environ, DISPLAY=self.name)
        try:
            r = subprocess.run(["xdotool"] + list(words), env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return r.stdout.decode() if r.returncode == 0 else None

    def press_capture_key(self):
        """Waits for DOSBox's window, gives it the keyboard and presses F8."""
        # On a busy machine DOSBox's window can take a while to come up.
        found = self.xdotool("search", "--sync", "--name", "DOSBox", timeout=60)
        if not found:
            return False
        window = found.split()[0]
        # The window is there before DOSBox reads its keyboard; the program
        # the test runs first waits three seconds.
        time.sleep(0.7)
        return self.xdotool("windowfocus", "--sync", window, timeout=10) is not None and \
            self.xdotool("key", "F8") is not None


def fresh_folder(args, name):
    folder = os.path.join(args.work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def copy_in(folder, source, name):
    shutil.copyfile(source, os.path.join(folder, name))


def read(folder, name, mode="r"):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    with open(path, mode) as f:
        return f.read()


def exit_status_lines(tag):
    """Batch lines that write the last program's exit status (0..3) to RC<tag>.TXT."""
    return [
        "if errorlevel 4 goto %s_4" % tag,
        "if errorlevel 3 goto %s_3" % tag,
        "if errorlevel 2 goto %s_2" % tag,
        "if errorlevel 1 goto %s_1" % tag,
        "echo 0 > RC%s.TXT" % tag, "goto %s_end" % tag,
        ":%s_4" % tag, "echo 4+ > RC%s.TXT" % tag, "goto %s_end" % tag,
        ":%s_3" % tag, "echo 3 > RC%s.TXT" % tag, "goto %s_end" % tag,
        ":%s_2" % tag, "echo 2 > RC%s.TXT" % tag, "goto %s_end" % tag,
        ":%s_1" % tag, "echo 1 > RC%s.TXT" % tag,
        ":%s_end" % tag,
    ]


def exit_status(folder, tag):
    text = read(folder, "RC%s.TXT" % tag)
    return None if text is None else text.strip()


def dos_text(text):
    return text.replace("\n", "\r\n")


def pad_module(source, size, dest):
    with open(source, "rb") as f:
        data = f.read()
    with open(dest, "wb") as f:
        f.write(data + bytes(size - len(data)))


# --- errors -------------------------------------------------------------------

def case_errors(args):
    folder = fresh_folder(args, "errors")
    copy_in(folder, os.path.join(args.bin, "VELDA.EXE"), "VELDA.EXE")
    open(os.path.join(folder, "EMPTY.VDM"), "wb").close()
    os.makedirs(os.path.join(folder, "MODDIR.VDM"))
    with open(os.path.join(folder, "BADMAGIC.VDM"), "wb") as f:
        f.write(b"RIFF" + bytes(40))
    with open(os.path.join(folder, "BADVER.VDM"), "wb") as f:
        f.write(b"RAD " + b"VELDA module" + bytes([0x11, 0x00]) + bytes(20))
    with open(os.path.join(folder, "HUGE.VDM"), "wb") as f:
        f.write(b"RAD " + bytes(700000 - 4))

    banner = BANNER + "\n"
    usage = banner + "\nusage: VELDA [filename]\n"
    cases = [
        # (tag, arguments, expected output, expected status)
        ("A", "", usage, "1"),
        ("B", "ONE.VDM TWO.VDM", usage, "1"),
        ("C", "NOFILE.VDM", banner + "\nerror: cannot open file (NOFILE.VDM)\n", "1"),
        ("D", "empty.vdm", banner + "\nerror: cannot open file (empty.vdm)\n", "1"),
        ("E", "MODDIR.VDM", banner + "\nerror: cannot open file (MODDIR.VDM)\n", "1"),
        ("F", "HUGE.VDM", banner + "\nerror: cannot farmalloc 700000 bytes\n", "1"),
        ("G", "BADMAGIC.VDM",
         banner + "\nerror: cannot play file (BADMAGIC.VDM): %s\n", "1"),
        ("H", "BADVER.VDM", banner + "\nerror: cannot play file (BADVER.VDM): %s\n", "1"),
        # The directory search takes wildcards; opening the name does not.
        ("I", "BAD*.VDM", banner + "\nerror: cannot open file (BAD*.VDM)\n", "1"),
    ]
    lines = []
    for tag, arguments, _, _ in cases:
        lines.append(("VELDA %s > OUT%s.TXT" % (arguments, tag)).replace("  ", " "))
        lines += exit_status_lines(tag)
    # The register-log tool: a clear message, a non-zero status and no
    # output file left behind.
    copy_in(folder, os.path.join(args.bin, "VREGLOG.EXE"), "VREGLOG.EXE")
    copy_in(folder, os.path.join(args.examples, "tiny.vdm"), "TINY.VDM")
    tool_cases = [
        ("R1", "", "usage: VREGLOG MODULE TICKS OUTFILE [TICK:ACTION,...]", "2", None),
        ("R2", "BADMAGIC.VDM 10 BAD1.LOG", "vreglog: BADMAGIC.VDM: ", "1", "BAD1.LOG"),
        ("R3", "NOFILE.VDM 10 BAD2.LOG", "vreglog: NOFILE.VDM: cannot open file", "1", "BAD2.LOG"),
        ("R4", "TINY.VDM 1X BAD3.LOG", "vreglog: 1X: bad tick count", "1", "BAD3.LOG"),
        ("R5", "TINY.VDM 10 BAD4.LOG 5:jump", "vreglog: 5:jump: bad key actions", "1", "BAD4.LOG"),
        ("R6", "TINY.VDM 10 NODIR\\X.LOG", "vreglog: NODIR\\X.LOG: cannot create", "1", None),
    ]
    for tag, arguments, _, _, _ in tool_cases:
        lines.append(("VREGLOG %s > OUT%s.TXT" % (arguments, tag)).replace("  ", " "))
        lines += exit_status_lines(tag)
    run_dosbox(args, folder, lines)
    for tag, arguments, start, status, log in tool_cases:
        out = read(folder, "OUT%s.TXT" % tag)
        check(out is not None and out.startswith(start), "VREGLOG %s: message %r" % (arguments, out))
        check(exit_status(folder, tag) == status, "VREGLOG %s: exit status %s (got %s)"
              % (arguments, status, exit_status(folder, tag)))
        if log:
            check(not os.path.exists(os.path.join(folder, log)), "VREGLOG %s: no output file" % arguments)

    for tag, arguments, expected, status in cases:
        out = read(folder, "OUT%s.TXT" % tag, "rb")
        out = None if out is None else out.decode("latin-1")
        if "%s" in expected:
            # The reason comes from the core; the frame around it is fixed.
            head, tail = expected.split("%s")
            ok = out is not None and out.startswith(dos_text(head)) and out.endswith(dos_text(tail)) \
                and len(out) > len(dos_text(head + tail)) and "\r\n" not in out[len(dos_text(head)):-2]
            check(ok, "VELDA %s: output %r" % (arguments, out))
        else:
            check(out == dos_text(expected), "VELDA %s: output %r" % (arguments, out))
        check(exit_status(folder, tag) == status,
              "VELDA %s: exit status %s (got %s)" % (arguments, status, exit_status(folder, tag)))


# --- play -----------------------------------------------------------------------

KEY_PLUS, KEY_MINUS, KEY_ESC = "0D2B", "0C2D", "011B"
KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_F1 = "4B00", "4D00", "4800", "3B00"
KEY_K, KEY_M, KEY_A, KEY_CTRL_C = "254B", "324D", "1E61", "2E03"


def write_schedule(folder, entries):
    with open(os.path.join(folder, "KEYS.TXT"), "w") as f:
        f.write(" ".join(entries) + "\n")


def parse_state(text):
    """PCSTATE's report as a dict; 'screen' is the list of 25 rows."""
    state = {"screen": []}
    if text is None:
        return None
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line == "screen":
            state["screen"] = lines[i + 1:i + 26]
            break
        word, _, rest = line.partition(" ")
        state[word] = rest.split()
    return state


STATUS_RE = re.compile(r"^Playing (\S+) - line: (\d+)/63 - ord: (\d+)/(\d+) - vol: (\d+)$")


def check_shutdown(label, state, before, module, mode):
    """The screen after a run that was started after CLS and ended in order."""
    if not check(state is not None, "%s: PCSTATE report" % label):
        return None
    screen = state["screen"]
    mode_line = "%s - Timer mode: %s" % (BANNER, mode)
    check(screen[0] == mode_line, "%s: timer-mode line %r" % (label, screen[0]))
    m = STATUS_RE.match(screen[1])
    check(m is not None and m.group(1) == module, "%s: status line in place on row 1: %r" % (label, screen[1]))
    check(all(not row for row in screen[2:]), "%s: nothing below the status line" % label)
    check(state["cursor"] == ["0", "2", "0607"],
          "%s: normal cursor at the start of the next line (got %s)" % (label, state["cursor"]))
    check(state["int08"] == before["int08"],
          "%s: INT 08h vector restored (%s, was %s)" % (label, state["int08"], before["int08"]))
    check(state["keys"][0] == state["keys"][1], "%s: keyboard buffer empty (%s)" % (label, state["keys"]))
    check(int(state["pit"][0]) > 40000, "%s: PIT back at the BIOS rate (largest count %s)" % (label, state["pit"][0]))
    return m


def case_play(args):
    folder = fresh_folder(args, "play")
    for exe in ("VELDA.EXE",):
        copy_in(folder, os.path.join(args.bin, exe), exe)
    for exe in ("KEYFEED.EXE", "PCSTATE.EXE"):
        copy_in(folder, os.path.join(args.helpers, exe), exe)
    copy_in(folder, os.path.join(args.examples, "demo.vdm"), "DEMO.VDM")
    copy_in(folder, os.path.join(args.examples, "slow.vdm"), "SLOW.VDM")
    pad_module(os.path.join(args.examples, "tiny.vdm"), 70000, os.path.join(folder, "BIG.VDM"))

    # Session 1: "+" at the bound, three "-", one "+", right, right, left,
    # then keys that do nothing (K and M typed as letters, up arrow, F1, a),
    # then Esc with two keys behind it that the shutdown must discard.
    s1 = ["6:" + KEY_PLUS, "8:" + KEY_MINUS, "9:" + KEY_MINUS, "10:" + KEY_MINUS, "12:" + KEY_PLUS,
          "14:" + KEY_RIGHT, "16:" + KEY_RIGHT, "18:" + KEY_LEFT,
          "20:" + KEY_K, "21:" + KEY_M, "22:" + KEY_UP, "23:" + KEY_F1, "24:" + KEY_A,
          "26:" + KEY_ESC, "26:" + KEY_A, "26:" + KEY_A]
    # Session 2: a slow-mode module, Esc. Session 3: Ctrl-Break.
    # Session 4: Ctrl-C. Session 5: a 70000-byte file, played from its
    # first 65536 bytes.
    s2 = ["30:" + KEY_ESC]
    s3 = ["4:" + KEY_MINUS, "8:B"]
    s4 = ["4:" + KEY_MINUS, "8:" + KEY_CTRL_C]
    s5 = ["6:" + KEY_ESC]
    # Session 6: standard output redirected to a file.
    s6 = ["6:" + KEY_ESC]
    # Keys typed before the first run, discarded when its key loop starts.
    pre = ["P:" + KEY_MINUS, "P:" + KEY_MINUS, "P:" + KEY_RIGHT]
    schedule = pre + s1 + ["/"] + s2 + ["/"] + s3 + ["/"] + s4 + ["/"] + s5 + ["/"] + s6
    write_schedule(folder, schedule)
    lines = ["PCSTATE > BEFORE.TXT", "KEYFEED KEYS.TXT"]
    sessions = [("1", "DEMO.VDM"), ("2", "SLOW.VDM"), ("3", "DEMO.VDM"), ("4", "DEMO.VDM"), ("5", "BIG.VDM")]
    for tag, module in sessions:
        lines += ["cls", "VELDA " + module]
        lines += exit_status_lines(tag)
        lines += ["PCSTATE > STATE%s.TXT" % tag]
    lines += ["cls", "VELDA DEMO.VDM > PLAY6.TXT", "PCSTATE > STATE6.TXT"]
    run_dosbox(args, folder, lines)

    before = parse_state(read(folder, "BEFORE.TXT"))
    if not check(before is not None, "PCSTATE before the runs"):
        return
    normal, slow = "normal (50hz)", "slow (18.2hz)"

    st = parse_state(read(folder, "STATE1.TXT"))
    m = check_shutdown("keys", st, before, "DEMO.VDM", normal)
    if m:
        check(m.group(5) == "62", "keys: volume 64 -> 64 -> 61 -> 62, keys typed before the start "
              "discarded (got %s)" % m.group(5))
        check(m.group(3) == "1" and m.group(4) == "8",
              "keys: order position 0 -> 2 -> 1, of 0..8 (got %s/%s)" % (m.group(3), m.group(4)))
        check(int(m.group(2)) < 20, "keys: order 1 restarted from line 0 shortly before Esc (line %s)" % m.group(2))
        check(st["session"][0] == "1", "keys: the session ended (timer unhooked)")
    check(exit_status(folder, "1") == "0", "keys: exit status 0 after Esc")

    st = parse_state(read(folder, "STATE2.TXT"))
    m = check_shutdown("slow module", st, before, "SLOW.VDM", slow)
    if m:
        check(m.group(3) == "0" and m.group(5) == "64", "slow module: order 0, volume 64")
        # Speed 3, one tick per BIOS tick: 30 or 31 ticks by Esc are line
        # 10 or 11 (at 50 Hz it would be about line 28).
        check(9 <= int(m.group(2)) <= 12, "slow module: one tick per BIOS tick (line %s)" % m.group(2))

    for tag, what in (("3", "Ctrl-Break"), ("4", "Ctrl-C")):
        st = parse_state(read(folder, "STATE%s.TXT" % tag))
        m = check_shutdown(what, st, before, "DEMO.VDM", normal)
        if m:
            check(m.group(5) == "63", "%s: the key before the break was taken (vol %s)" % (what, m.group(5)))
            check(st["session"][0] == tag, "%s: the timer was unhooked" % what)
        check(exit_status(folder, tag) == "0", "%s: exit status 0" % what)

    st = parse_state(read(folder, "STATE5.TXT"))
    check_shutdown("70000-byte file", st, before, "BIG.VDM", normal)

    # Into a file the status line is left out: the timer-mode line and the
    # line end of the shutdown remain.
    out = read(folder, "PLAY6.TXT", "rb")
    check(out == dos_text("%s - Timer mode: %s\n\n" % (BANNER, normal)).encode(),
          "redirected: output %r" % out)
    st = parse_state(read(folder, "STATE6.TXT"))
    if check(st is not None, "redirected: PCSTATE report"):
        check(st["session"][0] == "6" and st["int08"] == before["int08"], "redirected: the timer was unhooked")
        check(st["cursor"][2] == "0607", "redirected: normal cursor restored")


# --- clock ------------------------------------------------------------------------

def case_clock(args):
    folder = fresh_folder(args, "clock")
    copy_in(folder, os.path.join(args.bin, "VELDA.EXE"), "VELDA.EXE")
    for exe in ("KEYFEED.EXE", "PCSTATE.EXE"):
        copy_in(folder, os.path.join(args.helpers, exe), exe)
    subprocess.run([sys.executable, args.compose, os.path.join(os.path.dirname(__file__), "clock.txt"),
                    "-o", os.path.join(folder, "CLOCK.VDM")], check=True)
    bios_ticks = 182  # 10 s at 18.2065 Hz
    write_schedule(folder, ["%d:%s" % (bios_ticks, KEY_ESC)])
    lines = ["PCSTATE > BEFORE.TXT", "KEYFEED KEYS.TXT",
             "cls", "VELDA CLOCK.VDM", "PCSTATE > STATE.TXT"]
    run_dosbox(args, folder, lines)

    before = parse_state(read(folder, "BEFORE.TXT"))
    st = parse_state(read(folder, "STATE.TXT"))
    if not check(before is not None, "PCSTATE before the run"):
        return
    m = check_shutdown("clock", st, before, "CLOCK.VDM", "normal (50hz)")
    if not m:
        return
    sessions, begin, end, rtc_begin, rtc_end, calls = (int(x) for x in st["session"])
    check(sessions == 1, "clock: one session")
    bios_elapsed = end - begin
    seconds = (rtc_end - rtc_begin) % 3600
    # The session's INT 1Ch calls: Esc on the 182nd after the one that saw
    # the timer hooked, the end seen on the next.
    check(calls == bios_ticks and bios_elapsed == calls + 1,
          "clock: the BIOS tick count advanced by %d while playing (INT 1Ch calls %d)" % (bios_elapsed, calls))
    # 182 BIOS ticks are 9.996 s; the real-time clock reads whole seconds.
    check(9 <= seconds <= 12, "clock: the BIOS ticks took %d s of real time (10 expected)" % seconds)
    # One tick per line: the position shown is the player's tick count.
    player_ticks = int(m.group(3)) * 64 + int(m.group(2))
    expected = round(bios_ticks * 65536 / 23863)
    check(expected - 4 <= player_ticks <= expected + 6,
          "clock: %d player ticks in %d BIOS ticks (%d expected: 50.0013 Hz against 18.2065 Hz)"
          % (player_ticks, bios_ticks, expected))


# --- reglog ---------------------------------------------------------------------

def case_reglog(args):
    folder = fresh_folder(args, "reglog")
    copy_in(folder, os.path.join(args.bin, "VREGLOG.EXE"), "VREGLOG.EXE")
    runs = []  # (dos name, host path, ticks, keys)
    examples = sorted(f for f in os.listdir(args.examples) if f.endswith(".vdm"))
    check(len(examples) > 0, "modules found in the examples")
    for i, name in enumerate(examples):
        dos_name = "M%d.VDM" % i
        copy_in(folder, os.path.join(args.examples, name), dos_name)
        # Both sides read the same copy.
        path = os.path.join(folder, dos_name)
        print("%s is %s" % (dos_name, name))
        runs.append((dos_name, path, 4000, ""))
        runs.append((dos_name, path, 1500, "0:minus,100:minus,250:right,400:left,401:left,600:plus,700:right,"
                                            "700:right,900:esc"))
    # A 65536-byte file takes two DOS reads; a longer one is played from its
    # first 65536 bytes.
    tiny = os.path.join(args.examples, "tiny.vdm")
    for size, dos_name in ((65536, "PAD64K.VDM"), (70000, "PAD70K.VDM")):
        padded = os.path.join(folder, dos_name)
        pad_module(tiny, size, padded)
        runs.append((dos_name, padded, 300, ""))

    lines = []
    for n, (dos_name, _, ticks, keys) in enumerate(runs):
        lines.append("VREGLOG %s %d L%d.TXT %s" % (dos_name, ticks, n, keys))
        lines += exit_status_lines(str(n))
    run_dosbox(args, folder, lines)

    for n, (dos_name, path, ticks, keys) in enumerate(runs):
        cmd = [args.render, path, "--format", "regs", "--ticks", str(ticks)]
        if keys:
            cmd += ["--keys", keys]
        host = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
        dos = read(folder, "L%d.TXT" % n, "rb")
        label = "%s, %d ticks%s" % (dos_name, ticks, ", keys " + keys if keys else "")
        check(exit_status(folder, str(n)) == "0", "VREGLOG %s: exit status 0" % label)
        if dos is None:
            check(False, "VREGLOG %s: log written" % label)
            continue
        same = dos == host
        if not same:
            dl, hl = dos.split(b"\n"), host.split(b"\n")
            first = next((i for i in range(min(len(dl), len(hl))) if dl[i] != hl[i]), min(len(dl), len(hl)))
            print("  first difference at line %d: dos %r, host %r" %
                  (first + 1, dl[first] if first < len(dl) else None, hl[first] if first < len(hl) else None))
        check(same, "VREGLOG %s: %d writes, equal to velda-render's" % (label, host.count(b"\n")))


# --- capture --------------------------------------------------------------------

PIT_HZ = 1193182  # DOSBox's PIT input clock
TICK_MS = 23863 * 1000 / PIT_HZ  # the player's interrupt at 50 Hz: 19.9996 ms
BIOS_HZ = PIT_HZ / 65536  # 18.2065 Hz
KEY_CHANNEL0 = 0xB0  # channel 0's key-on / block / F-number register


def read_dro(path):
    """DOSBox's raw OPL capture (DRO 2.0): [(ms, bank, register, value)]."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"DBRAWOPL" or struct.unpack_from("<HH", data, 8) != (2, 0):
        raise ValueError("%s: not a DRO 2.0 capture" % path)
    pairs, = struct.unpack_from("<I", data, 12)
    short_delay, long_delay, map_size = data[23], data[24], data[25]
    codemap = data[26:26 + map_size]
    pos, ms, events = 26 + map_size, 0, []
    for _ in range(pairs):
        index, value = data[pos], data[pos + 1]
        pos += 2
        if index == short_delay:
            ms += value + 1
        elif index == long_delay:
            ms += (value + 1) * 256
        else:
            events.append((ms, index >> 7, codemap[index & 0x7F], value))
    return events


def case_capture(args):
    """BUSY.VDM (one tick a line, channel 0 keyed off first in every tick, all
    nine channels every fourth line) at cycles=fixed N with + - - + right right
    left Esc typed during play, timed by DOSBox's own OPL capture."""
    cycles = args.cycles
    folder = fresh_folder(args, "capture%d" % cycles)
    copy_in(folder, os.path.join(args.bin, "VELDA.EXE"), "VELDA.EXE")
    for exe in ("KEYFEED.EXE", "PCSTATE.EXE"):
        copy_in(folder, os.path.join(args.helpers, exe), exe)
    subprocess.run([sys.executable, args.compose, os.path.join(os.path.dirname(__file__), "busy.txt"),
                    "-o", os.path.join(folder, "BUSY.VDM")], check=True)
    keys = [KEY_PLUS, KEY_MINUS, KEY_MINUS, KEY_PLUS, KEY_RIGHT, KEY_RIGHT, KEY_LEFT]
    write_schedule(folder, ["%d:%s" % (20 + 18 * i, key) for i, key in enumerate(keys)] + ["150:" + KEY_ESC])
    # PCSTATE waits three seconds first: the capture key is pressed by then, and
    # the capture starts at the player's first key-on.
    lines = ["KEYFEED KEYS.TXT", "PCSTATE 55 > BEFORE.TXT", "cls", "VELDA BUSY.VDM", "PCSTATE > STATE.TXT"]
    with PrivateDisplay() as display:
        run_dosbox(args, folder, lines, cycles="fixed %d" % cycles, display=display)

    label = "cycles=fixed %d" % cycles
    st = parse_state(read(folder, "STATE.TXT"))
    before = parse_state(read(folder, "BEFORE.TXT"))
    if not check(st is not None and before is not None, "%s: PCSTATE reports" % label):
        return
    m = check_shutdown(label, st, before, "BUSY.VDM", "normal (50hz)")
    captures = sorted(f for f in os.listdir(os.path.join(folder, "CAPTURE")) if f.endswith(".dro"))
    if not check(len(captures) == 1, "%s: one OPL capture written (%s)" % (label, captures)) or not m:
        return
    events = read_dro(os.path.join(folder, "CAPTURE", captures[0]))
    # Channel 0's key-off, the first write of every tick. The writes stamped
    # 0 are the registers as the capture found them at its start.
    ticks = [ms for ms, bank, reg, value in events
             if ms > 0 and bank == 0 and reg == KEY_CHANNEL0 and value and not value & 0x20]
    sessions, begin, end, _, _, calls = (int(x) for x in st["session"])
    if not check(sessions == 1 and len(ticks) > 100, "%s: %d ticks in the capture" % (label, len(ticks))):
        return

    # Every tick of the session is in the capture: as many as the interrupts
    # the BIOS handler got a share of (23863 of every 65536), less the first.
    interrupts = calls * 65536 / 23863
    check(abs(len(ticks) + 1 - interrupts) <= 6,
          "%s: the capture holds the session's ticks (%d, and about %.0f interrupts for %d BIOS ticks)"
          % (label, len(ticks), interrupts, calls))

    # No interrupt lost: one tick for every 20 ms of the capture's own clock.
    span = ticks[-1] - ticks[0]
    lost = round(span / TICK_MS) + 1 - len(ticks)
    check(lost == 0, "%s: no timer interrupt lost (%d ticks in %d ms, %d missing)"
          % (label, len(ticks), span, lost))

    # The BIOS clock keeps its 18.2 Hz while the player plays.
    seconds = (span + TICK_MS) / 1000
    rate = calls / seconds
    check(abs(rate / BIOS_HZ - 1) < 0.015, "%s: BIOS clock at %.2f Hz during play (%.4f expected; %d ticks "
          "in %.2f s)" % (label, rate, BIOS_HZ, calls, seconds))

    # Each tick on the 20 ms grid (the capture's stamps are whole ms).
    offsets = sorted(t - k * TICK_MS for k, t in enumerate(ticks))
    phase = offsets[len(offsets) // 2]
    off_grid = [(k, t - k * TICK_MS - phase) for k, t in enumerate(ticks)]
    worst = max(abs(d) for _, d in off_grid)
    late = [(k, round(d, 1)) for k, d in off_grid if abs(d) > args.grid_ms]
    print("%s: worst tick %.1f ms off the 20 ms grid" % (label, worst))
    if args.grid_ms:
        check(not late, "%s: no tick more than %g ms off the 20 ms grid (%d are: %s)"
              % (label, args.grid_ms, len(late), late[:10]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=["errors", "play", "clock", "reglog", "capture"])
    p.add_argument("--dosbox", required=True)
    p.add_argument("--bin", required=True, help="folder of VELDA.EXE and VREGLOG.EXE")
    p.add_argument("--helpers", help="folder of KEYFEED.EXE and PCSTATE.EXE")
    p.add_argument("--work", required=True)
    p.add_argument("--examples")
    p.add_argument("--compose")
    p.add_argument("--render")
    p.add_argument("--cycles", type=int, default=3000, help="capture: DOSBox's fixed CPU speed")
    p.add_argument("--grid-ms", type=float, default=0,
                   help="capture: how far off the 20 ms grid a tick may be (0: not checked)")
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    args.work = os.path.abspath(args.work)
    {"errors": case_errors, "play": case_play, "clock": case_clock, "reglog": case_reglog,
     "capture": case_capture}[args.case](args)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
