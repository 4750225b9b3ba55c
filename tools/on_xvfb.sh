#!/bin/sh
# on_xvfb.sh PROGRAM [ARG...]: runs PROGRAM on a private Xvfb display, preloading what
# KQG_PRELOAD names into PROGRAM only (the X server runs without it), and stops the server.
set -u
display_file=$(mktemp)
Xvfb -displayfd 3 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
tries=0
while [ ! -s "$display_file" ] && [ "$tries" -lt 100 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
display=":$(cat "$display_file")"
rm -f "$display_file"
if [ "$display" = ":" ]; then
  echo "Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null
  exit 1
fi
DISPLAY="$display" LD_PRELOAD="${KQG_PRELOAD:-}" "$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit "$status"
