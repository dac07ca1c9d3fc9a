// The symmetric cipher interface: one dispatcher behind ECB and CBC in both
// directions, and the installation hook for outside SM1 and SSF33 code.
#include <string.h>

#include "crypto/alg_info.h"
#include "crypto/bytes.h"
#include "kvbase.h"

namespace {

// Validates a cipher request once in _KvSymmEncDec, then picks an engine by algorithm. SM1 and
// SSF33 go to a callback held in these two file-level records, RC4 and RC2 to local wrappers, and
// SM4, AES and DES to the mr* primitives by family. KvSymmSetExternImpl must fill a record before
// its algorithm can process data. No padding is added here, so the input must already be whole
// blocks, and a size query reports the input length.
BlkSymmExtImplTag gs_blkSm1ExtImpl = {KV_SYMM_SM1, 0, nullptr};
BlkSymmExtImplTag gs_blkSsf33ExtImpl = {KV_SYMM_SSF33, 0, nullptr};

constexpr KvResult kRc4WithVector = 0xFFFFFFFFu;

KvResult RunExternal(const BlkSymmExtImplTag &impl, uint32_t u4AlgId, const uint8_t *pu1Key,
                     const uint8_t *pu1Iv, bool cbc, bool decrypt, const uint8_t *pu1In, uint32_t u4InLen,
                     uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    // CBC needs both a callback and the KV_SYMM_EXT_CBC flag given at installation; ECB needs only
    // the callback.
    if (impl.pfnImpl == nullptr || (cbc && (impl.u4Flags & KV_SYMM_EXT_CBC) == 0))
        return KV_ERR_NOT_SUPPORTED;
    // The callback takes an encrypt flag (1 encrypts, 0 decrypts), the reverse of the decrypt flag
    // passed to the mr* primitives.
    return impl.pfnImpl(u4AlgId, cbc ? 1 : 0, decrypt ? 0 : 1, pu1Key, pu1Iv, pu1In, u4InLen, pu1Out,
                        pu4OutLen);
}

KvResult RunRc4(const uint8_t *pu1Key, const uint8_t *pu1Iv, const uint8_t *pu1In, uint32_t u4InLen,
                uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    // The dispatcher nulls the vector for ECB, so only a CBC call that supplies one is refused. A
    // CBC call with a null vector runs as plain RC4.
    if (pu1Iv != nullptr)
        return kRc4WithVector;
    KvResult rv = KvGetReturnData(pu1In, u4InLen, pu1Out, pu4OutLen);
    if (rv != KV_OK)
        return rv;
    BlkRc4StateTag state;
    KvRc4Setup(&state, pu1Key, 16);
    // Works in place on the output buffer. RC4 only XORs a key stream, so the same call encrypts
    // and decrypts and no direction is passed in.
    KvRc4Crypt(&state, pu1Out, static_cast<int32_t>(u4InLen));
    kv::crypto::Wipe(&state, sizeof state);
    return KV_OK;
}

// Expands the key, moves the input to the output buffer and transforms it there. The three RC2
// identifiers differ here only in the keyLen that _CheckAlgId reported.
KvResult RunRc2(uint32_t keyLen, const uint8_t *pu1Key, const uint8_t *pu1Iv, bool cbc, bool decrypt,
                const uint8_t *pu1In, uint32_t u4InLen, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    uint32_t schedule[64] = {0};
    KvResult rv = KvRC2SetKey(pu1Key, static_cast<int32_t>(keyLen), schedule);
    // Each step runs only if the one before succeeded, and there is no early return, so the key
    // schedule is wiped on failure too.
    if (rv == KV_OK)
        rv = KvGetReturnData(pu1In, u4InLen, pu1Out, pu4OutLen);
    if (rv == KV_OK) {
        // From the output, which now holds a copy of the input.
        int32_t len = static_cast<int32_t>(u4InLen);
        if (!cbc)
            rv = decrypt ? KvRC2DecEcb(schedule, pu1Out, len, pu1Out)
                         : KvRC2EncEcb(schedule, pu1Out, len, pu1Out);
        else
            rv = decrypt ? KvRC2DecCbc(schedule, pu1Out, u4InLen, pu1Iv, pu1Out)
                         : KvRC2EncCbc(schedule, pu1Out, u4InLen, pu1Iv, pu1Out);
    }
    kv::crypto::Wipe(schedule, sizeof schedule);
    return rv;
}

// Checks in a fixed order: identifier, arguments, length, size query, capacity.
KvResult _KvSymmEncDec(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1Iv, bool cbc, bool decrypt,
                       const uint8_t *pu1In, uint32_t u4InLen, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    uint32_t family = 0, block = 0, keyLen = 0;
    if (kv::crypto::_CheckAlgId(u4AlgId, &family, &block, &keyLen) != KV_OK)
        return KV_ERR_PARAM;
    if (pu1In == nullptr || pu1Key == nullptr || pu4OutLen == nullptr || u4InLen == 0)
        return KV_ERR_PARAM;
    // With a 16-byte block, 20 input bytes fail here, even for a size query. The division relies
    // on _CheckAlgId reporting a non-zero block.
    if (u4InLen % block != 0)
        return KV_ERR_DATA_LENGTH;
    // A size query still needs a key and input, but it returns before any engine is chosen, so it
    // works for SM1 and SSF33 with no callback installed.
    if (pu1Out == nullptr) {
        *pu4OutLen = u4InLen;
        return KV_OK;
    }
    // On entry *pu4OutLen is the capacity of pu1Out. When it is too small, it is overwritten with
    // the size needed so that the caller can retry.
    if (*pu4OutLen < u4InLen) {
        *pu4OutLen = u4InLen;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    // From here on a null vector is what tells RunRc4 that the call is ECB or has no vector.
    const uint8_t *iv = cbc ? pu1Iv : nullptr;
    switch (u4AlgId) {
    case KV_SYMM_SM1:
        return RunExternal(gs_blkSm1ExtImpl, u4AlgId, pu1Key, iv, cbc, decrypt, pu1In, u4InLen, pu1Out,
                           pu4OutLen);
    case KV_SYMM_SSF33:
        return RunExternal(gs_blkSsf33ExtImpl, u4AlgId, pu1Key, iv, cbc, decrypt, pu1In, u4InLen, pu1Out,
                           pu4OutLen);
    case KV_SYMM_RC4:
        return RunRc4(pu1Key, iv, pu1In, u4InLen, pu1Out, pu4OutLen);
    case KV_SYMM_RC2_128:
    case KV_SYMM_RC2_64:
    case KV_SYMM_RC2_40:
        return RunRc2(keyLen, pu1Key, iv, cbc, decrypt, pu1In, u4InLen, pu1Out, pu4OutLen);
    default:
        break;
    }
    // The primitives report a 64-bit length, so it is collected in a local and narrowed
    // afterwards; it began as a 32-bit input length.
    uint64_t outLen = 0;
    int ok = 0;
    using namespace kv::crypto;
    if (family == kFamilySm4) {
        ok = mrSM4EncDec(pu1Key, iv, pu1In, u4InLen, pu1Out, &outLen, cbc ? 1 : 0, decrypt ? 1 : 0);
    } else if (family >= kFamilyAes128 && family <= kFamilyAes256) {
        ok = mrAesEncDec(pu1Key, family, iv, pu1In, u4InLen, pu1Out, &outLen, cbc ? 1 : 0, decrypt ? 1 : 0);
    } else if (family >= kFamilyDes && family <= kFamilyDes3Key) {
        // The family value doubles as the key type, which mrDesEncDec accepts only from 1 to 3.
        ok = mrDesEncDec(pu1Key, family, iv, pu1In, u4InLen, pu1Out, &outLen, cbc ? 1 : 0, decrypt ? 1 : 0);
    } else {
        return KV_ERR_PARAM; // RC4 with a 5-byte key: length queries only
    }
    // The primitives return 1 for success, unlike KvResult. On failure *pu4OutLen keeps the
    // caller's capacity.
    if (ok != 1)
        return KV_ERR_INVALID_DATA;
    *pu4OutLen = static_cast<uint32_t>(outLen);
    return KV_OK;
}

} // namespace

extern "C" {

KvResult KvSymmEncEcb(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1In, uint32_t u4InLen,
                      uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    return _KvSymmEncDec(u4AlgId, pu1Key, nullptr, false, false, pu1In, u4InLen, pu1Out, pu4OutLen);
}

KvResult KvSymmDecEcb(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1In, uint32_t u4InLen,
                      uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    return _KvSymmEncDec(u4AlgId, pu1Key, nullptr, false, true, pu1In, u4InLen, pu1Out, pu4OutLen);
}

KvResult KvSymmEncCbc(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1Iv, const uint8_t *pu1In,
                      uint32_t u4InLen, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    return _KvSymmEncDec(u4AlgId, pu1Key, pu1Iv, true, false, pu1In, u4InLen, pu1Out, pu4OutLen);
}

KvResult KvSymmDecCbc(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1Iv, const uint8_t *pu1In,
                      uint32_t u4InLen, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    return _KvSymmEncDec(u4AlgId, pu1Key, pu1Iv, true, true, pu1In, u4InLen, pu1Out, pu4OutLen);
}

// Replaces the whole record, so a second call overrides the first, and a null pfnImpl returns the
// algorithm to the unsupported state.
KvResult KvSymmSetExternImpl(uint32_t u4AlgId, uint32_t u4Flags, PFN_KvSymmExtImpl pfnImpl)
{
    BlkSymmExtImplTag *record = u4AlgId == KV_SYMM_SM1     ? &gs_blkSm1ExtImpl
                                : u4AlgId == KV_SYMM_SSF33 ? &gs_blkSsf33ExtImpl
                                                           : nullptr;
    if (record == nullptr)
        return KV_ERR_PARAM;
    record->u4AlgId = u4AlgId;
    record->u4Flags = u4Flags;
    record->pfnImpl = pfnImpl;
    return KV_OK;
}

} // extern "C"
