#!/usr/bin/env bash
# The strict JSON record readers' fuzz target, its corpus replayed like the service's.
FUZZ_NAME=records FUZZ_CASE=json_record_readers exec "$(dirname "$0")/fuzz-service.sh" "$@"
