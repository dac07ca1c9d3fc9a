// The Slot API client: binds the function table of the token library, counts
// its users, serialises start-up and shut-down, optionally watches devices on
// a thread of its own, and offers every Slot function again under its name
// with a leading X. One source, three builds (KV_SLOTCLIENT_BUILD):
//   KV_SLOTCLIENT_CTRL     the control library's: loads the token library
//   KV_SLOTCLIENT_TOKENLIB inside the token library: binds its own table,
//                          loads nothing and starts no thread
//   KV_SLOTCLIENT_MANAGER  the manager's: plain start-up lock, SlotLibInitA/W
#pragma once

#include "kv_build_settings.h"
#include "kvslotapi.h"

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#define KV_SLOTCLIENT_CTRL 1
#define KV_SLOTCLIENT_TOKENLIB 2
#define KV_SLOTCLIENT_MANAGER 3

#define TOKEN_LIBRARY_PATH KV_PATH_TOKEN_LIB

// Status codes of the client.
#define KV_ERR_CLIENT_NOT_STARTED 0xE060001Du
#define KV_ERR_CLIENT_NO_LIBRARY 0xE0600008u
// A start from an event callback while another thread's stop waits for the
// call that delivers the event.
#define KV_ERR_CLIENT_STOPPING 0xE0600001u

// Callback numbers of the users of the device events.
#define KV_SLOT_CALLBACK_PKCS11 2u
#define KV_SLOT_CALLBACK_MANAGER 4u
#define KV_SLOT_CALLBACK_SKF 5u

// XSlotLibInit(TOKEN_LIBRARY_PATH, 0, NULL).
KvResult LoadSlotApi(void);
KvResult FreeSlotApi(void);
// Binds (once) and starts the Slot API. With a callback, the first start
// registers it under the number and runs the monitor thread. The token
// library's build ignores path and callback.
KvResult XSlotLibInit(const char *path, uint32_t number, SlotEventCallback callback);
// Drops one use; the last stops the monitor thread and the Slot API and
// unbinds the table. From the monitor's own callback the stop is made there
// and the thread ends when the callback returns.
KvResult XSlotLibFinal(void);
// The token library's build only: the library's stop mark set ahead (on)
// when the next XSlotLibFinal is the library's last stop, or taken back
// (off); see SlotLibStopComing.
void XSlotLibStopComing(bool on);
// The token library's build only: whether another use keeps the library
// started after this interface's next XSlotLibFinal (another interface of
// the library, or a program's own client).
bool XSlotLibKeptByOthers(void);

#define KV_SLOTCLIENT_FORWARDER_Fwd(name, ret, params) ret X##name params;
#define KV_SLOTCLIENT_FORWARDER_NoFwd(name, ret, params)
#define KV_SLOTCLIENT_DECLARE(n, name, ret, params, args, client, state) \
    KV_SLOTCLIENT_FORWARDER_##client(name, ret, params)
KV_SLOT_FUNCTIONS(KV_SLOTCLIENT_DECLARE)
#undef KV_SLOTCLIENT_DECLARE

// SlotUiVerifyPin with the mode record {0, mode}.
KvResult XSlotUiVerifyPinDefaultMode(uint32_t slot, uint32_t pinType, uint32_t mode);

#if KV_SLOTCLIENT_BUILD == KV_SLOTCLIENT_MANAGER
// XSlotLibInit(path, 4, callback); a failure clears callback number 4.
KvResult SlotLibInitA(const char *path, SlotEventCallback callback);
// The wide path converted to a multibyte string (at most 8192 bytes).
KvResult SlotLibInitW(const wchar_t *path, SlotEventCallback callback);
#endif
