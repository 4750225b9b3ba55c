#!/usr/bin/env bash
# vdpau_render.sh CODEC [SECONDS [OPTION...]] (default 60), as tools/fuzz-vdpau-CODEC runs it,
# the OPTIONs libFuzzer's (-NAME=VALUE: -jobs=4, -fork=4...), handed on: builds the
# render fuzz target of the codec (clang's libFuzzer, with AddressSanitizer and UBSan) in
# build-fuzz-vdpau/, a tree without KQG_FUZZ since the player that records the seeds loads
# that tree's library (KQG_FUZZ_VDPAU gives the target its own instrumented layers); seeds
# it from the codec's test streams and runs it for a while over the real chip device and
# the emulated kernel, on a private Xvfb display in private mount and IPC namespaces, as
# tools/client runs its clients. The seeds are what a real player
# (Debian's ffmpeg) hands the library for each picture of the streams, recorded on the way
# (the VP8 ones the IVF files' frames, AVS pictures those of the MPEG-2 streams). An input
# that takes more than ten seconds is a finding. Prints libFuzzer's last lines; new inputs
# go to a temporary folder, a crashing or slow input is left in the working directory.
# vdpau_render.sh surfaces [SECONDS [OPTION...]] does the same for the surfaces' target
# (tools/fuzz-vdpau-surfaces), whose programs of calls need no seeds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-fuzz-vdpau"
media="$root/tests/data/media"
. "$root/tools/namespace.sh"
. "$root/tools/fuzz/runner.sh"

# The streams whose pictures seed a codec.
streams_of() {
  case $1 in
    mpeg2 | avs) echo "$media"/mpeg2_*.m2v ;;
    h264) echo "$media"/h264_*.264 ;;
    h264mvc) echo "$media"/mvc_*.264 ;;
    vc1) echo "$media"/vc1_*.wmv ;;
    mpeg4) echo "$media"/mpeg4_*.m4v ;;
    vp8) echo "$media"/vp8_*.ivf ;;
  esac
}

if [ "${1:-}" = "--in-namespace" ]; then
  codec=$2 seconds=$3 work=$4
  shift 4
  use_profile_dir "$build/profile" "$build/private-layer"
  export KQG_EMU_CARDS=1 KQG_PRELOAD="$build/emulator/libkqg_emu.so"
  mkdir -p "$work/seeds/$codec" "$work/new"
  # shellcheck disable=SC2046
  if [ "$codec" = surfaces ]; then
    :
  elif [ "$codec" = vp8 ]; then
    "$build/tools/kqg_vp8_seeds" "$work/seeds/vp8" $(streams_of vp8)
  else
    for stream in $(streams_of "$codec"); do
      VDPAU_DRIVER=kqgseed VDPAU_DRIVER_PATH="$build/tools" KQG_SEED_DIR="$work/seeds" \
        KQG_SEED_DRIVER="$build/vdpau/libvdpau_kqg.so.1" "$root/tools/on_xvfb.sh" \
        ffmpeg -nostdin -loglevel quiet -hwaccel vdpau -i "$stream" -frames:v 40 -f null - || true
    done
  fi
  echo "== $(ls "$work/seeds/$codec" | wc -l) seeds"
  # A picture is up to 2 MiB of bitstream; a program of surface calls a few hundred calls.
  max_len=$((2097152 + 65536))
  if [ "$codec" = surfaces ]; then max_len=4096; fi
  # Leaks are looked for once, when the run ends and the devices are gone: looked for after
  # each input, they would have the whole memory of the render targets scanned at every
  # input that keeps an allocation (the emulator's records of the requests do).
  exec "$root/tools/on_xvfb.sh" "$build/tools/kqg_vdpau_${codec}_fuzzer" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -detect_leaks=0 \
    -print_final_stats=1 "$@" "$work/new" "$work/seeds/$codec"
fi

codec=${1:-}
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
if [ "$codec" != surfaces ] && [ -z "$(streams_of "$codec")" ]; then
  echo "usage: tools/fuzz-vdpau-CODEC [SECONDS [OPTION...]]; CODEC one of mpeg2 h264 h264mvc vc1 mpeg4 avs vp8 surfaces" >&2
  exit 2
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQG_TESTS=OFF \
  -DKQG_FUZZ_VDPAU=ON >/dev/null
# The seeds' programs are needed only where there are seeds to record.
seeders="vdpau_kqg vdpau_kqgseed kqg_vp8_seeds"
if [ "$codec" = surfaces ]; then seeders=""; fi
# shellcheck disable=SC2086
cmake --build "$build" --target "kqg_vdpau_${codec}_fuzzer" kqg_emu kqg_profile $seeders
mkdir -p "$build/profile"
cp "$build/tools/KQEApp.cfg" "$build/profile/"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The namespaces end with the run; the temporary folder is removed out here.
status=0
(in_private_namespaces "$0" --in-namespace "$codec" "$seconds" "$work" "$@") 2>&1 |
  grep -v -e '^the surface is not rendered' -e "^it's not reasonable" -e '^VDPAU: illegal rect!' |
  fuzz_output 25 || status=$?
exit "$status"
