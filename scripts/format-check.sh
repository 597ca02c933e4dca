#!/usr/bin/env bash
# Checks every C and C++ file of the tree (build folders aside) against
# .clang-format with clang-format-14, the version Debian 12 ships: other
# versions break lines differently. Prints each file that differs with the
# number of places, and exits 1 if there is any.
#   scripts/format-check.sh [FILE...]   only these files
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$format" >/dev/null; then
  echo "format-check: $format not found (apt-get install clang-format-14)" >&2
  exit 2
fi

files=()
if [ $# -gt 0 ]; then
  files=("$@")
else
  while IFS= read -r -d '' f; do files+=("${f#./}"); done < <(
    find . \( -type d \( -name .git -o -name '.cache' -o -name 'build*' -o -path ./out \) -prune \) -o \
      -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 | sort -z)
fi

offenders=0
for f in "${files[@]}"; do
  # A file clang-format cannot read counts as an offender too.
  if ! out=$("$format" --style=file --dry-run -Werror -- "$f" 2>&1); then
    places=$(grep -c ': error: code should be clang-formatted' <<<"$out" || true)
    if [ "$places" -gt 0 ]; then
      echo "$f: $places places"
    else
      echo "$f: $out"
    fi
    offenders=$((offenders + 1))
  fi
done
if [ "$offenders" -gt 0 ]; then
  echo "format-check: $offenders of ${#files[@]} files are not formatted (clang-format-14 -i FILE fixes one)"
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
