#!/usr/bin/python3
# One of the processes of the signing run: signs fresh messages with the
# RSA key of container C1 (SHA256-RSA-PKCS) until the time is up and checks
# every signature with the certificate's public key. usage: signing.py
# <library> <slot> <user PIN> <public key PEM> <seconds>; prints
# "ok <count>" when every signature was valid.
import os
import sys
import time

import PyKCS11
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

lib, slot, pin, pub_pem, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
with open(pub_pem, "rb") as f:
    public = serialization.load_pem_public_key(f.read())
p11 = PyKCS11.PyKCS11Lib()
p11.load(lib)
session = p11.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
session.login(pin)
found = PyKCS11.LowLevel.ckobjlist(4)
template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, "C1")]
session.lib.C_FindObjectsInit(session.session, session._template2ckattrlist(template))
session.lib.C_FindObjects(session.session, found)
session.lib.C_FindObjectsFinal(session.session)
if len(found) != 1:
    print(f"slot {slot}: no key C1")
    sys.exit(1)
key = found[0]
mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)
count = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    message = os.urandom(64)
    signed = session.sign(key, message, mechanism)
    # By index: iterating the wrapper's list throws at its end, which the
    # preloaded sanitizer runtime cannot pass through.
    signature = bytes(signed[i] for i in range(len(signed)))
    try:
        public.verify(signature, message, padding.PKCS1v15(), hashes.SHA256())
    except Exception:
        print(f"invalid signature after {count}: {signature.hex()}")
        sys.exit(1)
    count += 1
session.logout()
print(f"ok {count}")
