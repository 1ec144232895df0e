#!/usr/bin/env bash
# What the validation studies need beyond the build: the real series
# (dslabs) and the negative binomial benchmarks (MASS).  Validation only:
# neither package depends on them.  Installed through tools/deps.sh (with
# --no-install-recommends) when R cannot load them.
set -eu
declare -A debian=( [dslabs]=r-cran-dslabs [MASS]=r-cran-mass )
missing=()
for pkg in "${!debian[@]}"; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1 \
    || missing+=("${debian[$pkg]}")
done
[ ${#missing[@]} -eq 0 ] && exit 0
bash "$(dirname "$0")/../tools/deps.sh" "${missing[@]}"
