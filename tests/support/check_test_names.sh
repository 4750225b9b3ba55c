#!/bin/sh
# check_test_names.sh PROGRAM...: fails when a case of a test program ends in a bare index
# where the test should have named its case, or when a program lists no case. gtest prints
# a parameter's value after the name, never in it ("Case/Name  # GetParam() = ...").
set -u
status=0
for program in "$@"; do
  names=$("$program" --gtest_list_tests | awk '
    /^[^ ]/ { suite = $1; next }
    /^  [^ ]/ { print suite $1 }')
  if [ -z "$names" ]; then
    echo "$program lists no test" >&2
    status=1
    continue
  fi
  bad=$(printf '%s\n' "$names" | grep -E '/[0-9]+$')
  if [ -n "$bad" ]; then
    printf '%s: test names without a stable, readable case name:\n%s\n' "$program" "$bad" >&2
    status=1
  fi
done
exit "$status"
