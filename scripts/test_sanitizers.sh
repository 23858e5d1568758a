#!/usr/bin/env bash
# Builds the tool and the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs every test there.
# Any report (memory error, leak, undefined behaviour) fails the run: the
# tests that start the real executable see its non-zero status and its
# report on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh clang libclang-rt-14-dev
# The compiler, the sanitizer flags and the sanitizers' run-time options
# (ASAN_OPTIONS, UBSAN_OPTIONS) are those of the "sanitizers" presets in
# CMakePresets.json.
cmake --preset sanitizers >/dev/null
cmake --build --preset sanitizers -j"$(nproc)"
ctest --preset sanitizers -j"$(nproc)"
