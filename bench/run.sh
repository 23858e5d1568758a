#!/usr/bin/env bash
# Builds the tool and the benchmark (Release, into build-bench/) and runs
# the benchmark. Arguments go to vfs_bench, for example:
#   bash bench/run.sh --shapes S1,S3 --runs 3
# The archives are written below $TMPDIR (or /tmp) unless --dir says
# otherwise, and deleted when the run ends. S4 needs about 9 GiB of free
# disk and 14 GiB of free memory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVFS_BUILD_TESTS=OFF -DVFS_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j2 --target vfs_bench insert_into_vfs >/dev/null
exec build-bench/bench/vfs_bench "$@"
