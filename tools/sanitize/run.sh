#!/usr/bin/env bash
# make sanitize: the test suite under valgrind memcheck, then with both
# packages (and the fuzz driver the suite compiles) built with
# AddressSanitizer and UndefinedBehaviorSanitizer.  Each test file runs in
# an R process of its own, several at once.  A mode passes when every test
# passes and the checker reports nothing; before its run each mode checks
# that its checker does report a planted fault.
#
#   tools/sanitize/run.sh [valgrind|asan|all]
# SANITIZE_DIR (default .sanitize/) holds the two package libraries and the
# logs; SANITIZE_JOBS (default: the number of cores) processes run at once;
# SANITIZE_FILES (default: every test file of both suites, tools/suites.R)
# narrows the run.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
what=${1:-all}
work=${SANITIZE_DIR:-$top/.sanitize}
jobs=${SANITIZE_JOBS:-$(nproc)}
mkdir -p "$work"
export OSKEL_SOURCE_DIR=$top
# Arrays in their own exact heap blocks, so that the checkers see their ends.
export OSKEL_FUZZ_GUARD=0
unset R_MAKEVARS_USER

bash "$top/tools/deps.sh" valgrind || exit 1

files=${SANITIZE_FILES:-$(cd "$top" && Rscript --vanilla -e 'source("tools/suites.R"); cat(test_files(), sep = "\n")')}
failed_modes=0

# probe NAME PATTERN KIND launcher...: the checker must report a planted
# fault, or a clean run would mean nothing.
probe() {
  local name=$1 pattern=$2 kind=$3; shift 3
  local log=$work/$name-probe-$kind.log
  (cd "$top" && "$@" "$top/tools/sanitize/probe.R" --args "$top" "$kind") >"$log" 2>&1
  if grep -q -E "$pattern" "$log"; then
    echo "$name: the planted fault ($kind) is reported"
  else
    echo "$name: the planted fault ($kind) went unreported; see $log"
    failed_modes=$((failed_modes + 1))
  fi
}

# suite NAME REPORT_PATTERN launcher...: every test file under the
# launcher, then the sums.
suite() {
  local name=$1 pattern=$2; shift 2
  local logs=$work/$name-logs
  rm -rf "$logs"; mkdir -p "$logs"
  echo "$name: $(echo $files | wc -w) test files, $jobs at a time"
  local start=$SECONDS
  printf '%s\n' $files | xargs -P "$jobs" -I{} bash -c \
    'f={}; log='"$logs"'/$(echo "${f%.R}" | tr / _).log; cd '"$top"' && "$@" '"$top"'/tools/sanitize/run-file.R --args "$f" >"$log" 2>&1; echo $? >"$log.rc"' \
    _ "$@"

  local passed=0 failed=0 reports=0 bad_files=""
  for f in $files; do
    local base; base=$(echo "${f%.R}" | tr / _)
    local log=$logs/$base.log
    local line; line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
    local n_rep; n_rep=$(grep -c -E "$pattern" "$log")
    local rc; rc=$(cat "$log.rc")
    local nfail=0
    if [ -n "$line" ]; then
      passed=$((passed + $(echo "$line" | cut -d' ' -f1)))
      nfail=$(echo "$line" | cut -d' ' -f3)
      failed=$((failed + nfail))
    fi
    reports=$((reports + n_rep))
    if [ -z "$line" ] || [ "$n_rep" != 0 ] || [ "$nfail" != 0 ] \
       || { [ "$rc" != 0 ] && [ "$rc" != 1 ]; }; then
      bad_files="$bad_files $base(exit $rc, $n_rep reports)"
    fi
  done
  echo "$name: $passed tests passed, $failed failed, $reports checker reports, $((SECONDS - start)) s"
  if [ -n "$bad_files" ]; then
    echo "$name: not clean:$bad_files; logs in $logs"
    failed_modes=$((failed_modes + 1))
  fi
}

if [ "$what" = valgrind ] || [ "$what" = all ]; then
  lib=$work/valgrind-lib
  rm -rf "$lib"
  R_MAKEVARS_USER=$top/tools/sanitize/Makevars.check bash "$top/tools/install-to.sh" "$lib" || exit 1
  vg=(R -d "valgrind --tool=memcheck --error-exitcode=42 -q" --vanilla --slave -f)
  # Worker processes run natively, outside the checker, whose emulated
  # floating point can differ in the last bit: tests that compare this
  # process with workers bit for bit skip under it.
  export OSKEL_MEMCHECK=valgrind
  R_LIBS=$lib probe valgrind 'Invalid write of size 8' heap_overflow "${vg[@]}"
  R_LIBS=$lib probe valgrind 'Invalid write of size 8' host_overrun "${vg[@]}"
  R_LIBS=$lib probe valgrind 'Invalid (read|write) of size [48]' host_short_state "${vg[@]}"
  R_LIBS=$lib suite valgrind '^==[0-9]+== ' "${vg[@]}"
fi

if [ "$what" = asan ] || [ "$what" = all ]; then
  lib=$work/asan-lib
  rm -rf "$lib"
  # R is not instrumented: the runtime is preloaded into it (and into the
  # compilers and shells it starts, hence no leak detection: R and the
  # compilers leak at exit by design).
  export R_MAKEVARS_USER=$top/tools/sanitize/Makevars.asan
  # The procps tools (ps, which batchtools runs to see its jobs) deadlock
  # on a glibc lock at start with the runtime preloaded: they run without.
  shims=$work/asan-bin
  rm -rf "$shims"; mkdir -p "$shims"
  for tool in ps pgrep pkill free uptime; do
    real=$(command -v "$tool") || continue
    printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$real" >"$shims/$tool"
    chmod +x "$shims/$tool"
  done
  old_path=$PATH
  export PATH=$shims:$PATH
  export LD_PRELOAD=$(gcc -print-file-name=libasan.so)
  export ASAN_OPTIONS=detect_leaks=0
  export UBSAN_OPTIONS=print_stacktrace=1
  bash "$top/tools/install-to.sh" "$lib" || exit 1
  pattern='ERROR: AddressSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer'
  R_LIBS=$lib probe asan 'ERROR: AddressSanitizer: heap-buffer-overflow' heap_overflow \
    R --vanilla --slave -f
  R_LIBS=$lib probe asan 'runtime error: signed integer overflow' signed_overflow \
    R --vanilla --slave -f
  R_LIBS=$lib probe asan 'ERROR: AddressSanitizer: heap-buffer-overflow' host_overrun \
    R --vanilla --slave -f
  R_LIBS=$lib probe asan 'ERROR: AddressSanitizer: heap-buffer-overflow' host_short_state \
    R --vanilla --slave -f
  R_LIBS=$lib suite asan "$pattern" R --vanilla --slave -f
  unset R_MAKEVARS_USER LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS
  export PATH=$old_path
fi

[ "$failed_modes" = 0 ] && echo "sanitize: clean" || echo "sanitize: $failed_modes mode(s) not clean"
exit $((failed_modes > 0))
