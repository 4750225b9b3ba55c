#!/bin/sh
# check_test_names.sh CTEST BUILD_DIR: fails when a test registered in BUILD_DIR carries
# a printed parameter value in its name (raw bytes, pointers, paths: anything after a
# blank) or ends in a bare index where the test should have named its case.
set -u
names=$("$1" --test-dir "$2" -N | sed -n 's/ (Disabled)$//; s/^ *Test *#[0-9]*: //p')
if [ -z "$names" ]; then
  echo "no tests are registered in $2" >&2
  exit 1
fi
bad=$(printf '%s\n' "$names" | grep -E ' |/[0-9]+$')
if [ -n "$bad" ]; then
  printf 'test names without a stable, readable case name:\n%s\n' "$bad" >&2
  exit 1
fi
