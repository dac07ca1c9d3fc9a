#!/usr/bin/python3
# PyKCS11 against the token library: PIN counters, dialogs and PIN lengths.
# usage: login.py <library> <step> [slot] [PIN...]; prints "ok" or the failure.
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
elif step == "change-dialog":
    # Both PINs empty: the change dialog (cancelled by the responder).
    expect("change dialog", rv_of(lambda: session.setPin("", "")), PyKCS11.CKR_CANCEL)
else:
    print(f"unknown step {step}")
    sys.exit(2)
session.closeSession()
print("ok")
