#!/usr/bin/env bash
# Puts Debian's checkbashisms script into DIR for R CMD check --as-cran,
# which scans configure and cleanup with it.  The script is taken from the
# devscripts package, downloaded with apt-get and unpacked, not installed:
# installed, devscripts would pull in some fifty packages (perl among
# them) that the check does not need.  Does nothing when the script is
# already on the PATH or in DIR.
set -eu
dir=$1
command -v checkbashisms >/dev/null 2>&1 && exit 0
[ -x "$dir/checkbashisms" ] && exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
apt-get download devscripts >/dev/null 2>&1 \
  || { apt-get update -q >/dev/null && apt-get download devscripts >/dev/null 2>&1; }
dpkg-deb -x devscripts_*.deb unpacked
mkdir -p "$dir"
install -m 755 unpacked/usr/bin/checkbashisms "$dir/checkbashisms"
