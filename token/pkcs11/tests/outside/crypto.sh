#!/bin/bash
# Cryptography with container keys through the programs PKCS#11 users run:
# pkcs11-tool's self test, signatures, decryption and digests; p11tool's
# signing test; PyKCS11, also after the login ended. Every result is
# checked with OpenSSL. Container C1 holds an RSA-2048 signature pair and
# its certificate, container S1 an SM2 signature pair, on both token types.
# With a number of seconds as the last argument it runs the signing run
# instead: two processes sign with C1 on the type-2 token for that long and
# check every signature.
# usage: crypto.sh <kv-vtokend> <kv-vtoken> <kv-dialog-control> <libKvTOLVEN> <stand-in dir> <editions dir>
#                  <seed_type1> <exit_finalize> [seconds]
vtokend=$1 vtoken=$2 dialogctl=$3 lib=$4 libdir=$5 editions=$6 seed=$7 exitfin=$8 seconds=${9:-}
here=$(dirname "$0")
. "$here/common.sh"

so_default=$(edition_text 0x00000015)
user_default=$(edition_text 0x00000012)
app=$(edition_text 0x00110031)
pin=User1234
# The type-1 token has a protected authentication path: a login without a
# PIN (p11tool's) asks the dialog, which the responder answers with the PIN.
echo "answer kind=1 status=2 times=-1 set=320:$(pin_answer $pin)" >"$work/dialog.script"
start_service
add_tokens
vt card id=1 op=set user_pin=$pin pins_reset=1 >/dev/null || fail "type-1 PIN"
vt card id=2 op=app name="$app" so="$so_default" user=$pin tries=6 >/dev/null || fail "type-2 application"

hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }
# PIN requests in the responder's log so far.
pin_requests() { cat "$work/dialog.log" 2>/dev/null | grep -c "^req .* kind=1 "; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/c1.pem" -subj "/CN=C1" -days 30 -outform DER \
    -out "$work/c1.der" 2>/dev/null || fail "openssl RSA key"
openssl genpkey -algorithm SM2 -out "$work/s1.pem" 2>/dev/null || fail "openssl SM2 key"
openssl pkey -in "$work/c1.pem" -pubout -out "$work/c1pub.pem" || fail "RSA public key"
openssl pkey -in "$work/s1.pem" -pubout -out "$work/s1pub.pem" || fail "SM2 public key"
vt card id=2 op=key app="$app" container=C1 half=2 pem="$work/c1.pem" >/dev/null || fail "type-2 key"
vt card id=2 op=cert app="$app" container=C1 half=2 der="$(hex "$work/c1.der")" >/dev/null || fail "type-2 cert"
client "$seed" "$lib" $pin C1 2 "$work/c1.pem" "$work/c1.der"
expect_status "type-1 key and certificate" 0

head -c 1000 /dev/urandom >"$work/data.bin"
echo "secret for the token" >"$work/plain.txt"
openssl pkeyutl -encrypt -pubin -inkey "$work/c1pub.pem" -in "$work/plain.txt" -out "$work/enc.bin" ||
    fail "openssl encrypt"
py=/usr/bin/python3
client p11tool --provider "$lib" --list-token-urls
urls=$out

if [ -z "$seconds" ]; then
    # C_Finalize from an exit handler that runs after the library's static
    # objects are gone: it finds the library stopped, and nothing leaks.
    out=$(KV_VTOKEN_SOCKET="$socket" KV_DIALOG_RESPONDER_SOCKET="$dialog" LD_LIBRARY_PATH="$libdir" \
        LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 timeout 120 "$exitfin" "$lib" 2>&1)
    status=$?
    expect_status "C_Finalize at exit" 0
    expect "C_Finalize at exit" "C_Finalize at exit: 0x190"
    grep -q "Sanitizer" <<<"$out" && fail "sanitizer report at exit: $out"

    # OpenSSL's pkcs11 engine with C1 on each token, checked with the public
    # key. It runs before the SM2 keys are written: the engine's key
    # enumeration stops at a key type it does not know. OpenSSL's own
    # clean-up calls C_Finalize at exit, after the library's static objects.
    for slot in 1 2; do
        key=$(engine_key "$(grep "^pkcs11:" <<<"$urls" | sed -n "${slot}p")" C1 $pin)
        engine dgst -sha256 -engine pkcs11 -keyform engine -sign "$key" -out "$work/engine$slot.sig" "$work/data.bin"
        expect_status "engine signature, slot $slot" 0
        openssl dgst -sha256 -verify "$work/c1pub.pem" -signature "$work/engine$slot.sig" "$work/data.bin" \
            >/dev/null || fail "openssl refuses the engine signature, slot $slot"
        engine req -new -engine pkcs11 -keyform engine -key "$key" -subj "/CN=engine$slot" -out "$work/req$slot.pem"
        expect_status "engine certificate request, slot $slot" 0
        openssl req -in "$work/req$slot.pem" -verify -noout 2>/dev/null || fail "request signature, slot $slot"
        openssl req -in "$work/req$slot.pem" -pubkey -noout | cmp -s - "$work/c1pub.pem" ||
            fail "request key differs from C1, slot $slot"
        engine pkeyutl -engine pkcs11 -keyform engine -inkey "$key" -decrypt -in "$work/enc.bin" \
            -out "$work/engine$slot.txt"
        expect_status "engine decryption, slot $slot" 0
        cmp -s "$work/plain.txt" "$work/engine$slot.txt" || fail "engine decryption differs, slot $slot"
    done
fi

vt card id=2 op=key app="$app" container=S1 half=2 pem="$work/s1.pem" >/dev/null || fail "type-2 SM2 key"
client "$seed" "$lib" $pin S1 2 "$work/s1.pem"
expect_status "type-1 SM2 key" 0

if [ -n "$seconds" ]; then
    signers=()
    for n in 1 2; do
        KV_VTOKEN_SOCKET="$socket" KV_DIALOG_RESPONDER_SOCKET="$dialog" LD_LIBRARY_PATH="$libdir" \
            LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0 timeout $((seconds + 300)) \
            "$py" "$here/signing.py" "$lib" 2 $pin "$work/c1pub.pem" "$seconds" >"$work/signing$n.log" 2>&1 &
        signers+=($!)
    done
    for n in 1 2; do
        wait "${signers[$((n - 1))]}" || fail "signing process $n: $(cat "$work/signing$n.log")"
        grep -q "^ok [1-9]" "$work/signing$n.log" || fail "signing process $n: $(cat "$work/signing$n.log")"
        echo "signing process $n: $(tail -1 "$work/signing$n.log") signatures in $seconds s"
    done
    finish
    exit $failed
fi

for slot in 1 2; do
    tool() { client pkcs11-tool --module "$lib" --slot "$slot" "$@"; }
    # The tool's own test, with a child's C_Initialize after fork. The type-1
    # card signs at most 244 bytes and pads them itself, so a raw 2048-bit
    # block (the CKM_RSA_X_509 verify round) cannot be signed there; every
    # other round must pass.
    tool --test --test-fork --login --pin $pin
    expect_clean_test "pkcs11-tool --test --test-fork, slot $slot" "$slot"

    # C1#1 (43312331): SHA256-RSA-PKCS signature checked by OpenSSL.
    tool --login --pin $pin --sign -m SHA256-RSA-PKCS --id 43312331 -i "$work/data.bin" -o "$work/rsa$slot.sig"
    expect_status "RSA signature, slot $slot" 0
    openssl dgst -sha256 -verify "$work/c1pub.pem" -signature "$work/rsa$slot.sig" "$work/data.bin" >/dev/null ||
        fail "openssl refuses the RSA signature, slot $slot"
    # S1#1 (53312331): SM2 with SM3 over the default identity.
    tool --login --pin $pin --sign -m 0x10004 --id 53312331 -i "$work/data.bin" -o "$work/sm2$slot.sig"
    expect_status "SM2 signature, slot $slot" 0
    openssl pkeyutl -verify -pubin -inkey "$work/s1pub.pem" -rawin -digest sm3 \
        -pkeyopt distid:1234567812345678 -in "$work/data.bin" -sigfile "$work/sm2$slot.sig" >/dev/null ||
        fail "openssl refuses the SM2 signature, slot $slot"
    # Decryption of what OpenSSL encrypted; a digest equal to OpenSSL's.
    tool --login --pin $pin --decrypt -m RSA-PKCS --id 43312331 -i "$work/enc.bin" -o "$work/dec$slot.txt"
    expect_status "RSA decryption, slot $slot" 0
    cmp -s "$work/plain.txt" "$work/dec$slot.txt" || fail "decrypted text differs, slot $slot"
    tool --hash -m SHA256 -i "$work/data.bin" -o "$work/hash$slot.bin"
    expect_status "digest, slot $slot" 0
    openssl dgst -sha256 -binary "$work/data.bin" | cmp -s - "$work/hash$slot.bin" || fail "digest differs, slot $slot"

    # p11tool's signing test. On the type-1 token p11tool logs in without a
    # PIN and the PIN dialog asks for it.
    url=$(grep "^pkcs11:" <<<"$urls" | sed -n "${slot}p")
    [ -n "$url" ] || fail "p11tool token URL, slot $slot: $urls"
    requests=$(pin_requests)
    GNUTLS_PIN=$pin client p11tool --provider "$lib" --login --test-sign "$url;object=C1;type=private"
    expect_status "p11tool --test-sign, slot $slot" 0
    expect "p11tool --test-sign, slot $slot" "Verifying against public key in the token... ok"
    if [ "$slot" = 1 ]; then
        [ "$(pin_requests)" -gt "$requests" ] ||
            fail "p11tool --test-sign, slot 1: no PIN dialog request in the responder's log"
    fi
    # A failing p11tool prints a translated error and still ends.
    GNUTLS_PIN=$pin client p11tool --provider "$lib" --login --test-sign "$url;object=Missing;type=private" \
        </dev/null
    expect_status "p11tool --test-sign of a missing key, slot $slot" 1
    expect "p11tool --test-sign of a missing key, slot $slot" "Cannot import private key"

    client "$py" "$here/crypto.py" "$lib" "$slot" $pin "$work/s1pub.pem" "$work/s1.pem" "$work"
    expect_line "PyKCS11 crypto, slot $slot" "ok"

    # A login ended by C_Logout, C_CloseAllSessions or the last
    # C_CloseSession ends on the token: C1 signs from no cached PIN, and each
    # of the three default-PIN logins after it brings one PIN request.
    requests=$(pin_requests)
    client "$py" "$here/login.py" "$lib" login-ends "$slot" $pin "$user_default" "$slot" "$work/c1pub.pem" "$work"
    expect_line "PyKCS11 login ends, slot $slot" "ok"
    for _ in $(seq 50); do [ "$(pin_requests)" -ge $((requests + 3)) ] && break; sleep 0.1; done
    [ "$(pin_requests)" = $((requests + 3)) ] ||
        fail "login ends, slot $slot: $(($(pin_requests) - requests)) PIN requests, not 3: $(cat "$work/dialog.log")"
done

finish
exit $failed
