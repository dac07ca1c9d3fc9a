// Password-based key derivation for PKCS#12 files and PKCS#8 keys.
#include "pki/pbe_kdf.h"

#include <cstring>

#include "kv_build_settings.h"

namespace kv {
namespace pbe {

namespace {

constexpr const char *kPbkdf2Oid = "1.2.840.113549.1.5.12";
constexpr uint16_t kOctetString = 0x04;
constexpr uint16_t kInteger = 0x02;
constexpr uint16_t kSequence = 0x30;
// 128 bytes is the block size of SHA-384 and SHA-512, and 64 bytes the digest of SHA-512. The
// fixed buffers rely on both limits, so a hash with larger values must be refused.
constexpr uint32_t kMaxBlock = 128;
constexpr uint32_t kMaxDigest = 64;

struct PrfRow {
    const char *oid;
    uint32_t hash;
};

// The HMAC functions that PBKDF2 may name in its parameters. DerivePbes2 treats an OID missing
// from here as an error.
const PrfRow kPrfRows[] = {
    {"1.2.840.113549.2.6", KV_HASH_MD5},     {"1.2.840.113549.2.7", KV_HASH_SHA1},
    {"1.2.840.113549.2.9", KV_HASH_SHA256},  {"1.2.840.113549.2.10", KV_HASH_SHA384},
    {"1.2.840.113549.2.11", KV_HASH_SHA512},
};

// PBES1 schemes derive with PBKDF1 and carry DES keys only.
const char *const kPbes1Oids[] = {"1.2.840.113549.1.5.3", "1.2.840.113549.1.5.10"};
// Kept apart from the list above because DeriveKeyIv replaces the cipher id after deriving these.
const char *const kPbes1Rc2Oids[] = {"1.2.840.113549.1.5.6", "1.2.840.113549.1.5.11"};

// Overwrites the bytes but keeps the vector's size. The check avoids passing on the data() of an
// empty vector, which may be null.
void Wipe(std::vector<uint8_t> &v)
{
    if (!v.empty())
        KvMemSafeClear(v.data(), static_cast<uint32_t>(v.size()));
}

bool OidIs(const char *text, const char *const *list, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(text, list[i]) == 0)
            return true;
    return false;
}

bool HasContent(const BlkBerNodeTag *node, uint16_t tag)
{
    return node != nullptr && node->u2Tag == tag && node->u4Length > 0 && node->pu1Content != nullptr;
}

// Values below 1 count as 1 and values above maxIterations are refused, since the count comes from
// the input and decides how long the derivation runs.
KvResult Iterations(const BlkBerNodeTag *node, uint32_t maxIterations, uint32_t *out)
{
    int32_t value = 0;
    KvResult rv = KvBerGetInteger(node, &value);
    if (rv != KV_OK)
        return rv;
    // The sign is tested before the cast; otherwise -5 would turn into a huge unsigned number and
    // be refused instead of being raised to 1.
    if (value > 0 && static_cast<uint32_t>(value) > maxIterations)
        return KV_ERR_NOT_SUPPORTED;
    *out = value < 1 ? 1 : static_cast<uint32_t>(value);
    return KV_OK;
}

// The PKCS#12 schemes hash the password in its BMP form and run the KDF once for the key and once
// for the IV, with a different id each time.
KvResult DerivePkcs12(const BlkBerNodeTag *alg, const Password &pw, uint32_t maxIterations, KeyIv *out)
{
    uint32_t hash = 0;
    KvResult rv = KvDerOid2PBEKvAlgId(alg->pChild, &hash, &out->symm, &out->mode);
    if (rv != KV_OK)
        return rv;
    uint32_t block = 0, keyLen = 0;
    if ((rv = KvSymmGetInfo(out->symm, &block, &keyLen)) != KV_OK)
        return rv;
    // Tested before the KDF writes straight into out->key and out->iv.
    if (keyLen > sizeof(out->key) || block > sizeof(out->iv))
        return KV_ERR_NOT_SUPPORTED;
    const BlkBerNodeTag *params = alg->pChild->pNext;
    const BlkBerNodeTag *salt = params != nullptr ? params->pChild : nullptr;
    if (!HasContent(salt, kOctetString))
        return KV_ERR_INVALID_DATA;
    uint32_t iterations = 1;
    // Takes the first INTEGER after the salt and steps over other elements; if there is none, the
    // count stays 1.
    for (const BlkBerNodeTag *n = salt->pNext; n != nullptr; n = n->pNext) {
        if (n->u2Tag == kInteger) {
            if ((rv = Iterations(n, maxIterations, &iterations)) != KV_OK)
                return rv;
            break;
        }
    }
    const uint32_t bmpLen = static_cast<uint32_t>(pw.bmp.size());
    // Id 1 yields key bytes. The call below uses id 2 with the same password and salt to get an
    // unrelated stream for the IV.
    rv = Pkcs12Kdf(pw.bmp.data(), bmpLen, salt->pu1Content, salt->u4Length, 1, iterations, hash, out->key,
                   keyLen);
    // A cipher that reports block size 0 has no IV, so this run is left out and ivLen becomes 0.
    if (rv == KV_OK && block > 0)
        rv = Pkcs12Kdf(pw.bmp.data(), bmpLen, salt->pu1Content, salt->u4Length, 2, iterations, hash, out->iv,
                       block);
    if (rv != KV_OK)
        return rv;
    out->keyLen = keyLen;
    out->ivLen = block;
    return KV_OK;
}

// Unlike the PKCS#12 schemes this one uses the raw password bytes, and a single derivation gives
// both key and IV.
KvResult DerivePbes1(const BlkBerNodeTag *alg, const Password &pw, uint32_t maxIterations, KeyIv *out)
{
    uint32_t hash = 0;
    KvResult rv = KvDerOid2PBEKvAlgId(alg->pChild, &hash, &out->symm, &out->mode);
    if (rv != KV_OK)
        return rv;
    const BlkBerNodeTag *params = alg->pChild->pNext;
    const BlkBerNodeTag *salt = params != nullptr ? params->pChild : nullptr;
    // PBES1 fixes the salt at 8 bytes, and the iteration count must follow it.
    if (!HasContent(salt, kOctetString) || salt->u4Length != 8 || salt->pNext == nullptr)
        return KV_ERR_INVALID_DATA;
    uint32_t iterations = 1;
    if ((rv = Iterations(salt->pNext, maxIterations, &iterations)) != KV_OK)
        return rv;
    // 16 bytes fit into one MD5 (16) or SHA-1 (20) digest, which matters because Pbkdf1 can't
    // deliver more than one.
    uint8_t dk[16];
    rv = Pbkdf1(hash, pw.raw, pw.rawLen, salt->pu1Content, salt->u4Length, iterations, dk, sizeof(dk));
    if (rv == KV_OK) {
        // The first half of the derived bytes is the key, the second half the IV.
        std::memcpy(out->key, dk, 8);
        std::memcpy(out->iv, dk + 8, 8);
        out->keyLen = 8;
        out->ivLen = 8;
    }
    KvMemSafeClear(dk, sizeof(dk));
    return rv;
}

// Key derivation and cipher are described separately here: kdf holds the PBKDF2 parameters, enc
// the cipher and its IV. Only the key comes from the password.
KvResult DerivePbes2(const BlkBerNodeTag *alg, const Password &pw, uint32_t maxIterations, KeyIv *out)
{
    const BlkBerNodeTag *params = alg->pChild->pNext;
    const BlkBerNodeTag *kdf = params != nullptr ? params->pChild : nullptr;
    const BlkBerNodeTag *enc = kdf != nullptr ? kdf->pNext : nullptr;
    if (kdf == nullptr || enc == nullptr || kdf->u2Tag != kSequence || enc->u2Tag != kSequence ||
        kdf->pChild == nullptr || enc->pChild == nullptr)
        return KV_ERR_INVALID_DATA;
    char text[64];
    KvResult rv = KvDerOid2Str(kdf->pChild, text, sizeof(text));
    if (rv != KV_OK)
        return rv;
    if (std::strcmp(text, kPbkdf2Oid) != 0)
        return KV_ERR_INVALID_DATA;
    const BlkBerNodeTag *kdfParams = kdf->pChild->pNext;
    if (kdfParams == nullptr || kdfParams->u2Tag != kSequence)
        return KV_ERR_INVALID_DATA;
    const BlkBerNodeTag *salt = kdfParams->pChild;
    if (!HasContent(salt, kOctetString) || salt->pNext == nullptr || salt->pNext->u2Tag != kInteger)
        return KV_ERR_INVALID_DATA;
    uint32_t iterations = 1;
    if ((rv = Iterations(salt->pNext, maxIterations, &iterations)) != KV_OK)
        return rv;
    const BlkBerNodeTag *next = salt->pNext->pNext;
    int32_t keyLength = 0;
    // keyLength and the PRF are both optional, so the tag tells which one is present: an INTEGER
    // is the length, and what follows is taken as the PRF.
    if (next != nullptr && next->u2Tag == kInteger) {
        if ((rv = KvBerGetInteger(next, &keyLength)) != KV_OK)
            return rv;
        if (keyLength <= 0)
            return KV_ERR_INVALID_DATA;
        next = next->pNext;
    }
    uint32_t prfHash = KV_HASH_SHA1; // the default PRF is hmacWithSHA1
    if (next != nullptr) {
        if (next->u2Tag != kSequence || next->pChild == nullptr)
            return KV_ERR_INVALID_DATA;
        if ((rv = KvDerOid2Str(next->pChild, text, sizeof(text))) != KV_OK)
            return rv;
        // Cleared so that an unknown PRF ends in an error instead of silently falling back to the
        // SHA-1 default.
        prfHash = 0;
        for (const PrfRow &row : kPrfRows)
            if (std::strcmp(row.oid, text) == 0)
                prfHash = row.hash;
        if (prfHash == 0)
            return KV_ERR_INVALID_DATA;
    }
    // The lookup also returns a hash, which isn't used; the PRF determines the one for the
    // derivation.
    uint32_t hash = 0;
    if ((rv = KvDerOid2PBEKvAlgId(enc->pChild, &hash, &out->symm, &out->mode)) != KV_OK)
        return rv;
    uint32_t block = 0, keyLen = 0;
    if ((rv = KvSymmGetInfo(out->symm, &block, &keyLen)) != KV_OK)
        return rv;
    if (keyLen == 0 || keyLen > sizeof(out->key) || block > sizeof(out->iv))
        return KV_ERR_NOT_SUPPORTED;
    // A stated key length must agree with the cipher: 16 together with a cipher that takes 32 is
    // an error, while 0 means that none was given.
    if (keyLength != 0 && static_cast<uint32_t>(keyLength) != keyLen)
        return KV_ERR_INVALID_DATA;
    // Mode 1 is CBC. Its IV is read from the file and must fill exactly one block; for other modes
    // ivLen isn't set here.
    if (out->mode == 1) {
        const BlkBerNodeTag *iv = enc->pChild->pNext;
        if (iv == nullptr || iv->u2Tag != kOctetString || iv->u4Length != block || iv->pu1Content == nullptr)
            return KV_ERR_INVALID_DATA;
        std::memcpy(out->iv, iv->pu1Content, block);
        out->ivLen = block;
    }
    rv = Pbkdf2(prfHash, pw.raw, pw.rawLen, salt->pu1Content, salt->u4Length, iterations, out->key, keyLen);
    if (rv == KV_OK)
        out->keyLen = keyLen;
    return rv;
}

} // namespace

// Wipes both arrays in full, whatever keyLen and ivLen say, so a derivation that failed halfway
// leaves nothing behind either.
KeyIv::~KeyIv()
{
    KvMemSafeClear(key, sizeof(key));
    KvMemSafeClear(iv, sizeof(iv));
}

// Puts a zero byte before each input byte and adds a two-byte terminator: "ab" becomes 00 61 00 62
// 00 00. Bytes from 0x80 up are thus read as Latin-1, not UTF-8.
std::vector<uint8_t> BmpOfBytes(const uint8_t *text, uint32_t len)
{
    std::vector<uint8_t> out;
    // An empty password yields no bytes at all, not even the terminator, and that changes the
    // derived key.
    if (text == nullptr || len == 0)
        return out;
    // The exact final size. Without it the vector would move while growing and leave pieces of the
    // password in freed memory.
    out.reserve(2 * len + 2);
    for (uint32_t i = 0; i < len; ++i) {
        out.push_back(0);
        out.push_back(text[i]);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Converts UTF-8 to big-endian UTF-16 with a terminator. On false, *out may hold the part
// converted so far, so its content must not be used as a password.
bool BmpOfUtf8(const uint8_t *text, uint32_t len, std::vector<uint8_t> *out)
{
    out->clear();
    uint32_t i = 0;
    while (i < len) {
        const uint8_t b = text[i];
        // cp collects the code point, starting with the payload bits of the lead byte; extra is
        // the number of continuation bytes still to come.
        uint32_t cp = 0, extra = 0;
        if (b < 0x80)
            cp = b;
        else if ((b & 0xE0) == 0xC0)
            cp = b & 0x1F, extra = 1;
        else if ((b & 0xF0) == 0xE0)
            cp = b & 0x0F, extra = 2;
        else if ((b & 0xF8) == 0xF0)
            cp = b & 0x07, extra = 3;
        else
            return false;
        // i < len holds here, so the subtraction can't wrap. A sequence cut off by the end of the
        // text is refused before its bytes are read.
        if (len - i - 1 < extra)
            return false;
        for (uint32_t k = 1; k <= extra; ++k) {
            // Continuation bytes have the form 10xxxxxx, and each adds six bits.
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (text[i + k] & 0x3F);
        }
        i += extra + 1;
        // Surrogate values are reserved for the pairs built below, and UTF-16 can't express
        // anything above 0x10FFFF.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // U+1F600 becomes 0xF600 after the subtraction. Its upper ten bits are 0x3D and its
            // lower ten 0x200, so the pair is D83D DE00.
            const uint32_t hi = 0xD800 | (cp >> 10), lo = 0xDC00 | (cp & 0x3FF);
            out->insert(out->end(), {uint8_t(hi >> 8), uint8_t(hi), uint8_t(lo >> 8), uint8_t(lo)});
        } else {
            out->insert(out->end(), {uint8_t(cp >> 8), uint8_t(cp)});
        }
    }
    // As in BmpOfBytes, empty input stays empty, so both forms of an empty password agree.
    if (len > 0)
        out->insert(out->end(), {0, 0});
    return true;
}

// Fills out in pieces of one digest. id selects the stream, so equal inputs with different ids
// give independent output.
KvResult Pkcs12Kdf(const uint8_t *bmp, uint32_t bmpLen, const uint8_t *salt, uint32_t saltLen, uint32_t id,
                   uint32_t iterations, uint32_t hashId, uint8_t *out, uint32_t outLen)
{
    if ((bmp == nullptr && bmpLen > 0) || (salt == nullptr && saltLen > 0) || out == nullptr)
        return KV_ERR_PARAM;
    // v is the block size of the hash and u its digest size, both in bytes.
    uint32_t v = 0, u = 0;
    KvResult rv = KvHashGetParam(hashId, &v, nullptr, &u);
    if (rv != KV_OK)
        return rv;
    // These limits keep a and b, and the modulo by u, within bounds.
    if (v == 0 || u == 0 || v > kMaxBlock || u > kMaxDigest)
        return KV_ERR_NOT_SUPPORTED;
    // Rounds up to whole blocks: with v = 64 an 8-byte salt takes 64 bytes and a 65-byte one 128,
    // while an empty one takes none.
    const uint32_t sLen = v * ((saltLen + v - 1) / v);
    const uint32_t pLen = v * ((bmpLen + v - 1) / v);
    // D || I in one buffer: I = S || P follows the v diversifier bytes.
    std::vector<uint8_t> di(v + sLen + pLen, static_cast<uint8_t>(id));
    // Repeats the salt until its area is full. With an empty salt sLen is 0, so the modulo by zero
    // is never reached; the same holds for the password below.
    for (uint32_t i = 0; i < sLen; ++i)
        di[v + i] = salt[i % saltLen];
    for (uint32_t i = 0; i < pLen; ++i)
        di[v + sLen + i] = bmp[i % bmpLen];
    uint8_t a[kMaxDigest];
    uint8_t b[kMaxBlock];
    uint32_t done = 0;
    rv = KV_OK;
    // Each round hashes the whole buffer, hashes the result again until the iteration count is
    // reached, copies out up to u bytes and then changes the buffer for the next round.
    while (rv == KV_OK) {
        // KvHashData returns the digest length, so a value other than u means failure.
        if (KvHashData(hashId, di.data(), static_cast<uint32_t>(di.size()), a) != u)
            rv = KV_ERR_GENERAL;
        // Starts at 1 because the hash above was the first iteration; a count of 0 therefore works
        // like 1.
        for (uint32_t n = 1; rv == KV_OK && n < iterations; ++n)
            if (KvHashData(hashId, a, u, a) != u)
                rv = KV_ERR_GENERAL;
        if (rv != KV_OK)
            break;
        // The last round may need only part of a digest: 24 bytes with SHA-1 are copied as 20 and
        // then 4.
        const uint32_t take = outLen - done < u ? outLen - done : u;
        std::memcpy(out + done, a, take);
        done += take;
        // Leaves before the buffer is updated, as no further round will read it.
        if (done >= outLen)
            break;
        // Stretches the digest to one block by repeating it, so that it can be added to each block
        // of salt and password.
        for (uint32_t i = 0; i < v; ++i)
            b[i] = a[i % u];
        // Each v-byte block of I becomes (I_j + B + 1) mod 2^(8v).
        for (uint32_t j = v; j < di.size(); j += v) {
            // Starting with a carry of 1 supplies the "+ 1" of the sum.
            uint32_t carry = 1;
            // Runs from the last byte to the first, as the blocks are big-endian numbers. For FF +
            // 01 with carry 1 the sum is 0x101: 01 is stored and 1 carried on. The carry out of
            // the first byte is dropped, which is the modulo.
            for (uint32_t k = v; k-- > 0;) {
                carry += di[j + k] + b[k];
                di[j + k] = static_cast<uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    // Every way out of the loop passes here, so the buffers with password material are also wiped
    // after an error.
    Wipe(di);
    KvMemSafeClear(a, sizeof(a));
    KvMemSafeClear(b, sizeof(b));
    return rv;
}

namespace {

// HMAC with the keyed inner and outer states computed once: every PBKDF2
// round then costs two compressions per block of data, not four.
class FastHmac {
public:
    // The two stored states can stand in for the key when computing a MAC, so they are wiped like
    // one.
    ~FastHmac()
    {
        KvMemSafeClear(inner_, sizeof(inner_));
        KvMemSafeClear(outer_, sizeof(outer_));
        if (ctx_ != nullptr)
            KvHashRelease(ctx_);
    }

    // Must succeed before Mac is called, and is meant to run once per object, since ctx_ is
    // created here and released only by the destructor.
    KvResult Init(uint32_t hashId, const uint8_t *key, uint32_t keyLen)
    {
        uint32_t state = 0;
        KvResult rv = KvHashGetParam(hashId, &block_, &state, &digest_);
        if (rv != KV_OK)
            return rv;
        // The state is checked separately from the digest because it can be larger: SHA-384 has a
        // 48-byte digest but a 64-byte state.
        if (block_ > kMaxBlock || digest_ > kMaxDigest || state > sizeof(inner_))
            return KV_ERR_NOT_SUPPORTED;
        uint8_t k[kMaxBlock] = {};
        // HMAC wants the key as exactly one block: a longer one is replaced by its hash, a shorter
        // one keeps the zeros behind it.
        if (keyLen > block_) {
            if (KvHashData(hashId, key, keyLen, k) != digest_)
                return KV_ERR_GENERAL;
        } else if (keyLen > 0) {
            std::memcpy(k, key, keyLen);
        }
        uint8_t pad[kMaxBlock];
        rv = KvHashInit(&ctx_, nullptr, hashId);
        // Side 0 hashes the key XOR 0x36 for the inner state, side 1 the key XOR 0x5C for the
        // outer one.
        for (int side = 0; rv == KV_OK && side < 2; ++side) {
            for (uint32_t i = 0; i < block_; ++i)
                pad[i] = k[i] ^ (side == 0 ? 0x36 : 0x5C);
            rv = KvHashInit(&scratch_, nullptr, hashId);
            if (rv == KV_OK)
                rv = KvHashUpdate(scratch_, pad, block_);
            uint32_t count = 0;
            if (rv == KV_OK)
                rv = KvHashGetMidValue(scratch_, side == 0 ? inner_ : outer_, &count);
            // Each side uses a fresh context. The pointer is reset afterwards so that a failed
            // next init can't lead to a second release.
            if (scratch_ != nullptr)
                KvHashRelease(scratch_);
            scratch_ = nullptr;
        }
        KvMemSafeClear(k, sizeof(k));
        KvMemSafeClear(pad, sizeof(pad));
        return rv;
    }

    // The message comes in two parts, so a salt and a block number needn't be joined first. out
    // may be the same buffer as a, because it is written only after the input has been consumed.
    KvResult Mac(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *out)
    {
        uint8_t t[kMaxDigest];
        // block_ tells the hash how many bytes the restored state already covers; they count
        // towards the message length in the final padding.
        KvResult rv = KvHashSetMidValue(ctx_, inner_, block_);
        if (rv == KV_OK && aLen > 0)
            rv = KvHashUpdate(ctx_, a, aLen);
        if (rv == KV_OK && bLen > 0)
            rv = KvHashUpdate(ctx_, b, bLen);
        if (rv == KV_OK)
            rv = KvHashFinal(ctx_, t);
        // The same context is reused for the outer pass, now starting from the outer state over
        // the inner digest.
        if (rv == KV_OK)
            rv = KvHashSetMidValue(ctx_, outer_, block_);
        if (rv == KV_OK)
            rv = KvHashUpdate(ctx_, t, digest_);
        if (rv == KV_OK)
            rv = KvHashFinal(ctx_, out);
        KvMemSafeClear(t, sizeof(t));
        return rv;
    }

    uint32_t DigestLen() const { return digest_; }

private:
    BlkHashCtxTag *ctx_ = nullptr;
    BlkHashCtxTag *scratch_ = nullptr;
    uint32_t block_ = 0;
    uint32_t digest_ = 0;
    // Despite the constant's name these hold internal hash states, not digests; Init makes sure
    // that they fit.
    uint8_t inner_[kMaxDigest] = {};
    uint8_t outer_[kMaxDigest] = {};
};

} // namespace

// Produces the output in blocks of one digest, each computed independently from the password, the
// salt and its block number.
KvResult Pbkdf2(uint32_t hashId, const uint8_t *password, uint32_t passwordLen, const uint8_t *salt,
                uint32_t saltLen, uint32_t iterations, uint8_t *out, uint32_t outLen)
{
    if ((password == nullptr && passwordLen > 0) || (salt == nullptr && saltLen > 0) || out == nullptr)
        return KV_ERR_PARAM;
    FastHmac hmac;
    KvResult rv = hmac.Init(hashId, password, passwordLen);
    if (rv != KV_OK)
        return rv;
    const uint32_t h = hmac.DigestLen();
    uint8_t u[kMaxDigest], t[kMaxDigest];
    // Block numbers start at 1 and enter the MAC as four big-endian bytes. 32 bytes with SHA-1
    // take two blocks, of which 20 and 12 bytes are used.
    for (uint32_t index = 1, done = 0; rv == KV_OK && done < outLen; ++index) {
        const uint8_t be[4] = {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8),
                               uint8_t(index)};
        rv = hmac.Mac(salt, saltLen, be, 4, u);
        std::memcpy(t, u, h);
        for (uint32_t n = 1; rv == KV_OK && n < iterations; ++n) {
            // Feeds the previous result back in, in place; t collects the XOR of all of them,
            // beginning with the first.
            rv = hmac.Mac(u, h, nullptr, 0, u);
            for (uint32_t i = 0; i < h; ++i)
                t[i] ^= u[i];
        }
        const uint32_t take = outLen - done < h ? outLen - done : h;
        // Output is copied only for a block that was computed completely; after an error the loop
        // ends and rv is returned.
        if (rv == KV_OK)
            std::memcpy(out + done, t, take);
        done += take;
    }
    KvMemSafeClear(u, sizeof(u));
    KvMemSafeClear(t, sizeof(t));
    return rv;
}

// Hashes password and salt once and then rehashes the digest, so the output is a prefix of a
// single digest and can't be longer than that.
KvResult Pbkdf1(uint32_t hashId, const uint8_t *password, uint32_t passwordLen, const uint8_t *salt,
                uint32_t saltLen, uint32_t iterations, uint8_t *out, uint32_t outLen)
{
    uint32_t digest = 0;
    KvResult rv = KvHashGetParam(hashId, nullptr, nullptr, &digest);
    if (rv != KV_OK)
        return rv;
    if (outLen > digest || out == nullptr)
        return KV_ERR_PARAM;
    std::vector<uint8_t> ps;
    if (password != nullptr)
        ps.assign(password, password + passwordLen);
    if (salt != nullptr)
        ps.insert(ps.end(), salt, salt + saltLen);
    uint8_t t[kMaxDigest];
    // With neither password nor salt there is nothing to hash, which is reported as invalid data.
    if (ps.empty() || KvHashData(hashId, ps.data(), static_cast<uint32_t>(ps.size()), t) != digest)
        rv = KV_ERR_INVALID_DATA;
    // The first hash counts as iteration one, so this runs iterations - 1 times.
    for (uint32_t n = 1; rv == KV_OK && n < iterations; ++n)
        if (KvHashData(hashId, t, digest, t) != digest)
            rv = KV_ERR_GENERAL;
    if (rv == KV_OK)
        std::memcpy(out, t, outLen);
    Wipe(ps);
    KvMemSafeClear(t, sizeof(t));
    return rv;
}

// Chooses the scheme by the algorithm OID. PBES1 and PBES2 read the raw password and the PKCS#12
// schemes the BMP form, so a caller that doesn't know the scheme must fill in both.
KvResult DeriveKeyIv(const BlkBerNodeTag *alg, const Password &password, uint32_t maxIterations, KeyIv *out)
{
    if (alg == nullptr || alg->pChild == nullptr || out == nullptr)
        return KV_ERR_INVALID_DATA;
    char text[64];
    KvResult rv = KvDerOid2Str(alg->pChild, text, sizeof(text));
    if (rv != KV_OK)
        return rv;
    if (std::strcmp(text, kPbes2OidText) == 0)
        return DerivePbes2(alg, password, maxIterations, out);
    if (OidIs(text, kPbes1Oids, 2))
        return DerivePbes1(alg, password, maxIterations, out);
    if (OidIs(text, kPbes1Rc2Oids, 2)) {
        // PBES1 gives RC2 an 8-byte key used with 64 effective key bits.
        rv = DerivePbes1(alg, password, maxIterations, out);
        // Set after the derivation, because DerivePbes1 writes symm itself from the OID lookup.
        if (rv == KV_OK)
            out->symm = KV_SYMM_RC2_64;
        return rv;
    }
    // Whatever wasn't matched above is tried as a PKCS#12 scheme; for an OID that its lookup
    // rejects, that error is returned.
    return DerivePkcs12(alg, password, maxIterations, out);
}

} // namespace pbe
} // namespace kv

namespace {

using kv::pbe::KeyIv;

// Passes an earlier error through with the outputs untouched. Cipher and mode are written before
// the key is copied, so they may be set even if returning the key or IV then fails.
KvResult ReturnKeyIv(KvResult rv, const KeyIv &k, uint32_t *pu4Symm, uint32_t *pu4Mode, uint8_t *pu1Key,
                     uint32_t *pu4KeySize, uint8_t *pu1Iv, uint32_t *pu4IvSize)
{
    if (rv != KV_OK)
        return rv;
    *pu4Symm = k.symm;
    *pu4Mode = k.mode;
    rv = KvGetReturnData(k.key, k.keyLen, pu1Key, pu4KeySize);
    if (rv != KV_OK)
        return rv;
    return KvGetReturnData(k.iv, k.ivLen, pu1Iv, pu4IvSize);
}

// A null text leaves raw and rawLen at their defaults. As raw points into the caller's string,
// only bmp has to be wiped afterwards.
kv::pbe::Password TextPassword(const char *text)
{
    kv::pbe::Password pw;
    if (text != nullptr) {
        pw.raw = reinterpret_cast<const uint8_t *>(text);
        pw.rawLen = static_cast<uint32_t>(std::strlen(text));
    }
    pw.bmp = kv::pbe::BmpOfBytes(pw.raw, pw.rawLen);
    return pw;
}

// An OID that can't be converted counts as no match, so the caller can't tell it apart from a
// different OID.
bool IsOid(const BlkBerNodeTag *alg, const char *oid)
{
    char text[64];
    return alg != nullptr && alg->pChild != nullptr &&
           KvDerOid2Str(alg->pChild, text, sizeof(text)) == KV_OK && std::strcmp(text, oid) == 0;
}

} // namespace

extern "C" {

KvResult PKCS12_gen_key(const char *szPassword, uint32_t u4PwLen, const uint8_t *pu1Salt, uint32_t u4SaltLen,
                        uint32_t u4Id, uint32_t u4Iter, uint32_t u4HashId, uint8_t *pu1Out, uint32_t u4OutLen)
{
    if (pu1Out == nullptr || (pu1Salt == nullptr && u4SaltLen > 0))
        return KV_ERR_PARAM;
    uint32_t len = 0;
    // 0xFFFFFFFF stands for a zero-terminated password. A null password has length 0 whatever
    // u4PwLen says, which leads to an empty BMP form.
    if (szPassword != nullptr)
        len = u4PwLen == 0xFFFFFFFFu ? static_cast<uint32_t>(std::strlen(szPassword)) : u4PwLen;
    std::vector<uint8_t> bmp = kv::pbe::BmpOfBytes(reinterpret_cast<const uint8_t *>(szPassword), len);
    KvResult rv = kv::pbe::Pkcs12Kdf(bmp.data(), static_cast<uint32_t>(bmp.size()), pu1Salt, u4SaltLen, u4Id,
                                     u4Iter, u4HashId, pu1Out, u4OutLen);
    if (!bmp.empty())
        KvMemSafeClear(bmp.data(), static_cast<uint32_t>(bmp.size()));
    return rv;
}

KvResult KvPKCS12_PBE_keyivgen(const BlkBerNodeTag *pAlg, const char *szPassword, uint32_t *pu4Symm,
                               uint32_t *pu4Mode, uint8_t *pu1Key, uint32_t *pu4KeySize, uint8_t *pu1Iv,
                               uint32_t *pu4IvSize)
{
    if (pu4Symm == nullptr || pu4Mode == nullptr || pu4KeySize == nullptr || pu4IvSize == nullptr ||
        szPassword == nullptr)
        return KV_ERR_PARAM;
    // PBES2 is turned away here because KvPKCS5_v2_PBE_keyivgen handles it; the PBES1 schemes are
    // still accepted by DeriveKeyIv.
    if (pAlg == nullptr || pAlg->pChild == nullptr || IsOid(pAlg, kv::pbe::kPbes2OidText))
        return KV_ERR_INVALID_DATA;
    KeyIv k;
    kv::pbe::Password pw = TextPassword(szPassword);
    KvResult rv = kv::pbe::DeriveKeyIv(pAlg, pw, KV_P12_MAX_ITERATIONS, &k);
    // The password copy is no longer needed once the key exists, and it is wiped whether or not
    // the derivation worked.
    if (!pw.bmp.empty())
        KvMemSafeClear(pw.bmp.data(), static_cast<uint32_t>(pw.bmp.size()));
    return ReturnKeyIv(rv, k, pu4Symm, pu4Mode, pu1Key, pu4KeySize, pu1Iv, pu4IvSize);
}

KvResult KvPKCS5_v2_PBE_keyivgen(const BlkBerNodeTag *pAlg, const char *szPassword, uint32_t *pu4Symm,
                                 uint32_t *pu4Mode, uint8_t *pu1Key, uint32_t *pu4KeySize, uint8_t *pu1Iv,
                                 uint32_t *pu4IvSize)
{
    if (pu4Symm == nullptr || pu4Mode == nullptr || pu4KeySize == nullptr || pu4IvSize == nullptr)
        return KV_ERR_PARAM;
    if (pAlg == nullptr || pAlg->pChild == nullptr)
        return KV_ERR_INVALID_DATA;
    // The counterpart of the check in KvPKCS12_PBE_keyivgen: here PBES2 is the only scheme
    // accepted, and others give KV_ERR_NOT_SUPPORTED.
    if (!IsOid(pAlg, kv::pbe::kPbes2OidText))
        return KV_ERR_NOT_SUPPORTED;
    KeyIv k;
    // Unlike KvPKCS12_PBE_keyivgen this function has no null check for szPassword; TextPassword
    // turns null into an empty password.
    kv::pbe::Password pw = TextPassword(szPassword);
    KvResult rv = kv::pbe::DeriveKeyIv(pAlg, pw, KV_P12_MAX_ITERATIONS, &k);
    if (!pw.bmp.empty())
        KvMemSafeClear(pw.bmp.data(), static_cast<uint32_t>(pw.bmp.size()));
    // Copies the results out while k still exists; its destructor wipes the local key when the
    // function returns.
    return ReturnKeyIv(rv, k, pu4Symm, pu4Mode, pu1Key, pu4KeySize, pu1Iv, pu4IvSize);
}

} // extern "C"
