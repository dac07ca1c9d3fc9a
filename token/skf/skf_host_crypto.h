// What the SKF cipher, digest, MAC and external-key functions share: the SAR
// codes they add, the check of a handle of one kind, and the SM2 encryption
// to a caller's public-key blob, which the external-key functions and the
// export of a session key by handle both run.
#pragma once

#include "skf/skf_frame.h"
#include "skf/skf_registry.h"

#define KV_SAR_MEMORY 0x0A00000Eu
#define KV_SAR_INDATA_LEN 0x0A000010u
#define KV_SAR_SM2_VERIFY_FAILED 0x0A100010u

// The SM2 key size every ECC blob of the host functions must have.
constexpr uint32_t kSkfEccBits = 256;
// ECCSIGNATUREBLOB: r and s right-aligned in two 64-byte fields.
constexpr uint32_t kSkfEccSignatureSize = 128;

// SM2-encrypts plain to the public key of blob into cipher (which holds
// 164 + length bytes). The caller holds the slot lock and has checked the
// blob's BitLen.
KvResult SkfEccEncryptToBlob(const SkfEccPublicBlob *blob, const uint8_t *plain, uint32_t length,
                             SkfEccCipherBlob *cipher);

// SkfCheckHandle for a handle that must be of the given kind (any other
// kind is KV_SAR_INVALID_HANDLE before anything is locked).
inline KvResult SkfCheckKind(uint64_t handle, uint32_t kind, bool checkDevice, void **record,
                             uint32_t *callLock)
{
    if (SkfHandleKindOf(handle) != kind)
        return KV_SAR_INVALID_HANDLE;
    return SkfCheckHandle(handle, checkDevice, record, callLock);
}

// The block length of a session key's Slot algorithm (one of the six the
// layer knows, else KV_SAR_NOT_SUPPORTED).
KvResult SkfKeyBlockLen(uint32_t slotAlg, uint32_t *blockLen);

// The IV field of BLOCKCIPHERPARAM holds 32 bytes.
constexpr uint32_t kSkfMaxIvLen = 32;
