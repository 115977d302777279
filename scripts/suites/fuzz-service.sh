#!/usr/bin/env bash
# Builds the service pipe's fuzz target with clang and replays its corpus
# (fuzz/corpus/service): every input once, each one a fix once found. Exploring is
# scripts/fuzz-long's; FUZZ_SECONDS=N explores for N seconds here too.
# Env: BUILD_DIR (Linux build folder; the fuzz build goes beside it), TK_JUNIT_DIR,
# FUZZ_NAME and FUZZ_CASE (another target of fuzz/ and its report name).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build/linux}
fuzz_build=$(dirname "$build_dir")/fuzz
junit_dir=${TK_JUNIT_DIR:-$root/build/junit}
seconds=${FUZZ_SECONDS:-}
name=${FUZZ_NAME:-service}
dict=()
[ -e "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
mkdir -p "$junit_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }

report() {  # status log-file
  local failures=0 body=""
  if [ "$1" != 0 ]; then
    failures=1
    body="<failure message=\"fuzz-$name failed\"><![CDATA[$(tail -c 20000 "$2" | tr -d '\000')]]></failure>"
  fi
  cat >"$junit_dir/fuzz-$name.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="fuzz-$name" tests="1" failures="$failures" errors="0">
  <testcase classname="fuzz" name="${FUZZ_CASE:-service_request_decoding_and_dispatch}">$body</testcase>
</testsuite>
XML
}

log=$work/fuzz.log
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if ! { cmake -S "$root/fuzz" -B "$fuzz_build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
         "${launcher[@]}" &&
       ninja -C "$fuzz_build" -j2 "fuzz_$name"; } >"$log" 2>&1; then
  cat "$log" >&2
  report 1 "$log"
  exit 1
fi

mkdir -p "$work/corpus"
cp "$root"/fuzz/corpus/"$name"/* "$work/corpus/"
run=(-runs=0)
[ -n "$seconds" ] && run=(-max_total_time="$seconds")
"$fuzz_build/fuzz_$name" "${run[@]}" -max_len=70000 \
  "${dict[@]}" -artifact_prefix="$work/" "$work/corpus" >"$log" 2>&1
status=$?
if [ $status != 0 ]; then
  tail -n 60 "$log" >&2
  for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
    [ -e "$crash" ] && cp "$crash" "$junit_dir/" && echo "reproducer: $junit_dir/$(basename "$crash")" >&2
  done
fi
tail -n 2 "$log"
report $status "$log"
exit $status
