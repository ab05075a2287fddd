#!/usr/bin/env bash
# Fails when the includes inside the Win32 stand-in (platform/posix) form a
# circle. A unit is a header and its source taken together (base/wait.h and
# base/wait.cpp are one unit); a second graph joins the units of each folder,
# so that the areas too depend one way (base <- kernel32 <- advapi32 ...).
# Prints each circle tsort finds.
#
#   tools/check-includes.sh [<source tree>]     (default: this checkout)
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
posix=$root/platform/posix
[ -d "$posix" ] || { echo "check-includes: no $posix" >&2; exit 2; }

unit_of() {  # platform/posix/<folder>/<stem>.<ext> -> <folder>/<stem>
  local path=${1#platform/posix/}
  echo "${path%.*}"
}

# The stand-in's files that <file> includes: by path from the source root, or
# beside <file>.
included_by() {
  local name
  sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*|\1|p' "$1" | while IFS= read -r name; do
    if [ -f "$root/$name" ]; then
      case $name in platform/posix/*) echo "$name" ;; esac
    elif [ -f "$root/$(dirname "$1")/$name" ]; then
      echo "$(dirname "$1")/$name"
    fi
  done
}

unit_edges=$(mktemp)
folder_edges=$(mktemp)
trap 'rm -f "$unit_edges" "$folder_edges"' EXIT

cd "$root"
while IFS= read -r file; do
  from=$(unit_of "$file")
  echo "$from $from" >>"$unit_edges"
  while IFS= read -r included; do
    to=$(unit_of "$included")
    [ "$to" = "$from" ] && continue
    echo "$from $to" >>"$unit_edges"
    [ "${from%%/*}" != "${to%%/*}" ] && echo "${from%%/*} ${to%%/*}" >>"$folder_edges"
  done < <(included_by "$file")
done < <(find platform/posix -name '*.h' -o -name '*.cpp' | sort)

status=0
for graph in unit folder; do
  edges=${graph}_edges
  if ! out=$(sort -u "${!edges}" | tsort 2>&1 >/dev/null); then
    echo "check-includes: ${graph}s of the stand-in that include each other in a circle:" >&2
    echo "$out" | sed -e 's/^.*input contains a loop:$/  circle:/' -e 's/^tsort: /    /' >&2
    status=1
  fi
done
if [ $status -eq 0 ]; then
  echo "check-includes: the stand-in's includes run one way" \
       "($(awk '{print $1}' "$unit_edges" | sort -u | wc -l) units, $(awk '$1 != $2' "$unit_edges" | sort -u | wc -l) includes between them)"
fi
exit $status
