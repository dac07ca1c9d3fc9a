// Secure channel of a slot: a 16-byte session key agreed with the token by
// RSA (transmit modes 2 and 3, two-key triple DES) or SM2 (mode 4, SM4), and
// commands sent enciphered under it inside a wrapper command. The channel has
// no MAC and no counter (the token does not speak one): it keeps PINs and keys
// off the wire in the clear, it does not protect integrity or replay.
#pragma once

#include "transport/devslot.h"

#define KV_ERR_SECURE_SETUP 0xE061FFFFu        // a key agreement failed
#define KV_ERR_SECURE_BLOCKS 0xE061FFFEu       // enciphered answer not whole blocks
#define KV_ERR_SECURE_INCONSISTENT 0xE0616FFBu // deciphered answer inconsistent

// Session flag: the established key belongs to the SM2/SM4 family (else RSA/3DES).
#define KV_SLOT_SESSION_SM4 0x2u

// The vendor RSA modulus: 128 bytes for a non-zero flag, 256 bytes for 0.
KvResult DevSecureVendorKey(uint32_t flag, const uint8_t **outModulus, uint32_t *outLen);
// The vendor SM2 public key, X then Y (64 bytes), or NULL when the build's value is unusable.
const uint8_t *DevSecureVendorSm2Key(void);

// Offset of the data in a signature block 00 01, at least eight FF, 00, data
// of 128 or 256 bytes; 0 when the block is not of that form.
uint32_t DevPkcs1Type1Offset(const uint8_t *block, uint32_t length);

// Sends a command of transmit mode 2, 3 or 4 through the slot's secure
// channel, setting the channel up first when it is not established (or was
// agreed in the other family). *ioRespLen: room on entry, answer length on return.
KvResult DevSlotSecureTransmit(DeviceSlotLocal *local, DeviceSlotRecord *shared, uint32_t mode,
                               const uint8_t *command, uint32_t commandLen, uint8_t *response,
                               uint32_t *ioRespLen);

namespace kv {
namespace secure {

// The key agreements; each fills the session's id and key on success and
// returns 0, KV_ERR_DEV_TOKEN_GONE, or KV_ERR_SECURE_SETUP.
KvResult SetupRsaTwoExchanges(const ApduSenderContext &ctx, DeviceSlotSession &session);
KvResult SetupRsaOneExchange(const ApduSenderContext &ctx, DeviceSlotSession &session);
KvResult SetupSm2(const ApduSenderContext &ctx, DeviceSlotSession &session);

} // namespace secure
} // namespace kv
