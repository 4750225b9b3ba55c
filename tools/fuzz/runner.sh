# shellcheck shell=bash
# Shell functions the fuzz runners (tools/fuzz-*) share. Sourced, not run.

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
