#!/usr/bin/env bash
# A healthy machine's make run prints no error line. The first start has no artifact set yet
# and gets the management agent's policy before its first set arrives; the second start on
# the same root installs the set the first one kept. Each runs until the management agent
# hears HEALTHY and is then stopped by Ctrl-C, as a terminal sends it to the run's process
# group; every line of the run, its stop included, is read. Warnings are shown, not failed.
#
# Runs the real programs of the build folder given, the driver marking only a small tmpfs of
# the test's own. It needs root (the driver and the mounts); without it the test fails, or
# skips (77) when GARDELIN_ALLOW_SKIPS=1.
set -uo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/run-test-support.sh" "$1"

marks="$tmp/marks"
mkdir -p "$marks"
mount -t tmpfs -o size=8m gardelin-first-start "$marks" || { echo "FAILED: cannot mount a tmpfs on $marks"; exit 1; }
# A short manifest interval: the first start's set arrives a few seconds after its first apply.
run_env=("GARDELIN_RUN_MARKS=$marks" GARDELIN_ARTIFACT_INTERVAL=3)
healthy='^agent-peer: state HEALTHY index 1'

# A level at error or above, in the console's form ("<time>: error: ...") or after a
# program's prefix.
check_no_errors() {
  local name=$1 errors
  errors=$(grep -nE '(^|: )(emergency|alert|critical|error): ' "$log")
  if [ -n "$errors" ]; then
    fail "$name printed error lines:"$'\n'"$(sed 's/^/    /' <<< "$errors")"
    # What failed, for a failure seen only on another machine.
    grep -nE 'Policy action [^ ]+: failure' "$log" | sed 's/^/    context: /'
  fi
  grep -nE '(^|: )warning: ' "$log" | sed "s/^/$name: warning line /"
}

for start in first second; do
  if start_run "$start-start" "$healthy"; then
    kill -INT -- "-$starter"
    check_stopped "Ctrl-C after the $start start" 120
    check_no_errors "the $start start"
  fi
done

exit $failed
