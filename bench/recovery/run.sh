#!/bin/bash
# After Ctrl-C (SIGINT to the session) or a SIGKILLed worker under
# plan(multisession, workers = 2): how long the next small call takes,
# beside the same call on a fresh plan, for the work tree's packages and
# for those of an earlier build.  A measurement, not a test.
#
#   bash bench/recovery/run.sh NEW_LIB OLD_LIB OUT_DIR
# OLD_LIB: both packages of an earlier revision, e.g. installed with
# tools/install-to.sh from `git archive REV`.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
new=$1; old=$2; top=$3
one() {  # lib label runner mode checkpoint
  local out=$top/$2-$3-$4
  rm -rf "$out"; mkdir -p "$out"
  R_LIBS=$1 Rscript "$here/child.R" "$out" "$3" "$4" "$5" > "$out/log" 2>&1 &
  while [ ! -f "$out/started" ]; do sleep 0.1; done
  sleep 3                                   # the long call is under way
  if [ "$4" = interrupt ]; then kill -INT "$(cat "$out/pid")"
  else kill -KILL "$(head -1 "$out/workers")"; fi
  while [ ! -f "$out/result.rds" ] && kill -0 "$(cat "$out/pid")" 2>/dev/null; do sleep 0.2; done
}
for r in pfilter if2 pmmh; do one "$new" new $r interrupt 1; one "$old" old $r interrupt 0; done
for r in pfilter if2; do one "$new" new $r kill 1; one "$old" old $r kill 0; done
R_LIBS=$new Rscript -e '
for (d in list.dirs(commandArgs(TRUE)[1], recursive = FALSE)) {
  r <- readRDS(file.path(d, "result.rds"))
  cat(sprintf("%-24s fresh plan %.2f s | the call: %s after %.1f s | next call %s in %.2f s | then %.2f s\n",
              basename(d), r$fresh, substr(r$status, 1, 60), r$back_after,
              substr(r$next_call, 1, 40), r$next_time, r$next2_time))
}' "$top"
