#!/bin/bash
# PINs, login, PIN change and unblock, token initialisation and dialogs
# through pkcs11-tool and PyKCS11, against the virtual tokens' PIN counters.
# usage: login.sh <kv-vtokend> <kv-vtoken> <kv-dialog-control> <libKvTOLVEN> <stand-in dir> <editions dir>
vtokend=$1 vtoken=$2 dialogctl=$3 lib=$4 libdir=$5 editions=$6
here=$(dirname "$0")
. "$here/common.sh"

user_default=$(edition_text 0x00000012)
so_default=$(edition_text 0x00000015)
app=$(edition_text 0x00110031)
{
    echo "answer kind=1 status=2 times=-1 set=320:$(pin_answer "$user_default")"
    echo "answer kind=4 status=2 running=100000 times=-1"
} >"$work/dialog.script"
# Whether the token's command trace holds an erasing command: the type-1
# format (attribute command with the format tag) or the type-2 application
# delete.
erasing() {
    local pattern='^8[04]330000(..|00....)88'
    [ "$1" = 2 ] && pattern='^[0-9A-F]{2}24'
    vt trace id="$1" what=commands | grep -Eqi "$pattern"
}
start_service
add_tokens
# A third token, type 2, whose first application is not the provider's.
vt create kind=hid2 pid=0xC10F card=type2 cardfile="$work/card3" ports=3 >/dev/null || exit 1
vt card id=3 op=app name=OtherApp so="$so_default" user="$user_default" tries=6 >/dev/null || fail "second application"
py=/usr/bin/python3

# Login with the default PIN shows the PIN dialog instead of sending it:
# the token's counter is untouched whatever the dialog answers. The PIN the
# responder enters logs in.
client "$py" "$here/login.py" "$lib" dialog-login 2 "$user_default"
expect "default PIN" "dialog-login 0x0"
grep -q "req .*kind=1 " "$work/dialog.log" || fail "no PIN dialog request in the responder's log"
info=$(vt card id=2 op=pin-info app="$app" who=user)
grep -q "left=6" <<<"$info" || fail "the default PIN reached the token: $info"

# Lengths and the null PIN, then the change dialog.
client "$py" "$here/login.py" "$lib" pin-lengths 2 "$user_default"
expect_line "PIN lengths" "ok"
client "$py" "$here/login.py" "$lib" change-dialog 2
expect_line "change dialog" "ok"
grep -q "req .*kind=[56] " "$work/dialog.log" || fail "no change-PIN dialog request in the responder's log"

# PIN counters: a user PIN with three tries, then wrong ones until blocked.
vt card id=2 op=pin app="$app" who=user pin=Right1234 left=3 max=3 >/dev/null || fail "set user PIN"
client "$py" "$here/login.py" "$lib" wrong-pin 2 Wrong1234
expect_line "wrong PINs" "ok"
vt card id=2 op=pin app="$app" who=user pin="$user_default" left=6 max=6 default=1 >/dev/null || fail "reset user PIN"

# PIN change, SO login with PIN initialisation, token initialisation on both types.
for slot in 1 2; do
    client pkcs11-tool --module "$lib" --slot "$slot" --login --login-type so --so-pin "$so_default" --init-pin \
        --new-pin Initial123
    expect_status "init PIN, slot $slot" 0
    client pkcs11-tool --module "$lib" --slot "$slot" --change-pin --pin Initial123 --new-pin Changed123
    expect_status "change PIN, slot $slot" 0
    client "$py" "$here/login.py" "$lib" login "$slot" Changed123
    expect_line "login with the changed PIN, slot $slot" "ok"
    vt clear-trace id="$slot" >/dev/null || fail "clear trace, slot $slot"
    client pkcs11-tool --module "$lib" --slot "$slot" --init-token --so-pin WrongSoPin1 --label Refused
    expect "wrong SO PIN, slot $slot" "CKR_PIN_INCORRECT"
    erasing "$slot" && fail "a wrong SO PIN reached a format or application delete, slot $slot"
    client "$py" "$here/login.py" "$lib" login "$slot" Changed123
    expect_line "nothing erased after a wrong SO PIN, slot $slot" "ok"
    vt clear-trace id="$slot" >/dev/null || fail "clear trace, slot $slot"
    client pkcs11-tool --module "$lib" --slot "$slot" --init-token --so-pin "$so_default" --label "Fresh$slot"
    expect_status "init token, slot $slot" 0
    erasing "$slot" || fail "the token trace shows no format or application delete for init token, slot $slot"
done
client pkcs11-tool --module "$lib" -T
expect "labels" "token label        : Fresh1"
expect "labels" "token label        : Fresh2"

# An initialisation killed while the card holds its answer to the type-2
# application's deletion: the next program ends it, under the new label and
# with the default application's fresh PIN counters.
vt clear-trace id=2 >/dev/null || fail "clear trace before the killed init"
vt fault id=2 name=held_answer prefix=8024 >/dev/null || fail "hold the deletion's answer"
KV_VTOKEN_SOCKET="$socket" KV_DIALOG_RESPONDER_SOCKET="$dialog" LD_LIBRARY_PATH="$libdir" LD_PRELOAD="$preload" \
    ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module "$lib" --slot 2 --init-token --so-pin "$so_default" \
    --label Killed2 >/dev/null 2>&1 &
init=$!
for _ in $(seq 600); do erasing 2 && break; sleep 0.05; done
erasing 2 || fail "the killed init never reached the deletion"
kill -9 "$init"
wait "$init" 2>/dev/null
vt clear-faults id=2 >/dev/null || fail "clear the held answer"
client pkcs11-tool --module "$lib" -T
expect "an init killed after its deletion is ended" "token label        : Killed2"
info=$(vt card id=2 op=pin-info app="$app" who=user)
grep -q "left=6" <<<"$info" || fail "the ended init left no fresh default application: $info"

# On the third token the SO's PIN initialisation reaches the provider's
# application and leaves the first application's user PIN alone.
vt card id=3 op=pin app=OtherApp who=user pin=Other1234 left=6 max=6 >/dev/null || fail "other PIN"
client pkcs11-tool --module "$lib" --slot 3 --login --login-type so --so-pin "$so_default" --init-pin --new-pin Third1234
expect_status "init PIN, slot 3" 0
client "$py" "$here/login.py" "$lib" login 3 Third1234
expect_line "provider's application has the new PIN" "ok"
info=$(vt card id=3 op=pin-info app=OtherApp who=user)
grep -q "Other1234\|left=6" <<<"$info" || fail "other application's PIN changed: $info"

finish
exit $failed
