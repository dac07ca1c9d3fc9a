# What the PyKCS11 scripts of this folder share: one logged-in read/write
# session on the library under test, and checks that end the script with a
# message naming the slot.
import subprocess
import sys

import PyKCS11
from PyKCS11.LowLevel import ckattrlist

session = None
ll = None
slot = None
_library = None
_files = None


def start(lib, slot_id, pin, work, prefix):
    """Opens and logs in the session; the scripts' files go to
    <work>/<prefix><slot>_<name>."""
    global session, ll, slot, _library, _files
    slot = slot_id
    _files = f"{work}/{prefix}{slot_id}"
    # Kept referenced: the library is unloaded when its wrapper goes.
    _library = PyKCS11.PyKCS11Lib()
    _library.load(lib)
    session = _library.openSession(slot_id, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(pin)
    ll = session.lib
    return session


def raw(values):
    # By index: iterating the wrapper's list throws a C++ exception at its
    # end, which the preloaded sanitizer runtime cannot pass through.
    return bytes(values[i] for i in range(len(values)))


def check(what, ok):
    if not ok:
        print(f"slot {slot}: {what}")
        sys.exit(1)


def rv_ok(what, rv):
    check(f"{what}: 0x{rv:X}", rv == PyKCS11.CKR_OK)


def value(handle, attribute):
    # The length first, then the value, through the low-level calls.
    template = ckattrlist(1)
    template[0].SetType(attribute)
    rv_ok(f"C_GetAttributeValue 0x{attribute:X} length", ll.C_GetAttributeValue(session.session, handle, template))
    rv_ok(f"C_GetAttributeValue 0x{attribute:X}", ll.C_GetAttributeValue(session.session, handle, template))
    return raw(template[0].GetBin())


def find(template):
    # Through the low-level calls, for the reason given in raw().
    found = PyKCS11.LowLevel.ckobjlist(8)
    rv_ok("C_FindObjectsInit", ll.C_FindObjectsInit(session.session, session._template2ckattrlist(template)))
    rv_ok("C_FindObjects", ll.C_FindObjects(session.session, found))
    ll.C_FindObjectsFinal(session.session)
    return found


def one(template):
    found = find(template)
    check(f"one object for {template}", len(found) == 1)
    return found[0]


def openssl(*args, data=None):
    done = subprocess.run(["openssl", *args], input=data, capture_output=True)
    return done.returncode, done.stdout


def path(name, data):
    full = f"{_files}_{name}"
    with open(full, "wb") as f:
        f.write(data)
    return full
