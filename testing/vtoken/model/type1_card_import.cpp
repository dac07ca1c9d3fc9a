// The type-1 card's key import (80 FA): an RSA key under a session key that
// an RSA key of the card unwraps, an SM2 key under an SM4 session key that an
// SM2 key of the card unwraps, an SM2 private value or key pair (X || Y || d)
// enciphered with SM2 directly, and RSA-4096 in three commands. A failure
// writes nothing.
#include "model/type1_card.h"

#include "model/token_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace vt {

namespace {

// Recovers a private key from an enciphered command and stores it with its public half in two key
// files. Import requires the user PIN, collects the pieces and passes a 12-byte head and TLVs to
// ImportEnvelope, which decrypts and checks everything before it touches a file. A split import
// keeps its parts in members, and importStep_ enforces the order P1 01, 02, 03; the last command
// joins them into one ordinary envelope. Both key types end as records with a 4-byte header, so
// one block of code writes them.
uint16_t Word(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The sizes are in bytes. A null ecb marks a code that has no usable algorithm.
struct Wrap {
    const char *ecb;
    size_t key, block;
};

// Wrap algorithms 1, 2, 5-8; 0 is none, 3 and 4 are not public.
const Wrap *WrapOf(uint8_t code)
{
    // The wrap code is the index, so the order of entries is fixed and the empty ones hold the
    // places of 0, 3 and 4.
    static const Wrap wraps[] = {
        {nullptr, 0, 0},         {"DES-EDE3-ECB", 24, 8}, {"DES-EDE-ECB", 16, 8},
        {nullptr, 0, 0},         {nullptr, 0, 0},         {"AES-128-ECB", 16, 16},
        {"AES-192-ECB", 24, 16}, {"AES-256-ECB", 32, 16}, {"SM4-ECB", 16, 16},
    };
    return code < 9 && wraps[code].ecb ? &wraps[code] : nullptr;
}

// The key must have w.key bytes, because OpenSSL reads that many without being told the length;
// callers check the session key first. Padding is left in place for the caller.
bool EcbDecrypt(const Wrap &w, const Bytes &key, const Bytes &in, Bytes &out)
{
    if (in.empty() || in.size() % w.block != 0)
        return false;
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, w.ecb, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // OpenSSL may need up to one block beyond the input size, hence the larger buffer; it is cut
    // to the real length below.
    out.assign(in.size() + w.block, 0);
    int n = 0, m = 0;
    bool ok = c && ctx && EVP_DecryptInit_ex2(ctx, c, key.data(), nullptr, nullptr) > 0 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) > 0 &&
              EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) > 0 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &m) > 0;
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return ok;
}

// PKCS#5 padding removed; false when it is not there.
bool Unpad(Bytes &b, size_t block)
{
    // The last byte gives the count and each padding byte must repeat it: a block ending 03 03 03
    // loses three bytes. A count of zero or above the block size is refused.
    if (b.empty() || b.back() == 0 || b.back() > block || b.back() > b.size())
        return false;
    size_t n = b.back();
    for (size_t i = b.size() - n; i < b.size(); ++i)
        if (b[i] != n)
            return false;
    b.resize(b.size() - n);
    return true;
}

// 00 02 PS 00 M: M, or empty when the block is not of type 2.
Bytes Type2Message(const Bytes &block)
{
    // Eleven bytes are the least possible: two for the type, eight of filling and the separator.
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02)
        return {};
    size_t i = 2;
    while (i < block.size() && block[i] != 0)
        ++i;
    // A separator before index 10 means fewer than eight filling bytes. For a 256-byte block with
    // a 16-byte key it is at 239 and the key starts at 240.
    if (i < 10 || i == block.size())
        return {};
    return Bytes(block.begin() + static_cast<long>(i + 1), block.end());
}

// TLVs with a one-byte tag and a two-byte length.
bool ParseTlvs(const Bytes &v, std::map<uint8_t, Bytes> &out)
{
    // A repeated tag is refused, so no item can replace an earlier one. An empty input is valid
    // and gives no items. C0 01 00 announces 256 bytes, so the next tag is at 259.
    for (size_t at = 0; at < v.size();) {
        if (at + 3 > v.size())
            return false;
        size_t len = Word(v, at + 1);
        if (at + 3 + len > v.size() || out.count(v[at]))
            return false;
        out[v[at]] =
            Bytes(v.begin() + static_cast<long>(at + 3), v.begin() + static_cast<long>(at + 3 + len));
        at += 3 + len;
    }
    return true;
}

} // namespace

CardReply Type1Card::Import(const Type1Apdu &a)
{
    if (a.p2 != 0x02 || a.p1 > 3)
        return Sw(0x6A86);
    if (a.data.empty())
        return Sw(0x6700);
    if (!Verified(kUser))
        return Sw(0x6982);
    const Bytes &v = a.data;
    if (a.p1 == 0x00 || a.p1 == 0x01) {
        // Starting either form abandons a split import that was left half done.
        importStep_ = 0;
        if (v.size() < 12)
            return Sw(0x6700);
        Bytes head(v.begin(), v.begin() + 12), tlvs(v.begin() + 12, v.end());
        if (a.p1 == 0x00)
            return ImportEnvelope(head, tlvs);
        std::map<uint8_t, Bytes> items;
        // The first piece must be marked 03, name key type 2 (RSA-4096) and carry the wrapped
        // session key C0 alone.
        if (head[0] != 0x03 || head[5] != 2 || !ParseTlvs(tlvs, items) || items.size() != 1 ||
            !items.count(0xC0))
            return Sw(0x6A80);
        importHead_ = head;
        importC0_ = items[0xC0];
        importStep_ = 1;
        return Sw(0x9000);
    }
    // P1 02: C1 05 00 and 1280 bytes; P1 03: C1 length and the rest.
    if (importStep_ != a.p1 - 1 || v.size() < 3 || v[0] != 0xC1 || Word(v, 1) != v.size() - 3 ||
        (a.p1 == 0x02 && v.size() != 3 + 1280)) {
        // A piece out of order or of the wrong length ends the sequence, and the host has to begin
        // again with P1 01.
        importStep_ = 0;
        return Sw(0x6700);
    }
    if (a.p1 == 0x02) {
        importC1_.assign(v.begin() + 3, v.end());
        importStep_ = 2;
        return Sw(0x9000);
    }
    // Cleared before the envelope is opened, so after a failure the last piece cannot simply be
    // sent again.
    importStep_ = 0;
    Bytes c1 = importC1_;
    c1.insert(c1.end(), v.begin() + 3, v.end());
    // C0 and the joined C1 get their tags and lengths back, as ImportEnvelope parses the same
    // layout as in the one-command form.
    Bytes head = importHead_,
          tlvs = {0xC0, static_cast<uint8_t>(importC0_.size() >> 8), static_cast<uint8_t>(importC0_.size())};
    tlvs.insert(tlvs.end(), importC0_.begin(), importC0_.end());
    tlvs.insert(tlvs.end(), {0xC1, static_cast<uint8_t>(c1.size() >> 8), static_cast<uint8_t>(c1.size())});
    tlvs.insert(tlvs.end(), c1.begin(), c1.end());
    head[0] = 0x00; // the split form is the RSA envelope in three commands
    return ImportEnvelope(head, tlvs);
}

CardReply Type1Card::ImportEnvelope(const Bytes &head, const Bytes &tlvs)
{
    // Head layout: flag at 0, three zero bytes, wrap code at 4, key type at 5, then the
    // unwrapping, public and private file ids of two bytes each.
    uint8_t flag = head[0], wrapCode = head[4], keyType = head[5];
    uint16_t unwrapFid = Word(head, 6), pubFid = Word(head, 8), privFid = Word(head, 10);
    if (head[1] || head[2] || head[3])
        return Sw(0x6A80);
    if (wrapCode == 3 || wrapCode == 4)
        return Sw(0x6A81);
    // Sixteen slots of each kind. The ids must be confined here, because the result of Ef is
    // dereferenced at the end without a test.
    if (pubFid < 0x8000 || pubFid >= 0x8010 || privFid < 0x9000 || privFid >= 0x9010)
        return Sw(0x6A88);
    std::map<uint8_t, Bytes> items;
    if (!ParseTlvs(tlvs, items) || !items.count(0xC1))
        return Sw(0x6A80);
    Bytes pub, priv;
    uint16_t sw = 0;
    if (flag == 0x00) {
        // RSA under a session key that an RSA key of the card unwraps.
        const Wrap *wrap = WrapOf(wrapCode);
        size_t bits = keyType == 0 ? 1024 : keyType == 1 ? 2048 : keyType == 2 ? 4096 : 0;
        if (!wrap || bits == 0 || !items.count(0xC0))
            return Sw(0x6A80);
        auto unwrap = PrivateKey(unwrapFid, sw);
        // A missing key reports the status set by PrivateKey; an SM2 key in that place gives 6A88.
        if (!unwrap || !unwrap->rsa)
            return Sw(unwrap ? 0x6A88 : sw);
        Bytes block, der;
        if (items[0xC0].size() != static_cast<size_t>(EVP_PKEY_get_size(unwrap->key)) ||
            !RsaRawPrivate(unwrap->key, items[0xC0], block))
            return Sw(0x6A80);
        Bytes session = Type2Message(block);
        OPENSSL_cleanse(block.data(), block.size());
        // The size test comes first since EcbDecrypt depends on it: 24 bytes for wrap code 1, 16
        // for SM4.
        bool ok = session.size() == wrap->key && EcbDecrypt(*wrap, session, items[0xC1], der) &&
                  Unpad(der, wrap->block);
        OPENSSL_cleanse(session.data(), session.size());
        const unsigned char *p = der.data();
        EVP_PKEY *key =
            ok ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())) : nullptr;
        OPENSSL_cleanse(der.data(), der.size());
        // The key must have the announced size, and p must have reached the end of der, so
        // trailing bytes are refused. Wiping der does not move its buffer, which keeps the
        // comparison valid.
        ok = key && EVP_PKEY_get_bits(key) == static_cast<int>(bits) && p == der.data() + der.size();
        Bytes n = ok ? KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, bits / 8) : Bytes();
        Bytes e = ok ? KeyNumber(key, OSSL_PKEY_PARAM_RSA_E, 4) : Bytes();
        ok = ok && !n.empty() && !e.empty();
        if (ok) {
            // The header holds the modulus length in bytes: 02 01 00 00 for RSA-2048.
            pub = {0x02, static_cast<uint8_t>(bits / 8 >> 8), static_cast<uint8_t>(bits / 8), 0x00};
            pub.insert(pub.end(), n.begin(), n.end());
            pub.insert(pub.end(), e.begin(), e.end());
            priv = {0x85, pub[1], pub[2], 0x00};
            // The private record holds five parts of half the modulus length and not d itself: 5 *
            // 128 = 640 bytes for RSA-2048. Its header still gives the full modulus length.
            for (const char *name :
                 {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                  OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
                Bytes part = KeyNumber(key, name, bits / 16);
                ok = ok && !part.empty();
                priv.insert(priv.end(), part.begin(), part.end());
            }
        }
        EVP_PKEY_free(key);
        if (!ok)
            return Sw(0x6A80);
    } else if (flag == 0x01 || flag == 0x02) {
        // SM2: d enciphered with SM2 directly, or under an SM4 key that SM2 wraps.
        if (keyType != 128 || (flag == 0x02 ? wrapCode != 8 || !items.count(0xC0) : wrapCode != 0))
            return Sw(0x6A80);
        Bytes unwrapD = Sm2Private(unwrapFid, sw), d, claimed;
        if (unwrapD.empty())
            return Sw(sw);
        bool ok;
        if (flag == 0x01) {
            // The private value alone, or the host library's key-pair envelope
            // X || Y || d, whose point must then be d's.
            Bytes plain;
            ok = Sm2Open(unwrapD, items[0xC1], plain) && (plain.size() == 32 || plain.size() == 96);
            if (ok) {
                // In both lengths d is the last 32 bytes; the 96-byte form puts the 64-byte point
                // before it.
                if (plain.size() == 96)
                    claimed.assign(plain.begin(), plain.begin() + 64);
                d.assign(plain.end() - 32, plain.end());
            }
            OPENSSL_cleanse(plain.data(), plain.size());
        } else {
            Bytes session;
            // d fills exactly two SM4 blocks, so no padding is removed here. WrapOf(8) is the SM4
            // entry and so not null.
            ok = Sm2Open(unwrapD, items[0xC0], session) && session.size() == 16 &&
                 EcbDecrypt(*WrapOf(8), session, items[0xC1], d) && d.size() == 32;
            OPENSSL_cleanse(session.data(), session.size());
        }
        OPENSSL_cleanse(unwrapD.data(), unwrapD.size());
        EVP_PKEY *key = ok ? Sm2FromPrivate(d) : nullptr;
        Bytes xy = key ? Sm2Point(key) : Bytes();
        EVP_PKEY_free(key);
        // The point is computed from d, and an optional C2 or the point sent with d must equal it.
        // An earlier failure leaves xy empty and is caught by the size test.
        if (xy.size() != 64 || (items.count(0xC2) && items[0xC2] != xy) ||
            (!claimed.empty() && claimed != xy)) {
            OPENSSL_cleanse(d.data(), d.size());
            return Sw(0x6A80);
        }
        pub = {0x00, 0x01, 0x00, 0x01};
        pub.insert(pub.end(), xy.begin(), xy.end());
        priv = {0x80, 0x01, 0x00, 0x01};
        priv.insert(priv.end(), d.begin(), d.end());
        OPENSSL_cleanse(d.data(), d.size());
    } else {
        return Sw(0x6A80);
    }
    Bytes &pubEf = *Ef(pubFid), &privEf = *Ef(privFid);
    // Both files are zeroed first, or a 68-byte SM2 record would leave the tail of a longer RSA
    // record behind it. The largest records, 4 + 512 + 4 = 520 and 4 + 5 * 256 = 1284 bytes, equal
    // kPublicKeySize and kPrivateKeySize.
    std::fill(pubEf.begin(), pubEf.end(), 0);
    std::fill(privEf.begin(), privEf.end(), 0);
    std::copy(pub.begin(), pub.end(), pubEf.begin());
    std::copy(priv.begin(), priv.end(), privEf.begin());
    OPENSSL_cleanse(priv.data(), priv.size());
    Touch();
    return Sw(0x9000);
}

} // namespace vt
