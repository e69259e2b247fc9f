#!/usr/bin/env bash
# Measures the live players, velda and velda-play, on this machine:
#  1. the CPU they use while playing: percent of one core over 10 s of play,
#     in a terminal (tmux; key loop and screen redraws running) and with no
#     terminal at all, and the wake-ups a second of the main thread (the key
#     loop) and of all threads (SDL's audio thread included);
#  2. the time from a key to its effect in the audio: "-" typed into the
#     player's terminal (a pseudo-terminal of this script's own, so no
#     terminal multiplexer stands between), found in the audio stream by
#     comparing it with the offline render of the same module.
# The audio goes through SDL's disk driver, which writes the stream in real
# time, so no sound card is needed. Prints figures; asserts nothing. Pin it
# to one core: taskset -c N bench/live_cpu.sh BUILD_DIR.
#
#   bench/live_cpu.sh BUILD_DIR [MODULE]
#
# BUILD_DIR holds velda, velda-play and velda-render. The key's time is the
# stream time from the frames handed to SDL when the key is written into the
# terminal to the first changed sample: the key is sent just after the disk
# driver's file has grown, which is just after SDL has been handed a buffer,
# the worst moment for a key. SDL writes that file through stdio, whose
# buffer would hold back what was handed; a small preloaded shim (built here
# with cc) makes the files it opens unbuffered. Under one buffer (5.3 ms at 48 kHz) means the
# effect is in the first buffer SDL asks for after the key, which comes at
# most one buffer's time later. A real device adds
# SDL's own buffer (two periods with ALSA: 10.7 ms at 48 kHz) and whatever
# the sound server keeps.
set -euo pipefail
build=${1:?usage: bench/live_cpu.sh BUILD_DIR [MODULE]}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
module=${2:-$here/examples/demo.vdm}
module=$(cd "$(dirname "$module")" && pwd)/$(basename "$module")
render=$build/velda-render
rate=48000
work=$(mktemp -d)
sock=$work/tmux.sock
cleanup() { tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
cp "$module" "$work/m.vdm"
. "$(dirname "$0")/player_probe.sh"

echo "module: $module"
echo "machine: $(nproc) cores to run on, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
for program in "velda m.vdm" "velda-play m.vdm --loops 100"; do
  name=${program%% *}
  printf '%-11s in a terminal (tmux):  ' "$name,"
  # shellcheck disable=SC2086
  start_in_tmux 100 30 "$build/"$program
  measure_cpu "$(cat "$work/pid")"
  stop_tmux
  printf '%-11s no terminal:           ' "$name,"
  # shellcheck disable=SC2086
  (cd "$work" && exec env SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=b.f32 "$build/"$program </dev/null >/dev/null 2>&1) &
  pid=$!
  measure_cpu "$pid"
  kill -TERM "$pid"; wait "$pid" || true
done
echo

"$render" "$work/m.vdm" -o "$work/offline.wav" --rate $rate --channels 1 --float --live-resampler --seconds 8 -q >/dev/null
cat > "$work/unbuffered.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
typedef FILE* (*open_fn)(const char*, const char*);
static FILE* unbuffered(FILE* f) { if (f) setvbuf(f, NULL, _IONBF, 0); return f; }
FILE* fopen(const char* path, const char* mode) {
  return unbuffered(((open_fn)dlsym(RTLD_NEXT, "fopen"))(path, mode));
}
FILE* fopen64(const char* path, const char* mode) {
  return unbuffered(((open_fn)dlsym(RTLD_NEXT, "fopen64"))(path, mode));
}
C
cc -shared -fPIC -O2 -o "$work/unbuffered.so" "$work/unbuffered.c" -ldl

echo "Key to the first affected sample handed to SDL (\"-\" at 1.5 to 2 s into the stream):"
python3 - "$build" "$work" $rate <<'EOF'
import array, os, pty, random, struct, sys, threading, time
build, work, rate = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(os.path.join(work, "offline.wav"), "rb").read()
pos = 12
while data[pos:pos + 4] != b"data":
    pos += 8 + struct.unpack("<I", data[pos + 4:pos + 8])[0]
offline = array.array("f"); offline.frombytes(data[pos + 8:])

def frames(path):
    try:
        return os.stat(path).st_size // 4
    except FileNotFoundError:
        return 0

def trial(argv, stop_key):
    audio = os.path.join(work, "k.f32")
    if os.path.exists(audio):
        os.remove(audio)
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=audio, LANG="C.UTF-8", TERM="xterm",
               LD_PRELOAD=os.path.join(work, "unbuffered.so"))
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.execve(argv[0], argv, env)
    def drain():
        try:
            while os.read(fd, 65536):
                pass
        except OSError:
            pass
    threading.Thread(target=drain, daemon=True).start()
    while frames(audio) < rate * 3 // 2:
        time.sleep(0.001)
    time.sleep(random.random() * 0.5)
    # Just after SDL has been handed a buffer.
    written = frames(audio)
    while frames(audio) == written:
        time.sleep(0.0002)
    written = frames(audio)
    os.write(fd, b"-")
    time.sleep(0.3)
    os.write(fd, stop_key)
    os.waitpid(pid, 0)
    live = array.array("f"); live.frombytes(open(audio, "rb").read())
    lz = lambda a: next(i for i, x in enumerate(a) if x != 0.0)
    lead = lz(live) - lz(offline)
    first = next((i for i in range(min(len(live) - lead, len(offline))) if live[i + lead] != offline[i]), None)
    if first is None:
        return None
    return 1000.0 * (first - (written - lead)) / rate

for name, argv, stop_key in (("velda", [os.path.join(build, "velda"), "m.vdm"], b"\x1b"),
                             ("velda-play", [os.path.join(build, "velda-play"), "m.vdm", "--loops", "100"], b"q")):
    times = [trial(argv, stop_key) for _ in range(7)]
    found = sorted(t for t in times if t is not None)
    shown = " ".join("%.1f" % t if t is not None else "-" for t in times)
    if found:
        print("  %-11s %s ms; median %.1f ms, most %.1f ms" % (name + ":", shown, found[len(found) // 2], found[-1]))
    else:
        print("  %-11s no change found" % (name + ":"))
EOF
