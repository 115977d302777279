#!/usr/bin/env bash
# The fuzz target of the lab servers' request handlers, its corpus replayed like the service's.
FUZZ_NAME=lab FUZZ_CASE=lab_server_handlers exec "$(dirname "$0")/fuzz-service.sh" "$@"
