#!/usr/bin/env bash
# The kernel WireGuard driver on a real kernel: Debian's cloud kernel in QEMU (an
# emulated CPU, a minute or two), its tests inside. Writes $TK_JUNIT_DIR/vm.xml.
# Skips, saying why, where QEMU, the packages or the build are missing.
cd "$(dirname "$0")/../.."
log=$(mktemp /tmp/trelk-vm-suite.XXXXXX)
scripts/vm test >"$log" 2>&1
rc=$?
tr -d '\r' <"$log" | grep -E '^vm: |^\[ *(PASSED|FAILED|OK|SKIPPED) |^\[=+\]|Failure|Expected|Which is'
rm -f "$log"
[ "$rc" -eq 77 ] && exit 0
exit "$rc"
