#!/usr/bin/env bash
# CI stage: every fuzz target for about a minute.
set -euo pipefail
exec "$(dirname "$0")/fuzz.sh" 60
