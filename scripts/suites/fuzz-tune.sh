#!/usr/bin/env bash
# The optimisation readers' fuzz target, run the same way as the service's.
FUZZ_NAME=tune FUZZ_CASE=optimisation_readers exec "$(dirname "$0")/fuzz-service.sh" "$@"
