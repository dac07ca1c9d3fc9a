// Key pairs made on the card and plain key pairs written to it.
#include "drivers/type2/type2_creation.h"
#include "drivers/type2/type2_keys_internal.h"

#include <initializer_list>

using namespace kv::type2;

namespace {

// The longest RSA blob, a 4096-bit private key, takes 4 + 512 + 4 + 512 + 5 * 256 = 2312 bytes and
// so fits.
constexpr uint32_t kRsaBlobRoom = 2820;
// An SM2 blob takes 68 bytes with the public point or 36 with the private number.
constexpr uint32_t kSm2BlobRoom = 108;

// The write forms of the import command.
constexpr uint32_t kFormRsaPublic = 0, kFormRsaPrivate = 1, kFormSm2Public = 128, kFormSm2Private = 129;

// Big-endian words of the blob are host words: the command layer sends the
// first one big-endian.
class Blob {
public:
    Blob(uint8_t *buf, uint32_t room) : buf_(buf), room_(room) {}
    void Word(uint32_t v) { Put(&v, 4); }
    void Put(const void *p, uint32_t n)
    {
        // len_ never exceeds room_, so the subtraction can't wrap. A piece that doesn't fit is
        // left out whole and bad_ stays set, so one look at Ok() after the last Put is enough.
        if (n > room_ - len_) {
            bad_ = true;
            return;
        }
        memcpy(buf_ + len_, p, n);
        len_ += n;
    }
    // An exponent right-aligned in four bytes.
    void Exponent(const uint8_t *e, uint32_t n)
    {
        // n must be 1 to 4, which BuildBlob checks first; a larger one would start the copy before
        // the array. The three bytes 01 00 01 become 00 01 00 01.
        uint8_t four[4] = {};
        memcpy(four + 4 - n, e, n);
        Put(four, 4);
    }
    uint32_t Length() const { return len_; }
    bool Ok() const { return !bad_; }

private:
    uint8_t *buf_;
    uint32_t room_;
    uint32_t len_ = 0;
    bool bad_ = false;
};

// The same three sizes as 1024, 2048 and 4096 bits, counted in bytes.
bool RsaLength(uint32_t n) { return n == 128 || n == 256 || n == 512; }

// The key blob of a plain write: u32 bits, then the key's numbers by form.
KvResult BuildBlob(const BlkAsymKeyTag *key, uint32_t withPrivate, uint8_t *buf, uint32_t *len,
                   uint32_t *form)
{
    uint32_t n = key->byteLen;
    if (key->algorithm == KV_ASYM_ALG_RSA) {
        const BlkAsymRsaBody &k = key->body.rsa;
        if (!RsaLength(n) || k.pubExpLen == 0 || k.pubExpLen > 4)
            return KV_T2_ERR_ARG;
        Blob b(buf, kRsaBlobRoom);
        b.Word(n * 8);
        b.Put(k.modulus, n);
        b.Exponent(k.pubExp, k.pubExpLen);
        if (withPrivate) {
            // The private exponent has the full length and the five numbers after it half of it
            // each. For 2048 bits the blob comes to 4 + 256 + 4 + 256 + 5 * 128 = 1160 bytes.
            b.Put(k.privExp, n);
            for (const uint8_t *part : {k.prime1, k.prime2, k.exponent1, k.exponent2, k.coefficient})
                b.Put(part, n / 2);
        }
        *form = withPrivate ? kFormRsaPrivate : kFormRsaPublic;
        *len = b.Length();
        return b.Ok() ? 0 : KV_T2_ERR_ARG;
    }
    if (key->algorithm != KV_ASYM_ALG_SM2 || n != 32)
        return KV_T2_ERR_ARG;
    Blob b(buf, kSm2BlobRoom);
    b.Word(n * 8);
    // A private SM2 blob holds d alone, without the public point; the form value tells the card
    // which of the two it gets.
    if (withPrivate) {
        b.Put(key->body.sm2.d, n);
    } else {
        b.Put(key->body.sm2.x, n);
        b.Put(key->body.sm2.y, n);
    }
    *form = withPrivate ? kFormSm2Private : kFormSm2Public;
    *len = b.Length();
    return b.Ok() ? 0 : KV_T2_ERR_ARG;
}

// The public part of a key record, nothing secret.
void PublicOnly(const BlkAsymKeyTag *key, BlkAsymKeyTag *pub)
{
    memset(pub, 0, sizeof(*pub));
    memcpy(pub, key, KV_ASYM_PUBLIC_PART_SIZE);
    // Cleared after the copy, so the record holds no d whether or not the public part reaches that
    // far.
    if (pub->algorithm == KV_ASYM_ALG_SM2)
        memset(pub->body.sm2.d, 0, sizeof(pub->body.sm2.d));
}

} // namespace

namespace kv {
namespace type2 {

// Everything that can refuse the request comes before the generation command, and the container's
// record is changed by RecordKey only once the card has answered with a key.
KvResult DrvCntGenKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyType, uint32_t alg,
                      uint32_t bits, uint32_t)
{
    if ((keyType != 1 && keyType != 2) || (alg != KV_ASYM_ALG_RSA && alg != KV_ASYM_ALG_SM2))
        return KV_T2_ERR_ARG;
    uint8_t isSm2 = alg == KV_ASYM_ALG_SM2 ? 1 : 0;
    // The sizes the card generates, refused before anything is sent.
    if (isSm2 ? bits != 256 : bits != 1024 && bits != 2048 && bits != 4096)
        return KV_T2_ERR_PARAM;
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    if (rc == 0)
        rc = Type2CreationStep(s.ctx, s.app, s.cnt->name, s.cnt, 0, keyType);
    if (rc != 0)
        return rc;
    if ((rc = CheckFamily(s.cnt, keyType, isSm2)) != 0 || (rc = SettleBeforeAdding(slot, &s)) != 0)
        return rc;
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    // The two older-style commands below carry no key type, so they serve only type 2 outside mode
    // 1. Type 1 has to go through the TLV form, which names it.
    if (s.ctx->mode == 1 || keyType == 1)
        rc = Type2CmdGenKeyPairTlv(slot, s.AppId(), s.CntId(), alg, bits, keyType, &key);
    else if (!isSm2)
        rc = Type2CmdGenRsaKeyPair(slot, s.AppId(), s.CntId(), bits, &key);
    else
        rc = Type2CmdGenEccKeyPair(slot, s.AppId(), s.CntId(), bits, &key);
    if (rc != 0)
        return rc;
    RecordKey(s.cnt, keyType, &key, 1);
    if (isSm2 && (rc = Sm2CtxPut(s.ctx, app, cnt, keyType)) != 0)
        return rc;
    return Type2PublishChange(s.ctx, KV_T2_CHANGE_CONTENT);
}

// Takes key type 1 only. The steps follow DrvCntGenKey, but the key comes from the caller, so the
// blob built from it has to be wiped and only its public part recorded.
KvResult DrvCntWriteAsymKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyType,
                            const BlkAsymKeyTag *key, uint32_t withPrivate)
{
    if (keyType != 1 || withPrivate > 1 || !key ||
        (key->algorithm != KV_ASYM_ALG_RSA && key->algorithm != KV_ASYM_ALG_SM2))
        return KV_T2_ERR_ARG;
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    if (rc == 0)
        rc = Type2CreationStep(s.ctx, s.app, s.cnt->name, s.cnt, 0, keyType);
    if (rc != 0)
        return rc;
    uint8_t isSm2 = key->algorithm == KV_ASYM_ALG_SM2 ? 1 : 0;
    if ((rc = CheckFamily(s.cnt, keyType, isSm2)) != 0)
        return rc;
    // Sized for RSA, the larger of the two families, so it holds an SM2 blob as well.
    uint8_t blob[kRsaBlobRoom];
    uint32_t len = 0, form = 0;
    // Built before SettleBeforeAdding, so a key that can't be encoded is refused before that step
    // and before the write.
    rc = BuildBlob(key, withPrivate, blob, &len, &form);
    if (rc == 0)
        rc = SettleBeforeAdding(slot, &s);
    if (rc == 0)
        rc = Type2CmdWriteKeyPair(slot, s.AppId(), s.CntId(), form, blob, len);
    // Runs before rc is looked at, so the private numbers leave the stack after a failed build,
    // settle or write too.
    KvMemSafeClear(blob, sizeof(blob));
    if (rc != 0)
        return rc;
    BlkAsymKeyTag pub;
    PublicOnly(key, &pub);
    // withPrivate goes along because the public copy no longer shows whether a private key was
    // written; a generated pair passes 1 here.
    RecordKey(s.cnt, keyType, &pub, withPrivate);
    if (isSm2 && (rc = Sm2CtxPut(s.ctx, app, cnt, keyType)) != 0)
        return rc;
    return Type2PublishChange(s.ctx, KV_T2_CHANGE_CONTENT);
}

} // namespace type2
} // namespace kv
