#!/usr/bin/env bash
# --quality against size and fidelity: renders MODULE (default the demo) as
# FLAC and as Ogg Vorbis, Opus and MP3 at qualities 0 to 1, and prints each
# file's bit rate and its signal-to-noise ratio against the FLAC.
#   bench/codec_quality.sh [BUILD_DIR] [MODULE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
module=${2:-examples/demo.vdm}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/velda-render" "$module" -q -o "$work/ref.flac"
files=()
for format in ogg opus mp3; do
  for q in 0 0.2 0.4 0.5 0.6 0.8 1; do
    "$build/velda-render" "$module" -q --quality $q -o "$work/q$q.$format"
    files+=("$work/q$q.$format")
  done
done
"$build/bench/codec_snr" "$work/ref.flac" "${files[@]}" | sed "s|$work/||"
