#!/usr/bin/env bash
# Measures velda-play against velda on this machine, both in a terminal
# (tmux) playing the same module through SDL's disk driver (which writes the
# stream in real time, so no sound card is needed):
#   - the CPU used: percent of one core over 10 s of play;
#   - wake-ups a second: the times the main thread (the key loop, which
#     draws the screen) went to sleep, and those of all its threads (the
#     audio thread's included).
# velda-play runs with its full screen at 80x24 and at 160x50, and with no
# terminal at all (no screen drawn: what the sound and the meters' levels
# cost alone). Prints figures; asserts nothing.
#
#   bench/play_cpu.sh BUILD_DIR [MODULE]
set -euo pipefail
build=${1:?usage: bench/play_cpu.sh BUILD_DIR [MODULE]}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
module=${2:-$here/examples/demo.vdm}
module=$(cd "$(dirname "$module")" && pwd)/$(basename "$module")
work=$(mktemp -d)
sock=$work/tmux.sock
cleanup() { tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
cp "$module" "$work/m.vdm"
. "$(dirname "$0")/player_probe.sh"

echo "module: $module"
echo "machine: $(nproc) cores to run on, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
printf 'velda,      100x10:  '
start_in_tmux 100 10 "$build/velda" m.vdm
measure_cpu "$(cat "$work/pid")"
stop_tmux
for size in 80x24 160x50; do
  printf 'velda-play, %-7s  ' "$size:"
  start_in_tmux "${size%x*}" "${size#*x}" "$build/velda-play" m.vdm --loops 100
  measure_cpu "$(cat "$work/pid")"
  stop_tmux
done
printf 'velda-play, no terminal:  '
(cd "$work" && exec env SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=b.f32 "$build/velda-play" m.vdm --loops 100 </dev/null >/dev/null 2>&1) &
pid=$!
measure_cpu "$pid"
kill -TERM "$pid"; wait "$pid" || true
