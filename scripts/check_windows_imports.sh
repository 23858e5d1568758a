#!/usr/bin/env bash
# Checks that Windows programs import only DLLs that come with every
# Windows; anything else would have to be shipped beside the program.
# Usage: scripts/check_windows_imports.sh program.exe...
set -euo pipefail
system_dlls='^(kernel32|msvcrt|shell32|user32|advapi32|ntdll)\.dll$'
for exe in "$@"; do
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  echo "$exe imports: $(echo $imports)"
  bad=$(echo "$imports" | tr '[:upper:]' '[:lower:]' | grep -Ev "$system_dlls" || true)
  if [ -n "$bad" ]; then
    echo "error: $exe needs DLLs that Windows does not have: $(echo $bad)" >&2
    exit 1
  fi
done
