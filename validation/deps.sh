#!/usr/bin/env bash
# What the validation studies need beyond the build: the real series
# (dslabs) and the negative binomial benchmarks (MASS).  Validation only:
# neither package depends on them.  Cheap when they are there.
set -eu
declare -A debian=( [dslabs]=r-cran-dslabs [MASS]=r-cran-mass )
missing=()
for pkg in "${!debian[@]}"; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1 \
    || missing+=("${debian[$pkg]}")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
