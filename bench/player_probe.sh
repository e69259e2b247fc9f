# Shared by the live players' benches (live_cpu.sh, play_cpu.sh), sourced:
# a player started in a tmux pane of its own, and its CPU time and sleeps
# read from /proc. The sourcing script sets $work (a scratch folder holding
# the module) and $sock (the tmux server's socket).

# CPU time in nanoseconds, of all the process's threads, from the
# scheduler's own count (/proc/PID/task/*/schedstat), not the clock ticks
# of /proc/PID/stat, whose 10 ms steps were a tenth of a point of a core
# over the 10 s measured.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%.0f\n", s}'; }
main_sleeps() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$1/task/$1/status"; }
all_sleeps() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }

# start_in_tmux WIDTH HEIGHT PROGRAM [ARGS...]: starts the program in a
# detached tmux pane of that size, playing through SDL's disk driver into
# $work/a.f32; its pid goes to $work/pid.
start_in_tmux() {
  local width=$1 height=$2; shift 2
  rm -f "$work/pid" "$work/a.f32"
  tmux -S "$sock" -f /dev/null new-session -d -x "$width" -y "$height" \
    "cd '$work' && sh -c 'echo \$\$ > pid; exec env LANG=C.UTF-8 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=a.f32 \"\$@\"' sh $*; sleep 600"
  for _ in $(seq 100); do [ -s "$work/pid" ] && break; sleep 0.05; done
  sleep 0.5
}

stop_tmux() {
  tmux -S "$sock" send-keys -t 0 Escape
  sleep 0.5
  tmux -S "$sock" kill-server 2>/dev/null || true
}

# measure_cpu PID: after a second to settle, 10 s of the process's CPU and
# sleeps, printed on one line.
measure_cpu() {
  local pid=$1 t0 t1 w0 w1 m0 m1 a0 a1
  sleep 1
  t0=$(cpu_ns "$pid"); m0=$(main_sleeps "$pid"); a0=$(all_sleeps "$pid"); w0=$(date +%s.%N)
  sleep 10
  t1=$(cpu_ns "$pid"); m1=$(main_sleeps "$pid"); a1=$(all_sleeps "$pid"); w1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v s="$w0" -v e="$w1" -v m0="$m0" -v m1="$m1" -v a0="$a0" -v a1="$a1" \
    'BEGIN { d = e - s; printf "%5.2f%% of one core, main thread woke %3.0f/s, all threads %3.0f/s\n",
             100 * (b - a) / 1e9 / d, (m1 - m0) / d, (a1 - a0) / d }'
}
