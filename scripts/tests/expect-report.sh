# Sourced by the fixture tests of the checks: run a check on a correct fixture and on a
# wrong one, and compare what it reports with what it must.
failed=0

fail() {
    echo "FAILED: $*"
    failed=1
}

# expect_clean <what> <command...>: the command passes.
expect_clean() {
    local what=$1 output
    shift
    if ! output=$("$@" 2>&1); then
        fail "$what was refused:"
        echo "$output"
    fi
}

# expect_report <command...>: the command exits 1 and prints exactly the lines of the array
# `expected` (in any order), nothing else.
expect_report() {
    local output status line reported
    output=$("$@" 2>&1)
    status=$?
    [[ $status -eq 1 ]] || fail "exit status $status, not 1"
    for line in "${expected[@]}"; do
        grep -qxF -- "$line" <<<"$output" || fail "missing from the report: $line"
    done
    reported=$(wc -l <<<"$output")
    [[ $reported -eq ${#expected[@]} ]] || fail "$reported lines reported, ${#expected[@]} expected"
    ((failed == 0)) || echo "$output"
}
