#!/usr/bin/env bash
# The lab's self-hosted relay (trelk-relay init + serve, as a player sets one up)
# boosts a client: an invite code from "lab/lab own-relay invite", the served
# certificate checked against the code's digest, the client's key registered over
# HTTPS, then a plain WireGuard client in the client host pings the game host
# through it. Also: a destination the client never allowed stays blocked until
# /v1/allow, and a revoked code gets 401. Needs root; lab prefix "tko".
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export TRELK_LAB_PREFIX=${TRELK_LAB_PREFIX:-tko}
[ -n "${TRELK_BUILD_DIR:-}" ] || export TRELK_BUILD_DIR=$root/build/linux
lab=$root/lab/lab
work=$(mktemp -d)
client_wg=${TRELK_LAB_PREFIX}wc
wg_pid=
cleanup() {
  [ -n "$wg_pid" ] && kill "$wg_pid" 2>/dev/null || true
  "$lab" down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 0; }

"$lab" up >/dev/null
in_client() { "$lab" exec client "$@"; }
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

code=$("$lab" own-relay invite anna)
invite=$(python3 -c 'import base64,sys; c=sys.argv[1]; assert c.startswith("trelk-node:"); c=c[11:]; print(base64.urlsafe_b64decode(c+"="*(-len(c)%4)).decode())' "$code")
token=$(field "$invite" token)
agent=$(field "$invite" agent)
served=$(in_client sh -c "openssl s_client -connect ${agent#https://} </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum")
[ "${served%% *}" = "$(field "$invite" sha256)" ] || fail "the served certificate is not the invite's"

umask 077
wg genkey >"$work/client.key"
public=$(wg pubkey <"$work/client.key")
call() { in_client curl -sS -k --max-time 5 -H "X-TK-Token: $1" -d "$3" -w '\n%{http_code}' "$agent$2"; }
answer=$(call "$token" /v1/peer "{\"publicKey\":\"$public\"}")
[ "$(tail -n1 <<<"$answer")" = 200 ] || fail "peer refused: $answer"
answer=$(head -n1 <<<"$answer")

ip netns exec "$TRELK_LAB_PREFIX-client" env WG_PROCESS_FOREGROUND=1 wireguard-go "$client_wg" \
  >"$work/wg.log" 2>&1 &
wg_pid=$!
for _ in $(seq 250); do [ -S "/var/run/wireguard/$client_wg.sock" ] && break; sleep 0.02; done
in_client wg set "$client_wg" private-key "$work/client.key" peer "$(field "$answer" serverPublicKey)" \
  endpoint "$(field "$answer" endpoint)" allowed-ips 0.0.0.0/0 persistent-keepalive 1
in_client ip address add "$(field "$answer" address)" dev "$client_wg"
in_client ip link set "$client_wg" up
in_client ip route add 198.18.0.10/32 dev "$client_wg"
in_client ip route add 198.18.0.20/32 dev "$client_wg"

in_client ping -n -q -c 3 -W 2 198.18.0.10 >/dev/null || fail "no ping to the game host through the relay"
through=$(in_client ping -n -q -c 5 -W 2 198.18.0.10 | awk -F/ '/^rtt/ {print $5}')
! in_client ping -n -q -c 2 -W 1 198.18.0.20 >/dev/null || fail "a destination never allowed passed"
[ "$(tail -n1 <<<"$(call "$token" /v1/allow "{\"publicKey\":\"$public\",\"ips\":[\"198.18.0.20\"]}")")" = 200 ] ||
  fail "allow refused"
in_client ping -n -q -c 3 -W 2 198.18.0.20 >/dev/null || fail "an allowed destination stayed blocked"

"$lab" own-relay revoke anna >/dev/null
[ "$(tail -n1 <<<"$(call "$token" /v1/probe "")")" = 401 ] || fail "a revoked code still works"
echo "own relay: through it ${through} ms to the game host (direct is about 60)"
