#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the C example against
# the installed library out of tree (with pkg-config, and with CMake's
# find_package for the shared and the static library), runs each on a
# module and compares its samples with the installed velda-render's.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
module=$source/examples/demo.vdm

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name velda.pc)
[ -n "$pc" ] || { echo "velda.pc is not installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
for f in include/velda.h bin/velda-render bin/velda-info share/man/man1/velda.1 share/man/man1/velda-info.1 \
    share/man/man3/libvelda.3 share/bash-completion/completions/velda-info share/zsh/vendor-completions/_velda-info; do
  [ -e "$prefix/$f" ] || { echo "$f is not installed"; exit 1; }
done

# pkg-config, as a Makefile would use it.
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Werror "$source/examples/render_raw.c" $(pkg-config --cflags --libs velda) \
  -Wl,-rpath,"$libdir" -o "$work/render_pkgconfig"

# find_package, as a CMake project would use it.
mkdir "$work/project"
cp "$source/examples/render_raw.c" "$work/project/"
cat > "$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(render_raw C)
find_package(Velda 1.0 REQUIRED)
add_executable(render_shared render_raw.c)
target_link_libraries(render_shared PRIVATE Velda::velda)
add_executable(render_static render_raw.c)
target_link_libraries(render_static PRIVATE Velda::velda_static)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/project/build" >/dev/null

"$prefix/bin/velda-render" -q "$module" -o "$work/expected.wav"
for program in "$work/render_pkgconfig" "$work/project/build/render_shared" "$work/project/build/render_static"; do
  "$program" "$module" > "$work/got.raw"
  python3 - "$work/expected.wav" "$work/got.raw" "$program" <<'PY'
import struct, sys
wav = open(sys.argv[1], 'rb').read()
at = 12
while wav[at:at + 4] != b'data':
    at += 8 + struct.unpack('<I', wav[at + 4:at + 8])[0]
size = struct.unpack('<I', wav[at + 4:at + 8])[0]
expected = wav[at + 8:at + 8 + size]
got = open(sys.argv[2], 'rb').read()
if got != expected:
    sys.exit('%s: %d bytes of samples differ from velda-render\'s %d' % (sys.argv[3], len(got), len(expected)))
print('%s: %d frames, equal to velda-render\'s' % (sys.argv[3].rsplit('/', 1)[1], len(got) // 4))
PY
done
if ldd "$work/project/build/render_static" | grep -q libvelda; then
  echo "render_static depends on the shared libvelda"; exit 1
fi
