#!/usr/bin/env bash
# vdpau_program.sh TARGET [SECONDS] (default 60), as tools/fuzz-vdpau-mixer and
# tools/fuzz-vdpau-decoders run it: builds the VDPAU fuzz target whose inputs are programs of
# calls (clang's libFuzzer, with AddressSanitizer and UBSan) in build-fuzz/, where every
# source, the VDPAU driver's included, carries the same instrumentation (KQG_FUZZ), and runs
# it for a while:
#   vdpau_program.sh TARGET [SECONDS [OPTION...]]   TARGET mixer or decoders
#   vdpau_program.sh TARGET 0 [OPTION...] INPUT...  runs the target on the inputs alone (a finding again)
# The OPTIONs are libFuzzer's (-NAME=VALUE: -jobs=4, -fork=4...), handed on.
# The target is a VDPAU client (fuzz/vdpau_mixer_fuzzer.cpp and fuzz/vdpau_decoder_fuzzer.cpp
# say what their inputs are): it runs on a private Xvfb display, in private mount and IPC
# namespaces, with the kernel-module emulator preloaded, and libvdpau loads the tree's
# driver. Seeded with a few programs written here; new inputs go to a temporary folder, a
# crashing or slow input is left in the working directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-fuzz"
. "$root/tools/namespace.sh"
. "$root/tools/fuzz/runner.sh"

# The fuzz target of a TARGET.
program_of() {
  case $1 in
    mixer) echo kqg_vdpau_mixer_fuzzer ;;
    decoders) echo kqg_vdpau_decoder_fuzzer ;;
  esac
}

if [ "${1:-}" = "--in-namespace" ]; then
  program=$2 work=$3
  shift 3
  use_profile_dir "$build/tools" "$work/private-layer"
  export VDPAU_DRIVER=kqg VDPAU_DRIVER_PATH="$build/vdpau"
  # No leak checks, as for the VA-API targets: the packed allocation records hide their
  # handles from the leak checker.
  export ASAN_OPTIONS=detect_leaks=0
  KQG_PRELOAD="$build/emulator/libkqg_emu.so" exec "$root/tools/on_xvfb.sh" \
    "$build/tools/$program" -max_len=4096 -timeout=10 -rss_limit_mb=4096 "$@"
fi

# The mixer's seeds, in the folder $1. Opcodes and arguments as the target reads them.
mixer_seeds() {
  # A 64 x 64 picture uploaded, mixed into an output surface of the same size and shown in
  # a mapped window of 65 x 65 at (16, 16):
  #   video surface: 00 slot 0, device 0, chroma 4:2:0, sizes 64 (6) and 64; upload: 01
  #   slot 0, byte 80; output surface: 04 slot 0, device 0, format 0, 64 x 64; mixer: 05
  #   slot 0, device 0, no features, no parameters; render: 09 mixer 0, no background (e0),
  #   no rect, frame (00 02), no neighbours, current 0, no neighbours, no rect, output 0, no
  #   rects, no layers; window: 0d window 0, mapped, x and y 16, sizes 64 and 64; target:
  #   0e slot 0, device 0, window 0; queue: 0f slot 0, device 0, target 0; display: 11
  #   queue 0, output 0, clip 0 x 0, time 0
  printf '\x00\x00\x00\x00\x06\x06\x01\x00\x80\x04\x00\x00\x00\x06\x06\x05\x00\x00\x00\x00'\
'\x09\x00\xe0\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00'\
'\x0d\x00\x01\x10\x00\x00\x00\x10\x00\x00\x00\x06\x06\x0e\x00\x00\x00\x0f\x00\x00\x00'\
'\x11\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$1/uploaded-shown"
  # An MPEG-2 decoder of 64 x 64 decoding into three surfaces, mixed as fields with the
  # others as neighbours, after all features and a CSC matrix are set:
  #   decoder: 02 slot 0, device 0, MPEG-2, 64 x 64; decodes: 03 decoder 0, target n, no
  #   references
  #   mixer: 05 slot 0, device 0, six features 0-5, no parameters; enables: 06 mixer 0, six
  #   on; attribute: 07 mixer 0, one, CSC matrix, twelve numbers 1 (01), stored
  #   render: 09 mixer 0, no background, top field (00 00), past 1 (surface 0), current 1,
  #   future 1 (surface 2), no rects, output 0
  printf '\x00\x00\x00\x00\x06\x06\x00\x01\x00\x00\x06\x06\x00\x02\x00\x00\x06\x06'\
'\x04\x00\x00\x00\x06\x06\x02\x00\x00\x00\x06\x06'\
'\x03\x00\x00\xe0\xe0\x00\x03\x00\x01\xe0\xe0\x00\x03\x00\x02\xe0\xe0\x00'\
'\x05\x00\x00\x06\x00\x01\x02\x03\x04\x05\x00'\
'\x06\x00\x06\x00\x01\x01\x01\x02\x01\x03\x01\x04\x01\x05\x01'\
'\x07\x00\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x00'\
'\x09\x00\xe0\x00\x00\x00\x01\x00\x01\x01\x02\x00\x00\x00\x00\x00' >"$1/decoded-fields"
}

# The decoders' seeds, in the folder $1. Opcodes and arguments as the target reads them.
decoders_seeds() {
  # An MPEG-2 decoder's I, P and B pictures, then a reference destroyed and the decoder:
  #   surfaces: 00 slot n, device 0, 4:2:0, 64 (6) x 64; decoder: 01 slot 0, device 0,
  #   MPEG-2 main (02), 64 x 64, 2 references
  #   decodes: 02 decoder 0, target n, a picture of the codec (01), m references (slots),
  #   one buffer (01), a slice of the codec (01)
  #   destroy: 0b surface (00) 0, again the B picture; 0b decoder (01) 0, a picture with it
  printf '\x00\x00\x00\x00\x06\x06\x00\x01\x00\x00\x06\x06\x00\x02\x00\x00\x06\x06'\
'\x01\x00\x00\x02\x06\x06\x02'\
'\x02\x00\x00\x01\x00\x01\x01\x02\x00\x01\x01\x01\x00\x01\x01'\
'\x02\x00\x02\x01\x02\x00\x01\x01\x01'\
'\x0b\x00\x00\x02\x00\x02\x01\x02\x00\x01\x01\x01'\
'\x0b\x01\x00\x02\x00\x01\x01\x00\x01\x01' >"$1/mpeg2-references"
  # An H.264 decoder of 1920 x 1080 with 16 references on the first device, surfaces on
  # both, one of 4:2:2: pictures into each, one naming the other device's surface; the
  # second device replaced (0a); an AVS decoder on it given the first device's surface, a
  # buffer without bytes of 64 and one of a wrong version; the device replaced again.
  printf '\x00\x00\x00\x00\x06\x06\x00\x01\x01\x00\x06\x06\x00\x02\x00\x01\x06\x06'\
'\x01\x00\x00\x08\x0b\x0a\x10'\
'\x02\x00\x00\x01\x00\x01\x01\x02\x00\x02\x01\x01\x01\x01\x01\x02\x00\x01\x01\x00\x01\x01'\
'\x0a\x02\x00\x00\x01\x01\x01\x01\x01'\
'\x01\x01\x01\x1c\x06\x06\x02\x02\x01\x00\x00\x00\x02\x02\x06\x80\x00\x00\x00\x00\x00'\
'\x0a' >"$1/h264-two-devices"
  # Capabilities (07) of known, unknown and any profiles, one with an answer left out;
  # decoders at the limits (huge, empty, 4097 x 4097 with 2^32 - 1 references, an unknown
  # profile) asked their parameters (08) and given pictures of three slices, an output
  # surface (09) made and a handle of another kind as target.
  printf '\x07\x00\x02\x00\x07\x00\xf0\xff\xff\xff\xff\x00\x07\x01\x08\x03'\
'\x01\x00\x00\x02\x0f\x0f\x1f\x01\x01\x00\x08\x00\x00\x00'\
'\x01\x02\x00\x0b\x0d\x0d\xf0\xff\xff\xff\xff\x01\x03\x00\x27\x06\x06\x02'\
'\x08\x00\x00\x08\x01\x00\x08\x02\x01\x08\xe0\x00\x08\xf0\x00'\
'\x00\x00\x00\x00\x06\x06\x09\x00\x00\x06\x06'\
'\x02\x00\x00\x01\x00\x03\x01\x01\x01\x02\x01\x00\x01\x00\x03\x01\x01\x01'\
'\x02\x02\x00\x00\x00\x01\x03\x00\x02\xf0\x00\x00\x01\x01' >"$1/limits"
}

target=${1:-}
program=$(program_of "$target")
if [ -z "$program" ]; then
  echo "usage: tools/fuzz-vdpau-TARGET [SECONDS]; TARGET mixer or decoders" >&2
  exit 2
fi
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
fuzz_arguments "$@"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKQG_TESTS=OFF -DKQG_FUZZ=ON >/dev/null
cmake --build "$build" --parallel 3 --target "$program" vdpau_kqg kqg_emu kqg_profile
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ ${#fuzz_inputs[@]} -gt 0 ]; then
  # A subshell, so that the temporary folder is removed once the namespaces end.
  (in_private_namespaces "$0" --in-namespace "$program" "$work" "${fuzz_options[@]}" "${fuzz_inputs[@]}")
  exit
fi
mkdir "$work/seeds" "$work/new"
"${target}_seeds" "$work/seeds"
in_private_namespaces "$0" --in-namespace "$program" "$work" -max_total_time="$seconds" \
  -print_final_stats=1 "${fuzz_options[@]}" "$work/new" "$work/seeds" 2>&1 |
  grep -v '^the surface is not rendered' | fuzz_output 40
