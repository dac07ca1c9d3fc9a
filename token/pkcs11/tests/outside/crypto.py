#!/usr/bin/python3
# PyKCS11 against the token library: SM2 signatures (0x10002 over a digest,
# 0x10004 over the message) and their verification, SM2 encryption in one
# call and in parts, HMAC-SHA-1 and AES-CBC-PAD in parts, each checked
# with OpenSSL; then the standard's codes through the library's exports
# (short mechanism list, empty data, a one-shot call after an update, a
# second C_SignInit, a final's length query). usage: crypto.py <library> <slot> <user PIN> <SM2 public
# key PEM> <SM2 private key PEM> <work folder>; prints "ok".
import ctypes
import hashlib
import hmac
import sys
import time

import PyKCS11
from PyKCS11.LowLevel import ckbytelist

sys.dont_write_bytecode = True  # no cache of the shared module in the source tree
import p11script
from p11script import check, one, openssl, path, raw, rv_ok

lib, slot, pin, sm2_pub, sm2_key, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
CKM_SM2_SIGN, CKM_SM2_SM3_SIGN, CKM_SM2_ENCRYPT = 0x10002, 0x10004, 0x10001
session = p11script.start(lib, slot, pin, work, "py")
ll = session.lib


def sm2_der(token):
    # C1 (x || y) || C3 || C2 -> DER SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
    # The type-1 token (slot 1) answers C1 || C2 || C3.
    if slot == 1:
        token = token[:64] + token[-32:] + token[64:-32]
    def tlv(tag, value):
        n = len(value)
        head = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xFF])
        return bytes([tag]) + head + value

    def integer(value):
        value = value.lstrip(b"\0") or b"\0"
        return tlv(0x02, b"\0" + value if value[0] & 0x80 else value)

    return tlv(0x30, integer(token[:32]) + integer(token[32:64]) + tlv(0x04, token[64:96]) + tlv(0x04, token[96:]))


def updates(init, update, final, key, mechanism, parts, room=1024):
    rv_ok("init", init(session.session, mechanism.to_native(), key))
    out = b""
    for part in parts:
        buffer = ckbytelist([0] * room)
        rv_ok("update", update(session.session, ckbytelist(part), buffer))
        out += raw(buffer)
    buffer = ckbytelist([0] * room)
    rv_ok("final", final(session.session, buffer))
    return out + raw(buffer)


message = bytes(range(256)) * 3
pri = one([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, "S1")])
pub = one([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_LABEL, "S1")])

# 0x10004: SM3 with the default identity over the message.
sig = raw(session.sign(pri, message, PyKCS11.Mechanism(CKM_SM2_SM3_SIGN)))
check("SM2-SM3 signature length", len(sig) <= 72)
rc, _ = openssl("pkeyutl", "-verify", "-pubin", "-inkey", sm2_pub, "-rawin", "-digest", "sm3", "-pkeyopt",
                "distid:1234567812345678", "-in", path("msg", message), "-sigfile", path("sig", sig))
check("OpenSSL refuses the SM2-SM3 signature", rc == 0)
check("C_Verify refuses the SM2-SM3 signature", session.verify(pub, message, sig, PyKCS11.Mechanism(CKM_SM2_SM3_SIGN)))
# 0x10002: the caller's 32-byte digest.
rc, digest = openssl("dgst", "-sm3", "-binary", data=message)
check("openssl sm3", rc == 0 and len(digest) == 32)
sig = raw(session.sign(pri, digest, PyKCS11.Mechanism(CKM_SM2_SIGN)))
rc, _ = openssl("pkeyutl", "-verify", "-pubin", "-inkey", sm2_pub, "-in", path("digest", digest), "-sigfile",
                path("sig2", sig))
check("OpenSSL refuses the SM2 digest signature", rc == 0)
check("C_Verify refuses the SM2 digest signature", session.verify(pub, digest, sig, PyKCS11.Mechanism(CKM_SM2_SIGN)))
bad = sig[:-1] + bytes([sig[-1] ^ 1])
check("C_Verify accepts a changed signature", not session.verify(pub, digest, bad, PyKCS11.Mechanism(CKM_SM2_SIGN)))

# SM2 encryption: one call, then parts of 100 and 50 bytes: the updates
# output nothing and the final the one ciphertext of all 150 bytes, which
# OpenSSL opens and the token decrypts in parts.
sm2 = PyKCS11.Mechanism(CKM_SM2_ENCRYPT)
cipher = raw(session.encrypt(pub, message[:40], sm2))
rc, plain = openssl("pkeyutl", "-decrypt", "-inkey", sm2_key, "-in", path("sm2c", sm2_der(cipher)))
check("SM2 one-shot decrypts", rc == 0 and plain == message[:40])
pieces = []
rv_ok("C_EncryptInit", ll.C_EncryptInit(session.session, sm2.to_native(), pub))
for part in (message[:100], message[100:150]):
    buffer = ckbytelist([0] * 1024)
    rv_ok("C_EncryptUpdate", ll.C_EncryptUpdate(session.session, ckbytelist(part), buffer))
    pieces.append(raw(buffer))
buffer = ckbytelist([0] * 1024)
rv_ok("C_EncryptFinal", ll.C_EncryptFinal(session.session, buffer))
pieces.append(raw(buffer))
check(f"SM2 part lengths {[len(p) for p in pieces]}", [len(p) for p in pieces] == [0, 0, 150 + 96])
rc, plain = openssl("pkeyutl", "-decrypt", "-inkey", sm2_key, "-in", path("sm2p", sm2_der(pieces[2])))
check("OpenSSL opens the SM2 parts' ciphertext", rc == 0 and plain == message[:150])
plain = updates(ll.C_DecryptInit, ll.C_DecryptUpdate, ll.C_DecryptFinal, pri, sm2,
                [pieces[2][:7], pieces[2][7:130], pieces[2][130:]])
check("the token decrypts the SM2 ciphertext in parts", plain == message[:150])

# HMAC-SHA-1 and AES-CBC-PAD in parts with session keys.
secret = bytes(range(1, 21))
mac_key = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                                (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_GENERIC_SECRET),
                                (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_VALUE, secret)])
rv_ok("C_SignInit", ll.C_SignInit(session.session, PyKCS11.Mechanism(PyKCS11.CKM_SHA_1_HMAC).to_native(), mac_key))
for at in range(0, len(message), 100):
    rv_ok("C_SignUpdate", ll.C_SignUpdate(session.session, ckbytelist(message[at:at + 100])))
buffer = ckbytelist([0] * 20)
rv_ok("C_SignFinal", ll.C_SignFinal(session.session, buffer))
check("HMAC-SHA-1", raw(buffer) == hmac.new(secret, message, hashlib.sha1).digest())

aes = bytes(range(16))
iv = bytes(range(16, 32))
aes_key = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
                                (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_ENCRYPT, True),
                                (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_VALUE, aes)])
cbc = PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, iv)
data = message[:77]
cipher = updates(ll.C_EncryptInit, ll.C_EncryptUpdate, ll.C_EncryptFinal, aes_key, cbc,
                 [data[:5], data[5:16], data[16:50], data[50:]])
rc, reference = openssl("enc", "-aes-128-cbc", "-K", aes.hex(), "-iv", iv.hex(), data=data)
check("AES-CBC-PAD equals OpenSSL", rc == 0 and cipher == reference)
plain = updates(ll.C_DecryptInit, ll.C_DecryptUpdate, ll.C_DecryptFinal, aes_key, cbc,
                [cipher[:11], cipher[11:40], cipher[40:]])
check("AES-CBC-PAD decrypts in parts", plain == data)

# The standard's codes, through the library's exports with the arguments as
# written (PyKCS11 adds length queries of its own).
c = ctypes.CDLL(lib)
ulong = ctypes.c_ulong


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", ulong), ("parameter", ctypes.c_void_p), ("length", ulong)]


def handle(h):
    return ulong(h.value() if hasattr(h, "value") else int(h))


def call(name, *args):
    function = getattr(c, name)
    function.restype = ulong
    return function(*args)


def output(name, h, *inputs, room=256):
    # A length query, then the call with that room: (code, bytes).
    length = ulong(0)
    rv = call(name, h, *inputs, None, ctypes.byref(length))
    if rv != 0:
        return rv, b""
    buffer = ctypes.create_string_buffer(max(length.value, 1))
    rv = call(name, h, *inputs, buffer, ctypes.byref(length))
    return rv, buffer.raw[:length.value]


h = handle(session.session)
count = ulong(10)
room = (ulong * 10)()
rv = call("C_GetMechanismList", ulong(slot), room, ctypes.byref(count))
check(f"C_GetMechanismList with room for 10: 0x{rv:X}, {count.value}", rv == 0x150 and count.value == 61)

empty = ctypes.create_string_buffer(1)
sha256 = Mechanism(PyKCS11.CKM_SHA256, None, 0)
rv_ok("C_DigestInit", call("C_DigestInit", h, ctypes.byref(sha256)))
rv, digest = output("C_Digest", h, empty, ulong(0))
rc, reference = openssl("dgst", "-sha256", "-binary", path("empty", b""))
check(f"C_Digest of 0 bytes: 0x{rv:X}", rv == 0 and rc == 0 and digest == reference)

iv_buffer = ctypes.create_string_buffer(iv, 16)
cbc_pad = Mechanism(PyKCS11.CKM_AES_CBC_PAD, ctypes.cast(iv_buffer, ctypes.c_void_p), 16)
rv_ok("C_EncryptInit", call("C_EncryptInit", h, ctypes.byref(cbc_pad), handle(aes_key)))
rv, cipher = output("C_Encrypt", h, empty, ulong(0))
rc, reference = openssl("enc", "-aes-128-cbc", "-K", aes.hex(), "-iv", iv.hex(), "-in", path("empty", b""))
check(f"AES-CBC-PAD of 0 bytes: 0x{rv:X} {cipher.hex()}", rv == 0 and rc == 0 and cipher == reference)
rv_ok("C_DecryptInit", call("C_DecryptInit", h, ctypes.byref(cbc_pad), handle(aes_key)))
rv, plain = output("C_Decrypt", h, ctypes.create_string_buffer(cipher, 16), ulong(16))
check(f"AES-CBC-PAD decrypts to 0 bytes: 0x{rv:X} {plain.hex()}", rv == 0 and plain == b"")

hmac_sha1 = Mechanism(PyKCS11.CKM_SHA_1_HMAC, None, 0)
rv_ok("C_SignInit", call("C_SignInit", h, ctypes.byref(hmac_sha1), handle(mac_key)))
rv, mac = output("C_Sign", h, empty, ulong(0))
check(f"HMAC-SHA-1 of empty data: 0x{rv:X}", rv == 0 and mac == hmac.new(secret, b"", hashlib.sha1).digest())

# A one-shot call after an update is refused and leaves the operation; a
# second C_SignInit answers at once.
rv_ok("C_SignInit", call("C_SignInit", h, ctypes.byref(hmac_sha1), handle(mac_key)))
rv_ok("C_SignUpdate", call("C_SignUpdate", h, ctypes.create_string_buffer(b"a", 1), ulong(1)))
rv, _ = output("C_Sign", h, ctypes.create_string_buffer(b"b", 1), ulong(1))
check(f"C_Sign after C_SignUpdate: 0x{rv:X}", rv == 0x90)
started = time.monotonic()
rv = call("C_SignInit", h, ctypes.byref(hmac_sha1), handle(mac_key))
took = time.monotonic() - started
check(f"a second C_SignInit: 0x{rv:X} after {took:.2f} s", rv == 0x90 and took < 1)
rv, mac = output("C_SignFinal", h)
check(f"C_SignFinal after the refused C_Sign: 0x{rv:X}", rv == 0 and mac == hmac.new(secret, b"a", hashlib.sha1).digest())

# AES-CBC after a block-aligned update: the final's length query (0 bytes)
# keeps the operation for the real call.
cbc = Mechanism(PyKCS11.CKM_AES_CBC, ctypes.cast(iv_buffer, ctypes.c_void_p), 16)
rv_ok("C_EncryptInit", call("C_EncryptInit", h, ctypes.byref(cbc), handle(aes_key)))
rv, cipher = output("C_EncryptUpdate", h, ctypes.create_string_buffer(data[:32], 32), ulong(32))
check(f"AES-CBC update: 0x{rv:X}", rv == 0 and len(cipher) == 32)
rv, last = output("C_EncryptFinal", h)
check(f"AES-CBC final after its length query: 0x{rv:X}", rv == 0 and last == b"")

session.logout()
session.closeSession()
print("ok")
