// Curve contexts and the exported curve operations.
#include "crypto/ecc_context.h"

#include "crypto/ec_ct.h"
#include "crypto/sm2_core.h"

#include "kvbase/kv_alg.h"
#include "kvbase/kv_common.h"
#include "kvbase/kv_hash.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

using kv::crypto::EcGroup;

namespace {

// Implements the C-callable curve interface on top of EcGroup: a handle is a BlkEccCtxTag whose
// group pointer leads either to a shared built-in group or to one the context owns. The exported
// calls check their pointers and lengths, then hand the arithmetic to that group. Message signing
// and verification first turn the message into an L-byte digest through EccGenSignData, so both
// sides must reach the same digest. Encryption splits on the context's curve number, with SM2
// going to the SM2 message cipher and the other curves to EC ElGamal on points. A handle comes
// from one of the two init calls and ends with KvEccRelease.
const char kHexDigits[] = "0123456789ABCDEF";

// Number as exactly 2L upper-case digits and a NUL into a text field.
KvResult WriteHex(const std::vector<uint8_t> &number, char *text, size_t capacity)
{
    // Refuses before writing a digit, so a failure leaves the text as it was. A 257-character
    // field takes at most 128 bytes: 2·128 digits and the NUL.
    if (capacity < 2 * number.size() + 1 || number.size() > 512)
        return KV_ERR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < number.size(); ++i) {
        // High half first: 0x3C becomes '3' then 'C'. Leading zero bytes are written too, which
        // keeps the text at exactly 2L digits.
        text[2 * i] = kHexDigits[number[i] >> 4];
        text[2 * i + 1] = kHexDigits[number[i] & 15];
    }
    text[2 * number.size()] = '\0';
    return KV_OK;
}

// Copies a text of at most capacity - 1 characters, cutting longer ones.
void CopyName(char *dst, size_t capacity, const char *src)
{
    // The search stops at capacity - 1, so src needs no NUL within that range and one byte is left
    // for the terminator. A capacity of 0 would wrap here; callers pass the size of a real array.
    size_t n = strnlen(src, capacity - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The built-in row that equals the record (name not compared), if any.
uint32_t MatchBuiltIn(const BlkEccCurveTag &curve)
{
    // The numbers are compared as text, so letter case does not matter but a different count of
    // leading zeros does. strcasecmp reads up to the NUL, so the caller must have run TextFits on
    // all six fields first. Empty slots in the table are null and are skipped.
    for (const kv::crypto::BlkEccCurveDefTag *row : kv::crypto::gs_pblkEccCurve) {
        if (!row || row->bytes != curve.bytes || row->bits != curve.bits ||
            row->fieldType != curve.fieldType || row->cofactor != curve.cofactor)
            continue;
        if (!strcasecmp(row->p, curve.p) && !strcasecmp(row->a, curve.a) && !strcasecmp(row->b, curve.b) &&
            !strcasecmp(row->gx, curve.gx) && !strcasecmp(row->gy, curve.gy) && !strcasecmp(row->n, curve.n))
            return row->curveId;
    }
    // Zero means no match; the caller then builds an explicit group.
    return 0;
}

// True if the text ends inside its field, which lets later string calls run without a bound.
bool TextFits(const char *text, size_t field) { return memchr(text, '\0', field) != nullptr; }

} // namespace

extern "C" {

KvResult KvEccInit(uint32_t curveId, KvEccHandle *handle)
{
    if (!handle)
        return KV_ERR_PARAM;
    const EcGroup *group = kv::crypto::BuiltInGroup(curveId);
    if (!group)
        return KV_ERR_NOT_SUPPORTED;
    BlkEccCtxTag *ctx = new (std::nothrow) BlkEccCtxTag;
    if (!ctx)
        return KV_ERR_NO_MEMORY;
    // The group is borrowed and owned stays empty, so releasing this context leaves the shared
    // group alone.
    ctx->group = group;
    ctx->curveId = curveId;
    ctx->name = group->name;
    *handle = ctx;
    return KV_OK;
}

// Builds a context from a caller's record, reusing the built-in group when the record equals a
// table row and validating a new group otherwise. The handle is written on success alone.
KvResult KvEccInitWithCurve(const BlkEccCurveTag *curve, KvEccHandle *handle)
{
    if (!curve || !handle || curve->curveId != 0)
        return KV_ERR_PARAM;
    uint32_t len = curve->bytes;
    // The byte length must be exactly the bit length rounded up: 521 bits need 66 bytes, since
    // (521 + 7) / 8 = 66. This also refuses a bit length of 0.
    if (len < 1 || len > 256 || len != (curve->bits + 7u) / 8u ||
        (curve->fieldType != 1 && curve->fieldType != 2))
        return KV_ERR_PARAM;
    const char *texts[6] = {curve->p, curve->a, curve->b, curve->gx, curve->gy, curve->n};
    const size_t fields[6] = {257, 257, 257, 257, 257, 513};
    std::vector<uint8_t> numbers[6];
    // Parsing comes before the binary-field refusal, so malformed numbers give KV_ERR_INVALID_DATA
    // for either field type.
    for (int i = 0; i < 6; ++i)
        if (!TextFits(texts[i], fields[i]) || !kv::crypto::ParseCurveHex(texts[i], len, numbers[i]))
            return KV_ERR_INVALID_DATA;
    if (curve->fieldType == 2)
        return KV_ERR_NOT_SUPPORTED; // binary fields are refused

    BlkEccCtxTag *ctx = new (std::nothrow) BlkEccCtxTag;
    if (!ctx)
        return KV_ERR_NO_MEMORY;
    char name[65];
    // A name without a NUL in its field is replaced rather than refused, as the name plays no part
    // in the arithmetic.
    CopyName(name, sizeof(name), TextFits(curve->name, sizeof(curve->name)) ? curve->name : "");
    ctx->name = name;
    uint32_t match = MatchBuiltIn(*curve);
    if (match != 0) {
        // A matching record behaves like KvEccInit with that number, including the signature rule,
        // but keeps the caller's name in the context.
        ctx->group = kv::crypto::BuiltInGroup(match);
        ctx->curveId = match;
    } else {
        KvResult rc = kv::crypto::MakeExplicitGroup(len, curve->bits, curve->fieldType, curve->cofactor,
                                                    numbers, ctx->owned);
        if (rc != KV_OK) {
            delete ctx;
            return rc;
        }
        ctx->owned->name = name;
        // The number is set on both the group and the context because they have different readers:
        // RuleOf looks at the group, mrEccEncrypt and mrEccDecrypt at the context.
        ctx->owned->curveId = KV_ECC_CURVE_EXPLICIT;
        ctx->group = ctx->owned.get();
        ctx->curveId = KV_ECC_CURVE_EXPLICIT;
    }
    *handle = ctx;
    return KV_OK;
}

KvResult KvEccRelease(KvEccHandle *handle)
{
    if (handle) {
        // Deleting the context also frees an owned group through its unique_ptr. A null handle
        // value is harmless, and clearing the caller's variable makes a second call with it a
        // no-op; other copies of the handle are left dangling.
        delete *handle;
        *handle = nullptr;
    }
    return KV_OK;
}

KvResult KvEccGetCurveParam(KvEccHandle handle, uint32_t *curveId, BlkEccCurveTag *curve)
{
    if (!handle || !handle->group)
        return KV_ERR_PARAM;
    const EcGroup &g = *handle->group;
    if (curve) {
        // The record is built locally and copied at the end, so a failed conversion leaves both
        // outputs unwritten.
        BlkEccCurveTag out;
        memset(&out, 0, sizeof(out));
        // KvEccInitWithCurve requires 0 here, so the record can be passed back to it; the real
        // number goes out through curveId.
        out.curveId = 0;
        out.bits = g.bits;
        out.bytes = static_cast<uint16_t>(g.len);
        out.fieldType = g.fieldType;
        const std::vector<uint8_t> *numbers[6] = {&g.p, &g.a, &g.b, &g.gx, &g.gy, &g.n};
        char *texts[6] = {out.p, out.a, out.b, out.gx, out.gy, out.n};
        const size_t fields[6] = {257, 257, 257, 257, 257, 513};
        for (int i = 0; i < 6; ++i) {
            KvResult rc = WriteHex(*numbers[i], texts[i], fields[i]);
            if (rc != KV_OK)
                return rc;
        }
        out.cofactor = g.cofactor;
        CopyName(out.name, sizeof(out.name), handle->name.c_str());
        *curve = out;
    }
    if (curveId)
        *curveId = handle->curveId;
    return KV_OK;
}

uint32_t KvEccGetModLen(uint32_t curveId)
{
    const kv::crypto::BlkEccCurveDefTag *row = kv::crypto::FindCurveDef(curveId);
    return row ? row->bytes : 0;
}

uint32_t KvEccGetModBitLen(uint32_t curveId)
{
    const kv::crypto::BlkEccCurveDefTag *row = kv::crypto::FindCurveDef(curveId);
    return row ? row->bits : 0;
}

uint32_t KvEccGetFieldLen(uint32_t curveId)
{
    const kv::crypto::BlkEccCurveDefTag *row = kv::crypto::FindCurveDef(curveId);
    if (!row)
        return 0;
    // p is written in the table length; its leading zero bytes are not field bytes.
    uint32_t len = row->bytes;
    // Each step drops one zero byte, that is, two digits. With 4 table bytes and p = "0000FFFB",
    // two pairs are dropped and the result is 2. Stopping at 1 keeps the scan inside the number.
    for (const char *digit = row->p; len > 1 && digit[0] == '0' && digit[1] == '0'; digit += 2)
        --len;
    return len;
}

KvResult KvEccGenKey(KvEccHandle handle, uint8_t *d, uint8_t *point)
{
    if (!handle || !handle->group || !d || !point)
        return KV_ERR_PARAM;
    // The rule matters because SM2 signing inverts 1 + d, which is impossible for d = n - 1, so
    // SM2 keys stop one lower.
    return handle->group->genKey(d, point, kv::crypto::RuleOf(*handle->group));
}

KvResult KvEccGetPubKey(KvEccHandle handle, const uint8_t *d, uint8_t *point)
{
    if (!handle || !handle->group || !d || !point)
        return KV_ERR_PARAM;
    const EcGroup &g = *handle->group;
    // The point is computed in a local buffer, so the caller's is written on success alone. A
    // scalar that is a multiple of n gives infinity and so KV_ERR_INVALID_DATA.
    std::vector<uint8_t> q(2 * g.len);
    KvResult rc = g.mulBase(d, q.data());
    // Points made from G by a reduced scalar are in the group; explicit
    // curves still get the full check.
    if (rc == KV_OK && !g.builtIn)
        rc = g.checkPoint(q.data());
    if (rc == KV_OK)
        memcpy(point, q.data(), q.size());
    return rc;
}

KvResult KvEccSign(KvEccHandle handle, const uint8_t *d, const uint8_t *e, uint8_t *signature)
{
    if (!handle || !handle->group || !d || !e || !signature)
        return KV_ERR_PARAM;
    return handle->group->sign(d, e, signature, kv::crypto::RuleOf(*handle->group));
}

// No lengths are passed: the caller must supply 2L bytes of point, L bytes of digest and 2L bytes
// of signature.
KvResult KvEccVerify(KvEccHandle handle, const uint8_t *point, const uint8_t *e, const uint8_t *signature)
{
    if (!handle || !handle->group || !point || !e || !signature)
        return KV_ERR_PARAM;
    return handle->group->verify(point, e, signature, kv::crypto::RuleOf(*handle->group));
}

KvResult KvEccPointAdd(KvEccHandle handle, const uint8_t *p, const uint8_t *q, uint8_t *out)
{
    if (!handle || !handle->group || !p || !q || !out)
        return KV_ERR_PARAM;
    return handle->group->add(p, q, out);
}

KvResult KvEccPointMul(KvEccHandle handle, const uint8_t *k, const uint8_t *p, uint8_t *out)
{
    if (!handle || !handle->group || !k || !p || !out)
        return KV_ERR_PARAM;
    return handle->group->mul(k, p, out);
}

KvResult KvEccPointCheck(KvEccHandle handle, const uint8_t *point, uint32_t len)
{
    if (!handle || !handle->group || !point)
        return KV_ERR_PARAM;
    // The length is compared with 2L before the point is read, so a 32-byte curve accepts exactly
    // 64 bytes.
    if (len != 2 * handle->group->len)
        return KV_ERR_PARAM;
    return handle->group->checkPoint(point);
}

KvResult KvEccGenSignData(uint32_t curveId, uint32_t hashId, const uint8_t *x, const uint8_t *y,
                          const uint8_t *msg, uint32_t msgLen, uint8_t *e)
{
    if (!msg || msgLen == 0 || !e)
        return KV_ERR_PARAM;
    const EcGroup *group = kv::crypto::BuiltInGroup(curveId);
    if (!group)
        return KV_ERR_NOT_SUPPORTED;
    return kv::crypto::EccGenSignData(*group, hashId, x, y, msg, msgLen, e);
}

KvResult KvEccSignMsg(KvEccHandle handle, const uint8_t *d, uint32_t hashId, const uint8_t *msg,
                      uint32_t msgLen, uint8_t *signature)
{
    if (!handle || !handle->group || !d || !msg || !signature)
        return KV_ERR_PARAM;
    if (msgLen == 0)
        return KV_ERR_PARAM;
    const EcGroup &g = *handle->group;
    std::vector<uint8_t> point, e(g.len);
    const uint8_t *x = nullptr, *y = nullptr;
    // Z covers the public key, which the caller does not pass, so it is derived from d. In the
    // other cases x and y stay null and the digest is of the message alone.
    if (g.curveId == KV_ASYM_SM2 && hashId == KV_HASH_SM3) {
        point.resize(2 * g.len);
        KvResult rc = KvEccGetPubKey(handle, d, point.data());
        if (rc != KV_OK)
            return rc;
        kv::crypto::DeclassifyBytes(point.data(), point.size()); // the public key
        x = point.data();
        y = point.data() + g.len;
    }
    KvResult rc = kv::crypto::EccGenSignData(g, hashId, x, y, msg, msgLen, e.data());
    if (rc == KV_OK)
        rc = g.sign(d, e.data(), signature, kv::crypto::RuleOf(g));
    return rc;
}

KvResult KvEccVerifySignatureMsg(KvEccHandle handle, const uint8_t *point, uint32_t hashId,
                                 const uint8_t *msg, uint32_t msgLen, const uint8_t *signature)
{
    if (!handle || !handle->group || !point || !msg || !signature)
        return KV_ERR_PARAM;
    if (msgLen == 0)
        return KV_ERR_PARAM;
    const EcGroup &g = *handle->group;
    std::vector<uint8_t> e(g.len);
    // Both halves of the point are passed for each curve and hash; EccGenSignData uses them for
    // SM2 with SM3 and ignores them otherwise. That mirrors KvEccSignMsg, and the digests agree if
    // the point is d·G.
    KvResult rc = kv::crypto::EccGenSignData(g, hashId, point, point + g.len, msg, msgLen, e.data());
    if (rc == KV_OK)
        rc = g.verify(point, e.data(), signature, kv::crypto::RuleOf(g));
    return rc;
}

uint32_t mrEccGetModLen(uint32_t curveId) { return KvEccGetModLen(curveId); }

uint32_t mrEccGetModBitLen(uint32_t curveId) { return KvEccGetModBitLen(curveId); }

void mrEccPointMerge(const uint8_t *x, const uint8_t *y, uint16_t len, uint8_t *out)
{
    if (!x || !y || !out)
        return;
    // The output must hold 2·len bytes: with len 32, x fills bytes 0 to 31 and y bytes 32 to 63.
    KvMemCpy(out, len, x, len);
    KvMemCpy(out + len, len, y, len);
}

void mrEccPointSplit(const uint8_t *xy, uint16_t len, uint8_t *x, uint8_t *y)
{
    if (!xy || !x || !y)
        return;
    KvMemCpy(x, len, xy, len);
    KvMemCpy(y, len, xy + len, len);
}

KvResult mrEccEncrypt(KvEccHandle handle, const uint8_t *point, const uint8_t *msg, uint32_t msgLen,
                      uint8_t *out, uint32_t *outLen)
{
    if (!handle || !point || !msg || !out || !outLen)
        return KV_ERR_PARAM;
    if (handle->group && handle->curveId == KV_ASYM_SM2) {
        // The upper bound keeps msgLen + KV_SM2_CIPHER_OVERHEAD within 32 bits. The caller's
        // buffer must hold that sum, as outLen is set on success but not read as a capacity.
        if (msgLen == 0 || msgLen > 0xFFFFFFFFu - KV_SM2_CIPHER_OVERHEAD)
            return KV_ERR_PARAM;
        KvResult rc =
            kv::crypto::Sm2EncryptMessage(*handle->group, point, msg, msgLen, KV_SM2_MODE_C1C3C2, out);
        if (rc == KV_OK)
            *outLen = msgLen + KV_SM2_CIPHER_OVERHEAD;
        return rc;
    }
    // A context without a group also arrives here and gets KV_ERR_NOT_INITIALISED, not the
    // KV_ERR_PARAM of the other calls.
    return kv::crypto::EccEncryptPoint(handle, point, msg, msgLen, out, outLen);
}

KvResult mrEccDecrypt(KvEccHandle handle, const uint8_t *d, const uint8_t *cipher, uint32_t cipherLen,
                      uint8_t *out, uint32_t *outLen)
{
    if (!handle || !d || !cipher || !out || !outLen)
        return KV_ERR_PARAM;
    if (handle->group && handle->curveId == KV_ASYM_SM2) {
        // Refusing a length equal to the overhead rules out an empty message, and refusing shorter
        // ones keeps the subtraction below from wrapping.
        if (cipherLen <= KV_SM2_CIPHER_OVERHEAD)
            return KV_ERR_PARAM;
        KvResult rc = kv::crypto::Sm2DecryptC1C3C2(*handle->group, d, cipher, cipherLen, out);
        if (rc == KV_OK)
            *outLen = cipherLen - KV_SM2_CIPHER_OVERHEAD;
        return rc;
    }
    return kv::crypto::EccDecryptPoint(handle, d, cipher, cipherLen, out, outLen);
}

} // extern "C"

namespace kv::crypto {

KvResult EccGenSignData(const EcGroup &group, uint32_t hashId, const uint8_t *x, const uint8_t *y,
                        const uint8_t *msg, uint32_t msgLen, uint8_t *e)
{
    if (!msg || !e)
        return KV_ERR_PARAM;
    const size_t len = group.len;
    if (group.curveId == KV_ASYM_SM2 && hashId == KV_HASH_SM3) {
        BlkSm3CtxTag sm3;
        mrSm3_Init(&sm3);
        // With both coordinates the digest is SM3(Z || message), otherwise SM3(message). SM3 gives
        // 32 bytes, which is L on this curve, so no truncation or padding is needed.
        if (x && y) {
            uint8_t z[32];
            KvResult rc = KvSm2GetZa(nullptr, x, y, z);
            if (rc != KV_OK)
                return rc;
            mrSm3_Update(&sm3, z, sizeof(z));
        }
        mrSm3_Update(&sm3, msg, msgLen);
        mrSm3_Final(&sm3, e);
        return KV_OK;
    }
    uint32_t digestLen = 0;
    // The limit of 64 is the size of the local digest buffer.
    if (KvHashGetParam(hashId, nullptr, nullptr, &digestLen) != KV_OK || digestLen == 0 || digestLen > 64)
        return KV_ERR_PARAM;
    uint8_t digest[64];
    if (KvHashData(hashId, msg, msgLen, digest) != digestLen)
        return KV_ERR_PARAM;
    // Leftmost bits of the digest, as many as the modulus has.
    if (group.bits < 8 * digestLen) {
        // Fewer modulus bits than digest bits means L is at most digestLen, so the copy stays
        // inside the digest. For 256 bits and a 48-byte digest, the first 32 bytes are kept and no
        // shift follows.
        memcpy(e, digest, len);
        unsigned spare = group.bits % 8 ? 8 - group.bits % 8 : 0;
        if (spare) {
            // Shifts the whole number right, from the last byte back, so that e[i - 1] is still
            // unshifted when its low bits are taken. For 250 bits spare is 6: leading bytes AB CD
            // become 02 AF, as 0xCD >> 6 is 03 and the low byte of 0xAB << 2 is AC.
            for (size_t i = len; i-- > 0;) {
                uint8_t higher = i ? e[i - 1] : 0;
                e[i] = static_cast<uint8_t>((e[i] >> spare) | (higher << (8 - spare)));
            }
        }
    } else {
        // Here L is at least digestLen, so the difference cannot wrap. A 32-byte digest on a
        // 384-bit curve gets 16 zero bytes in front, which keeps its value as a big-endian number.
        memset(e, 0, len - digestLen);
        memcpy(e + len - digestLen, digest, digestLen);
    }
    return KV_OK;
}

KvResult EccEncryptPoint(const BlkEccCtxTag *ctx, const uint8_t *point, const uint8_t *msg, uint32_t msgLen,
                         uint8_t *out, uint32_t *outLen)
{
    if (!ctx || !point || !msg || !out || !outLen)
        return KV_ERR_PARAM;
    if (!ctx->group || ctx->group->len == 0)
        return KV_ERR_NOT_INITIALISED;
    const EcGroup &g = *ctx->group;
    if (msgLen != 2 * g.len)
        return KV_ERR_PARAM;
    // The message must itself be a curve point; it is checked before ephemeral draws a scalar.
    if (!g.decodePoint(msg))
        return KV_ERR_INVALID_DATA;
    // Results are gathered locally, so out stays untouched on failure and may overlap msg.
    std::vector<uint8_t> c1(2 * g.len), shared(2 * g.len), c2(2 * g.len);
    KvResult rc = g.ephemeral(point, c1.data(), shared.data());
    if (rc == KV_OK)
        rc = g.add(msg, shared.data(), c2.data());
    if (rc == KV_OK) {
        memcpy(out, c1.data(), c1.size());
        memcpy(out + c1.size(), c2.data(), c2.size());
        *outLen = static_cast<uint32_t>(4 * g.len);
    }
    // Runs on failure as well: anyone holding k·Q could recover the message as C2 - k·Q.
    KvMemSafeClear(shared.data(), static_cast<uint32_t>(shared.size()));
    return rc;
}

KvResult EccDecryptPoint(const BlkEccCtxTag *ctx, const uint8_t *d, const uint8_t *cipher, uint32_t cipherLen,
                         uint8_t *out, uint32_t *outLen)
{
    if (!ctx || !d || !cipher || !out || !outLen)
        return KV_ERR_PARAM;
    if (!ctx->group || ctx->group->len == 0)
        return KV_ERR_NOT_INITIALISED;
    const EcGroup &g = *ctx->group;
    if (cipherLen != 4 * g.len)
        return KV_ERR_PARAM;
    // C2 is the second half of the ciphertext and is decoded before the private key is used.
    if (!g.decodePoint(cipher + 2 * g.len))
        return KV_ERR_INVALID_DATA;
    std::vector<uint8_t> shared(2 * g.len), m(2 * g.len);
    // Since Q = d·G, d·C1 = d·k·G equals the k·Q added in EccEncryptPoint, and subtracting it from
    // C2 leaves M.
    KvResult rc = g.mul(d, cipher, shared.data());
    if (rc == KV_OK)
        rc = g.sub(cipher + 2 * g.len, shared.data(), m.data());
    if (rc == KV_OK) {
        memcpy(out, m.data(), m.size());
        *outLen = static_cast<uint32_t>(2 * g.len);
    }
    KvMemSafeClear(shared.data(), static_cast<uint32_t>(shared.size()));
    return rc;
}

} // namespace kv::crypto
