#!/bin/sh
# Runs every harness of a fuzz build for FUZZ_SECONDS each, FUZZ_JOBS at a time;
# FUZZ_FLAGS adds libFuzzer flags (say "-fork=1 -ignore_crashes=1" to go on past
# a first finding). New inputs go to a work corpus in the build folder (the
# committed seeds are only read); crashes, hangs and leaks go to
# fuzz/crashes/<module>/.
#   fuzz/run.sh <fuzz build folder> [module...]
set -u
build=$1
shift
seconds=${FUZZ_SECONDS:-180}
jobs=${FUZZ_JOBS:-4}
flags=${FUZZ_FLAGS:-}
root=$(cd "$(dirname "$0")" && pwd)
# Scratch files of the harnesses live in memory when the machine has it.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ]; then
  TMPDIR=/dev/shm
  export TMPDIR
fi

if [ $# -gt 0 ]; then
  modules="$*"
else
  modules=$(cd "$build/fuzz" && ls ./*_fuzz | sed 's|^\./||; s|_fuzz$||')
fi

run_one() {
  m=$1
  mkdir -p "$root/crashes/$m" "$build/fuzz/work/$m"
  log="$build/fuzz/work/$m.log"
  "$build/fuzz/${m}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$root/crashes/$m/" $flags \
    "$build/fuzz/work/$m" "$root/corpus/$m" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  if [ $rc -eq 0 ]; then
    echo "fuzz $m: ${seconds}s, ${runs:-?} runs, nothing found"
  else
    echo "fuzz $m: FOUND a fault (exit $rc), see $log and $root/crashes/$m/"
  fi
  return $rc
}

failed=0
export build seconds root flags
for m in $modules; do
  echo "$m"
done | {
  pids=""
  count=0
  status=0
  while read -r m; do
    run_one "$m" &
    pids="$pids $!"
    count=$((count + 1))
    if [ $count -ge "$jobs" ]; then
      for p in $pids; do wait "$p" || status=1; done
      pids=""
      count=0
    fi
  done
  for p in $pids; do wait "$p" || status=1; done
  exit $status
} || failed=1
exit $failed
