// PKCS#7 encryptedData with password-based encryption.
#include "pki/p7_encrypted.h"

#include <cstring>

#include "kv_build_settings.h"
#include "pki/ber_read.h"

namespace kv {
namespace p7 {

namespace {

// PKCS#5 padding check over the whole last block, without an early exit.
bool StripPadding(std::vector<uint8_t> &data, uint32_t block)
{
    // A non-empty whole number of blocks guarantees that the last block exists, so the index in
    // the loop below can't run below zero.
    if (data.empty() || block == 0 || data.size() % block != 0)
        return false;
    const uint8_t n = data.back();
    // The pad value must lie in 1..block. With block 8, a last byte of 9 or 0 is bad, while eight
    // bytes of 08 are valid and strip the whole block.
    uint32_t bad = (n == 0 || n > block) ? 1 : 0;
    for (uint32_t i = 0; i < block; ++i) {
        const uint8_t b = data[data.size() - 1 - i];
        // The single & evaluates both sides, so the loop does the same work for each pad length.
        // With n = 3, positions 0 to 2 must equal 3 and the rest are masked out by i < n.
        bad |= (i < n) & (b != n);
    }
    if (bad)
        return false;
    // Must come before the resize: afterwards these bytes lie beyond size(), where
    // SecretBytes::Clear would no longer reach them.
    KvMemSafeClear(data.data() + data.size() - n, n);
    data.resize(data.size() - n);
    return true;
}

} // namespace

// The ciphertext is the sibling that follows alg, so alg must still be linked into its tree. plain
// is not touched until the key, mode and lengths have passed their checks.
KvResult DecryptAfter(const BlkBerNodeTag *alg, const pbe::Password &password, uint32_t maxIterations,
                      SecretBytes *plain)
{
    pbe::KeyIv k;
    KvResult rv = pbe::DeriveKeyIv(alg, password, maxIterations, &k);
    if (rv != KV_OK)
        return rv;
    // Mode 1 is run as CBC and mode 0 as ECB further down; a different value has no decryption
    // call here.
    if (k.mode != 0 && k.mode != 1)
        return KV_ERR_NOT_SUPPORTED;
    const BlkBerNodeTag *cipher = alg->pNext;
    if (cipher == nullptr || cipher->u4Length == 0 || cipher->pu1Content == nullptr)
        return KV_ERR_INVALID_DATA;
    uint32_t block = 0;
    if ((rv = KvSymmGetInfo(k.symm, &block, nullptr)) != KV_OK)
        return rv;
    // A stream cipher or a length off the block grid is refused before any key is used.
    if (block == 0 || cipher->u4Length % block != 0 || (k.mode == 1 && k.ivLen != block))
        return KV_ERR_INVALID_DATA;
    std::vector<uint8_t> &out = plain->Vec();
    // The plaintext with its padding is as long as the ciphertext, so this size is enough and
    // StripPadding only shrinks it.
    out.assign(cipher->u4Length, 0);
    uint32_t outLen = cipher->u4Length;
    rv = k.mode == 1
             ? KvSymmDecCbc(k.symm, k.key, k.iv, cipher->pu1Content, cipher->u4Length, out.data(), &outLen)
             : KvSymmDecEcb(k.symm, k.key, cipher->pu1Content, cipher->u4Length, out.data(), &outLen);
    // A wrong password usually shows up here as bad padding. It is no proof of a right one: random
    // output ends in 01 about once in 256 times and passes.
    if (rv == KV_OK && !StripPadding(out, block))
        rv = KV_ERR_INVALID_DATA;
    // Wipes whatever was decrypted, so the caller gets no partial plaintext with an error.
    if (rv != KV_OK)
        plain->Clear();
    return rv;
}

// Walks ContentInfo, [0], EncryptedData and EncryptedContentInfo down to the algorithm node, then
// leaves the rest to DecryptAfter.
KvResult DecodeEncryptedData(const BlkBerNodeTag *info, const pbe::Password &password, uint32_t maxIterations,
                             SecretBytes *plain)
{
    if (info == nullptr || info->u2Tag != 0x30 || info->pChild == nullptr || info->pChild->u2Tag != 0x06 ||
        info->pChild->pNext == nullptr || info->pChild->pNext->u2Tag != 0xA0)
        return KV_ERR_PARAM;
    uint32_t type = 0;
    KvResult rv = P7GetDataType(info->pChild, &type);
    if (rv != KV_OK)
        return rv;
    const BlkBerNodeTag *explicitContent = info->pChild->pNext;
    // Type 6 is encryptedData, the sixth entry of the OID table behind P7GetDataType.
    if (explicitContent->pChild == nullptr || type != 6)
        return KV_ERR_INVALID_DATA;
    const BlkBerNodeTag *encrypted = explicitContent->pChild;
    if (encrypted->u2Tag != 0x30)
        return KV_ERR_PARAM;
    // The first child is the version, which is stepped over without being read; the
    // EncryptedContentInfo is its sibling.
    const BlkBerNodeTag *eci = encrypted->pChild != nullptr ? encrypted->pChild->pNext : nullptr;
    const BlkBerNodeTag *oid = eci != nullptr ? eci->pChild : nullptr;
    if (oid == nullptr || oid->pNext == nullptr)
        return KV_ERR_INVALID_DATA;
    char text[64];
    // The encrypted content itself must be of type data; other nested types are refused before a
    // key is derived.
    if (KvDerOid2Str(oid, text, sizeof(text)) != KV_OK || std::strcmp(text, "1.2.840.113549.1.7.1") != 0)
        return KV_ERR_INVALID_DATA;
    return DecryptAfter(oid->pNext, password, maxIterations, plain);
}

} // namespace p7
} // namespace kv

namespace {

// raw borrows the caller's text, which must outlive the result, while bmp is an own copy that the
// caller of this function has to wipe.
kv::pbe::Password TextPassword(const char *text)
{
    kv::pbe::Password pw;
    pw.raw = reinterpret_cast<const uint8_t *>(text);
    pw.rawLen = static_cast<uint32_t>(std::strlen(text));
    pw.bmp = kv::pbe::BmpOfBytes(pw.raw, pw.rawLen);
    return pw;
}

// Copies the plaintext into a block the caller owns. The SecretBytes original is wiped by its
// destructor, but wiping the copy is up to the caller.
KvResult HandOut(kv::p7::SecretBytes &plain, uint8_t **ppu1Out, uint32_t *pu4Len)
{
    void *out = nullptr;
    if (KvMemAlloc(&out, plain.Data(), plain.Size()) != KV_OK)
        return KV_ERR_NO_MEMORY;
    *ppu1Out = static_cast<uint8_t *>(out);
    *pu4Len = plain.Size();
    return KV_OK;
}

} // namespace

extern "C" {

KvResult innerP7DecryptData(const BlkBerNodeTag *pAlg, const char *szPassword, uint8_t **ppu1Out,
                            uint32_t *pu4Len)
{
    if (pAlg == nullptr || szPassword == nullptr || ppu1Out == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    kv::pbe::Password pw = TextPassword(szPassword);
    kv::p7::SecretBytes plain;
    KvResult rv = kv::p7::DecryptAfter(pAlg, pw, KV_P12_MAX_ITERATIONS, &plain);
    // Done before rv is looked at, so the password copy is wiped on failure as well.
    if (!pw.bmp.empty())
        KvMemSafeClear(pw.bmp.data(), static_cast<uint32_t>(pw.bmp.size()));
    return rv == KV_OK ? HandOut(plain, ppu1Out, pu4Len) : rv;
}

KvResult innerP7DecodeEncryptedData(const BlkBerNodeTag *pNode, const char *szPassword, uint8_t **ppu1Out,
                                    uint32_t *pu4Len)
{
    if (szPassword == nullptr || ppu1Out == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    // pNode needs no test of its own here, since DecodeEncryptedData refuses a null node.
    kv::pbe::Password pw = TextPassword(szPassword);
    kv::p7::SecretBytes plain;
    KvResult rv = kv::p7::DecodeEncryptedData(pNode, pw, KV_P12_MAX_ITERATIONS, &plain);
    if (!pw.bmp.empty())
        KvMemSafeClear(pw.bmp.data(), static_cast<uint32_t>(pw.bmp.size()));
    return rv == KV_OK ? HandOut(plain, ppu1Out, pu4Len) : rv;
}

KvResult KvP7DecodeEncryptedData(const uint8_t *pu1Data, uint32_t u4Len, const char *szPassword,
                                 uint8_t **ppu1Out, uint32_t *pu4Len)
{
    // An empty password is refused at this entry point, whereas innerP7DecodeEncryptedData accepts
    // one.
    if (pu1Data == nullptr || u4Len == 0 || szPassword == nullptr || szPassword[0] == 0 ||
        ppu1Out == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    *ppu1Out = nullptr;
    return kv::pki::WithTree(pu1Data, u4Len, [&](const BlkBerNodeTag *root) {
        return innerP7DecodeEncryptedData(root, szPassword, ppu1Out, pu4Len);
    });
}

} // extern "C"
