#!/usr/bin/env bash
# Fails when production code includes a header of a library above its own.
#
# Libraries depend only downward, in the order below (lowest first). Folders on one line
# share a rank: the subsystems may use one another (CMake refuses a cycle between them).
# Test code is not production: any tests/ folder, foundation/testing/, tests/peers/ and
# bench/. Fuzz targets are production at their folder's rank. Within foundation/ the core
# (foundation_core) ranks below the rest: scripts/check-links.py holds that, by libraries.
#
# Usage: check-layers.sh [source root]   (default: the repository this script lives in)
# Prints "file:line: includes "header" (<folder> is above <folder>)" for every offence.
set -euo pipefail

LAYERS=(
    "platform"
    "foundation"
    "datamodel"
    "config"
    "fileanalysis outputs agentcomms driver collection protection"
    "host"
)

root=${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"}
if [[ ! -d $root ]]; then
    echo "check-layers: no such directory: $root" >&2
    exit 2
fi
cd "$root"

ranks=""
folders=()
for rank in "${!LAYERS[@]}"; do
    for folder in ${LAYERS[$rank]}; do
        ranks+="$folder=$rank "
        [[ -d $folder ]] && folders+=("$folder")
    done
done

files=()
if ((${#folders[@]} > 0)); then
    while IFS= read -r -d '' file; do
        case "$file" in
            */tests/* | tests/* | foundation/testing/* | bench/*) continue ;;
        esac
        files+=("$file")
    done < <(find "${folders[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' \
        -o -name '*.cc' -o -name '*.cpp' -o -name '*.inc' \) -print0 | sort -z)
fi
if ((${#files[@]} == 0)); then
    echo "check-layers: no source files under $root"
    exit 0
fi

awk -v ranks="$ranks" '
BEGIN {
    n = split(ranks, pairs, " ")
    for (i = 1; i <= n; i++) {
        split(pairs[i], kv, "=")
        rank[kv[1]] = kv[2]
    }
    bad = 0
}
/^[ \t]*#[ \t]*include[ \t]*["<]/ {
    header = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", header)
    sub(/[">].*$/, "", header)
    target = header
    sub(/\/.*$/, "", target)
    if (target == header || !(target in rank)) next
    own = FILENAME
    sub(/\/.*$/, "", own)
    if (rank[target] + 0 > rank[own] + 0) {
        printf "%s:%d: includes \"%s\" (%s is above %s)\n", FILENAME, FNR, header, target, own
        bad++
    }
}
END {
    if (bad > 0) {
        printf "check-layers: %d include(s) of a higher layer\n", bad
        exit 1
    }
}
' "${files[@]}"
echo "check-layers: ${#files[@]} files include only their own layer or lower ones"
