#!/usr/bin/env bash
# Installs and tests a fresh clone of this checkout's HEAD once for each
# user Makevars here (*.mk, passed as R_MAKEVARS_USER): the unsafe flag
# sets must stop the install with a message naming the flag, the safe ones
# install and pass make test.  Then, for each bypass-*.mk, the library
# alone is reinstalled under those flags with --no-configure (the host
# keeps R's defaults) and the suite is run: its arithmetic test must fail,
# naming contraction or fast math.  Writes results.md; full logs stay in a
# temporary directory, whose path is printed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
rev=$(git -C "$top" rev-parse --short HEAD)
out=$here/results.md

{
  echo "# Installs under user Makevars"
  echo
  echo "Commit $rev, $(date -u '+%Y-%m-%d %H:%M UTC'); $(g++ --version | head -1);"
  echo "$(clang++-14 --version 2>/dev/null | head -1 || echo 'no clang++-14')."
  echo "Each row: a fresh clone, then \`R_MAKEVARS_USER=<file> make test\`."
  for mk in "$here"/*.mk; do
    name=$(basename "$mk" .mk)
    case $name in bypass-*) continue ;; esac
    echo
    echo "## $name"
    echo
    echo '```'
    cat "$mk"
    cxx=$(sed -n 's/^CXX17 *= *\([^ ]*\).*/\1/p' "$mk")
    if [ -n "$cxx" ] && ! command -v "$cxx" >/dev/null; then
      echo "skipped: $cxx is not installed"
      echo '```'
      continue
    fi
    git clone -q --no-checkout "$top" "$work/$name"
    git -C "$work/$name" checkout -q "$rev"
    echo "\$ R_MAKEVARS_USER=validation/build-flags/$name.mk make test"
    (cd "$work/$name" && R_MAKEVARS_USER=$mk make test) >"$work/$name.log" 2>&1
    status=$?
    grep -E '^checking that|^ERROR|: error: |^  In the C|^  Compiler and flags|passed, .* failed' "$work/$name.log"
    so=$work/$name/.rlib/oskelExamples/libs/oskelExamples.so
    if [ -f "$so" ]; then
      # crt objects carry gcc's mark too: a clang mark names the compiler.
      by=$(readelf -p .comment "$so" | grep -o 'clang version [0-9.]*' | head -1)
      [ -n "$by" ] || by=$(readelf -p .comment "$so" | grep -o 'GCC: .*' | head -1)
      echo "installed; compiled by $by; fused multiply-add instructions:" \
        "$(objdump -d "$so" | grep -cE 'vfn?m(add|sub)')"
    fi
    echo "exit status $status"
    echo '```'
  done
  for mk in "$here"/bypass-*.mk; do
    name=$(basename "$mk" .mk)
    echo
    echo "## $name"
    echo
    echo '```'
    cat "$mk"
    clone=$work/$name
    git clone -q --no-checkout "$top" "$clone"
    git -C "$clone" checkout -q "$rev"
    echo "\$ R_MAKEVARS_USER=validation/build-flags/$name.mk bash tools/install-to.sh .rlib --no-configure"
    echo "  (and the host reinstalled at R's defaults)"
    echo "\$ Rscript --vanilla tools/run-tests.R"
    (cd "$clone" && R_MAKEVARS_USER=$mk bash tools/install-to.sh .rlib --no-configure \
       && R_MAKEVARS_USER=$here/default.mk bash tools/install-to.sh "$work/$name-host" \
       && rm -rf .rlib/oskelHost && cp -r "$work/$name-host/oskelHost" .rlib/ \
       && R_LIBS=$clone/.rlib OSKEL_SOURCE_DIR=$clone Rscript --vanilla tools/run-tests.R) \
      >"$work/$name.log" 2>&1
    status=$?
    grep -E 'contraction \(fused|Terminated early|Maximum number|passed, .* failed' "$work/$name.log" | sed 's/^/  /' | cut -c1-600
    echo "exit status $status"
    echo '```'
  done
} >"$out"
echo "wrote $out; logs in $work"
