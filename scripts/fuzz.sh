#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a set time, starting from its committed
# corpus; new crashers land in the build folder (copy them into the corpus once fixed).
set -euo pipefail
build=$1
seconds=${2:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
status=0
for program in $(find "$build" -maxdepth 3 -type f -perm -u+x -name '*Fuzz'); do
  name=$(basename "$program" Fuzz)
  corpus=$(find "$top" -path "$top/build" -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -n1)
  work="$build/fuzz-work/$name"
  mkdir -p "$work"
  # The PE parsers must meet images of hundreds of KiB whose tables repeat one long text:
  # they get room for such inputs (the largest seed is 132 KiB), a memory limit that a parse
  # keeping more than its budget would cross, and a per-input time far above the targets'
  # one-second parse budget, so that a parse ignoring its budget is reported as a hang.
  options=()
  case "$name" in
    PeInfo | PeFeatures) options=(-max_len=262144 -rss_limit_mb=1024 -timeout=10) ;;
  esac
  echo "fuzz: $name for ${seconds}s (corpus: ${corpus:-none})"
  if ! "$program" -max_total_time="$seconds" ${options[@]+"${options[@]}"} -artifact_prefix="$work/" \
      "$work" ${corpus:+"$corpus"}; then
    echo "fuzz: $name found a fault; the input is in $work" >&2
    status=1
  fi
done
exit $status
