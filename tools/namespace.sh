# Shell functions for runs in a private mount namespace, which tools/run and the main
# job's test share. Sourced, not run. The drivers read their profile file from the fixed
# directory /usr/lib/dri (after /usr/lib64/dri); such a run puts a directory of its own
# there, so that the machine's own files stay untouched.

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
