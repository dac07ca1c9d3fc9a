// Device signatures of a container key: the token signs with the container
// key and countersigns with its device key (kinds 0 and 0x7000), or attests
// a container public key with its device key (kind 1). The caller's record
// crosses the library boundary, so its offsets are fixed.
#include "type1_keyref.h"

#include "fat_internal.h"

#include <stddef.h>
#include <string.h>

namespace {

// Takes one caller record down one of two paths chosen by its kind. Signing resolves the
// container's private key, turns the hash ids into card codes and has the token fill three output
// buffers. Attesting first compares the public key in the record with the one the token holds,
// then sends two plain commands, for a certificate and for a signature. Results go back in the
// same record, and in signing its three output lengths are capacities on entry and sizes on
// return, so they must be set again before each call.
constexpr uint32_t kKindSign = 0, kKindAttest = 1, kKindTwoKeys = 0x7000;
constexpr uint32_t kAttestReply = 4112;

struct BlkT1DevSignRecordTag {
    uint32_t u4FirstCode;
    uint32_t u4HashId;
    uint32_t u4SecondHashId; // kind 1: the hash id of the attestation on return
    uint32_t u4Kind;
    uint8_t au1Pad16[4];
    uint8_t u1SecondAlg;
    // Fills bytes 21 to 31 so that the pointer after it starts at 32, a multiple of 8.
    uint8_t au1Pad21[11];
    const uint8_t *pu1Data1;
    uint32_t u4Data1Len;
    uint8_t au1Pad44[4];
    const uint8_t *pu1Data2;
    uint32_t u4Data2Len;
    uint32_t u4Out1Len;
    uint32_t u4Out2Len;
    uint8_t au1Out1[256];
    uint8_t au1Out2[256];
    uint8_t au1Out3[2048];
    uint32_t u4Out3Len;
};
static_assert(offsetof(BlkT1DevSignRecordTag, u4Kind) == 12, "device-signature record");
static_assert(offsetof(BlkT1DevSignRecordTag, u1SecondAlg) == 20, "device-signature record");
static_assert(offsetof(BlkT1DevSignRecordTag, pu1Data1) == 32, "device-signature record");
// The length lands at 40 only after an 8-byte pointer, so a build with 4-byte pointers stops here.
static_assert(offsetof(BlkT1DevSignRecordTag, u4Data1Len) == 40, "device-signature record");
static_assert(offsetof(BlkT1DevSignRecordTag, pu1Data2) == 48, "device-signature record");
static_assert(offsetof(BlkT1DevSignRecordTag, u4Data2Len) == 56, "device-signature record");
static_assert(offsetof(BlkT1DevSignRecordTag, u4Out1Len) == 60, "device-signature record");
static_assert(offsetof(BlkT1DevSignRecordTag, u4Out2Len) == 64, "device-signature record");
static_assert(offsetof(BlkT1DevSignRecordTag, au1Out1) == 68, "device-signature record");
static_assert(offsetof(BlkT1DevSignRecordTag, au1Out2) == 324, "device-signature record");
static_assert(offsetof(BlkT1DevSignRecordTag, au1Out3) == 580, "device-signature record");
static_assert(offsetof(BlkT1DevSignRecordTag, u4Out3Len) == 2628, "device-signature record");

// Compares before narrowing: 70000 asked for a room of 256 gives 256, while a plain cast would
// give 4464. The rooms passed are at most 2048, so the result fits 16 bits.
uint16_t Capacity(uint32_t asked, uint32_t room) { return (uint16_t)(asked < room ? asked : room); }

KvResult SignWithDeviceKey(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec, BlkT1DevSignRecordTag *r)
{
    uint16_t keyRef = 0;
    uint8_t keyAlg = 0;
    KvResult rc = Type1ResolvePrivateKey(ctx, cnt, spec, &keyRef, &keyAlg);
    if (rc != 0)
        return rc;
    BlkT1DevSignRequestTag req = {};
    req.u2Word1 = keyRef;
    req.au1Bytes[0] = (uint8_t)r->u4FirstCode;
    // The code depends on both the key's algorithm and the hash id, so the key has to be resolved
    // first.
    if ((rc = Type1SignCode(keyAlg, r->u4HashId, &req.au1Bytes[1])) != 0)
        return rc;
    // For kind 0 the second code and u2Word2 keep the zeros the request was initialised with.
    if (r->u4Kind == kKindTwoKeys) {
        if ((rc = Type1SignCode(r->u1SecondAlg, r->u4SecondHashId, &req.au1Bytes[2])) != 0)
            return rc;
        req.u2Word2 = kKindTwoKeys;
    }
    // The request holds these lengths in 16 and 8 bits; unchecked, a second length of 256 would be
    // sent as 0. A null pointer is accepted only with length zero.
    if (r->u4Data1Len > 0xFFFF || r->u4Data2Len > 0xFF || (r->u4Data1Len && !r->pu1Data1) ||
        (r->u4Data2Len && !r->pu1Data2))
        return KV_ERR_SLOT_PARAM;
    req.pu1Data1 = r->pu1Data1;
    req.u2Data1Len = (uint16_t)r->u4Data1Len;
    req.pu1Data2 = r->pu1Data2;
    req.u1Data2Len = (uint8_t)r->u4Data2Len;
    uint16_t len1 = Capacity(r->u4Out1Len, sizeof(r->au1Out1)),
             len2 = Capacity(r->u4Out2Len, sizeof(r->au1Out2)),
             len3 = Capacity(r->u4Out3Len, sizeof(r->au1Out3));
    if ((rc = FatCmdGetDevSignature(ctx->u4SlotId, &req, r->au1Out1, &len1, r->au1Out2, &len2, r->au1Out3,
                                    &len3)) != 0)
        return rc;
    // Reached only on success, so after a failure the record still shows the caller's capacities.
    r->u4Out1Len = len1;
    r->u4Out2Len = len2;
    r->u4Out3Len = len3;
    return 0;
}

// The device's certificate and its signature over the container public key.
KvResult Attest(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec, BlkT1DevSignRecordTag *r)
{
    // A size the token cannot have is refused before the key or the data is
    // read: an SM2 key is given as X then Y (64 bytes), so a length of 32
    // names no key and would make the comparison read past the data.
    const uint32_t given = r->u4Data1Len;
    if ((given != 64 && given != 128 && given != 256 && given != 512) || !r->pu1Data1)
        return KV_ERR_SLOT_PARAM;
    // From here size is in the unit of key.byteLen: one coordinate for SM2, so 64 becomes 32, and
    // the whole modulus for RSA, so 256 stays 256.
    const uint32_t size = given == 64 ? 32 : given;
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    const uint8_t *block = nullptr;
    uint32_t n = 0;
    // The slot number n found here also names the public key file in the signing command, so the
    // key compared and the key attested belong to the same slot.
    KvResult rc = Type1ResolveKeySlot(ctx, cnt, spec, KV_T1_KB_PUB, &block, &n);
    if (rc != 0 || (rc = Type1ReadSlotPubKey(ctx, block, n, &key)) != 0)
        return rc;
    if (size != key.byteLen)
        return KV_ERR_SLOT_PARAM;
    const bool sm2 = size == 32;
    const uint8_t *expected = sm2 ? key.body.sm2.x : key.body.rsa.modulus;
    // The caller's copy must equal the token's key before any command is sent; a mismatch is
    // answered as a bad parameter.
    if (sm2 ? memcmp(r->pu1Data1, key.body.sm2.x, 32) != 0 ||
                  memcmp(r->pu1Data1 + 32, key.body.sm2.y, 32) != 0
            : memcmp(r->pu1Data1, expected, size) != 0)
        return KV_ERR_SLOT_PARAM;
    FatWipedBuffer cert(kAttestReply), sig(kAttestReply);
    if (!cert.data() || !sig.data())
        return KV_ERR_NO_MEMORY;
    const uint8_t certCmd[8] = {0x80, 0x33, 0x00, 0x00, 0x03, 0xFA, 0x01, (uint8_t)(sm2 ? 0x01 : 0x00)};
    uint32_t certLen = cert.size();
    if ((rc = FatSendPlain(ctx->u4SlotId, certCmd, sizeof(certCmd), cert.data(), &certLen)) != 0)
        return rc;
    const uint16_t file = KV_T1_PUB_FILE(n);
    // The file id goes high byte first, and the key type sets the fourth and last bytes.
    const uint8_t signCmd[8] = {0x80,          0x47,
                                0x00,          (uint8_t)(sm2 ? 0x01 : 0x00),
                                0x03,          (uint8_t)(file >> 8),
                                (uint8_t)file, (uint8_t)(sm2 ? 0x06 : 0x01)};
    uint32_t sigLen = sig.size();
    if ((rc = FatSendPlain(ctx->u4SlotId, signCmd, sizeof(signCmd), sig.data(), &sigLen)) != 0)
        return rc;
    // The reply buffer is larger than the record's 256-byte field, so a longer signature is
    // refused rather than cut or written over the next field.
    if (sigLen > sizeof(r->au1Out2))
        return KV_ERR_T1_REPLY;
    memcpy(r->au1Out2, sig.data(), sigLen);
    r->u4Out2Len = sigLen;
    memcpy(r->au1Out3, cert.data(), certLen < sizeof(r->au1Out3) ? certLen : sizeof(r->au1Out3));
    r->u4SecondHashId = sm2 ? 0x80000006u : 0x80000003u;
    return 0;
}

} // namespace

KvResult Type1DrvCntGetDevSignature(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, void *sig)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    if (!sig)
        return KV_ERR_SLOT_PARAM;
    // The record is used in place and no size is passed, so the caller must supply a whole,
    // suitably aligned one.
    BlkT1DevSignRecordTag *r = static_cast<BlkT1DevSignRecordTag *>(sig);
    switch (r->u4Kind) {
    case kKindSign:
    case kKindTwoKeys:
        return SignWithDeviceKey(ctx, cnt, spec, r);
    case kKindAttest:
        return Attest(ctx, cnt, spec, r);
    // An unknown kind is refused before a key is resolved or the token is asked to sign.
    default:
        return KV_ERR_SLOT_PARAM;
    }
}
