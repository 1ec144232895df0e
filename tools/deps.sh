#!/usr/bin/env bash
# Installs from Debian's packages what this machine lacks; cheap when
# nothing is missing.  Every install the project makes goes through here.
#
#   tools/deps.sh          what the build, the tests and the demo need
#   tools/deps.sh PKG...   these Debian packages (valgrind, make, ...)
set -eu

missing=()
if [ $# -gt 0 ]; then
  # A package counts as there when Debian has it installed or its command
  # is on the PATH (installed some other way).
  for pkg in "$@"; do
    if ! command -v "$pkg" >/dev/null 2>&1 \
       && ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
      missing+=("$pkg")
    fi
  done
else
  declare -A debian=( [testthat]=r-cran-testthat [deSolve]=r-cran-desolve
                      [future]=r-cran-future [future.apply]=r-cran-future.apply
                      [progressr]=r-cran-progressr [coda]=r-cran-coda
                      [knitr]=r-cran-knitr [rmarkdown]=r-cran-rmarkdown
                      [roxygen2]=r-cran-roxygen2 [globals]=r-cran-globals )
  if ! command -v R >/dev/null 2>&1 || ! command -v g++ >/dev/null 2>&1 \
     || [ ! -f "$(R RHOME 2>/dev/null)/etc/Makeconf" ]; then
    missing+=(r-base-dev)
  fi
  for pkg in "${!debian[@]}"; do
    if [ ${#missing[@]} -gt 0 ] || ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
      missing+=("${debian[$pkg]}")
    fi
  done
  # rmarkdown renders the vignettes through pandoc.
  command -v pandoc >/dev/null 2>&1 || missing+=(pandoc)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# No package may start a daemon at install time (munge and Slurm's would):
# the cluster test runs its own, and nothing may be left running.
# Debian's maintainer scripts ask policy-rc.d first (101: not allowed).
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap '$sudo rm -f "$policy"' EXIT
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
fi
$sudo apt-get update -q >/dev/null
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
