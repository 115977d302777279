#!/usr/bin/env bash
# The Linux tests under the sanitizers, each build in its own folder beside the
# Linux build:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer (any report ends the test):
#         the unit, service, cloud, relay and process tests, everything ctest lists but the
#         lab;
#   tsan  ThreadSanitizer: the worker pool, the command dispatcher and the page
#         bridge's routing, the service's accept loop and the tunnel manager's
#         states (trelk_race_tests).
# Only the targets these runs need are built. Env: BUILD_DIR, TK_JUNIT_DIR,
# SANITIZE_ONLY (asan or tsan: just that one), TRELK_JOBS.
# Writes sanitize-asan.xml and sanitize-tsan.xml and prints how long it took.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build/linux}
base=$(dirname "$build_dir")
junit=${TK_JUNIT_DIR:-$root/build/test-results}
jobs=${TRELK_JOBS:-$(nproc)}
only=${SANITIZE_ONLY:-}
supp=$root/scripts/sanitizers
mkdir -p "$junit"
started=$SECONDS
status=0

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# -O1: sanitizer reports keep usable stacks and the code runs at a fair speed.
build() {  # folder sanitizers "target..." [cmake options...]
  local folder=$1 sanitizers=$2 targets=$3
  shift 3
  cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DTRELK_BENCH=OFF \
    -DTRELK_SANITIZE="$sanitizers" "${launcher[@]}" "$@" >/dev/null &&
    # shellcheck disable=SC2086 # a list of targets
    ninja -C "$folder" -j"$jobs" $targets
}

# A build that fails is one failed case in the results, like a failed test.
build_failed() {  # name
  cat >"$junit/sanitize-$1.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="sanitize-$1" tests="1" failures="1" errors="0">
  <testcase classname="sanitize" name="build_$1"><failure message="the $1 build failed"/></testcase>
</testsuite>
XML
  echo "FAILED: the $1 build"
  status=1
}

# Leaks count (a leak is a fault in a long-running service); every report ends the
# process with a failure and prints the whole stack.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

if [ -z "$only" ] || [ "$only" = asan ]; then
  echo "--- AddressSanitizer + UndefinedBehaviorSanitizer"
  # The relay's tests too: it parses what any peer on the internet sends it.
  if build "$base/asan" address,undefined "trelk_tests trelk_relay_tests" -DTRELK_WERROR=ON; then
    (cd "$base/asan" && ctest -j2 -LE lab --timeout 600 --output-on-failure \
      --output-junit "$junit/sanitize-asan.xml") || status=1
  else
    build_failed asan
  fi
fi

if [ -z "$only" ] || [ "$only" = tsan ]; then
  echo "--- ThreadSanitizer"
  # clang: GCC 12's ThreadSanitizer cannot follow atomic_thread_fence (it warns,
  # and misses the ordering it gives), and clang compiles this build faster.
  # Its warnings are not this build's business: the main builds keep -Werror.
  if build "$base/tsan" thread trelk_race_tests -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++; then
    "$base/tsan/trelk_race_tests" --gtest_output="xml:$junit/sanitize-tsan.xml" || status=1
  else
    build_failed tsan
  fi
fi

elapsed=$((SECONDS - started))
printf 'sanitize: %dm%02ds\n' $((elapsed / 60)) $((elapsed % 60))
exit $status
