// Key-pair envelopes: opened by the openssl command line and by our decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "kvbase.h"
#include "pki/cert_der.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::DataFile;
using pkitest::ToHex;
namespace der = kv::certder;

namespace {

// Builds key-pair envelopes and checks that the encrypted parts can be opened independently.
// Envelope seals a pair for a recipient, Decode splits the result into algorithm ids, session key
// and private key, and the two round-trip tests hand those parts to the openssl command through
// temporary files. Without that command they skip, but only after the checks on the decoded parts.
// The remaining tests feed hand-made bytes to the decoders and expect exact error codes. Helpers
// that return a value report failures with EXPECT, because gtest's ASSERT macros need a function
// returning void.
BlkAsymKeyTag Pkcs8Key(const char *file)
{
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    pkitest::Tree tree(DataFile(file));
    EXPECT_EQ(PKCS8_parse_prikey(tree.root, &key), KV_OK);
    return key;
}

bool HaveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// Writes the bytes to a fresh file and returns its path; the caller unlinks it. The path is a
// local array because mkstemp overwrites the six X characters in place.
std::string Temp(const Bytes &data)
{
    char path[] = "/tmp/kv_env_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    return path;
}

// True only when the command exits with status 0. Its stderr is dropped, so a failing test shows
// the command's result but not its message.
bool Shell(const std::string &cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }

struct Parts {
    KvResult rv;
    uint32_t asym = 0, symm = 0;
    Bytes session, priv;
};

// Copies the decoder's two buffers into vectors so they can be freed here on success and failure
// alike. Both pointers start as null, so a refusal that sets neither leaves no indeterminate
// pointer for KvMemFree.
Parts Decode(const Bytes &env)
{
    Parts p;
    uint8_t *s = nullptr, *k = nullptr;
    uint32_t sLen = 0, kLen = 0;
    p.rv = KvCfcaEnvelopDataDecode(env.data(), static_cast<uint32_t>(env.size()), &p.asym, &p.symm, &s, &sLen,
                                   &k, &kLen);
    if (p.rv == KV_OK) {
        // An SM2 envelope carries no session key, so this part may be missing while the decode
        // still succeeds; session then stays empty.
        if (s != nullptr)
            p.session.assign(s, s + sLen);
        p.priv.assign(k, k + kLen);
    }
    KvMemFree(reinterpret_cast<void **>(&s));
    KvMemFree(reinterpret_cast<void **>(&k));
    return p;
}

Bytes Envelope(const BlkAsymKeyTag &recipient, uint32_t symm, const BlkAsymKeyTag &pair)
{
    uint8_t *out = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(KvCfcaEnvelopData(&recipient, symm, &pair, &out, &len), KV_OK);
    Bytes env(out, out + len);
    KvMemFree(reinterpret_cast<void **>(&out));
    return env;
}

TEST(EnvelopeTest, RsaEnvelopeOpensWithOpenssl)
{
    const BlkAsymKeyTag recipient = Pkcs8Key("x_rsa_p8.der");
    const BlkAsymKeyTag pair = Pkcs8Key("x_sm2_p8.der");
    const Bytes env = Envelope(recipient, KV_SYMM_3DES_3KEY, pair);
    const Parts p = Decode(env);
    ASSERT_EQ(p.rv, KV_OK);
    EXPECT_EQ(p.asym, KV_ASYM_RSA);
    EXPECT_EQ(p.symm, KV_SYMM_3DES_3KEY);
    // The session key is one RSA block, 256 bytes for a 2048-bit recipient key.
    EXPECT_EQ(p.session.size(), 256u);
    // 3DES works on 8-byte blocks, so the encrypted private key must be a whole number of them.
    EXPECT_EQ(p.priv.size() % 8, 0u);
    if (!HaveOpenssl()) {
        GTEST_SKIP() << "no openssl command";
    }
    const std::string key = Temp(DataFile("x_rsa_p8.der"));
    const std::string sk = Temp(p.session);
    const std::string priv = Temp(p.priv);
    // The recipient's private key recovers the session key. A three-key 3DES key is 3 * 8 = 24
    // bytes, which the size check below relies on.
    ASSERT_TRUE(
        Shell("openssl pkeyutl -decrypt -keyform DER -inkey " + key + " -in " + sk + " -out " + sk + ".raw"));
    const Bytes session = pkitest::ReadFile(sk + ".raw");
    ASSERT_EQ(session.size(), 24u);
    std::string hex = ToHex(session);
    // The -K option wants one unbroken run of hex digits, so the blanks ToHex puts in are removed.
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    // des-ede3 is the ECB mode, so no -iv is given, and openssl strips the block padding itself.
    // What remains must equal the DER private key exactly.
    ASSERT_TRUE(Shell("openssl enc -d -des-ede3 -K " + hex + " -in " + priv + " -out " + priv + ".raw"));
    uint8_t expected[64];
    uint32_t expectedLen = sizeof(expected);
    ASSERT_EQ(KvDerEncodePriKey(&pair, expected, &expectedLen), KV_OK);
    EXPECT_EQ(pkitest::ReadFile(priv + ".raw"), Bytes(expected, expected + expectedLen));
    for (const std::string &f : {key, sk, sk + ".raw", priv, priv + ".raw"})
        unlink(f.c_str());
}

TEST(EnvelopeTest, Sm2EnvelopeOpensWithOpenssl)
{
    const BlkAsymKeyTag recipient = Pkcs8Key("x_sm2_p8.der");
    BlkAsymKeyTag pair;
    std::memset(&pair, 0, sizeof(pair));
    // Algorithm and byte length are set before the call because they tell the generator which kind
    // of key to make.
    pair.algorithm = KV_ASYM_SM2;
    pair.byteLen = 32;
    ASSERT_EQ(KvAsymGenKeyPair(&pair), KV_OK);
    const Parts p = Decode(Envelope(recipient, 4, pair));
    ASSERT_EQ(p.rv, KV_OK);
    EXPECT_EQ(p.asym, KV_ASYM_SM2);
    // Here the pair is encrypted directly under the recipient's SM2 key, so the decoder reports
    // cipher 0 and an empty session key although 4 was passed in.
    EXPECT_EQ(p.symm, 0u);
    EXPECT_TRUE(p.session.empty());
    // The plaintext is 96 bytes and the private scalar d is its last 32, at offset 64.
    ASSERT_EQ(p.priv.size(), 96u + KV_SM2_CIPHER_OVERHEAD);
    uint8_t plain[96];
    uint32_t plainLen = sizeof(plain);
    ASSERT_EQ(
        KvSm2Dec(recipient.body.sm2.d, p.priv.data(), static_cast<uint32_t>(p.priv.size()), plain, &plainLen),
        KV_OK);
    EXPECT_EQ(0, std::memcmp(plain + 64, pair.body.sm2.d, 32));
    if (!HaveOpenssl()) {
        GTEST_SKIP() << "no openssl command";
    }
    // OpenSSL takes the ciphertext x || y || C3 || C2 as SEQUENCE { x, y, C3, C2 }.
    const uint8_t *c = p.priv.data();
    // DER integers are signed: a coordinate whose top bit is set needs a leading zero, so its 32
    // bytes become 33 bytes of content.
    const Bytes x = der::UnsignedInt(c, 32), y = der::UnsignedInt(c + 32, 32);
    // C3 is the 32-byte hash at offset 64, after x and y; C2 is everything from 64 + 32 = 96 on.
    const Bytes c3 = der::Tlv(0x04, c + 64, 32), c2 = der::Tlv(0x04, c + 96, p.priv.size() - 96);
    const std::string ct = Temp(der::Wrap(0x30, {&x, &y, &c3, &c2}));
    const std::string key = Temp(DataFile("x_sm2_p8.der"));
    ASSERT_TRUE(
        Shell("openssl pkeyutl -decrypt -keyform DER -inkey " + key + " -in " + ct + " -out " + ct + ".raw"));
    EXPECT_EQ(pkitest::ReadFile(ct + ".raw"), Bytes(plain, plain + 96));
    for (const std::string &f : {key, ct, ct + ".raw"})
        unlink(f.c_str());
}

TEST(EnvelopeTest, DecoderRefusals)
{
    // A complete OCTET STRING of two bytes followed by one stray byte: the element must fill the
    // input exactly.
    const Bytes trailing = pkitest::Hex("04 02 AA BB 00");
    EXPECT_EQ(Decode(trailing).rv, KV_ERR_INVALID_DATA);
    // A SEQUENCE holding nothing but the integer 1, well-formed DER without the parts of an RSA
    // envelope.
    const Bytes shortRsa = pkitest::Hex("30 03 02 01 01");
    EXPECT_EQ(Decode(shortRsa).rv, KV_ERR_PARAM);
    const BlkAsymKeyTag pair = Pkcs8Key("x_p256_p8.der");
    uint8_t *out = nullptr;
    uint32_t len = 0;
    // A P-256 recipient is refused, and the output pointer must still be null so that the caller
    // has nothing to free.
    EXPECT_EQ(KvCfcaEnvelopData(&pair, 4, &pair, &out, &len), KV_ERR_PARAM);
    EXPECT_EQ(out, nullptr);
}

// The flat SM2 form, one element after another.
Bytes Flat(size_t xLen, size_t c2Len, size_t pubLen, size_t dLen)
{
    Bytes symm;
    EXPECT_EQ(der::Oid("1.2.156.10197.1.301.3", &symm), KV_OK);
    auto part = [](uint8_t tag, size_t len, uint8_t fill) {
        Bytes content(len, fill);
        // A zero first byte makes a 33-byte field a padded 32-byte number, which the decoder
        // should trim back to 32.
        if (!content.empty())
            content[0] = 0;
        return der::Tlv(tag, content);
    };
    Bytes pub(pubLen, 0x22);
    // A BIT STRING starts with its count of unused bits, here 0, then 4 marks an uncompressed
    // point. A valid length is therefore 1 + 1 + 64 = 66, of which the decoder returns the last
    // 64.
    if (pubLen >= 2)
        pub[0] = 0, pub[1] = 4;
    const Bytes x = part(0x02, xLen, 0x11), y = part(0x02, 32, 0x12), c3 = part(0x04, 32, 0x13);
    const Bytes c2 = der::Tlv(0x04, Bytes(c2Len, 0x14)), p = der::Tlv(0x03, pub), d = part(0x04, dLen, 0x15);
    return der::Cat({&symm, &x, &y, &c3, &c2, &p, &d});
}

TEST(EnvelopeTest, FlatSm2Form)
{
    // Accepted rows give x, y, C2 and C3 without padding: 32 + 32 + 16 + 32 = 112 bytes. Each
    // refused row has a single bad length: x, C2 empty, C2 too long, public key, then private key.
    const struct {
        size_t xLen, c2Len, pubLen, dLen;
        KvResult rv;
        uint32_t cipherLen;
    } cases[] = {
        {33, 16, 66, 32, KV_OK, 112},
        {32, 17, 66, 33, KV_OK, 112}, // odd C2 loses its first byte
        {34, 16, 66, 32, KV_ERR_INVALID_DATA, 0},
        {32, 0, 66, 32, KV_ERR_INVALID_DATA, 0},
        {32, 418, 66, 32, KV_ERR_INVALID_DATA, 0},
        {32, 16, 65, 32, KV_ERR_INVALID_DATA, 0},
        {32, 16, 66, 31, KV_ERR_INVALID_DATA, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xLen * 1000 + c.c2Len);
        const Bytes flat = Flat(c.xLen, c.c2Len, c.pubLen, c.dLen);
        uint32_t symm = 0, cipherLen = 0, pubLen = 0, privLen = 0;
        uint8_t *cipher = nullptr, *pub = nullptr, *priv = nullptr;
        EXPECT_EQ(KvCfcaSm2EnvelopDataDecode(flat.data(), static_cast<uint32_t>(flat.size()), &symm, &cipher,
                                             &cipherLen, &pub, &pubLen, &priv, &privLen),
                  c.rv);
        if (c.rv == KV_OK) {
            EXPECT_EQ(symm, KV_SYMM_SM4);
            EXPECT_EQ(cipherLen, c.cipherLen);
            EXPECT_EQ(cipher[cipherLen - 1], 0x13); // C3 moved behind C2
            EXPECT_EQ(cipher[64], 0x14);
            EXPECT_EQ(pubLen, 64u);
            EXPECT_EQ(privLen, 32u);
        }
        KvMemFree(reinterpret_cast<void **>(&cipher));
        KvMemFree(reinterpret_cast<void **>(&pub));
        KvMemFree(reinterpret_cast<void **>(&priv));
    }
}

} // namespace
