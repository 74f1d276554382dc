#!/bin/bash
# Checks that includes run one way only: app -> server -> recording -> tuner -> platform, inside
# platform avs/linux -> avs -> loop, and that config/ includes nothing of another folder. Prints
# every include that runs the wrong way and exits 1 if there is one. Test code (*_test.cc,
# tests/, bench/, fuzz/) may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    platform/loop | platform/result.h | platform/string_exception.h) echo 0 ;;
    platform/avs/linux) echo 2 ;;
    platform/avs) echo 1 ;;
    tuner) echo 3 ;;
    recording) echo 4 ;;
    server) echo 5 ;;
    app) echo 6 ;;
    *) echo -1 ;;
  esac
}

# The layer a path belongs to: the longest of the known prefixes.
layer() {
  local path=$1
  for prefix in platform/avs/linux platform/avs platform/loop platform/result.h \
    platform/string_exception.h tuner recording server app config; do
    if [[ $path == "$prefix" || $path == "$prefix"/* ]]; then
      echo "$prefix"
      return
    fi
  done
  echo other
}

faults=0
while IFS= read -r file; do
  from=$(layer "$file")
  [ "$from" = other ] && continue
  while IFS= read -r included; do
    to=$(layer "$included")
    if [ "$from" = config ]; then
      if [ "$to" != config ]; then
        echo "$file includes $included: config/ includes nothing of another folder"
        faults=1
      fi
      continue
    fi
    [ "$to" = config ] && continue
    if [ "$to" = other ]; then
      echo "$file includes $included: not part of any layer"
      faults=1
    elif [ "$(rank "$to")" -gt "$(rank "$from")" ]; then
      echo "$file includes $included: $from may not depend on $to"
      faults=1
    fi
  done < <(sed -n -E 's/^#include "([^"]+\/[^"]+)".*/\1/p' "$file")
done < <(git ls-files -- 'config/*' 'platform/*' 'tuner/*' 'recording/*' 'server/*' 'app/*' |
  grep -E '\.(h|cc)$' | grep -v -E '_test\.cc$|_testing\.h$|_fixture\.h$|test_support\.h$')
if [ "$faults" -eq 0 ]; then
  echo "Layering holds: every include runs downward and config/ stands alone."
fi
exit "$faults"
