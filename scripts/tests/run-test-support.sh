# Shared by the tests that drive make run's script on the real programs of a build folder:
# sourced with the build folder as its argument. Sets `build`, `run` (scripts/run.sh), `tmp`,
# a build folder of the test's own (`fake`, whose root `root` is the run's) and three free
# loopback ports (`ports`); defines `fail` (sets `failed`), `holders`, `start_run` and
# `check_stopped`. Everything the test started, and every mount under `tmp`, goes at its exit.

build=$(cd "$1" && pwd)
run="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/run.sh"

if [ "$(id -u)" != 0 ]; then
  echo "$(basename "$0" .sh): needs root (the driver and the socket directory's tmpfs)"
  [ "${GARDELIN_ALLOW_SKIPS:-}" = 1 ] && exit 77
  exit 1
fi

tmp=$(mktemp -d)
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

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

# Extra mounts the caller made under $tmp go with the test.
cleanup_runs() {
  local pid mount
  for pid in $(holders); do kill -KILL "$pid" 2>/dev/null; done
  mountpoint -q "$root/run" 2>/dev/null && umount -l "$root/run"
  for mount in $(findmnt -rn -o TARGET | grep "^$tmp/" | sort -r); do umount -l "$mount"; done
  # GARDELIN_TEST_LOGS=<folder>: the runs' logs are kept there, for a failure to be read whole.
  if [ -n "${GARDELIN_TEST_LOGS:-}" ]; then
    mkdir -p "$GARDELIN_TEST_LOGS" && cp "$tmp"/*.log "$GARDELIN_TEST_LOGS/" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup_runs EXIT

# Three loopback ports nothing listens on, below the machine's ephemeral range: a port in it
# can be taken by any outgoing connection (or a peer bound to port 0) between this probe and
# the run's bind, and the run then fails for a port it was told was free.
read -r ephemeral_low _ < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral_low=32768
[ "${ephemeral_low:-0}" -gt 12000 ] 2>/dev/null || ephemeral_low=32768
ports=()
while [ "${#ports[@]}" -lt 3 ]; do
  candidate=$((10000 + RANDOM % (ephemeral_low - 10000)))
  if [[ " ${ports[*]} " != *" $candidate "* ]] && ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    ports+=("$candidate")
  fi
done

# Starts a run the way a terminal starts `make run`: the starter (make's stand-in) leads a
# process group of its own, with run.sh its child, in the environment `run_env` (an array of
# NAME=value) and the test's ports. Waits until the log holds a line matching `ready` (an
# extended regular expression; by default the agent linked to the driver), at most `seconds`
# (180 by default); sets `starter` and `log` ($tmp/<name>.log).
start_run() {
  local name=$1 ready=${2:-Successfully connected to driver} seconds=${3:-180}
  log="$tmp/$name.log"
  set -m
  env ${run_env[@]+"${run_env[@]}"} GARDELIN_DOCSTORE_PORT=${ports[0]} \
    GARDELIN_ARTIFACT_PORT=${ports[1]} GARDELIN_AGENT_PORT=${ports[2]} \
    CORVANE_WTMP="$tmp/wtmp" CORVANE_BTMP="$tmp/btmp" \
    bash -c 'bash "$0" "$1"; echo "starter: the run ended with $?"' "$run" "$fake" > "$log" 2>&1 < /dev/null &
  starter=$!
  disown "$starter"  # no job notices in the test's output
  set +m
  for _ in $(seq 1 $((seconds * 10))); do
    grep -qE "$ready" "$log" && return 0
    kill -0 "$starter" 2>/dev/null || break
    sleep 0.1
  done
  fail "$name: the log never showed /$ready/"
  sed 's/^/    /' "$log"
  return 1
}

# Everything the run started has ended within `seconds`, the mount and the lock are gone,
# and the agent had ended before the driver began to unload.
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
