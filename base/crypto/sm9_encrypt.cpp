// SM9 public-key encryption (stream mode and SM4 block mode) and key
// encapsulation. Ciphertext layout: C1 (64) ‖ C3 (32) ‖ C2.
#include "crypto/sm9_scheme.h"

#include "crypto/sm9_ct.h"
#include "kvbase/kv_cipher.h"
#include "kvbase/kv_hash.h"

#include <cstring>
#include <new>
#include <vector>

namespace kv {
namespace sm9 {
namespace {

constexpr std::size_t kC1Size = 64;
constexpr std::size_t kC3Size = 32;
// 64 + 32 = 96 bytes, also the shortest ciphertext that KvSM9Dec accepts.
constexpr std::size_t kHeaderSize = kC1Size + kC3Size;
constexpr std::size_t kBlockKeySize = 16;
constexpr std::size_t kBlockSize = 16;

// The caller's choice of mode, checked once for both directions.
struct Mode {
    bool block; // SM4 (any non-zero mode) or the stream
    // Set only together with block, so code that tests cbc need not test block again.
    bool cbc;
    // Borrowed from the caller; null makes blockCipher start CBC from zeros.
    const std::uint8_t *iv;
    // Length of the MAC key, which follows K1 in the derived bytes.
    std::size_t k2Len;
};

// Turns the caller's integers into a Mode. Mode 0 with cbc 1 is still the stream, with cbc false;
// k1Len matters only in block mode. The result may be used only when true is returned.
bool readMode(std::int32_t mode, std::int32_t cbc, const std::uint8_t *iv, std::int32_t k1Len,
              std::int32_t k2Len, Mode &out)
{
    // Must come before the cast to size_t, which would turn -1 into a huge length.
    if (k2Len < 0)
        return false;
    out.block = mode != 0;
    out.cbc = out.block && cbc != 0;
    out.iv = iv;
    out.k2Len = static_cast<std::size_t>(k2Len);
    // The SM4 key is always 16 bytes; any other K1 length would be ignored.
    return !out.block || k1Len == static_cast<std::int32_t>(kBlockKeySize);
}

// Length of K1: the message length in stream mode, the SM4 key in block mode.
std::size_t k1Length(const Mode &mode, std::size_t c2Len) { return mode.block ? kBlockKeySize : c2Len; }

// Rejects lengths that the later casts and the key derivation could not carry. Block mode adds no
// padding, so a 20-byte message is refused while 32 bytes pass.
bool c2LengthFits(const Mode &mode, std::size_t c2Len)
{
    if (mode.block && c2Len % kBlockSize != 0)
        return false;
    std::size_t kdfLen = k1Length(mode, c2Len) + mode.k2Len;
    // The second bound keeps c2Len plus the 96-byte header within a positive int32_t, the type of
    // the ciphertext length.
    return kdfLen <= kMaxKdfLength && c2Len <= 0x7FFFFFFFu - kHeaderSize;
}

// C3 = SM3(Z ‖ C2 ‖ K2), Z being 16 zero bytes in CBC block mode.
void mac(const Mode &mode, const std::uint8_t *c2, std::size_t c2Len, const std::uint8_t *k2,
         std::uint8_t out[32])
{
    static const std::uint8_t zeros[kBlockSize] = {0};
    BlkSm3KdfCtxTag ctx;
    SM3_init(&ctx);
    if (mode.cbc)
        SM3_process(&ctx, zeros, sizeof zeros);
    // Empty parts are skipped, so the hash never gets a pointer that has no bytes behind it.
    if (c2Len != 0)
        SM3_process(&ctx, c2, static_cast<std::uint32_t>(c2Len));
    if (mode.k2Len != 0)
        SM3_process(&ctx, k2, static_cast<std::uint32_t>(mode.k2Len));
    SM3_done(&ctx, out);
    // The context has absorbed K2, so it is cleared like the key.
    wipe(&ctx, sizeof ctx);
}

// SM4 over whole blocks; CBC starts from the IV or from zeros.
bool blockCipher(const Mode &mode, const std::uint8_t *key, const std::uint8_t *in, std::size_t len,
                 std::uint8_t *out, bool decrypt)
{
    // An empty message may come with a null pointer and must not reach the cipher.
    if (len == 0)
        return true;
    static const std::uint8_t zeroIv[kBlockSize] = {0};
    const std::uint8_t *iv = mode.iv != nullptr ? mode.iv : zeroIv;
    std::uint64_t outLen = 0;
    return mrSM4EncDec(key, mode.cbc ? iv : nullptr, in, len, out, &outLen, mode.cbc ? 1 : 0,
                       decrypt ? 1 : 0) == 1;
}

// The session value w = e(Ppub-e, P2)^r, and C1 = [r]QB for a fresh r.
std::uint32_t senderSecret(std::uint8_t hid, const G1Affine &ppubE, const std::uint8_t *id, std::size_t idLen,
                           std::uint8_t c1[64], std::uint8_t w[384])
{
    // c1 and w are written only at the end, after the last step that can fail, so a caller has
    // nothing to wipe on error.
    Limbs h1;
    std::uint32_t status = hashIdentity(id, idLen, hid, h1);
    if (status != KV_SM9_OK)
        return status;
    G1 qb = identityPointG1(h1, ppubE);
    // Infinity only when H1 + ke ≡ 0 (mod N): no key exists for this identity.
    if (isInfinity(qb))
        return KV_SM9_ERR_MASTER_KEY;
    Fq12 g;
    // The pairing takes the G2 point first, the reverse of e(Ppub-e, P2) as written in the
    // formula.
    status = checkedPairing(params().p2, ppubE, g);
    if (status != KV_SM9_OK)
        return status;
    Limbs r;
    status = randomScalar(r);
    if (status != KV_SM9_OK)
        return status;
    // The recipient gets the same w from C1 and the user key alone: pairing C1 = [r]QB with deB
    // cancels the identity part and leaves g^r.
    g1ToBytes(multiply(qb, r), c1);
    fq12ToBytes(gtPow(g, r), w);
    // Anyone who learns r can recompute w from the public g, so it must not stay on the stack.
    wipe(&r, sizeof r);
    return KV_SM9_OK;
}

// The recipient's w' = e(C1, deB), deB given as the encoded user key; the
// decoded key is wiped on every path.
std::uint32_t recipientSecret(const G1Affine &c1, const std::uint8_t deB[128], std::uint8_t w[384])
{
    G2Affine key;
    // The full decoding is used, so a key outside the subgroup of order N is refused before it
    // enters the pairing.
    if (!g2FromBytes(deB, key)) {
        wipe(&key, sizeof key);
        return KV_SM9_ERR_USER_KEY;
    }
    Fq12 value;
    std::uint32_t status = checkedPairing(key, c1, value);
    // Wiped before the status is tested, so the failure path is covered too.
    wipe(&key, sizeof key);
    if (status != KV_SM9_OK)
        return status;
    fq12ToBytes(value, w);
    wipe(&value, sizeof value);
    return KV_SM9_OK;
}

// Only null is refused; an empty string passes as an identity of length 0.
bool validIdentity(const char *id) { return id != nullptr; }

const std::uint8_t *idBytes(const char *id) { return reinterpret_cast<const std::uint8_t *>(id); }

// Key material that is wiped when it goes out of scope.
struct SecretBuffer {
    std::vector<std::uint8_t> bytes;
    ~SecretBuffer() { wipe(bytes.data(), bytes.size()); }
    bool allocate(std::size_t n)
    {
        // The exception becomes a status here so that it does not leave through the extern "C"
        // functions.
        try {
            bytes.assign(n, 0);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }
};

// K = KDF(C1 ‖ w ‖ ID, length) into k; w is wiped on every path. K is
// refused as all zeros when its first `checked` bytes are.
std::uint32_t sessionKey(const std::uint8_t c1[64], std::uint8_t w[384], const char *id, std::size_t length,
                         std::size_t checked, SecretBuffer &k)
{
    if (!k.allocate(length)) {
        wipe(w, 384);
        return KV_SM9_ERR_MEMORY;
    }
    std::uint32_t status =
        deriveKey({{c1, kC1Size}, {w, 384}, {idBytes(id), std::strlen(id)}}, k.bytes.data(), k.bytes.size());
    // The derivation was the last use of w, so it is cleared before the status is looked at.
    wipe(w, 384);
    if (status != KV_SM9_OK)
        return status;
    // Encryption and decryption pass the length of K1 as checked, so K2 is not examined;
    // encapsulation passes the whole key.
    return allZero(k.bytes.data(), checked) ? KV_SM9_ERR_ZERO_KEY : KV_SM9_OK;
}

} // namespace
} // namespace sm9
} // namespace kv

using namespace kv::sm9;

extern "C" {

// Encrypts, then authenticates: senderSecret yields C1 and w, sessionKey turns them into K1 ‖ K2,
// K1 encrypts the message and K2 keys the MAC over the result. C must have room for msgLen + 96
// bytes.
KvResult KvSM9Enc(uint8_t hid, const uint8_t ppubE[64], const char *id, const uint8_t *msg, int32_t msgLen,
                  int32_t mode, int32_t cbc, const uint8_t *iv, int32_t k1Len, int32_t k2Len, uint8_t *C,
                  int32_t *cLen)
{
    Mode m;
    // readMode comes last in the chain, so m is filled in whenever execution passes this test.
    if (ppubE == nullptr || !validIdentity(id) || C == nullptr || cLen == nullptr || msgLen < 0 ||
        (msg == nullptr && msgLen != 0) || !readMode(mode, cbc, iv, k1Len, k2Len, m))
        return KV_SM9_ERR_ARGUMENT;
    std::size_t c2Len = static_cast<std::size_t>(msgLen);
    if (!c2LengthFits(m, c2Len))
        return KV_SM9_ERR_ARGUMENT;
    G1Affine pub;
    if (!g1FromBytes(ppubE, pub))
        return KV_SM9_ERR_MASTER_KEY;

    std::size_t idLen = std::strlen(id);
    std::uint8_t c1[kC1Size];
    std::uint8_t w[384];
    std::uint32_t status = senderSecret(hid, pub, idBytes(id), idLen, c1, w);
    if (status != KV_SM9_OK)
        return status;
    *cLen = static_cast<int32_t>(c2Len + kHeaderSize);

    std::size_t k1Len1 = k1Length(m, c2Len);
    SecretBuffer k;
    // K1 comes first and K2 starts at k1Len1. A 100-byte message with k2Len = 32 needs 132 bytes
    // in stream mode; a 32-byte message in block mode needs 16 + 32 = 48.
    status = sessionKey(c1, w, id, k1Len1 + m.k2Len, k1Len1, k);
    if (status != KV_SM9_OK)
        return status;

    std::uint8_t *c2 = C + kHeaderSize;
    if (m.block) {
        if (!blockCipher(m, k.bytes.data(), msg, c2Len, c2, false))
            return KV_SM9_ERR_ARGUMENT;
    } else {
        for (std::size_t i = 0; i < c2Len; ++i)
            c2[i] = msg[i] ^ k.bytes[i];
    }
    // Covers the ciphertext, not the message, so it has to follow the encryption.
    mac(m, c2, c2Len, k.bytes.data() + k1Len1, C + kC1Size);
    std::memcpy(C, c1, sizeof c1);
    return KV_SM9_OK;
}

// Mirrors KvSM9Enc, but checks the MAC before it decrypts. msg must not overlap C, because msg is
// cleared before C is read.
KvResult KvSM9Dec(const uint8_t deB[128], const char *id, const uint8_t *C, int32_t cLen, int32_t mode,
                  int32_t cbc, const uint8_t *iv, int32_t k1Len, int32_t k2Len, uint8_t *msg, int32_t *msgLen)
{
    Mode m;
    if (deB == nullptr || !validIdentity(id) || C == nullptr || msgLen == nullptr ||
        cLen < static_cast<int32_t>(kHeaderSize) || !readMode(mode, cbc, iv, k1Len, k2Len, m))
        return KV_SM9_ERR_ARGUMENT;
    // Cannot wrap: cLen was checked to be at least 96. A 96-byte input leaves an empty C2.
    std::size_t c2Len = static_cast<std::size_t>(cLen) - kHeaderSize;
    if ((msg == nullptr && c2Len != 0) || !c2LengthFits(m, c2Len))
        return KV_SM9_ERR_ARGUMENT;
    // Nothing but zeros reaches the caller unless the MAC matches.
    *msgLen = 0;
    if (c2Len != 0)
        std::memset(msg, 0, c2Len);

    G1Affine c1;
    if (!g1FromBytes(C, c1))
        return KV_SM9_ERR_C1;
    std::uint8_t w[384];
    std::uint32_t status = recipientSecret(c1, deB, w);
    if (status != KV_SM9_OK)
        return status;

    std::size_t k1Len1 = k1Length(m, c2Len);
    SecretBuffer k;
    // sessionKey reads only the first 64 bytes of C, which are C1, so the key depends on the same
    // encoding the sender hashed.
    status = sessionKey(C, w, id, k1Len1 + m.k2Len, k1Len1, k);
    if (status != KV_SM9_OK)
        return status;

    const std::uint8_t *c2 = C + kHeaderSize;
    std::uint8_t u[kC3Size];
    mac(m, c2, c2Len, k.bytes.data() + k1Len1, u);
    // Compared in constant time, so the running time does not show how many leading bytes of C3
    // match.
    if (!equalConstTime(u, C + kC1Size, kC3Size))
        return KV_SM9_ERR_MAC;

    if (m.block) {
        if (!blockCipher(m, k.bytes.data(), c2, c2Len, msg, true)) {
            // The cipher may have written part of the plaintext before it failed.
            std::memset(msg, 0, c2Len);
            return KV_SM9_ERR_ARGUMENT;
        }
    } else {
        for (std::size_t i = 0; i < c2Len; ++i)
            msg[i] = c2[i] ^ k.bytes[i];
    }
    *msgLen = static_cast<int32_t>(c2Len);
    return KV_SM9_OK;
}

// The sender half of KvSM9Enc without a message: the derived bytes are the result. C and K are
// written only after the key has been accepted.
KvResult KvSM9KeyEncap(uint8_t hid, const uint8_t ppubE[64], const char *id, int32_t keyLen, uint8_t C[64],
                       uint8_t *K)
{
    if (ppubE == nullptr || !validIdentity(id) || C == nullptr || keyLen < 0 ||
        static_cast<std::size_t>(keyLen) > kMaxKdfLength || (K == nullptr && keyLen != 0))
        return KV_SM9_ERR_ARGUMENT;
    G1Affine pub;
    if (!g1FromBytes(ppubE, pub))
        return KV_SM9_ERR_MASTER_KEY;
    std::size_t idLen = std::strlen(id);
    std::uint8_t c[kC1Size];
    std::uint8_t w[384];
    std::uint32_t status = senderSecret(hid, pub, idBytes(id), idLen, c, w);
    if (status != KV_SM9_OK)
        return status;
    SecretBuffer k;
    // There is no K2 here, so the whole key is tested for zeros.
    status = sessionKey(c, w, id, static_cast<std::size_t>(keyLen), static_cast<std::size_t>(keyLen), k);
    if (status != KV_SM9_OK)
        return status;
    std::memcpy(C, c, sizeof c);
    std::memcpy(K, k.bytes.data(), k.bytes.size());
    return KV_SM9_OK;
}

// No MAC is involved: a C that is a valid point but not the one sent yields another key and still
// KV_SM9_OK. Agreement on the key has to be confirmed by the caller's protocol.
KvResult KvSM9KeyDecap(const char *id, const uint8_t deB[128], const uint8_t C[64], int32_t keyLen,
                       uint8_t *K)
{
    if (!validIdentity(id) || deB == nullptr || C == nullptr || keyLen < 0 ||
        static_cast<std::size_t>(keyLen) > kMaxKdfLength || (K == nullptr && keyLen != 0))
        return KV_SM9_ERR_ARGUMENT;
    G1Affine c;
    if (!g1FromBytes(C, c))
        return KV_SM9_ERR_POINT;
    std::uint8_t w[384];
    std::uint32_t status = recipientSecret(c, deB, w);
    if (status != KV_SM9_OK)
        return status;
    SecretBuffer k;
    status = sessionKey(C, w, id, static_cast<std::size_t>(keyLen), static_cast<std::size_t>(keyLen), k);
    if (status != KV_SM9_OK)
        return status;
    std::memcpy(K, k.bytes.data(), k.bytes.size());
    return KV_SM9_OK;
}

} // extern "C"
