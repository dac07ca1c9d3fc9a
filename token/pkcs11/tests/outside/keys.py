#!/usr/bin/python3
# PyKCS11 key management against the token library: an SM2 pair generated
# into container S1 whose signatures OpenSSL verifies and whose encryption
# the token decrypts; an AES-256 session key that enciphers like OpenSSL;
# C_WrapKey of a secret key and of an RSA session key, opened by OpenSSL;
# C_UnwrapKey of a key-pair envelope into container "abc1" beside "abc",
# whose new exchange key (its ID made from the label) decrypts what OpenSSL
# encrypted to it, after the templates it refuses; C_WrapKey with a public
# key that may wrap but not encrypt.
# usage: keys.py <library> <slot> <user PIN> <token type 1|2> <work folder> <key_envelope>; prints "ok".
import os
import subprocess
import sys

import PyKCS11
from PyKCS11.LowLevel import ckbytelist
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

sys.dont_write_bytecode = True  # no cache of the shared module in the source tree
import p11script
from p11script import check, find, one, openssl, path, raw, rv_ok, value

lib, slot, pin, token_type, work, envelope_tool = (sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4],
                                                   sys.argv[5], sys.argv[6])
CKM_SM2_KEY_PAIR_GEN, CKM_SM2_SM3_SIGN, CKM_SM2_ENCRYPT = 0x10009, 0x10004, 0x10001
CKK_SM2, CKA_SM2_X, CKA_SM2_Y = 0x10001, 0x10002, 0x10003
ENVELOPE_SYMMETRIC = 0x10007
SM2_SPKI_HEAD = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d03420004")
session = p11script.start(lib, slot, pin, work, "keys")
ll = session.lib


def pair(mechanism, label, public, private):
    common = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_ID, (label + "#1").encode())]
    return session.generateKeyPair(common + public, common + private, PyKCS11.Mechanism(mechanism))


def big(number):
    return number.to_bytes((number.bit_length() + 7) // 8, "big")


message = os.urandom(300)

# SM2 pair S1 (ID "S1#1"); its public key read back for OpenSSL.
sm2_pub, sm2_pri = pair(CKM_SM2_KEY_PAIR_GEN, "S1",
                        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
                         (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_ENCRYPT, True)],
                        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
                         (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_DECRYPT, True)])
check("S1 ID", value(sm2_pri, PyKCS11.CKA_ID) == b"S1#1")
point = value(sm2_pub, CKA_SM2_X) + value(sm2_pub, CKA_SM2_Y)
check(f"SM2 point of {len(point)} bytes", len(point) == 64)
rc, sm2_pem = openssl("pkey", "-pubin", "-inform", "DER", "-in", path("s1pub.der", SM2_SPKI_HEAD + point))
check("OpenSSL reads the SM2 public key", rc == 0)
sm2_pem_path = path("s1pub.pem", sm2_pem)
for n in range(2):
    signature = raw(session.sign(sm2_pri, message, PyKCS11.Mechanism(CKM_SM2_SM3_SIGN)))
    rc, _ = openssl("pkeyutl", "-verify", "-pubin", "-inkey", sm2_pem_path, "-rawin", "-digest", "sm3", "-pkeyopt",
                    "distid:1234567812345678", "-in", path("msg", message), "-sigfile", path("sig", signature))
    check(f"OpenSSL refuses SM2 signature {n}", rc == 0)

# SM2 encryption, one call and in parts, decrypted on the token (the private
# key never leaves it): the parts make one ciphertext, which the token
# decrypts in one call and in parts.
sm2 = PyKCS11.Mechanism(CKM_SM2_ENCRYPT)
cipher = raw(session.encrypt(sm2_pub, message[:40], sm2))
check("SM2 cipher length", len(cipher) == 40 + 96)
check("SM2 one-shot decrypts on the token", raw(session.decrypt(sm2_pri, cipher, sm2)) == message[:40])


def in_parts(init, update, final, key, parts):
    rv_ok("init", init(session.session, sm2.to_native(), key))
    out = b""
    for part in parts:
        buffer = ckbytelist([0] * 1024)
        rv_ok("update", update(session.session, ckbytelist(part), buffer))
        out += raw(buffer)
    buffer = ckbytelist([0] * 1024)
    rv_ok("final", final(session.session, buffer))
    return out + raw(buffer)


cipher = in_parts(ll.C_EncryptInit, ll.C_EncryptUpdate, ll.C_EncryptFinal, sm2_pub, [message[:100], message[100:150]])
check(f"SM2 parts make one ciphertext ({len(cipher)} bytes)", len(cipher) == 150 + 96)
check("it decrypts on the token", raw(session.decrypt(sm2_pri, cipher, sm2)) == message[:150])
plain = in_parts(ll.C_DecryptInit, ll.C_DecryptUpdate, ll.C_DecryptFinal, sm2_pri, [cipher[:50], cipher[50:]])
check("it decrypts on the token in parts", plain == message[:150])

# An AES-256 session key from C_GenerateKey, readable, against OpenSSL.
aes_template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
                (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_VALUE_LEN, 32), (PyKCS11.CKA_ENCRYPT, True),
                (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_SENSITIVE, False), (PyKCS11.CKA_EXTRACTABLE, True)]
aes = session.generateKey(aes_template, PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN))
aes_value = value(aes, PyKCS11.CKA_VALUE)
check("AES-256 value length", len(aes_value) == 32)
iv = os.urandom(16)
cbc = PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, iv)
cipher = raw(session.encrypt(aes, message, cbc))
rc, reference = openssl("enc", "-aes-256-cbc", "-K", aes_value.hex(), "-iv", iv.hex(), data=message)
check("AES-256-CBC-PAD equals OpenSSL", rc == 0 and cipher == reference)
check("AES-256-CBC-PAD decrypts", raw(session.decrypt(aes, cipher, cbc)) == message)

# C_WrapKey: the AES key under a second AES key (ECB), and an RSA session
# key under it with CBC-PAD as PKCS#8 that OpenSSL opens.
kek = session.generateKey([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
                           (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_VALUE_LEN, 16), (PyKCS11.CKA_WRAP, True),
                           (PyKCS11.CKA_SENSITIVE, False), (PyKCS11.CKA_EXTRACTABLE, True)],
                          PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN))
kek_value = value(kek, PyKCS11.CKA_VALUE)
wrapped = raw(session.wrapKey(kek, aes, PyKCS11.Mechanism(PyKCS11.CKM_AES_ECB)))
rc, opened = openssl("enc", "-d", "-aes-128-ecb", "-nopad", "-K", kek_value.hex(), data=wrapped)
check("the wrapped AES key opens to its value", rc == 0 and opened == aes_value)

rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
numbers = rsa_key.private_numbers()

rsa_session = session.createObject([
    (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA), (PyKCS11.CKA_TOKEN, False),
    (PyKCS11.CKA_EXTRACTABLE, True), (PyKCS11.CKA_SENSITIVE, False),
    (PyKCS11.CKA_MODULUS, big(numbers.public_numbers.n)), (PyKCS11.CKA_PUBLIC_EXPONENT, big(numbers.public_numbers.e)),
    (PyKCS11.CKA_PRIVATE_EXPONENT, big(numbers.d)), (PyKCS11.CKA_PRIME_1, big(numbers.p)),
    (PyKCS11.CKA_PRIME_2, big(numbers.q)), (PyKCS11.CKA_EXPONENT_1, big(numbers.dmp1)),
    (PyKCS11.CKA_EXPONENT_2, big(numbers.dmq1)), (PyKCS11.CKA_COEFFICIENT, big(numbers.iqmp))])
wrapped = raw(session.wrapKey(kek, rsa_session, PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, iv)))
rc, pkcs8 = openssl("enc", "-d", "-aes-128-cbc", "-K", kek_value.hex(), "-iv", iv.hex(), data=wrapped)
check("the wrapped RSA key deciphers", rc == 0)
opened = serialization.load_der_private_key(pkcs8, password=None)
check("the wrapped RSA key is the original", opened.private_numbers() == numbers)

# C_UnwrapKey: containers "abc" and "abc1" with RSA signature pairs; an
# envelope wrapped to abc1's signature key lands in abc1's exchange pair.
rsa_public = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
              (PyKCS11.CKA_MODULUS_BITS, 2048), (PyKCS11.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01"),
              (PyKCS11.CKA_VERIFY, True)]
rsa_private = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
               (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_DECRYPT, True)]
pair(PyKCS11.CKM_RSA_PKCS_KEY_PAIR_GEN, "abc", rsa_public, rsa_private)
abc1_pub, abc1_pri = pair(PyKCS11.CKM_RSA_PKCS_KEY_PAIR_GEN, "abc1", rsa_public, rsa_private)
wrapping_public = rsa.RSAPublicNumbers(int.from_bytes(value(abc1_pub, PyKCS11.CKA_PUBLIC_EXPONENT), "big"),
                                       int.from_bytes(value(abc1_pub, PyKCS11.CKA_MODULUS), "big")).public_key()
imported = rsa.generate_private_key(public_exponent=65537, key_size=2048)
if token_type == "1":
    # The base library's key-pair envelope (3DES-ECB session key).
    recipient = path("abc1pub.pem", wrapping_public.public_bytes(serialization.Encoding.PEM,
                                                                 serialization.PublicFormat.SubjectPublicKeyInfo))
    pair_pem = path("imported.pem", imported.private_bytes(serialization.Encoding.PEM,
                                                           serialization.PrivateFormat.PKCS8,
                                                           serialization.NoEncryption()))
    done = subprocess.run([envelope_tool, recipient, pair_pem, f"{work}/envelope"], capture_output=True)
    check(f"key_envelope: {done.stderr}", done.returncode == 0)
    with open(f"{work}/envelope", "rb") as f:
        envelope = f.read()
else:
    # Version 1, RSA session key, the envelope's SM4-ECB, then the session
    # key under the wrapping key and the DER private key under the session key.
    der = imported.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                                 serialization.NoEncryption())
    session_key = os.urandom(16)
    block = der + bytes(-len(der) % 16)
    rc, key_block = openssl("enc", "-sm4-ecb", "-nopad", "-K", session_key.hex(), data=block)
    check("OpenSSL SM4", rc == 0 and len(key_block) == len(block))
    enciphered = wrapping_public.encrypt(session_key, padding.PKCS1v15())
    envelope = ((1).to_bytes(2, "little") + (1).to_bytes(4, "little") + ENVELOPE_SYMMETRIC.to_bytes(4, "little") +
                len(enciphered).to_bytes(4, "little") + enciphered + len(key_block).to_bytes(4, "little") + key_block)
# Templates the unwrap refuses before the token is touched: another class,
# another key type, an SM2 key without its curve parameters. abc1's and
# S1's exchange halves stay empty.
target = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
          (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, "abc1"),
          (PyKCS11.CKA_DECRYPT, True)]
refusals = [
    ("a secret AES key", abc1_pri, PyKCS11.CKM_RSA_PKCS,
     [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES)] + target[2:],
     PyKCS11.CKR_TEMPLATE_INCONSISTENT),
    ("an SM2 key from an RSA envelope", abc1_pri, PyKCS11.CKM_RSA_PKCS,
     [target[0], (PyKCS11.CKA_KEY_TYPE, CKK_SM2)] + target[2:], PyKCS11.CKR_TEMPLATE_INCONSISTENT),
    ("an SM2 key without CKA_SM2_PARAMS", sm2_pri, CKM_SM2_ENCRYPT,
     [target[0], (PyKCS11.CKA_KEY_TYPE, CKK_SM2), (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, "S1")],
     PyKCS11.CKR_TEMPLATE_INCOMPLETE),
]
for what, unwrapping, mechanism, template, code in refusals:
    try:
        session.unwrapKey(unwrapping, bytes(envelope), template, PyKCS11.Mechanism(mechanism))
        check(f"unwrap of {what} accepted", False)
    except PyKCS11.PyKCS11Error as e:
        check(f"unwrap of {what}: {e}", e.value == code)
for exchange_id in (b"abc1#2", b"S1#2"):
    check(f"{exchange_id} after the refusals", len(find([(PyKCS11.CKA_ID, exchange_id)])) == 0)

# Without CKA_ID both new objects name abc1's exchange pair. A template
# without CKA_TOKEN and claiming CKA_LOCAL still makes a token key that was
# not generated there (key_attributes.py reads it).
unwrap_template = [entry for entry in target if entry[0] != PyKCS11.CKA_TOKEN] + [(PyKCS11.CKA_LOCAL, True)]
unwrapped = session.unwrapKey(abc1_pri, bytes(envelope), unwrap_template, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))
check("the unwrapped key is a token key", value(unwrapped, PyKCS11.CKA_TOKEN) == b"\1")
check("the unwrapped key's ID", value(unwrapped, PyKCS11.CKA_ID) == b"abc1#2")
plain = os.urandom(40)
cipher = imported.public_key().encrypt(plain, padding.PKCS1v15())
check("the unwrapped key decrypts OpenSSL's cipher",
      raw(session.decrypt(unwrapped, cipher, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))) == plain)
exchange = one([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, b"abc1#2")])
check("the new public key's label", value(exchange, PyKCS11.CKA_LABEL) == b"abc1")
check("abc1's exchange public key is the imported one",
      value(exchange, PyKCS11.CKA_MODULUS) == big(imported.public_key().public_numbers().n))
for label in ("abc", "abc1"):
    found = len(find([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, label)]))
    check(f"private keys of {label}: {found}", found == (2 if label == "abc1" else 1))
# abc1's public key, generated without CKA_ENCRYPT (false for public keys)
# but with CKA_WRAP (true), wraps the AES key: CKA_WRAP alone governs
# wrapping. The token's decryption gives the key's value back.
check("abc1's CKA_ENCRYPT", value(abc1_pub, PyKCS11.CKA_ENCRYPT) == b"\0")
wrapped = raw(session.wrapKey(abc1_pub, aes, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
check("the AES key wrapped with abc1's public key",
      raw(session.decrypt(abc1_pri, wrapped, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))) == aes_value)

# An unwrapping key without CKA_UNWRAP is refused.
refused = session.generateKey([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
                               (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_VALUE_LEN, 16), (PyKCS11.CKA_UNWRAP, False)],
                              PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN))
try:
    session.unwrapKey(refused, bytes(envelope), target, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))
    check("an unwrapping key without CKA_UNWRAP was accepted", False)
except PyKCS11.PyKCS11Error as e:
    check(f"CKA_UNWRAP false: {e}", e.value == PyKCS11.CKR_KEY_FUNCTION_NOT_PERMITTED)

session.logout()
session.closeSession()
print("ok")
