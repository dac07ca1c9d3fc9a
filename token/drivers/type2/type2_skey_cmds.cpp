// Session-key, symmetric-operation and SM2 key-agreement commands.
#include "drivers/type2/type2_internal.h"

using namespace kv::type2;

namespace {

uint32_t Be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Accepts moduli of 1024, 2048 and 4096 bits. The exponent bound matters to PutRsaPublic, whose 4
// - e would wrap for a longer one.
bool RsaPublic(const BlkAsymKeyTag *key)
{
    return key && key->algorithm == KV_ASYM_ALG_RSA &&
           (key->byteLen == 128 || key->byteLen == 256 || key->byteLen == 512) &&
           key->body.rsa.pubExpLen >= 1 && key->body.rsa.pubExpLen <= 4;
}

// Modulus, then the exponent right-aligned in four bytes.
void PutRsaPublic(Apdu &a, const BlkAsymKeyTag *key)
{
    a.Bytes(key->body.rsa.modulus, key->byteLen);
    uint32_t e = key->body.rsa.pubExpLen;
    // The exponent 01 00 01 has e = 3, so one zero goes first and the card gets 00 01 00 01.
    a.Zeros(4 - e);
    a.Bytes(key->body.rsa.pubExp, e);
}

// Stores the id only from an answer of exactly two bytes; on failure the caller's value stays as
// it was.
KvResult ReadKeyId(const Answer &a, uint16_t *keyId)
{
    if (a.len != 2)
        return KV_T2_ERR_ANSWER;
    *keyId = uint16_t(a.data[0] << 8 | a.data[1]);
    return 0;
}

// The operation's enum value picks the row directly, so renumbering Type2SymOp would change the
// instruction sent. Nothing is checked here: the three public callers refuse an op above kType2Mac
// first, and the steps they pass are constants.
uint8_t SymIns(Type2SymOp op, int step) // step 0 init, 1 update, 2 final
{
    static const uint8_t kIns[3][3] = {{0xA4, 0xA8, 0xAA}, {0xAC, 0xB0, 0xB2}, {0xBC, 0xC0, 0xC2}};
    return kIns[op][step];
}

// An update (step 1) or final (step 2) piece: the ids, the key and the data.
KvResult SendSymData(uint32_t slot, Type2SymOp op, int step, uint16_t app, uint16_t cnt, uint16_t keyId,
                     const uint8_t *in, uint32_t len, Answer *answer)
{
    // The data carries no length field of its own; it runs to the end of the command body, and a
    // final step may send none.
    Apdu a(0x80, SymIns(op, step), 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U16(keyId);
    a.Bytes(in, len);
    return Send(slot, kPlain, a, answer);
}

// Hands out what an update or final step produced. The card has already run the step by now and
// the answer is dropped on return, so a null or short buffer learns the length but cannot fetch
// the output by asking again. DrvSKeyOperationUpdate and DrvSKeyOperationFinal therefore settle
// the size before they send.
KvResult ReturnOutput(const Answer &a, uint8_t *out, uint32_t *ioOutLen)
{
    if (!out) {
        *ioOutLen = a.len;
        return 0;
    }
    if (*ioOutLen < a.len) {
        *ioOutLen = a.len;
        return KV_T2_ERR_OUT_SMALL;
    }
    memcpy(out, a.data, a.len);
    *ioOutLen = a.len;
    return 0;
}

// Reads the answer shared by Type2CmdAgreeGenData and Type2CmdAgreeGenDataAndKey: 72 bytes, the
// temporary public key first and a four-byte handle last. The handle is stored only when the key
// was read.
KvResult ReadTmpPublic(const Answer &a, BlkAsymKeyTag *key, uint32_t *handle)
{
    Reader r(a.data, a.len);
    if (a.len != 4 + 64 + 4 || !ReadSm2Public(r, key))
        return KV_T2_ERR_ANSWER;
    *handle = r.U32();
    return 0;
}

} // namespace

// Has the card make a session key and return it encrypted to pub, with the two-byte id by which
// later commands name it. The whole answer is checked before anything is stored, so a failure
// leaves out and keyId untouched.
KvResult Type2CmdGenSKeyEcc(uint32_t slot, uint16_t app, uint16_t cnt, const BlkAsymKeyTag *pub,
                            uint32_t symmAlg, uint32_t mode, Type2EccCipher *out, uint16_t *keyId)
{
    // A zero from the mapping means the algorithm and mode have no card word, and is refused
    // before anything is sent. The other commands that take an algorithm do the same.
    uint32_t alg = Type2MapCipherId(symmAlg, mode);
    if (!alg || !Sm2Public(pub) || !out || !keyId)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x78, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    PutSm2Public(a, pub);
    a.U32(alg);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    if (rc != 0)
        return rc;
    // bits, X, Y, HASH, u32 n, cipher (n), u16 id.
    Reader r(answer.data, answer.len);
    uint32_t bits = r.U32();
    const uint8_t *x = r.Take(32), *y = r.Take(32), *hash = r.Take(32);
    uint32_t n = r.U32();
    // x, y and hash may be used only once Ok() has vouched for the reads so far. Bounding n before
    // n + 2 keeps the sum from wrapping, and the exact match means the two reads below cannot run
    // short. A 16-byte cipher makes an answer of 4 + 96 + 4 + 16 + 2 = 122 bytes.
    if (!r.Ok() || bits != 256 || n > KV_T2_SKEY_MAX || r.Left() != n + 2)
        return KV_T2_ERR_ANSWER;
    const uint8_t *cipher = r.Take(n);
    uint16_t id = r.U16();
    memset(out, 0, sizeof(*out));
    // The coordinates sit right-aligned in their 64-byte fields, behind the zeros of the memset;
    // PutRawCipher reads them back from offset 32.
    memcpy(out->x + 32, x, 32);
    memcpy(out->y + 32, y, 32);
    memcpy(out->hash, hash, 32);
    out->cipherLen = n;
    if (n)
        memcpy(out->cipher, cipher, n);
    *keyId = id;
    return 0;
}

// The RSA counterpart of Type2CmdGenSKeyEcc. Here the id leads the answer and no count is sent, so
// the wrapped key is whatever follows the first two bytes.
KvResult Type2CmdGenSKeyRsa(uint32_t slot, uint16_t app, uint16_t cnt, const BlkAsymKeyTag *pub,
                            uint32_t symmAlg, uint32_t mode, uint8_t *wrapped, uint32_t *ioWrappedLen,
                            uint16_t *keyId)
{
    uint32_t alg = Type2MapCipherId(symmAlg, mode);
    if (!alg || !RsaPublic(pub) || !ioWrappedLen || !keyId)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x5A, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U32(alg), a.U32(pub->byteLen * 8);
    PutRsaPublic(a, pub);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    if (rc != 0)
        return rc;
    // The subtraction is reached only with at least two bytes. A wrapped key shorter than the
    // modulus passes here; DrvSKeyCreate insists on the full length.
    if (answer.len < 2 || answer.len - 2 > pub->byteLen)
        return KV_T2_ERR_ANSWER;
    *keyId = uint16_t(answer.data[0] << 8 | answer.data[1]);
    // The wrapped key is copied when it fits; its length is always stored.
    uint32_t n = answer.len - 2;
    if (wrapped && *ioWrappedLen >= n)
        memcpy(wrapped, answer.data + 2, n);
    *ioWrappedLen = n;
    // This is a success even if nothing was copied, since the card already holds the key and its
    // id has been handed out. The caller must compare the stored length with its buffer size.
    return 0;
}

// Loads a key given in the clear, so it goes by kSecure. The card's version decides which command
// carries it.
KvResult Type2CmdImportSKey(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t symmAlg, uint32_t mode,
                            const uint8_t *key, uint32_t len, uint16_t *keyId)
{
    uint32_t alg = Type2MapCipherId(symmAlg, mode);
    if (!alg || !key || !len || len > KV_T2_SKEY_MAX || !keyId)
        return KV_T2_ERR_PARAM;
    uint8_t version = 0;
    KvResult rc = VersionByte(slot, &version);
    if (rc != 0)
        return rc;
    // Only the header differs between the versions; the ids, the algorithm, the length and the key
    // follow in the same form.
    Apdu a =
        version < 2 ? Apdu(0x80, 0xA2, 0x00, 0x00, Apdu::kExtended) : Apdu::Tlv(0xF7, true, Apdu::kShort);
    a.Ids(app, cnt);
    a.U32(alg), a.U16(uint16_t(len)), a.Bytes(key, len);
    Answer answer;
    rc = Send(slot, kSecure, a, &answer);
    if (rc != 0)
        return rc;
    // A wrong answer length has its own error code on versions below 2; on later ones ReadKeyId
    // reports it as KV_T2_ERR_ANSWER.
    if (version < 2 && answer.len != 2)
        return KV_T2_ERR_IMPORT_ANSWER;
    return ReadKeyId(answer, keyId);
}

// The wrapped bytes are passed through unread, so the caller must bring them in the card's form.
// For an SM2 key DrvSKeyImport builds that form first: a raw ciphertext of 112 bytes gains two
// four-byte words and arrives as 120.
KvResult Type2CmdImportSKeyWrapped(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t symmAlg, uint32_t mode,
                                   const uint8_t *wrapped, uint32_t len, uint16_t *keyId)
{
    uint32_t alg = Type2MapCipherId(symmAlg, mode);
    if (!alg || !wrapped || !len || !keyId)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0xA0, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U32(alg), a.U32(len), a.Bytes(wrapped, len);
    Answer answer;
    KvResult rc = Send(slot, kSecure, a, &answer);
    return rc != 0 ? rc : ReadKeyId(answer, keyId);
}

// Wraps a key the card already holds, so no id comes back. The coordinates arrive in 64-byte
// fields here, not the 32-byte ones of Type2CmdGenSKeyEcc.
KvResult Type2CmdExportSKeyEcc(uint32_t slot, uint16_t app, uint16_t cnt, uint16_t keyId,
                               const BlkAsymKeyTag *pub, Type2EccCipher *out)
{
    if (!Sm2Public(pub) || !out)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x80, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U16(keyId);
    a.U32(32);
    a.Bytes(pub->body.sm2.x, 32);
    a.Bytes(pub->body.sm2.y, 32);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    if (rc != 0)
        return rc;
    // X[64], Y[64], HASH[32], u32 n (big-endian), cipher (n).
    if (answer.len < KV_T2_ECC_CIPHER_HEAD)
        return KV_T2_ERR_ANSWER;
    // The count sits behind X, Y and the hash, at 64 + 64 + 32 = 160, and must equal exactly what
    // follows the head.
    uint32_t n = Be32(answer.data + 160);
    if (n != answer.len - KV_T2_ECC_CIPHER_HEAD || n > KV_T2_SKEY_MAX)
        return KV_T2_ERR_ANSWER;
    memset(out, 0, sizeof(*out));
    // One copy fills x, y and hash, which relies on Type2EccCipher starting with these fields in
    // the answer's order and without gaps. The length is set apart because it arrives big-endian.
    memcpy(out, answer.data, 160);
    out->cipherLen = n;
    if (n)
        memcpy(out->cipher, answer.data + KV_T2_ECC_CIPHER_HEAD, n);
    return 0;
}

KvResult Type2CmdExportSKeyRsa(uint32_t slot, uint16_t app, uint16_t cnt, uint16_t keyId,
                               const BlkAsymKeyTag *pub, uint8_t *out, uint32_t *ioLen)
{
    if (!RsaPublic(pub) || !ioLen)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x5C, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U16(keyId);
    a.U32(pub->byteLen * 8);
    PutRsaPublic(a, pub);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    if (rc != 0)
        return rc;
    if (answer.len == 0 || answer.len > pub->byteLen)
        return KV_T2_ERR_ANSWER;
    // A caller's buffer too short only learns the length.
    if (!out || *ioLen < answer.len) {
        *ioLen = answer.len;
        // Returns success, so the caller has to compare the length itself. DrvSKeyExport avoids
        // the case by passing 512 bytes, the largest modulus RsaPublic accepts.
        return 0;
    }
    return KvGetReturnData(answer.data, answer.len, out, ioLen);
}

// Starts an operation on the card under a key id; the update and final steps name the same ids and
// op and send no parameters again.
KvResult Type2CmdSymInit(uint32_t slot, Type2SymOp op, uint16_t app, uint16_t cnt, uint16_t keyId,
                         const Type2CipherParam *param)
{
    // The op check guards the table in SymIns, and the ivLen check keeps the copy inside
    // param->iv. ECB comes from DrvSKeyOperationInit with ivLen 0, so a zero length and no IV
    // bytes are sent.
    if (!param || op > kType2Mac || param->ivLen > sizeof(param->iv) || param->padding > 1)
        return KV_T2_ERR_PARAM;
    uint32_t alg = Type2MapCipherId(param->symmAlg, param->mode);
    if (!alg)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, SymIns(op, 0), 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U16(keyId);
    a.U32(alg), a.U16(uint16_t(param->ivLen)), a.Bytes(param->iv, param->ivLen);
    a.U32(param->padding == 1 ? 1 : 0), a.U32(0);
    return Send(slot, kPlain, a, nullptr);
}

// Sends one piece as given and does not check that it fills whole blocks; DrvSKeyOperationUpdate
// cuts the input and keeps the remainder on the host. For a MAC, out may be null.
KvResult Type2CmdSymUpdate(uint32_t slot, Type2SymOp op, uint16_t app, uint16_t cnt, uint16_t keyId,
                           const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *ioOutLen)
{
    if (op > kType2Mac || !in || !ioOutLen)
        return KV_T2_ERR_PARAM;
    Answer answer;
    KvResult rc = SendSymData(slot, op, 1, app, cnt, keyId, in, len, &answer);
    if (rc != 0)
        return rc;
    // MAC update reads no answer.
    if (op == kType2Mac) {
        *ioOutLen = 0;
        return 0;
    }
    return ReturnOutput(answer, out, ioOutLen);
}

// Ends the operation with the last bytes, which may be none. A MAC, whose updates return nothing,
// gets its value here.
KvResult Type2CmdSymFinal(uint32_t slot, Type2SymOp op, uint16_t app, uint16_t cnt, uint16_t keyId,
                          const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *ioOutLen)
{
    if (op > kType2Mac || (!in && len) || !ioOutLen)
        return KV_T2_ERR_PARAM;
    Answer answer;
    KvResult rc = SendSymData(slot, op, 2, app, cnt, keyId, in, len, &answer);
    return rc != 0 ? rc : ReturnOutput(answer, out, ioOutLen);
}

// Removes the key from the card only. DrvSKeyDestroy drops the host's record afterwards, and only
// if this succeeded.
KvResult Type2CmdDestroySKey(uint32_t slot, uint16_t app, uint16_t cnt, uint16_t keyId)
{
    Apdu a(0x80, 0xC4, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U16(keyId);
    return Send(slot, kPlain, a, nullptr);
}

// First step of the side that opens an SM2 key agreement: the card makes a temporary key pair,
// returns its public half for the peer and a handle for its own state. Type2CmdAgreeGenKey
// finishes the exchange once the peer has answered.
KvResult Type2CmdAgreeGenData(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t symmAlg, uint32_t mode,
                              const uint8_t *id, uint32_t idLen, BlkAsymKeyTag *tmpPub, uint32_t *handle)
{
    uint32_t alg = Type2MapCipherId(symmAlg, mode);
    if (!alg || (!id && idLen) || !tmpPub || !handle)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x82, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U32(alg), a.U32(idLen), a.Bytes(id, idLen);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    return rc != 0 ? rc : ReadTmpPublic(answer, tmpPub, handle);
}

// The answering side does its whole part in this one command, as it already has the peer's public
// and temporary keys. It gets back its own temporary public key, which the peer needs, and the
// handle of the agreed key.
KvResult Type2CmdAgreeGenDataAndKey(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t symmAlg,
                                    uint32_t mode, const BlkAsymKeyTag *peerPub,
                                    const BlkAsymKeyTag *peerTmpPub, const uint8_t *peerId,
                                    uint32_t peerIdLen, const uint8_t *ownId, uint32_t ownIdLen,
                                    BlkAsymKeyTag *ownTmpPub, uint32_t *keyHandle)
{
    uint32_t alg = Type2MapCipherId(symmAlg, mode);
    if (!alg || !Sm2Public(peerPub) || !Sm2Public(peerTmpPub) || (!peerId && peerIdLen) ||
        (!ownId && ownIdLen) || !ownTmpPub || !keyHandle)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x84, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U32(alg);
    // Both keys have the same form, so a swap would pass every check here; the lasting key goes
    // before the temporary one, and the peer's id before the own one.
    PutSm2Public(a, peerPub);
    PutSm2Public(a, peerTmpPub);
    a.U32(peerIdLen), a.Bytes(peerId, peerIdLen);
    a.U32(ownIdLen), a.Bytes(ownId, ownIdLen);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    return rc != 0 ? rc : ReadTmpPublic(answer, ownTmpPub, keyHandle);
}

// Last step of the opening side. It takes no algorithm, as that went out with
// Type2CmdAgreeGenData; agreement is the handle that command returned.
KvResult Type2CmdAgreeGenKey(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t agreement,
                             const BlkAsymKeyTag *peerPub, const BlkAsymKeyTag *peerTmpPub, const uint8_t *id,
                             uint32_t idLen, uint32_t *keyHandle)
{
    if (!Sm2Public(peerPub) || !Sm2Public(peerTmpPub) || (!id && idLen) || !keyHandle)
        return KV_T2_ERR_PARAM;
    Apdu a(0x80, 0x86, 0x00, 0x00, Apdu::kExtended);
    a.Ids(app, cnt);
    a.U32(agreement);
    PutSm2Public(a, peerPub);
    PutSm2Public(a, peerTmpPub);
    a.U32(idLen), a.Bytes(id, idLen);
    Answer answer;
    KvResult rc = Send(slot, kPlain, a, &answer);
    if (rc != 0)
        return rc;
    // The agreed key is named by a four-byte handle, not the two-byte id that ReadKeyId expects
    // from an import.
    if (answer.len != 4)
        return KV_T2_ERR_ANSWER;
    *keyHandle = Be32(answer.data);
    return 0;
}
