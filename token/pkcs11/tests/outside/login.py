#!/usr/bin/python3
# PyKCS11 against the token library: PIN counters, dialogs, PIN lengths and
# the end of a login. usage: login.py <library> <step> [slot] [PIN...];
# prints "ok" or the failure.
import subprocess
import sys

import PyKCS11
from PyKCS11 import LowLevel

lib, step = sys.argv[1], sys.argv[2]
slot = int(sys.argv[3]) if len(sys.argv) > 3 else 2
pins = sys.argv[4:]
p11 = PyKCS11.PyKCS11Lib()
p11.load(lib)


def rv_of(call):
    try:
        call()
        return 0
    except PyKCS11.PyKCS11Error as e:
        return e.value


def expect(what, got, want):
    if got != want:
        print(f"{step}: {what}: got 0x{got:X}, want 0x{want:X}")
        sys.exit(1)


rw = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
session = p11.openSession(slot, rw)
if step == "wrong-pin":
    # The user PIN was set with three tries; pins[0] is wrong.
    expect("first wrong PIN", rv_of(lambda: session.login(pins[0])), PyKCS11.CKR_PIN_INCORRECT)
    expect("device error", session.getSessionInfo().ulDeviceError, 0xE06163C2)
    expect("second wrong PIN", rv_of(lambda: session.login(pins[0])), PyKCS11.CKR_PIN_INCORRECT)
    expect("third wrong PIN", rv_of(lambda: session.login(pins[0])), PyKCS11.CKR_PIN_INCORRECT)
    expect("device error", session.getSessionInfo().ulDeviceError, 0xE06163C0)
    expect("blocked PIN", rv_of(lambda: session.login(pins[0])), PyKCS11.CKR_PIN_LOCKED)
elif step == "login":
    expect("login", rv_of(lambda: session.login(pins[0])), PyKCS11.CKR_OK)
    expect("state", session.getSessionInfo().state, PyKCS11.CKS_RW_USER_FUNCTIONS)
    session.logout()
elif step == "dialog-login":
    # The edition's default PIN is not sent: the PIN dialog asks instead.
    # The dialog's own outcome is printed for the caller to judge.
    print(f"dialog-login 0x{rv_of(lambda: session.login(pins[0])):X}")
elif step == "pin-lengths":
    for new in ("1234567", "12345678901234567"):
        expect(f"new PIN of {len(new)}", rv_of(lambda: session.setPin(pins[0], new)), PyKCS11.CKR_PIN_LEN_RANGE)
    # A null PIN on a type-2 token without a protected path.
    expect("null PIN", rv_of(lambda: session.login(None)), PyKCS11.CKR_PIN_LEN_RANGE)
elif step == "login-ends":
    # Container C1's private key after each way a login ends: the public
    # session reaches it no more (CKR_USER_NOT_LOGGED_IN on both token
    # types, also on a type-1 card that stays verified), signatures before
    # the end are checked by OpenSSL, and the edition's default PIN asks the
    # user again. pins: the user PIN, the default PIN, the token type, C1's
    # public key PEM and a work folder.
    pin, default, _token_type, public_key, work = pins
    mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)
    expect("login", rv_of(lambda: session.login(pin)), PyKCS11.CKR_OK)
    found = LowLevel.ckobjlist(4)
    template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, "C1")]
    session.lib.C_FindObjectsInit(session.session, session._template2ckattrlist(template))
    session.lib.C_FindObjects(session.session, found)
    session.lib.C_FindObjectsFinal(session.session)
    expect("private keys C1", len(found), 1)
    key = found[0]

    def signs(on, name):
        try:
            signed = on.sign(key, b"abc", mechanism)
        except PyKCS11.PyKCS11Error as e:
            return e.value
        with open(f"{work}/{name}.sig", "wb") as f:
            f.write(bytes(signed[i] for i in range(len(signed))))
        with open(f"{work}/{name}.txt", "wb") as f:
            f.write(b"abc")
        done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public_key, "-signature",
                               f"{work}/{name}.sig", f"{work}/{name}.txt"], capture_output=True)
        expect(f"OpenSSL's check of {name}", done.returncode, 0)
        return PyKCS11.CKR_OK

    after = PyKCS11.CKR_USER_NOT_LOGGED_IN
    for end in ("logout", "closeAllSessions", "closeSession"):
        expect(f"signature before {end}", signs(session, f"before-{end}"), PyKCS11.CKR_OK)
        if end == "logout":
            session.logout()
        elif end == "closeAllSessions":
            p11.closeAllSessions(slot)
            session = p11.openSession(slot, rw)
        else:
            session.closeSession()
            session = p11.openSession(slot, rw)
        expect(f"state after {end}", session.getSessionInfo().state, PyKCS11.CKS_RW_PUBLIC_SESSION)
        expect(f"signature after {end}", signs(session, f"after-{end}"), after)
        expect(f"default PIN after {end}", rv_of(lambda: session.login(default)), PyKCS11.CKR_OK)
        expect(f"state after the default PIN, {end}", session.getSessionInfo().state, PyKCS11.CKS_RW_USER_FUNCTIONS)
    session.logout()
elif step == "change-dialog":
    # Both PINs empty: the change dialog (cancelled by the responder).
    expect("change dialog", rv_of(lambda: session.setPin("", "")), PyKCS11.CKR_CANCEL)
else:
    print(f"unknown step {step}")
    sys.exit(2)
session.closeSession()
print("ok")
