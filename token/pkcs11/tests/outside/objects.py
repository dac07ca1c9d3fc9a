#!/usr/bin/python3
# PyKCS11 against the token library: a session object created, copied to
# the token, changed, found and destroyed; a private token object only
# after login; copies of container K1's keys and certificate (made without
# stored attributes) refused on the token or made in the session, K1 read
# as before each time. usage: objects.py <library> <slot> <user PIN>;
# prints "ok".
import ctypes
import sys

import PyKCS11

lib, slot, pin = sys.argv[1], int(sys.argv[2]), sys.argv[3]
p11 = PyKCS11.PyKCS11Lib()
p11.load(lib)
rw = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
session = p11.openSession(slot, rw)


class Attribute(ctypes.Structure):
    _fields_ = [("type", ctypes.c_ulong), ("pValue", ctypes.c_void_p), ("ulValueLen", ctypes.c_ulong)]


# PyKCS11 has no C_CopyObject: it is called on the library PyKCS11 loaded
# (one copy in the process), with the session's and the object's handles.
c_library = ctypes.CDLL(lib)
c_library.C_CopyObject.restype = ctypes.c_ulong
c_library.C_CopyObject.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.POINTER(Attribute), ctypes.c_ulong,
                                   ctypes.POINTER(ctypes.c_ulong)]


def copy_object(source, template):
    """C_CopyObject: its answer, and the copy's handle or None."""
    values = [bytes([int(v)]) if isinstance(v, bool) else v.encode() if isinstance(v, str) else bytes(v)
              for _, v in template]
    buffers = [ctypes.create_string_buffer(v, len(v)) for v in values]
    entries = (Attribute * len(template))(*[Attribute(t, ctypes.cast(b, ctypes.c_void_p), len(v))
                                            for (t, _), b, v in zip(template, buffers, values)])
    out = ctypes.c_ulong(0)
    rv = c_library.C_CopyObject(session.session.value(), source.value(), entries, len(template), ctypes.byref(out))
    if rv != PyKCS11.CKR_OK:
        return rv, None
    copy = PyKCS11.CK_OBJECT_HANDLE(session)
    copy.assign(out.value)
    return rv, copy


def check(what, ok):
    if not ok:
        print(f"slot {slot}: {what}")
        sys.exit(1)


def find(template):
    # As Session.findObjects, but by index: iterating the wrapper's list
    # throws a C++ exception at its end, which the preloaded sanitizer
    # runtime of the test build cannot pass through the interpreter.
    result = PyKCS11.LowLevel.ckobjlist(10)
    rv = session.lib.C_FindObjectsInit(session.session, session._template2ckattrlist(template))
    check(f"C_FindObjectsInit 0x{rv:X}", rv == PyKCS11.CKR_OK)
    found = []
    while True:
        rv = session.lib.C_FindObjects(session.session, result)
        check(f"C_FindObjects 0x{rv:X}", rv == PyKCS11.CKR_OK)
        for i in range(len(result)):
            handle = PyKCS11.CK_OBJECT_HANDLE(session)
            handle.assign(result[i].value())
            found.append(handle)
        if len(result) == 0:
            break
    check("C_FindObjectsFinal", session.lib.C_FindObjectsFinal(session.session) == PyKCS11.CKR_OK)
    return found


def text(value):
    # PyKCS11 gives a label as text, or as a list of bytes.
    return value if isinstance(value, str) else bytes(value).decode()


def labels(template):
    found = find(template)
    return sorted(text(session.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0]) for o in found)


data = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_LABEL, "S1"), (PyKCS11.CKA_VALUE, b"session value")]
s1 = session.createObject(data)
check("session object listed", labels([(PyKCS11.CKA_LABEL, "S1")]) == ["S1"])
# Copy to the token, then change the copy's label (type 1) and read it back.
rv, t1 = copy_object(s1, [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, "T1")])
check(f"copy to the token: 0x{rv:X}", rv == PyKCS11.CKR_OK)
value = bytes(session.getAttributeValue(t1, [PyKCS11.CKA_VALUE])[0])
check("copied value", value == b"session value")
check("token copy is a token object", session.getAttributeValue(t1, [PyKCS11.CKA_TOKEN])[0])
check("both found", labels([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)]) == ["S1", "T1"])
session.destroyObject(s1)
check("session object gone", labels([(PyKCS11.CKA_LABEL, "S1")]) == [])

# A private token object: only after login.
session.login(pin)
p1 = session.createObject(data[:1] + [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True),
                                      (PyKCS11.CKA_LABEL, "P1")])
check("private listed after login", labels([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)]) == ["P1", "T1"])
session.logout()
check("private hidden after logout", labels([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)]) == ["T1"])
try:
    session.getAttributeValue(p1, [PyKCS11.CKA_LABEL])
    check("private readable without login", False)
except PyKCS11.PyKCS11Error as e:
    check(f"private read gives {e}", e.value == PyKCS11.CKR_OBJECT_HANDLE_INVALID)
session.login(pin)
session.destroyObject(p1)
session.destroyObject(t1)
check("all gone", labels([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)]) == [])

# On the token a public key names the key its container holds and a private
# key's secret value never leaves the card: their copies there are refused.
# A certificate's copy under its own label finds its place taken. Each copy
# into the session is an object of its own, destroyed again.
P = PyKCS11


def k1(cls):
    found = find([(P.CKA_CLASS, cls), (P.CKA_ID, b"K1#1")])
    check(f"one K1 object of class {cls}", len(found) == 1)
    return found[0]


def shown(handle, cls):
    types = [P.CKA_LABEL, P.CKA_ID, P.CKA_SUBJECT, P.CKA_VALUE if cls == P.CKO_CERTIFICATE else P.CKA_MODULUS]
    return [bytes(v) if isinstance(v, (list, tuple)) else v for v in session.getAttributeValue(handle, types)]


for cls, refused in ((P.CKO_PUBLIC_KEY, P.CKR_TEMPLATE_INCONSISTENT), (P.CKO_PRIVATE_KEY, P.CKR_TEMPLATE_INCONSISTENT),
                     (P.CKO_CERTIFICATE, P.CKR_FUNCTION_FAILED)):
    changed = P.CKA_ISSUER if cls == P.CKO_CERTIFICATE else P.CKA_SUBJECT
    for given, answer in (([(P.CKA_LABEL, "K1")], refused), ([(changed, b"copy-value")], refused),
                          ([(P.CKA_TOKEN, False)], P.CKR_OK)):
        what = f"copy of K1's class {cls} with {given}"
        source = k1(cls)
        before = shown(source, cls)
        got, copy = copy_object(source, given)
        check(f"{what}: 0x{got:X}", got == answer)
        if copy is not None:
            check(f"{what}: the source's handle", copy.value() != source.value())
            session.destroyObject(copy)
        check(f"{what}: K1 changed", shown(k1(cls), cls) == before)
session.logout()
session.closeSession()
print("ok")
