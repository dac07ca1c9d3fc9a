#!/bin/bash
# pkcs11-tool and p11tool against the token library: library and token
# information, the mechanism list, fork and threads.
# usage: frame.sh <kv-vtokend> <kv-vtoken> <kv-dialog-control> <libKvTOLVEN> <stand-in dir> <editions dir>
#                 <thread wait library> [runs]
vtokend=$1 vtoken=$2 dialogctl=$3 lib=$4 libdir=$5 editions=$6 threadwait=$7 runs=${8:-20}
. "$(dirname "$0")/common.sh"
printf 'answer kind=4 status=2 running=100000 times=-1\n' >"$work/dialog.script"
start_service
add_tokens

manufacturer=$(edition_text 0x00010006)
library=$(edition_text 0x0011002D)

client pkcs11-tool --module "$lib" -I -L -T
expect_status "listing" 0
expect "listing" "Cryptoki version 2.20"
expect "listing" "Manufacturer     $manufacturer"
expect "listing" "Library          $library (ver 1.2)"
expect "listing" "Slot 0 (0x1):"
expect "listing" "Slot 1 (0x2):"
expect "listing" "serial num         : VT1"
expect "listing" "serial num         : VT2"
expect "listing" "token label        : Virtual token"
expect "listing" "hardware version   : 0.1"
expect "listing" "firmware version   : 0.1"
[ "$(grep -c 'token flags .*login required.*rng' <<<"$out")" = 2 ] || fail "flags of both tokens: $out"

# The 61 mechanisms in table order, the vendor ones by number.
client pkcs11-tool --module "$lib" --slot 1 -M
expect_status "mechanisms" 0
names=$(grep -E '^  ' <<<"$out" | sed -E 's/^  ([^,]+).*/\1/')
[ "$(wc -l <<<"$names")" = 61 ] || fail "mechanism count $(wc -l <<<"$names"): $out"
first=$(head -1 <<<"$names") last=$(tail -1 <<<"$names")
[ "$first" = "RSA-PKCS-KEY-PAIR-GEN" ] || fail "first mechanism $first"
[ "$(sed -n 46p <<<"$names")" = "AES-CBC-PAD" ] || fail "46th mechanism $(sed -n 46p <<<"$names")"
vendor=$(sed -n '47,61p' <<<"$names" | tr '\n' ' ')
want="mechtype-0x80000000 mechtype-0x80000001 mechtype-0x80000002 mechtype-0x8FFFFFFF mechtype-0x80000003 mechtype-0x80000010 mechtype-0x80000011 mechtype-0x80000012 mechtype-0x80000013 mechtype-0x10005 mechtype-0x10009 mechtype-0x10004 mechtype-0x10002 mechtype-0x10001 mechtype-0x10003 "
[ "$vendor" = "$want" ] || fail "vendor mechanisms: $vendor"

# p11tool agrees on the tokens and the mechanisms.
client p11tool --provider "$lib" --list-tokens
expect_status "p11tool tokens" 0
expect "p11tool tokens" "Manufacturer: $manufacturer"
expect "p11tool tokens" "Label: Virtual token"
[ "$(grep -c 'Serial: VT' <<<"$out")" = 2 ] || fail "p11tool serials: $out"
serial2=$(grep -o 'Serial: VT2[0-9A-F]*' <<<"$out" | cut -d' ' -f2)
client p11tool --provider "$lib" --list-mechanisms "pkcs11:serial=$serial2"
expect_status "p11tool mechanisms" 0
[ "$(grep -c '^\[0x' <<<"$out")" = 61 ] || fail "p11tool mechanism count: $out"
grep -qi '^\[0x8FFFFFFF\]' <<<"$out" || fail "p11tool lists no 0x8FFFFFFF: $out"

# No call of the tool's runs failed.
expect_no_failure() { # <what>
    local failures
    failures=$(grep -Ei "err|fail|warn" <<<"$out")
    [ -z "$failures" ] || fail "$1: $failures"
}

# Fork: the child's C_Initialize starts afresh.
for i in $(seq "$runs"); do
    client pkcs11-tool --module "$lib" --test-fork -L
    expect_status "fork run $i" 0
    expect "fork run $i" "serial num         : VT1"
    expect "fork run $i" "serial num         : VT2"
    expect_no_failure "fork run $i"
    [ "$failed" = 0 ] || break
done

# Threads, with and without the application's locking. A thread still
# running when the tool's listing ends is waited for by the tool; the
# preloaded sleep ends that wait when the threads have ended.
for locking in "" "--use-locking"; do
    for i in $(seq "$runs"); do
        client env LD_PRELOAD="$asan $threadwait" pkcs11-tool --module "$lib" $locking \
            --test-threads IN:GI:SL:T0 --test-threads IL:GI:SL:T1 --test-threads IL:SL:T0:GI -L
        expect "threads $locking run $i" "test_threads all threads have ended with CKR_OK"
        expect_no_failure "threads $locking run $i"
        [ "$failed" = 0 ] || break
    done
done

# Events on each token: removal of a token with an open session, insertion,
# C_Finalize during a blocking wait.
for token in 1 2; do
    client /usr/bin/python3 "$(dirname "$0")/events.py" "$lib" "$vtoken" "$socket" "$token" "$token"
    expect_line "events, token $token" "ok"
done

finish
exit $failed
