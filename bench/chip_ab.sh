#!/usr/bin/env bash
# Compares two versions of the chip on chip_bench's dense stream, both built
# into one program and run in turn (see chip_ab.cpp): on a machine whose speed
# drifts, the ratio of the two is steadier than separate runs.
#
#   bench/chip_ab.sh A B [CHUNK] [ROUNDS] [TAP]
#
# A and B: git revisions of this repository, or WORKTREE for the chip/ folder
# as it stands now. CHUNK: samples a generate() call (default: whole
# stretches); ROUNDS (default 20); TAP 1 for the level tap. Pin it:
#   taskset -c 10 bench/chip_ab.sh main WORKTREE
# Exits 1 when the two render different output.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
a=${1:?usage: bench/chip_ab.sh A B [CHUNK] [ROUNDS] [TAP]}
b=${2:?usage: bench/chip_ab.sh A B [CHUNK] [ROUNDS] [TAP]}
chunk=${3:-4294967295}
rounds=${4:-20}
tap=${5:-0}
cxx=${CXX:-g++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build_side() {  # side revision
  local side=$1 rev=$2 src=$work/src-$1
  if [ "$rev" = WORKTREE ]; then
    src=$here
  else
    mkdir -p "$src"
    git -C "$here" archive "$rev" chip | tar -x -C "$src"
  fi
  mkdir -p "$work/obj-$side"
  for f in "$src"/chip/*.cpp; do
    "$cxx" -std=c++17 -O2 -DNDEBUG -Dvelda=velda_ab_$side -I"$src" -c "$f" \
      -o "$work/obj-$side/$(basename "$f" .cpp).o" &
  done
  "$cxx" -std=c++17 -O2 -DNDEBUG -Dvelda=velda_ab_$side -DCHIP_AB_SIDE=chip_ab_$side -I"$src" \
    -c "$here/bench/chip_ab_side.cpp" -o "$work/obj-$side/side.o" &
  wait
}
build_side a "$a"
build_side b "$b"
"$cxx" -std=c++17 -O2 -o "$work/chip_ab" "$here/bench/chip_ab.cpp" "$work"/obj-a/*.o "$work"/obj-b/*.o
echo "A = $a, B = $b, calls of $( [ "$chunk" = 4294967295 ] && echo "whole stretches" || echo "$chunk samples")$( [ "$tap" = 1 ] && echo ", level tap")"
"$work/chip_ab" "$chunk" "$rounds" "$tap"
