#!/usr/bin/env bash
# The layering check against two small trees: one where every include points down or
# sideways (and test code, test peers and benchmarks reach up freely), and one with upward
# includes from a library, a header and a fuzz target, each of which must be named.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/expect-report.sh"
check="$here/../check-layers.sh"
fixtures="$here/layering-fixture"

expect_clean "the correct tree" bash "$check" "$fixtures/good"
# Nothing else is reported: test code, peers, benchmarks and sideways includes pass.
expected=(
    'config/PolicyManager.cpp:3: includes "host/Entrypoint.h" (host is above config)'
    'config/PolicyManager.cpp:4: includes "outputs/Send.h" (outputs is above config)'
    'foundation/Leak.h:2: includes "config/Policy.h" (config is above foundation)'
    'foundation/fuzz/MapFuzz.cpp:2: includes "datamodel/Map.h" (datamodel is above foundation)'
    'check-layers: 4 include(s) of a higher layer'
)
expect_report bash "$check" "$fixtures/bad"
((failed == 0)) || exit 1
echo "check-layers: fixtures passed"
