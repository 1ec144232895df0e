#!/bin/bash
# Both packages of revision REV, from a copy of its tree in DIR, installed
# into DIR/.rlib: what the side-by-side comparisons (make identity, the
# bench's before and after) run against.
#   tools/install-revision.sh REV DIR
set -euo pipefail
rev=$1
dir=$2
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dir"
git -C "$top" archive --format=tar "$rev" | tar -x -C "$dir"
echo "installing both packages of $rev ..."
R_LIBS= bash "$dir/tools/install-to.sh" "$dir/.rlib"
