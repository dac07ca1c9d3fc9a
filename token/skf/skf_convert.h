// GM/T 0016 value conversions: algorithm identifiers and the packed key and
// ciphertext blobs of the SKF interface, turned into this system's values and
// back. Pure functions without state; they return 0 or a SAR status.
#pragma once

#include "kvbase.h"

#include <stdint.h>

#define KV_SAR_NOT_SUPPORTED 0x0A000003u
#define KV_SAR_INVALID_PARAM 0x0A000006u
#define KV_SAR_BUFFER_TOO_SMALL 0x0A000020u

// Blob algorithm values of SkfKeyToBlob.
#define KV_SKF_BLOB_RSA 0x00010000u
#define KV_SKF_BLOB_SM2 0x00020100u

// The GM/T 0016 blobs: packed, u32 fields little-endian, numbers big-endian and
// right-aligned in their fields.
#pragma pack(push, 1)
struct SkfEccPublicBlob {
    uint32_t bitLen;
    uint8_t x[64];
    uint8_t y[64];
};
struct SkfEccPrivateBlob {
    uint32_t bitLen;
    uint8_t d[64];
};
struct SkfRsaPublicBlob {
    uint32_t algId;
    uint32_t bitLen;
    uint8_t modulus[256];
    uint8_t publicExponent[4];
};
struct SkfRsaPrivateBlob {
    SkfRsaPublicBlob pub;
    uint8_t privateExponent[256];
    uint8_t prime1[128];
    uint8_t prime2[128];
    uint8_t prime1Exponent[128];
    uint8_t prime2Exponent[128];
    uint8_t coefficient[128];
};
// The cipher runs on for cipherLen bytes: the caller's blob holds 164 + that.
struct SkfEccCipherBlob {
    uint8_t x[64];
    uint8_t y[64];
    uint8_t hash[32];
    uint32_t cipherLen;
    uint8_t cipher[1];
};
#pragma pack(pop)
static_assert(sizeof(SkfEccPublicBlob) == 132, "ECC public-key blob size");
static_assert(sizeof(SkfEccPrivateBlob) == 68, "ECC private-key blob size");
static_assert(sizeof(SkfRsaPublicBlob) == 268, "RSA public-key blob size");
static_assert(sizeof(SkfRsaPrivateBlob) == 1164, "RSA private-key blob size");
static_assert(offsetof(SkfEccCipherBlob, cipher) == 164, "ECC cipher blob layout");

// The six symmetric algorithm values the SKF layer knows (DES, both 3DES,
// SSF33, SM1, SM4) pass and are copied to out (which may be NULL); any other
// gives KV_SAR_NOT_SUPPORTED.
KvResult SkfCheckCipherType(uint32_t slotAlg, uint32_t *out);
// A key record as the blob of blobAlg (RSA or SM2), public or private
// (privateFlag non-zero); the blob is zeroed to its full size first. A key
// whose numbers do not fit the blob's fields is refused.
KvResult SkfKeyToBlob(const BlkAsymKeyTag *key, uint32_t blobAlg, uint32_t privateFlag, void *blob);
// A raw SM2 ciphertext x || y || hash || C (96 + length of C bytes) as an ECC
// cipher blob; the blob must hold 164 + rawLength - 96 bytes.
KvResult SkfEccCipherToBlob(const uint8_t *raw, uint32_t rawLength, SkfEccCipherBlob *blob);

// A GM/T symmetric algorithm id (family and mode byte) as the Slot API's
// algorithm and mode; either output may be NULL.
KvResult SkfSgdSymmToSlot(uint32_t sgdAlgId, uint32_t *slotAlg, uint32_t *slotMode);
// The same table where only the algorithm matters.
KvResult SkfSgdSymmToKeyAlg(uint32_t sgdAlgId, uint32_t *slotAlg);
// The algorithm code of an enveloped key import (CBC sets the top bit).
KvResult SkfSgdSymmToEnvAlg(uint32_t sgdAlgId, uint32_t *envAlg);
// A GM/T signature id as key type (RSA or SM2) and this system's hash id.
KvResult SkfSgdSignAlgToSlot(uint32_t sgdSignAlgId, uint32_t *keyType, uint32_t *hashId);
// The token's capability words as GM/T 0016 DEVINFO words.
uint32_t SkfSymCapToSgd(uint32_t tokenBits);
uint32_t SkfAsymCapToSgd(uint32_t tokenBits);
uint32_t SkfHashCapToSgd(uint32_t tokenBits);
// A blob of blobAlg back into a key record (zeroed first). The blob's BitLen
// is bounded by its fields: 1..256 bytes for RSA, 1..32 for SM2.
KvResult SkfBlobToKey(const void *blob, uint32_t blobAlg, uint32_t privateFlag, BlkAsymKeyTag *key);
// An ECC cipher blob as raw SM2 ciphertext. A NULL raw asks for the length;
// the blob must hold 164 + CipherLen bytes.
KvResult SkfEccBlobToCipher(const SkfEccCipherBlob *blob, uint8_t *raw, uint32_t *length);
