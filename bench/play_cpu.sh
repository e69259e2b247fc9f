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
hz=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
main_sleeps() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$1/task/$1/status"; }
all_sleeps() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }

# Starts a program in a detached tmux pane of the given size; its pid goes to $work/pid.
start_in_tmux() {
  local width=$1 height=$2; shift 2
  rm -f "$work/pid" "$work/a.f32"
  tmux -S "$sock" -f /dev/null new-session -d -x "$width" -y "$height" \
    "cd '$work' && sh -c 'echo \$\$ > pid; exec env LANG=C.UTF-8 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=a.f32 \"\$@\"' sh $*; sleep 600"
  for _ in $(seq 100); do [ -s "$work/pid" ] && break; sleep 0.05; done
  sleep 1
}

stop_tmux() {
  tmux -S "$sock" send-keys -t 0 Escape
  sleep 0.5
  tmux -S "$sock" kill-server 2>/dev/null || true
}

measure() {
  local pid=$1 t0 t1 w0 w1 m0 m1 a0 a1
  t0=$(cpu_ticks "$pid"); m0=$(main_sleeps "$pid"); a0=$(all_sleeps "$pid"); w0=$(date +%s.%N)
  sleep 10
  t1=$(cpu_ticks "$pid"); m1=$(main_sleeps "$pid"); a1=$(all_sleeps "$pid"); w1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v s="$w0" -v e="$w1" -v hz="$hz" -v m0="$m0" -v m1="$m1" -v a0="$a0" -v a1="$a1" \
    'BEGIN { d = e - s; printf "%5.2f%% of one core, main thread woke %3.0f/s, all threads %3.0f/s\n",
             100 * (b - a) / hz / d, (m1 - m0) / d, (a1 - a0) / d }'
}

echo "module: $module"
echo "machine: $(nproc) cores to run on, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
printf 'velda,      100x10:  '
start_in_tmux 100 10 "$build/velda" m.vdm
measure "$(cat "$work/pid")"
stop_tmux
for size in 80x24 160x50; do
  printf 'velda-play, %-7s  ' "$size:"
  start_in_tmux "${size%x*}" "${size#*x}" "$build/velda-play" m.vdm --loops 100
  measure "$(cat "$work/pid")"
  stop_tmux
done
printf 'velda-play, no terminal:  '
(cd "$work" && exec env SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=b.f32 "$build/velda-play" m.vdm --loops 100 </dev/null >/dev/null 2>&1) &
pid=$!
sleep 1
measure "$pid"
kill -TERM "$pid"; wait "$pid" || true
