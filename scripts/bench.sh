#!/usr/bin/env bash
# Runs every benchmark program of a bench build; each prints its own comparison with the
# reference tool it is measured against.
set -euo pipefail
build=$1
for program in $(find "$build/bench" -maxdepth 1 -type f -perm -u+x -name '*Bench' | sort); do
  echo "== $(basename "$program")"
  "$program"
done
# The agent's lines at info under a steady exec storm (root, fanotify and a tmpfs needed).
echo "== log-rate"
bash "$(dirname "${BASH_SOURCE[0]}")/../bench/log-rate.sh" "$build" || echo "log-rate: not measured here"
