#!/usr/bin/env bash
# Starts the driver program and the agent from a release build in the console, on the
# example policy, under a private root in the build folder, logging to standard output.
# Whatever ends the run (Ctrl-C, SIGTERM or SIGQUIT, SIGHUP from a closed terminal, whether to
# the console's process group or to this script alone, or the death of what started it,
# make or the shell, seen within a second) stops everything it started in one order: the
# agent (in order: it first sends what it still holds), then the driver (it unloads in its
# own order and lets every held exec run), then the document store, the artifact server and
# the management agent; then the socket directory's mount goes and, with the last of them,
# the root's lock. The programs run in sessions of their own and hear of the end only from
# this script. A program that has not ended in time (the agent 120 s, the driver 30 s, a
# peer 10 s) is killed, with a line saying so.
#
# The driver (corvane-gardelin-driver) opens its control device and communication port in
# $root/run/corvane-gardelin/ and logs its start and unload steps with the prefix
# "corvane-gardelin-driver: ". It runs with the machine's own feed (--real-feed): every exec
# on the machine's local filesystems waits for its decision (and the agent's, when the agent
# asks to hear of process starts), file changes there, process exits and mounts are reported,
# and the process list comes from /proc; a blocked start no mark could hold (a memfd, a pseudo,
# network or FUSE filesystem) is ended and its file quarantined. GARDELIN_RUN_MARKS narrows
# that, and the run then touches nothing beyond the marks: "none" marks no filesystem, or a
# space-separated list of mount points marks only the filesystems mounted there (a path that
# is not one is refused before anything starts). Starts elsewhere are then only reported
# (the driver's --outside-marks report): a blocked one is alerted as a detection, never
# ended, and its file is left where it is.
#
# As on a real machine, the socket directory lives on a tmpfs of its own ($root/run, mounted
# here and unmounted at the end): the filesystem holding the driver's sockets is never
# marked, and in the build folder it would otherwise be the machine's root filesystem.
#
# The agent's security events come from the machine's login accounting files (/var/log/wtmp
# and /var/log/btmp unless CORVANE_WTMP / CORVANE_BTMP name others), and its DNS events from
# the lookups of the machine's processes (the cgroup v2 root unless CORVANE_DNS_CGROUP names
# another cgroup, or "none").
#
# Beside it runs the loopback document store (gardelin-docstore-peer on 127.0.0.1, port
# GARDELIN_DOCSTORE_PORT, 9200 by default, the host the example policy names); every document
# the agent delivers is appended to $root/docstore/documents.ndjson. The store is stopped when
# the agent has ended.
#
# And the loopback artifact server (gardelin-artifact-peer on 127.0.0.1, port
# GARDELIN_ARTIFACT_PORT, 9300 by default) serves a signed global manifest with placeholder
# artifacts over plain http (it needs no credential). It writes its origin, its manifest key
# and its RC4 key as the root-only settings artifact-origin.url, artifact-manifest-key.pem,
# artifact-rc4.key and artifact-rc4.id into the agent's state directory
# $root/var/lib/corvane-gardelin, and keeps its own keys in $root/artifact-server, so a set
# installed by an earlier run still verifies. The run's copy of the policy checks the
# manifest every GARDELIN_ARTIFACT_INTERVAL seconds (30 by default; 0 turns the checks off)
# in place of the default hour, whose first check would come only 300 s after the start:
# the first run's set arrives at the first check, about that many seconds after the first
# apply, and the policy is applied again with it; later runs install the kept set at start.
# The set is small but real: a malware model that loads and finds every file benign, and a
# diagnostic configuration with a ransomware detection script that turns ransomware
# protection on in detect mode (it alerts on a process writing content that looks encrypted
# into 20 files within a minute).
#
# And the loopback management agent (gardelin-agent-peer): TLS gRPC on 127.0.0.1 with
# certificates made at its start, and the connection information that leads to it on
# 127.0.0.1:GARDELIN_AGENT_PORT (6788 by default, the agent's own default; another port is
# written as the root-only setting management-agent.port into the state directory, and an
# earlier run's setting is removed when the default is used). It pushes the run's copy of
# the policy once as the expected state of index 1 after the agent's first report, and prints
# a line per state the agent reports ("agent-peer: state HEALTHY index 1: ..."), so the first
# apply is not degraded for want of a management agent. The agent checks that the port
# belongs to a privileged process: make run runs as root.
#
# One make run per root: the run takes the lock $root/.make-run.lock (and checks that no
# agent holds the root's instance lock) before it changes anything, so a second make run
# while one runs ends at once ("run: ... is in use") and leaves the first one's policy, keys
# and ports alone. Every program of a run holds the lock too: programs an earlier run left
# behind (its script killed outright) keep the root refused, and the refusal names them and
# the order in which to stop them. `run.sh --check-lock <build>` only checks (make run does so before it
# builds). The peers bind their ports without SO_REUSEPORT: a port in use is an error, never
# shared.
#
# The private root gets the machine's root certificates ($root/etc/ssl/certs/ca-certificates.crt,
# copied from /etc/ssl/certs at every run), as the agent's system store.
#
# A block to watch: the run copies a harmless PE program (it only returns 0) to
# $root/demo/gardelin-demo.exe, and the artifact server's block list names its SHA-256; the
# example policy runs malware protection in prevent mode with quarantine. Copied onto a
# filesystem the driver watches and run at once, its exec fails with "Operation not
# permitted", the copy is quarantined, and a malware alert arrives in the alerts data stream.
set -euo pipefail
check_only=
if [ "${1:-}" = "--check-lock" ]; then
  check_only=1
  shift
fi
build=${1:-build/release}

# The processes that hold a file open, one "pid name" a line; a program's name is its own,
# anything else (a shell running a make run) shows its command line.
holders_of() {
  local file=$1 fd pid exe
  for fd in $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$file" 2>/dev/null); do
    pid=${fd#/proc/}
    pid=${pid%%/*}
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case "${exe##*/}" in
      corvane-gardelin|corvane-gardelin-driver|gardelin-*-peer) echo "$pid ${exe##*/}" ;;
      *) echo "$pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)" ;;
    esac
  done | sort -un
}

# Programs of a run whose script has gone still hold the run's lock (they inherit it): names
# them and the order in which to stop them, as a run stops them itself.
name_left_behind() {
  local root=$1 holders=$2 ordered=() name pid line
  echo "run: programs of an earlier make run still hold $root:" >&2
  printf '%s\n' "$holders" | sed 's/^/run:   /' >&2
  for name in corvane-gardelin corvane-gardelin-driver gardelin-docstore-peer gardelin-artifact-peer \
    gardelin-agent-peer; do
    while read -r pid line; do
      if [ "$line" = "$name" ]; then ordered+=("$pid"); fi
    done <<< "$holders"
  done
  echo "run: stop them in this order, each once the one before has ended (the agent, then the driver, then the peers):" >&2
  for pid in "${ordered[@]}"; do echo "run:   kill -TERM $pid" >&2; done
  if mountpoint -q "$root/run"; then echo "run: then unmount their socket directory: umount $root/run" >&2; fi
}

# Whether a make run or an agent already uses the root; says so and fails when one does.
# Opening the lock files changes nothing.
root_in_use() {
  local root=$1 holders
  if [ -e "$root/.make-run.lock" ] && ! flock -n 8 8<"$root/.make-run.lock"; then
    holders=$(holders_of "$(readlink -f "$root/.make-run.lock")")
    if [ -n "$holders" ] && ! grep -qv -E '^[0-9]+ (corvane-gardelin|corvane-gardelin-driver|gardelin-[a-z]+-peer)$' \
        <<< "$holders"; then
      name_left_behind "$root" "$holders"
      return 0
    fi
    echo "run: $root is in use by another make run; stop it first (Ctrl-C in its console)" >&2
    if [ -n "$holders" ]; then printf '%s\n' "$holders" | sed 's/^/run:   held by /' >&2; fi
    return 0
  fi
  local agent_lock="$root/run/corvane-gardelin/corvane-gardelin.lock"
  if [ -f "$agent_lock" ] && ! flock -n -s 8 8<"$agent_lock"; then
    echo "run: an agent is running on $root; stop it first" >&2
    holders=$(holders_of "$(readlink -f "$agent_lock")")
    if [ -n "$holders" ]; then printf '%s\n' "$holders" | sed 's/^/run:   held by /' >&2; fi
    return 0
  fi
  return 1
}

if [ -n "$check_only" ]; then
  if [ -d "$build" ] && root_in_use "$(cd "$build" && pwd)/root"; then exit 1; fi
  exit 0
fi
if [ ! -d "$build" ]; then
  echo "run: $build is not built" >&2
  exit 1
fi
root="$(cd "$build" && pwd)/root"
if root_in_use "$root"; then exit 1; fi
# Narrowed marks name mount points: checked before anything starts.
if [ -n "${GARDELIN_RUN_MARKS:-}" ] && [ "$GARDELIN_RUN_MARKS" != none ]; then
  for path in $GARDELIN_RUN_MARKS; do
    if ! mountpoint -q "$path" 2>/dev/null; then
      echo "run: GARDELIN_RUN_MARKS names $path, which is not a mount point; mark a filesystem of its own," >&2
      echo "run: for example: mkdir -p /mnt/gardelin-marks && mount -t tmpfs gardelin-marks /mnt/gardelin-marks" >&2
      exit 1
    fi
  done
fi
mkdir -p "$root"
# Held on descriptor 9 until this script and every program it starts have ended.
exec 9>>"$root/.make-run.lock"
if ! flock -n 9; then
  exec 9>&-
  root_in_use "$root" || echo "run: $root is in use by another make run; stop it first" >&2
  exit 1
fi
agent="$build/host/corvane-gardelin"
driver="$build/driver/corvane-gardelin-driver"
peer="$build/tests/peers/gardelin-docstore-peer"
artifact_peer="$build/tests/peers/gardelin-artifact-peer"
agent_peer="$build/tests/peers/gardelin-agent-peer"
for program in "$agent" "$driver" "$peer" "$artifact_peer" "$agent_peer"; do
  if [ ! -x "$program" ]; then
    echo "run: $program is not built" >&2
    exit 1
  fi
done
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
install_dir="$root/opt/Corvane/Gardelin"
port=${GARDELIN_DOCSTORE_PORT:-9200}
artifact_port=${GARDELIN_ARTIFACT_PORT:-9300}
agent_port=${GARDELIN_AGENT_PORT:-6788}
case "$agent_port" in
  ''|*[!0-9]*) echo "run: GARDELIN_AGENT_PORT must be a port number" >&2; exit 1 ;;
esac
artifact_interval=${GARDELIN_ARTIFACT_INTERVAL:-30}
case "$artifact_interval" in
  ''|*[!0-9]*) echo "run: GARDELIN_ARTIFACT_INTERVAL must be a number of seconds" >&2; exit 1 ;;
esac
state_dir="$root/var/lib/corvane-gardelin"
mkdir -p "$install_dir" "$root/etc"
# What the peers keep (documents with the request heads the agent saw, keys) is root's alone:
# their directories 0700 and their files 0600, whatever an earlier run left.
install -d -m 0700 "$root/docstore" "$root/artifact-server"
find "$root/docstore" "$root/artifact-server" -type f -exec chmod 0600 {} +
# The private root has the machine's identity: the document log seals its key records with
# a key derived from it, so what it stored survives a restart.
if [ ! -s "$root/etc/machine-id" ]; then
  if [ -s /etc/machine-id ]; then
    install -m 0444 /etc/machine-id "$root/etc/machine-id"
  else
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$root/etc/machine-id"
    echo >> "$root/etc/machine-id"
  fi
fi
# The private root runs this machine's system: documents name its distribution and version.
for release in /etc/os-release /usr/lib/os-release; do
  if [ -s "$release" ]; then
    install -m 0644 "$release" "$root/etc/os-release"
    break
  fi
done
# The machine's root certificates are the agent's system store under the private root.
install -d -m 0755 "$root/etc/ssl" "$root/etc/ssl/certs"
if [ -s /etc/ssl/certs/ca-certificates.crt ]; then
  install -m 0644 /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
fi
# The harmless program the served block list names.
demo_source="$here/fileanalysis/tests/fixtures/authenticode/unsigned-x64.exe"
demo="$root/demo/gardelin-demo.exe"
install -d -m 0755 "$root/demo"
install -m 0755 "$demo_source" "$demo"
demo_sha256="$(sha256sum "$demo" | cut -d' ' -f1)"
# The agent reads its policy from the installation tree; the policy is the owner's only.
install -m 0600 "$here/examples/corvane-gardelin.yaml" "$install_dir/corvane-gardelin.yaml"
if [ "$port" != 9200 ]; then
  sed -i "s/127\.0\.0\.1:9200/127.0.0.1:$port/" "$install_dir/corvane-gardelin.yaml"
fi
# The manifest check interval of the run (the example itself keeps the default hour), set in
# place: the installed copy keeps the example's line numbers, so a line the agent names in it
# is the example's line.
if [ "$(grep -c '^              interval: 3600$' "$install_dir/corvane-gardelin.yaml")" != 1 ]; then
  echo "run: the example policy has no one artifact interval line to set (advanced.artifacts.global.interval)" >&2
  exit 1
fi
sed -i "s/^\(              interval: \)3600\$/\1$artifact_interval/" "$install_dir/corvane-gardelin.yaml"

documents="$root/docstore/documents.ndjson"
agent_pid=
peer_pid=
artifact_peer_pid=
agent_peer_pid=
driver_pid=
watcher_pid=
run_mounted=

# Whether a program of the run is still running (not ended, nor ended and unreaped). Read
# from /proc rather than by `wait`: a stop runs inside a trap, where bash may already have
# reaped a child it still waits for, and would then wait for ever.
running() {
  local stat
  read -r stat 2>/dev/null < "/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Sends SIGTERM to a program of the run and waits until it has ended, at most `limit`
# seconds; one that is still there then is killed, and said so.
stop_program() {
  local pid=$1 limit=$2 name=$3 tenths=0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  while running "$pid"; do
    if [ "$tenths" -ge $((limit * 10)) ]; then
      echo "run: $name did not stop within ${limit}s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null
      break
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  return 0
}

# Stops everything the run started, in order: the agent (which first sends what it still
# holds, so the store is still there), then the driver (which releases every exec it holds
# as it unloads), then the store, the artifact server and the management agent; then the
# socket directory's mount. Signals that arrive meanwhile change nothing: the stop goes on.
stop_all() {
  trap '' INT TERM HUP QUIT
  set +e
  if [ -n "$watcher_pid" ]; then kill "$watcher_pid" 2>/dev/null; fi
  stop_program "$agent_pid" 120 "the agent"
  agent_pid=
  stop_program "$driver_pid" 30 "the driver"
  driver_pid=
  stop_program "$peer_pid" 10 "the document store"
  stop_program "$artifact_peer_pid" 10 "the artifact server"
  stop_program "$agent_peer_pid" 10 "the management agent"
  peer_pid= artifact_peer_pid= agent_peer_pid=
  if [ -n "$run_mounted" ]; then umount "$root/run" 2>/dev/null || umount -l "$root/run"; fi
  run_mounted=
}

# Ctrl-C (SIGINT), SIGTERM, a closed terminal (SIGHUP) and SIGQUIT all end the run the same
# way; the script then ends with the signal's status.
stop_on_signal() {
  stop_all
  trap - EXIT
  exit $((128 + $1))
}
trap stop_all EXIT
trap 'stop_on_signal 2' INT
trap 'stop_on_signal 15' TERM
trap 'stop_on_signal 1' HUP
trap 'stop_on_signal 3' QUIT

# The run also ends when whatever started it (make, or the shell) has died without a signal
# reaching the run: checked every second.
script_pid=$$
starter_pid=$PPID
(
  exec 9>&-
  set +e
  trap - INT TERM HUP QUIT EXIT
  while read -r stat 2>/dev/null < "/proc/$script_pid/stat"; do
    stat=${stat##*) }  # the state, then the parent's pid
    stat=${stat#* }
    if [ "${stat%% *}" != "$starter_pid" ]; then
      # Then sleeps until the stop ends it (ending now would race the stop's own start).
      kill -TERM "$script_pid" 2>/dev/null
      exec sleep 3600
    fi
    sleep 1
  done
) &
watcher_pid=$!

# In its own session, so that a signal to the console's process group reaches only this
# script, which stops the programs in order; the store is still there while the agent sends
# what it holds on its way out.
setsid "$peer" --port "$port" --documents "$documents" &
peer_pid=$!
# The artifact server's settings go into the agent's state directory, which, like every level
# above it, must be root's and closed to others.
install -d -m 0755 "$root/var" "$root/var/lib"
install -d -m 0700 "$state_dir"
# The agent asks for the manifest of its own version.
version="$(CORVANE_ROOT="$root" "$agent" version | sed -n 's/^version: \([^,]*\),.*/\1/p')"
if [ -z "$version" ]; then
  echo "run: $agent version printed no version" >&2
  exit 1
fi
rm -f "$state_dir/artifact-origin.url"
setsid "$artifact_peer" --port "$artifact_port" --state "$state_dir" --keys "$root/artifact-server" \
  --manifest-path "/downloads/gardelin/manifest/artifacts-$version.zip" --block-sha256 "$demo_sha256" &
artifact_peer_pid=$!
# The agent starts once the store answers, so its first documents find it.
for _ in $(seq 1 50); do
  if ! kill -0 "$peer_pid" 2>/dev/null; then
    echo "run: the document store did not start (is port $port taken?)" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
echo "run: documents delivered by the agent are appended to $documents"
# The origin setting is the last thing the artifact server writes once it listens; making
# the first key pair takes it a few seconds.
for _ in $(seq 1 300); do
  if ! kill -0 "$artifact_peer_pid" 2>/dev/null; then
    echo "run: the artifact server did not start (is port $artifact_port taken?)" >&2
    exit 1
  fi
  if [ -s "$state_dir/artifact-origin.url" ]; then break; fi
  sleep 0.1
done
if [ ! -s "$state_dir/artifact-origin.url" ]; then
  echo "run: the artifact server did not write its settings into $state_dir" >&2
  exit 1
fi
echo "run: global artifacts are served at http://127.0.0.1:$artifact_port, checked every ${artifact_interval}s"

# The management agent: the port setting first (the agent reads it at its start), then the
# peer, which pushes the run's policy once the agent has reported.
if [ "$agent_port" != 6788 ]; then
  (umask 077 && printf '%s\n' "$agent_port" > "$state_dir/management-agent.port.tmp")
  mv -f "$state_dir/management-agent.port.tmp" "$state_dir/management-agent.port"
else
  rm -f "$state_dir/management-agent.port"
fi
setsid "$agent_peer" --port "$agent_port" --policy "$install_dir/corvane-gardelin.yaml" &
agent_peer_pid=$!
for _ in $(seq 1 100); do
  if ! kill -0 "$agent_peer_pid" 2>/dev/null; then
    echo "run: the management agent peer did not start (is port $agent_port taken?)" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$agent_port") 2>/dev/null; then agent_peer_ready=1; break; fi
  sleep 0.1
done
if [ -z "${agent_peer_ready:-}" ]; then
  echo "run: the management agent peer does not answer on 127.0.0.1:$agent_port" >&2
  exit 1
fi
echo "run: the management agent's connection information is on 127.0.0.1:$agent_port"
# What the run holds, what it only reports and what it ends; the hint names a path the driver
# holds: with narrowed marks /var/tmp may be none of them.
case "${GARDELIN_RUN_MARKS:-}" in
  "")
    block_dir=/var/tmp
    echo "run: the driver holds every start on this machine's local filesystems until it is judged; a blocked start there is refused, one elsewhere (a memfd, a pseudo or network filesystem) is ended, and the blocked file is quarantined" ;;
  none)
    block_dir=""
    echo "run: GARDELIN_RUN_MARKS=none marks no filesystem: no start is held, ended or quarantined; every start is only reported, and a blocked one is alerted as a detection" ;;
  *)
    block_dir=${GARDELIN_RUN_MARKS%% *}
    echo "run: the driver holds the starts on $GARDELIN_RUN_MARKS until they are judged (a blocked one is refused and its file quarantined); starts elsewhere are only reported: a blocked one is alerted as a detection, never ended, and its file is left in place" ;;
esac
if [ -n "$block_dir" ]; then
  echo "run: to see a block once the artifacts are installed: cp $demo $block_dir/ && $block_dir/gardelin-demo.exe"
fi

mkdir -p "$root/run"
if mountpoint -q "$root/run"; then
  # An earlier run's mount that nothing holds any more (this run holds the lock) is this
  # run's now, and goes with it.
  if [ "$(findmnt -n -o SOURCE --mountpoint "$root/run")" = gardelin-run ]; then run_mounted=1; fi
elif mount -t tmpfs -o mode=0755,size=16m gardelin-run "$root/run"; then
  run_mounted=1
else
  echo "run: cannot mount a tmpfs on $root/run; the driver will not mark the filesystem holding it" >&2
fi

# The driver first, as the system starts it before the agent; its own session keeps Ctrl-C
# for the agent, and it unloads on the SIGTERM sent once the agent has ended.
marks=()
case "${GARDELIN_RUN_MARKS:-}" in
  "") ;;
  none) marks=(--no-marks --outside-marks report) ;;
  *)
    for path in $GARDELIN_RUN_MARKS; do marks+=(--mark "$path"); done
    marks+=(--outside-marks report) ;;
esac
setsid "$driver" --root "$root" --real-feed "${marks[@]}" &
driver_pid=$!
for _ in $(seq 1 50); do
  if [ -S "$root/run/corvane-gardelin/NetTx32Port" ]; then break; fi
  if ! kill -0 "$driver_pid" 2>/dev/null; then
    echo "run: the driver program did not start" >&2
    exit 1
  fi
  sleep 0.1
done

export CORVANE_ROOT="$root"
# Security events follow the machine's own login accounting files (the private root has
# none): a login on this machine, or a failed one, arrives as a security document.
export CORVANE_WTMP="${CORVANE_WTMP:-/var/log/wtmp}" CORVANE_BTMP="${CORVANE_BTMP:-/var/log/btmp}"
# DNS lookups are those of the machine's own processes (the private root alone would capture
# none): the cgroup v2 root, unless CORVANE_DNS_CGROUP names another cgroup or "none".
if [[ -z "${CORVANE_DNS_CGROUP:-}" ]]; then
  if [[ -d /sys/fs/cgroup/unified ]]; then CORVANE_DNS_CGROUP=/sys/fs/cgroup/unified; else CORVANE_DNS_CGROUP=/sys/fs/cgroup; fi
fi
export CORVANE_DNS_CGROUP
# The console shows what happens at info (no line per process, exit or file open on a busy
# machine); GARDELIN_RUN_LOG_LEVEL=debug shows every decision. The agent runs in a session
# of its own in the background of this script, which waits for it: a signal then reaches the
# script's traps at once, and the agent hears of it from them alone.
log_level=${GARDELIN_RUN_LOG_LEVEL:-info}
setsid "$agent" run --log stdout --log-level "$log_level" &
agent_pid=$!
status=0
wait "$agent_pid" || status=$?
agent_pid=
exit "$status"
