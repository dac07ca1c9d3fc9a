// The type-1 card's SM2 decryption (a whole ciphertext in up to three pieces,
// or a stream of first, middle and last pieces) and SM2 key agreement in
// both roles, leaving the agreed key on the card as key 255. The ciphertext
// order is option bit 0: clear C1 || C2 || C3, set C1 || C3 || C2.
#include "model/type1_card.h"

#include "model/token_crypto.h"

#include <openssl/crypto.h>

namespace vt {

// Decryption state that lives from the first piece to the last. C3 is SM3 over x2, the plaintext,
// then y2, so StartStream feeds x2, Decrypt adds each piece in order and CheckC3 closes with y2;
// changing that order makes every check fail.
struct Type1Card::Sm2Stream {
    ~Sm2Stream()
    {
        EVP_MD_CTX_free(c3);
        OPENSSL_cleanse(x2y2.data(), x2y2.size());
    }
    // Plaintext of C2 bytes; the keystream continues across pieces.
    Bytes Decrypt(const Bytes &c2)
    {
        Bytes m(c2.size());
        for (size_t i = 0; i < c2.size(); ++i) {
            // Both values start at zero, so the first byte already makes a keystream block. Each
            // block is SM3(x2 || y2 || counter), the counter big-endian and starting at 1. A
            // 40-byte piece takes 32 bytes from block 1 and 8 from block 2, and the next piece
            // goes on at used = 8.
            if (used == keystream.size()) {
                Bytes in = x2y2;
                for (int shift = 24; shift >= 0; shift -= 8)
                    in.push_back(static_cast<uint8_t>(counter >> shift));
                ++counter;
                Sm3(in, keystream);
                used = 0;
            }
            m[i] = static_cast<uint8_t>(c2[i] ^ keystream[used++]);
        }
        EVP_DigestUpdate(c3, m.data(), m.size());
        return m;
    }
    bool CheckC3(const Bytes &expected)
    {
        uint8_t out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // Finalising ends the digest, so a stream can be checked only once and must be dropped
        // afterwards.
        EVP_DigestUpdate(c3, x2y2.data() + 32, 32);
        return EVP_DigestFinal_ex(c3, out, &n) > 0 && n == 32 && expected.size() == 32 &&
               CRYPTO_memcmp(out, expected.data(), 32) == 0;
    }

    Bytes x2y2;
    uint32_t counter = 1;
    Bytes keystream;
    size_t used = 0;
    EVP_MD_CTX *c3 = nullptr;
    Bytes keptC3; // order C1 || C3 || C2
};

namespace {

// Big-endian: bytes 90 05 give 0x9005. The caller must make sure that at + 1 lies inside the data.
uint16_t Word(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// A stream started from C1 with d; null when C1 is not a point of the curve.
std::shared_ptr<Type1Card::Sm2Stream> StartStream(const Bytes &d, const Bytes &c1)
{
    auto s = std::make_shared<Type1Card::Sm2Stream>();
    EVP_MD *md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    s->c3 = EVP_MD_CTX_new();
    bool ok = md && s->c3 && Sm2Multiply(d, c1, s->x2y2) && EVP_DigestInit_ex2(s->c3, md, nullptr) > 0 &&
              EVP_DigestUpdate(s->c3, s->x2y2.data(), 32) > 0;
    // The digest context keeps its own reference to the algorithm, so this one can go at once. On
    // failure the stream's destructor frees the context.
    EVP_MD_free(md);
    return ok ? s : nullptr;
}

Bytes PublicRecordOf(const Bytes &xy)
{
    Bytes r = {0x00, 0x01, 0x00, 0x01};
    r.insert(r.end(), xy.begin(), xy.end());
    return r;
}

// Agreed key lengths by card code; 0 for codes that are not public or unknown.
size_t AgreedLength(uint8_t code, uint16_t &sw)
{
    // These lengths equal the key sizes in the cipher table of the symmetric commands. CipherStart
    // accepts the agreed key only on an exact match, so both tables must change together.
    static const size_t lengths[] = {16, 8, 24, 0, 0, 16, 24, 32, 16};
    sw = code == 3 || code == 4 || code > 8 ? 0x6A81 : 0x9000;
    return code <= 8 ? lengths[code] : 0;
}

// Simple TLVs with a one-byte tag and a one-byte length, in a fixed order.
bool TakeTlv(const Bytes &v, size_t &at, uint8_t tag, Bytes &value)
{
    // The tests run left to right: the first makes the tag and length bytes readable, the last
    // makes the value fit. On failure at and value stay untouched.
    if (at + 2 > v.size() || v[at] != tag || at + 2 + v[at + 1] > v.size())
        return false;
    value.assign(v.begin() + static_cast<long>(at + 2), v.begin() + static_cast<long>(at + 2 + v[at + 1]));
    at += 2 + v[at + 1];
    return true;
}

} // namespace

// Reference 0 means the temporary key if there is one, and 0x9000 to 0x900F name key files. The
// record must be 0x80, the length 256 as two bytes, 0x01, then the 32 key bytes at offsets 4 to
// 35. An empty result comes with 0x6A88; otherwise the caller owns a copy it has to wipe.
Bytes Type1Card::Sm2Private(uint16_t fid, uint16_t &sw)
{
    sw = 0x6A88;
    const Bytes *ef = fid == 0 && !tempPriv_.empty()  ? &tempPriv_
                      : fid >= 0x9000 && fid < 0x9010 ? Ef(fid)
                                                      : nullptr;
    if (!ef || ef->size() < 36 || (*ef)[0] != 0x80 || (*ef)[3] != 0x01 || Word(*ef, 1) != 256)
        return {};
    sw = 0x9000;
    return Bytes(ef->begin() + 4, ef->begin() + 36);
}

CardReply Type1Card::Sm2Decrypt(const Type1Apdu &a)
{
    if (a.p2 != 0)
        return Sw(0x6A86);
    if (a.p1 > 3)
        return Sw(0x6A86);
    if (!Verified(kUser))
        return Sw(0x6982);
    if (a.p1 == 3)
        return Sm2DecryptWhole(a);
    // The stream piece that interrupts is itself refused, so the host has to send it again.
    if (sm2WholePieces_ > 0) { // a piece of another kind ends a whole decryption
        sm2Whole_.clear();
        sm2WholePieces_ = 0;
        return Sw(0x6700);
    }
    bool c3First = (settings_.option & 1) != 0;
    const Bytes &v = a.data;
    // Any error from here on drops the stream, and the host must start over with a first piece.
    auto fail = [this](uint16_t sw) {
        sm2_.reset();
        return Sw(sw);
    };
    CardReply r;
    // The shortest first piece is 64 + 32 + 2 = 98 bytes, the next size up is 162.
    if (a.p1 == 1) {
        // C1, then 32 + 64m bytes, then the key reference.
        if (v.size() < 64 + 32 + 2 || (v.size() - 64 - 32 - 2) % 64 != 0)
            return fail(0x6700);
        uint16_t sw = 0;
        Bytes d = Sm2Private(Word(v, v.size() - 2), sw);
        if (d.empty())
            return fail(sw);
        sm2_ = StartStream(d, Bytes(v.begin(), v.begin() + 64));
        OPENSSL_cleanse(d.data(), d.size());
        if (!sm2_)
            return fail(0x6A80);
        Bytes rest(v.begin() + 64, v.end() - 2);
        // With C3 in front, the 32 bytes after C1 are kept for the last piece and only the 64m
        // bytes behind them are C2. In the other order all 32 + 64m bytes are C2.
        if (c3First) {
            sm2_->keptC3.assign(rest.begin(), rest.begin() + 32);
            rest.erase(rest.begin(), rest.begin() + 32);
        }
        r.data = sm2_->Decrypt(rest);
        return r;
    }
    if (!sm2_)
        return fail(0x6700); // a middle or last piece without a first one
    if (a.p1 == 0) {
        if (v.empty() || v.size() % 64 != 0)
            return fail(0x6700);
        r.data = sm2_->Decrypt(v);
        return r;
    }
    // The last piece: the rest of C2, then C3 in the order C1 || C2 || C3.
    if (v.size() < 32)
        return fail(0x6700);
    // With C3 at the end, a last piece of exactly 32 bytes is C3 alone and adds no plaintext.
    Bytes c2 = c3First ? v : Bytes(v.begin(), v.end() - 32);
    Bytes c3 = c3First ? sm2_->keptC3 : Bytes(v.end() - 32, v.end());
    // Decrypt must come before CheckC3, because it feeds this plaintext into the digest that C3 is
    // compared with.
    Bytes plain = sm2_->Decrypt(c2);
    bool ok = sm2_->CheckC3(c3);
    sm2_.reset();
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return Sw(0x6A80);
    }
    r.data = plain;
    return r;
}

// Opens a complete ciphertext with a stream of its own, so a failed try leaves no state behind and
// can be repeated with more data. The minimum of 97 bytes is C1, C3 and one byte of C2. On failure
// plain holds nothing the caller could return.
bool Type1Card::Sm2Open(const Bytes &d, const Bytes &ct, Bytes &plain)
{
    if (ct.size() < 97)
        return false;
    bool c3First = (settings_.option & 1) != 0;
    auto stream = StartStream(d, Bytes(ct.begin(), ct.begin() + 64));
    if (!stream)
        return false;
    Bytes c3 = c3First ? Bytes(ct.begin() + 64, ct.begin() + 96) : Bytes(ct.end() - 32, ct.end());
    Bytes c2 = c3First ? Bytes(ct.begin() + 96, ct.end()) : Bytes(ct.begin() + 64, ct.end() - 32);
    plain = stream->Decrypt(c2);
    if (stream->CheckC3(c3))
        return true;
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return false;
}

// No piece is marked as the last. After each one the collected bytes are tried as ciphertext plus
// a two-byte key reference, and a matching C3 shows that the end is reached. Until then the reply
// is 0x9000 without data; a fourth piece or an empty one clears the buffer and gives 0x6700.
CardReply Type1Card::Sm2DecryptWhole(const Type1Apdu &a)
{
    sm2_.reset();
    if (a.data.empty() || ++sm2WholePieces_ > 3) {
        sm2Whole_.clear();
        sm2WholePieces_ = 0;
        return Sw(0x6700);
    }
    sm2Whole_.insert(sm2Whole_.end(), a.data.begin(), a.data.end());
    // This refers to the buffer itself, so it may only be cleared once v is no longer needed.
    const Bytes &v = sm2Whole_;
    uint16_t sw = 0;
    if (v.size() < 97 + 2)
        return Sw(0x9000);
    Bytes d = Sm2Private(Word(v, v.size() - 2), sw);
    // Before the end, the last two bytes are ordinary ciphertext and need not name a key, so this
    // is no error.
    if (d.empty())
        return Sw(0x9000); // not the last piece yet
    Bytes plain;
    bool opened = Sm2Open(d, Bytes(v.begin(), v.end() - 2), plain);
    OPENSSL_cleanse(d.data(), d.size());
    if (!opened)
        return Sw(0x9000); // more pieces may follow
    sm2Whole_.clear();
    sm2WholePieces_ = 0;
    CardReply r;
    r.data = plain;
    return r;
}

CardReply Type1Card::AgreeStart(const Type1Apdu &a)
{
    if (a.p1 != 0)
        return Sw(0x6A86);
    uint16_t sw = 0;
    AgreedLength(a.p2, sw);
    if (sw != 0x9000)
        return Sw(sw);
    if (a.data.size() < 2)
        return Sw(0x6700);
    uint16_t ref = Word(a.data, 0);
    // The key is loaded only to find out now whether it exists. The context keeps just the
    // reference, and AgreeFinish loads the key again.
    Bytes d = Sm2Private(ref, sw);
    if (d.empty())
        return Sw(sw);
    OPENSSL_cleanse(d.data(), d.size());
    if (!Verified(kUser))
        return Sw(0x6982);
    auto ctx = std::make_shared<Agreement>();
    ctx->ref = ref;
    ctx->ownId.assign(a.data.begin() + 2, a.data.end());
    ctx->code = a.p2;
    if (!Sm2Ephemeral(ctx->r, ctx->rxy))
        return Sw(0x6F00);
    // Replaces an agreement still waiting for its finish, but only once the new ephemeral key
    // exists.
    agreement_ = ctx;
    CardReply r;
    r.data = PublicRecordOf(ctx->rxy);
    return r;
}

CardReply Type1Card::AgreeFinish(const Type1Apdu &a)
{
    if (a.p1 != 0 || a.p2 != 0)
        return Sw(0x6A86);
    size_t at = 0;
    Bytes peerId, peerP, peerR;
    // The three fields must come in this order and fill the data exactly; both points are 64 bytes
    // without a prefix.
    if (!TakeTlv(a.data, at, 0xC0, peerId) || !TakeTlv(a.data, at, 0xC1, peerP) ||
        !TakeTlv(a.data, at, 0xC2, peerR) || at != a.data.size() || peerP.size() != 64 || peerR.size() != 64)
        return Sw(0x6700);
    if (!agreement_)
        return Sw(0x6985);
    if (!Verified(kUser))
        return Sw(0x6982);
    // Taken off the card before the steps that can fail, so one ephemeral key serves one attempt.
    // The refusals above leave the agreement pending.
    auto ctx = agreement_;
    agreement_.reset();
    uint16_t sw = 0;
    Bytes d = Sm2Private(ctx->ref, sw);
    Bytes ownP, v;
    if (d.empty())
        return Sw(sw);
    EVP_PKEY *own = Sm2FromPrivate(d);
    ownP = own ? Sm2Point(own) : Bytes();
    EVP_PKEY_free(own);
    if (ownP.empty() || !Sm2AgreePoint(d, ctx->r, ctx->rxy, peerP, peerR, v)) {
        OPENSSL_cleanse(d.data(), d.size());
        return Sw(0x6A80);
    }
    OPENSSL_cleanse(d.data(), d.size());
    // The initiator's Z goes first, and in this role the card is the initiator. AgreeRespond puts
    // the peer's first, so both sides derive the key from the same bytes.
    Bytes z = v, za = Sm2Z(ctx->ownId, ownP), zb = Sm2Z(peerId, peerP);
    z.insert(z.end(), za.begin(), za.end());
    z.insert(z.end(), zb.begin(), zb.end());
    size_t length = AgreedLength(ctx->code, sw);
    agreedKey_ = Sm3Kdf(z, length);
    OPENSSL_cleanse(v.data(), v.size());
    return Sw(agreedKey_.empty() ? 0x6F00 : 0x9000);
}

CardReply Type1Card::AgreeRespond(const Type1Apdu &a)
{
    if (a.p1 != 0)
        return Sw(0x6A86);
    uint16_t sw = 0;
    size_t length = AgreedLength(a.p2, sw);
    if (sw != 0x9000)
        return Sw(sw);
    size_t at = 0;
    Bytes ref, ownId, peerP, peerR, peerId;
    // The tags mean something else than in AgreeFinish: 0xC0 is the card's key reference here, and
    // the peer's identity comes last.
    if (!TakeTlv(a.data, at, 0xC0, ref) || !TakeTlv(a.data, at, 0xC1, ownId) ||
        !TakeTlv(a.data, at, 0xC2, peerP) || !TakeTlv(a.data, at, 0xC3, peerR) ||
        !TakeTlv(a.data, at, 0xC4, peerId) || at != a.data.size() || ref.size() != 2 || peerP.size() != 64 ||
        peerR.size() != 64)
        return Sw(0x6700);
    Bytes d = Sm2Private(Word(ref, 0), sw);
    if (d.empty())
        return Sw(sw);
    if (!Verified(kUser)) {
        OPENSSL_cleanse(d.data(), d.size());
        return Sw(0x6982);
    }
    EVP_PKEY *own = Sm2FromPrivate(d);
    Bytes ownP = own ? Sm2Point(own) : Bytes(), r, rxy, v;
    EVP_PKEY_free(own);
    // The steps run left to right and stop at the first failure, so v is used only when the shared
    // point was computed.
    bool ok = !ownP.empty() && Sm2Ephemeral(r, rxy) && Sm2AgreePoint(d, r, rxy, peerP, peerR, v);
    OPENSSL_cleanse(d.data(), d.size());
    OPENSSL_cleanse(r.data(), r.size());
    if (!ok)
        return Sw(0x6A80);
    Bytes z = v, za = Sm2Z(peerId, peerP), zb = Sm2Z(ownId, ownP);
    z.insert(z.end(), za.begin(), za.end());
    z.insert(z.end(), zb.begin(), zb.end());
    // A failed derivation leaves the agreed key empty, and CipherStart then answers 0x6A88 for key
    // 255.
    agreedKey_ = Sm3Kdf(z, length);
    OPENSSL_cleanse(v.data(), v.size());
    if (agreedKey_.empty())
        return Sw(0x6F00);
    CardReply out;
    // The peer needs this ephemeral point to compute the same key.
    out.data = PublicRecordOf(rxy);
    return out;
}

} // namespace vt
