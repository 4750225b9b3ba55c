#!/bin/sh
# main_job.sh BUILD_DIR PROGRAM [ARG...]: runs PROGRAM as tools/run runs the main job: on
# a private Xvfb display (tools/on_xvfb.sh), in private mount and IPC namespaces whose
# driver directory holds the profile file built in BUILD_DIR. Where no namespace can be
# had it runs without, and the drivers find no profile file.
set -u
tools=$(cd "$(dirname "$0")/../../tools" && pwd)
. "$tools/namespace.sh"
if [ "${1:-}" = "--in-namespace" ]; then
  shift
  use_profile_dir "$1/tools" "$1/private-layer"
  shift
  exec "$tools/on_xvfb.sh" "$@"
fi
in_private_namespaces "$0" --in-namespace "$@"
echo "note: the profile file cannot stand in /usr/lib/dri for this run" >&2
shift
exec "$tools/on_xvfb.sh" "$@"
