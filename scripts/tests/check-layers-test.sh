#!/usr/bin/env bash
# The layering check against two small trees: one where every include points down or
# sideways (and test code, test peers and benchmarks reach up freely), and one with upward
# includes from a library, a header and a fuzz target, each of which must be named.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
check="$here/../check-layers.sh"
fixtures="$here/layering-fixture"
failed=0

fail() {
    echo "FAILED: $*"
    failed=1
}

if ! output=$(bash "$check" "$fixtures/good" 2>&1); then
    fail "the correct tree was refused:"
    echo "$output"
fi

output=$(bash "$check" "$fixtures/bad" 2>&1)
status=$?
[[ $status -eq 1 ]] || fail "the tree with upward includes gave exit status $status, not 1"
expected=(
    'config/PolicyManager.cpp:3: includes "host/Entrypoint.h" (host is above config)'
    'config/PolicyManager.cpp:4: includes "outputs/Send.h" (outputs is above config)'
    'foundation/Leak.h:2: includes "config/Policy.h" (config is above foundation)'
    'foundation/fuzz/MapFuzz.cpp:2: includes "datamodel/Map.h" (datamodel is above foundation)'
    'check-layers: 4 include(s) of a higher layer'
)
for line in "${expected[@]}"; do
    grep -qxF -- "$line" <<<"$output" || fail "missing from the report: $line"
done
# Nothing else is reported: test code, peers, benchmarks and sideways includes pass.
reported=$(grep -c ': includes "' <<<"$output")
[[ $reported -eq 4 ]] || fail "$reported offences reported, 4 expected"
((failed == 0)) || { echo "$output"; exit 1; }
echo "check-layers: fixtures passed"
