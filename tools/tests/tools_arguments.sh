#!/bin/bash
# The tools take no arguments: each refuses any argument with a message on
# stderr and status 2, before doing anything (nothing on stdout).
set -u
failed=0
err=$(mktemp)
trap 'rm -f "$err"' EXIT
check() {
    local tool=$1
    shift
    local out status
    out=$("$tool" "$@" 2>"$err")
    status=$?
    if [ "$status" != 2 ] || ! grep -q "unknown argument" "$err" || [ -n "$out" ]; then
        echo "$(basename "$tool") $*: status $status, stderr '$(cat "$err")', stdout '$out'"
        failed=1
    fi
}
for tool in "$@"; do
    check "$tool" --help
    check "$tool" -v
    check "$tool" extra
    check "$tool" --slot 1
    check "$tool" ""
done
exit $failed
