#!/usr/bin/python3
# Slot events through the library's C functions (ctypes, so that a blocking
# wait releases the interpreter): no event, removal with an open session,
# insertion, and C_Finalize during a blocking wait.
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

session = ULONG(0)
expect("C_OpenSession", lib.C_OpenSession(ULONG(slot), ULONG(CKF_SERIAL_RW), None, None, ctypes.byref(session)), CKR_OK)
vt("unplug", f"id={token}")
rv, found = wait(0)
expect("removal", rv, CKR_OK)
expect("removed slot", found, slot)
info = (ULONG * 4)()
expect("session after removal", lib.C_GetSessionInfo(session, ctypes.byref(info)), CKR_SESSION_HANDLE_INVALID)
vt("plug", f"id={token}")
rv, found = wait(0)
expect("insertion", rv, CKR_OK)
expect("inserted slot", found, slot)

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
