# Wine for the scripts that run Windows programs (test_windows.sh,
# test_packages.sh); sourced, not run.
#
#   source scripts/wine.sh
#   trap stop_wine EXIT
#   start_wine "$PWD/build-windows/wine-prefix"
#   wine program.exe
#
# start_wine prepares the prefix: no debug chatter; a UTF-8 locale, without
# which names with non-ASCII letters do not reach the Unix file system
# intact; no prompts to install .NET or a browser engine. It starts one
# server for the whole run: without it every program started waits seconds
# for the server of the previous one to go away. A server left running for
# the prefix by an interrupted earlier run is used as it is.

start_wine() {
  export WINEPREFIX=$1 WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p 2>/dev/null || true
  wine wineboot --init >/dev/null 2>&1
}

# Stops the server of start_wine's prefix, if one was started.
stop_wine() {
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k 2>/dev/null || true
  fi
}
