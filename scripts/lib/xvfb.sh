# An Xvfb screen of its own for the scripts (sourced): the server picks a free
# display number and writes it on a pipe (-displayfd); clients get in with the
# cookie of an authority file of its own. tests/e2e/lib/xvfb.mjs is the same
# start for node.
#   xvfb_start [WxHxD]   exports DISPLAY and XAUTHORITY; sets XVFB_PID
#   xvfb_stop            ends the server and removes its folder

xvfb_start() {
  local screen=${1:-1280x800x24} n=""
  XVFB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zanfo-xvfb-XXXXXX") || return 1
  # One entry for any display of any host (family ffff): the server loads the
  # cookie whatever the entry's display, and clients take it for any display.
  printf 'ffff 0000  0000  0012 %s 0010 %s\n' \
    "$(printf 'MIT-MAGIC-COOKIE-1' | od -An -tx1 | tr -d ' \n')" \
    "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" |
    xauth -q -f "$XVFB_DIR/Xauthority" nmerge - 2>/dev/null
  mkfifo "$XVFB_DIR/displayfd"
  Xvfb -displayfd 3 -auth "$XVFB_DIR/Xauthority" -nolisten tcp -noreset -screen 0 "$screen" \
    3>"$XVFB_DIR/displayfd" 2>"$XVFB_DIR/log" &
  XVFB_PID=$!
  # The number comes when the server takes connections; end of file when it
  # ended first. The limit only bounds a hang.
  read -r -t 120 n <"$XVFB_DIR/displayfd" || true
  if [ -z "$n" ]; then
    echo "xvfb: Xvfb gave no display number" >&2
    tail -n 5 "$XVFB_DIR/log" >&2 || true
    xvfb_stop
    return 1
  fi
  export DISPLAY=":$n" XAUTHORITY="$XVFB_DIR/Xauthority"
}

xvfb_stop() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  fi
  if [ -n "${XVFB_DIR:-}" ]; then
    rm -rf "$XVFB_DIR"
    XVFB_DIR=""
  fi
}
