// Key-pair envelopes: a key pair wrapped for a recipient public key so a
// token can import it. RSA recipients get a session-key form, SM2 recipients
// one SM2 ciphertext; the flat SM2 variant is split into its parts.
#include <cstring>
#include <vector>

#include "kvbase.h"
#include "pki/cert_der.h"

using kv::certder::Bytes;
namespace der = kv::certder;

namespace {

// Wraps a key pair for a recipient and takes such envelopes apart again. KvCfcaEnvelopData picks
// RsaEnvelope or Sm2Envelope by the recipient's algorithm; both fill a Bytes buffer, which HandOut
// turns into a block the caller owns. KvCfcaEnvelopDataDecode reads either form back, and
// KvCfcaSm2EnvelopDataDecode reads seven elements laid end to end. Nothing is decrypted here: the
// decoders return the encrypted parts as they stand. Both set their outputs after the last step
// that can fail, so a failed decode leaves them untouched.
constexpr const char *kRsaOid = "1.2.840.113549.1.1.1";
// Room for the DER private key, the same size as the work buffer KvDerEncodePriKey builds it in.
constexpr uint32_t kWork = 4096;
constexpr uint32_t kPrivateKeyBlock = 8;
constexpr uint32_t kFlatCipherArea = 512;
// The 96 bytes are the 64 of the point and the 32 of the hash that surround C2 in the joined
// ciphertext, which leaves 512 - 96 = 416 for C2.
constexpr uint32_t kFlatMaxC2 = kFlatCipherArea - 96;

struct SymmOidRow {
    uint32_t symm;
    const char *oid;
};
// Envelopes are made with three-key triple DES: its 8-byte block matches the
// padding of the wrapped key.
const SymmOidRow kEnvelopeSymm[] = {{KV_SYMM_3DES_3KEY, "1.3.6.1.4.1.4929.1.7"}};

// Scratch memory for key material. Clearing in the destructor covers the early returns of
// RsaEnvelope and Sm2Envelope too. The size is fixed at construction, so the vector never
// reallocates and leaves an uncleared copy behind.
class Wiped {
public:
    explicit Wiped(size_t n) : data_(n, 0) {}
    ~Wiped() { KvMemSafeClear(data_.data(), static_cast<uint32_t>(data_.size())); }
    uint8_t *get() { return data_.data(); }
    uint32_t size() const { return static_cast<uint32_t>(data_.size()); }

private:
    std::vector<uint8_t> data_;
};

// Copies data into a KvMemAlloc block that the caller releases with KvMemFree. On failure out and
// len keep their old values, which lets the decoders start from null pointers and undo what they
// already hold.
KvResult HandOut(const Bytes &data, uint8_t **out, uint32_t *len)
{
    void *block = nullptr;
    if (KvMemAlloc(&block, data.data(), static_cast<uint32_t>(data.size())) != KV_OK)
        return KV_ERR_NO_MEMORY;
    *out = static_cast<uint8_t *>(block);
    *len = static_cast<uint32_t>(data.size());
    return KV_OK;
}

// Builds the session-key form: a random key encrypts the padded DER private key, and the
// recipient's RSA key encrypts that random key. The pair itself may be RSA or SM2, since
// KvDerEncodePriKey writes both.
KvResult RsaEnvelope(const BlkAsymKeyTag *recipient, uint32_t symm, const BlkAsymKeyTag *pair, Bytes *out)
{
    const char *symmOid = nullptr;
    for (const SymmOidRow &row : kEnvelopeSymm)
        if (row.symm == symm)
            symmOid = row.oid;
    // An algorithm without a row in the table has no OID to write, so it is refused before any key
    // is made.
    if (symmOid == nullptr)
        return KV_ERR_PARAM;
    uint32_t keyLen = 0;
    KvResult rv = KvSymmGetInfo(symm, nullptr, &keyLen);
    if (rv != KV_OK)
        return rv;
    const uint32_t modLen = recipient->byteLen;
    // PKCS#1 type 2 padding needs at least 11 bytes: 00 02, eight random bytes and a closing 00. A
    // 24-byte session key therefore needs a modulus of 35 bytes or more.
    if (modLen < keyLen + 11 || modLen > 512)
        return KV_ERR_PARAM;
    // PKCS#7 adds 1 to 8 bytes, so one spare block is enough even when the DER key fills all of
    // kWork.
    Wiped session(keyLen), padded(modLen), priv(kWork), privPadded(kWork + kPrivateKeyBlock);
    if ((rv = KvGetRand(session.get(), keyLen)) != KV_OK)
        return rv;
    uint32_t paddedLen = modLen;
    if ((rv = KvPadding(session.get(), keyLen, KV_PAD_PKCS1_TYPE2, modLen, padded.get(), &paddedLen)) !=
        KV_OK)
        return rv;
    uint8_t encKey[1280];
    uint32_t encKeyLen = sizeof(encKey);
    if ((rv = KvAsymEnc(recipient, padded.get(), paddedLen, encKey, &encKeyLen)) != KV_OK)
        return rv;
    uint32_t privLen = kWork;
    if ((rv = KvDerEncodePriKey(pair, priv.get(), &privLen)) != KV_OK)
        return rv;
    uint32_t privPaddedLen = 0;
    // The null output asks for the padded size only. With 8-byte blocks 1190 bytes become 1192,
    // while 1192 become 1200 because a full block is added.
    if ((rv = KvPadding(priv.get(), privLen, KV_PAD_PKCS7, kPrivateKeyBlock, nullptr, &privPaddedLen)) !=
        KV_OK)
        return rv;
    if (privPaddedLen > privPadded.size())
        return KV_ERR_DATA_LENGTH;
    if ((rv = KvPadding(priv.get(), privLen, KV_PAD_PKCS7, kPrivateKeyBlock, privPadded.get(),
                        &privPaddedLen)) != KV_OK)
        return rv;
    Bytes encPriv(privPaddedLen);
    uint32_t encPrivLen = privPaddedLen;
    if ((rv = KvSymmEncEcb(symm, session.get(), privPadded.get(), privPaddedLen, encPriv.data(),
                           &encPrivLen)) != KV_OK)
        return rv;
    Bytes rsaOid, symmOidDer;
    if ((rv = der::Oid(kRsaOid, &rsaOid)) != KV_OK || (rv = der::Oid(symmOid, &symmOidDer)) != KV_OK)
        return rv;
    // The order of these five members is what KvCfcaEnvelopDataDecode relies on: it takes the OIDs
    // from positions 1 and 2 and the two OCTET STRINGs from 3 and 4.
    const Bytes version = der::SmallInt(1);
    const Bytes keyOctets = der::Tlv(0x04, encKey, encKeyLen);
    const Bytes privOctets = der::Tlv(0x04, encPriv.data(), encPrivLen);
    *out = der::Wrap(0x30, {&version, &rsaOid, &symmOidDer, &keyOctets, &privOctets});
    return KV_OK;
}

// Encrypts the pair straight to the recipient's SM2 key, with no session key. The plaintext has a
// fixed layout without lengths, which is why the pair must be SM2 with 32-byte values.
KvResult Sm2Envelope(const BlkAsymKeyTag *recipient, const BlkAsymKeyTag *pair, Bytes *out)
{
    if (pair->algorithm != KV_ASYM_SM2 || pair->byteLen != 32)
        return KV_ERR_PARAM;
    // X, Y and d at offsets 0, 32 and 64 make up the 96 bytes. They include the private key, hence
    // the wiped buffer.
    Wiped plain(96);
    std::memcpy(plain.get(), pair->body.sm2.x, 32);
    std::memcpy(plain.get() + 32, pair->body.sm2.y, 32);
    std::memcpy(plain.get() + 64, pair->body.sm2.d, 32);
    uint8_t cipher[96 + KV_SM2_CIPHER_OVERHEAD];
    uint32_t cipherLen = sizeof(cipher);
    KvResult rv = KvSm2Enc(recipient->body.sm2.x, recipient->body.sm2.y, plain.get(), 96, cipher, &cipherLen);
    if (rv != KV_OK)
        return rv;
    *out = der::Tlv(0x04, cipher, cipherLen);
    return KV_OK;
}

// One element of the flat SM2 form: 'fixed' content bytes, or one more with
// a leading 00 that is dropped.
bool FixedPart(const BlkBerElemTag &e, uint32_t fixed, const uint8_t **content)
{
    if (e.u4Length == fixed) {
        *content = e.pu1Content;
        return true;
    }
    // A 32-byte INTEGER whose top bit is set takes a leading 00 in DER, giving 33 bytes; the 00 is
    // a sign byte, not part of the value. The length test comes first, so an empty element is
    // never read.
    if (e.u4Length == fixed + 1 && e.pu1Content[0] == 0) {
        *content = e.pu1Content + 1;
        return true;
    }
    return false;
}

} // namespace

extern "C" {

KvResult KvCfcaEnvelopData(const BlkAsymKeyTag *pRecipient, uint32_t u4Symm, const BlkAsymKeyTag *pKeyPair,
                           uint8_t **ppu1Out, uint32_t *pu4OutLen)
{
    // Cleared before the argument checks, so the caller finds null after any failure, including a
    // missing key.
    if (ppu1Out != nullptr)
        *ppu1Out = nullptr;
    if (pRecipient == nullptr || pKeyPair == nullptr || ppu1Out == nullptr || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    Bytes envelope;
    KvResult rv;
    // u4Symm matters for RSA recipients only; the SM2 form has no symmetric step and ignores it.
    if (pRecipient->algorithm == KV_ASYM_RSA)
        rv = RsaEnvelope(pRecipient, u4Symm, pKeyPair, &envelope);
    else if (pRecipient->algorithm == KV_ASYM_SM2)
        rv = Sm2Envelope(pRecipient, pKeyPair, &envelope);
    else
        rv = KV_ERR_PARAM;
    return rv == KV_OK ? HandOut(envelope, ppu1Out, pu4OutLen) : rv;
}

KvResult KvCfcaEnvelopDataDecode(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4AsymAlg,
                                 uint32_t *pu4Symm, uint8_t **ppu1SessionKey, uint32_t *pu4SessionKeyLen,
                                 uint8_t **ppu1PrivateKey, uint32_t *pu4PrivateKeyLen)
{
    if (pu1Data == nullptr || u4Len == 0 || pu4AsymAlg == nullptr || pu4Symm == nullptr ||
        ppu1SessionKey == nullptr || pu4SessionKeyLen == nullptr || ppu1PrivateKey == nullptr ||
        pu4PrivateKeyLen == nullptr)
        return KV_ERR_PARAM;
    BlkBerNodeTag *root = nullptr;
    KvResult rv = KvBerTreeDeflat(pu1Data, u4Len, &root);
    if (rv != KV_OK)
        return rv;
    uint32_t asym = KV_ASYM_SM2, symm = 0, unused = 0;
    Bytes session, priv;
    // A constructed root is the session-key form, a primitive one the single SM2 ciphertext. For
    // the latter the session key comes back as null with length 0, and the symmetric algorithm as
    // 0.
    if (root->u4Constructed) {
        BlkBerNodeTag *parts[5] = {};
        uint32_t count = 5;
        rv = KvBerTreeGetChildren(root, parts, &count);
        if (rv == KV_OK && count < 5)
            rv = KV_ERR_PARAM;
        if (rv == KV_OK)
            rv = KvDerOid2KvAlgId(parts[1], &asym, &unused);
        if (rv == KV_OK)
            rv = KvDerOid2KvAlgId(parts[2], &symm, &unused);
        if (rv == KV_OK && (parts[3]->u2Tag != 0x04 || parts[4]->u2Tag != 0x04 || parts[3]->u4Length == 0 ||
                            parts[4]->u4Length == 0))
            rv = KV_ERR_PARAM;
        if (rv == KV_OK) {
            // The general elliptic-curve key OID names no curve, and in an envelope it is taken to
            // mean SM2.
            if (asym == KV_ASYM_ECDSA_NOCURVE)
                asym = KV_ASYM_SM2;
            session.assign(parts[3]->pu1Content, parts[3]->pu1Content + parts[3]->u4Length);
            priv.assign(parts[4]->pu1Content, parts[4]->pu1Content + parts[4]->u4Length);
        }
    } else if (root->u4Length == 0) {
        rv = KV_ERR_INVALID_DATA;
    } else {
        priv.assign(root->pu1Content, root->pu1Content + root->u4Length);
    }
    // The contents were copied into session and priv above, so the tree can go before the error
    // test, and one release serves success and failure alike.
    KvBerTreeFree(root);
    if (rv != KV_OK)
        return rv;
    uint8_t *sessionOut = nullptr;
    uint32_t sessionLen = 0;
    // Empty only in the SM2 form, because the session-key form has already refused an empty part
    // 3.
    if (!session.empty() && (rv = HandOut(session, &sessionOut, &sessionLen)) != KV_OK)
        return rv;
    uint8_t *privOut = nullptr;
    uint32_t privLen = 0;
    if ((rv = HandOut(priv, &privOut, &privLen)) != KV_OK) {
        // The session block was not handed to the caller yet, so it has to be released here when
        // the second allocation fails.
        KvMemFree(reinterpret_cast<void **>(&sessionOut));
        return rv;
    }
    *pu4AsymAlg = asym;
    *pu4Symm = symm;
    *ppu1SessionKey = sessionOut;
    *pu4SessionKeyLen = sessionLen;
    *ppu1PrivateKey = privOut;
    *pu4PrivateKeyLen = privLen;
    return KV_OK;
}

KvResult KvCfcaSm2EnvelopDataDecode(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4Symm,
                                    uint8_t **ppu1Cipher, uint32_t *pu4CipherLen, uint8_t **ppu1PubKey,
                                    uint32_t *pu4PubKeyLen, uint8_t **ppu1PrivateKey,
                                    uint32_t *pu4PrivateKeyLen)
{
    if (pu1Data == nullptr || u4Len == 0 || pu4Symm == nullptr || ppu1Cipher == nullptr ||
        pu4CipherLen == nullptr || ppu1PubKey == nullptr || pu4PubKeyLen == nullptr ||
        ppu1PrivateKey == nullptr || pu4PrivateKeyLen == nullptr)
        return KV_ERR_PARAM;
    // Order of the elements: algorithm OID, X, Y, C3, C2, public key, private key.
    BlkBerElemTag e[7];
    std::memset(e, 0, sizeof(e));
    uint32_t pos = 0;
    for (int i = 0; i < 7; ++i) {
        if (pos >= u4Len)
            return KV_ERR_INVALID_DATA;
        KvResult rv = KvBerParse(pu1Data + pos, u4Len - pos, &e[i]);
        if (rv != KV_OK)
            return rv;
        // Points the content at the caller's input, just past the header. The cast only satisfies
        // the field's type; nothing is written through it.
        e[i].pu1Content = const_cast<uint8_t *>(pu1Data + pos + e[i].u1HeadLen);
        pos += e[i].u1HeadLen + e[i].u4Length;
    }
    // Every part has its one fixed size; anything else is refused.
    const uint8_t *x = nullptr, *y = nullptr, *c3 = nullptr, *d = nullptr;
    if (e[0].u2Tag != 0x06 || !FixedPart(e[1], 32, &x) || !FixedPart(e[2], 32, &y) ||
        !FixedPart(e[3], 32, &c3) || !FixedPart(e[6], 32, &d))
        return KV_ERR_INVALID_DATA;
    // An odd length means one extra byte in front, which is skipped: 97 content bytes give c2Skip
    // 1 and c2Len 96.
    const uint32_t c2Skip = e[4].u4Length % 2;
    const uint32_t c2Len = e[4].u4Length - c2Skip;
    if (c2Len == 0 || c2Len > kFlatMaxC2)
        return KV_ERR_INVALID_DATA;
    // The 66 bytes are the BIT STRING's unused-bits count 00, the uncompressed-point mark 04, and
    // 64 bytes of X and Y.
    if (e[5].u4Length != 66 || e[5].pu1Content[0] != 0x00 || e[5].pu1Content[1] != 0x04)
        return KV_ERR_INVALID_DATA;
    // KvDerOid2KvAlgId takes a tree node, so the parsed element is dressed up as one on the stack.
    BlkBerNodeTag oid;
    std::memset(&oid, 0, sizeof(oid));
    oid.u2Tag = 0x06;
    oid.u4Length = e[0].u4Length;
    oid.pu1Content = e[0].pu1Content;
    oid.u1HeadLen = e[0].u1HeadLen;
    uint32_t symm = 0, unused = 0;
    KvResult rv = KvDerOid2KvAlgId(&oid, &symm, &unused);
    if (rv != KV_OK)
        return rv;
    // C3 comes before C2 in the input but goes last here: X, Y, C2, C3. A 96-byte C2 gives 192
    // bytes.
    Bytes cipher(x, x + 32);
    cipher.insert(cipher.end(), y, y + 32);
    cipher.insert(cipher.end(), e[4].pu1Content + c2Skip, e[4].pu1Content + e[4].u4Length);
    cipher.insert(cipher.end(), c3, c3 + 32);
    const Bytes pub(e[5].pu1Content + 2, e[5].pu1Content + 66);
    const Bytes priv(d, d + 32);
    uint8_t *cipherOut = nullptr, *pubOut = nullptr, *privOut = nullptr;
    uint32_t cipherLen = 0, pubLen = 0, privLen = 0;
    rv = HandOut(cipher, &cipherOut, &cipherLen);
    if (rv == KV_OK)
        rv = HandOut(pub, &pubOut, &pubLen);
    if (rv == KV_OK)
        rv = HandOut(priv, &privOut, &privLen);
    if (rv != KV_OK) {
        KvMemFree(reinterpret_cast<void **>(&cipherOut));
        KvMemFree(reinterpret_cast<void **>(&pubOut));
        return rv;
    }
    *pu4Symm = symm;
    *ppu1Cipher = cipherOut;
    *pu4CipherLen = cipherLen;
    *ppu1PubKey = pubOut;
    *pu4PubKeyLen = pubLen;
    *ppu1PrivateKey = privOut;
    *pu4PrivateKeyLen = privLen;
    return KV_OK;
}

} // extern "C"
