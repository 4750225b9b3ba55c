# Shell functions for runs in private namespaces, which tools/client and the main job's
# test share. Sourced, not run. The drivers read their profile file from the fixed
# directory /usr/lib/dri (after /usr/lib64/dri); such a run puts a directory of its own
# there, so that the machine's own files stay untouched. The chip device joins System V
# objects of fixed keys that are never removed, so the run has its own IPC namespace too.

# in_private_namespaces PROGRAM [ARG...]: runs PROGRAM in private mount and IPC namespaces
# in place of this shell: as root directly, otherwise as root of a user namespace of its
# own. Returns 1, saying why, where neither can be had.
in_private_namespaces() {
  for flags in "--mount --ipc" "--user --map-root-user --mount --ipc"; do
    # shellcheck disable=SC2086
    if unshare $flags --propagation private true 2>/dev/null; then
      # shellcheck disable=SC2086
      exec unshare $flags --propagation private "$@"
    fi
  done
  echo "no private mount and IPC namespaces: neither root nor a user namespace" \
       "(unshare --user --map-root-user) is available here" >&2
  return 1
}

# private_dir DIR LAYER: makes the directory DIR exist in this mount namespace only: a
# writable layer in memory, mounted at LAYER, over its nearest existing parent takes it.
private_dir() {
  local parent=$1 layer=$2
  [ -d "$1" ] && return
  while [ ! -d "$parent" ]; do parent=$(dirname "$parent"); done
  mkdir -p "$layer"
  mount -t tmpfs kqg-run "$layer"
  mkdir "$layer/upper" "$layer/work"
  mount -t overlay kqg-run -o "lowerdir=$parent,upperdir=$layer/upper,workdir=$layer/work" \
        "$parent"
  mkdir -p "$1"
}

# use_profile_dir DIR LAYER: the drivers find their profile file in DIR.
use_profile_dir() {
  private_dir /usr/lib/dri "$2"
  mount --bind "$1" /usr/lib/dri
  if [ -d /usr/lib64/dri ]; then mount -t tmpfs none /usr/lib64/dri; fi
}
