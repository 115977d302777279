#!/usr/bin/env bash
# The fuzz target of cloud and node agent answers, its corpus replayed like the service's.
FUZZ_NAME=cloud FUZZ_CASE=cloud_and_node_answers exec "$(dirname "$0")/fuzz-service.sh" "$@"
