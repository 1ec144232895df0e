#!/usr/bin/env bash
# Installs what the build, the tests and the demo need and this machine
# lacks, from Debian's packages.  Cheap when nothing is missing.
set -eu

declare -A debian=( [testthat]=r-cran-testthat [deSolve]=r-cran-desolve
                    [future]=r-cran-future [future.apply]=r-cran-future.apply )
missing=()
if ! command -v R >/dev/null 2>&1 || ! command -v g++ >/dev/null 2>&1 \
   || [ ! -f "$(R RHOME 2>/dev/null)/etc/Makeconf" ]; then
  missing+=(r-base-dev)
fi
for pkg in "${!debian[@]}"; do
  if [ ${#missing[@]} -gt 0 ] || ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("${debian[$pkg]}")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
