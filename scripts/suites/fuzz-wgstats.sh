#!/usr/bin/env bash
# The tunnel statistics read-back's fuzz target, its corpus replayed like the service's.
FUZZ_NAME=wgstats FUZZ_CASE=tunnel_statistics_readback exec "$(dirname "$0")/fuzz-service.sh" "$@"
