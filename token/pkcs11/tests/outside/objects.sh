#!/bin/bash
# Objects through pkcs11-tool, p11tool and PyKCS11: data objects (one longer
# than a card command) written, listed, read and deleted on both token
# types, private ones only after login; session objects copied to the
# token; container keys and certificates listed (private keys only after
# login) without a warning of the tool and with every key attribute of the
# standard, a certificate written into a new container, read back and
# exported.
# usage: objects.sh <kv-vtokend> <kv-vtoken> <kv-dialog-control> <libKvTOLVEN> <stand-in dir> <editions dir>
#                   <seed_type1>
vtokend=$1 vtoken=$2 dialogctl=$3 lib=$4 libdir=$5 editions=$6 seed=$7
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
# Longer than one card command; pkcs11-tool writes no more than 5,000 bytes.
head -c 4600 /dev/urandom >"$work/big.bin"
py=/usr/bin/python3

# Container K1 on both tokens: an RSA-2048 signature pair and its
# certificate. A second certificate is written through PKCS#11 later.
for name in k1 c1; do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$name.pem" -subj "/CN=$name" -days 30 \
        -outform DER -out "$work/$name.der" 2>/dev/null || fail "openssl $name"
done
vt card id=2 op=key app="$app" container=K1 half=2 pem="$work/k1.pem" >/dev/null || fail "type-2 key"
vt card id=2 op=cert app="$app" container=K1 half=2 der="$(od -An -tx1 -v "$work/k1.der" | tr -d ' \n')" >/dev/null ||
    fail "type-2 certificate"
client "$seed" "$lib" $pin K1 2 "$work/k1.pem" "$work/k1.der"
expect_status "type-1 key and certificate" 0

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
    # A public data object longer than one card command, read back whole.
    tool --login --pin $pin --write-object "$work/big.bin" --type data --label DL
    expect_status "write 4,600-byte data object, slot $slot" 0
    tool --read-object --type data --label DL --output-file "$work/bigback$slot.bin"
    expect_status "read 4,600-byte data object, slot $slot" 0
    cmp -s "$work/big.bin" "$work/bigback$slot.bin" || fail "4,600-byte read-back differs, slot $slot"
    tool --login --pin $pin --delete-object --type data --label DL
    expect_status "delete 4,600-byte data object, slot $slot" 0
    client "$py" "$here/objects.py" "$lib" "$slot" $pin
    expect_line "PyKCS11 objects, slot $slot" "ok"

    # Container public keys and certificates are public: listed without a
    # login, keys with their size, labelled by the container and identified
    # by name + "#1". The private key is the user's: listed after the login.
    tool -O
    expect "public key listed, slot $slot" "Public Key Object; RSA 2048 bits"
    expect "certificate listed, slot $slot" "Certificate Object"
    grep -q "Private Key Object" <<<"$out" && fail "private key listed without login, slot $slot: $out"
    grep -Eq "label: +K1" <<<"$out" || fail "container label, slot $slot: $out"
    grep -Eq "ID: +4b312331" <<<"$out" || fail "container ID, slot $slot: $out"
    tool --login --pin $pin -O
    expect "private key listed, slot $slot" "Private Key Object; RSA"
    # Every attribute the tool reads of K1's keys answers, so it warns of none.
    grep -i "warning" <<<"$out" && fail "pkcs11-tool -O warns, slot $slot: $out"
    client "$py" "$here/key_attributes.py" "$lib" "$slot" $pin "$work" ""
    expect "PyKCS11 key attributes, slot $slot" "ok 2 keys"
    # A certificate into a container that does not exist yet, read back.
    tool --login --pin $pin --write-object "$work/c1.der" --type cert --label C1 --id 43312331
    expect_status "write certificate, slot $slot" 0
    tool --read-object --type cert --id 43312331 --output-file "$work/c1back$slot.der"
    expect_status "read certificate, slot $slot" 0
    cmp -s "$work/c1.der" "$work/c1back$slot.der" || fail "certificate read back differs, slot $slot"
    tool -O
    grep -Eq "ID: +43312331" <<<"$out" || fail "C1#1 not listed, slot $slot: $out"
    # p11tool finds the same certificates and exports the same DER (tokens
    # in slot order).
    client p11tool --provider "$lib" --list-token-urls
    url=$(grep "^pkcs11:" <<<"$out" | sed -n "${slot}p")
    [ -n "$url" ] || fail "p11tool token URL, slot $slot: $out"
    client p11tool --provider "$lib" --list-all-certs "$url"
    expect "p11tool lists C1, slot $slot" "object=C1;type=cert"
    expect "p11tool lists K1, slot $slot" "object=K1;type=cert"
    client p11tool --provider "$lib" --export "$url;object=C1;type=cert" --outder --outfile "$work/c1p11tool$slot.der"
    expect_status "p11tool export, slot $slot" 0
    cmp -s "$work/c1.der" "$work/c1p11tool$slot.der" || fail "p11tool export differs, slot $slot"
    # An ID without "#1" or "#2" names no key spec.
    tool --login --pin $pin --write-object "$work/c1.der" --type cert --label C3 --id 4333
    expect "certificate without key spec, slot $slot" "CKR_FUNCTION_FAILED"
    tool --login --pin $pin --delete-object --type cert --id 43312331
    expect_status "delete certificate, slot $slot" 0
done

finish
exit $failed
