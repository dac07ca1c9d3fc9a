// Conversions between the old key record (256-byte RSA fields) and the
// current one (512-byte fields).
#include "slot_keys.h"

#include <string.h>

namespace {

// Both conversions clear the destination, carry over algorithm and length, and then copy the body
// that the algorithm selects: RSA in old-size pieces, SM2 as three 32-byte numbers. Going to the
// current record, the bytes beyond the old sizes stay zero. SlotSm2Reorder stands apart and
// rearranges a ciphertext between buffers.
constexpr uint32_t kV1Field = 256, kV1Crt = 128;

} // namespace

KvResult SlotKeyFromV1(const BlkAsymKeyV1Tag *from, BlkAsymKeyTag *to)
{
    if (!from || !to)
        return KV_ERR_SLOT_PARAM;
    // A length of 256 bytes, RSA 2048, is the most the old fields can hold.
    if (from->u4Algorithm == KV_SLOT_KEY_RSA && from->u4KeyLen > kV1Field)
        return KV_ERR_SLOT_PARAM;
    memset(to, 0, sizeof(*to));
    to->algorithm = from->u4Algorithm;
    to->byteLen = from->u4KeyLen;
    if (from->u4Algorithm == KV_SLOT_KEY_RSA) {
        BlkAsymRsaBody &r = to->body.rsa;
        r.pubExpLen = from->body.rsa.u4ExpLen;
        memcpy(r.pubExp, from->body.rsa.au1Exp, kV1Field);
        memcpy(r.modulus, from->body.rsa.au1Modulus, kV1Field);
        memcpy(r.privExp, from->body.rsa.au1PrivExp, kV1Field);
        // This order gives the meaning of the au1Crt indexes. SlotKeyToV1 has to use the same one,
        // or a converted key would come back with its parts exchanged.
        uint8_t *crt[5] = {r.prime1, r.prime2, r.exponent1, r.exponent2, r.coefficient};
        for (uint32_t i = 0; i < 5; ++i)
            memcpy(crt[i], from->body.rsa.au1Crt[i], kV1Crt);
    } else if (from->u4Algorithm == KV_SLOT_KEY_SM2) {
        memcpy(to->body.sm2.x, from->body.sm2.au1X, 32);
        memcpy(to->body.sm2.y, from->body.sm2.au1Y, 32);
        memcpy(to->body.sm2.d, from->body.sm2.au1D, 32);
    }
    return KV_OK;
}

KvResult SlotKeyToV1(const BlkAsymKeyTag *from, BlkAsymKeyV1Tag *to)
{
    if (!from || !to)
        return KV_ERR_SLOT_PARAM;
    memset(to, 0, sizeof(*to));
    to->u4Algorithm = from->algorithm;
    to->u4KeyLen = from->byteLen;
    if (from->algorithm == KV_SLOT_KEY_RSA) {
        const BlkAsymRsaBody &r = from->body.rsa;
        to->body.rsa.u4ExpLen = r.pubExpLen;
        memcpy(to->body.rsa.au1Exp, r.pubExp, kV1Field);
        memcpy(to->body.rsa.au1Modulus, r.modulus, kV1Field);
        memcpy(to->body.rsa.au1PrivExp, r.privExp, kV1Field);
        const uint8_t *crt[5] = {r.prime1, r.prime2, r.exponent1, r.exponent2, r.coefficient};
        for (uint32_t i = 0; i < 5; ++i)
            memcpy(to->body.rsa.au1Crt[i], crt[i], kV1Crt);
    } else if (from->algorithm == KV_SLOT_KEY_SM2) {
        memcpy(to->body.sm2.au1X, from->body.sm2.x, 32);
        memcpy(to->body.sm2.au1Y, from->body.sm2.y, 32);
        memcpy(to->body.sm2.au1D, from->body.sm2.d, 32);
    }
    // An algorithm other than RSA or SM2 also ends here, with its body left zero.
    return KV_OK;
}

void SlotSm2Reorder(const uint8_t *in, uint32_t len, uint32_t orderWord, uint8_t *out)
{
    // The subtraction is unsigned, so a len below 96 would wrap to a huge c2. With len 100, c2 is
    // 4: for order word 1, C3 moves from offset 68 to 64 and C2 from 64 to 96.
    const uint32_t c1 = 64, c3 = 32, c2 = len - c1 - c3;
    // The buffers must not overlap, since the first piece written would destroy the one still to
    // be moved.
    memcpy(out, in, c1);
    if (orderWord == 1) { // C1 C2 C3 -> C1 C3 C2
        memcpy(out + c1, in + c1 + c2, c3);
        memcpy(out + c1 + c3, in + c1, c2);
    } else { // C1 C3 C2 -> C1 C2 C3
        memcpy(out + c1, in + c1 + c3, c2);
        memcpy(out + c1 + c2, in + c1, c3);
    }
}
