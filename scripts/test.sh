#!/usr/bin/env bash
# Builds the tool and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/check_format.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
ctest --preset release -j"$(nproc)"
scripts/test_windows.sh
scripts/test_packages.sh
scripts/test_sanitizers.sh
scripts/test_fuzz_smoke.sh
