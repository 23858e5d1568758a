#!/usr/bin/env bash
# Runs the native suite (built by the release preset) once more with its
# temporary folders on a tmpfs, where /tmp lies on many systems: a tmpfs
# keeps every page in memory and answers some calls differently from a
# disk's file system, and a test that depends on the file system must ask
# it first. Mounting needs root; elsewhere the pass is skipped with a line
# that says so.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "tmpfs pass skipped: mounting a tmpfs needs root"
  exit 0
fi
point=$(mktemp -d)
if ! mount -t tmpfs -o size=4g,mode=1777 vfs-tests "$point" 2>/dev/null; then
  rmdir "$point"
  echo "tmpfs pass skipped: no tmpfs can be mounted here"
  exit 0
fi
trap 'umount "$point" && rmdir "$point"' EXIT
echo "The native suite again, with TMPDIR on a tmpfs ($point):"
TMPDIR=$point ctest --preset release -j"$(nproc)"
