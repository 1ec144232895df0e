#!/usr/bin/env bash
# Installs both R packages into the library LIBDIR from copies of their
# sources, so that builds never write into the work tree and several can
# run side by side.  Extra arguments go to R CMD INSTALL.  With
# OSKEL_VIGNETTES=1 the host is installed from a tarball built by R CMD
# build, so that its vignettes are built and installed too.
set -eu
lib=$1; shift
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$lib"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
mkdir -p "$work/oskelExamples" "$work/oskelHost"
(cd "$top" && cp -r DESCRIPTION NAMESPACE configure cleanup src inst R man "$work/oskelExamples/")
[ -d "$top/demo" ] && cp -r "$top/demo" "$work/oskelExamples/"
(cd "$top/host" && cp -r . "$work/oskelHost/")
rm -f "$work"/*/src/*.o "$work"/*/src/*.so
for pkg in oskelExamples oskelHost; do
  src="$work/$pkg"
  if [ "$pkg" = oskelHost ] && [ "${OSKEL_VIGNETTES:-}" = 1 ]; then
    if ! (cd "$work" && R CMD build oskelHost) >"$work/build.log" 2>&1; then
      cat "$work/build.log" >&2
      exit 1
    fi
    src=$(ls "$work"/oskelHost_*.tar.gz)
  fi
  if ! R CMD INSTALL --no-multiarch "$@" -l "$lib" "$src" >"$work/$pkg.log" 2>&1; then
    cat "$work/$pkg.log" >&2
    exit 1
  fi
done
