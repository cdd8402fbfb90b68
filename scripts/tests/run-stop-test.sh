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

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
run="$here/../run.sh"
if [ "$(id -u)" != 0 ]; then
  echo "run-stop-test: needs root (the driver and the socket directory's tmpfs)"
  [ "${GARDELIN_ALLOW_SKIPS:-}" = 1 ] && exit 77
  exit 1
fi

tmp=$(mktemp -d)
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# A build folder of its own (its root is the run's), holding the build's programs.
fake="$tmp/build"
mkdir -p "$fake/host" "$fake/driver" "$fake/tests/peers"
ln -s "$build/host/corvane-gardelin" "$fake/host/"
ln -s "$build/driver/corvane-gardelin-driver" "$fake/driver/"
for peer in gardelin-docstore-peer gardelin-artifact-peer gardelin-agent-peer; do
  ln -s "$build/tests/peers/$peer" "$fake/tests/peers/"
done
root="$fake/root"
lock="$root/.make-run.lock"

# Processes holding the run's lock: every program of a run holds it while it runs.
holders() {
  local fd
  for fd in $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$lock" 2>/dev/null); do
    fd=${fd#/proc/}
    echo "${fd%%/*}"
  done | sort -u
}

cleanup() {
  local pid
  for pid in $(holders); do kill -KILL "$pid" 2>/dev/null; done
  mountpoint -q "$root/run" 2>/dev/null && umount -l "$root/run"
  rm -rf "$tmp"
}
trap cleanup EXIT

# Three loopback ports nothing listens on.
ports=()
while [ "${#ports[@]}" -lt 3 ]; do
  candidate=$((20000 + RANDOM % 40000))
  if [[ " ${ports[*]} " != *" $candidate "* ]] && ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    ports+=("$candidate")
  fi
done

# Starts a run the way a terminal starts `make run`: the starter (make's stand-in) leads a
# process group of its own, with run.sh its child. Waits until the agent is linked to the
# driver; sets `starter` and `log`.
start_run() {
  log="$tmp/$1.log"
  set -m
  GARDELIN_RUN_MARKS=none GARDELIN_ARTIFACT_INTERVAL=0 GARDELIN_DOCSTORE_PORT=${ports[0]} \
    GARDELIN_ARTIFACT_PORT=${ports[1]} GARDELIN_AGENT_PORT=${ports[2]} \
    CORVANE_WTMP="$tmp/wtmp" CORVANE_BTMP="$tmp/btmp" \
    bash -c 'bash "$0" "$1"; echo "starter: the run ended with $?"' "$run" "$fake" > "$log" 2>&1 < /dev/null &
  starter=$!
  disown "$starter"  # no job notices in the test's output
  set +m
  for _ in $(seq 1 1800); do
    grep -q "Successfully connected to driver" "$log" && return 0
    kill -0 "$starter" 2>/dev/null || break
    sleep 0.1
  done
  fail "$1: the agent never linked to the driver"
  sed 's/^/    /' "$log"
  return 1
}

# Everything the run started has ended, the mount and the lock are gone, and the agent had
# ended before the driver began to unload.
check_stopped() {
  local name=$1 seconds=$2 left
  for _ in $(seq 1 $((seconds * 10))); do
    left=$(holders)
    if [ -z "$left" ] && ! mountpoint -q "$root/run"; then break; fi
    sleep 0.1
  done
  [ -z "$left" ] || fail "$name: still running ${seconds}s later: $(for pid in $left; do readlink "/proc/$pid/exe"; done)"
  mountpoint -q "$root/run" && fail "$name: $root/run is still mounted"
  flock -n "$lock" true || fail "$name: the run's lock is still held"
  local agent_done driver_stop
  agent_done=$(grep -n "Shutdown complete" "$log" | head -1 | cut -d: -f1)
  driver_stop=$(grep -n "corvane-gardelin-driver: stopping on" "$log" | head -1 | cut -d: -f1)
  if [ -z "$agent_done" ] || [ -z "$driver_stop" ] || [ "$agent_done" -gt "$driver_stop" ]; then
    fail "$name: the driver did not stop after the agent had ended (lines ${agent_done:-none} and ${driver_stop:-none})"
    sed 's/^/    /' "$log"
  fi
}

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
