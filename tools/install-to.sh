#!/usr/bin/env bash
# Installs both R packages into the library LIBDIR from copies of their
# sources, so that builds never write into the work tree and several can
# run side by side.  Extra arguments go to R CMD INSTALL.  With
# OSKEL_VIGNETTES=1 the vignettes are built and installed too: each
# package is then installed from a tarball built by R CMD build.  The
# library's vignettes run the host, so the order is the library, the host,
# then the library again from its tarball, built with the host installed.
set -eu
lib=$1; shift
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$lib"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
vignettes=${OSKEL_VIGNETTES:-}
mkdir -p "$work/oskelExamples" "$work/oskelHost"
(cd "$top" && cp -r DESCRIPTION NAMESPACE configure cleanup src inst R man "$work/oskelExamples/")
[ -d "$top/demo" ] && cp -r "$top/demo" "$work/oskelExamples/"
[ "$vignettes" = 1 ] && [ -d "$top/vignettes" ] && cp -r "$top/vignettes" "$work/oskelExamples/"
(cd "$top/host" && cp -r . "$work/oskelHost/")
rm -f "$work"/*/src/*.o "$work"/*/src/*.so

# install PKG SOURCE: R CMD INSTALL, its log shown only when it fails.
install() {
  if ! R CMD INSTALL --no-multiarch "${install_args[@]}" -l "$lib" "$2" >"$work/$1.log" 2>&1; then
    cat "$work/$1.log" >&2
    exit 1
  fi
}
# tarball PKG: R CMD build of the copy, vignettes built; prints the path.
tarball() {
  if ! (cd "$work" && R CMD build "$1") >"$work/$1-build.log" 2>&1; then
    cat "$work/$1-build.log" >&2
    exit 1
  fi
  ls "$work/$1"_*.tar.gz
}
install_args=("$@")

install oskelExamples "$work/oskelExamples"
if [ "$vignettes" = 1 ]; then
  built=$(tarball oskelHost)
  install oskelHost "$built"
  built=$(tarball oskelExamples)
  install oskelExamples "$built"
else
  install oskelHost "$work/oskelHost"
fi
