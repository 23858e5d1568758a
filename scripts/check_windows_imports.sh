#!/usr/bin/env bash
# Checks the built Windows programs: that they import only DLLs that come
# with every Windows (anything else would have to be shipped beside the
# program), and that each carries its application manifest
# (src/windows.manifest) as resource 1 of type RT_MANIFEST, where Windows
# looks for it: no elevation prompt, long paths, UTF-8 as the code page,
# Windows 10 and 11.
# Usage: scripts/check_windows_imports.sh program.exe...
set -euo pipefail
system_dlls='^(kernel32|msvcrt|shell32|user32|advapi32|ntdll)\.dll$'
manifest_settings=(
  'level="asInvoker"'
  '>true</longPathAware>'
  '>UTF-8</activeCodePage>'
  '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>'
)
resources=$(mktemp)
trap 'rm -f "$resources"' EXIT
for exe in "$@"; do
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  echo "$exe imports: $(echo $imports)"
  bad=$(echo "$imports" | tr '[:upper:]' '[:lower:]' | grep -Ev "$system_dlls" || true)
  if [ -n "$bad" ]; then
    echo "error: $exe needs DLLs that Windows does not have: $(echo $bad)" >&2
    exit 1
  fi

  # The resource directory as objdump shows it: a type entry 0x18
  # (RT_MANIFEST) with a name entry 1 below it.
  if ! x86_64-w64-mingw32-objdump -p "$exe" | grep -A2 'Entry: ID: 0x000018' | grep -q 'Entry: ID: 0x000001'; then
    echo "error: $exe has no application manifest (resource 1 of type RT_MANIFEST)" >&2
    exit 1
  fi
  x86_64-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$resources"
  for setting in "${manifest_settings[@]}"; do
    if ! grep -aqF -- "$setting" "$resources"; then
      echo "error: the manifest of $exe lacks $setting" >&2
      exit 1
    fi
  done
  echo "$exe manifest: asInvoker, longPathAware, UTF-8, Windows 10/11"
done
