#!/usr/bin/python3
# Slot events through the library's C functions (ctypes, so that a blocking
# wait releases the interpreter): no event, removal with an open session
# (the calls made on it before any rescan find it gone), insertion with a
# token call before the wait, a slot without a token, and C_Finalize during
# a blocking wait.
# usage: events.py <library> <kv-vtoken> <socket> <token id> <slot>
import ctypes
import subprocess
import sys
import threading
import time

lib = ctypes.CDLL(sys.argv[1])
vtoken, socket, token, slot = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
ULONG = ctypes.c_ulong
CKR_OK, CKR_NO_EVENT, CKR_SESSION_HANDLE_INVALID, CKR_NOT_INITIALIZED = 0, 8, 0xB3, 0x190
CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT = 0x32, 0xE0
CKF_SERIAL_RW, CKF_DONT_BLOCK = 0x6, 1


def expect(what, got, want):
    if got != want:
        print(f"{what}: got 0x{got:X}, want 0x{want:X}")
        sys.exit(1)


def vt(*args):
    subprocess.run([vtoken, "--socket", socket, *args], check=True, stdout=subprocess.DEVNULL)


def wait(flags):
    found = ULONG(0)
    rv = lib.C_WaitForSlotEvent(ULONG(flags), ctypes.byref(found), None)
    return rv, found.value


expect("C_Initialize", lib.C_Initialize(None), CKR_OK)
start = time.monotonic()
rv, _ = wait(CKF_DONT_BLOCK)
expect("no event", rv, CKR_NO_EVENT)
if time.monotonic() - start < 0.09:
    print("a non-blocking wait returned before one poll")
    sys.exit(1)



def open_session(on):
    session = ULONG(0)
    return lib.C_OpenSession(ULONG(on), ULONG(CKF_SERIAL_RW), None, None, ctypes.byref(session)), session


def present_slots():
    ids, count = (ULONG * 32)(), ULONG(32)
    expect("C_GetSlotList", lib.C_GetSlotList(ctypes.c_ubyte(1), ids, ctypes.byref(count)), CKR_OK)
    return list(ids[: count.value])


def one_of(what, got, wanted):
    if got not in wanted:
        print(f"{what}: got 0x{got:X}, want one of {', '.join(f'0x{w:X}' for w in wanted)}")
        sys.exit(1)


token_info = ctypes.create_string_buffer(512)
info = (ULONG * 4)()
# A slot of the full list without a token opens no session.
rv, _ = open_session(9)
expect("C_OpenSession on an empty slot", rv, CKR_TOKEN_NOT_PRESENT)

# Before any rescan, the removed token's sessions are gone and its
# information with it; the removal is reported once.
rv, session = open_session(slot)
expect("C_OpenSession", rv, CKR_OK)
vt("unplug", f"id={token}")
one_of("search after the unplug", lib.C_FindObjectsInit(session, None, ULONG(0)),
       (CKR_SESSION_HANDLE_INVALID, CKR_DEVICE_REMOVED))
expect("session after removal", lib.C_GetSessionInfo(session, ctypes.byref(info)), CKR_SESSION_HANDLE_INVALID)
expect("token information after removal", lib.C_GetTokenInfo(ULONG(slot), token_info), CKR_TOKEN_NOT_PRESENT)
rv, _ = open_session(slot)
expect("C_OpenSession after removal", rv, CKR_TOKEN_NOT_PRESENT)
rv, found = wait(0)
expect("removal", rv, CKR_OK)
expect("removed slot", found, slot)
rv, _ = wait(CKF_DONT_BLOCK)
expect("removal reported once", rv, CKR_NO_EVENT)

# The insertion, delivered by a slot list and followed by a token call,
# stays for the wait.
vt("plug", f"id={token}")
if slot not in present_slots():
    print("the token is not listed after the plug")
    sys.exit(1)
expect("token information after the plug", lib.C_GetTokenInfo(ULONG(slot), token_info), CKR_OK)
rv, found = wait(CKF_DONT_BLOCK)
expect("insertion", rv, CKR_OK)
expect("inserted slot", found, slot)
rv, _ = wait(CKF_DONT_BLOCK)
expect("insertion reported once", rv, CKR_NO_EVENT)

result = {}
waiter = threading.Thread(target=lambda: result.setdefault("rv", wait(0)[0]))
waiter.start()
time.sleep(0.3)
start = time.monotonic()
expect("C_Finalize", lib.C_Finalize(None), CKR_OK)
waiter.join(10)
if waiter.is_alive() or time.monotonic() - start > 5:
    print("C_Finalize did not end the blocking wait within 5 s")
    sys.exit(1)
expect("waiter after C_Finalize", result["rv"], CKR_NOT_INITIALIZED)
print("ok")
