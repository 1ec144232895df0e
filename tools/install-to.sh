#!/usr/bin/env bash
# Installs both R packages into the library LIBDIR from copies of their
# sources, so that builds never write into the work tree and several can
# run side by side.  Extra arguments go to R CMD INSTALL.
set -eu
lib=$1; shift
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$lib"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
mkdir -p "$work/oskelExamples" "$work/oskelHost"
(cd "$top" && cp -r DESCRIPTION NAMESPACE configure cleanup src inst "$work/oskelExamples/")
[ -d "$top/demo" ] && cp -r "$top/demo" "$work/oskelExamples/"
(cd "$top/host" && cp -r . "$work/oskelHost/")
rm -f "$work"/*/src/*.o "$work"/*/src/*.so
for pkg in oskelExamples oskelHost; do
  if ! R CMD INSTALL --no-multiarch "$@" -l "$lib" "$work/$pkg" >"$work/$pkg.log" 2>&1; then
    cat "$work/$pkg.log" >&2
    exit 1
  fi
done
