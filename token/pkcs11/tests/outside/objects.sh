#!/bin/bash
# Objects through pkcs11-tool and PyKCS11: data objects written, listed,
# read and deleted on both token types, private ones only after login;
# session objects copied to the token.
# usage: objects.sh <kv-vtokend> <kv-vtoken> <kv-dialog-control> <libKvTOLVEN> <stand-in dir> <editions dir>
vtokend=$1 vtoken=$2 dialogctl=$3 lib=$4 libdir=$5 editions=$6
here=$(dirname "$0")
. "$here/common.sh"

so_default=$(edition_text 0x00000015)
app=$(edition_text 0x00110031)
pin=User1234
: >"$work/dialog.script"
start_service
add_tokens
# Known user PINs before the library first opens the tokens.
vt card id=1 op=set user_pin=$pin pins_reset=1 >/dev/null || fail "type-1 PIN"
vt card id=2 op=app name="$app" so="$so_default" user=$pin tries=6 >/dev/null || fail "type-2 application"
head -c 3000 /dev/urandom >"$work/d.bin"
py=/usr/bin/python3

for slot in 1 2; do
    tool() { client pkcs11-tool --module "$lib" --slot "$slot" "$@"; }
    tool --login --pin $pin --write-object "$work/d.bin" --type data --label D1 --private
    expect_status "write private data object, slot $slot" 0
    tool -O
    grep -q "D1" <<<"$out" && fail "private data object listed without login, slot $slot: $out"
    tool --login --pin $pin -O
    expect "listed after login, slot $slot" "Data object"
    grep -Eq "label: +'D1'" <<<"$out" || fail "label, slot $slot: $out"
    tool --login --pin $pin --read-object --type data --label D1 --output-file "$work/back$slot.bin"
    expect_status "read data object, slot $slot" 0
    cmp -s "$work/d.bin" "$work/back$slot.bin" || fail "read-back differs, slot $slot"
    tool --login --pin $pin --delete-object --type data --label D1
    expect_status "delete data object, slot $slot" 0
    tool --login --pin $pin -O
    grep -q "D1" <<<"$out" && fail "deleted object still listed, slot $slot: $out"
    client "$py" "$here/objects.py" "$lib" "$slot" $pin
    expect "PyKCS11 objects, slot $slot" "ok"
done

finish
exit $failed
