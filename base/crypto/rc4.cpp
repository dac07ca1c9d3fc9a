// RC4 key scheduling and keystream.
#include "kvbase.h"

extern "C" {

KvResult KvRc4Setup(BlkRc4StateTag *pState, const uint8_t *pu1Key, int32_t i4KeyLen)
{
    // A key length of zero or less would divide by zero below: the state is left alone.
    if (pState == nullptr || pu1Key == nullptr || i4KeyLen <= 0)
        return KV_ERR_PARAM;
    pState->u4I = 0;
    pState->u4J = 0;
    for (uint32_t k = 0; k < 256; ++k)
        pState->pu4S[k] = k;
    uint32_t j = 0;
    for (uint32_t k = 0; k < 256; ++k) {
        j = (j + pState->pu4S[k] + pu1Key[k % static_cast<uint32_t>(i4KeyLen)]) & 0xFF;
        uint32_t t = pState->pu4S[k];
        pState->pu4S[k] = pState->pu4S[j];
        pState->pu4S[j] = t;
    }
    return KV_OK;
}

KvResult KvRc4Crypt(BlkRc4StateTag *pState, uint8_t *pu1Data, int32_t i4Len)
{
    if (pState == nullptr || (pu1Data == nullptr && i4Len > 0))
        return KV_ERR_PARAM;
    uint32_t i = pState->u4I, j = pState->u4J;
    uint32_t *s = pState->pu4S;
    for (int32_t n = 0; n < i4Len; ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        uint32_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        pu1Data[n] ^= static_cast<uint8_t>(s[(s[i] + s[j]) & 0xFF]);
    }
    pState->u4I = i;
    pState->u4J = j;
    return KV_OK;
}

} // extern "C"
