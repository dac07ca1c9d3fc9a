#include "model/secure_channel.h"

#include "model/token_crypto.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <string>

#ifndef VT_VENDOR_KEY_DIR
#error "VT_VENDOR_KEY_DIR names the folder of the test vendor keys"
#endif

namespace vt {

namespace {

const uint8_t kSha1DigestInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// Fixed bytes at the start of every agreement answer.
const uint8_t kHeader[4] = {0x4B, 0x56, 0x53, 0x43};

Bytes TokenRandom(size_t n, bool nonZero = false)
{
    Bytes b(n);
    if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
        b.assign(n, 0x5A);
    if (nonZero)
        for (auto &v : b)
            if (v == 0)
                v = 1;
    return b;
}

Bytes Digest(const char *name, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        len = 0;
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

Bytes Modulus(EVP_PKEY *key)
{
    BIGNUM *n = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
        out.assign(static_cast<size_t>(EVP_PKEY_get_size(key)), 0);
        BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
    }
    BN_free(n);
    return out;
}

Bytes DigestInfo(const Bytes &sha1)
{
    Bytes out(sizeof(kSha1DigestInfo) + sha1.size());
    std::copy(kSha1DigestInfo, kSha1DigestInfo + sizeof(kSha1DigestInfo), out.begin());
    std::copy(sha1.begin(), sha1.end(), out.begin() + sizeof(kSha1DigestInfo));
    return out;
}

// Reads one DER element of the given tag; false when it is not there.
bool DerTake(const uint8_t *&p, const uint8_t *end, uint8_t tag, Bytes &value)
{
    if (end - p < 2 || p[0] != tag)
        return false;
    size_t len = p[1];
    p += 2;
    if (len & 0x80) {
        size_t n = len & 0x7F;
        if (n == 0 || n > 2 || static_cast<size_t>(end - p) < n)
            return false;
        len = 0;
        while (n--)
            len = len << 8 | *p++;
    }
    if (static_cast<size_t>(end - p) < len)
        return false;
    value.assign(p, p + len);
    p += len;
    return true;
}

Bytes Fixed32(const Bytes &integer)
{
    Bytes v = integer;
    while (v.size() > 32 && v[0] == 0)
        v.erase(v.begin());
    if (v.size() > 32)
        return {};
    v.insert(v.begin(), 32 - v.size(), 0);
    return v;
}

// SM2 encryption to the point X || Y, returned as C1 (X || Y) || C3 || C2.
Bytes Sm2Encrypt(const Bytes &xy, const Bytes &message)
{
    Bytes point{0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX *fromData = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *key = nullptr;
    Bytes out;
    if (fromData && EVP_PKEY_fromdata_init(fromData) > 0 &&
        EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params) > 0) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        Bytes der(message.size() + 160);
        size_t len = der.size();
        if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 &&
            EVP_PKEY_encrypt(ctx, der.data(), &len, message.data(), message.size()) > 0) {
            const uint8_t *p = der.data(), *end = der.data() + len;
            Bytes seq, x, y, c3, c2;
            if (DerTake(p, end, 0x30, seq)) {
                const uint8_t *q = seq.data(), *qend = seq.data() + seq.size();
                if (DerTake(q, qend, 0x02, x) && DerTake(q, qend, 0x02, y) && DerTake(q, qend, 0x04, c3) &&
                    DerTake(q, qend, 0x04, c2) && c3.size() == 32) {
                    x = Fixed32(x);
                    y = Fixed32(y);
                    if (!x.empty() && !y.empty()) {
                        out = x;
                        out.insert(out.end(), y.begin(), y.end());
                        out.insert(out.end(), c3.begin(), c3.end());
                        out.insert(out.end(), c2.begin(), c2.end());
                    }
                }
            }
        }
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(fromData);
    return out;
}

bool Cipher(bool sm4, const Bytes &key, const Bytes &in, bool encrypt, Bytes &out)
{
    return sm4 ? vt::Sm4Ecb(key, in, encrypt, out) : Des3Ecb(key, in, encrypt, out);
}

CardReply Data(Bytes data)
{
    CardReply r;
    r.data = std::move(data);
    return r;
}

void Append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

} // namespace

// The vendor keys (shared by every token) and this token's own keys.
struct SecureKeys {
    EVP_PKEY *vendor2048 = nullptr;
    EVP_PKEY *vendor1024 = nullptr;
    EVP_PKEY *vendorSm2 = nullptr;
    EVP_PKEY *tokenRsa = nullptr;
    EVP_PKEY *tokenSm2 = nullptr;
    Bytes modulus;        // M, 128 bytes
    Bytes sm2Point;       // Xt || Yt
    Bytes sm2Certificate; // header || Xt || Yt || vendor r || s

    ~SecureKeys()
    {
        for (EVP_PKEY *k : {vendor2048, vendor1024, vendorSm2, tokenRsa, tokenSm2})
            EVP_PKEY_free(k);
    }
};

SecureChannel::SecureChannel(Faults &faults) : faults_(faults) {}
SecureChannel::~SecureChannel() = default;

bool SecureChannel::Handles(const Bytes &apdu)
{
    return apdu.size() >= 4 && apdu[0] == 0x80 && apdu[1] == 0x33 &&
           ((apdu[2] == 0x4B && apdu[3] == 0x4E) || (apdu[2] == 0x53 && apdu[3] == 0x4D));
}

void SecureChannel::Forget()
{
    channels_.clear();
    pending_ = false;
    pendingTranscript_.clear();
}

bool SecureChannel::EnsureKeys()
{
    if (keys_)
        return true;
    auto keys = std::make_unique<SecureKeys>();
    keys->vendor2048 = KeyFolderKey("vendor_rsa2048.pem");
    keys->vendor1024 = KeyFolderKey("vendor_rsa1024.pem");
    keys->vendorSm2 = KeyFolderKey("vendor_sm2.pem");
    keys->tokenRsa = EVP_RSA_gen(1024);
    keys->tokenSm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (!keys->vendor2048 || !keys->vendor1024 || !keys->vendorSm2 || !keys->tokenRsa || !keys->tokenSm2)
        return false;
    keys->modulus = Modulus(keys->tokenRsa);
    keys->sm2Point = Sm2Point(keys->tokenSm2);
    if (keys->modulus.size() != 128 || keys->sm2Point.size() != 64)
        return false;
    keys->sm2Certificate.assign(kHeader, kHeader + 4);
    Append(keys->sm2Certificate, keys->sm2Point);
    Bytes vendorSig = Sm2SignDigest(keys->vendorSm2, Digest("SM3", keys->sm2Certificate));
    if (vendorSig.size() != 64)
        return false;
    Append(keys->sm2Certificate, vendorSig);
    keys_ = std::move(keys);
    return true;
}

CardReply SecureChannel::Process(const Bytes &apdu, Card &card)
{
    if (apdu[2] == 0x4B)
        return Agree(apdu);
    if (faults_.Take(Fault::sc_forget))
        Forget();
    return Wrapped(apdu, card);
}

CardReply SecureChannel::Agree(const Bytes &apdu)
{
    if (!EnsureKeys())
        return Sw(0x6F00);
    // Short form: Lc at byte 4; extended form: 00 LcH LcL.
    Bytes data;
    if (apdu.size() >= 5 && apdu[4] != 0 && apdu.size() == 5u + apdu[4])
        data.assign(apdu.begin() + 5, apdu.end());
    else if (apdu.size() >= 7 && apdu[4] == 0 && apdu.size() == 7u + (apdu[5] << 8 | apdu[6]))
        data.assign(apdu.begin() + 7, apdu.end());
    else
        return Sw(0x6700);

    static const uint8_t kRsaFirst[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03};
    if (data.size() == 12 && std::equal(kRsaFirst, kRsaFirst + 8, data.begin()))
        return AgreeRsaFirst(data);
    if (data.size() == 260 && data[0] == 1 && data[1] == 1 && data[2] == 0 && data[3] == 0)
        return AgreeRsaSecond(data);
    if (data.size() == 132 && data[0] == 2 && data[1] == 0 && data[2] == 0 && data[3] == 0)
        return AgreeRsaOnce(data);
    if (data.size() == 68 && data[0] == 2 && data[1] == 0 && data[2] == 0 && data[3] == 8)
        return AgreeSm2(data);
    return Sw(0x6A86);
}

SecureChannel::Channel SecureChannel::NewChannel(bool sm4)
{
    size_t keep = faults_.Armed(Fault::sc_channels) ? faults_.Value(Fault::sc_channels) : kDefaultChannels;
    if (keep == 0)
        keep = 1;
    Channel c{TokenRandom(4), TokenRandom(16), sm4};
    while (channels_.size() >= keep)
        channels_.erase(channels_.begin());
    channels_.push_back(c);
    return c;
}

// Answer of a finished agreement, with the length fault applied.
static CardReply AgreementAnswer(Faults &faults, Bytes answer)
{
    if (faults.Take(Fault::sc_length)) {
        if (faults.Value(Fault::sc_length) == 0)
            answer.pop_back();
        else
            answer.push_back(0);
    }
    return Data(std::move(answer));
}

Bytes SecureChannel::KeyBlockStart(size_t padding)
{
    Bytes block{0x00, static_cast<uint8_t>(faults_.Take(Fault::sc_block_type) ? 0x01 : 0x02)};
    Append(block, TokenRandom(padding, true));
    return block;
}

bool SecureChannel::TokenRsaSignature(const Bytes &transcript, Bytes &sig)
{
    if (!RsaRawPrivate(keys_->tokenRsa, Type1Block(128, DigestInfo(Digest("SHA1", transcript))), sig))
        return false;
    if (faults_.Take(Fault::sc_token_sig))
        sig[127] ^= 1;
    return true;
}

CardReply SecureChannel::AgreeRsaFirst(const Bytes &data)
{
    const Bytes &m = keys_->modulus;
    bool longKey = faults_.Armed(Fault::sc_rsa2048);
    size_t k = longKey ? 256 : 128;
    Bytes digest = Digest("SHA1", m);
    if (faults_.Take(Fault::sc_digest))
        digest[0] ^= 1;
    // The vendor block carries the digest and as much of M as fits: all of
    // it with the long key, the first 97 bytes (eight FF bytes) otherwise.
    size_t prefix = longKey ? 128 : 97;
    Bytes payload = digest;
    payload.insert(payload.end(), m.begin(), m.begin() + static_cast<long>(prefix));
    Bytes block;
    if (!RsaRawPrivate(longKey ? keys_->vendor2048 : keys_->vendor1024, Type1Block(k, payload), block))
        return Sw(0x6F00);
    if (faults_.Take(Fault::sc_vendor_block))
        block[k - 1] ^= 1;

    Bytes answer(12, 0);
    std::copy(kHeader, kHeader + 4, answer.begin());
    answer[1] = longKey ? 0 : 1;
    Append(answer, block);
    answer.insert(answer.end(), m.begin() + static_cast<long>(prefix), m.end());

    pendingTranscript_ = data;
    Append(pendingTranscript_, answer);
    pending_ = true;
    return AgreementAnswer(faults_, std::move(answer));
}

CardReply SecureChannel::AgreeRsaSecond(const Bytes &data)
{
    if (!pending_)
        return Sw(0x6985);
    pending_ = false;
    Bytes n(data.begin() + 4, data.begin() + 132);
    Bytes s(data.begin() + 132, data.end());
    Bytes t1 = pendingTranscript_;
    t1.insert(t1.end(), data.begin(), data.begin() + 132);
    Bytes opened;
    if (!RsaRawPublic(n, 65537, s, opened) || opened != Type1Block(128, DigestInfo(Digest("SHA1", t1))))
        return Sw(0x6982);

    Channel c = NewChannel(false);
    Bytes plain = KeyBlockStart(105);
    plain.push_back(0);
    Append(plain, c.id);
    Append(plain, c.key);
    Bytes e;
    if (!RsaRawPublic(n, 65537, plain, e))
        return Sw(0x6F00);
    Bytes t2 = t1;
    Append(t2, s);
    Append(t2, e);
    Bytes sig;
    if (!TokenRsaSignature(t2, sig))
        return Sw(0x6F00);
    Append(e, sig);
    return AgreementAnswer(faults_, std::move(e));
}

CardReply SecureChannel::AgreeRsaOnce(const Bytes &data)
{
    const Bytes &m = keys_->modulus;
    Bytes n(data.begin() + 4, data.end());
    Bytes digest = Digest("SHA1", m);
    if (faults_.Take(Fault::sc_digest))
        digest[0] ^= 1;
    // 00 01 FF x8 00 | 15 bytes | SHA-1(M) | M[0..82); a fault makes the
    // padding one byte longer and drops one of the unchecked bytes.
    Bytes payload = DigestInfo(digest);
    if (faults_.Take(Fault::sc_vendor_padding))
        payload.erase(payload.begin());
    payload.insert(payload.end(), m.begin(), m.begin() + 82);
    Bytes b1;
    if (!RsaRawPrivate(keys_->vendor1024, Type1Block(128, payload), b1))
        return Sw(0x6F00);
    if (faults_.Take(Fault::sc_vendor_block))
        b1[127] ^= 1;

    Channel c = NewChannel(false);
    Bytes plain = KeyBlockStart(60);
    plain.insert(plain.end(), m.begin() + 82, m.end());
    Append(plain, c.id);
    Append(plain, c.key);
    Bytes b2;
    if (!RsaRawPublic(n, 65537, plain, b2))
        return Sw(0x6F00);
    Bytes t = data;
    Append(t, b1);
    Append(t, b2);
    Bytes b3;
    if (!TokenRsaSignature(t, b3))
        return Sw(0x6F00);
    Bytes answer = b1;
    Append(answer, b2);
    Append(answer, b3);
    return AgreementAnswer(faults_, std::move(answer));
}

CardReply SecureChannel::AgreeSm2(const Bytes &data)
{
    Bytes hostPoint(data.begin() + 4, data.end());
    Channel c = NewChannel(true);
    Bytes secret = c.id;
    Append(secret, c.key);
    Bytes cipher = Sm2Encrypt(hostPoint, secret); // C1 || C3 || C2
    if (cipher.size() != 116)
        return Sw(0x6A80);
    if (faults_.Take(Fault::sc_digest))
        cipher[64] ^= 1;

    Bytes answer = keys_->sm2Certificate;
    if (faults_.Take(Fault::sc_vendor_block))
        answer[68] ^= 1;
    Append(answer, cipher);
    Bytes signedBytes = data;
    Append(signedBytes, answer);
    Bytes sig = Sm2SignDigest(keys_->tokenSm2, Digest("SM3", signedBytes));
    if (sig.size() != 64)
        return Sw(0x6F00);
    if (faults_.Take(Fault::sc_token_sig))
        sig[0] ^= 1;
    Append(answer, sig);
    return AgreementAnswer(faults_, std::move(answer));
}

CardReply SecureChannel::Wrapped(const Bytes &apdu, Card &card)
{
    size_t offset, n;
    if (apdu.size() >= 5 && apdu[4] != 0) {
        n = apdu[4];
        offset = 5;
    } else if (apdu.size() >= 7 && apdu[4] == 0) {
        n = static_cast<size_t>(apdu[5] << 8 | apdu[6]);
        offset = 7;
    } else {
        return Sw(0x6700);
    }
    if (apdu.size() != offset + n || n < 8 || apdu[offset] || apdu[offset + 1] || apdu[offset + 2])
        return Sw(0x6700);
    size_t pad = apdu[offset + 3];
    Bytes id(apdu.begin() + static_cast<long>(offset + 4), apdu.begin() + static_cast<long>(offset + 8));
    const Channel *channel = nullptr;
    for (const auto &c : channels_)
        if (c.id == id)
            channel = &c;
    if (!channel)
        return Sw(0x6FFB);
    size_t block = channel->sm4 ? 16 : 8;
    Bytes cipher(apdu.begin() + static_cast<long>(offset + 8), apdu.end());
    Bytes plain;
    if (cipher.empty() || cipher.size() % block != 0 || pad >= block ||
        !Cipher(channel->sm4, channel->key, cipher, false, plain))
        return Sw(0x6A80);
    if (pad > 0) {
        size_t start = plain.size() - pad;
        if (plain[start] != 0x80 || std::any_of(plain.begin() + static_cast<long>(start) + 1, plain.end(),
                                                [](uint8_t v) { return v != 0; }))
            return Sw(0x6A80);
        plain.resize(start);
    }

    CardReply inner = card.ProcessWrapped(plain);
    // A waiting card: the interim code goes out as it is and the final
    // answer, collected later with the wait command, travels plain.
    if (inner.deferred)
        return inner;
    // q || data || SW1 SW2 || q padding bytes, at most 4,096 bytes.
    if (inner.data.size() + 3 + block > 4096) {
        inner.data.clear();
        inner.sw = 0x6C00;
    }
    size_t q = (block - (inner.data.size() + 3) % block) % block;
    Bytes answer{static_cast<uint8_t>(q)};
    Append(answer, inner.data);
    PushSw(answer, inner.sw);
    Append(answer, TokenRandom(q));
    Bytes out;
    if (!Cipher(channel->sm4, channel->key, answer, true, out))
        return Sw(0x6F00);
    if (faults_.Take(Fault::sc_wrapped_answer)) {
        if (faults_.Value(Fault::sc_wrapped_answer) == 0)
            out.clear();
        else
            out.pop_back();
    }
    return Data(std::move(out));
}

} // namespace vt
