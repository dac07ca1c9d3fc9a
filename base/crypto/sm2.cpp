// SM2 on the recommended curve: identity digest Z, keys, signatures,
// encryption in both ciphertext layouts and in parts, decryption.
#include "crypto/ec_ct.h"
#include "crypto/ecc_context.h"
#include "crypto/sm2_core.h"

#include "kvbase/kv_alg.h"
#include "kvbase/kv_common.h"
#include "kvbase/kv_hash.h"

#include <cstring>
#include <new>
#include <vector>

namespace kv::crypto {

// Implements SM2 over byte-string keys: identity digests, key pairs, signatures, and encryption in
// one call or in parts. The extern "C" functions check their arguments and pass them, with the
// shared group, to the code that does the curve work. Both forms of encryption run through
// EncryptPart, which writes C1 || C2 || C3; decryption works on C1 || C3 || C2, and the other
// layout is reached by moving bytes. For encryption in parts, the caller's state carries the
// shared secret, the key stream counter and the running hash from call to call.
const char kSm2DefaultId[17] = "1234567812345678";

const EcGroup &Sm2Group() { return *BuiltInGroup(KV_ASYM_SM2); }

KvResult Sm2Za(const EcGroup &group, const char *id, const uint8_t *x, const uint8_t *y, uint8_t *z)
{
    if (!x || !y || !z)
        return KV_ERR_PARAM;
    std::vector<uint8_t> point(2 * group.len);
    memcpy(point.data(), x, group.len);
    memcpy(point.data() + group.len, y, group.len);
    KvResult rc = group.checkPoint(point.data());
    if (rc != KV_OK)
        return rc;
    if (!id || !*id)
        id = kSm2DefaultId;
    size_t idLen = strlen(id);
    // 8191 bytes give 65528 bits, which still fits; 8192 would give 65536 and wrap to zero in the
    // two length bytes.
    if (idLen > 0x1FFF)
        return KV_ERR_PARAM; // ENTL holds the length in bits in 16 bits
    uint8_t entl[2] = {static_cast<uint8_t>((idLen * 8) >> 8), static_cast<uint8_t>(idLen * 8)};
    BlkSm3CtxTag sm3;
    mrSm3_Init(&sm3);
    mrSm3_Update(&sm3, entl, 2);
    mrSm3_Update(&sm3, reinterpret_cast<const uint8_t *>(id), idLen);
    for (const std::vector<uint8_t> *number : {&group.a, &group.b, &group.gx, &group.gy})
        mrSm3_Update(&sm3, number->data(), number->size());
    mrSm3_Update(&sm3, point.data(), point.size());
    mrSm3_Final(&sm3, z);
    return KV_OK;
}

namespace {

constexpr uint32_t kLen = 32;
constexpr uint32_t kOverhead = KV_SM2_CIPHER_OVERHEAD;
// A key stream of all zeros has probability 2^-256 per byte block; the
// bound only stops a broken random source from looping.
constexpr int kMaxEncryptDraws = 16;

// Heap buffer for message-sized data: allocation failure is a result, not
// an exception, and the contents are wiped on release.
class Buffer {
public:
    // A size of 0 still allocates one byte, so a null pointer means only that allocation failed.
    explicit Buffer(size_t size) : data_(new (std::nothrow) uint8_t[size ? size : 1]), size_(size) {}
    ~Buffer()
    {
        if (data_) {
            // The cast loses nothing below 2^32 bytes, a bound that the length checks in
            // KvSm2EncWithMode and KvSm2EncEx keep to.
            KvMemSafeClear(data_, static_cast<uint32_t>(size_));
            delete[] data_;
        }
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    bool ok() const { return data_ != nullptr; }
    uint8_t *data() { return data_; }
    uint8_t &operator[](size_t i) { return data_[i]; }

private:
    uint8_t *data_;
    size_t size_;
};

// Reads every byte whatever it finds, so the time taken does not show where the first nonzero byte
// is. For n = 0 the answer is true, which is why EncryptPart leaves its draw loop before asking
// when the part is empty.
bool AllZero(const uint8_t *p, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc |= p[i];
    return Declassify(acc) == 0;
}

// Constant-time equality of two byte strings.
bool SameBytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc |= a[i] ^ b[i];
    return Declassify(acc) == 0;
}

void JoinPoint(uint8_t *point, const uint8_t *x, const uint8_t *y)
{
    memcpy(point, x, kLen);
    memcpy(point + kLen, y, kLen);
}

// Output size of one call of the multi-part encryption.
uint64_t PartOutputSize(bool started, bool final, uint32_t partLen)
{
    // Summed in 64 bits so that a large part cannot wrap; KvSm2EncEx then rejects totals over 32
    // bits. A 64-byte part that is both first and last gives 64 + 64 + 32 = 160; a middle one
    // gives 64.
    uint64_t size = partLen;
    if (!started)
        size += 2 * kLen;
    if (final)
        size += kLen;
    return size;
}

// Encrypts one part into out (which holds PartOutputSize bytes). For a
// first part the peer's point must pass the full check and the key stream
// of that part is tested for zeros before anything is written.
KvResult EncryptPart(const EcGroup &group, const uint8_t *peer, bool final, BlkSm2EncCtxTag *state,
                     const uint8_t *part, uint32_t partLen, uint8_t *out)
{
    Buffer stream(partLen);
    if (!stream.ok())
        return KV_ERR_NO_MEMORY;
    uint8_t *cursor = out;
    if (!state->started) {
        KvResult rc = group.checkPoint(peer);
        if (rc != KV_OK)
            return rc;
        uint8_t c1[2 * kLen];
        for (int draw = 0;; ++draw) {
            if (draw == kMaxEncryptDraws)
                return KV_ERR_RANDOM;
            rc = group.ephemeral(peer, c1, state->shared);
            if (rc != KV_OK)
                return rc;
            if (partLen == 0)
                break;
            if (mrSm3_KDF(state->shared, 2 * kLen, 1, partLen, stream.data()) != 0)
                return KV_ERR_NO_MEMORY;
            if (!AllZero(stream.data(), partLen))
                break;
        }
        state->started = 1;
        state->counter = 1;
        mrSm3_Init(&state->hashState);
        // C3 is the hash of shared x, message and shared y. The x half goes in now and the y half
        // only after the last part, which is why the shared point stays in the state between
        // calls.
        mrSm3_Update(&state->hashState, state->shared, kLen);
        memcpy(cursor, c1, sizeof(c1));
        cursor += sizeof(c1);
    } else if (partLen != 0) {
        if (mrSm3_KDF(state->shared, 2 * kLen, state->counter, partLen, stream.data()) != 0)
            return KV_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < partLen; ++i)
        cursor[i] = part[i] ^ stream[i];
    cursor += partLen;
    // Each counter value yields 32 bytes of key stream, so a 64-byte first part moves the counter
    // from 1 to 3. Parts before the last are multiples of 64, which makes the division exact; a
    // repeated counter would reuse key stream.
    state->counter += partLen / kLen;
    // Hashes the plaintext after out has been written, so out must not overlap part; both callers
    // pass a separate buffer.
    mrSm3_Update(&state->hashState, part, partLen);
    if (final) {
        mrSm3_Update(&state->hashState, state->shared + kLen, kLen);
        mrSm3_Final(&state->hashState, cursor);
        // The message is done: nothing of the shared secret stays behind.
        KvMemSafeClear(state, sizeof(*state));
    }
    return KV_OK;
}

} // namespace

// One-part encryption, C1 || C2 || C3 (mode 1) or C1 || C3 || C2 (mode 2).
KvResult Sm2EncryptMessage(const EcGroup &group, const uint8_t *peer, const uint8_t *msg, uint32_t msgLen,
                           uint32_t mode, uint8_t *out)
{
    BlkSm2EncCtxTag state;
    // An all-zero state counts as not started, so the single call below acts as first and last
    // part at once.
    memset(&state, 0, sizeof(state));
    Buffer c(static_cast<size_t>(msgLen) + kOverhead);
    if (!c.ok())
        return KV_ERR_NO_MEMORY;
    KvResult rc = EncryptPart(group, peer, true, &state, msg, msgLen, c.data());
    if (rc != KV_OK)
        return rc;
    // For a 10-byte message C3 moves from offset 74 to 64 and C2 from 64 to 96.
    if (mode == KV_SM2_MODE_C1C3C2) {
        memcpy(out, c.data(), 2 * kLen);
        memcpy(out + 2 * kLen, c.data() + 2 * kLen + msgLen, kLen);
        memcpy(out + kOverhead, c.data() + 2 * kLen, msgLen);
    } else {
        memcpy(out, c.data(), static_cast<size_t>(msgLen) + kOverhead);
    }
    return KV_OK;
}

// Decryption of a mode-2 ciphertext of n > 96 bytes into out (n - 96 bytes).
KvResult Sm2DecryptC1C3C2(const EcGroup &group, const uint8_t *d, const uint8_t *cipher, uint32_t n,
                          uint8_t *out)
{
    // Requires n above 96, which KvSm2DecWithMode checks; a smaller n would wrap around.
    uint32_t msgLen = n - kOverhead;
    uint8_t shared[2 * kLen];
    KvResult rc = group.mul(d, cipher, shared); // KV_ERR_INVALID_DATA for a C1 off the curve
    if (rc != KV_OK)
        return rc;
    Buffer m(msgLen);
    if (!m.ok()) {
        rc = KV_ERR_NO_MEMORY;
    } else if (mrSm3_KDF(shared, sizeof(shared), 1, msgLen, m.data()) != 0) {
        rc = KV_ERR_NO_MEMORY;
    } else if (AllZero(m.data(), msgLen)) {
        // A key stream of zeros would mean that C2 is the message itself. Encryption in one call
        // draws again in that case, so such input is treated as malformed.
        rc = KV_ERR_INVALID_DATA;
    } else {
        const uint8_t *c2 = cipher + kOverhead;
        for (uint32_t i = 0; i < msgLen; ++i)
            m[i] ^= c2[i];
        uint8_t u[32];
        BlkSm3CtxTag sm3;
        mrSm3_Init(&sm3);
        mrSm3_Update(&sm3, shared, kLen);
        mrSm3_Update(&sm3, m.data(), msgLen);
        mrSm3_Update(&sm3, shared + kLen, kLen);
        mrSm3_Final(&sm3, u);
        // The plaintext leaves the private buffer only after the recomputed hash equals C3, so an
        // altered ciphertext or a wrong key leaves out untouched.
        if (SameBytes(u, cipher + 2 * kLen, kLen))
            memcpy(out, m.data(), msgLen);
        else
            rc = KV_ERR_INVALID_DATA;
        KvMemSafeClear(&sm3, sizeof(sm3));
    }
    // The failures after the multiplication set rc instead of returning, so they reach this wipe
    // too.
    KvMemSafeClear(shared, sizeof(shared));
    return rc;
}

} // namespace kv::crypto

using namespace kv::crypto;

extern "C" {

KvResult KvSm2GetZa(const char *id, const uint8_t *x, const uint8_t *y, uint8_t *z)
{
    if (!x || !y || !z)
        return KV_ERR_PARAM;
    return Sm2Za(Sm2Group(), id, x, y, z);
}

KvResult KvSm2GenKey(uint8_t *d, uint8_t *x, uint8_t *y)
{
    if (!d || !x || !y)
        return KV_ERR_PARAM;
    uint8_t secret[kLen], point[2 * kLen];
    KvResult rc = Sm2Group().genKey(secret, point, SignRule::Sm2);
    if (rc == KV_OK) {
        memcpy(d, secret, kLen);
        memcpy(x, point, kLen);
        memcpy(y, point + kLen, kLen);
    }
    KvMemSafeClear(secret, sizeof(secret));
    return rc;
}

KvResult KvSm2ExportPubKey(const uint8_t *d, uint8_t *x, uint8_t *y)
{
    if (!d || !x || !y)
        return KV_ERR_PARAM;
    uint8_t point[2 * kLen];
    KvResult rc = Sm2Group().mulBase(d, point);
    if (rc == KV_OK) {
        memcpy(x, point, kLen);
        memcpy(y, point + kLen, kLen);
    }
    return rc;
}

KvResult KvSm2Sign(const uint8_t *d, const uint8_t *e, uint8_t *r, uint8_t *s)
{
    if (!d || !e || !r || !s)
        return KV_ERR_PARAM;
    uint8_t rs[2 * kLen];
    KvResult rc = Sm2Group().sign(d, e, rs, SignRule::Sm2);
    if (rc == KV_OK) {
        memcpy(r, rs, kLen);
        memcpy(s, rs + kLen, kLen);
    }
    return rc;
}

KvResult KvSm2Verify(const uint8_t *x, const uint8_t *y, const uint8_t *e, const uint8_t *r, const uint8_t *s)
{
    if (!x || !y || !e || !r || !s)
        return KV_ERR_PARAM;
    uint8_t point[2 * kLen], rs[2 * kLen];
    JoinPoint(point, x, y);
    JoinPoint(rs, r, s);
    return Sm2Group().verify(point, e, rs, SignRule::Sm2);
}

KvResult KvSm2SignMsg(const uint8_t *d, const uint8_t *msg, uint32_t msgLen, uint8_t *signature,
                      uint32_t *signatureLen)
{
    // The value in signatureLen is only written, never read as a capacity, so signature must have
    // room for 64 bytes.
    if (!d || !msg || msgLen == 0 || !signature || !signatureLen)
        return KV_ERR_PARAM;
    const EcGroup &group = Sm2Group();
    uint8_t point[2 * kLen], e[kLen];
    KvResult rc = group.mulBase(d, point);
    DeclassifyBytes(point, sizeof(point)); // the public key
    if (rc == KV_OK)
        rc = EccGenSignData(group, KV_HASH_SM3, point, point + kLen, msg, msgLen, e);
    if (rc == KV_OK)
        rc = group.sign(d, e, signature, SignRule::Sm2);
    if (rc == KV_OK)
        *signatureLen = 2 * kLen;
    return rc;
}

uint32_t KvSm3Hash(uint32_t mode, const BlkAsymKeyTag *key, const uint8_t *data, uint32_t len,
                   uint8_t *digest)
{
    if (!data || len == 0 || !digest)
        return 0;
    BlkSm3CtxTag sm3;
    mrSm3_Init(&sm3);
    // Mode 1 puts Z for the default identity before the data, the form that SM2 signs; any other
    // mode hashes the data alone and ignores key. A return value of 0 reports failure.
    if (mode == 1) {
        if (!key || key->algorithm != KV_ASYM_SM2 || key->byteLen != kLen)
            return 0;
        uint8_t z[32];
        if (KvSm2GetZa(nullptr, key->body.sm2.x, key->body.sm2.y, z) != KV_OK)
            return 0;
        mrSm3_Update(&sm3, z, sizeof(z));
    }
    mrSm3_Update(&sm3, data, len);
    mrSm3_Final(&sm3, digest);
    return 32;
}

KvResult KvSm2EncWithMode(const uint8_t *x, const uint8_t *y, const uint8_t *msg, uint32_t msgLen,
                          uint8_t *out, uint32_t *outLen, uint32_t mode)
{
    if (!x || !y || !msg || msgLen == 0 || !outLen)
        return KV_ERR_PARAM;
    if (mode != KV_SM2_MODE_C1C2C3 && mode != KV_SM2_MODE_C1C3C2)
        return KV_ERR_PARAM;
    // Keeps the addition below from wrapping: the longest message allowed is 2^32 - 97 bytes.
    if (msgLen > 0xFFFFFFFFu - kOverhead)
        return KV_ERR_PARAM;
    uint32_t needed = msgLen + kOverhead;
    if (!out) {
        *outLen = needed;
        return KV_OK;
    }
    if (*outLen < needed) {
        *outLen = needed;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    uint8_t peer[2 * kLen];
    JoinPoint(peer, x, y);
    KvResult rc = Sm2EncryptMessage(Sm2Group(), peer, msg, msgLen, mode, out);
    if (rc == KV_OK)
        *outLen = needed;
    return rc;
}

KvResult KvSm2Enc(const uint8_t *x, const uint8_t *y, const uint8_t *msg, uint32_t msgLen, uint8_t *out,
                  uint32_t *outLen)
{
    return KvSm2EncWithMode(x, y, msg, msgLen, out, outLen, KV_SM2_MODE_C1C3C2);
}

KvResult KvSm2DecWithMode(const uint8_t *d, const uint8_t *cipher, uint32_t cipherLen, uint8_t *out,
                          uint32_t *outLen, uint32_t mode)
{
    // Rejecting fewer than 96 bytes keeps the subtraction below from wrapping. Exactly 96 passes
    // as a size query, with the answer 0, but an actual decryption refuses it further down.
    if (!d || !cipher || !outLen || cipherLen < kOverhead)
        return KV_ERR_PARAM;
    if (mode != KV_SM2_MODE_C1C2C3 && mode != KV_SM2_MODE_C1C3C2)
        return KV_ERR_PARAM;
    uint32_t needed = cipherLen - kOverhead;
    if (!out) {
        *outLen = needed;
        return KV_OK;
    }
    if (cipherLen == kOverhead)
        return KV_ERR_PARAM;
    if (*outLen < needed) {
        *outLen = needed;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    KvResult rc;
    if (mode == KV_SM2_MODE_C1C2C3) {
        // Sm2DecryptC1C3C2 takes one layout, so the input is rearranged in a copy. With 106 bytes,
        // C3 moves from offset 74 to 64 and the 10 bytes of C2 from 64 to 96.
        Buffer reordered(cipherLen);
        if (!reordered.ok())
            return KV_ERR_NO_MEMORY;
        memcpy(reordered.data(), cipher, 2 * kLen);
        memcpy(reordered.data() + 2 * kLen, cipher + cipherLen - kLen, kLen);
        memcpy(reordered.data() + kOverhead, cipher + 2 * kLen, needed);
        rc = Sm2DecryptC1C3C2(Sm2Group(), d, reordered.data(), cipherLen, out);
    } else {
        rc = Sm2DecryptC1C3C2(Sm2Group(), d, cipher, cipherLen, out);
    }
    if (rc == KV_OK)
        *outLen = needed;
    return rc;
}

KvResult KvSm2Dec(const uint8_t *d, const uint8_t *cipher, uint32_t cipherLen, uint8_t *out, uint32_t *outLen)
{
    if (!outLen)
        return KV_ERR_PARAM;
    // KvSm2DecWithMode uses outLen for input and output, so the caller's capacity is kept for the
    // second try. A wrong layout shows up as a failed C3 comparison; other errors, such as a null
    // d, also lead to the second try, whose result is returned.
    uint32_t capacity = *outLen;
    KvResult rc = KvSm2DecWithMode(d, cipher, cipherLen, out, outLen, KV_SM2_MODE_C1C3C2);
    // Both layouts have the same length, so a short buffer is final.
    if (rc == KV_OK || rc == KV_ERR_BUFFER_TOO_SMALL)
        return rc;
    *outLen = capacity;
    return KvSm2DecWithMode(d, cipher, cipherLen, out, outLen, KV_SM2_MODE_C1C2C3);
}

// Encrypts a message over several calls. The started field must be 0 before the first call, and
// later calls pass the same state on. The peer's x and y are required each time but are used only
// for the first part.
KvResult KvSm2EncEx(const uint8_t *x, const uint8_t *y, uint32_t final, BlkSm2EncCtxTag *state,
                    const uint8_t *part, uint32_t partLen, uint8_t *out, uint32_t *outLen)
{
    if (!x || !y || !state || !outLen)
        return KV_ERR_PARAM;
    // Only the value 1 ends the message; any other value means that more parts follow.
    bool isFinal = final == 1;
    if (!isFinal && (!part || partLen == 0 || partLen % 64 != 0))
        return KV_ERR_PARAM;
    if (partLen != 0 && !part)
        return KV_ERR_PARAM;
    // A message of no bytes at all has nothing to protect.
    if (isFinal && partLen == 0 && !state->started)
        return KV_ERR_PARAM;
    uint64_t size = PartOutputSize(state->started != 0, isFinal, partLen);
    if (size > 0xFFFFFFFFu)
        return KV_ERR_PARAM;
    // A size query or a short buffer returns before the state is touched, so the same part can be
    // sent again with enough room.
    if (!out) {
        *outLen = static_cast<uint32_t>(size);
        return KV_OK;
    }
    if (*outLen < size) {
        *outLen = static_cast<uint32_t>(size);
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    uint8_t peer[2 * kLen];
    JoinPoint(peer, x, y);
    // Work on a copy so that a failed part leaves the caller's state as it was.
    BlkSm2EncCtxTag work = *state;
    // The output goes to a private buffer first, so a failed part writes nothing to out, and out
    // may overlap part.
    Buffer produced(static_cast<size_t>(size));
    if (!produced.ok())
        return KV_ERR_NO_MEMORY;
    KvResult rc = EncryptPart(Sm2Group(), peer, isFinal, &work, part, partLen, produced.data());
    if (rc == KV_OK) {
        memcpy(out, produced.data(), static_cast<size_t>(size));
        *outLen = static_cast<uint32_t>(size);
        *state = work;
    }
    // After a final part EncryptPart has cleared the copy, so the caller's state no longer holds
    // the secret either. For other parts the copy still contains the shared point and has to be
    // wiped here.
    KvMemSafeClear(&work, sizeof(work));
    return rc;
}

} // extern "C"
