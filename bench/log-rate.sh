#!/usr/bin/env bash
# How many lines the agent logs at info while the machine starts programs at a steady rate:
# the driver on its real feed marks only a tmpfs this script mounts (and, as make run with
# narrowed marks, ends nothing outside it), the agent runs beside the
# loopback document store, make run's artifact server (so the malware model and ransomware
# protection are on) and management-agent peer, on the example policy with make run's 30-s
# manifest check, and a copy of
# /usr/bin/true
# on the tmpfs is started RATE times a second for SECONDS seconds (every exec waits for the
# agent's verdict), ending at SECONDS whatever was reached (a loaded machine starts fewer: the
# rate reached is printed beside the rate asked). Prints the lines logged during the storm per
# minute and the most frequent messages (numbers blanked). Needs root, fanotify and a tmpfs.
#
#   bash bench/log-rate.sh <build> [RATE=200] [SECONDS=60]
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
rate=${2:-200}
seconds=${3:-60}
agent="$build/host/corvane-gardelin"
driver="$build/driver/corvane-gardelin-driver"
store="$build/tests/peers/gardelin-docstore-peer"
artifact_peer="$build/tests/peers/gardelin-artifact-peer"
agent_peer="$build/tests/peers/gardelin-agent-peer"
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

# Below the ephemeral range: an outgoing connection cannot hold it.
read -r ephemeral_low _ < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral_low=32768
[ "${ephemeral_low:-0}" -gt 12000 ] 2>/dev/null || ephemeral_low=32768
port=$(( 10000 + RANDOM % (ephemeral_low - 10000) ))
policy="$root/opt/Corvane/Gardelin/corvane-gardelin.yaml"
sed -e "s/127\.0\.0\.1:9200/127.0.0.1:$port/" -e 's/connection_delay: 5/connection_delay: 0/' \
  -e "s/^\(              interval: \)3600\$/\130/" \
  "$here/examples/corvane-gardelin.yaml" > "$policy"
chmod 0600 "$policy"
state="$root/var/lib/corvane-gardelin"
install -d -m 0755 "$root/var" "$root/var/lib"
install -d -m 0700 "$state"
version="$(CORVANE_ROOT="$root" "$agent" version | sed -n 's/^version: \([^,]*\),.*/\1/p')"
"$artifact_peer" --port "$((port + 1))" --state "$state" \
  --manifest-path "/downloads/gardelin/manifest/artifacts-$version.zip" > "$work/artifacts.txt" 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do
  [ -s "$state/artifact-origin.url" ] && break
  sleep 0.1
done
# The management agent, as under make run.
(umask 077 && printf '%s\n' "$((port + 2))" > "$state/management-agent.port")
"$agent_peer" --port "$((port + 2))" --policy "$policy" > "$work/agent-peer.txt" 2>&1 &
pids+=($!)

"$store" --port "$port" --documents "$work/documents.ndjson" > "$work/store.txt" 2>&1 &
pids+=($!)
"$driver" --root "$root" --real-feed --mark "$mount_point" --outside-marks report > "$work/driver.txt" 2>&1 &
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
# The served set arrives at the first manifest check (30 s, as under make run) and the policy
# is applied again with it.
for _ in $(seq 1 900); do
  grep -q "Policy action load_malware_model: success" "$work/agent.txt" && break
  sleep 0.1
done
grep -q "Policy action load_malware_model: success" "$work/agent.txt" || echo "note: the malware model did not load"
sleep 5  # the applies' own lines are not the storm's

before=$(wc -l < "$work/agent.txt")
# Microseconds since the epoch, with no program started for it.
now_us() { local now=${EPOCHREALTIME/./}; echo $((10#$now)); }
started=$EPOCHREALTIME
start_us=$(now_us)
end_us=$((start_us + seconds * 1000000))
execs=0
for second in $(seq 1 "$seconds"); do
  for _ in $(seq 1 "$rate"); do
    [ "$(now_us)" -lt "$end_us" ] || break 2
    "$mount_point/storm-true"
    execs=$((execs + 1))
  done
  left=$((start_us + second * 1000000 - $(now_us)))
  if [ "$left" -gt 0 ]; then sleep "$((left / 1000000)).$(printf '%06d' $((left % 1000000)))"; fi
done
ended=$EPOCHREALTIME
sleep 2  # what the storm queued is logged now
after=$(wc -l < "$work/agent.txt")
elapsed=$(echo "$ended - $started" | bc)
lines=$((after - before))
reached=$(echo "$execs / $elapsed" | bc)
echo "execs: $execs in ${elapsed}s ($reached per second of the $rate asked)"
if [ "$reached" -lt "$rate" ]; then echo "note: the machine reached $reached of the $rate starts a second asked"; fi
echo "lines at info during the storm: $lines ($(echo "$lines * 60 / $elapsed" | bc) per minute)"
echo "most frequent messages:"
tail -n +"$((before + 1))" "$work/agent.txt" | sed -E 's/^[^ ]+ [^ ]+ //; s/[0-9]+/N/g' | sort | uniq -c | sort -rn | head -15
