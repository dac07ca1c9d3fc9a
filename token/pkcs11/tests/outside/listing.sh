#!/bin/bash
# pkcs11-tool and p11tool list the tokens while another program, with an IPC
# folder of its own, holds one they have not met yet (it holds it until they
# answered): they answer, showing the other token and the held one's slot
# without a token, and list both once the hold ended. For each token type.
# usage: listing.sh <kv-vtokend> <kv-vtoken> <kv-dialog-control> <libKvTOLVEN> <stand-in dir> <editions dir>
#                   <token holder>
vtokend=$1 vtoken=$2 dialogctl=$3 lib=$4 libdir=$5 editions=$6 holder=$7
. "$(dirname "$0")/common.sh"
printf 'answer kind=4 status=2 running=100000 times=-1\n' >"$work/dialog.script"
start_service

# A pair of unplugged tokens of each type: ids 1 and 2 of type 1, 3 and 4 of
# type 2.
vt create kind=hid1 pid=0xD022 card=type1 cardfile="$work/card1" ports=1 plug=0 >/dev/null || exit 1
vt create kind=hid1 pid=0xD022 card=type1 cardfile="$work/card2" ports=2 plug=0 >/dev/null || exit 1
vt create kind=hid2 pid=0xC10F card=type2 cardfile="$work/card3" ports=3 plug=0 >/dev/null || exit 1
vt create kind=hid2 pid=0xC10F card=type2 cardfile="$work/card4" ports=4 plug=0 >/dev/null || exit 1

# The serial numbers a listing shows, in order.
serials() { grep -oE '(serial num *: |Serial: )VT[0-9A-F]+' <<<"$out" | grep -oE 'VT[0-9A-F]+' | sort | tr '\n' ' '; }

for type in 1 2; do
    held=$((2 * type - 1)) other=$((2 * type))
    vt plug id=$held >/dev/null || exit 1
    # The holder takes the one token there, in its own IPC folder, and holds
    # it until told on its input.
    mkfifo "$work/hold$type"
    KV_VTOKEN_SOCKET="$socket" KV_DIALOG_RESPONDER_SOCKET="$dialog" LD_LIBRARY_PATH="$libdir" \
        LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 timeout 600 "$holder" "$lib" \
        <"$work/hold$type" >"$work/holder$type.out" 2>&1 &
    holding=$!
    exec 3>"$work/hold$type"
    for _ in $(seq 600); do
        [ -s "$work/holder$type.out" ] && break
        kill -0 $holding 2>/dev/null || break
        sleep 0.1
    done
    if grep -q "no IPC folder of its own" "$work/holder$type.out"; then
        echo "SKIP: no IPC folder of its own for the holder (needs root or user namespaces)"
        exec 3>&-
        wait $holding
        break
    fi
    if ! grep -qx "locked 00000000" "$work/holder$type.out"; then
        fail "type $type holder: $(cat "$work/holder$type.out")"
        exec 3>&-
        wait $holding
        break
    fi
    vt plug id=$other >/dev/null || exit 1

    # While the hold lasts (the holder lets go only after these answered; a
    # listing that waits for it ends at the client's time-out).
    client pkcs11-tool --module "$lib" -L
    expect_status "type $type listing beside the hold" 0
    beside=$(serials)
    [ "$(wc -w <<<"$beside")" = 1 ] || fail "type $type listing beside the hold shows $beside: $out"
    client p11tool --provider "$lib" --list-tokens
    expect_status "type $type p11tool beside the hold" 0
    [ "$(serials)" = "$beside" ] || fail "type $type p11tool beside the hold shows $(serials): $out"

    echo go >&3
    exec 3>&-
    wait $holding
    grep -qx "unlocked 00000000" "$work/holder$type.out" || fail "type $type holder: $(cat "$work/holder$type.out")"

    # Once it ended, a new listing attaches the held token.
    client pkcs11-tool --module "$lib" -L
    expect_status "type $type listing after the hold" 0
    after=$(serials)
    [ "$(wc -w <<<"$after")" = 2 ] && [[ " $after" == *" $beside"* ]] ||
        fail "type $type listing after the hold shows $after (beside it $beside): $out"
    vt unplug id=$held >/dev/null || exit 1
    vt unplug id=$other >/dev/null || exit 1
done

finish
exit $failed
