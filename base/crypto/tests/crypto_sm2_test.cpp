// SM2: published examples, agreement with OpenSSL both ways, ciphertext
// layouts, multi-part encryption and refusals of bad input.
#include "kvbase.h"
#include "sm2_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::ToHex;

// The key pair of the published example, as 32-byte big-endian numbers: kD is the private scalar,
// and (kX, kY) is the point that KvSm2ExportPubKey must derive from it. The three belong together,
// so changing one breaks the known answers below.
const Bytes kD = FromHex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
const Bytes kX = FromHex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
const Bytes kY = FromHex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
// The nonce of the published example. Fed through FixedScalars, it makes signing and encryption
// repeatable, which is what allows comparison with fixed output.
const Bytes kK = FromHex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");
// The order n of the curve's base point. Private keys must lie in [1, n - 2] and both signature
// halves in [1, n - 1], so n and n - 1 serve as the first values to be refused.
const Bytes kN = FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
// The default identity. The OpenSSL helpers get its length as 16, without the terminating zero,
// while KvSm2GetZa takes it as a C string.
const char kId[] = "1234567812345678";

Bytes Msg(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Builds the digest e that KvSm2Sign and KvSm2Verify take: SM3 over Z followed by the message,
// where Z binds the identity and public key. Z comes from the library but the outer hash from
// OpenSSL, so e does not depend on the library's own SM3 over the message.
Bytes DigestWithZ(const Bytes &msg)
{
    uint8_t z[32];
    EXPECT_EQ(KvSm2GetZa(kId, kX.data(), kY.data(), z), KV_OK);
    Bytes input(z, z + 32);
    input.insert(input.end(), msg.begin(), msg.end());
    return kvtest::OsslDigest("SM3", input);
}

// Encrypts to the example key in either layout. The output is 96 bytes longer than the message: 64
// for C1 (x and y, without a leading 04 byte) and 32 for the hash C3. The checks are EXPECT
// because gtest's ASSERT macros return without a value and cannot be used in a function that
// returns Bytes.
Bytes Encrypt(const Bytes &msg, uint32_t mode)
{
    uint32_t len = static_cast<uint32_t>(msg.size() + 96);
    Bytes out(len);
    EXPECT_EQ(KvSm2EncWithMode(kX.data(), kY.data(), msg.data(), static_cast<uint32_t>(msg.size()),
                               out.data(), &len, mode),
              KV_OK);
    EXPECT_EQ(len, msg.size() + 96);
    return out;
}

TEST(CryptoSm2, PublishedExampleKeyDigestAndSignature)
{
    uint8_t x[32], y[32], z[32];
    ASSERT_EQ(KvSm2ExportPubKey(kD.data(), x, y), KV_OK);
    EXPECT_EQ(ToHex(x, 32), ToHex(kX));
    EXPECT_EQ(ToHex(y, 32), ToHex(kY));
    ASSERT_EQ(KvSm2GetZa(kId, kX.data(), kY.data(), z), KV_OK);
    EXPECT_EQ(ToHex(z, 32), "b2e14c5c79c6df5b85f4fe7ed8db7a262b9da7e07ccb0ea9f4747b8ccda8a4f3");

    Bytes e = DigestWithZ(Msg("message digest"));
    uint8_t r[32], s[32];
    {
        // The inner scope confines the fixed nonce to the signing call. Without it r and s would
        // differ on each run.
        kvtest::FixedScalars fixed({kK});
        ASSERT_EQ(KvSm2Sign(kD.data(), e.data(), r, s), KV_OK);
    }
    EXPECT_EQ(ToHex(r, 32), "f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3");
    EXPECT_EQ(ToHex(s, 32), "b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa");
    EXPECT_EQ(KvSm2Verify(kX.data(), kY.data(), e.data(), r, s), KV_OK);
    // One flipped digest bit leaves r, s and the key well formed, so the refusal has to come from
    // the signature equation and not from a range check.
    e[0] ^= 1;
    EXPECT_EQ(KvSm2Verify(kX.data(), kY.data(), e.data(), r, s), KV_ERR_VERIFY);
}

TEST(CryptoSm2, PublishedExampleEncryptionInBothLayouts)
{
    Bytes msg = Msg("encryption standard");
    Bytes c;
    {
        kvtest::FixedScalars fixed({kK});
        c = Encrypt(msg, KV_SM2_MODE_C1C3C2);
    }
    // With a 19-byte message the ciphertext has 115 bytes: C1 in 0..63, C3 in 64..95 and C2 in
    // 96..114.
    EXPECT_EQ(ToHex(c.data(), 64), "04ebfc718e8d1798620432268e77feb6415e2ede0e073c0f4f640ecd2e149a73"
                                   "e858f9d81e5430a57b36daab8f950a3c64e6ee6a63094d99283aff767e124df0");
    EXPECT_EQ(ToHex(c.data() + 64, 32), "59983c18f809e262923c53aec295d30383b54e39d609d160afcb1908d0bd8766");
    EXPECT_EQ(ToHex(c.data() + 96, msg.size()), "21886ca989ca9c7d58087307ca93092d651efa");

    // The same ciphertext in mode 1 order decrypts in mode 1 and through the trial decryption.
    Bytes mode1(c.begin(), c.begin() + 64);
    // C2 moves from 96..114 to 64..82, and C3 follows it at 83..114.
    mode1.insert(mode1.end(), c.begin() + 96, c.end());
    mode1.insert(mode1.end(), c.begin() + 64, c.begin() + 96);
    for (const auto &[cipher, mode] :
         {std::pair{c, KV_SM2_MODE_C1C3C2}, std::pair{mode1, KV_SM2_MODE_C1C2C3}}) {
        Bytes out(msg.size());
        uint32_t len = static_cast<uint32_t>(out.size());
        EXPECT_EQ(KvSm2DecWithMode(kD.data(), cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(),
                                   &len, mode),
                  KV_OK);
        EXPECT_EQ(out, msg);
        // Wiped so that the plaintext left by the first decryption cannot make the second one
        // pass. KvSm2Dec is given no mode and has to find the layout itself.
        std::fill(out.begin(), out.end(), 0);
        EXPECT_EQ(KvSm2Dec(kD.data(), cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &len),
                  KV_OK);
        EXPECT_EQ(out, msg);
    }
}

// A fresh random key goes to both libraries, and each signature crosses over: the raw 64-byte r
// and s on our side, DER on OpenSSL's.
TEST(CryptoSm2, SignaturesAgreeWithOpenSsl)
{
    uint8_t d[32], x[32], y[32];
    ASSERT_EQ(KvSm2GenKey(d, x, y), KV_OK);
    Bytes point(x, x + 32);
    point.insert(point.end(), y, y + 32);
    kvtest::Pkey key = kvtest::OsslKey("SM2", point, Bytes(d, d + 32));
    ASSERT_TRUE(key);
    Bytes msg = Msg("a message signed on one side and checked on the other");

    // Ours, checked by OpenSSL.
    uint8_t sig[64];
    // Starting at 0 shows that the length is purely an output here: the call succeeds and sets it
    // to 64, unlike the encryption calls, which read it as the buffer's capacity.
    uint32_t sigLen = 0;
    // The call takes neither a public key nor an identity. OpenSSL accepts the result only if Z
    // was formed from the point belonging to d and from the default identity.
    ASSERT_EQ(KvSm2SignMsg(d, msg.data(), static_cast<uint32_t>(msg.size()), sig, &sigLen), KV_OK);
    EXPECT_EQ(sigLen, 64u);
    Bytes der = kvtest::SignatureToDer(Bytes(sig, sig + 64));
    EXPECT_TRUE(kvtest::OsslVerify(key.get(), EVP_sm3(), der, msg, kId, 16));

    // OpenSSL's, checked by us.
    Bytes theirs = kvtest::OsslSign(key.get(), EVP_sm3(), msg, kId, 16);
    ASSERT_FALSE(theirs.empty());
    // DER integers drop leading zero bytes, so both halves must be widened back to 32 bytes for s
    // to begin at offset 32.
    Bytes rs = kvtest::SignatureFromDer(theirs, 32);
    BlkAsymKeyTag record{};
    record.algorithm = KV_ASYM_ALG_SM2;
    record.byteLen = 32;
    memcpy(record.body.sm2.x, x, 32);
    memcpy(record.body.sm2.y, y, 32);
    uint8_t e[32];
    // With the first argument 1 and a key record, the hash covers Z and then the message, giving
    // the e that verification needs. The return value is the digest length, not a KvResult; 0
    // means refusal.
    ASSERT_EQ(KvSm3Hash(1, &record, msg.data(), static_cast<uint32_t>(msg.size()), e), 32u);
    EXPECT_EQ(KvSm2Verify(x, y, e, rs.data(), rs.data() + 32), KV_OK);
}

TEST(CryptoSm2, CiphertextsAgreeWithOpenSsl)
{
    uint8_t d[32], x[32], y[32];
    ASSERT_EQ(KvSm2GenKey(d, x, y), KV_OK);
    Bytes point(x, x + 32);
    point.insert(point.end(), y, y + 32);
    kvtest::Pkey key = kvtest::OsslKey("SM2", point, Bytes(d, d + 32));
    ASSERT_TRUE(key);
    Bytes msg = Msg("thirty-two bytes of secret text!");

    // Ours decrypted by OpenSSL.
    uint32_t len = static_cast<uint32_t>(msg.size() + 96);
    Bytes c(len);
    ASSERT_EQ(KvSm2Enc(x, y, msg.data(), static_cast<uint32_t>(msg.size()), c.data(), &len), KV_OK);
    // OpenSSL reads an SM2 ciphertext as a DER sequence of x, y, C3 and C2, so the flat bytes must
    // be repacked first.
    Bytes der = kvtest::CipherToDer(c);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    size_t plainLen = 0;
    // A null output only asks for a size. That size may exceed the real plaintext, which is why
    // the buffer is cut to plainLen after the second call.
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, nullptr, &plainLen, der.data(), der.size()), 1);
    Bytes plain(plainLen);
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plainLen, der.data(), der.size()), 1);
    plain.resize(plainLen);
    EXPECT_EQ(plain, msg);
    EVP_PKEY_CTX_free(ctx);

    // OpenSSL's decrypted by us.
    ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    size_t derLen = 0;
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &derLen, msg.data(), msg.size()), 1);
    Bytes theirs(derLen);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, theirs.data(), &derLen, msg.data(), msg.size()), 1);
    // The size reported first is an upper bound, since the DER integers for x and y vary in
    // length. The unused tail must go before parsing.
    theirs.resize(derLen);
    EVP_PKEY_CTX_free(ctx);
    Bytes ours = kvtest::CipherFromDer(theirs);
    ASSERT_EQ(ours.size(), msg.size() + 96);
    Bytes out(msg.size());
    len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(KvSm2Dec(d, ours.data(), static_cast<uint32_t>(ours.size()), out.data(), &len), KV_OK);
    EXPECT_EQ(out, msg);
}

// The same nonce, key and message give the same C1, C2 and C3 in both modes, so the two
// ciphertexts may differ only in the order of their parts.
TEST(CryptoSm2, OneByteMessageLayouts)
{
    Bytes msg = {0x5A};
    Bytes c1c2c3, c1c3c2;
    {
        kvtest::FixedScalars fixed({kK});
        c1c2c3 = Encrypt(msg, KV_SM2_MODE_C1C2C3);
    }
    {
        kvtest::FixedScalars fixed({kK});
        c1c3c2 = Encrypt(msg, KV_SM2_MODE_C1C3C2);
    }
    ASSERT_EQ(c1c2c3.size(), 97u);
    EXPECT_EQ(Bytes(c1c2c3.begin(), c1c2c3.begin() + 64), Bytes(c1c3c2.begin(), c1c3c2.begin() + 64));
    // The single C2 byte sits right after C1 in one layout and at the very end, index 96, in the
    // other.
    EXPECT_EQ(c1c2c3[64], c1c3c2[96]);
    EXPECT_EQ(Bytes(c1c2c3.begin() + 65, c1c2c3.end()), Bytes(c1c3c2.begin() + 64, c1c3c2.begin() + 96));

    // Each layout refuses to decrypt as the other and leaves the output alone.
    uint8_t out = 0xEE;
    uint32_t len = 1;
    // Read in the wrong order, the C2 byte and the first 31 bytes of C3 pass for the hash, and the
    // last byte of C3 passes for C2. The recomputed hash cannot match that shifted value.
    EXPECT_EQ(KvSm2DecWithMode(kD.data(), c1c2c3.data(), 97, &out, &len, KV_SM2_MODE_C1C3C2),
              KV_ERR_INVALID_DATA);
    EXPECT_EQ(out, 0xEE);
    EXPECT_EQ(KvSm2DecWithMode(kD.data(), c1c3c2.data(), 97, &out, &len, KV_SM2_MODE_C1C2C3),
              KV_ERR_INVALID_DATA);
    EXPECT_EQ(out, 0xEE);
}

TEST(CryptoSm2, BufferSizesAndLengthRules)
{
    Bytes msg = Msg("sizes");
    uint32_t len = 0;
    // A null output asks for the size: 5 + 96 = 101.
    EXPECT_EQ(KvSm2Enc(kX.data(), kY.data(), msg.data(), 5, nullptr, &len), KV_OK);
    EXPECT_EQ(len, 101u);
    Bytes small(100);
    // One byte short. The call must fail and still report the size needed, so that a caller can
    // retry.
    len = 100;
    EXPECT_EQ(KvSm2Enc(kX.data(), kY.data(), msg.data(), 5, small.data(), &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 101u);
    EXPECT_EQ(KvSm2Enc(kX.data(), kY.data(), msg.data(), 0, small.data(), &len), KV_ERR_PARAM);
    // An unknown mode is refused even when only the size is asked for.
    EXPECT_EQ(KvSm2EncWithMode(kX.data(), kY.data(), msg.data(), 5, nullptr, &len, 3), KV_ERR_PARAM);

    Bytes c96(96, 1);
    // A nonzero start proves that the 0 expected below was really written.
    len = 7;
    EXPECT_EQ(KvSm2DecWithMode(kD.data(), c96.data(), 96, nullptr, &len, KV_SM2_MODE_C1C3C2), KV_OK);
    EXPECT_EQ(len, 0u);
    uint8_t out[8];
    len = sizeof(out);
    // 96 bytes hold C1 and C3 but no C2. The size query answers 0, yet actual decryption is
    // refused, matching encryption's refusal of an empty message. At 95 bytes even the query
    // fails.
    EXPECT_EQ(KvSm2DecWithMode(kD.data(), c96.data(), 96, out, &len, KV_SM2_MODE_C1C3C2), KV_ERR_PARAM);
    EXPECT_EQ(KvSm2DecWithMode(kD.data(), c96.data(), 95, nullptr, &len, KV_SM2_MODE_C1C3C2), KV_ERR_PARAM);

    Bytes c = Encrypt(msg, KV_SM2_MODE_C1C3C2);
    len = 4;
    EXPECT_EQ(KvSm2Dec(kD.data(), c.data(), static_cast<uint32_t>(c.size()), out, &len),
              KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
}

// The indexes pick one byte from each part of a C1C3C2 ciphertext of 14 + 96 = 110 bytes: 10 is in
// x of C1, 70 in C3 and 100 in C2. All three must give the same error, so the caller cannot tell
// which part was wrong.
TEST(CryptoSm2, TamperedCiphertextsAreRefused)
{
    Bytes msg = Msg("tamper with me");
    Bytes c = Encrypt(msg, KV_SM2_MODE_C1C3C2);
    struct Case {
        const char *what;
        size_t index;
    } cases[] = {{"C1 off the curve", 10}, {"C3", 70}, {"C2", 100}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes bad = c;
        bad[tc.index] ^= 0x01;
        Bytes out(msg.size(), 0xEE);
        uint32_t len = static_cast<uint32_t>(out.size());
        EXPECT_EQ(KvSm2DecWithMode(kD.data(), bad.data(), static_cast<uint32_t>(bad.size()), out.data(), &len,
                                   KV_SM2_MODE_C1C3C2),
                  KV_ERR_INVALID_DATA);
        // The output keeps its fill, so no unverified plaintext reaches the caller.
        EXPECT_EQ(out, Bytes(msg.size(), 0xEE));
    }
}

TEST(CryptoSm2, MultiPartEncryptionConcatenatesToOneCiphertext)
{
    Bytes msg(200);
    // Since 7 is odd, the values repeat only after 256 steps, so all 200 bytes differ and a
    // swapped or repeated block would show in the decrypted result.
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<uint8_t>(i * 7 + 1);
    // The state must start zeroed; started is 0 again once the final part is written.
    BlkSm2EncCtxTag state{};
    Bytes all;
    struct Part {
        size_t offset, len;
        uint32_t final;
        // The first part carries C1 and the last one C3: 64 + 64 = 128, then 128 alone, then 8 +
        // 32 = 40. The sum, 296, is 200 + 96 as for a single call.
        uint32_t produced;
    } parts[] = {{0, 64, 0, 128}, {64, 128, 0, 128}, {192, 8, 1, 40}};
    for (const Part &p : parts) {
        uint32_t len = 0;
        // The size query must leave the state as it was, because the real call repeats it with the
        // same part. If the query advanced the state, the second call would produce a different
        // length or keystream.
        ASSERT_EQ(KvSm2EncEx(kX.data(), kY.data(), p.final, &state, msg.data() + p.offset,
                             static_cast<uint32_t>(p.len), nullptr, &len),
                  KV_OK);
        ASSERT_EQ(len, p.produced);
        Bytes out(len);
        ASSERT_EQ(KvSm2EncEx(kX.data(), kY.data(), p.final, &state, msg.data() + p.offset,
                             static_cast<uint32_t>(p.len), out.data(), &len),
                  KV_OK);
        ASSERT_EQ(len, p.produced);
        all.insert(all.end(), out.begin(), out.end());
    }
    // The shared secret does not outlive the message.
    EXPECT_EQ(state.started, 0u);
    EXPECT_EQ(Bytes(state.shared, state.shared + 64), Bytes(64, 0));

    Bytes out(msg.size());
    uint32_t len = static_cast<uint32_t>(out.size());
    // The joined parts are in C1C2C3 order: C3 hashes the entire message, so it can only be
    // written last.
    ASSERT_EQ(KvSm2DecWithMode(kD.data(), all.data(), static_cast<uint32_t>(all.size()), out.data(), &len,
                               KV_SM2_MODE_C1C2C3),
              KV_OK);
    EXPECT_EQ(out, msg);
}

TEST(CryptoSm2, MultiPartEdgeCases)
{
    Bytes msg(64, 0x33);
    BlkSm2EncCtxTag state{};
    uint32_t len = 0;
    // A non-final part must be a non-empty multiple of 64.
    EXPECT_EQ(KvSm2EncEx(kX.data(), kY.data(), 0, &state, msg.data(), 100, nullptr, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvSm2EncEx(kX.data(), kY.data(), 0, &state, msg.data(), 0, nullptr, &len), KV_ERR_PARAM);
    // A message without any byte is refused.
    EXPECT_EQ(KvSm2EncEx(kX.data(), kY.data(), 1, &state, nullptr, 0, nullptr, &len), KV_ERR_PARAM);

    // An empty final part after a part writes C3 alone.
    Bytes first(128);
    len = static_cast<uint32_t>(first.size());
    // The same state serves here after three refused calls, so a refusal must not start or spoil a
    // message. The output is C1 and 64 bytes of C2, filling the 128-byte buffer.
    ASSERT_EQ(KvSm2EncEx(kX.data(), kY.data(), 0, &state, msg.data(), 64, first.data(), &len), KV_OK);
    Bytes last(32);
    len = 32;
    // A null input of length 0 is accepted now, though the same input was refused above when no
    // part had come before it.
    ASSERT_EQ(KvSm2EncEx(kX.data(), kY.data(), 1, &state, nullptr, 0, last.data(), &len), KV_OK);
    EXPECT_EQ(len, 32u);
    first.insert(first.end(), last.begin(), last.end());
    Bytes out(64);
    len = 64;
    ASSERT_EQ(KvSm2DecWithMode(kD.data(), first.data(), static_cast<uint32_t>(first.size()), out.data(), &len,
                               KV_SM2_MODE_C1C2C3),
              KV_OK);
    EXPECT_EQ(out, msg);
}

TEST(CryptoSm2, IdentityDigestRules)
{
    uint8_t zDefault[32], zEmpty[32], zNull[32];
    // A null or empty identity stands for the default one, so all three calls must give the same
    // Z.
    ASSERT_EQ(KvSm2GetZa(kId, kX.data(), kY.data(), zDefault), KV_OK);
    ASSERT_EQ(KvSm2GetZa("", kX.data(), kY.data(), zEmpty), KV_OK);
    ASSERT_EQ(KvSm2GetZa(nullptr, kX.data(), kY.data(), zNull), KV_OK);
    EXPECT_EQ(ToHex(zDefault, 32), ToHex(zEmpty, 32));
    EXPECT_EQ(ToHex(zDefault, 32), ToHex(zNull, 32));
    Bytes badY = kY;
    // For a given x only y and p - y lie on the curve, so this neighbouring value is off it.
    // KvSm2GetZa reports that as invalid data, whereas KvSm2Verify calls such a key a parameter
    // error.
    badY[31] ^= 1;
    EXPECT_EQ(KvSm2GetZa(kId, kX.data(), badY.data(), zDefault), KV_ERR_INVALID_DATA);

    BlkAsymKeyTag rsa{};
    rsa.algorithm = KV_ASYM_ALG_RSA;
    rsa.byteLen = 32;
    uint8_t digest[32];
    Bytes data = Msg("abc");
    // An RSA record has no curve point to build Z from, so the hash is refused with length 0. With
    // the flag 0 no record is needed and the result is plain SM3; empty data is refused as well.
    EXPECT_EQ(KvSm3Hash(1, &rsa, data.data(), 3, digest), 0u);
    EXPECT_EQ(KvSm3Hash(0, nullptr, data.data(), 3, digest), 32u);
    EXPECT_EQ(ToHex(digest, 32), ToHex(kvtest::OsslDigest("SM3", data)));
    EXPECT_EQ(KvSm3Hash(0, nullptr, data.data(), 0, digest), 0u);
}

TEST(CryptoSm2, BadSignaturesAndKeysAreRefused)
{
    Bytes e = DigestWithZ(Msg("message digest"));
    uint8_t r[32], s[32];
    ASSERT_EQ(KvSm2Sign(kD.data(), e.data(), r, s), KV_OK);
    Bytes zero(32, 0);
    struct Case {
        const char *what;
        Bytes r, s;
    } cases[] = {
        {"r = 0", zero, Bytes(s, s + 32)},
        {"s = 0", Bytes(r, r + 32), zero},
        {"r = n", kN, Bytes(s, s + 32)},
        {"s = n", Bytes(r, r + 32), kN},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        EXPECT_EQ(KvSm2Verify(kX.data(), kY.data(), e.data(), tc.r.data(), tc.s.data()), KV_ERR_VERIFY);
    }
    // A public point off the curve.
    Bytes badY = kY;
    badY[0] ^= 0x40;
    EXPECT_EQ(KvSm2Verify(kX.data(), badY.data(), e.data(), r, s), KV_ERR_PARAM);

    // d = n - 1 leaves 1 + d without an inverse; d = 0 is no key.
    Bytes nMinus1 = kN;
    // The last byte of n is 0x23, so the subtraction needs no borrow.
    nMinus1[31] -= 1;
    EXPECT_EQ(KvSm2Sign(nMinus1.data(), e.data(), r, s), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvSm2Sign(zero.data(), e.data(), r, s), KV_ERR_INVALID_DATA);
    uint8_t x[32], y[32];
    EXPECT_EQ(KvSm2ExportPubKey(zero.data(), x, y), KV_ERR_INVALID_DATA);
}

TEST(CryptoSm2, KeyGenerationStaysInRangeAndFailsWithThePool)
{
    // A source stuck on n - 1 (outside [1, n - 2]) never yields a key.
    Bytes nMinus1 = kN;
    nMinus1[31] -= 1;
    // Enough copies for the generator to meet the same unusable value again and again. It has to
    // give up with an error and neither loop forever nor accept n - 1.
    std::deque<Bytes> stuck(300, nMinus1);
    {
        kvtest::FixedScalars fixed(stuck);
        uint8_t d[32], x[32], y[32];
        EXPECT_EQ(KvSm2GenKey(d, x, y), KV_ERR_RANDOM);
    }
    {
        // One unusable value followed by a good one: the generator must drop the first and draw
        // again, ending with exactly kD and its public point.
        kvtest::FixedScalars fixed({nMinus1, kD});
        uint8_t d[32], x[32], y[32];
        ASSERT_EQ(KvSm2GenKey(d, x, y), KV_OK);
        EXPECT_EQ(ToHex(d, 32), ToHex(kD));
        EXPECT_EQ(ToHex(x, 32), ToHex(kX));
    }
}

} // namespace
