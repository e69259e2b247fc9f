#!/usr/bin/env bash
# Measures velda, the live player, on this machine:
#  1. the CPU it uses while playing: percent of one core over 10 s of play,
#     in a terminal (tmux; key loop and status redraws running) and with no
#     terminal at all;
#  2. the time from a key to its effect in the audio: "-" typed 64 times
#     (volume 0), found in the audio stream by comparing it with the offline
#     render of the same module.
# The audio goes through SDL's disk driver, which writes the stream in real
# time, so no sound card is needed. Prints figures; asserts nothing.
#
#   bench/live_cpu.sh BUILD_DIR [MODULE]
#
# BUILD_DIR holds velda and velda-render. The latency measured is from the
# keystroke entering the terminal to the first changed sample in the stream
# the device is given, taken against how much of the stream had been written
# when the key was sent; a real device adds its own buffer (1024 frames, about
# 21 ms at 48 kHz, plus whatever the sound server keeps).
set -euo pipefail
build=${1:?usage: bench/live_cpu.sh BUILD_DIR [MODULE]}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
module=${2:-$here/examples/demo.vdm}
module=$(cd "$(dirname "$module")" && pwd)/$(basename "$module")
velda=$build/velda
render=$build/velda-render
rate=48000
work=$(mktemp -d)
sock=$work/tmux.sock
cleanup() { tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
cp "$module" "$work/m.vdm"
hz=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Times the main thread (the key loop) went to sleep: its wake-ups.
wakeups() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$1/task/$1/status"; }

# Starts velda in a detached tmux pane; its pid goes to $work/pid.
start_in_tmux() {
  local audio=$1
  rm -f "$work/pid" "$audio"
  tmux -S "$sock" -f /dev/null new-session -d -x 100 -y 10 \
    "cd '$work' && sh -c 'echo \$\$ > pid; exec env SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$audio $velda m.vdm'; sleep 600"
  for _ in $(seq 100); do [ -s "$work/pid" ] && break; sleep 0.05; done
  sleep 0.5
}

stop_tmux() {
  tmux -S "$sock" send-keys -t 0 Escape
  sleep 0.5
  tmux -S "$sock" kill-server 2>/dev/null || true
}

measure_cpu() {
  local pid=$1 t0 t1 w0 w1 k0 k1
  sleep 1
  t0=$(cpu_ticks "$pid"); k0=$(wakeups "$pid"); w0=$(date +%s.%N)
  sleep 10
  t1=$(cpu_ticks "$pid"); k1=$(wakeups "$pid"); w1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v s="$w0" -v e="$w1" -v hz="$hz" -v k0="$k0" -v k1="$k1" \
    'BEGIN { printf "%.2f%% of one core (%.2f s of CPU in %.2f s), key loop woke %.0f times a second\n",
             100 * (b - a) / hz / (e - s), (b - a) / hz, e - s, (k1 - k0) / (e - s) }'
}

echo "velda: $velda"
echo "module: $module"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo

printf 'CPU, in a terminal (tmux):   '
start_in_tmux "$work/a.f32"
measure_cpu "$(cat "$work/pid")"
stop_tmux

printf 'CPU, no terminal:            '
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/b.f32" "$velda" "$work/m.vdm" </dev/null >/dev/null 2>&1 &
pid=$!
measure_cpu "$pid"
kill -TERM "$pid"; wait "$pid" || true
echo

"$render" "$work/m.vdm" -o "$work/offline.wav" --rate $rate --channels 1 --float --seconds 8 -q >/dev/null

echo "Key to audio (\"-\" x64 at about 2 s into the stream):"
for trial in 1 2 3 4 5; do
  start_in_tmux "$work/k.f32"
  # Wait until about two seconds of the stream are written, then type.
  while [ "$(stat -c %s "$work/k.f32" 2>/dev/null || echo 0)" -lt $((rate * 4 * 2)) ]; do sleep 0.01; done
  sleep 0.$((RANDOM % 20))
  written=$(( $(stat -c %s "$work/k.f32") / 4 ))
  keys=(); for _ in $(seq 64); do keys+=(-); done
  tmux -S "$sock" send-keys -t 0 "${keys[@]}"
  sleep 1
  stop_tmux
  python3 - "$work/k.f32" "$work/offline.wav" "$written" $rate "$trial" <<'EOF'
import array, struct, sys
live_path, wav_path, written, rate, trial = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
live = array.array("f"); live.frombytes(open(live_path, "rb").read())
data = open(wav_path, "rb").read()
pos = 12
while data[pos:pos + 4] != b"data":
    pos += 8 + struct.unpack("<I", data[pos + 4:pos + 8])[0]
off = array.array("f"); off.frombytes(data[pos + 8:])
lz = lambda a: next(i for i, x in enumerate(a) if x != 0.0)
lead = lz(live) - lz(off)
first = next((i for i in range(len(live) - lead) if i < len(off) and live[i + lead] != off[i]), None)
if first is None:
    print("  trial %s: no change found" % trial)
else:
    key = written - lead
    print("  trial %s: key sent at stream frame %d, first changed frame %d: %.1f ms" %
          (trial, key, first, 1000.0 * (first - key) / rate))
EOF
done
