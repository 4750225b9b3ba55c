#!/bin/sh
# main_job.sh BUILD_DIR PROGRAM [ARG...]: runs PROGRAM as tools/run runs the main job: on
# a private Xvfb display (on_xvfb.sh), in a private mount namespace whose driver
# directory holds the profile file built in BUILD_DIR. Without root it runs without the
# namespace, and the drivers find no profile file.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = "--in-namespace" ]; then
  shift
  . "$here/../../tools/namespace.sh"
  use_profile_dir "$1/tools" "$1/private-layer"
  shift
  exec "$here/on_xvfb.sh" "$@"
fi
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  exec unshare --mount --propagation private "$0" --in-namespace "$@"
fi
echo "note: without root the profile file cannot stand in /usr/lib/dri for this run" >&2
shift
exec "$here/on_xvfb.sh" "$@"
