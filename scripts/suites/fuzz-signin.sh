#!/usr/bin/env bash
# The sign-in call-back's fuzz target, its corpus replayed like the service's.
FUZZ_NAME=signin FUZZ_CASE=sign_in_callback exec "$(dirname "$0")/fuzz-service.sh" "$@"
