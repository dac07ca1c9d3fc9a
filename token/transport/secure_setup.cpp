// Key agreements of the secure channel: RSA in two exchanges, RSA in one
// exchange, and SM2. Every answer is length-checked before any byte of it is
// used; the host's temporary keys and everything that held key material are
// wiped on every path.
#include "transport/secure_channel.h"

#include "kvbase.h"
#include "transport/transport_internal.h"

#include <string.h>

#include <new>

namespace kv {
namespace secure {

namespace {

constexpr uint32_t kRsaLen = 128;
constexpr uint32_t kSha1Len = 20;
constexpr uint32_t kDigestInfoLen = 35;
constexpr uint32_t kRsaAnswerRoom = 1024;
constexpr uint32_t kSm2AnswerRoom = 4096;
constexpr uint32_t kSm2AnswerLen = 312;
const uint8_t kExponent[4] = {0x00, 0x01, 0x00, 0x01};

using kv::transport::Wipe;

// Transport errors other than "token gone" fail the setup.
KvResult SetupFailure(KvResult rc) { return rc == KV_ERR_DEV_TOKEN_GONE ? rc : KV_ERR_SECURE_SETUP; }

KvResult Exchange(const ApduSenderContext &ctx, const uint8_t *command, uint32_t length, uint8_t *answer,
                  uint32_t room, uint32_t *answerLen)
{
    *answerLen = room;
    KvResult rc = DevApduSend(&ctx, command, length, answer, answerLen);
    return rc == KV_OK ? KV_OK : SetupFailure(rc);
}

// A fresh RSA-1024 key pair of the host, wiped when it goes out of scope.
struct HostRsaKey {
    uint8_t n[128], e[4], d[128], p[64], q[64], dp[64], dq[64], qinv[64];
    ~HostRsaKey() { Wipe(this, sizeof(*this)); }
    bool Generate() { return KvRsaGen(1024, n, e, d, p, q, dp, dq, qinv) == KV_OK; }
    bool Private(const uint8_t *in, uint8_t *out) const
    {
        return KvRsaDec(kRsaLen, p, q, dp, dq, qinv, in, out) == KV_OK;
    }
};

// A SHA-1 transcript that releases its context on every path.
class Transcript {
public:
    Transcript() { ok_ = KvHashInit(&ctx_, nullptr, KV_HASH_SHA1) == KV_OK; }
    ~Transcript()
    {
        if (ctx_)
            KvHashRelease(ctx_);
    }
    void Add(const uint8_t *data, uint32_t length)
    {
        if (ok_ && length)
            ok_ = KvHashUpdate(ctx_, data, length) == KV_OK;
    }
    // DigestInfo of the digest (35 bytes); false on any failure before.
    bool FinishDigestInfo(uint8_t *out)
    {
        if (!ok_ || KvHashGetOid(KV_HASH_SHA1, nullptr) != kDigestInfoLen - kSha1Len)
            return false;
        KvHashGetOid(KV_HASH_SHA1, out);
        ok_ = KvHashFinal(ctx_, out + kDigestInfoLen - kSha1Len) == KV_OK;
        return ok_;
    }

private:
    BlkHashCtxTag *ctx_ = nullptr;
    bool ok_ = false;
};

bool Sha1Matches(const uint8_t *data, uint32_t length, const uint8_t *expected)
{
    uint8_t digest[kSha1Len];
    return KvHashData(KV_HASH_SHA1, data, length, digest) == kSha1Len &&
           memcmp(digest, expected, kSha1Len) == 0;
}

// The public operation of a 1024-bit key must give a signature block whose
// data starts with the DigestInfo.
bool SignatureCovers(const uint8_t *modulus, const uint8_t *signature, const uint8_t *digestInfo)
{
    uint8_t block[kRsaLen];
    if (KvRsaEnc(kRsaLen, modulus, kExponent, sizeof(kExponent), signature, block) != KV_OK)
        return false;
    uint32_t o = DevPkcs1Type1Offset(block, kRsaLen);
    return o >= 8 && kRsaLen - o >= kDigestInfoLen && memcmp(block + o, digestInfo, kDigestInfoLen) == 0;
}

// The host key opens a session-key block: 00 02 ... id (108-111) key (112-127).
bool OpenKeyBlock(const HostRsaKey &key, const uint8_t *cipher, uint8_t *plain)
{
    return key.Private(cipher, plain) && plain[0] == 0x00 && plain[1] == 0x02;
}

void TakeSession(const uint8_t *id, const uint8_t *key, DeviceSlotSession &session)
{
    memcpy(&session.sessionId, id, 4);
    memcpy(session.sessionKey, key, 16);
}

// Signs DigestInfo with the host key, padded to 00 01 FF.. 00 DigestInfo.
bool HostSign(const HostRsaKey &key, const uint8_t *digestInfo, uint8_t *signature)
{
    uint8_t padded[kRsaLen];
    uint32_t len = sizeof(padded);
    bool ok = KvPadding(digestInfo, kDigestInfoLen, KV_PAD_PKCS1_TYPE1, kRsaLen, padded, &len) == KV_OK &&
              len == kRsaLen && key.Private(padded, signature);
    Wipe(padded, sizeof(padded));
    return ok;
}

KvResult RsaTwoExchanges(const ApduSenderContext &ctx, DeviceSlotSession &session, uint8_t *answer,
                         uint8_t *work)
{
    // Exchange 1: the token's modulus, certified by a vendor key.
    uint8_t first[17] = {0x80, 0x33, 0x4B, 0x4E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03};
    if (KvGetRand(first + 13, 4) != KV_OK)
        return KV_ERR_SECURE_SETUP;
    uint32_t a1Len = 0;
    KvResult rc = Exchange(ctx, first, sizeof(first), answer, kRsaAnswerRoom, &a1Len);
    if (rc != KV_OK)
        return rc;
    if (a1Len < 12)
        return KV_ERR_SECURE_SETUP;
    const uint8_t *vendor = nullptr;
    uint32_t k = 0;
    if (DevSecureVendorKey(answer[1], &vendor, &k) != KV_OK || a1Len < 12 + k)
        return KV_ERR_SECURE_SETUP;
    uint8_t *opened = work; // k bytes
    if (KvRsaEnc(k, vendor, kExponent, sizeof(kExponent), answer + 12, opened) != KV_OK)
        return KV_ERR_SECURE_SETUP;
    uint32_t o = DevPkcs1Type1Offset(opened, k);
    if (o < 8 || k - o < kSha1Len)
        return KV_ERR_SECURE_SETUP;
    // M: what follows the digest, completed by the 31 bytes after the block
    // unless the block holds all of it. Only a 1024-bit M is usable.
    uint8_t modulus[kRsaLen];
    uint32_t prefix = k - o - kSha1Len;
    uint32_t mLen = (k - o == 148) ? kRsaLen : k + 11 - o;
    if (mLen != kRsaLen || prefix > kRsaLen)
        return KV_ERR_SECURE_SETUP;
    memcpy(modulus, opened + o + kSha1Len, prefix);
    if (prefix < kRsaLen) {
        if (a1Len < 12 + k + (kRsaLen - prefix))
            return KV_ERR_SECURE_SETUP;
        memcpy(modulus + prefix, answer + 12 + k, kRsaLen - prefix);
    }
    if (!Sha1Matches(modulus, kRsaLen, opened + o))
        return KV_ERR_SECURE_SETUP;

    HostRsaKey key;
    if (!key.Generate())
        return KV_ERR_SECURE_SETUP;
    Transcript t1, t2;
    t1.Add(first + 5, 12);
    t2.Add(first + 5, 12);
    t1.Add(answer, a1Len);
    t2.Add(answer, a1Len);

    // Exchange 2: the host's modulus and signature; the token's session-key
    // block and signature.
    uint8_t second[7 + 4 + 2 * kRsaLen] = {0x80, 0x33, 0x4B, 0x4E, 0x00, 0x01, 0x04, 0x01, 0x01, 0x00, 0x00};
    memcpy(second + 11, key.n, kRsaLen);
    t1.Add(second + 7, 4 + kRsaLen);
    t2.Add(second + 7, 4 + kRsaLen);
    uint8_t digestInfo[kDigestInfoLen];
    if (!t1.FinishDigestInfo(digestInfo) || !HostSign(key, digestInfo, second + 11 + kRsaLen))
        return KV_ERR_SECURE_SETUP;
    uint32_t a2Len = 0;
    rc = Exchange(ctx, second, sizeof(second), answer, kRsaAnswerRoom, &a2Len);
    if (rc != KV_OK)
        return rc;
    if (a2Len < 2 * kRsaLen)
        return KV_ERR_SECURE_SETUP;
    t2.Add(second + 11 + kRsaLen, kRsaLen);
    t2.Add(answer, kRsaLen);
    if (!t2.FinishDigestInfo(digestInfo) || !SignatureCovers(modulus, answer + kRsaLen, digestInfo))
        return KV_ERR_SECURE_SETUP;
    uint8_t *plain = work; // 128 bytes
    if (!OpenKeyBlock(key, answer, plain))
        return KV_ERR_SECURE_SETUP;
    TakeSession(plain + 108, plain + 112, session);
    return KV_OK;
}

KvResult RsaOneExchange(const ApduSenderContext &ctx, DeviceSlotSession &session, uint8_t *answer,
                        uint8_t *work)
{
    const uint8_t *vendor = nullptr;
    uint32_t k = 0;
    if (DevSecureVendorKey(1, &vendor, &k) != KV_OK)
        return KV_ERR_SECURE_SETUP;
    HostRsaKey key;
    if (!key.Generate())
        return KV_ERR_SECURE_SETUP;
    uint8_t command[7 + 4 + kRsaLen] = {0x80, 0x33, 0x4B, 0x4E, 0x00, 0x00, 0x84, 0x02, 0x00, 0x00, 0x00};
    memcpy(command + 11, key.n, kRsaLen);
    uint32_t len = 0;
    KvResult rc = Exchange(ctx, command, sizeof(command), answer, kRsaAnswerRoom, &len);
    if (rc != KV_OK)
        return rc;
    if (len != 3 * kRsaLen)
        return KV_ERR_SECURE_SETUP;
    const uint8_t *b1 = answer, *b2 = answer + kRsaLen, *b3 = answer + 2 * kRsaLen;

    Transcript t;
    t.Add(command + 7, 4 + kRsaLen);
    t.Add(answer, len - kRsaLen);
    uint8_t digestInfo[kDigestInfoLen];
    if (!t.FinishDigestInfo(digestInfo))
        return KV_ERR_SECURE_SETUP;

    // B1: vendor block with exactly eight FF bytes, the digest of M and M's first 82 bytes.
    uint8_t *opened = work;          // 128 bytes
    uint8_t *plain = work + kRsaLen; // 128 bytes
    if (KvRsaEnc(kRsaLen, vendor, kExponent, sizeof(kExponent), b1, opened) != KV_OK ||
        DevPkcs1Type1Offset(opened, kRsaLen) != 11)
        return KV_ERR_SECURE_SETUP;
    const uint32_t o = 11;
    const uint8_t *digest = opened + o + 15;
    uint8_t modulus[kRsaLen];
    memcpy(modulus, opened + o + 35, 82);
    // B2: session-key block that also completes M.
    if (!OpenKeyBlock(key, b2, plain))
        return KV_ERR_SECURE_SETUP;
    memcpy(modulus + 82, plain + 62, 46);
    if (!Sha1Matches(modulus, kRsaLen, digest) || !SignatureCovers(modulus, b3, digestInfo))
        return KV_ERR_SECURE_SETUP;
    TakeSession(plain + 108, plain + 112, session);
    return KV_OK;
}

bool Sm3(const uint8_t *data, uint32_t length, uint8_t *digest)
{
    return KvSm3Hash(0, nullptr, data, length, digest) == 32;
}

KvResult Sm2Agreement(const ApduSenderContext &ctx, DeviceSlotSession &session, uint8_t *answer,
                      uint8_t *work)
{
    const uint8_t *vendor = DevSecureVendorSm2Key();
    if (!vendor)
        return KV_ERR_SECURE_SETUP;
    uint8_t d[32];
    uint8_t command[5 + 4 + 64] = {0x80, 0x33, 0x4B, 0x4E, 0x44, 0x02, 0x00, 0x00, 0x08};
    KvResult result = KV_ERR_SECURE_SETUP;
    uint32_t len = 0;
    if (KvSm2GenKey(d, command + 9, command + 41) != KV_OK) {
        Wipe(d, sizeof(d));
        return KV_ERR_SECURE_SETUP;
    }
    KvResult rc = Exchange(ctx, command, sizeof(command), answer, kSm2AnswerRoom, &len);
    if (rc != KV_OK) {
        result = rc;
    } else if (len == kSm2AnswerLen) {
        // Vendor signature over the token's key; token signature over the
        // command data and the answer up to it.
        uint8_t *signedBytes = work; // 68 + 248 bytes
        memcpy(signedBytes, command + 5, 68);
        memcpy(signedBytes + 68, answer, 248);
        uint8_t e1[32], e2[32];
        // C1 || C2 || C3 from the answer's C1 || C3 || C2.
        uint8_t *cipher = work + 68 + 248;
        memcpy(cipher, answer + 132, 64);
        memcpy(cipher + 64, answer + 228, 20);
        memcpy(cipher + 84, answer + 196, 32);
        uint8_t *plain = cipher + 116;
        uint32_t plainLen = 32;
        if (Sm3(answer, 68, e1) && KvSm2Verify(vendor, vendor + 32, e1, answer + 68, answer + 100) == KV_OK &&
            Sm3(signedBytes, 68 + 248, e2) &&
            KvSm2Verify(answer + 4, answer + 36, e2, answer + 248, answer + 280) == KV_OK &&
            KvSm2Dec(d, cipher, 116, plain, &plainLen) == KV_OK && plainLen == 20) {
            TakeSession(plain, plain + 4, session);
            result = KV_OK;
        }
    }
    Wipe(d, sizeof(d));
    return result;
}

// Runs one agreement with its answer and work buffers, wiping both after.
template <typename Agreement>
KvResult WithBuffers(Agreement agreement, uint32_t answerRoom, const ApduSenderContext &ctx,
                     DeviceSlotSession &session)
{
    uint8_t *answer = new (std::nothrow) uint8_t[answerRoom];
    uint8_t work[512];
    if (!answer)
        return KV_ERR_SECURE_SETUP;
    KvResult rc = agreement(ctx, session, answer, work);
    KvMemSafeClear(answer, answerRoom);
    KvMemSafeClear(work, sizeof(work));
    delete[] answer;
    return rc;
}

} // namespace

KvResult SetupRsaTwoExchanges(const ApduSenderContext &ctx, DeviceSlotSession &session)
{
    return WithBuffers(RsaTwoExchanges, kRsaAnswerRoom, ctx, session);
}

KvResult SetupRsaOneExchange(const ApduSenderContext &ctx, DeviceSlotSession &session)
{
    return WithBuffers(RsaOneExchange, kRsaAnswerRoom, ctx, session);
}

KvResult SetupSm2(const ApduSenderContext &ctx, DeviceSlotSession &session)
{
    return WithBuffers(Sm2Agreement, kSm2AnswerRoom, ctx, session);
}

} // namespace secure
} // namespace kv
