// Key-pair commands: generation, deletion, public-key export, key writing and
// the enveloped imports.
#include "drivers/type2/type2_internal.h"

using namespace kv::type2;

namespace {

// The imports and the export test this before bits / 8 counts as a length, so a modulus they deal
// with is 128, 256 or 512 bytes long.
bool RsaBits(uint32_t bits) { return bits == 1024 || bits == 2048 || bits == 4096; }

// An RSA public key read from the card: the modulus, exponent 65537 unless given.
void PutRsaPublic(BlkAsymKeyTag *key, const uint8_t *modulus, uint32_t n, const uint8_t *exp4)
{
    static const uint8_t kF4[4] = {0x00, 0x01, 0x00, 0x01};
    // Only the public part is cleared; whatever the caller's record holds past it stays as it was.
    memset(key, 0, KV_ASYM_PUBLIC_PART_SIZE);
    key->algorithm = KV_ASYM_ALG_RSA;
    key->byteLen = n;
    key->body.rsa.pubExpLen = 4;
    memcpy(key->body.rsa.pubExp, exp4 ? exp4 : kF4, 4);
    memcpy(key->body.rsa.modulus, modulus, n);
}

// A generation answers with the bare modulus, so its length must be exactly bits / 8: 256 bytes
// for 2048 bits. No exponent comes with it, hence the null that makes PutRsaPublic fill in its
// default. On a wrong length key is left untouched.
KvResult ReadModulus(const Answer &a, uint32_t bits, BlkAsymKeyTag *key)
{
    if (a.len != bits / 8)
        return KV_T2_ERR_ANSWER;
    PutRsaPublic(key, a.data, a.len, nullptr);
    return 0;
}

// The SM2 counterpart of ReadModulus: 32 bytes of x, then 32 of y, with no length or bits word
// before them.
KvResult ReadXY(const Answer &a, BlkAsymKeyTag *key)
{
    if (a.len != 64)
        return KV_T2_ERR_ANSWER;
    memset(key, 0, KV_ASYM_PUBLIC_PART_SIZE);
    key->algorithm = KV_ASYM_ALG_SM2;
    key->byteLen = 32;
    memcpy(key->body.sm2.x, a.data, 32);
    memcpy(key->body.sm2.y, a.data + 32, 32);
    return 0;
}

// Bit 0 is set in every case, bit 1 for key type 2 and bit 2 for selector 2: type 1 with selector
// 1 gives 0x01, type 2 with selector 2 gives 0x07.
uint8_t EnvFlags(uint32_t keyType, uint32_t selector)
{
    return uint8_t(0x01 | (keyType == 2 ? 0x02 : 0) | (selector == 2 ? 0x04 : 0));
}

// Header of the TLV envelope forms: app, cnt, 00, part, flags, kind byte.
Apdu EnvHead(uint16_t app, uint16_t cnt, uint8_t part, uint8_t flags, uint8_t kind)
{
    Apdu a = Apdu::Tlv(0xEF, true, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U8(0), a.U8(part), a.U8(flags), a.U8(kind);
    return a;
}

// The last 32 bytes of a 64-byte coordinate field.
const uint8_t *Low32(const uint8_t field[64]) { return field + 32; }

// A u32 field of a GM/T 0016 blob (little-endian).
uint32_t BlobU32(const uint32_t &field)
{
    // Putting the value together from its bytes gives the same number on a host of either byte
    // order: 00 01 00 00 reads as 256.
    uint8_t b[4];
    memcpy(b, &field, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint32_t WrappedLen(const Type2EnvelopedKey *env) { return BlobU32(env->wrapped.blob.cipherLen); }

// The null test must come first, since WrappedLen reads through env. The cap bounds the length by
// which PutEnvCipher later copies, so both SM2 imports call this before they build anything.
bool EnvOk(const Type2EnvelopedKey *env) { return env && WrappedLen(env) <= KV_T2_SKEY_MAX; }

// Writes 100 bytes and then the wrapped key: x, y and hash of 32 each, a length word, the
// ciphertext. The length sum in Type2CmdImportEnvSm2Tlv counts on exactly this layout.
void PutEnvCipher(Apdu &a, const Type2EnvelopedKey *env)
{
    const SkfEccCipherBlob &c = env->wrapped.blob;
    a.Bytes(Low32(c.x), 32);
    a.Bytes(Low32(c.y), 32);
    a.Bytes(c.hash, 32);
    a.U32(WrappedLen(env));
    a.Bytes(env->wrapped.room + KV_T2_ECC_CIPHER_HEAD, WrappedLen(env));
}

// Kept apart from PutEnvPublic because one form of Type2CmdImportEnvSm2 puts the bit length after
// the coordinates instead of before them.
void PutEnvPublicXY(Apdu &a, const Type2EnvelopedKey *env)
{
    a.Bytes(Low32(env->pub.x), 32);
    a.Bytes(Low32(env->pub.y), 32);
}

void PutEnvPublic(Apdu &a, const Type2EnvelopedKey *env)
{
    a.U32(BlobU32(env->pub.bitLen));
    PutEnvPublicXY(a, env);
}

// The encrypted private key sits in the first 32 bytes of its field.
void PutEnvPrivate(Apdu &a, const Type2EnvelopedKey *env)
{
    a.U32(32);
    a.Bytes(env->encPrivKey, 32);
}

} // namespace

// Algorithm and bits together pick the size byte, and a pair outside the table is refused before
// anything is sent. RSA with 2048 bits goes as 0x02 and its answer must then be 256 bytes; SM2
// goes as 0x81 and must bring 64.
KvResult Type2CmdGenKeyPairTlv(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t alg, uint32_t bits,
                               uint32_t keyType, BlkAsymKeyTag *key)
{
    uint8_t size;
    if (alg == KV_ASYM_ALG_RSA && bits == 1024)
        size = 0x01;
    else if (alg == KV_ASYM_ALG_RSA && bits == 2048)
        size = 0x02;
    else if (alg == KV_ASYM_ALG_RSA && bits == 4096)
        size = 0x04;
    else if (alg == KV_ASYM_ALG_SM2 && bits == 256)
        size = 0x81;
    else
        return KV_T2_ERR_PARAM;
    if (!key || (keyType != 1 && keyType != 2))
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xEA, false, Apdu::kShort);
    a.Ids(app, cnt);
    a.U16(0);
    // The card's number for the key type is the reverse of the caller's: type 1 is sent as 2 and
    // type 2 as 1.
    a.U8(size), a.U8(keyType == 1 ? 2 : 1);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    if (rc != 0)
        return rc;
    return alg == KV_ASYM_ALG_SM2 ? ReadXY(answer, key) : ReadModulus(answer, bits, key);
}

// This command carries no key type, so a caller that needs to name one has to use
// Type2CmdGenKeyPairTlv.
KvResult Type2CmdGenRsaKeyPair(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t bits, BlkAsymKeyTag *key)
{
    if (!key || !RsaBits(bits))
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x54, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    // RsaBits let through at most 4096, so the cast to 16 bits loses nothing.
    a.U16(uint16_t(bits));
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    return rc != 0 ? rc : ReadModulus(answer, bits, key);
}

// Like the RSA form it names no key type, but the bits go as a 32-bit word here, not a 16-bit one.
KvResult Type2CmdGenEccKeyPair(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t bits, BlkAsymKeyTag *key)
{
    if (!key || bits != 256)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x70, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U32(bits);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    return rc != 0 ? rc : ReadXY(answer, key);
}

KvResult Type2CmdDeleteKeyPair(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t sizeValue,
                               uint32_t keyType)
{
    // The size value only picks the command, 16 giving 0xEC and 32 giving 0xEB; it is not sent
    // itself. Any other value ends here with nothing sent.
    if (sizeValue != 16 && sizeValue != 32)
        return KV_T2_ERR_UNSUPPORTED;
    Apdu a = Apdu::Tlv(sizeValue == 16 ? 0xEC : 0xEB, false, Apdu::kShort);
    a.Ids(app, cnt);
    a.U8(0), a.U8(0), a.U8(0), a.U8(KeyTypeFlag(keyType));
    return Send(slot, kPlain, a, nullptr);
}

KvResult Type2CmdExportPubKey(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, BlkAsymKeyTag *key)
{
    if (!key)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x88, keyType == 1 ? 1 : 0, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    if (rc != 0)
        return rc;
    // The first word of the answer tells the family: 256 means an SM2 point, and anything else has
    // to be an RSA modulus size.
    Reader r(answer.data, answer.len);
    uint32_t bits = r.U32();
    if (bits == 256) {
        // r has already moved past the bits word, so a second reader hands ReadSm2Public the
        // answer from its start, that word included. The whole must be 68 bytes.
        Reader xy(answer.data, answer.len);
        if (answer.len != 4 + 64 || !ReadSm2Public(xy, key))
            return KV_T2_ERR_ANSWER;
        return 0;
    }
    // Bits, modulus and a four-byte exponent must fill the answer exactly: 4 + 256 + 4 = 264 bytes
    // for 2048 bits. An answer too short for its first word fails at r.Ok().
    if (!r.Ok() || !RsaBits(bits) || answer.len != 4 + bits / 8 + 4)
        return KV_T2_ERR_ANSWER;
    PutRsaPublic(key, answer.data + 4, bits / 8, answer.data + 4 + bits / 8);
    return 0;
}

// data is a blob that opens with a word in host order, as BuildBlob makes it. That word is taken
// out and sent again through U32, which is why fewer than four bytes are refused.
KvResult Type2CmdWriteKeyPair(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t value, const uint8_t *data,
                              uint32_t len)
{
    if (!data || len < 4)
        return KV_T2_ERR_PARAM;
    Apdu a = Apdu::Tlv(0xEF, true, Apdu::kExtended);
    a.Ids(app, cnt);
    // len counts the whole blob, the leading word included, although that word is sent apart from
    // the rest.
    a.U32(value), a.U32(len);
    uint32_t first;
    memcpy(&first, data, 4); // a host-order word, sent big-endian
    a.U32(first);
    a.Bytes(data + 4, len - 4);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdImportEnvRsa(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t cardAlg,
                              const uint8_t *wrapped, uint32_t wrappedLen, uint32_t bits,
                              const uint8_t *encKey, uint32_t encKeyLen)
{
    if (!cardAlg || !wrapped || !wrappedLen || !encKey || !encKeyLen || !RsaBits(bits))
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x56, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U32(cardAlg), a.U32(wrappedLen), a.Bytes(wrapped, wrappedLen);
    a.U32(bits), a.U32(encKeyLen), a.Bytes(encKey, encKeyLen);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdImportEnvRsaTlv(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType,
                                 uint32_t selector, uint32_t cardAlg, const uint8_t *wrapped,
                                 uint32_t wrappedLen, uint32_t bits, const uint8_t *encKey,
                                 uint32_t encKeyLen)
{
    if (!cardAlg || !wrapped || !wrappedLen || !encKey || !encKeyLen || !RsaBits(bits) ||
        (keyType != 1 && keyType != 2))
        return KV_T2_ERR_PARAM;
    uint8_t flags = EnvFlags(keyType, selector);
    if (bits != 4096) {
        Apdu a = EnvHead(app, cnt, 0, flags, 0x02);
        // Counts what follows this word: four words of 4 bytes and both byte strings. With 128
        // wrapped bytes and 1000 of encrypted key that is 1144.
        a.U32(4 + 4 + wrappedLen + 4 + 4 + encKeyLen);
        a.U32(cardAlg), a.U32(wrappedLen), a.Bytes(wrapped, wrappedLen);
        a.U32(bits), a.U32(encKeyLen), a.Bytes(encKey, encKeyLen);
        return Send(slot, kSecure, a, nullptr);
    }
    // A 4,096-bit key travels in three parts; all three are built before the first goes out.
    constexpr uint32_t kPiece = 1280;
    // Part two takes exactly kPiece bytes and part three the rest, so 2400 bytes split into 1280
    // and 1120. A shorter key would make the subtraction for part three wrap around.
    if (encKeyLen < kPiece)
        return KV_T2_ERR_ARG;
    Apdu p1 = EnvHead(app, cnt, 1, flags, 0x02);
    p1.U32(wrappedLen + 8), p1.U32(cardAlg), p1.U32(wrappedLen), p1.Bytes(wrapped, wrappedLen);
    Apdu p2 = EnvHead(app, cnt, 2, flags, 0x02);
    // The inner length is that of this piece, not of the whole encrypted key; the 8 covers the two
    // words before the piece.
    p2.U32(kPiece + 8), p2.U32(4096), p2.U32(kPiece), p2.Bytes(encKey, kPiece);
    Apdu p3 = EnvHead(app, cnt, 3, flags, 0x02);
    p3.U32(encKeyLen - kPiece), p3.Bytes(encKey + kPiece, encKeyLen - kPiece);
    // A part that can't be finished ends the import while the card has still seen none of them.
    if (!p1.Finish() || !p2.Finish() || !p3.Finish())
        return KV_T2_ERR_PARAM;
    // Each part goes out only after the one before it succeeded, and the first failure is what the
    // caller gets.
    KvResult rc = Send(slot, kSecure, p1, nullptr);
    if (rc == 0)
        rc = Send(slot, kSecure, p2, nullptr);
    if (rc == 0)
        rc = Send(slot, kSecure, p3, nullptr);
    return rc;
}

KvResult Type2CmdImportEnvSm2Tlv(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType,
                                 uint32_t selector, uint32_t cardAlg, const Type2EnvelopedKey *env)
{
    if (!cardAlg || !EnvOk(env) || (keyType != 1 && keyType != 2))
        return KV_T2_ERR_PARAM;
    Apdu a = EnvHead(app, cnt, 0, EnvFlags(keyType, selector), 0x82);
    // Must equal what the lines below write: algorithm and bits, the cipher (96 + 4 + its length),
    // the public key (4 + 64) and the private key (4 + 32). A 16-byte wrapped key gives 228. A
    // change to one of the Put helpers has to be made here too.
    uint32_t rest = 4 + 4 + 96 + 4 + WrappedLen(env) + 4 + 64 + 4 + 32;
    a.U32(rest);
    a.U32(cardAlg), a.U32(env->bits);
    PutEnvCipher(a, env);
    PutEnvPublic(a, env);
    PutEnvPrivate(a, env);
    return Send(slot, kSecure, a, nullptr);
}

KvResult Type2CmdImportEnvSm2(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t value, uint32_t cardAlg,
                              const Type2EnvelopedKey *env)
{
    if (!cardAlg || !EnvOk(env))
        return KV_T2_ERR_PARAM;
    // The card's version decides the order of the fields, so it is asked for before the command is
    // built, and a failure to learn it ends the import.
    uint8_t version = 0;
    KvResult rc = VersionByte(slot, &version);
    if (rc != 0)
        return rc;
    Apdu a(0x80, 0x72, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    if (version >= 2) {
        a.U32(value), a.U32(cardAlg), a.U32(env->bits);
        PutEnvCipher(a, env);
        PutEnvPublic(a, env);
        PutEnvPrivate(a, env);
    } else {
        // Below version 2 a fixed 1 stands where value would go, so the caller's value is not
        // used. The private key comes first, then the coordinates, their bit length and the cipher
        // last.
        a.U32(1), a.U32(cardAlg), a.U32(env->bits);
        PutEnvPrivate(a, env);
        PutEnvPublicXY(a, env);
        a.U32(BlobU32(env->pub.bitLen));
        PutEnvCipher(a, env);
    }
    return Send(slot, kSecure, a, nullptr);
}
