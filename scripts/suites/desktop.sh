#!/usr/bin/env bash
# The desktop shell's cases on a real X server: a private Xvfb display, a
# compositor for the transparent overlay and a private session bus for the tray.
# Everything started here is stopped here. Writes $TK_JUNIT_DIR/desktop.xml.
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-$(pwd)/build/linux}
junit=${TK_JUNIT_DIR:-$(pwd)/build/test-results}
mkdir -p "$junit"
binary=$build/trelk_desktop_tests
if [ ! -x "$binary" ]; then
  echo "desktop: $binary is missing (build first)"
  exit 1
fi
for tool in Xvfb dbus-run-session xdotool; do
  command -v "$tool" >/dev/null || { echo "desktop: $tool is missing (scripts/setup)"; exit 1; }
done

work=$(mktemp -d /tmp/trelk-desktop.XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses; Xvfb writes it to the given descriptor when ready.
exec {ready}<> <(:)
Xvfb -displayfd "$ready" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 -u "$ready" display || { echo "desktop: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$display
if command -v xcompmgr >/dev/null; then
  xcompmgr >/dev/null 2>&1 &
  pids+=($!)
fi

export XDG_RUNTIME_DIR=$work HOME=$work APPDATA=$work/appdata
dbus-run-session -- "$binary" --gtest_output="xml:$junit/desktop.xml"
status=$?
echo "desktop: exit $status"
exit $status
