# shellcheck shell=bash
# Shell functions the fuzz runners (tools/fuzz-*) share. Sourced, not run.

# fuzz_arguments ARG...: sorts what a runner takes after SECONDS into libFuzzer's options
# (-NAME=VALUE, such as -jobs=4 or -fork=4), in fuzz_options as they are, and inputs, in
# fuzz_inputs with absolute paths.
fuzz_arguments() {
  local argument
  fuzz_options=() fuzz_inputs=()
  for argument in "$@"; do
    case $argument in
      -*) fuzz_options+=("$argument") ;;
      *) fuzz_inputs+=("$(cd "$(dirname "$argument")" && pwd)/$(basename "$argument")") ;;
    esac
  done
}

# fuzz_output LINES: what a runner shows of libFuzzer's output (standard input): its last
# LINES lines without the dictionary's entries, or more where a sanitizer's or libFuzzer's
# report starts before them, so that the whole report shows (its stack frames come first).
fuzz_output() {
  grep -v -e '# Uses: ' -e 'recommended dictionary' |
    awk -v lines="$1" '
      !report && /ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|: runtime error: / { report = NR }
      { kept[NR] = $0; if (!report) delete kept[NR - lines] }
      END {
        first = NR - lines + 1
        if (report && report < first) first = report
        for (i = first < 1 ? 1 : first; i <= NR; i++) print kept[i]
      }'
}
