#!/usr/bin/env bash
# Starts the agent from a release build in the console, on the example policy, under a
# private root in the build folder, logging to standard output. Ctrl-C stops it in order.
set -euo pipefail
build=${1:-build/release}
agent="$build/host/corvane-gardelin"
if [ ! -x "$agent" ]; then
  echo "run: $agent is not built" >&2
  exit 1
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="$(cd "$build" && pwd)/root"
install_dir="$root/opt/Corvane/Gardelin"
mkdir -p "$install_dir"
# The agent reads its policy from the installation tree; the policy is the owner's only.
install -m 0600 "$here/examples/corvane-gardelin.yaml" "$install_dir/corvane-gardelin.yaml"
export CORVANE_ROOT="$root"
exec "$agent" run --log stdout --log-level debug
