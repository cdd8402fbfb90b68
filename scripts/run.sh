#!/usr/bin/env bash
# Starts the agent's main job from a release build: the driver program and the agent on
# the example policy, under a private root in the build folder.
set -euo pipefail
build=${1:-build/release}
agent="$build/host/corvane-gardelin"
if [ ! -x "$agent" ]; then
  echo "run: $agent is not built yet: the agent host is not part of this tree so far" >&2
  exit 1
fi
root="$(cd "$build" && pwd)/root"
mkdir -p "$root"
export CORVANE_ROOT="$root"
exec "$agent" run
