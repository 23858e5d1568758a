#!/usr/bin/env bash
# Builds the tool and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# fusefat, exfat-fuse, ntfs-3g and the mkfs tools: the tests that run the tool on FAT, exFAT and NTFS drives
scripts/install_deps.sh fusefat exfat-fuse dosfstools exfatprogs ntfs-3g
scripts/check_format.sh
scripts/check_tidy.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
ctest --preset release -j"$(nproc)"
scripts/test_native_on_tmpfs.sh
scripts/test_windows.sh
scripts/test_packages.sh
scripts/test_sanitizers.sh
scripts/test_fuzz_smoke.sh
