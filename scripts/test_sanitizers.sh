#!/usr/bin/env bash
# Builds the tool and the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs every test there.
# Any report (memory error, leak, undefined behaviour) fails the run: the
# tests that start the real executable see its non-zero status and its
# report on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh clang libclang-rt-14-dev
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DVFS_BUILD_BENCH=ON \
  -DCMAKE_CXX_FLAGS="$sanitize -fno-omit-frame-pointer -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build build-asan -j"$(nproc)"
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
