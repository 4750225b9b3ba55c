#!/bin/sh
# on_xvfb.sh PROGRAM [ARG...]: runs PROGRAM on a private Xvfb display, preloading what
# KQG_PRELOAD names into PROGRAM only (the X server runs without it), and stops the server.
set -u
display_file=$(mktemp)
Xvfb -displayfd 3 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
# Xvfb writes its display number ("N" and a newline) once it accepts connections; a loaded
# machine may take long, so the wait lasts as long as the server lives.
while [ "$(tail -c 1 "$display_file" | wc -l)" -eq 0 ] && kill -0 "$xvfb" 2>/dev/null; do
  sleep 0.1
done
display=":$(head -n 1 "$display_file")"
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
