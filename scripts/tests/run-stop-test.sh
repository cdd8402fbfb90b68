#!/usr/bin/env bash
# make run ends whole whatever ends it: started as a terminal starts it (job control on, the
# run's starter in a process group of its own), SIGTERM or SIGHUP to that group, or the death
# of the starter alone, stops the agent, then the driver, then the peers; the socket
# directory's mount and the root's lock are gone within seconds. A root still held by
# programs of an earlier run is refused with their names and how to stop them.
#
# Runs the real programs of the build folder given (GARDELIN_RUN_MARKS=none: the driver
# marks nothing). It needs root (the driver and the tmpfs mount); without it the test fails,
# or skips (77) when GARDELIN_ALLOW_SKIPS=1.
set -uo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/run-test-support.sh" "$1"
run_env=(GARDELIN_RUN_MARKS=none GARDELIN_ARTIFACT_INTERVAL=0)

for signal in TERM HUP; do
  if start_run "$signal"; then
    kill "-$signal" -- "-$starter"
    check_stopped "SIG$signal to the run's process group" 60
  fi
done

# make killed on its own: no signal reaches the run.
if start_run starter-killed; then
  kill -KILL "$starter"
  check_stopped "the starter's death" 60
fi

# Programs left behind by an earlier run (their script gone) hold the lock they inherited:
# a new run names them and how to stop them, and changes nothing.
mkdir -p "$tmp/leftover"
cp /bin/sleep "$tmp/leftover/corvane-gardelin-driver"
exec 9>>"$lock"
flock -n 9 || fail "the test could not take the run's lock"
setsid "$tmp/leftover/corvane-gardelin-driver" 600 &
leftover=$!
exec 9>&-
output=$(bash "$run" --check-lock "$fake" 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "a root held by a left-behind driver was not refused: $status"
[[ $output == *"programs of an earlier make run still hold $root"* && $output == *"$leftover corvane-gardelin-driver"* &&
   $output == *"kill -TERM $leftover"* ]] || fail "the refusal does not name the left-behind driver: $output"
kill "$leftover"
wait "$leftover" 2>/dev/null

exit $failed
