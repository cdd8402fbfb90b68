#!/usr/bin/env bash
# make run on a root that is already in use (another make run, or an agent holding the root's
# instance lock) must end at once and leave the running instance's files alone: no policy,
# key or port of the first run may change.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
run="$here/../run.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

fail() {
    echo "FAILED: $*"
    failed=1
}

build="$tmp/build"
root="$build/root"
policy="$root/opt/Corvane/Gardelin/corvane-gardelin.yaml"
mkdir -p "$(dirname "$policy")"
printf 'the first run'"'"'s policy\n' > "$policy"
before=$(ls -lR --time-style=full-iso "$root")

# The first run holds the root's lock.
exec 7>>"$root/.make-run.lock"
flock -n 7 || fail "the test could not take the lock itself"

output=$(bash "$run" "$build" 2>&1)
status=$?
[[ $status -eq 1 ]] || fail "a second run gave exit status $status, not 1: $output"
[[ $output == *"is in use by another make run"* ]] || fail "the refusal does not say why: $output"
[[ $(cat "$policy") == "the first run's policy" ]] || fail "the first run's policy was rewritten"
[[ $(ls -lR --time-style=full-iso "$root") == "$before" ]] || fail "the second run changed the root"

bash "$run" --check-lock "$build" >/dev/null 2>&1
[[ $? -eq 1 ]] || fail "the check before the build did not see the running make run"

exec 7>&-
bash "$run" --check-lock "$build" >/dev/null 2>&1 || fail "the check refused a root nobody uses"

# An agent started by hand on the same root holds the instance lock.
mkdir -p "$root/run/corvane-gardelin"
: > "$root/run/corvane-gardelin/corvane-gardelin.lock"
exec 6<"$root/run/corvane-gardelin/corvane-gardelin.lock"
flock -n 6 || fail "the test could not take the instance lock"
output=$(bash "$run" --check-lock "$build" 2>&1)
[[ $? -eq 1 && $output == *"an agent is running on"* ]] || fail "a running agent was not seen: $output"
exec 6<&-

# A build folder that does not exist yet has nothing running in it.
bash "$run" --check-lock "$tmp/none" >/dev/null 2>&1 || fail "the check refused a missing build folder"

exit $failed
