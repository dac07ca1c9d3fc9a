// Signature and private-key commands.
#include "drivers/type2/type2_internal.h"

using namespace kv::type2;

namespace {

// Halves of at most 64 bytes each, staged before they are handed out.
constexpr uint32_t kHalfMax = 64;

// Splits an answer made of a four-byte word and two equal halves, and lets PutHalves lay them out
// for the caller. The word itself is read by the callers, since it differs: Type2CmdSm2Sign wants
// 256 there and passes 32, Type2CmdTlvSign passes the word as n. With n = 32 the answer must be
// exactly 68 bytes.
KvResult ReadHalves(const Answer &a, uint32_t n, uint8_t *sig, uint32_t *ioSigLen)
{
    // The bound on n comes before the sum, because n can be the card's own word: 0x80000000 would
    // wrap 4 + 2 * n to 4 and match an answer with no halves in it.
    if (n == 0 || n > kHalfMax || a.len != 4 + 2 * n)
        return KV_T2_ERR_ANSWER;
    uint8_t r[kHalfMax], s[kHalfMax];
    memcpy(r, a.data + 4, n);
    memcpy(s, a.data + 4 + n, n);
    return PutHalves(r, s, n, sig, ioSigLen);
}

// Card words come most significant byte first: 00 00 01 00 reads as 256.
uint32_t Be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// u32 n then n result bytes, by the caller-buffer convention.
KvResult ReturnCounted(const Answer &a, uint8_t *out, uint32_t *ioOutLen)
{
    // The length is tested first because a.len - 4 is unsigned and would wrap on a shorter answer.
    if (a.len < 4 || Be32(a.data) != a.len - 4)
        return KV_T2_ERR_ANSWER;
    return KvGetReturnData(a.data + 4, a.len - 4, out, ioOutLen);
}

// Starts the 0xED command for Type2CmdTlvPrivOp and Type2CmdTlvSm2Decrypt, which append their own
// lengths and data. Type2CmdTlvSign writes the same leading fields itself, with kShort in place of
// kAuto.
Apdu EdHead(uint16_t app, uint16_t cnt, uint32_t keyType)
{
    Apdu a = Apdu::Tlv(0xED, true, Apdu::kAuto);
    a.Ids(app, cnt);
    a.U8(0), a.U8(KeyTypeFlag(keyType));
    return a;
}

} // namespace

// Sends data as it stands: SignRsa has already padded it to the modulus length, and hashAlg only
// picks the code in the command header.
KvResult Type2CmdRsaSign(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t hashAlg, const uint8_t *data,
                         uint32_t len, uint8_t *sig, uint32_t *ioSigLen)
{
    if (!data || !len || !ioSigLen)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x58, 0x02, Type2HashCode(hashAlg), Apdu::kExtended);
    a.Ids(app, cnt);
    a.Bytes(data, len);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    if (rc != 0)
        return rc;
    if (answer.len == 0 || answer.len > 512)
        return KV_T2_ERR_ANSWER;
    return KvGetReturnData(answer.data, answer.len, sig, ioSigLen);
}

KvResult Type2CmdSm2Sign(uint32_t slot, uint16_t app, uint16_t cnt, const uint8_t digest[32], uint8_t *sig,
                         uint32_t *ioSigLen)
{
    if (!digest || !sig || !ioSigLen)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x74, 0x02, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.Bytes(digest, 32);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    if (rc != 0)
        return rc;
    // The word counts the bits of one half, 256 / 8 = 32 bytes, hence the 32 passed on.
    if (answer.len < 4 || Be32(answer.data) != 256)
        return KV_T2_ERR_ANSWER;
    return ReadHalves(answer, 32, sig, ioSigLen);
}

// data1 may be absent: SignSm2 passes none, so a zero length goes out and the digest follows
// directly.
KvResult Type2CmdTlvSign(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, const uint8_t *data1,
                         uint32_t len1, const uint8_t *digest, uint32_t digestLen, uint8_t *sig,
                         uint32_t *ioSigLen)
{
    if ((!data1 && len1) || !digest || !digestLen || !sig || !ioSigLen)
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xED, true, Apdu::kShort);
    a.Ids(app, cnt);
    a.U8(0), a.U8(KeyTypeFlag(keyType));
    a.U32(len1), a.Bytes(data1, len1);
    a.U32(digestLen), a.Bytes(digest, digestLen);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    if (rc != 0)
        return rc;
    if (answer.len < 4)
        return KV_T2_ERR_ANSWER;
    return ReadHalves(answer, Be32(answer.data), sig, ioSigLen);
}

// Runs the private key on the input as given, adding and stripping no padding. SignRsa sends a
// finished block through it, DrvCntDec an RSA ciphertext.
KvResult Type2CmdTlvPrivOp(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, const uint8_t *data,
                           uint32_t len, uint8_t *out, uint32_t *ioOutLen)
{
    if (!data || !len || !ioOutLen)
        return KV_T2_ERR_PARAM;
    Apdu a = EdHead(app, cnt, keyType);
    a.U32(len), a.Bytes(data, len);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    return rc != 0 ? rc : ReturnCounted(answer, out, ioOutLen);
}

KvResult Type2CmdTlvSm2Decrypt(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, uint32_t keyLen,
                               const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *ioOutLen)
{
    // keyLen is pinned to 32 before it enters the sum, so the least input is 97 bytes and
    // cipherLen below cannot fall under 1. An input of 112 bytes leaves a cipher of 16.
    if (!in || !ioOutLen || keyLen != 32 || inLen < 2 * keyLen + 32 + 1)
        return KV_T2_ERR_PARAM;
    uint32_t cipherLen = inLen - 2 * keyLen - 32;
    Apdu a = EdHead(app, cnt, keyType);
    a.U32(keyLen * 8);
    a.Bytes(in, 2 * keyLen + 32);
    a.U32(cipherLen);
    a.Bytes(in + 2 * keyLen + 32, cipherLen);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    return rc != 0 ? rc : ReturnCounted(answer, out, ioOutLen);
}
