#!/usr/bin/env bash
# How many lines the agent logs at info while the machine starts programs at a steady rate:
# the driver on its real feed marks only a tmpfs this script mounts, the agent runs beside the
# loopback document store on the example policy's event switches, and a copy of /usr/bin/true
# on the tmpfs is started RATE times a second for SECONDS seconds (every exec waits for the
# agent's verdict). Prints the lines logged during the storm per minute and the most frequent
# messages (numbers blanked). Needs root, fanotify and a tmpfs.
#
#   bash bench/log-rate.sh <build> [RATE=200] [SECONDS=60]
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
rate=${2:-200}
seconds=${3:-60}
agent="$build/host/corvane-gardelin"
driver="$build/driver/corvane-gardelin-driver"
store="$build/tests/peers/gardelin-docstore-peer"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

work=$(mktemp -d /tmp/gardelin-lograte.XXXXXX)
chmod 0755 "$work"
root="$work/root"
mount_point="$work/storm"
mkdir -p "$root/opt/Corvane/Gardelin" "$mount_point"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  umount "$mount_point" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mount -t tmpfs -o size=16m gardelin-lograte "$mount_point"
cp /usr/bin/true "$mount_point/storm-true"
chmod 0755 "$mount_point/storm-true"

port=$(( 20000 + RANDOM % 20000 ))
policy="$root/opt/Corvane/Gardelin/corvane-gardelin.yaml"
sed -e "s/127\.0\.0\.1:9200/127.0.0.1:$port/" -e 's/connection_delay: 5/connection_delay: 0/' \
  "$here/examples/corvane-gardelin.yaml" > "$policy"
chmod 0600 "$policy"

"$store" --port "$port" --documents "$work/documents.ndjson" > "$work/store.txt" 2>&1 &
pids+=($!)
"$driver" --root "$root" --real-feed --mark "$mount_point" > "$work/driver.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [ -S "$root/run/corvane-gardelin/NetTx32Port" ] && break
  sleep 0.1
done
CORVANE_ROOT="$root" "$agent" run --log stdout --log-level info > "$work/agent.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do
  grep -q "Starting Gardelin main execution" "$work/agent.txt" && break
  sleep 0.1
done
grep -q "Starting Gardelin main execution" "$work/agent.txt" || { echo "the agent did not start"; tail -50 "$work/agent.txt"; exit 1; }
sleep 5  # the first apply's own lines are not the storm's

before=$(wc -l < "$work/agent.txt")
started=$(date +%s.%N)
execs=0
for second in $(seq 1 "$seconds"); do
  deadline=$(echo "$started + $second" | bc)
  for _ in $(seq 1 "$rate"); do "$mount_point/storm-true"; done
  execs=$((execs + rate))
  now=$(date +%s.%N)
  pause=$(echo "$deadline - $now" | bc)
  case "$pause" in -*|0) ;; *) sleep "$pause" ;; esac
done
ended=$(date +%s.%N)
sleep 2  # what the storm queued is logged now
after=$(wc -l < "$work/agent.txt")
elapsed=$(echo "$ended - $started" | bc)
lines=$((after - before))
echo "execs: $execs in ${elapsed}s ($(echo "$execs / $elapsed" | bc) per second)"
echo "lines at info during the storm: $lines ($(echo "$lines * 60 / $elapsed" | bc) per minute)"
echo "most frequent messages:"
tail -n +"$((before + 1))" "$work/agent.txt" | sed -E 's/^[^ ]+ [^ ]+ //; s/[0-9]+/N/g' | sort | uniq -c | sort -rn | head -15
