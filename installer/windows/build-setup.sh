#!/bin/sh
# Builds the Windows installer trelk-setup.exe with NSIS (Debian package "nsis",
# installed by scripts/setup) from trelk.nsi beside this script.
#
#   build-setup.sh --exe trelk.exe --webview2 WebView2Loader.dll \
#                  --wireguard wireguard.dll --icon trelk.ico \
#                  [--version X.Y.Z] [--fast] OUTPUT
#
# --exe        the built trelk.exe (build/win/trelk.exe)
# --webview2   the x64 WebView2Loader.dll from Microsoft's WebView2 SDK
# --wireguard  the amd64 wireguard.dll from the WireGuardNT release
# --icon       the application icon (build/win/generated/res/trelk.ico)
# --version    the version the installer records (default: the project's, from
#              CMakeLists.txt)
# --fast       zlib instead of LZMA: a larger file, built in a fraction of the time
#              (the tests' installers)
#
# The two DLLs are third-party binaries this build does not make; the tests pass
# the project's stand-ins. Sign OUTPUT with the release key (minisign -S -m OUTPUT)
# and put its URL and the Base64 of the signature file in the manifest's
# "windows-x86_64" entry (docs/desktop.md, "Self-update").
set -eu

here=$(cd "$(dirname "$0")" && pwd)
exe="" webview2="" wireguard="" icon="" version="" compressor=lzma
while [ $# -gt 1 ]; do
  case "$1" in
    --exe) exe=$2; shift 2 ;;
    --webview2) webview2=$2; shift 2 ;;
    --wireguard) wireguard=$2; shift 2 ;;
    --icon) icon=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --fast) compressor=zlib; shift ;;
    *) echo "build-setup.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 1 ] || {
  echo "usage: build-setup.sh --exe F --webview2 F --wireguard F --icon F [--version V] [--fast] OUTPUT" >&2
  exit 2
}
out=$1

command -v makensis >/dev/null || { echo "build-setup.sh: makensis not found (scripts/setup installs nsis)" >&2; exit 1; }
for f in "$exe" "$webview2" "$wireguard" "$icon"; do
  [ -n "$f" ] && [ -f "$f" ] || { echo "build-setup.sh: missing input file '$f'" >&2; exit 1; }
done
if [ -z "$version" ]; then
  version=$(sed -n 's/^project(trelk VERSION \([0-9][0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
fi
# Windows' version resource wants four numbers; a pre-release suffix is dropped there.
numbers=$(printf '%s' "$version" | sed 's/[-+].*//')
case "$numbers" in
  ''|*[!0-9.]*) echo "build-setup.sh: unreadable version '$version'" >&2; exit 1 ;;
esac
version4=$(printf '%s.0.0.0' "$numbers" | cut -d. -f1-4)

abs() { (cd "$(dirname "$1")" && printf '%s/%s' "$(pwd)" "$(basename "$1")"); }
mkdir -p "$(dirname "$out")"
# SOURCE_DATE_EPOCH keeps the header's time stamp fixed, so a rebuild of the same
# inputs gives the same bytes (and the same signature).
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-0} makensis -V2 -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DVERSION4=$version4" "-DCOMPRESSOR=$compressor" \
  "-DEXE=$(abs "$exe")" "-DWEBVIEW2=$(abs "$webview2")" "-DWIREGUARD=$(abs "$wireguard")" \
  "-DICON=$(abs "$icon")" "-DSCRIPTS=$here" "-DOUTFILE=$(abs "$out")" \
  "$here/trelk.nsi"
echo "build-setup.sh: $out ($version)"
