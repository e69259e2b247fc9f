#!/usr/bin/env python3
"""The bad-input table, run against one of the programs.

    badinput.py [--sampled] velda|velda-render|velda-info BINARY EXAMPLES_DIR

--sampled takes the truncations past the first 1024 bytes at a stride (for
the sanitizer build, where a run costs ten times as much; the full sweep runs
in the ordinary build, and the library's own sweep runs in both).

Each row is an input (or an output path) that a user or a file could give.
A row that cannot be done must end with a clear message that names the file,
a non-zero exit status and nothing left behind; a row the player accepts must
play without a fault. Every run is bounded by a timeout, and any sanitizer
report fails the row. Exit status 77 (skipped) when BINARY does not exist.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
TIMEOUT = 60

REASONS = {
    # velda-render tells every input kind by its content, so it names them all.
    "magic": ("does not begin with", "not a module, VGM, VGZ, DRO or chip log"),
    "version": "unsupported module version",
    "no_orders": "the order list is empty",
    "jump_range": "points at or past the order count",
    "jump_cycle": "form a cycle",
    "pattern": "has no pattern table entry",
}

def has_reason(text, reason):
    return any(r in text for r in (reason if isinstance(reason, tuple) else (reason,)))


# ------------------------------------------------------------ module fixtures


def module(flags=0x05, description=None, instruments=((1, bytes(range(1, 12))),),
           orders=(0,), patterns=None, version=0x10, magic=b"RAD ", table_entries=None):
    """A module image. `patterns` is a list of pattern data (bytes) or None for
    an entry of 0; the pattern table gets `table_entries` entries (default:
    one per pattern)."""
    if patterns is None:
        # Line 0: channel 0 plays C-4 with instrument 1; line 8: last record,
        # channel 0 is keyed off.
        patterns = [bytes([0x00, 0x80, 0x4C, 0x10, 0x88, 0x80, 0x0F, 0x00])]
    head = bytearray(magic + b"VELDA test  "[: 16 - len(magic)])
    head += bytes([version, flags | (0x80 if description is not None else 0)])
    if description is not None:
        head += description + b"\0"
    for number, data in instruments:
        head += bytes([number]) + data
    head += b"\0"
    head += bytes([len(orders)]) + bytes(orders)
    count = len(patterns) if table_entries is None else table_entries
    table_at = len(head)
    data_at = table_at + 2 * count
    table = bytearray()
    body = bytearray()
    for i in range(count):
        p = patterns[i] if i < len(patterns) else None
        if p is None:
            table += b"\0\0"
        else:
            table += (data_at + len(body)).to_bytes(2, "little")
            body += p
    return bytes(head + table + body)


def inputs(tmp, examples):
    """(name, path, accepted, reason) for every input row."""
    def put(name, data):
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    rows = []
    rows.append(("missing file", os.path.join(tmp, "no-such-module.vdm"), False, None))
    d = os.path.join(tmp, "a-folder.vdm")
    os.mkdir(d)
    rows.append(("a directory", d, False, None))
    rows.append(("empty file", put("empty.vdm", b""), False, None))
    rows.append(("unreadable file", put("unreadable.vdm", module()), False, None))
    # The engine addresses the first 65,536 bytes and plays them; the rest of
    # the file is never read.
    big = bytearray(module())
    big += bytes(70000 - len(big))
    rows.append(("file of 70,000 bytes", put("big.vdm", bytes(big)), True, None))
    rows.append(("file of exactly 65,536 bytes", put("big64k.vdm", bytes(big[:65536])), True, None))
    rows.append(("bad magic", put("magic.vdm", module(magic=b"RAD!")), False, REASONS["magic"]))
    rows.append(("bad version", put("version.vdm", module(version=0x11)), False, REASONS["version"]))
    rows.append(("order count 0", put("orders0.vdm", module(orders=())), False, REASONS["no_orders"]))
    rows.append(("jump cycle", put("cycle.vdm", module(orders=(0x81, 0x80))), False, REASONS["jump_cycle"]))
    rows.append(("jump to the order count", put("jump-at.vdm", module(orders=(0, 0x82))), False,
                 REASONS["jump_range"]))
    rows.append(("jump past the order count", put("jump-past.vdm", module(orders=(0x85, 0))), False,
                 REASONS["jump_range"]))
    rows.append(("pattern without a table entry", put("pattern.vdm", module(orders=(0, 3), patterns=[None])), False,
                 REASONS["pattern"]))
    high_channels = bytes([0x00, 0x09, 0x4C, 0x10, 0x7F, 0x4C, 0x10, 0x88, 0x4C, 0x10, 0x80 | 0x08, 0x4C, 0x10])
    rows.append(("channels above 8", put("channels.vdm", module(patterns=[high_channels])), True, None))
    rows.append(("instrument records above 31",
                 put("instruments.vdm", module(instruments=((32, bytes(11)), (255, bytes(11)),
                                                            (1, bytes(range(1, 12)))))), True, None))
    rows.append(("slow timer, jumps and an empty pattern",
                 put("jumps.vdm", module(flags=0x43, orders=(0, 0x83, 1, 0x80),
                                         patterns=[None, None])), True, None))
    return rows


def truncations(tmp, examples, every_after=None):
    """Every prefix of every bundled module, the whole file included. With
    `every_after` (a length), the prefixes longer than that are taken at a
    stride of 13 bytes (the whole file always)."""
    out = []
    folder = os.path.join(tmp, "prefixes")
    os.mkdir(folder)
    for name in sorted(os.listdir(examples)):
        if not name.endswith(".vdm"):
            continue
        data = open(os.path.join(examples, name), "rb").read()
        for n in range(1, len(data) + 1):
            if every_after and n > every_after and n % 13 and n != len(data):
                continue
            path = os.path.join(folder, "%s-%05d.vdm" % (name[:-4], n))
            with open(path, "wb") as f:
                f.write(data[:n])
            out.append(path)
    return out


# ------------------------------------------------------------ running


class Result:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err


def as_nobody():
    """A prefix that runs a command as an unprivileged user, when we are root."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv"):
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    return ["runuser", "-u", "nobody", "--"]


def run(cmd, timeout=TIMEOUT, env=None, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL):
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run(cmd, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=e, timeout=timeout)
    return Result(p.returncode, (p.stdout or b"").decode("utf-8", "replace"),
                  p.stderr.decode("utf-8", "replace"))


class Table:
    def __init__(self):
        self.failures = []
        self.count = 0

    def check(self, row, ok, why, result=None):
        self.count += 1
        if not ok:
            text = "FAIL %s: %s" % (row, why)
            if result is not None:
                text += "\n  exit %s\n  stdout: %s\n  stderr: %s" % (result.rc, result.out[-600:], result.err[-1500:])
            self.failures.append(text)
            print(text)

    def clean(self, row, result):
        faults = ("Sanitizer", "runtime error", "Segmentation", "core dumped", "terminate called")
        bad = [f for f in faults if f in result.err or f in result.out]
        self.check(row, not bad, "fault reported: %s" % bad, result)


def folder_entries(folder):
    return sorted(os.listdir(folder))


def prepare_unreadable(rows):
    prefix = as_nobody()
    for name, path, _, _ in rows:
        if name == "unreadable file":
            os.chmod(path, 0)
    return prefix


# ------------------------------------------------------------ velda-render


def test_render(binary, tmp, examples, t):
    rows = inputs(tmp, examples)
    nobody = prepare_unreadable(rows)
    out_dir = os.path.join(tmp, "out")
    os.mkdir(out_dir)
    os.chmod(tmp, 0o755)
    os.chmod(out_dir, 0o777)
    for name, path, accepted, reason in rows:
        out = os.path.join(out_dir, "out.wav")
        prefix = nobody if name == "unreadable file" else []
        r = run(prefix + [binary, "-q", "--ticks", "200", "-o", out, path])
        t.clean(name, r)
        if accepted:
            t.check(name, r.rc == 0, "exit status %d, expected 0" % r.rc, r)
            t.check(name, os.path.isfile(out) and os.path.getsize(out) > 44, "no audio file written", r)
        else:
            t.check(name, r.rc != 0, "exit status 0 for an input that cannot be played", r)
            t.check(name, path in r.err, "the message does not name the file", r)
            if reason:
                t.check(name, has_reason(r.err, reason), "the message does not give the reason %r" % (reason,), r)
        left = [f for f in folder_entries(out_dir) if f != "out.wav" or not accepted]
        t.check(name, not left, "left in the output folder: %s" % left, r)
        if os.path.exists(out):
            os.unlink(out)

    good = os.path.join(examples, "tiny.vdm")
    # Output paths that cannot be written.
    missing = os.path.join(tmp, "no-such-folder", "out.wav")
    r = run([binary, "-q", "-o", missing, good])
    t.clean("output in a missing folder", r)
    t.check("output in a missing folder", r.rc != 0 and missing in r.err,
            "expected a non-zero exit naming %s" % missing, r)
    t.check("output in a missing folder", not os.path.exists(os.path.dirname(missing)), "the folder was made", r)
    for fmt in ("wav", "flac", "vgm", "log", "regs"):
        r = run([binary, "-q", "--ticks", "300", "--format", fmt, "-o", "/dev/full", good])
        row = "output on a full device (%s)" % fmt
        t.clean(row, r)
        t.check(row, r.rc != 0 and "/dev/full" in r.err, "expected a non-zero exit naming /dev/full", r)
    r = run([binary, "-q", "--ticks", "300", "--format", "regs", "-o", "-", good], stdout=open("/dev/full", "wb"))
    t.clean("standard output on a full device", r)
    t.check("standard output on a full device", r.rc != 0 and "standard output" in r.err,
            "expected a non-zero exit saying standard output", r)
    full_disk(binary, tmp, good, t)

    # Every truncation of every bundled module, in one batch: each prefix is
    # refused with a reason, or plays 5000 ticks. The outputs are links to
    # /dev/null, which velda-render writes directly, so that the batch writes
    # nothing to disk.
    prefixes = truncations(tmp, examples, every_after=1024 if SAMPLED else None)
    sweep = os.path.join(tmp, "sweep")
    os.mkdir(sweep)
    for p in prefixes:
        os.symlink("/dev/null", os.path.join(sweep, os.path.basename(p)[:-4] + ".regs"))
    r = run([binary, "-q", "--ticks", "5000", "--format", "regs", "-o", sweep + "/"] + prefixes, timeout=900)
    t.clean("truncations", r)
    lines = [l for l in r.err.splitlines() if l.strip()]
    refused = {}
    for l in lines:
        head = "velda-render: "
        ok = l.startswith(head) and ": " in l[len(head):]
        t.check("truncations", ok, "unexpected line on standard error: %r" % l)
        if ok:
            path, reason = l[len(head):].split(": ", 1)
            refused[path] = reason
    for p in prefixes:
        if p in refused:
            known = any(has_reason(refused[p], x) for x in REASONS.values()) or "too short" in refused[p] or \
                "runs past the end" in refused[p] or "has no end" in refused[p]
            t.check("truncation %s" % os.path.basename(p), known, "unclear reason %r" % refused[p])
    t.check("truncations", set(refused) <= set(prefixes), "messages for files not given")
    t.check("truncations", r.rc == (1 if refused else 0), "exit status %d with %d refused" % (r.rc, len(refused)), r)
    whole = [p for p in prefixes if os.path.getsize(p) == os.path.getsize(
        os.path.join(examples, os.path.basename(p).rsplit("-", 1)[0] + ".vdm"))]
    t.check("truncations", whole and not any(p in refused for p in whole), "a whole bundled module was refused")
    print("truncations: %d prefixes, %d refused, %d played 5000 ticks" %
          (len(prefixes), len(refused), len(prefixes) - len(refused)))
    return refused


def full_disk(binary, tmp, good, t):
    """A render that does not fit on a small file system: refused, nothing
    left behind, and the file that was there before is kept."""
    mnt = os.path.join(tmp, "small")
    os.mkdir(mnt)
    script = (
        'mount -t tmpfs -o size=64k velda-full "$1" || exit 90\n'
        'printf before > "$1/out.wav"\n'
        '"$2" -q -f --ticks 400 -o "$1/out.wav" "$3"; rc=$?\n'
        'echo "rc=$rc"; ls -a "$1"; cat "$1/out.wav"; echo\n'
    )
    try:
        r = run(["unshare", "-m", "sh", "-c", script, "sh", mnt, binary, good])
    except FileNotFoundError:
        print("skipped: output on a full file system (no unshare)")
        return
    if r.rc == 90 or "rc=" not in r.out:
        print("skipped: output on a full file system (cannot mount a tmpfs here)")
        return
    row = "output on a full file system"
    t.clean(row, r)
    rc = int(r.out.split("rc=")[1].split()[0])
    names = [n for n in r.out.split("rc=")[1].split()[1:] if n not in (".", "..")]
    t.check(row, rc != 0, "exit status 0", r)
    t.check(row, "out.wav" in r.err, "the message does not name the file", r)
    t.check(row, names[:1] == ["out.wav"] and len([n for n in names if n != "before"]) == 1,
            "left on the file system: %s" % names, r)
    t.check(row, "before" in r.out, "the file that was there was changed", r)


# ------------------------------------------------------------ velda-info


def test_info(binary, tmp, examples, t):
    rows = inputs(tmp, examples)
    nobody = prepare_unreadable(rows)
    os.chmod(tmp, 0o755)
    for name, path, accepted, reason in rows:
        prefix = nobody if name == "unreadable file" else []
        r = run(prefix + [binary, path])
        t.clean(name, r)
        if accepted:
            t.check(name, r.rc == 0 and r.out.strip(), "expected exit 0 and a report", r)
        else:
            t.check(name, r.rc != 0, "exit status 0 for an input that cannot be played", r)
            t.check(name, path in r.err, "the message does not name the file", r)
            if reason:
                t.check(name, has_reason(r.err, reason), "the message does not give the reason %r" % (reason,), r)
        r = run(prefix + [binary, "--json", path])
        t.clean(name + " (json)", r)
        t.check(name + " (json)", (r.rc == 0) == accepted, "exit status %d" % r.rc, r)

    good = os.path.join(examples, "demo.vdm")
    r = run([binary, good], stdout=open("/dev/full", "wb"))
    t.clean("standard output on a full device", r)
    t.check("standard output on a full device", r.rc != 0 and "standard output" in r.err,
            "expected a non-zero exit saying standard output", r)

    prefixes = truncations(tmp, examples, every_after=1024 if SAMPLED else None)
    r = run([binary] + prefixes, timeout=900, stdout=subprocess.DEVNULL)
    t.clean("truncations", r)
    refused = [l for l in r.err.splitlines() if l.strip()]
    t.check("truncations", all(l.startswith("velda-info: ") and ": " in l[12:] for l in refused),
            "unexpected lines on standard error", r)
    t.check("truncations", r.rc == (1 if refused else 0), "exit status %d" % r.rc, r)
    print("truncations: %d prefixes, %d refused" % (len(prefixes), len(refused)))


# ------------------------------------------------------------ velda


def play_briefly(cmd, env, timeout=TIMEOUT):
    """Starts the live player; when it has printed its timer-mode line (it is
    playing) or has ended by itself, it is ended with SIGTERM if still
    running. "hung" when it does neither within the timeout."""
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = bytearray()
    deadline = time.time() + timeout
    fd = p.stdout.fileno()
    while b"Timer mode" not in out and time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.time()))
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        out += chunk
    if p.poll() is None:
        if b"Timer mode" in out:
            time.sleep(0.1)  # let it play a few ticks
        p.send_signal(signal.SIGTERM)
    try:
        rest, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        rest, err = p.communicate()
        return Result("hung", (out + rest).decode("utf-8", "replace"), err.decode("utf-8", "replace"))
    return Result(p.returncode, (out + rest).decode("utf-8", "replace"), err.decode("utf-8", "replace"))


def test_velda(binary, tmp, examples, t):
    rows = inputs(tmp, examples)
    nobody = prepare_unreadable(rows)
    os.chmod(tmp, 0o777)
    audio = os.path.join(tmp, "audio.raw")
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=audio)
    banner = "VELDA v1.1"
    for name, path, accepted, reason in rows:
        prefix = nobody if name == "unreadable file" else []
        r = play_briefly(prefix + [binary, path], env)
        t.clean(name, r)
        if accepted:
            t.check(name, r.rc == 128 + signal.SIGTERM, "expected to play until SIGTERM (exit 143)", r)
            t.check(name, "Timer mode" in r.out, "no timer-mode line", r)
        else:
            t.check(name, r.rc == 1, "exit status %s, expected 1" % r.rc, r)
            t.check(name, r.out.startswith(banner), "no banner line", r)
            t.check(name, "error:" in r.out and path in r.out, "no error naming the file", r)
            if reason:
                t.check(name, has_reason(r.out, reason), "the message does not give the reason %r" % (reason,), r)

    # The audio device cannot be opened.
    good = os.path.join(examples, "tiny.vdm")
    bad_env = dict(env, SDL_DISKAUDIOFILE=os.path.join(tmp, "no-such-folder", "audio.raw"))
    for row, e in (("audio output in a missing folder", bad_env),
                   ("no audio driver", dict(env, SDL_AUDIODRIVER="no-such-driver"))):
        r = play_briefly([binary, good], e)
        t.clean(row, r)
        t.check(row, r.rc == 1 and r.out.startswith(banner) and "error:" in r.out,
                "expected exit 1 with the banner and an error", r)

    # The audio device fails during play: its writes to a full device fail.
    row = "audio device failing during play"
    r = play_briefly([binary, good], dict(env, SDL_DISKAUDIOFILE="/dev/full"))
    t.clean(row, r)
    t.check(row, r.rc == 1 and "Timer mode" in r.out and "error:" in r.out.split("Timer mode", 1)[1],
            "expected play, then an error and exit 1", r)

    # Truncations: refused with the reason (exit 1), or playing. Each live
    # start costs a process with an audio device, so past the first 1024
    # bytes (the header, instruments, order list and pattern table of every
    # bundled module, where the refusals are) the prefixes are taken at a
    # stride; velda-render and velda-info take every one.
    prefixes = truncations(tmp, examples, every_after=1024)
    played = []
    lock = threading.Lock()
    work = list(prefixes)

    def worker():
        while True:
            with lock:
                if not work:
                    return
                path = work.pop()
            r = play_briefly([binary, path], env)
            row = "truncation %s" % os.path.basename(path)
            with lock:
                t.clean(row, r)
                if "Timer mode" in r.out:
                    played.append(path)
                    t.check(row, r.rc == 128 + signal.SIGTERM, "exit status %s after play" % r.rc, r)
                else:
                    t.check(row, r.rc == 1 and "error: cannot play file (%s): " % path in r.out,
                            "neither played nor refused with a reason", r)

    threads = [threading.Thread(target=worker) for _ in range(max(2, 2 * (os.cpu_count() or 1)))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    print("truncations: %d prefixes, %d played (until SIGTERM), %d refused" %
          (len(prefixes), len(played), len(prefixes) - len(played)))


SAMPLED = False


def main():
    global SAMPLED
    args = sys.argv[1:]
    if args[:1] == ["--sampled"]:
        SAMPLED = True
        args = args[1:]
    if len(args) != 3:
        print(__doc__)
        return 2
    program, binary, examples = args
    if not binary or not os.path.exists(binary):
        print("skipped: %s is not built" % program)
        return SKIP
    tests = {"velda-render": test_render, "velda-info": test_info, "velda": test_velda}
    tmp = tempfile.mkdtemp(prefix="velda-badinput-")
    t = Table()
    try:
        tests[program](os.path.abspath(binary), tmp, os.path.abspath(examples), t)
    finally:
        for root, dirs, _ in os.walk(tmp):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(tmp, ignore_errors=True)
    print("%s: %d checks, %d failed" % (program, t.count, len(t.failures)))
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
