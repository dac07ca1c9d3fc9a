#!/bin/bash
# Key management through the outside clients on one fresh token of the given
# type: token initialisation and the PINs; an RSA-2048 pair generated into
# container C2 signs data that OpenSSL verifies with the public key read
# back and decrypts what OpenSSL encrypted; OpenSSL's pkcs11 engine makes
# its self-signed certificate, signs, requests and decrypts with it (and on
# type 1 signs and certifies again after the token was plugged anew); digests
# and random data; an OpenSSL key written as a private-key object signs as
# the original (the PIN cached at login serves the import, no dialog); a
# token AES key; a data object; PyKCS11's key management; every key's
# attributes as pkcs11-tool and PyKCS11 read them; signatures from
# forked processes and threads at once; pkcs11-tool's own test; the pair
# and its certificate deleted again. A failure names the client, the step
# and the output (with its CKR code).
# usage: keys.sh <kv-vtokend> <kv-vtoken> <kv-dialog-control> <libKvTOLVEN> <stand-in dir> <editions dir>
#                <token type 1|2>
#                <signing client> <key envelope writer>
vtokend=$1 vtoken=$2 dialogctl=$3 lib=$4 libdir=$5 editions=$6 type=$7 signer=$8 envelope=$9
here=$(dirname "$0")
. "$here/common.sh"

so_default=$(edition_text 0x00000015)
app=$(edition_text 0x00110031)
pin=User1234
: >"$work/dialog.script"
start_service
if [ "$type" = 1 ]; then
    vt create kind=hid1 pid=0xD022 card=type1 cardfile="$work/card" ports=1 >/dev/null || exit 1
    vt card id=1 op=set user_pin=$pin pins_reset=1 >/dev/null || fail "type-1 PIN"
else
    vt create kind=hid2 pid=0xC10F card=type2 cardfile="$work/card" ports=1 >/dev/null || exit 1
    vt card id=1 op=app name="$app" so="$so_default" user=$pin tries=6 >/dev/null || fail "type-2 application"
fi
vt card id=1 op=rsa-pool on=1 >/dev/null || exit 1
tool() { client pkcs11-tool --module "$lib" "$@"; }
head -c 1000 /dev/urandom >"$work/data"

# Initialisation: a wrong SO PIN erases nothing; then a new label, the user
# PIN set by the SO, changed and changed back.
tool --init-token --so-pin WrongSoPin1 --label Refused
expect "pkcs11-tool --init-token with a wrong SO PIN" "CKR_PIN_INCORRECT"
tool --login --pin $pin -T -O
expect_status "login after the refused initialisation" 0
grep -q "Refused" <<<"$out" && fail "the refused initialisation set the label: $out"
tool --init-token --so-pin "$so_default" --label KVTEST
expect_status "pkcs11-tool --init-token" 0
tool -T
expect "pkcs11-tool -T after --init-token" "token label        : KVTEST"
tool --login --login-type so --so-pin "$so_default" --init-pin --new-pin $pin
expect_status "pkcs11-tool --init-pin" 0
tool --login --pin $pin --change-pin --new-pin Second5678
expect_status "pkcs11-tool --change-pin" 0
tool --login --pin $pin -O
expect "login with the old PIN" "CKR_PIN_INCORRECT"
tool --login --pin Second5678 --change-pin --new-pin $pin
expect_status "pkcs11-tool --change-pin back" 0

# The pair and a signature checked with the public key read back.
tool --login --pin $pin --keypairgen --key-type rsa:2048 --label C2 --id 43322331 --usage-sign --usage-decrypt
expect_status "pkcs11-tool --keypairgen" 0
expect "pkcs11-tool --keypairgen: public key" "Public Key Object; RSA 2048 bits"
expect "pkcs11-tool --keypairgen: private key" "Private Key Object; RSA"
tool --login --pin $pin -O
grep -Eq "ID: +43322331" <<<"$out" || fail "pkcs11-tool -O: C2#1 not listed: $out"
tool --read-object --type pubkey --id 43322331 --output-file "$work/c2pub.der"
expect_status "pkcs11-tool --read-object pubkey" 0
openssl pkey -pubin -inform DER -in "$work/c2pub.der" -out "$work/c2pub.pem" 2>/dev/null ||
    fail "openssl: the public key read back does not parse"
tool --login --pin $pin --sign -m SHA256-RSA-PKCS --id 43322331 -i "$work/data" -o "$work/sig"
expect_status "pkcs11-tool --sign SHA256-RSA-PKCS" 0
openssl dgst -sha256 -verify "$work/c2pub.pem" -signature "$work/sig" "$work/data" >/dev/null 2>&1 ||
    fail "openssl dgst -verify: the C2 signature does not verify"
head -c 100 /dev/urandom >"$work/plain"
openssl pkeyutl -encrypt -pubin -inkey "$work/c2pub.pem" -in "$work/plain" -out "$work/enc" || fail "openssl encrypt"
tool --login --pin $pin --decrypt -m RSA-PKCS --id 43322331 -i "$work/enc" -o "$work/dec"
expect_status "pkcs11-tool --decrypt RSA-PKCS" 0
cmp -s "$work/plain" "$work/dec" || fail "pkcs11-tool --decrypt: the text differs from what OpenSSL encrypted"

# OpenSSL's pkcs11 engine with C2's private key: a self-signed certificate,
# written back beside the pair; a signature, a certificate request and a
# decryption, each checked by OpenSSL with the public key read back. It runs
# before any SM2 key exists: the engine stops at a key type it does not know.
client p11tool --provider "$lib" --list-token-urls
url=$(grep -m1 "^pkcs11:" <<<"$out")
[ -n "$url" ] || fail "p11tool --list-token-urls: no token: $out"
c2key=$(engine_key "$url" C2 $pin)
engine req -new -x509 -engine pkcs11 -keyform engine -key "$c2key" -subj /CN=C2 -days 1 -outform DER \
    -out "$work/c2.der"
expect_status "openssl req -x509 with the engine" 0
openssl x509 -inform DER -in "$work/c2.der" -out "$work/c2.pem" 2>/dev/null || fail "openssl: c2.der does not parse"
openssl x509 -in "$work/c2.pem" -pubkey -noout | cmp -s - "$work/c2pub.pem" ||
    fail "the engine's certificate carries another key than C2"
openssl verify -CAfile "$work/c2.pem" "$work/c2.pem" >/dev/null 2>&1 ||
    fail "openssl verify: the engine's self-signed certificate does not verify"
tool --login --pin $pin --write-object "$work/c2.der" --type cert --label C2 --id 43322331
expect_status "pkcs11-tool --write-object cert C2" 0
tool --login --pin $pin -O
# One line per object: its kind, label and ID.
c2=$(awk '/ Object;/ { if (kind) print kind, label, id; kind = $1; label = id = "" }
          $1 == "label:" { label = $2 } $1 == "ID:" { id = $2 }
          END { if (kind) print kind, label, id }' <<<"$out" | grep " 43322331$" | sort | tr '\n' ,)
[ "$c2" = "Certificate C2 43322331,Private C2 43322331,Public C2 43322331," ] ||
    fail "pkcs11-tool -O: the C2#1 objects are '$c2', not a certificate and a pair labelled C2: $out"
engine dgst -sha256 -engine pkcs11 -keyform engine -sign "$c2key" -out "$work/engine.sig" "$work/data"
expect_status "openssl dgst -sign with the engine" 0
openssl dgst -sha256 -verify "$work/c2pub.pem" -signature "$work/engine.sig" "$work/data" >/dev/null 2>&1 ||
    fail "openssl dgst -verify: the engine's C2 signature does not verify"
engine req -new -engine pkcs11 -keyform engine -key "$c2key" -subj /CN=C2req -out "$work/c2req.pem"
expect_status "openssl req -new with the engine" 0
openssl req -in "$work/c2req.pem" -verify -noout >/dev/null 2>&1 ||
    fail "openssl req -verify: the engine's request does not verify"
openssl req -in "$work/c2req.pem" -pubkey -noout | cmp -s - "$work/c2pub.pem" ||
    fail "the engine's request carries another key than C2"
engine pkeyutl -engine pkcs11 -keyform engine -inkey "$c2key" -decrypt -in "$work/enc" -out "$work/engine.dec"
expect_status "openssl pkeyutl -decrypt with the engine" 0
cmp -s "$work/plain" "$work/engine.dec" || fail "the engine's decryption differs from what OpenSSL encrypted"
# A type-1 card that lost power is no longer verified: the engine's own
# login must serve its signature and its certificate.
if [ "$type" = 1 ]; then
    vt unplug id=1 >/dev/null && vt plug id=1 >/dev/null || fail "unplug and plug the type-1 token"
    engine dgst -sha256 -engine pkcs11 -keyform engine -sign "$c2key" -out "$work/replug.sig" "$work/data"
    expect_status "openssl dgst -sign with the engine after a plug" 0
    openssl dgst -sha256 -verify "$work/c2pub.pem" -signature "$work/replug.sig" "$work/data" >/dev/null 2>&1 ||
        fail "openssl dgst -verify: the engine's C2 signature after a plug does not verify"
    engine req -new -x509 -engine pkcs11 -keyform engine -key "$c2key" -subj /CN=C2replug -days 1 \
        -out "$work/replug.pem"
    expect_status "openssl req -x509 with the engine after a plug" 0
    openssl verify -CAfile "$work/replug.pem" "$work/replug.pem" >/dev/null 2>&1 ||
        fail "openssl verify: the engine's certificate after a plug does not verify"
    openssl x509 -in "$work/replug.pem" -pubkey -noout | cmp -s - "$work/c2pub.pem" ||
        fail "the engine's certificate after a plug carries another key than C2"
fi

# A digest and random data.
tool --hash -m SHA256 -i "$work/data" -o "$work/hash"
expect_status "pkcs11-tool --hash SHA256" 0
openssl dgst -sha256 -binary "$work/data" | cmp -s - "$work/hash" || fail "pkcs11-tool --hash differs from OpenSSL"
for n in 1 2; do
    tool --generate-random 32 --output-file "$work/random$n"
    expect_status "pkcs11-tool --generate-random 32" 0
    [ "$(stat -c %s "$work/random$n")" = 32 ] || fail "pkcs11-tool --generate-random: $(stat -c %s "$work/random$n") bytes"
done
cmp -s "$work/random1" "$work/random2" && fail "pkcs11-tool --generate-random: two equal answers"

# Signatures with C2 from two forked processes and from threads at once.
client "$signer" "$lib" 1 $pin 43322331 "$work/c2pub.pem" 4 8
expect_status "fork and thread signing" 0
expect "fork and thread signing" "ok"

# A private key of OpenSSL's written into container C4.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/c4.pem" 2>/dev/null || fail "openssl genpkey"
openssl pkey -in "$work/c4.pem" -outform DER -out "$work/c4.der" 2>/dev/null || fail "openssl pkey DER"
openssl pkey -in "$work/c4.pem" -pubout -out "$work/c4pub.pem" 2>/dev/null || fail "openssl pkey public"
tool --login --pin $pin --write-object "$work/c4.der" --type privkey --label C4 --id 43342332
expect_status "pkcs11-tool --write-object privkey" 0
tool --login --pin $pin --sign -m SHA256-RSA-PKCS --id 43342332 -i "$work/data" -o "$work/sig4"
expect_status "pkcs11-tool --sign with the imported key" 0
openssl dgst -sha256 -verify "$work/c4pub.pem" -signature "$work/sig4" "$work/data" >/dev/null 2>&1 ||
    fail "openssl dgst -verify: the C4 signature does not verify with the original key"
grep -q "^req .* kind=1 " "$work/dialog.log" 2>/dev/null && fail "the import asked the PIN dialog: $(cat "$work/dialog.log")"

# Its certificate through p11tool: listed, exported as written, and (type 2;
# p11tool finds no type-1 private key, see crypto.sh) its signing test.
openssl req -new -x509 -key "$work/c4.pem" -subj /CN=C4 -days 1 -outform DER -out "$work/c4cert.der" 2>/dev/null ||
    fail "openssl req C4"
tool --login --pin $pin --write-object "$work/c4cert.der" --type cert --label C4 --id 43342332
expect_status "pkcs11-tool --write-object cert" 0
client p11tool --provider "$lib" --list-all-certs "$url"
expect "p11tool --list-all-certs" "Label: C4"
client p11tool --provider "$lib" --export "$url;object=C4;type=cert" --outder --outfile "$work/c4export.der"
expect_status "p11tool --export" 0
cmp -s "$work/c4cert.der" "$work/c4export.der" || fail "p11tool --export: the certificate differs from the one written"
if [ "$type" = 2 ]; then
    GNUTLS_PIN=$pin client p11tool --provider "$lib" --login --test-sign "$url;object=C4;type=private"
    expect "p11tool --test-sign" "Verifying against public key in the token... ok"
fi

# A private data object written, read back and deleted.
head -c 200 /dev/urandom >"$work/d.bin"
tool --login --pin $pin --write-object "$work/d.bin" --type data --label D1 --private
expect_status "pkcs11-tool --write-object data" 0
tool --login --pin $pin --read-object --type data --label D1 --output-file "$work/d.out"
expect_status "pkcs11-tool --read-object data" 0
cmp -s "$work/d.bin" "$work/d.out" || fail "pkcs11-tool --read-object: the data object differs"
tool --login --pin $pin --delete-object --type data --label D1
expect_status "pkcs11-tool --delete-object data" 0
tool --login --pin $pin -O
grep -q "label: *D1" <<<"$out" && fail "pkcs11-tool -O: D1 still listed after its deletion: $out"

# PyKCS11: SM2 pair, session keys, wrapping and unwrapping.
client /usr/bin/python3 "$here/keys.py" "$lib" 1 $pin "$type" "$work" "$envelope"
expect_line "PyKCS11 keys" "ok"

# A token AES key.
tool --login --pin $pin --keygen --key-type AES:32 --label s1
expect_status "pkcs11-tool --keygen AES:32" 0
expect "pkcs11-tool --keygen AES:32" "Secret Key Object; AES length 32"

# Every key of every origin (generated, imported, unwrapped, made up from a
# container) answers each attribute the tool reads, so it warns of none, and
# each attribute of the standard, true to how the key came.
tool --login --pin $pin -O
grep -i "warning" <<<"$out" && fail "pkcs11-tool -O warns: $out"
# Type-2 tokens also hold the signature pair made to seal C4's import.
client /usr/bin/python3 "$here/key_attributes.py" "$lib" 1 $pin "$work" "C2#1,S1#1,abc#1,abc1#1,s1"
expect "PyKCS11 key attributes" "ok $([ "$type" = 1 ] && echo 13 || echo 15) keys"

# pkcs11-tool's own test over every object and mechanism; on type-1 tokens
# only the raw RSA signature of a whole block (RSA-X-509) may fail, as the
# README says.
tool --test --login --pin $pin
expect_clean_test "pkcs11-tool --test" "$type"

# The pair and its certificate deleted again, each by its own run:
# container C2 leaves the list. The public key beside its private key is
# refused, so the private key goes first; a type-2 card keeps a key pair
# whole, so there the private key's deletion takes the public key with it.
tool --login --pin $pin --delete-object --type pubkey --id 43322331
expect_status "pkcs11-tool --delete-object pubkey beside its private key" 1
kinds="privkey pubkey cert"
[ "$type" = 2 ] && kinds="privkey cert"
for kind in $kinds; do
    tool --login --pin $pin --delete-object --type $kind --id 43322331
    expect_status "pkcs11-tool --delete-object $kind" 0
done
tool --login --pin $pin -O
grep -Eq "ID: +43322331" <<<"$out" && fail "pkcs11-tool -O: C2 still listed after its deletion: $out"

finish
exit $failed
