// What the rest of the token library uses of the device transport: the
// device filter, the transport operation tables and the transport codes.
#pragma once

#include "kvbase.h"

#include <stdint.h>

// Status codes of the device transport.
#define KV_ERR_DEV_NOT_STARTED 0xE0601000u
#define KV_ERR_DEV_NO_DEVICE 0xE0601001u
#define KV_ERR_DEV_PARAM 0xE0601004u
#define KV_ERR_DEV_PIPE 0xE0601008u
#define KV_ERR_DEV_GAVE_UP 0xE0601009u
#define KV_ERR_DEV_OPEN 0xE060100Au
#define KV_ERR_DEV_WRITE 0xE060100Bu
#define KV_ERR_DEV_READ 0xE060100Cu
#define KV_ERR_DEV_USB_TIMEOUT 0xE060100Du
// Only between a transport's Hold and the slot layer: another program has the
// interface claimed.
#define KV_ERR_DEV_CLAIMED 0xE060100Eu
#define KV_ERR_DEV_BAD_FRAME 0xE0619FFBu
#define KV_ERR_DEV_FRAME_TYPE 0xE0616FFBu
#define KV_ERR_DEV_BUSY_TIMEOUT 0xE06190F0u
#define KV_ERR_DEV_TOKEN_STATUS 0xE0619000u

// Transport types.
#define KV_TRANSPORT_HID 1u
#define KV_TRANSPORT_CCID 2u
#define KV_TRANSPORT_MSD 4u

// Interface classes.
#define KV_USB_CLASS_HID 0x03u
#define KV_USB_CLASS_MSD 0x08u
#define KV_USB_CLASS_CCID 0x0Bu

#define KV_VIDPID_MAX 32u
#define KV_VIDPID_ANY 0xFFFFu

// Ids vendor << 16 | product; 0xFFFF in either half matches everything.
struct VidPidList {
    uint32_t count;
    uint32_t ids[KV_VIDPID_MAX];
};

enum { kListHid = 0, kListCcid = 1, kListMsd = 2, kListCount = 3 };

struct DeviceFilterBlock {
    uint32_t productId;
    char text[64];
    uint32_t transportMask; // bit 0 HID, bit 1 CCID, bit 2 mass storage
    VidPidList allow[kListCount];
    VidPidList deny[kListCount];
};

typedef void (*PFN_DevEnumCallback)(const char *interfaceName, const char *description, uint32_t vidPid,
                                    uint32_t transportType);

// Every response buffer comes with its capacity: *ioRespLen holds the room on
// entry and the length of the answer on return.
struct TransportOps {
    KvResult (*Init)(void);
    KvResult (*Release)(void);
    KvResult (*Enumerate)(PFN_DevEnumCallback callback);
    KvResult (*Open)(const char *interfaceName, uint32_t tokenType, void **outHandle);
    KvResult (*CheckPresent)(void *handle);
    KvResult (*Close)(void *handle);
    KvResult (*Transmit)(void *handle, uint32_t mode, const uint8_t *command, uint32_t commandLen,
                         uint8_t *response, uint32_t *ioRespLen);
    KvResult (*Status)(void *handle, uint8_t *response, uint32_t *ioRespLen);
    // Keeps the device open and claimed until LetGo (or Close), across every
    // Transmit and Status meanwhile; KV_ERR_DEV_CLAIMED while another program
    // has it claimed.
    KvResult (*Hold)(void *handle);
    KvResult (*LetGo)(void *handle);
};

// The filter that the transports' Init passes to the device manager; set by
// the slot layer before it starts the transports.
void DevTransportSetFilter(const DeviceFilterBlock *filter);

// Fills the table of transport type 1, 2 or 4; other types leave it empty
// and give KV_ERR_DEV_PARAM.
KvResult DevTransportGetOps(uint32_t transportType, TransportOps *ops);
