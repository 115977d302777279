#!/usr/bin/env bash
# The Debian packages as a player installs them: scripts/package builds them (lintian
# must be clean), mmdebstrap makes a clean Debian 12 root, apt installs them there,
# the service answers its socket and the relay its invite's pinned address, and a
# purge leaves nothing behind. There is no systemd in the root: the units are
# checked with systemd-analyze on the host and the service role is run by hand, in
# a network namespace of its own. Writes $TK_JUNIT_DIR/packages.xml.
#
# A few minutes, mostly apt downloading WebKit into the root.
set -uo pipefail
cd "$(dirname "$0")/../.."
self=$(pwd)/scripts/suites/packages.sh

# Runs as mmdebstrap's customize hook: $2 is the root (its /proc, /dev and /sys are
# mounted), $3 the suite's work folder, where the packages are and the results go.
if [ "${1:-}" = --in-root ]; then
  root=$2 work=$3
  # shellcheck source=/dev/null
  . "$work/env"
  in_root "$root" "$work"
  exit 0
fi

build=${BUILD_DIR:-$(pwd)/build/linux}
junit=${TK_JUNIT_DIR:-$(pwd)/build/test-results}
mkdir -p "$junit"

skip() {
  echo "packages: skipped: $*"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="packages" tests="1" skipped="1">\n<testcase classname="packages" name="install"><skipped message="%s"/></testcase>\n</testsuite>\n' \
    "$*" >"$junit/packages.xml"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "needs root (mmdebstrap's root mode, chroot, network namespaces)"
for tool in mmdebstrap lintian dpkg-deb dpkg-shlibdeps fakeroot systemd-analyze unshare ip nft python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup)"
done
[ -x "$build/trelk" ] || { echo "packages: $build/trelk is missing (build first)"; exit 1; }

work=$(mktemp -d /tmp/trelk-packages.XXXXXX)
netns=trelk-pkg-$$
cleanup() {
  ip netns del "$netns" 2>/dev/null
  # mmdebstrap unmounts what it mounted; a root still holding a mount is left
  # rather than deleted through it.
  if ! grep -q " $work/" /proc/mounts; then rm -rf "$work"; fi
}
trap cleanup EXIT
: >"$work/results"

# result NAME ok|fail [MESSAGE]
result() {
  printf '%s\t%s\t%s\n' "$1" "$2" "$(printf '%s' "${3:-}" | tr '\t\n' '  ')" >>"$work/results"
}

# Everything the hook needs, as a file it sources (mmdebstrap runs it as a new
# shell).
cat >"$work/env" <<'EOF'
result() {
  printf '%s\t%s\t%s\n' "$1" "$2" "$(printf '%s' "${3:-}" | tr '\t\n' '  ')" >>"$work/results"
}

# The root's files and accounts, without what apt and dpkg keep for themselves.
snapshot() {
  local root=$1
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./tmp \
    -o -path ./var/cache -o -path ./var/log -o -path ./var/lib/apt -o -path ./var/lib/dpkg \) -prune \
    -o -print | LC_ALL=C sort)
  cut -d: -f1 "$root/etc/passwd" "$root/etc/group" | sed 's/^/account: /'
}

apt_in() {
  chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get -y -q "${@:2}"
}

# Polls for up to 10 s.
wait_for() {
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

check_service() {
  local root=$1 work=$2
  # Its own network namespace: the service is given no request that changes a
  # network, but nothing it did could reach the host's.
  unshare --net chroot "$root" /usr/bin/trelk --service-debug >"$work/service.log" 2>&1 &
  local pid=$!
  if ! wait_for test -S "$root/run/trelk-svc.sock"; then
    result service-ping fail "no socket: $(tail -3 "$work/service.log")"
  else
    local reply
    reply=$(chroot "$root" /usr/bin/trelk --service-ping 2>&1 | head -1)
    if [ "$reply" = "ping: Some({\"ok\":true,\"version\":\"$version\"})" ]; then
      result service-ping ok
    else
      result service-ping fail "$reply"
    fi
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

check_units() {
  local root=$1 unit out
  for unit in "${units[@]}"; do
    # --man=no: the host's man cannot see the root's pages; the page is looked for
    # in the root instead.
    out=$(systemd-analyze verify --man=no --root="$root" "/lib/systemd/system/$unit" 2>&1)
    if [ $? -ne 0 ] || [ -n "$out" ]; then
      result "unit $unit" fail "$out"
    else
      result "unit $unit" ok
    fi
  done
  if [ -L "$root/etc/systemd/system/multi-user.target.wants/trelk-svc.service" ]; then
    result "unit trelk-svc enabled" ok
  else
    result "unit trelk-svc enabled" fail "no multi-user.target.wants link"
  fi
  [ -f "$root/usr/share/man/man1/trelk.1.gz" ] || result "unit trelk-svc enabled" fail "no man page"
}

# The relay in the test's own network namespace, as its administrator would run it:
# init, invite, serve; the invite's pinned certificate and token reach /v1/probe.
# Then it is killed outright, so that the purge has its table to remove.
check_relay() {
  local root=$1 work=$2
  local run=(ip netns exec "$netns" chroot "$root")
  ip netns exec "$netns" sh -c 'ip link set lo up && ip addr add 198.18.0.1/32 dev lo'
  if ! "${run[@]}" trelk-relay init --public-address 198.18.0.1 >"$work/relay-init.log" 2>&1; then
    result relay-init fail "$(tail -3 "$work/relay-init.log")"
    return
  fi
  result relay-init ok
  local code
  code=$("${run[@]}" trelk-relay invite --name pkgtest 2>"$work/relay-invite.log")
  case "$code" in
    trelk-node:?*) result relay-invite ok ;;
    *) result relay-invite fail "$code $(tail -3 "$work/relay-invite.log")"; return ;;
  esac
  # mmdebstrap's /dev has no tun device; wireguard-go needs one where the relay
  # does not use the kernel's WireGuard.
  mkdir -p "$root/dev/net"
  [ -e "$root/dev/net/tun" ] || mknod -m 0666 "$root/dev/net/tun" c 10 200
  rm -f "$root/var/lib/trelk-relay/serve.pid"
  "${run[@]}" trelk-relay serve >"$work/relay-serve.log" 2>&1 &
  local pid=$!
  # It writes its pid file once it listens; up to 30 s on a loaded machine.
  local _
  for _ in $(seq 300); do
    [ -s "$root/var/lib/trelk-relay/serve.pid" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  local probe
  probe=$(ip netns exec "$netns" python3 "$work/probe.py" "$code" 2>&1)
  if [ "${probe%%$'\n'*}" = "200 OK" ]; then
    result relay-probe ok
  else
    result relay-probe fail "$(echo "$probe" | tail -1); relay: $(tail -3 "$work/relay-serve.log") \
      $(grep -h -v '[│┌└]' "$root/var/lib/trelk-relay/wireguard-go.log" 2>/dev/null | tail -3) \
      (state $(cut -d' ' -f3 /proc/"$pid"/stat 2>/dev/null || echo gone), waiting in \
      $(cat /proc/"$pid"/wchan 2>/dev/null))"
  fi
  if ip netns exec "$netns" nft list tables | grep -q .; then
    # The relay's children (wireguard-go) die with it here; its table stays.
    local children
    children=$(cat /proc/"$pid"/task/*/children 2>/dev/null)
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    for child in $children; do kill -KILL "$child" 2>/dev/null; done
  else
    result relay-probe fail "the serving relay made no nftables table"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
}

check_relay_purged() {
  local left
  left=$(ip netns exec "$netns" nft list tables 2>&1)
  if [ -n "$left" ]; then
    result relay-purge fail "nftables: $left"
  else
    result relay-purge ok
  fi
}

in_root() {
  local root=$1 work=$2
  mkdir -p "$root/tmp/debs"
  cp "$work"/debs/*.deb "$root/tmp/debs/"
  # The dependencies first, so that the snapshot holds them and the purge is
  # compared against exactly the packages' own files.
  local deps="" deb
  for deb in "$work"/debs/*.deb; do
    for field in Depends Recommends; do
      value=$(dpkg-deb -f "$deb" "$field")
      [ -n "$value" ] && deps="${deps:+$deps, }$value"
    done
  done
  if ! apt_in "$root" satisfy --no-install-recommends "$deps" >"$work/deps.log" 2>&1; then
    result install fail "dependencies: $(tail -3 "$work/deps.log")"
    return
  fi
  snapshot "$root" >"$work/before.txt"

  if ! apt_in "$root" install $(cd "$root" && ls tmp/debs/*.deb | sed 's|^|/|') >"$work/install.log" 2>&1; then
    result install fail "$(tail -3 "$work/install.log")"
    return
  fi
  result install ok
  check_units "$root"
  check_service "$root" "$work"
  if [ -n "$relay" ]; then check_relay "$root" "$work"; fi

  # In the test's namespace: the relay's removal takes its firewall down.
  if ! ip netns exec "$netns" chroot "$root" env DEBIAN_FRONTEND=noninteractive \
    apt-get -y -q purge "${packages[@]}" >"$work/purge.log" 2>&1; then
    result purge fail "$(tail -3 "$work/purge.log")"
    return
  fi
  snapshot "$root" >"$work/after.txt"
  local left
  left=$(diff "$work/before.txt" "$work/after.txt" | grep '^[<>]' | head -20)
  if [ -n "$left" ]; then
    result purge fail "left behind: $(echo "$left" | tr '\n' ' ')"
  else
    result purge ok
  fi
  if [ -n "$relay" ]; then check_relay_purged "$root" "$work"; fi
}
EOF

ip netns add "$netns" || { echo "packages: cannot make a network namespace"; exit 1; }
# A client that trusts exactly the certificate the invite names, as the app does.
cat >"$work/probe.py" <<'EOF_PY'
import base64, hashlib, json, socket, ssl, sys
body = sys.argv[1].split(":", 1)[1]
invite = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
host, port = invite["agent"][len("https://"):].rsplit(":", 1)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE  # pinned below instead of a CA
with socket.create_connection((host, int(port)), timeout=5) as raw, context.wrap_socket(raw) as tls:
    if hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest() != invite["sha256"]:
        sys.exit("the certificate is not the one the invite pins")
    tls.sendall(f"GET /v1/probe HTTP/1.1\r\nHost: {host}\r\nX-TK-Token: {invite['token']}\r\n"
                "Connection: close\r\n\r\n".encode())
    reply = b""
    while chunk := tls.recv(65536):
        reply += chunk
head, _, payload = reply.decode().partition("\r\n\r\n")
status = head.split("\r\n")[0].split(" ", 1)[1]
json.loads(payload)
print(status)
print(payload)
EOF_PY

# The packages, with lintian.
mkdir -p "$work/debs"
if scripts/package --build "$build" --out "$work/debs" >"$work/package.log" 2>&1; then
  result lintian ok
else
  result lintian fail "$(grep -E '^[EW]: |package: ' "$work/package.log" | head -10 | tr '\n' ' ')"
fi
version=$(sed -n 's/^project(trelk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packages=(trelk) units=(trelk-svc.service) relay=
if [ -f "$work/debs/trelk-relay_${version}_amd64.deb" ]; then
  packages+=(trelk-relay) units+=(trelk-relay.service)
  # The lab's agent mode alone cannot be set up as a user would.
  if [[ "$("$build/trelk-relay" 2>&1)" == *"trelk-relay init"* ]]; then
    relay=yes
  else
    for name in relay-init relay-invite relay-probe relay-purge; do
      result "$name" skip "this trelk-relay has no init (only the lab's agent mode)"
    done
  fi
else
  echo "packages: the relay is not built; its package is not tested"
fi
declare -p version packages units relay netns build >>"$work/env"

if ls "$work"/debs/*.deb >/dev/null 2>&1; then
  if ! mmdebstrap --variant=apt --mode=root bookworm "$work/root" \
    --customize-hook="'$self' --in-root \"\$1\" '$work'" >"$work/mmdebstrap.log" 2>&1; then
    result root fail "$(grep -E '^E: ' "$work/mmdebstrap.log" | head -5 | tr '\n' ' ')"
  fi
fi

# The report.
while IFS=$'\t' read -r name status message; do
  echo "packages: $name: $status${message:+ ($message)}"
done <"$work/results"
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo "<testsuite name=\"packages\" tests=\"$(wc -l <"$work/results")\">"
  while IFS=$'\t' read -r name status message; do
    message=$(printf '%s' "$message" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g')
    if [ "$status" = ok ]; then
      echo "<testcase classname=\"packages\" name=\"$name\"/>"
    elif [ "$status" = skip ]; then
      echo "<testcase classname=\"packages\" name=\"$name\"><skipped message=\"$message\"/></testcase>"
    else
      echo "<testcase classname=\"packages\" name=\"$name\"><failure message=\"$message\"/></testcase>"
    fi
  done <"$work/results"
  echo '</testsuite>'
} >"$junit/packages.xml"
if grep -q $'\tfail\t' "$work/results" || ! grep -q '^purge	ok' "$work/results"; then
  echo "packages: FAILED"
  exit 1
fi
echo "packages: ok"
