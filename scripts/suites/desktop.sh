#!/usr/bin/env bash
# The desktop shell's cases on a real X server: a private Xvfb display, a
# compositor for the transparent overlay and a private session bus for the tray;
# then the Wayland cases in a headless sway.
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
dbus-run-session -- "$binary" --gtest_filter='-DesktopWayland*' \
  --gtest_output="xml:$junit/desktop.xml"
status=$?
echo "desktop: exit $status"

# The same desktop natively on Wayland: a headless sway, which refuses to run as
# root, so as nobody with a runtime folder of its own (its socket stays reachable
# for root), and a session bus of its own for the stand-in portal.
if command -v sway >/dev/null; then
  runtime=$(mktemp -d /tmp/trelk-sway.XXXXXX)
  printf 'output * bg #202020 solid_color\nxwayland disable\n' >"$runtime/sway.conf"
  chmod 644 "$runtime/sway.conf"
  as_user=()
  if [ "$(id -u)" = 0 ]; then
    chown nobody "$runtime"
    as_user=(runuser -u nobody --)
  fi
  chmod 700 "$runtime"
  "${as_user[@]}" env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" HOME="$runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway -c "$runtime/sway.conf" >"$work/sway.log" 2>&1 &
  pids+=($!)
  socket=
  for _ in $(seq 100); do
    socket=$(find "$runtime" -maxdepth 1 -type s -name 'wayland-*' | head -1)
    [ -n "$socket" ] && break
    sleep 0.1
  done
  if [ -z "$socket" ]; then
    echo "desktop: sway did not start"
    cat "$work/sway.log"
    status=1
  else
    env -u DISPLAY WAYLAND_DISPLAY="$socket" GDK_BACKEND=wayland \
      dbus-run-session -- "$binary" --gtest_filter='DesktopWayland*' \
      --gtest_output="xml:$junit/desktop-wayland.xml"
    wayland=$?
    echo "desktop (Wayland): exit $wayland"
    [ "$wayland" = 0 ] || status=1
  fi
  rm -rf "$runtime"
else
  echo "desktop: sway is missing (scripts/setup): the Wayland cases did not run"
  status=1
fi
exit $status
