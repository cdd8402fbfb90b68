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

# What the peers keep (the documents, with the request heads the agent saw; the artifact
# server's keys and settings) was readable by every local user: the store's file 0644 under
# 0755 directories. Each must be 0600 in a 0700 directory.
check_peer_files() {
  local name=$1 path mode
  [ -s "$root/docstore/documents.ndjson" ] || fail "$name: no document reached $root/docstore/documents.ndjson"
  for path in "$root/docstore" "$root/artifact-server" "$root/var/lib/corvane-gardelin"; do
    mode=$(stat -c %a "$path" 2>/dev/null)
    [ "$mode" = 700 ] || fail "$name: $path is ${mode:-missing}, not 700"
  done
  while read -r mode path; do
    fail "$name: $path is $mode, not 600"
  done < <(find "$root/docstore" "$root/artifact-server" "$root/var/lib/corvane-gardelin" -maxdepth 1 -type f \
             \( -name 'documents.ndjson' -o -path "$root/artifact-server/*" -o -name 'artifact-*' \) \
             ! -perm 0600 -printf '%m %p\n')
}

# Narrowed marks touch nothing beyond them: the run says what it holds and what it only
# reports, and its driver ends no start outside the marks.
check_narrowed() {
  local name=$1
  grep -q "^run: the driver holds the starts on $marks until they are judged" "$log" ||
    fail "$name: the console did not say what the narrowed marks hold"
  grep -q "starts outside the marks are followed (every process), reported only: none is ended" "$log" ||
    fail "$name: the driver was not told to only report the starts outside the marks"
}

for start in first second; do
  # An earlier run's store file open to others is closed to them by the next run.
  if [ "$start" = second ]; then chmod 0644 "$root/docstore/documents.ndjson" 2>/dev/null; fi
  if start_run "$start-start" "$healthy"; then
    check_narrowed "the $start start"
    kill -INT -- "-$starter"
    check_stopped "Ctrl-C after the $start start" 120
    check_no_errors "the $start start"
    check_peer_files "the $start start"
  fi
done

# A mark path that is not a mount point is refused before anything starts.
output=$(env GARDELIN_RUN_MARKS="$tmp" bash "$run" "$fake" 2>&1)
status=$?
[ "$status" = 1 ] || fail "a mark path that is no mount point gave exit status $status, not 1"
[[ $output == *"GARDELIN_RUN_MARKS names $tmp, which is not a mount point"* ]] ||
  fail "the refusal of a mark path that is no mount point does not say why: $output"
[ -z "$(holders)" ] || fail "the refused run left programs running"

exit $failed
