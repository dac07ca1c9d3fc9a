// Signing, decryption and encryption with container keys and the host-side
// signature checks of the type-1 driver, through its operation table against
// the virtual token's type-1 card in process. Keys are made with OpenSSL and
// put straight into the card's key files; every result is checked with OpenSSL.
#include "type1_keyref.h"
#include "type1_volume_card.h"

#include "model/token_crypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

namespace {

using namespace t1v;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Loads the ready-made private key of this size from the key directory. A missing or unreadable
// file gives a null PKey instead of stopping, so callers must check with ASSERT_TRUE before using
// it.
PKey PoolRsa(unsigned bits)
{
    std::string path = std::string(T1C_KEY_DIR) + "/pool_rsa" + std::to_string(bits) + ".pem";
    FILE *f = fopen(path.c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    return PKey(key, EVP_PKEY_free);
}

// ---- DER of SM2 ciphertexts and signatures (what OpenSSL reads and writes) ----
Bytes DerLen(size_t n)
{
    // Lengths below 128 are their own single byte. From there on a first byte of 0x80 plus the
    // number of length bytes comes in front, high byte first: 300 is 0x012C and becomes 82 01 2C.
    if (n < 128)
        return {(uint8_t)n};
    if (n < 256)
        return {0x81, (uint8_t)n};
    if (n < 65536)
        return {0x82, (uint8_t)(n >> 8), (uint8_t)n};
    return {0x83, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
}
Bytes Der(uint8_t tag, const Bytes &v)
{
    Bytes out{tag};
    Bytes len = DerLen(v.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), v.begin(), v.end());
    return out;
}
// Turns an unsigned big-endian number into a minimal DER INTEGER. Leading zeros go, but one byte
// stays for the value zero, and a 0x00 is put in front when the top bit is set, because DER
// integers are signed: 00 00 8F becomes 02 02 00 8F. The number must have at least one byte, since
// v[0] is read.
Bytes DerInt(const uint8_t *p, size_t n)
{
    while (n > 1 && *p == 0)
        ++p, --n;
    Bytes v(p, p + n);
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    return Der(0x02, v);
}
// The next element of tag at p: its value; p moves past it.
Bytes DerTake(const Bytes &b, size_t &p, uint8_t tag)
{
    // A wrong tag is recorded as a failure, but parsing goes on, so later checks in the same test
    // may fail as well.
    EXPECT_EQ(tag, b[p]);
    size_t n = b[p + 1], at = p + 2;
    if (n & 0x80) {
        // Long form: the low seven bits count the length bytes that follow. For 82 04 6B, k is 2
        // and n becomes 0x046B, which is 1131.
        size_t k = n & 0x7F;
        n = 0;
        for (size_t i = 0; i < k; ++i)
            n = n << 8 | b[at + i];
        at += k;
    }
    // A SEQUENCE is entered, not skipped: p stops at its first inner element and the returned
    // value is empty. For the other tags p lands behind the value.
    p = tag == 0x30 ? at : at + n;
    return Bytes(b.begin() + at, b.begin() + at + (tag == 0x30 ? 0 : n));
}
// Right-aligns a number in 32 bytes, which undoes DerInt: a 31-byte value gets one zero in front,
// and a 33-byte value loses its leading sign byte.
Bytes Fixed32(const Bytes &v)
{
    Bytes out(32, 0);
    size_t n = v.size() > 32 ? 32 : v.size();
    std::copy(v.end() - n, v.end(), out.end() - n);
    return out;
}
// C1 || C3 || C2 (raw) into OpenSSL's DER form, and back.
Bytes Sm2RawToDer(const Bytes &c1c3c2)
{
    // The raw text needs at least 96 bytes: x and y of C1 with no prefix byte in front, then the
    // 32-byte C3. What follows, even if empty, is C2. The DER form is a SEQUENCE of two integers
    // and two octet strings in the order x, y, C3, C2.
    Bytes v = DerInt(c1c3c2.data(), 32);
    Bytes y = DerInt(c1c3c2.data() + 32, 32);
    v.insert(v.end(), y.begin(), y.end());
    Bytes h = Der(0x04, Bytes(c1c3c2.begin() + 64, c1c3c2.begin() + 96));
    Bytes c = Der(0x04, Bytes(c1c3c2.begin() + 96, c1c3c2.end()));
    v.insert(v.end(), h.begin(), h.end());
    v.insert(v.end(), c.begin(), c.end());
    return Der(0x30, v);
}
Bytes Sm2DerToRaw(const Bytes &der)
{
    size_t p = 0;
    DerTake(der, p, 0x30);
    // Each DerTake moves p, so the reads must stay in the order of the elements. Declarators of
    // one declaration are evaluated from left to right, which keeps x before y here; as arguments
    // of a single call their order would not be fixed.
    Bytes x = Fixed32(DerTake(der, p, 0x02)), y = Fixed32(DerTake(der, p, 0x02));
    Bytes h = DerTake(der, p, 0x04), c = DerTake(der, p, 0x04);
    Bytes out = x;
    out.insert(out.end(), y.begin(), y.end());
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}
// Moves the 32 bytes of C3 from offset 64 to the end and leaves the length as it is. With a
// 10-byte text, C3 goes from bytes 64 to 95 to bytes 74 to 105 of the 106. The input must have at
// least 96 bytes.
Bytes C1C3C2ToC1C2C3(const Bytes &raw)
{
    Bytes out(raw.begin(), raw.begin() + 64);
    out.insert(out.end(), raw.begin() + 96, raw.end());
    out.insert(out.end(), raw.begin() + 64, raw.begin() + 96);
    return out;
}
// OpenSSL's integers vary in length, while the driver works with exactly 64 bytes, so r and s are
// each brought back to 32 bytes. Sm2SigToDer goes the other way for signatures made by the card.
Bytes Sm2SigToRaw(const Bytes &der)
{
    size_t p = 0;
    DerTake(der, p, 0x30);
    Bytes r = Fixed32(DerTake(der, p, 0x02)), s = Fixed32(DerTake(der, p, 0x02));
    r.insert(r.end(), s.begin(), s.end());
    return r;
}
Bytes Sm2SigToDer(const Bytes &rs)
{
    Bytes v = DerInt(rs.data(), 32), s = DerInt(rs.data() + 32, 32);
    v.insert(v.end(), s.begin(), s.end());
    return Der(0x30, v);
}

// ---- OpenSSL operations ---------------------------------------------------------
using Setup = std::function<bool(EVP_PKEY_CTX *)>;
// Runs one OpenSSL sign, encrypt or decrypt operation in two calls: the first, without a buffer,
// gives the largest possible size, the second the result. An empty setup is skipped. If the
// operation fails before the second call, out keeps its old content, so callers must look at the
// return value first.
bool PkeyRun(EVP_PKEY *key, int (*init)(EVP_PKEY_CTX *),
             int (*run)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t),
             const Setup &setup, const Bytes &in, Bytes &out)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t n = 0;
    bool ok = c && init(c) > 0 && (!setup || setup(c)) && run(c, nullptr, &n, in.data(), in.size()) > 0;
    if (ok) {
        out.resize(n);
        ok = run(c, out.data(), &n, in.data(), in.size()) > 0;
        // The second call sets n to the real length, which can be smaller than the first answer:
        // decrypting a 256-byte RSA text with PKCS#1 padding first reports room for up to a block
        // and then gives just the 10 bytes of the message.
        out.resize(ok ? n : 0);
    }
    EVP_PKEY_CTX_free(c);
    return ok;
}
// Builds the setup step for RSA. Without md, OpenSSL signs or verifies the given bytes as they are
// inside the padding; with md, it expects a digest of that kind and wraps it in a DigestInfo.
// Encryption and decryption need the padding alone.
Setup RsaPadding(int padding, const EVP_MD *md = nullptr)
{
    return [padding, md](EVP_PKEY_CTX *c) {
        return EVP_PKEY_CTX_set_rsa_padding(c, padding) > 0 &&
               (!md || EVP_PKEY_CTX_set_signature_md(c, md) > 0);
    };
}
// Checks sig over tbs, which is a digest or a raw value and is not hashed again here. OpenSSL
// returns 0 for a wrong signature and can return a negative value for other errors; only 1 counts
// as valid.
bool VerifyWith(EVP_PKEY *key, const Setup &setup, const Bytes &tbs, const Bytes &sig)
{
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = c && EVP_PKEY_verify_init(c) > 0 && (!setup || setup(c)) &&
              EVP_PKEY_verify(c, sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}
// The buffer has room for the longest digest and is then cut to the real length, for example 20
// bytes for SHA-1, 32 for SM3 and 36 for MD5 and SHA-1 together.
Bytes Digest(const EVP_MD *md, const Bytes &msg)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}
// An SM2 signature of a message with Z of the identity, r || s.
Bytes Sm2SignMessage(EVP_PKEY *key, const std::string &id, const Bytes &msg)
{
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // Two 32-byte integers take at most 72 bytes in DER: each has 2 bytes of head and up to 33 of
    // value, and the SEQUENCE adds 2. So 80 bytes are enough.
    Bytes sig(80);
    size_t n = sig.size();
    // The identity has to be set before EVP_DigestSignInit, because Z, which depends on it, is
    // hashed ahead of the message.
    bool ok = m && c && EVP_PKEY_CTX_set1_id(c, id.data(), id.size()) > 0;
    EVP_MD_CTX_set_pkey_ctx(m, c);
    ok = ok && EVP_DigestSignInit(m, nullptr, EVP_sm3(), nullptr, key) > 0 &&
         EVP_DigestSign(m, sig.data(), &n, msg.data(), msg.size()) > 0;
    EVP_MD_CTX_free(m);
    // A key context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, so it is freed here
    // on its own, after the digest context that used it.
    EVP_PKEY_CTX_free(c);
    sig.resize(ok ? n : 0);
    // A failure gives an empty result, which the caller notices by checking for 64 bytes.
    return ok ? Sm2SigToRaw(sig) : Bytes();
}

// The driver's key record of an OpenSSL public key.
BlkAsymKeyTag PublicRecord(EVP_PKEY *key)
{
    // Starts from zeros, so fields the key type does not use stay zero. SM2 takes x and y from the
    // 64-byte point. RSA takes the modulus at its full length, 256 bytes for 2048 bits, and the
    // public exponent in four bytes with pubExpLen set to match.
    BlkAsymKeyTag k = {};
    if (EVP_PKEY_is_a(key, "SM2")) {
        Bytes xy = vt::Sm2Point(key);
        k.algorithm = KV_ASYM_ALG_SM2;
        k.byteLen = 32;
        memcpy(k.body.sm2.x, xy.data(), 32);
        memcpy(k.body.sm2.y, xy.data() + 32, 32);
    } else {
        size_t n = (size_t)EVP_PKEY_get_size(key);
        Bytes mod = vt::KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, n),
              e = vt::KeyNumber(key, OSSL_PKEY_PARAM_RSA_E, 4);
        k.algorithm = KV_ASYM_ALG_RSA;
        k.byteLen = (uint32_t)n;
        memcpy(k.body.rsa.modulus, mod.data(), n);
        k.body.rsa.pubExpLen = 4;
        memcpy(k.body.rsa.pubExp, e.data(), 4);
    }
    return k;
}

// ---- Fixture ----------------------------------------------------------------------
class Type1CryptoTest : public VolumeTableTest {
public:
    // The option goes into the card's configuration before Open, because the driver learns the
    // ciphertext order from the device information when the slot is opened. In these tests 0x01
    // stands for C1 || C3 || C2 and 0x00 for C1 || C2 || C3.
    void OpenAndLogin(uint8_t option = 0)
    {
        card_.Config().option = option;
        Open();
        Login();
    }
    // A container whose key of this spec is key in card slot n: the key files
    // written straight into the card, the key block through the volume.
    uint32_t Container(const char *name, uint32_t spec, EVP_PKEY *key, uint32_t n)
    {
        uint32_t cnt = 0;
        EXPECT_EQ(0u, table_.DrvCntCreate(slot_, 0, name, &cnt));
        PutKey(cnt, spec, key, n);
        return cnt;
    }
    // Writes the two key files of slot n, 0x8000 + n for the public and 0x9000 + n for the private
    // key, and then points the container's key block of this spec at them. Both steps are needed:
    // the files alone are not tied to a container. The ASSERTs leave only this function, so a
    // failure here does not stop the calling test at once.
    void PutKey(uint32_t cnt, uint32_t spec, EVP_PKEY *key, uint32_t n)
    {
        bool sm2 = EVP_PKEY_is_a(key, "SM2");
        Bytes pub, priv;
        if (sm2) {
            Bytes xy = vt::Sm2Point(key), d = vt::KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
            // Both key files begin with a four-byte head and the numbers follow directly. The SM2
            // files hold 64 bytes of point and 32 bytes of private value.
            pub = {0x00, 0x01, 0x00, 0x01};
            pub.insert(pub.end(), xy.begin(), xy.end());
            priv = {0x80, 0x01, 0x00, 0x01};
            priv.insert(priv.end(), d.begin(), d.end());
        } else {
            size_t len = (size_t)EVP_PKEY_get_size(key);
            // Bytes 1 and 2 of the RSA head carry the key's length in bytes, high byte first: 00
            // 80 for 1024 bits, 01 00 for 2048.
            pub = {0x02, (uint8_t)(len >> 8), (uint8_t)len, 0x00};
            priv = {0x85, (uint8_t)(len >> 8), (uint8_t)len, 0x00};
            Bytes mod = vt::KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, len);
            Bytes e = vt::KeyNumber(key, OSSL_PKEY_PARAM_RSA_E, 4);
            pub.insert(pub.end(), mod.begin(), mod.end());
            pub.insert(pub.end(), e.begin(), e.end());
            // The private file holds no modulus, only the five CRT numbers, in this fixed order
            // and each half the modulus long. A 1024-bit key gives 5 * 64 = 320 bytes behind the
            // head.
            for (const char *part :
                 {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                  OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
                Bytes v = vt::KeyNumber(key, part, len / 2);
                priv.insert(priv.end(), v.begin(), v.end());
            }
        }
        // Each file is cleared over its whole length before the key is copied to its start, so
        // nothing of longer earlier content remains behind it. The file must already exist on the
        // card and be long enough for the key.
        for (auto &f : {std::make_pair(0x8000 + n, &pub), std::make_pair(0x9000 + n, &priv)}) {
            Bytes &ef = *card_.Ef((uint16_t)f.first);
            std::fill(ef.begin(), ef.end(), 0);
            std::copy(f.second->begin(), f.second->end(), ef.begin());
        }
        uint8_t *rec = nullptr;
        ASSERT_EQ(0u, Type1ResolveContainer(ctx_, cnt, &rec));
        // The record is changed in a copy and handed to Type1WriteContainer, so that the change
        // goes through the driver's own write path instead of being made behind its back in the
        // resolved record.
        uint8_t copy[KV_T1_CNT_SIZE];
        memcpy(copy, rec, sizeof(copy));
        uint8_t *b = Type1KeyBlock(copy, spec);
        b[0] = b[1] = 1;
        // The size byte counts in units of 1024 bits, so 1024 gives 1 and 2048 gives 2; SM2 uses
        // 1. The next byte tells the algorithms apart, 1 for SM2 and 0 for RSA.
        b[3] = sm2 ? 1 : (uint8_t)(EVP_PKEY_get_bits(key) / 1024);
        b[4] = sm2 ? 1 : 0;
        // The block counts slots from 1, the files from 0: n = 3 is stored as 4 and means the
        // files 0x8003 and 0x9003. A stored 0 therefore names no slot, which the bad-input test
        // relies on.
        b[5] = (uint8_t)(n + 1);
        ASSERT_EQ(0u, Type1WriteContainer(ctx_, cnt, copy));
    }
    // Signs through the driver's table and cuts the buffer to the length the driver reports. After
    // an error the result is empty, and the code is left in rc for the caller to check.
    Bytes Sign(uint32_t cnt, uint32_t spec, uint32_t hashId, const Bytes &hash, uint32_t flags, KvResult *rc)
    {
        Bytes sig(600);
        uint32_t len = (uint32_t)sig.size();
        *rc = table_.DrvCntSignHash(slot_, 0, cnt, spec, hashId, hash.data(), (uint32_t)hash.size(), flags,
                                    sig.data(), &len);
        sig.resize(*rc == 0 ? len : 0);
        return sig;
    }
    // Encrypts one part. For SM2, mode 0 means more parts follow and mode 1 ends the message; raw
    // 1 hands RSA a complete block without padding. The 600 spare bytes cover the 96 bytes that
    // SM2 adds as well as a whole RSA block made from a short text.
    Bytes Enc(uint32_t cnt, uint32_t spec, uint32_t mode, uint32_t raw, const Bytes &in, KvResult *rc)
    {
        Bytes out(in.size() + 600);
        uint32_t len = (uint32_t)out.size();
        *rc = table_.DrvCntEnc(slot_, 0, cnt, spec, mode, raw, in.data(), (uint32_t)in.size(), out.data(),
                               &len);
        out.resize(*rc == 0 ? len : 0);
        return out;
    }
    // Decrypts one part on the card. As in Enc, mode 1 marks the last or only part of an SM2 text,
    // and an error gives an empty result.
    Bytes Dec(uint32_t cnt, uint32_t spec, uint32_t mode, const Bytes &in, KvResult *rc)
    {
        Bytes out(in.size() + 600);
        uint32_t len = (uint32_t)out.size();
        *rc = table_.DrvCntDec(slot_, 0, cnt, spec, mode, in.data(), (uint32_t)in.size(), out.data(), &len);
        out.resize(*rc == 0 ? len : 0);
        return out;
    }
    // The P2 of the last sign command sent.
    int LastSignCode()
    {
        // Searches backwards, since other commands may have been sent before and after. The P1 of
        // 0x01 picks out the signing command itself and passes over the fetch of a kept signature,
        // which has 0x03. The result is -1 if nothing was signed.
        for (auto it = Sent().rbegin(); it != Sent().rend(); ++it)
            if (it->size() > 4 && (*it)[0] == 0x80 && (*it)[1] == 0x38 && (*it)[2] == 0x01)
                return (*it)[3];
        return -1;
    }
};

// ---- Signing ------------------------------------------------------------------------
TEST_F(Type1CryptoTest, RsaSignaturesOfEveryCodeVerifyWithOpenssl)
{
    PKey key = PoolRsa(1024);
    ASSERT_TRUE(key);
    OpenAndLogin();
    uint32_t cnt = Container("rsa", 2, key.get(), 0);
    const Bytes msg = {'a', 'b', 'c'};
    Bytes sha256 = Digest(EVP_sha256(), msg);
    // The DigestInfo written out by hand: a 19-byte head and the 32-byte digest, 51 bytes in all.
    // The last two cases use it in place of a bare digest.
    Bytes info256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    info256.insert(info256.end(), sha256.begin(), sha256.end());
    // The same hash bytes go to the driver and to OpenSSL's check. The code is the P2 expected in
    // the card command; with flag 1 the code of the hash gets 0x80 added, so SHA-256 changes from
    // 1 to 0x81.
    struct Case {
        uint32_t hashId;
        const EVP_MD *md; // DigestInfo checked by OpenSSL; NULL: the value is signed as given
        Bytes hash;
        uint32_t flags;
        int code;
    } cases[] = {
        {0x80000002u, EVP_sha1(), Digest(EVP_sha1(), msg), 0, 0},
        {0x80000003u, EVP_sha256(), sha256, 0, 1},
        {0x80000004u, EVP_sha384(), Digest(EVP_sha384(), msg), 0, 2},
        {0x80000005u, EVP_sha512(), Digest(EVP_sha512(), msg), 0, 3},
        {0x80000001u, EVP_md5(), Digest(EVP_md5(), msg), 0, 4},
        {0x80000007u, EVP_md5_sha1(), Digest(EVP_md5_sha1(), msg), 0, 5},
        {0x800000FFu, nullptr, info256, 0, 127},
        // Option 1: the caller gives the DigestInfo itself.
        {0x80000003u, nullptr, info256, 1, 0x81},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        KvResult rc = 0;
        Bytes sig = Sign(cnt, 2, c.hashId, c.hash, c.flags, &rc);
        ASSERT_EQ(0u, rc);
        EXPECT_EQ(c.code, LastSignCode());
        EXPECT_EQ(128u, sig.size());
        EXPECT_TRUE(VerifyWith(key.get(), RsaPadding(RSA_PKCS1_PADDING, c.md), c.hash, sig));
    }
}

// A raw value that is a whole type-1 block of the key's size is signed as the
// data inside it (the card pads that data to the same block); any other raw
// value still goes to the card as it is.
TEST_F(Type1CryptoTest, AWholeType1BlockIsSignedAsTheDataItHolds)
{
    OpenAndLogin();
    const Bytes data = {'r', 'a', 'w', ' ', 'd', 'a', 't', 'a'};
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        PKey key = PoolRsa(bits);
        ASSERT_TRUE(key);
        uint32_t cnt = Container(bits == 1024 ? "k1" : "k2", 2, key.get(), bits == 1024 ? 0 : 1);
        const size_t k = static_cast<size_t>(bits / 8);
        // Builds 00 01 FF..FF 00 and then the data. For 1024 bits k is 128: the 8 data bytes stand
        // at 120 to 127, the separator at 119, and FF fills 2 to 118.
        Bytes block(k, 0xFF);
        block[0] = 0x00, block[1] = 0x01, block[k - data.size() - 1] = 0x00;
        std::copy(data.begin(), data.end(), block.end() - static_cast<long>(data.size()));
        KvResult rc = 0;
        ClearSent();
        Bytes sig = Sign(cnt, 2, 0x800000FFu, block, 0, &rc);
        ASSERT_EQ(0u, rc);
        EXPECT_EQ(127, LastSignCode());
        EXPECT_EQ(k, sig.size());
        // The signature is checked against the data, not the block. Had the block itself been
        // padded and signed, this check would fail.
        EXPECT_TRUE(VerifyWith(key.get(), RsaPadding(RSA_PKCS1_PADDING, nullptr), data, sig));
        // One byte short of the key's size: not a whole block, so not taken apart.
        Bytes shorter(block.begin() + 1, block.end());
        // 127 or 255 bytes leave no room for the 11 bytes that PKCS#1 padding takes at least, so
        // this cannot be signed as a raw value either. Any error is accepted here.
        Sign(cnt, 2, 0x800000FFu, shorter, 0, &rc);
        EXPECT_NE(0u, rc);
        // The most a block holds (eight FF bytes): more than the card signs from 2048 bits on.
        Bytes fullest(k, 0x5A);
        // With the separator at index 10 the data is k - 11 bytes long: 117 for a 1024-bit key and
        // 245 for a 2048-bit key. The bad-input test shows the same limit, where 245 raw bytes get
        // KV_ERR_T1_PARAM.
        fullest[0] = 0x00, fullest[1] = 0x01, fullest[10] = 0x00;
        std::fill(fullest.begin() + 2, fullest.begin() + 10, 0xFF);
        Sign(cnt, 2, 0x800000FFu, fullest, 0, &rc);
        if (bits == 2048)
            EXPECT_EQ(KV_ERR_T1_PARAM, rc);
        else
            EXPECT_EQ(0u, rc);
    }
}

TEST_F(Type1CryptoTest, Sm2SignaturesVerifyWithOpensslAndAKeptSignatureIsFetched)
{
    PKey key(vt::GenerateSm2(), EVP_PKEY_free);
    OpenAndLogin();
    uint32_t cnt = Container("sm2", 2, key.get(), 0);
    const Bytes msg = {'a', 'b', 'c'};
    // Each pair is a hash identifier and the sign code expected for it with an SM2 key. The
    // 32-byte digest is signed directly, without Z, so OpenSSL gets the same digest and no
    // identity.
    for (auto c : {std::make_pair(0x80000006u, 6), std::make_pair(0x80000003u, 7)}) {
        Bytes digest = Digest(c.first == 0x80000006u ? EVP_sm3() : EVP_sha256(), msg);
        KvResult rc = 0;
        Bytes sig = Sign(cnt, 2, c.first, digest, 0, &rc);
        ASSERT_EQ(0u, rc);
        EXPECT_EQ(c.second, LastSignCode());
        ASSERT_EQ(64u, sig.size());
        EXPECT_TRUE(VerifyWith(key.get(), nullptr, digest, Sm2SigToDer(sig)));
    }
    // A card that keeps the signature answers with no data; the driver fetches it.
    ASSERT_EQ("ok", card_.Control("deferred-sign", {{"on", "1"}}));
    // Cleared so that exactly the two commands of the next signature are counted: the signing
    // command and the fetch that follows its empty answer.
    ClearSent();
    Bytes digest = Digest(EVP_sm3(), msg);
    KvResult rc = 0;
    Bytes sig = Sign(cnt, 2, 0x80000006u, digest, 0, &rc);
    ASSERT_EQ(0u, rc);
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ((Bytes{0x80, 0x38, 0x03, 0x00, 0x80}), Sent()[1]);
    EXPECT_TRUE(VerifyWith(key.get(), nullptr, digest, Sm2SigToDer(sig)));
}

TEST_F(Type1CryptoTest, SignModeNeedsTheCapabilityFlag)
{
    PKey key(vt::GenerateSm2(), EVP_PKEY_free);
    OpenAndLogin();
    // Slot 5 has the public key file 0x8005, and this is the 80 05 expected at the end of the
    // command below.
    uint32_t cnt = Container("c", 1, key.get(), 5);
    ClearSent();
    uint32_t mode = 0;
    // The flag is changed directly in the driver's context. Without it the call must be refused
    // before anything is sent; with it set to 1 the same call reaches the card.
    ctx_->u4CapFlag = 0;
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED, table_.DrvCntGetSignMode(slot_, 0, cnt, 1, &mode));
    EXPECT_TRUE(Sent().empty());
    ctx_->u4CapFlag = 1;
    ASSERT_EQ(0u, table_.DrvCntGetSignMode(slot_, 0, cnt, 1, &mode));
    EXPECT_EQ(5u, mode);
    ASSERT_EQ(1u, Sent().size());
    EXPECT_EQ((Bytes{0x80, 0x37, 0x03, 0x00, 0x02, 0x80, 0x05}), Sent()[0]);
    // This container has a key only under spec 1, so asking for spec 2 finds none.
    EXPECT_EQ(KV_ERR_T1_NOT_FOUND, table_.DrvCntGetSignMode(slot_, 0, cnt, 2, &mode));
}

// Entry 14 of a test hook block records what the driver hands it.
struct TokenSignCall {
    uint32_t keyFile = 0, keyAlg = 0, code = 0;
    const BlkT1SignParamTag *param = nullptr;
    uint8_t *sig = nullptr;
};
// The hook is a plain function and cannot capture anything from the test, so what it sees goes
// through this global. The test clears it before the call, so old values cannot pass for new ones.
TokenSignCall g_tokenSign;
KvResult RecordTokenSign(uint32_t, uint32_t keyFile, uint32_t keyAlg, uint32_t code,
                         const BlkT1SignParamTag *param, uint8_t *sig, uint32_t *sigLen)
{
    g_tokenSign = {keyFile, keyAlg, code, param, sig};
    *sigLen = 3;
    return 0;
}

TEST_F(Type1CryptoTest, SignTokenHashHandsTheKeyAndCodeToEntry14)
{
    PKey key(vt::GenerateSm2(), EVP_PKEY_free);
    OpenAndLogin();
    uint32_t cnt = Container("c", 2, key.get(), 3);
    BlkT1SignParamTag param = {};
    param.u4HashAlgId = 0x80000006u;
    uint8_t sig[64];
    uint32_t sigLen = sizeof(sig);
    BlkT1TokenSignTag request = {&param, sig, &sigLen};
    hooks_.Type1HookSignWithConfirm = RecordTokenSign;
    g_tokenSign = {};
    // Slot 3 must arrive as the private key file 0x9003, with 1 for the SM2 algorithm and 6 for
    // SM3, the same code as in the ordinary signing command. The length 3 written by the hook must
    // come back to the caller.
    ASSERT_EQ(0u, table_.DrvCntSignTokenHash(slot_, 0, cnt, 2, &request, 0, 0));
    EXPECT_EQ(0x9003u, g_tokenSign.keyFile);
    EXPECT_EQ(1u, g_tokenSign.keyAlg);
    EXPECT_EQ(6u, g_tokenSign.code);
    EXPECT_EQ(&param, g_tokenSign.param);
    EXPECT_EQ(sig, g_tokenSign.sig);
    EXPECT_EQ(3u, sigLen);
    // SHA-1 has no sign code for an SM2 key, so the request is refused as a bad parameter.
    param.u4HashAlgId = 0x80000002u;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvCntSignTokenHash(slot_, 0, cnt, 2, &request, 0, 0));
    // The valid hash is put back first, so that the next error can only come from the missing hook
    // and not from the hash check above.
    param.u4HashAlgId = 0x80000006u;
    hooks_.Type1HookSignWithConfirm = nullptr;
    EXPECT_EQ(KV_ERR_INVALID_DATA, table_.DrvCntSignTokenHash(slot_, 0, cnt, 2, &request, 0, 0));
}

// ---- Encryption on the host -------------------------------------------------------------
TEST_F(Type1CryptoTest, RsaEncryptionDecryptsWithOpenssl)
{
    PKey key = PoolRsa(2048);
    ASSERT_TRUE(key);
    OpenAndLogin();
    uint32_t cnt = Container("rsa", 1, key.get(), 8);
    const Bytes msg = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint32_t need = 0;
    // A null output asks only for the size. It is the key's 256 bytes, whatever the length of the
    // text.
    ASSERT_EQ(0u, table_.DrvCntEnc(slot_, 0, cnt, 1, 0, 0, msg.data(), 10, nullptr, &need));
    EXPECT_EQ(256u, need);
    KvResult rc = 0;
    Bytes ct = Enc(cnt, 1, 0, 0, msg, &rc);
    ASSERT_EQ(0u, rc);
    ASSERT_EQ(256u, ct.size());
    Bytes plain;
    ASSERT_TRUE(PkeyRun(key.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, RsaPadding(RSA_PKCS1_PADDING), ct,
                        plain));
    EXPECT_EQ(msg, plain);
    // The public key is cached: the next encryption sends nothing.
    ClearSent();
    // A raw block must have exactly the key's length and, read as a number, be smaller than the
    // modulus. The first byte 0x01 makes sure of that, as a 2048-bit modulus starts with at least
    // 0x80. One byte less is refused below.
    Bytes raw(256, 0x5A);
    raw[0] = 0x01;
    ct = Enc(cnt, 1, 0, 1, raw, &rc);
    ASSERT_EQ(0u, rc);
    EXPECT_TRUE(Sent().empty());
    ASSERT_TRUE(
        PkeyRun(key.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, RsaPadding(RSA_NO_PADDING), ct, plain));
    EXPECT_EQ(raw, plain);
    raw.pop_back();
    Enc(cnt, 1, 0, 1, raw, &rc);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, rc);
}

TEST_F(Type1CryptoTest, Sm2EncryptionInOneCallOnAC1C3C2TokenGives106Bytes)
{
    PKey key(vt::GenerateSm2(), EVP_PKEY_free);
    OpenAndLogin(0x01);
    uint32_t cnt = Container("sm2", 1, key.get(), 4);
    const Bytes msg = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    KvResult rc = 0;
    Bytes ct = Enc(cnt, 1, 1, 0, msg, &rc);
    ASSERT_EQ(0u, rc);
    // 64 bytes of C1, 32 of C3 and the 10 of the text make 106.
    ASSERT_EQ(106u, ct.size());
    Bytes plain;
    ASSERT_TRUE(PkeyRun(key.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, nullptr, Sm2RawToDer(ct), plain));
    EXPECT_EQ(msg, plain);
    // In parts the order cannot be changed: the final part fails.
    Bytes first(64, 0x11);
    // C3 is a hash over the whole text and so is known only at the end, while this token's order
    // wants it before C2. The first part is still accepted, and the error shows up only when the
    // final part has to place C3.
    Enc(cnt, 1, 0, 0, first, &rc);
    ASSERT_EQ(0u, rc);
    Enc(cnt, 1, 1, 0, msg, &rc);
    EXPECT_EQ(KV_ERR_SM2_LENGTH, rc);
    // The failed message is over; a new one starts with C1 again.
    ct = Enc(cnt, 1, 1, 0, msg, &rc);
    ASSERT_EQ(0u, rc);
    // Exactly 106 bytes again: had the 64 bytes of the failed message stayed in the state, this
    // result would not have the size of a fresh 10-byte message.
    EXPECT_EQ(106u, ct.size());
}

TEST_F(Type1CryptoTest, Sm2EncryptionInPartsDecryptsWithOpenssl)
{
    PKey key(vt::GenerateSm2(), EVP_PKEY_free);
    OpenAndLogin(0x00);
    uint32_t cnt = Container("sm2", 2, key.get(), 1);
    // 337 bytes, five blocks of 64 and a rest of 17, so the last part is not a full block.
    Bytes msg(64 * 5 + 17);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = (uint8_t)(i * 7);
    // The first part brings C1 with it (64 + 128), a middle part gives as many bytes as it takes,
    // and the last one adds C3 (17 + 32). Together that is 192 + 192 + 49 = 433, the 337 bytes of
    // text plus 96.
    struct Part {
        size_t from, len;
        uint32_t mode;
        size_t expect;
    } parts[] = {{0, 128, 0, 64 + 128}, {128, 192, 0, 192}, {320, 17, 1, 17 + 32}};
    Bytes all;
    for (const Part &p : parts) {
        uint32_t need = 0;
        // Neither the size query nor the call with one byte too little may move the stream on. If
        // either did, the real call after them would encrypt the part at the wrong place and the
        // final comparison would fail.
        ASSERT_EQ(0u, table_.DrvCntEnc(slot_, 0, cnt, 2, p.mode, 0, msg.data() + p.from, (uint32_t)p.len,
                                       nullptr, &need));
        EXPECT_EQ(p.expect, need);
        uint32_t small = need - 1;
        Bytes buf(need);
        EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, table_.DrvCntEnc(slot_, 0, cnt, 2, p.mode, 0, msg.data() + p.from,
                                                            (uint32_t)p.len, buf.data(), &small));
        KvResult rc = 0;
        Bytes out = Enc(cnt, 2, p.mode, 0, Bytes(msg.begin() + p.from, msg.begin() + p.from + p.len), &rc);
        ASSERT_EQ(0u, rc);
        EXPECT_EQ(p.expect, out.size());
        all.insert(all.end(), out.begin(), out.end());
    }
    // C1 || C2 || C3 on this token: OpenSSL reads C1 || C3 || C2.
    Bytes c1c3c2(all.begin(), all.begin() + 64);
    c1c3c2.insert(c1c3c2.end(), all.end() - 32, all.end());
    c1c3c2.insert(c1c3c2.end(), all.begin() + 64, all.end() - 32);
    Bytes plain;
    ASSERT_TRUE(
        PkeyRun(key.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, nullptr, Sm2RawToDer(c1c3c2), plain));
    EXPECT_EQ(msg, plain);
}

// ---- Decryption on the card --------------------------------------------------------------
TEST_F(Type1CryptoTest, RsaDecryptionOfAnOpensslCiphertext)
{
    PKey key = PoolRsa(1024);
    ASSERT_TRUE(key);
    OpenAndLogin();
    uint32_t cnt = Container("rsa", 1, key.get(), 9);
    const Bytes msg = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes ct;
    ASSERT_TRUE(
        PkeyRun(key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, RsaPadding(RSA_PKCS1_PADDING), msg, ct));
    KvResult rc = 0;
    Bytes block = Dec(cnt, 1, 0, ct, &rc);
    ASSERT_EQ(0u, rc);
    // The card gives the padded block; the Slot layer removes the padding.
    ASSERT_EQ(128u, block.size());
    // The block is 00 02, random filling, 00 and the message. With 6 bytes of message in 128 the
    // separator stands at index 121.
    EXPECT_EQ(0x00, block[0]);
    EXPECT_EQ(0x02, block[1]);
    EXPECT_EQ(0x00, block[128 - msg.size() - 1]);
    EXPECT_EQ(msg, Bytes(block.end() - (long)msg.size(), block.end()));
    uint32_t small = 100;
    Bytes out(100);
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL,
              table_.DrvCntDec(slot_, 0, cnt, 1, 0, ct.data(), (uint32_t)ct.size(), out.data(), &small));
    // A buffer of 100 bytes is refused, and the length is set to the 128 that are needed.
    EXPECT_EQ(128u, small);
}

TEST_F(Type1CryptoTest, Sm2DecryptionOfOpensslCiphertextsWholeAndStreamed)
{
    PKey key(vt::GenerateSm2(), EVP_PKEY_free);
    OpenAndLogin(0x00);
    // The same key pair sits in two containers, in different slots and under different specs, so
    // the streams below differ only in where their state is kept.
    uint32_t sign = Container("a", 2, key.get(), 2);
    uint32_t exch = Container("b", 1, key.get(), 6);
    Bytes msg(1000);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = (uint8_t)(i * 13 + 1);
    Bytes der;
    ASSERT_TRUE(PkeyRun(key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, nullptr, msg, der));
    Bytes ct = C1C3C2ToC1C2C3(Sm2DerToRaw(der)); // this token stores C1 || C2 || C3
    // The size a whole text needs is known without asking the card.
    ClearSent();
    uint32_t need = 0;
    // The text is the ciphertext without C1 and C3: 1096 - 96 = 1000.
    ASSERT_EQ(0u, table_.DrvCntDec(slot_, 0, exch, 1, 1, ct.data(), (uint32_t)ct.size(), nullptr, &need));
    EXPECT_EQ(msg.size(), need);
    EXPECT_TRUE(Sent().empty());
    KvResult rc = 0;
    EXPECT_EQ(msg, Dec(exch, 1, 1, ct, &rc));
    ASSERT_EQ(0u, rc);
    // Streamed: a first part of C1, 32 bytes and 64-byte blocks, then blocks,
    // then the rest; each key keeps its own stream state.
    const size_t cuts[] = {0, 96 + 64 * 3 + 32, 96 + 64 * 7 + 32, 1000 + 96};
    for (auto k : {std::make_pair(sign, 2u), std::make_pair(exch, 1u)}) {
        Bytes der2;
        ASSERT_TRUE(PkeyRun(key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, nullptr, msg, der2));
        Bytes ct2 = C1C3C2ToC1C2C3(Sm2DerToRaw(der2)), got;
        for (size_t i = 0; i + 1 < 4; ++i) {
            Bytes part = Dec(k.first, k.second, i == 2 ? 1 : 0,
                             Bytes(ct2.begin() + (long)cuts[i], ct2.begin() + (long)cuts[i + 1]), &rc);
            ASSERT_EQ(0u, rc) << i;
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(msg, got);
        // The state is found by container and spec together. Its first 68 bytes must be zero again
        // after the last part, so that a later stream of this key does not start with old bytes.
        const uint8_t *state = ctx_->au1DecStates[Type1KeyStateIndex(k.first, k.second)];
        EXPECT_EQ(Bytes(68, 0), Bytes(state, state + 68)) << "the finished stream leaves no tail";
    }
}

// Streamed in parts whose buffers are what the driver reports, on tokens of
// either order; a last part with a buffer 32 bytes short reports its size and
// leaves the stream for the next call.
TEST_F(Type1CryptoTest, Sm2StreamedDecryptionFollowsTheTokensOrder)
{
    PKey key(vt::GenerateSm2(), EVP_PKEY_free);
    // The ciphertext is 96 bytes longer than the text, so the last parts are 193 - 128 = 65, 1096
    // - 896 = 200 and 5096 - 3328 = 1768 bytes.
    struct Message {
        size_t len;
        std::vector<size_t> parts; // of the ciphertext, the last one to its end
    } messages[] = {{97, {128}}, {1000, {384, 512}}, {5000, {1408, 1920}}};
    for (uint8_t option : {0x00, 0x01}) {
        SCOPED_TRACE(option ? "C1 || C3 || C2" : "C1 || C2 || C3");
        // The order is read with the device information, once per slot.
        ZuzEvaroRelease(slot_);
        // Drops the stored device information so that the next Open reads it again. Otherwise the
        // second round would run with the order of the first.
        DevSlotSetProp(slot_, KV_T1_PROP_DEVINFO, nullptr, 0);
        OpenAndLogin(option);
        uint32_t cnt = Container(option ? "c132" : "c123", 1, key.get(), option ? 5 : 3);
        for (const Message &m : messages) {
            SCOPED_TRACE(m.len);
            Bytes msg(m.len), der;
            for (size_t i = 0; i < msg.size(); ++i)
                msg[i] = (uint8_t)(i * 29 + 3);
            ASSERT_TRUE(PkeyRun(key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, nullptr, msg, der));
            const Bytes raw = Sm2DerToRaw(der), ct = option ? raw : C1C3C2ToC1C2C3(raw);
            // Turns part lengths into offsets: 384 and 512 on a text of 1096 bytes give 0, 384,
            // 896 and 1096.
            std::vector<size_t> cuts = {0};
            for (size_t p : m.parts)
                cuts.push_back(cuts.back() + p);
            cuts.push_back(ct.size());
            Bytes got;
            for (size_t i = 0; i + 1 < cuts.size(); ++i) {
                SCOPED_TRACE(i);
                const bool first = i == 0, last = i + 2 == cuts.size();
                const Bytes part(ct.begin() + (long)cuts[i], ct.begin() + (long)cuts[i + 1]);
                const uint32_t n = (uint32_t)part.size(), mode = last ? 1 : 0;
                // The first part gives up C1 and 32 bytes that are held back, and on a C1 || C3 ||
                // C2 token also C3. Middle parts give as much as they take. The last part releases
                // the held bytes, which on the other order just makes up for the C3 at its end.
                // For 1000 bytes that is 288 + 512 + 200, or 256 + 512 + 232 with C3 in front.
                const uint32_t expect = first ? (option ? n - 128 : n - 96) : last && option ? n + 32 : n;
                uint32_t need = 0;
                ASSERT_EQ(0u, table_.DrvCntDec(slot_, 0, cnt, 1, mode, part.data(), n, nullptr, &need));
                ASSERT_EQ(expect, need);
                // The need can be 0: a first part of 128 bytes on a C1 || C3 || C2 token holds
                // only C1, C3 and the 32 bytes held back. The extra byte keeps out.data() from
                // being null, which would turn the call into a size query.
                Bytes out(need + 1);
                if (last) {
                    // Cannot go below zero, as the smallest last part here needs 65 bytes.
                    uint32_t shortLen = need - 32;
                    ASSERT_EQ(KV_ERR_T1_SMALL, table_.DrvCntDec(slot_, 0, cnt, 1, mode, part.data(), n,
                                                                out.data(), &shortLen));
                    EXPECT_EQ(need, shortLen);
                }
                uint32_t len = need;
                // The same part is sent again after the refusal and must give the full result,
                // which shows that the short call left the stream where it was.
                ASSERT_EQ(0u, table_.DrvCntDec(slot_, 0, cnt, 1, mode, part.data(), n, out.data(), &len));
                ASSERT_EQ(need, len);
                got.insert(got.end(), out.begin(), out.begin() + len);
            }
            EXPECT_EQ(msg, got);
        }
    }
}

// A whole ciphertext the card cannot open (damaged, or in the other order)
// is an error, never an empty success, and the card's collected pieces do
// not spoil the next decryption.
TEST_F(Type1CryptoTest, Sm2WholeDecryptionNeverSucceedsEmpty)
{
    PKey key(vt::GenerateSm2(), EVP_PKEY_free);
    OpenAndLogin(0x00);
    uint32_t cnt = Container("whole", 1, key.get(), 4);
    const Bytes msg(16, 0x3C);
    Bytes der;
    ASSERT_TRUE(PkeyRun(key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, nullptr, msg, der));
    const Bytes c1c3c2 = Sm2DerToRaw(der), good = C1C3C2ToC1C2C3(c1c3c2);
    Bytes damaged = good;
    // C2 occupies bytes 64 to 79 here, so byte 70 damages the encrypted text and leaves the point
    // in C1 intact. The error then comes from C3 no longer matching the text.
    damaged[70] ^= 0x01;
    struct Case {
        const char *what;
        Bytes ct;
        KvResult rc;
    } cases[] = {
        {"the token's order", good, 0},
        {"one byte damaged", damaged, KV_T1_SW(0x6A80)},
        {"the correct one after it", good, 0},
        {"C1 || C3 || C2 on a C1 || C2 || C3 token", c1c3c2, KV_T1_SW(0x6A80)},
        {"the correct one again", good, 0},
        {"and again", good, 0},
    };
    // The order of the cases matters: each bad text is followed by a good one, which would fail if
    // pieces of the bad one were still collected on the card.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KvResult rc = 0;
        Bytes plain = Dec(cnt, 1, 1, c.ct, &rc);
        EXPECT_EQ(c.rc, rc);
        if (c.rc == 0)
            EXPECT_EQ(msg, plain);
    }
}

// ---- Host-side verification ---------------------------------------------------------------
TEST_F(Type1CryptoTest, VerifySignHashAcceptsOpensslSignaturesAndRefusesChangedOnes)
{
    PKey rsa = PoolRsa(2048), sm2(vt::GenerateSm2(), EVP_PKEY_free);
    ASSERT_TRUE(rsa);
    const Bytes msg = {'a', 'b', 'c'};
    Bytes digest = Digest(EVP_sha256(), msg), rsaSig, sm2Der;
    ASSERT_TRUE(PkeyRun(rsa.get(), EVP_PKEY_sign_init, EVP_PKEY_sign,
                        RsaPadding(RSA_PKCS1_PADDING, EVP_sha256()), digest, rsaSig));
    Bytes sm3 = Digest(EVP_sm3(), msg);
    ASSERT_TRUE(PkeyRun(sm2.get(), EVP_PKEY_sign_init, EVP_PKEY_sign, nullptr, sm3, sm2Der));
    Bytes sm2Sig = Sm2SigToRaw(sm2Der);
    // The driver gets only the public halves, and the test makes no call to Open or Login: the
    // signatures are checked on the host.
    BlkAsymKeyTag rsaKey = PublicRecord(rsa.get()), sm2Key = PublicRecord(sm2.get());
    struct Case {
        const BlkAsymKeyTag *key;
        Bytes hash, sig;
    } cases[] = {{&rsaKey, digest, rsaSig}, {&sm2Key, sm3, sm2Sig}};
    for (const Case &c : cases) {
        EXPECT_EQ(0u, table_.DrvVerifySignHash(0, c.key, 0, c.hash.data(), (uint32_t)c.hash.size(),
                                               c.sig.data(), (uint32_t)c.sig.size()));
        // Changes one bit at the start, in the middle and at the end. For SM2 these are bytes 0,
        // 32 and 63, so both r and s are touched.
        for (size_t at : {size_t(0), c.sig.size() / 2, c.sig.size() - 1}) {
            Bytes bad = c.sig;
            bad[at] ^= 0x01;
            EXPECT_EQ(KV_ERR_VERIFY,
                      table_.DrvVerifySignHash(0, c.key, 0, c.hash.data(), (uint32_t)c.hash.size(),
                                               bad.data(), (uint32_t)bad.size()));
        }
        Bytes badHash = c.hash;
        badHash[3] ^= 0x80;
        EXPECT_EQ(KV_ERR_VERIFY,
                  table_.DrvVerifySignHash(0, c.key, 0, badHash.data(), (uint32_t)badHash.size(),
                                           c.sig.data(), (uint32_t)c.sig.size()));
        // A signature one byte short must count as a failed verification, not as a parameter
        // error.
        EXPECT_EQ(KV_ERR_VERIFY, table_.DrvVerifySignHash(0, c.key, 0, c.hash.data(), (uint32_t)c.hash.size(),
                                                          c.sig.data(), (uint32_t)c.sig.size() - 1));
    }
    BlkAsymKeyTag other = sm2Key;
    // Set on a copy of a valid SM2 record, so the algorithm number is the only thing that can
    // cause the refusal.
    other.algorithm = 3;
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED,
              table_.DrvVerifySignHash(0, &other, 0, sm3.data(), 32, sm2Sig.data(), 64));
}

TEST_F(Type1CryptoTest, VerifySignDataAcceptsOpensslSignaturesAndRefusesChangedOnes)
{
    PKey rsa = PoolRsa(1024), sm2(vt::GenerateSm2(), EVP_PKEY_free);
    ASSERT_TRUE(rsa);
    const Bytes msg = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    const std::string id = "1234567812345678";
    Bytes rsaSig;
    ASSERT_TRUE(PkeyRun(rsa.get(), EVP_PKEY_sign_init, EVP_PKEY_sign,
                        RsaPadding(RSA_PKCS1_PADDING, EVP_sha256()), Digest(EVP_sha256(), msg), rsaSig));
    Bytes sm2Sig = Sm2SignMessage(sm2.get(), id, msg);
    ASSERT_EQ(64u, sm2Sig.size());
    BlkAsymKeyTag rsaKey = PublicRecord(rsa.get()), sm2Key = PublicRecord(sm2.get());
    // The structure is cleared before the fields are set, so that the ones not named here are
    // zero. It points to msg without owning it, so msg must live through all the calls.
    auto param = std::make_unique<BlkT1SignParamTag>();
    memset(param.get(), 0, sizeof(*param));
    param->pu1Message = msg.data();
    param->u4MessageLen = (uint32_t)msg.size();
    param->u4Absorbed = KV_T1_NO_COUNT;
    // Here the driver hashes the message itself. Only the SM2 case uses Z, and its identity must
    // be the one given to Sm2SignMessage, or the digests would differ. The RSA case carries the
    // identity too, but with useZ at 0.
    struct Case {
        const BlkAsymKeyTag *key;
        uint32_t hashId, useZ;
        Bytes sig;
    } cases[] = {{&rsaKey, 0x80000003u, 0, rsaSig}, {&sm2Key, 0x80000006u, 1, sm2Sig}};
    for (const Case &c : cases) {
        param->u4HashAlgId = c.hashId;
        param->u4UseZ = c.useZ;
        memcpy(param->au1UserId, id.data(), id.size());
        param->u4UserIdLen = (uint32_t)id.size();
        EXPECT_EQ(0u, table_.DrvVerifySignData(0, c.key, param.get(), c.sig.data(), (uint32_t)c.sig.size()));
        Bytes bad = c.sig;
        // A third of the way in is byte 21 of an SM2 signature, inside r, and byte 42 of a
        // 1024-bit RSA signature.
        bad[bad.size() / 3] ^= 0x10;
        EXPECT_EQ(KV_ERR_VERIFY,
                  table_.DrvVerifySignData(0, c.key, param.get(), bad.data(), (uint32_t)bad.size()));
    }
    BlkAsymKeyTag other = rsaKey;
    other.algorithm = 7;
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED,
              table_.DrvVerifySignData(0, &other, param.get(), rsaSig.data(), (uint32_t)rsaSig.size()));
    // Comes last because the hook stays removed from here on. Even a correct signature then gives
    // KV_ERR_INVALID_DATA instead of passing unchecked.
    hooks_.Type1HookSm2Verify = nullptr;
    EXPECT_EQ(KV_ERR_INVALID_DATA, table_.DrvVerifySignData(0, &sm2Key, param.get(), sm2Sig.data(), 64));
}

// ---- Temporary key pairs ----------------------------------------------------------------------
TEST_F(Type1CryptoTest, TemporaryKeyPairsAskForTheCardCode)
{
    Open();
    ASSERT_EQ("ok", card_.Control("rsa-pool", {{"on", "1"}}));
    // The table links the requested algorithm and size with the code in the command and the key
    // that must come back. 1536 bits goes out with the same code as 2048 and returns a 256-byte
    // key.
    struct Case {
        uint32_t alg, bits;
        uint8_t code;
        uint32_t algorithm, byteLen;
    } cases[] = {
        {1, 1024, 0x10, KV_ASYM_ALG_RSA, 128},
        {1, 2048, 0x30, KV_ASYM_ALG_RSA, 256},
        {1, 1536, 0x30, KV_ASYM_ALG_RSA, 256},
        {2, 256, 0x01, KV_ASYM_ALG_SM2, 32},
    };
    auto key = std::make_unique<BlkAsymKeyTag>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        // Cleared for each case, so that one key pair is seen to take exactly one command.
        ClearSent();
        memset(key.get(), 0, sizeof(*key));
        ASSERT_EQ(0u, table_.DrvGenTempAsymKey(slot_, c.alg, c.bits, key.get()));
        ASSERT_EQ(1u, Sent().size());
        EXPECT_EQ((Bytes{0x80, 0x46, 0x03, c.code, 0x00}), Sent()[0]);
        EXPECT_EQ(c.algorithm, key->algorithm);
        EXPECT_EQ(c.byteLen, key->byteLen);
    }
}

// ---- Bad input ----------------------------------------------------------------------------------
TEST_F(Type1CryptoTest, BadInputIsRefusedBeforeAnyCommandWithNothingChanged)
{
    PKey sm2(vt::GenerateSm2(), EVP_PKEY_free), rsa = PoolRsa(1024);
    ASSERT_TRUE(rsa);
    OpenAndLogin();
    uint32_t s = Container("s", 2, sm2.get(), 0);
    uint32_t r = Container("r", 1, rsa.get(), 7);
    // A key block naming no slot, and one naming a slot beyond the card's 16.
    uint32_t none = Container("none", 1, sm2.get(), 1);
    uint32_t far = Container("far", 1, sm2.get(), 2);
    uint8_t *rec = nullptr;
    uint8_t copy[KV_T1_CNT_SIZE];
    // Both containers are first made complete and then get only the slot byte changed. Valid
    // values are 1 to 16, so 0 and 17 lie just outside on either side.
    for (auto b : {std::make_pair(none, 0), std::make_pair(far, 17)}) {
        ASSERT_EQ(0u, Type1ResolveContainer(ctx_, b.first, &rec));
        memcpy(copy, rec, sizeof(copy));
        Type1KeyBlock(copy, 1)[5] = (uint8_t)b.second;
        ASSERT_EQ(0u, Type1WriteContainer(ctx_, b.first, copy));
    }
    // Start an SM2 encryption so that its state must survive the refusals.
    KvResult rc = 0;
    Enc(s, 2, 0, 0, Bytes(64, 1), &rc);
    ASSERT_EQ(0u, rc);

    // Copies of the cache and of both stream states, taken after all setup. The open SM2
    // encryption above makes the encryption state worth comparing, since it must not be reset by a
    // refused call.
    const Bytes cacheBefore(ctx_->pu1Cache, ctx_->pu1Cache + ctx_->u4CacheMapped);
    const Bytes encBefore(&ctx_->au1EncStates[0][0], &ctx_->au1EncStates[0][0] + sizeof(ctx_->au1EncStates));
    const Bytes decBefore(&ctx_->au1DecStates[0][0], &ctx_->au1DecStates[0][0] + sizeof(ctx_->au1DecStates));
    ClearSent();

    Bytes hash(32, 0x11), big(245, 0x22), in(128, 0x33), out(1024);
    uint32_t len = 0, mode = 0;
    // The length is set anew for each call because the driver may write to it; a value left by an
    // earlier case could otherwise cause a different error.
    auto sign = [&](uint32_t app, uint32_t cnt, uint32_t spec, uint32_t hashId, const Bytes &h) {
        len = (uint32_t)out.size();
        return table_.DrvCntSignHash(slot_, app, cnt, spec, hashId, h.data(), (uint32_t)h.size(), 0,
                                     out.data(), &len);
    };
    auto enc = [&](uint32_t app, uint32_t cnt, uint32_t spec) {
        len = (uint32_t)out.size();
        return table_.DrvCntEnc(slot_, app, cnt, spec, 1, 0, in.data(), 10, out.data(), &len);
    };
    auto dec = [&](uint32_t app, uint32_t cnt, uint32_t spec) {
        len = (uint32_t)out.size();
        return table_.DrvCntDec(slot_, app, cnt, spec, 1, in.data(), (uint32_t)in.size(), out.data(), &len);
    };
    // The calls are stored as functions and run only in the loop below, after the snapshots. Each
    // case breaks one condition, so the expected code tells which check refused it; container s
    // has a key only under spec 2, container r only under spec 1.
    struct Case {
        const char *what;
        KvResult expect;
        std::function<KvResult()> run;
    } cases[] = {
        {"sign app 17", KV_ERR_T1_BAD_APP, [&] { return sign(17, s, 2, 0x80000006u, hash); }},
        {"sign container 0", KV_ERR_T1_BAD_CNT, [&] { return sign(0, 0, 2, 0x80000006u, hash); }},
        {"sign container 17", KV_ERR_T1_BAD_CNT, [&] { return sign(0, 17, 2, 0x80000006u, hash); }},
        {"sign SM2 with SHA-1", KV_ERR_SLOT_PARAM, [&] { return sign(0, s, 2, 0x80000002u, hash); }},
        {"sign RSA with SM3", KV_ERR_SLOT_PARAM, [&] { return sign(0, r, 1, 0x80000006u, hash); }},
        {"sign unknown hash", KV_ERR_SLOT_PARAM, [&] { return sign(0, r, 1, 0x80000009u, hash); }},
        {"sign 245 bytes", KV_ERR_T1_PARAM, [&] { return sign(0, r, 1, 0x800000FFu, big); }},
        {"sign without a key", KV_ERR_T1_NOT_FOUND, [&] { return sign(0, r, 2, 0x80000003u, hash); }},
        {"sign slot 0", KV_ERR_T1_KEY_SLOT, [&] { return sign(0, none, 1, 0x80000006u, hash); }},
        {"sign slot 17", KV_ERR_T1_KEY_SLOT, [&] { return sign(0, far, 1, 0x80000006u, hash); }},
        {"enc app 1", KV_ERR_T1_BAD_APP, [&] { return enc(1, r, 1); }},
        {"enc container 0", KV_ERR_T1_BAD_CNT, [&] { return enc(0, 0, 1); }},
        {"enc spec 0", KV_ERR_SLOT_PARAM, [&] { return enc(0, r, 0); }},
        {"enc spec 3", KV_ERR_SLOT_PARAM, [&] { return enc(0, r, 3); }},
        {"enc slot 17", KV_ERR_T1_KEY_SLOT, [&] { return enc(0, far, 1); }},
        {"dec app 17", KV_ERR_T1_BAD_APP, [&] { return dec(17, r, 1); }},
        {"dec spec 3", KV_ERR_SLOT_PARAM, [&] { return dec(0, r, 3); }},
        {"dec spec 0xFFFF", KV_ERR_SLOT_PARAM, [&] { return dec(0, s, 0xFFFF); }},
        {"dec without a key", KV_ERR_T1_NOT_FOUND, [&] { return dec(0, s, 1); }},
        {"dec slot 0", KV_ERR_T1_KEY_SLOT, [&] { return dec(0, none, 1); }},
        {"sign mode container 9", KV_ERR_T1_BAD_CNT,
         [&] { return table_.DrvCntGetSignMode(slot_, 0, 9, 1, &mode); }},
        {"sign mode app 2", KV_ERR_T1_BAD_APP,
         [&] { return table_.DrvCntGetSignMode(slot_, 2, s, 2, &mode); }},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expect, c.run()) << c.what;
        // Checked after each case, so that a command sent by mistake is reported with the name of
        // the call that sent it.
        EXPECT_TRUE(Sent().empty()) << c.what;
    }
    EXPECT_EQ(cacheBefore, Bytes(ctx_->pu1Cache, ctx_->pu1Cache + ctx_->u4CacheMapped));
    EXPECT_EQ(encBefore,
              Bytes(&ctx_->au1EncStates[0][0], &ctx_->au1EncStates[0][0] + sizeof(ctx_->au1EncStates)));
    EXPECT_EQ(decBefore,
              Bytes(&ctx_->au1DecStates[0][0], &ctx_->au1DecStates[0][0] + sizeof(ctx_->au1DecStates)));
}

} // namespace
