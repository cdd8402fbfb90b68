#!/usr/bin/env bash
# The link check against one small tree and two manifests of it. The good one: a header
# owned through the .cpp of its name, one listed in a library's sources in a folder two
# libraries share, a generated header, an external library and a program that is not
# checked. The bad one: a link missing, one too many, a header no single library owns and a
# circle, each of which must be named, and nothing else.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/expect-report.sh"
check="$here/../check-links.py"
fixture="$here/links-fixture"

expect_clean "the correct manifest" python3 "$check" "$fixture/good-manifest.txt" "$fixture"
expected=(
    'mid/Mid.cpp:2: includes "core/Alpha.h" but mid does not link core_a'
    'mid links core_b but includes none of its headers'
    'top/Top.cpp:2: includes "core/Shared.h", which no single library owns (list it in one library'"'"'s sources)'
    'top links core_a but includes none of its headers'
    'low links top but includes none of its headers'
    'libraries link one another in a circle: low -> top -> mid -> low'
    'check-links: 6 offence(s)'
)
expect_report python3 "$check" "$fixture/bad-manifest.txt" "$fixture"
((failed == 0)) || exit 1
echo "check-links: fixtures passed"
