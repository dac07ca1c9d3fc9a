# Shared part of the outside-client tests: a token service, a type-1 and a
# type-2 token and a dialog control channel of the test's own, in a
# temporary folder removed at the end; clients run against the test build's
# token library with the sanitizer runtime preloaded, and after it the
# newlocale that starts the runtime before p11-kit's constructor locks.
# The caller sets: vtokend vtoken dialogctl lib libdir editions script
set -u
work=$(mktemp -d)
socket="$work/vtoken.sock"
dialog="$work/dialog.sock"
asan=${KV_TEST_ASAN_RUNTIME:-$(c++ -print-file-name=libasan.so)}
preload="$asan $libdir/libpkcs11_client_preload.so"
failed=0
vt() { "$vtoken" --socket "$socket" "$@"; }
cleanup() {
    "$dialogctl" --socket "$dialog" shutdown >/dev/null 2>&1 || true
    vt shutdown >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    failed=1
}

# Runs a client against the library: output in $out, status in $status.
client() {
    out=$(KV_VTOKEN_SOCKET="$socket" KV_DIALOG_RESPONDER_SOCKET="$dialog" LD_LIBRARY_PATH="$libdir" \
        LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 timeout 120 "$@" 2>&1)
    status=$?
    if grep -q "ERROR: AddressSanitizer\|runtime error:" <<<"$out"; then
        fail "sanitizer report from $1: $out"
    fi
}
# The responder's answer to a PIN request: the PIN in its 33-byte field
# (32 characters and the terminator) and its length right after, at record
# offset 320 for a PIN entry.
pin_answer() {
    /usr/bin/python3 -c 'import sys; p = sys.argv[1].encode(); print((p + bytes(33 - len(p))).hex() + len(p).to_bytes(4, "little").hex())' "$1"
}
expect() { # <what> <fixed string>
    grep -qF -- "$2" <<<"$out" || fail "$1: missing '$2' in: $out"
}
# A line of its own: a short word such as "ok" is also found in the path of
# a traceback ("token").
expect_line() { # <what> <whole line>
    grep -qxF -- "$2" <<<"$out" || fail "$1: no line '$2' in: $out"
}
expect_status() { # <what> <status>
    [ "$status" = "$2" ] || fail "$1: status $status (want $2): $out"
}
# pkcs11-tool's own test ran clean: no errors, or on type-1 tokens only the
# one the README documents, once per RSA key (a raw RSA-X-509 signature of a
# whole block), and no other call failed. The tool's notice that a raw RSA
# mechanism has no multi-part form (C_SignUpdate) is how it learns to sign
# in one call.
expect_clean_test() { # <what> <token type>
    local raw='^    RSA-X-509:   ERR: C_Sign\(\) returned CKR_DATA_LEN_RANGE \(0x21\)$'
    local allowed='^warning: PKCS11 function C_SignUpdate failed: rv = CKR_FUNCTION_NOT_SUPPORTED \(0x54\)$|^No errors$'
    if [ "$2" = 1 ]; then
        local keys
        keys=$(grep -Ec "$raw" <<<"$out")
        [ "$keys" -ge 1 ] || fail "$1: no raw RSA-X-509 round: $out"
        expect "$1" "$keys errors"
        allowed="$allowed|^$keys errors\$|$raw"
    else
        expect "$1" "No errors"
    fi
    local other
    other=$(grep -Ei "err|fail|warn" <<<"$out" | grep -Ev "$allowed")
    [ -z "$other" ] || fail "$1: $other"
}

# openssl with OpenSSL's pkcs11 engine on the test's library, configured as
# users have it: the engine looks for the key first and logs in with the
# URI's PIN when a session without a login finds no private key.
engine() {
    [ -f "$work/engine.cnf" ] ||
        printf '%s\n' "openssl_conf = init" "[init]" "engines = engines" "[engines]" "pkcs11 = pkcs11" \
            "[pkcs11]" >"$work/engine.cnf"
    OPENSSL_CONF="$work/engine.cnf" PKCS11_MODULE_PATH="$lib" client openssl "$@"
}
# The engine's name of a private key: <token URL> <label> <PIN>.
engine_key() {
    echo "pkcs11:$(grep -o "serial=[^;]*" <<<"$1");object=$2;type=private;pin-value=$3"
}

# The edition's value of a configuration entry (text), read from the
# editions, the test edition overriding the product's. Never printed.
edition_text() {
    /usr/bin/python3 - "$editions" "$1" <<'PY'
import json, sys
folder, wanted = sys.argv[1], sys.argv[2].lower()
value = None
for name in ("product.json", "test.json"):
    for entry in json.load(open(f"{folder}/{name}"))["entries"]:
        if entry["id"].lower() == wanted:
            value = entry.get("text", entry.get("en", value))
print(value or "")
PY
}

start_service() {
    # A dialog server left by an earlier program would answer this test's
    # clients instead of the responders of its own control.
    "$dialogctl" wait-no-main-session || exit 1
    "$vtokend" --socket "$socket" --daemon || exit 1
    for _ in $(seq 100); do vt list >/dev/null 2>&1 && break; sleep 0.1; done
    "$dialogctl" --socket "$dialog" --daemon --script "$work/dialog.script" --log "$work/dialog.log" || exit 1
}

# Two tokens: type 1 in slot 1 and type 2 in slot 2 (slots follow the order
# in which the library finds them).
add_tokens() {
    vt create kind=hid1 pid=0xD022 card=type1 cardfile="$work/card1" ports=1 >/dev/null || exit 1
    vt card id=1 op=rsa-pool on=1 >/dev/null || exit 1
    vt create kind=hid2 pid=0xC10F card=type2 cardfile="$work/card2" ports=2 >/dev/null || exit 1
    vt card id=2 op=rsa-pool on=1 >/dev/null || exit 1
}

# Shuts the test's service and responders down and reports any process
# that still carries the test's folder in its environment or command line.
finish() {
    "$dialogctl" --socket "$dialog" shutdown >/dev/null 2>&1 || true
    vt shutdown >/dev/null 2>&1 || true
    local left=""
    for _ in $(seq 50); do
        # One grep for all processes (one per process takes a minute on a
        # busy machine); the folder is given on standard input so that the
        # grep's own command line does not name it.
        left=$(printf '%s\n' "$work" | grep -lsFf - /proc/[0-9]*/environ /proc/[0-9]*/cmdline 2>/dev/null |
            cut -d/ -f3 | grep -vx "$$" | sort -u | tr '\n' ' ')
        [ -z "$left" ] && break
        sleep 0.1
    done
    [ -z "$left" ] || fail "processes left:$left"
}
