#!/usr/bin/env bash
# Fails when the driver program named by $1 needs a library only the agent uses: the driver
# links the foundation's core alone, and the sanitizer build keeps every library it is given.
set -euo pipefail
program=$1
needed=$(readelf -d "$program" | grep NEEDED) || { echo "cannot read the libraries $program needs"; exit 2; }
if grep -E 'lib(curl|pcre|zip|lz4|ssl)[.]' <<<"$needed"; then
  echo "$program needs the libraries above, which only the agent uses"
  exit 1
fi
