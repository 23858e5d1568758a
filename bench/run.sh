#!/usr/bin/env bash
# Builds the tool and the benchmark (Release, into build-bench/) and runs
# the benchmark. Arguments go to vfs_bench, for example:
#   bash bench/run.sh --shapes S1,S3 --runs 3
#   bash bench/run.sh --xfs --memory-limit 256     # as root
# The archives are written below $TMPDIR (or /tmp) unless --dir says
# otherwise, and deleted when the run ends. S4 needs about 9 GiB of free
# disk (13 GiB with --memory-limit) and, to stay in the page cache, about
# 9 GiB of free memory. --xfs (and --xfs-shapes) needs root and xfsprogs
# (installed here when missing); --memory-limit needs root; the shape C1
# drops the page cache, which needs root too (elsewhere it is skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
for a in "$@"; do
  if [ "$a" = --xfs ] || [ "$a" = --xfs-shapes ]; then extra=(xfsprogs); fi
done
scripts/install_deps.sh "${extra[@]}"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVFS_BUILD_TESTS=OFF -DVFS_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j2 --target vfs_bench insert_into_vfs >/dev/null
exec build-bench/bench/vfs_bench "$@"
