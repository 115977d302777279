#!/usr/bin/env bash
# The fuzz target of the update manifest, signature and key readers, its corpus replayed like the service's.
FUZZ_NAME=update FUZZ_CASE=update_readers exec "$(dirname "$0")/fuzz-service.sh" "$@"
