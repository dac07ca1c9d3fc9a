#!/bin/bash
# kvslotinfo against a virtual token service of its own: with no token it
# lists none and exits 1; with one type-2 token it prints the card's token
# information and PIN counters and exits 0. Each run must finish quickly (the
# Slot API start must not wait for a dialog server).
# usage: tools_slotinfo.sh <kv-vtokend> <kv-vtoken> <kvslotinfo> <stand-in library dir>
set -u
vtokend=$1 vtoken=$2 tool=$3 libdir=$4
work=$(mktemp -d)
socket="$work/vtoken.sock"
vt() { "$vtoken" --socket "$socket" "$@"; }
cleanup() {
    vt shutdown >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
"$vtokend" --socket "$socket" --daemon || exit 1
for _ in $(seq 50); do vt list >/dev/null 2>&1 && break; sleep 0.1; done

failed=0
run() {
    out=$(KV_VTOKEN_SOCKET="$socket" LD_LIBRARY_PATH="$libdir" timeout 30 "$tool" 2>"$work/err")
    status=$?
}
expect() { # <what> <fixed string>
    if ! grep -qF -- "$2" <<<"$out"; then
        echo "$1: missing '$2' in:"
        echo "$out"
        failed=1
    fi
}

run
[ "$status" = 1 ] || { echo "no token: status $status (want 1), stderr $(cat "$work/err")"; failed=1; }
expect "no token" "0 slot(s) with a token"

vt create kind=hid2 pid=0xC10F card=type2 cardfile="$work/card2" >/dev/null || exit 1
run
[ "$status" = 0 ] || { echo "type-2 token: status $status (want 0), stderr $(cat "$work/err")"; failed=1; }
expect "type-2 token" "1 slot(s) with a token"
expect "type-2 token" 'label         "Virtual token"'
expect "type-2 token" 'serial        "VT2A'
expect "type-2 token" 'issuer        "Test Issuer"'
expect "type-2 token" ':C10F, token type 2'
expect "type-2 token" "hardware      2.0"
expect "type-2 token" "PIN length    8-16 characters"
expect "type-2 token" "device PIN    10 of 10 tries left, default PIN"
# Opening the token creates the product's default application.
expect "type-2 token" "user PIN      6 of 6 tries left (first application)"
expect "type-2 token" 'application   "KorvAppPlexoraV2"'
expect "type-2 token" "user PIN    6 of 6 tries left, default PIN"
exit $failed
