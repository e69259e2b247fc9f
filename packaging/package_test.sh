#!/usr/bin/env bash
# Makes the Debian package of a build, installs it with apt-get, runs what it
# installed and removes it again.
#   VELDA_PACKAGE_TEST=1 package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
if [ "${VELDA_PACKAGE_TEST:-}" != 1 ]; then
  echo "skipped: it installs into /usr; set VELDA_PACKAGE_TEST=1 to run it"; exit 77
fi
if [ "$(id -u)" != 0 ]; then echo "skipped: apt-get needs root"; exit 77; fi
if dpkg-query -W -f='${Status}' velda 2>/dev/null | grep -q installed; then
  echo "skipped: a velda package is installed already"; exit 77
fi
work=$(mktemp -d)
installed=0
cleanup() {
  [ $installed = 1 ] && apt-get purge -y -o DPkg::Lock::Timeout=120 velda >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/velda_*.deb)
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Depends
export DEBIAN_FRONTEND=noninteractive
installed=1
# Minimal Debian images leave /usr/share/man out of every package they
# install: let this one's pages in.
apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=120 \
  -o DPkg::Options::=--path-include=/usr/share/man/* "$deb" >/dev/null

/usr/bin/velda-render --version
MANPAGER=cat MANWIDTH=80 man velda-render | grep -q "velda-render - render OPL2" ||
  { echo "man velda-render does not show the page"; exit 1; }
MANPAGER=cat man 3 libvelda | grep -q "velda_open_file" || { echo "man 3 libvelda does not show the page"; exit 1; }
[ "$(pkg-config --modversion velda)" = "$(sed -n 's/^Version: //p' "$build/lib/velda.pc")" ] ||
  { echo "pkg-config does not find the installed velda.pc"; exit 1; }
[ -e /usr/share/bash-completion/completions/velda-render ] || { echo "no bash completion"; exit 1; }

apt-get purge -y -o DPkg::Lock::Timeout=120 velda >/dev/null
installed=0
if dpkg-query -W velda >/dev/null 2>&1; then echo "dpkg still knows the package after the purge"; exit 1; fi
for f in /usr/bin/velda-render /usr/include/velda.h; do
  [ ! -e "$f" ] || { echo "$f is still there after the package was removed"; exit 1; }
done
echo "installed, tried and removed"
