#!/usr/bin/python3
# Every key object of the token as PyKCS11 reads it in a logged-in session:
# each attribute the standard gives the key's class and key type reads
# without error, with values true to how the key came (the token's private
# keys never leave it and were always sensitive exactly when the token
# generated them; a key not generated there names no mechanism), and a
# search for each value read finds the key; an attribute only other classes
# of key have answers CKR_ATTRIBUTE_TYPE_INVALID with its length unavailable.
# usage: key_attributes.py <library> <slot> <user PIN> <work folder> <generated>, where <generated> names
# the keys the token generated, comma-separated, each by its ID or, without one, its label; prints "ok" and
# the number of keys.
import sys

import PyKCS11
from PyKCS11.LowLevel import ckattrlist, ckbytelist, ckobjlist

sys.dont_write_bytecode = True  # no cache of the shared module in the source tree
import p11script
from p11script import check, rv_ok, value

lib, slot, pin, work, generated = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
generated_names = {name.encode() for name in generated.split(",") if name}
session = p11script.start(lib, slot, pin, work, "attributes")
ll = session.lib
P = PyKCS11

EVERY_KEY = (P.CKA_KEY_TYPE, P.CKA_ID, P.CKA_START_DATE, P.CKA_END_DATE, P.CKA_DERIVE, P.CKA_LOCAL,
             P.CKA_KEY_GEN_MECHANISM)
OF_CLASS = {
    P.CKO_PUBLIC_KEY: (P.CKA_SUBJECT, P.CKA_ENCRYPT, P.CKA_VERIFY, P.CKA_VERIFY_RECOVER, P.CKA_WRAP, P.CKA_TRUSTED),
    P.CKO_PRIVATE_KEY: (P.CKA_SUBJECT, P.CKA_SENSITIVE, P.CKA_DECRYPT, P.CKA_SIGN, P.CKA_SIGN_RECOVER, P.CKA_UNWRAP,
                        P.CKA_EXTRACTABLE, P.CKA_ALWAYS_SENSITIVE, P.CKA_NEVER_EXTRACTABLE, P.CKA_WRAP_WITH_TRUSTED,
                        P.CKA_ALWAYS_AUTHENTICATE),
    P.CKO_SECRET_KEY: (P.CKA_SENSITIVE, P.CKA_ENCRYPT, P.CKA_DECRYPT, P.CKA_SIGN, P.CKA_VERIFY, P.CKA_WRAP,
                       P.CKA_UNWRAP, P.CKA_EXTRACTABLE, P.CKA_ALWAYS_SENSITIVE, P.CKA_NEVER_EXTRACTABLE,
                       P.CKA_WRAP_WITH_TRUSTED, P.CKA_TRUSTED),
}
NOT_OF_CLASS = {
    P.CKO_PUBLIC_KEY: (P.CKA_SENSITIVE, P.CKA_EXTRACTABLE, P.CKA_ALWAYS_SENSITIVE, P.CKA_NEVER_EXTRACTABLE,
                       P.CKA_ALWAYS_AUTHENTICATE, P.CKA_DECRYPT, P.CKA_SIGN, P.CKA_SIGN_RECOVER, P.CKA_UNWRAP),
    P.CKO_PRIVATE_KEY: (P.CKA_ENCRYPT, P.CKA_VERIFY, P.CKA_VERIFY_RECOVER, P.CKA_WRAP, P.CKA_TRUSTED),
    P.CKO_SECRET_KEY: (P.CKA_SUBJECT, P.CKA_SIGN_RECOVER, P.CKA_VERIFY_RECOVER, P.CKA_ALWAYS_AUTHENTICATE),
}
OF_RSA = {P.CKO_PUBLIC_KEY: (P.CKA_MODULUS, P.CKA_MODULUS_BITS, P.CKA_PUBLIC_EXPONENT),
          P.CKO_PRIVATE_KEY: (P.CKA_MODULUS, P.CKA_PUBLIC_EXPONENT)}
# The mechanism that generates keys of each type on the token.
GENERATION = {P.CKK_RSA: P.CKM_RSA_PKCS_KEY_PAIR_GEN, 0x10001: 0x10009, P.CKK_AES: P.CKM_AES_KEY_GEN}
UNAVAILABLE = P.CK_UNAVAILABLE_INFORMATION.to_bytes(8, "little")


def number(data):
    return int.from_bytes(data, "little")


def find(template):
    # The handles of every match, copied out of the reused list (by index:
    # see raw()); each template value is given as the bytes a read gave.
    entries = ckattrlist(len(template))
    for i, (t, v) in enumerate(template):
        entries[i].SetBin(t, ckbytelist(v))
    rv_ok("C_FindObjectsInit", ll.C_FindObjectsInit(session.session, entries))
    found, part = [], ckobjlist(16)
    while True:
        rv_ok("C_FindObjects", ll.C_FindObjects(session.session, part))
        for i in range(len(part)):
            handle = P.CK_OBJECT_HANDLE(session)
            handle.assign(part[i].value())
            found.append(handle)
        if len(part) == 0:
            break
    rv_ok("C_FindObjectsFinal", ll.C_FindObjectsFinal(session.session))
    return found


def absent(handle, attribute):
    # The answer and the length PyKCS11 keeps of what the call set (it
    # keeps none, 0, where the call set the length unavailable).
    template = ckattrlist(1)
    template[0].SetType(attribute)
    rv = ll.C_GetAttributeValue(session.session, handle, template)
    return rv, template[0].GetLen()


def flag(value):
    return b"\1" if value else b"\0"


keys = 0
for cls in OF_CLASS:
    for handle in find([(P.CKA_CLASS, cls.to_bytes(8, "little")), (P.CKA_TOKEN, b"\1")]):
        keys += 1
        key_type = number(value(handle, P.CKA_KEY_TYPE))
        types = EVERY_KEY + OF_CLASS[cls] + (OF_RSA.get(cls, ()) if key_type == P.CKK_RSA else ())
        read = {t: value(handle, t) for t in types}
        name = read[P.CKA_ID] or value(handle, P.CKA_LABEL)
        what = f"{name} of class {cls}"
        local = name in generated_names
        check(f"{what}: CKA_LOCAL {read[P.CKA_LOCAL]}", read[P.CKA_LOCAL] == flag(local))
        mechanism = GENERATION[key_type].to_bytes(8, "little") if local else UNAVAILABLE
        check(f"{what}: CKA_KEY_GEN_MECHANISM {read[P.CKA_KEY_GEN_MECHANISM].hex()}",
              read[P.CKA_KEY_GEN_MECHANISM] == mechanism)
        check(f"{what}: no derivation and no dates",
              (read[P.CKA_DERIVE], read[P.CKA_START_DATE], read[P.CKA_END_DATE]) == (b"\0", b"", b""))
        if cls == P.CKO_PRIVATE_KEY:
            facts = (read[P.CKA_SENSITIVE], read[P.CKA_EXTRACTABLE], read[P.CKA_NEVER_EXTRACTABLE],
                     read[P.CKA_ALWAYS_SENSITIVE], read[P.CKA_ALWAYS_AUTHENTICATE])
            check(f"{what}: sensitive, extractable, never extractable, always sensitive, always authenticate "
                  f"{facts}", facts == (b"\1", b"\0", b"\1", flag(local), b"\0"))
        for t in NOT_OF_CLASS[cls]:
            rv, length = absent(handle, t)
            check(f"{what}: attribute 0x{t:X} of another class: 0x{rv:X}, length {length}",
                  (rv, length) == (P.CKR_ATTRIBUTE_TYPE_INVALID, 0))
        # A search for the class and any value read finds the key.
        for t, v in read.items():
            found = [h.value() for h in find([(P.CKA_CLASS, cls.to_bytes(8, "little")), (t, v)])]
            check(f"{what}: not found by attribute 0x{t:X} = {v.hex()}", handle.value() in found)
session.logout()
session.closeSession()
print(f"ok {keys} keys")
