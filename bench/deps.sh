#!/usr/bin/env bash
# What the benchmarks need beyond the build and the tests: valgrind, for
# the instruction counts.  Cheap when it is there.
set -eu
command -v valgrind >/dev/null 2>&1 && command -v callgrind_annotate >/dev/null 2>&1 && exit 0
echo "installing: valgrind"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null
$sudo apt-get install -y -q --no-install-recommends valgrind >/dev/null
