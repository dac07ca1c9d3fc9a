// The external-key functions through the test client, against OpenSSL: RSA
// key generation and raw operations, SM2 encryption both ways, SM2
// signatures both ways, and the refusals of bad sizes and handles.
#include "client/skf_client.h"
#include "client/skf_openssl.h"

#include <openssl/evp.h>

#include <string.h>

#include <memory>

namespace skfclient {
namespace {

// Fixture for the external-key tests. The keys travel in blobs supplied by the caller, so the
// token only provides a connected device handle; a test pairs dev_ with BadHandle() to learn which
// check a function makes first.
class SkfExtKeys : public SkfClientTest {
protected:
    // The base set-up has to run first, since creating, plugging and connecting the token build on
    // it. The fatal assertion at the end matters: when SetUp fails that way GoogleTest skips the
    // test body, so no test runs with a null handle.
    void SetUp() override
    {
        SkfClientTest::SetUp();
        uint32_t id = CreateType1();
        Plug(id);
        dev_ = Connect(UpperName(1));
        ASSERT_NE(nullptr, dev_);
    }
    DEVHANDLE dev_ = nullptr;
    // A handle no connection ever had.
    DEVHANDLE BadHandle() const { return reinterpret_cast<DEVHANDLE>(uintptr_t(0x00ABCDEF)); }
};

// Despite the name the bytes follow a fixed pattern, so a failure repeats with the same input:
// byte 1 is 48 and byte 7 is 270 - 256 = 14. n must be at least 1, because byte 0 is overwritten.
// Raw RSA needs an input smaller than the modulus.
Bytes RandomBelowModulus(size_t n)
{
    Bytes in(n);
    for (size_t i = 0; i < n; ++i)
        in[i] = uint8_t(i * 37 + 11);
    in[0] = 0x01; // below any modulus of full length
    return in;
}

// An empty range counts as zero, which the 2048-bit key relies on: its modulus fills the field and
// leaves no padding to check.
bool AllZero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

TEST_F(SkfExtKeys, GenExtRsaKeyFillsTheBlobWithAValidKey)
{
    for (ULONG bits : {1024u, 2048u}) {
        auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
        // Start from non-zero bytes, so that zero padding found later must have been written by
        // the call.
        memset(blob.get(), 0xEE, sizeof(*blob));
        ASSERT_EQ(SAR_OK, F().GenExtRSAKey(dev_, bits, blob.get())) << bits;
        EXPECT_EQ(SGD_RSA, blob->AlgID);
        EXPECT_EQ(bits, blob->BitLen);
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(blob.get());
        size_t n = bits / 8, half = n / 2;
        // The fields hold 256 and 128 bytes, starting at offsets 8 and 524, and shorter numbers
        // sit at their end. For 1024 bits n is 128 and half is 64, giving 8 + 256 - 128 = 136 and
        // 524 + 128 - 64 = 588; for 2048 bits both offsets are the field starts.
        size_t modulusAt = 8 + 256 - n, prime1At = 524 + 128 - half;
        if (bits == 1024) {
            EXPECT_EQ(136u, modulusAt);
            EXPECT_EQ(588u, prime1At);
        }
        EXPECT_TRUE(AllZero(raw + 8, modulusAt - 8)) << "the modulus is right-aligned";
        EXPECT_GE(raw[modulusAt], 0x80) << "a modulus of full length";
        EXPECT_TRUE(AllZero(raw + 524, prime1At - 524));
        EXPECT_GE(raw[prime1At], 0x80) << "a prime of half length";
        // Big-endian 65537.
        EXPECT_EQ(Bytes({0, 1, 0, 1}), Bytes(blob->PublicExponent, blob->PublicExponent + 4));

        OsslKey key = RsaKeyFromBlob(*blob);
        ASSERT_TRUE(key) << bits;
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
        // The first check looks at the private part alone, the second at whether it belongs to the
        // public part; a blob with mismatched halves could pass only the first.
        EXPECT_EQ(1, EVP_PKEY_private_check(ctx)) << bits;
        EXPECT_EQ(1, EVP_PKEY_pairwise_check(ctx)) << bits;
        EVP_PKEY_CTX_free(ctx);
    }
    auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().GenExtRSAKey(dev_, 4096, blob.get()));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().GenExtRSAKey(dev_, 1024, nullptr));
    // The other arguments are valid here, so only the handle can cause the refusal.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().GenExtRSAKey(BadHandle(), 1024, blob.get()));
}

TEST_F(SkfExtKeys, RawRsaOperationsEqualOpenSsl)
{
    for (int bits : {1024, 2048}) {
        OsslKey key = NewRsaKey(bits);
        ASSERT_TRUE(key);
        RSAPUBLICKEYBLOB pub = RsaPublicBlob(key);
        auto priv = std::make_unique<RSAPRIVATEKEYBLOB>(RsaPrivateBlob(key));
        const ULONG n = ULONG(bits / 8);
        Bytes in = RandomBelowModulus(n);

        // Eight spare bytes are offered as capacity too: len goes in as n + 8 and must come back
        // as n, with the spare bytes untouched.
        Bytes out(n + 8, 0xEE);
        ULONG len = ULONG(out.size());
        ASSERT_EQ(SAR_OK, F().ExtRSAPubKeyOperation(dev_, &pub, in.data(), n, out.data(), &len));
        ASSERT_EQ(n, len);
        EXPECT_EQ(RsaRawPublic(key, in), Bytes(out.begin(), out.begin() + n)) << bits;
        EXPECT_EQ(0xEE, out[n]) << "nothing past the result";

        len = n;
        ASSERT_EQ(SAR_OK, F().ExtRSAPriKeyOperation(dev_, priv.get(), in.data(), n, out.data(), &len));
        ASSERT_EQ(n, len);
        EXPECT_EQ(RsaRawPrivate(key, in), Bytes(out.begin(), out.begin() + n)) << bits;

        // The private operation undoes the public one.
        Bytes back(n);
        len = n;
        // The temporary holding the ciphertext lives until the end of the full expression, so its
        // data() pointer stays valid during the call.
        ASSERT_EQ(SAR_OK, F().ExtRSAPriKeyOperation(dev_, priv.get(), RsaRawPublic(key, in).data(), n,
                                                    back.data(), &len));
        EXPECT_EQ(in, back);
    }

    // Sizes, null pointers and handles, for both operations.
    OsslKey key = NewRsaKey(2048);
    RSAPUBLICKEYBLOB pub = RsaPublicBlob(key);
    auto priv = std::make_unique<RSAPRIVATEKEYBLOB>(RsaPrivateBlob(key));
    Bytes in = RandomBelowModulus(256), out(256);
    // One row per call, run against both operations. lenAfter shows that a size query stores 2048
    // / 8 = 256, while a refusal leaves the caller's length alone: the short output still reads
    // 255, not the size needed.
    struct Case {
        const char *what;
        DEVHANDLE dev;
        ULONG inLen;
        bool nullOut;
        ULONG outLen;
        ULONG bitLen;
        ULONG rc;
        ULONG lenAfter;
    } cases[] = {
        {"128 input bytes for a 2048-bit key", dev_, 128, false, 256, 2048, SAR_INVALIDPARAMERR, 256},
        {"size query", dev_, 256, true, 0, 2048, SAR_OK, 256},
        {"size query before the handle", BadHandle(), 256, true, 0, 2048, SAR_OK, 256},
        {"short output", dev_, 256, false, 255, 2048, SAR_INVALIDPARAMERR, 255},
        {"4096 bits", dev_, 512, false, 512, 4096, SAR_INVALIDPARAMERR, 512},
        {"bad handle", BadHandle(), 256, false, 256, 2048, SAR_INVALIDHANDLEERR, 256},
    };
    for (const Case &c : cases) {
        // Large enough for the longest inLen in the table, 512 bytes.
        Bytes big(512, 1);
        // Only the declared length changes; the key numbers in both blobs remain those of the
        // 2048-bit key.
        pub.BitLen = c.bitLen;
        priv->BitLen = c.bitLen;
        ULONG len = c.outLen;
        EXPECT_EQ(c.rc, F().ExtRSAPubKeyOperation(c.dev, &pub, big.data(), c.inLen,
                                                  c.nullOut ? nullptr : out.data(), &len))
            << "public: " << c.what;
        EXPECT_EQ(c.lenAfter, len) << "public: " << c.what;
        len = c.outLen;
        EXPECT_EQ(c.rc, F().ExtRSAPriKeyOperation(c.dev, priv.get(), big.data(), c.inLen,
                                                  c.nullOut ? nullptr : out.data(), &len))
            << "private: " << c.what;
        EXPECT_EQ(c.lenAfter, len) << "private: " << c.what;
    }
    // Keeps the null-pointer checks independent of whichever table row ran last.
    pub.BitLen = priv->BitLen = 2048;
    ULONG len = 256;
    EXPECT_EQ(SAR_INVALIDPARAMERR,
              F().ExtRSAPubKeyOperation(dev_, nullptr, in.data(), 256, out.data(), &len));
    EXPECT_EQ(SAR_INVALIDPARAMERR,
              F().ExtRSAPriKeyOperation(dev_, priv.get(), nullptr, 256, out.data(), &len));
    EXPECT_EQ(SAR_INVALIDPARAMERR,
              F().ExtRSAPubKeyOperation(dev_, &pub, in.data(), 256, out.data(), nullptr));
}

TEST_F(SkfExtKeys, Sm2EncryptionWorksBothWaysWithOpenSsl)
{
    OsslKey key = NewSm2Key();
    ASSERT_TRUE(key);
    ECCPUBLICKEYBLOB pub = Sm2PublicBlob(key);
    ECCPRIVATEKEYBLOB priv = Sm2PrivateBlob(key);
    for (size_t size : {size_t(1), size_t(16), size_t(100)}) {
        Bytes plain(size);
        for (size_t i = 0; i < size; ++i)
            plain[i] = uint8_t(i * 7 + 3);
        // Exactly 164 + length bytes: AddressSanitizer sees any overrun.
        Bytes blob(164 + size);
        ASSERT_EQ(SAR_OK, F().ExtECCEncrypt(dev_, &pub, plain.data(), ULONG(size),
                                            reinterpret_cast<ECCCIPHERBLOB *>(blob.data())));
        EXPECT_EQ(size, reinterpret_cast<ECCCIPHERBLOB *>(blob.data())->CipherLen);
        Bytes byOpenSsl;
        ASSERT_TRUE(Sm2DecryptBlob(key, blob, &byOpenSsl)) << size;
        EXPECT_EQ(plain, byOpenSsl);

        // The same decryption steps run on the client's own ciphertext and on one made by OpenSSL,
        // so an error shared by the client's two directions cannot hide.
        for (const Bytes &cipher : {blob, Sm2EncryptToBlob(key, plain)}) {
            ASSERT_EQ(164 + size, cipher.size());
            // The loop variable is const and the call takes a non-const blob pointer, hence the
            // copy.
            Bytes copy = cipher;
            auto *c = reinterpret_cast<ECCCIPHERBLOB *>(copy.data());
            ULONG len = 0;
            ASSERT_EQ(SAR_OK, F().ExtECCDecrypt(dev_, &priv, c, nullptr, &len));
            EXPECT_EQ(size, len);
            Bytes back(size);
            ASSERT_EQ(SAR_OK, F().ExtECCDecrypt(dev_, &priv, c, back.data(), &len));
            EXPECT_EQ(size, len);
            EXPECT_EQ(plain, back);
            // One byte short must be refused; for size 1 this is a length of 0 with a non-null
            // buffer, which must not pass as a size query.
            len = ULONG(size - 1);
            EXPECT_EQ(SAR_INVALIDPARAMERR, F().ExtECCDecrypt(dev_, &priv, c, back.data(), &len));
        }
    }

    // A changed ciphertext byte is refused and leaves no plaintext behind.
    Bytes plain(16, 0x5A), blob(164 + 16);
    auto *c = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    ASSERT_EQ(SAR_OK, F().ExtECCEncrypt(dev_, &pub, plain.data(), 16, c));
    // The ciphertext starts at offset 164, so this flips a bit in its seventh byte and leaves the
    // point and the hash before it intact.
    blob[170] ^= 1;
    Bytes out(16, 0);
    ULONG len = 16;
    EXPECT_NE(SAR_OK, F().ExtECCDecrypt(dev_, &priv, c, out.data(), &len));
    EXPECT_TRUE(AllZero(out.data(), out.size()));

    // The device handle is checked before the arguments when encrypting.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().ExtECCEncrypt(BadHandle(), nullptr, plain.data(), 16, c));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ExtECCEncrypt(dev_, nullptr, plain.data(), 16, c));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ExtECCEncrypt(dev_, &pub, plain.data(), 0, c));
    ECCPUBLICKEYBLOB wide = pub;
    wide.BitLen = 384;
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ExtECCEncrypt(dev_, &wide, plain.data(), 16, c));
    // Decryption reports the null key although the handle is bad as well, the reverse of
    // encryption.
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ExtECCDecrypt(BadHandle(), nullptr, c, out.data(), &len));
}

TEST_F(SkfExtKeys, Sm2SignaturesOfTheDigestVerifyBothWays)
{
    OsslKey key = NewSm2Key();
    ASSERT_TRUE(key);
    ECCPUBLICKEYBLOB pub = Sm2PublicBlob(key);
    ECCPRIVATEKEYBLOB priv = Sm2PrivateBlob(key);
    Bytes digest = Digest("SM3", Bytes{'a', 'b', 'c'});

    ECCSIGNATUREBLOB sig;
    memset(&sig, 0xEE, sizeof(sig));
    ASSERT_EQ(SAR_OK, F().ExtECCSign(dev_, &priv, digest.data(), 32, &sig));
    // r and s are 64-byte fields holding 32-byte numbers, so the first half of each must be zero,
    // replacing the 0xEE fill.
    EXPECT_TRUE(AllZero(sig.r, 32) && AllZero(sig.s, 32)) << "r and s right-aligned";
    EXPECT_TRUE(Sm2VerifyDigest(key, digest, sig));
    EXPECT_EQ(SAR_OK, F().ExtECCVerify(dev_, &pub, digest.data(), 32, &sig));

    ECCSIGNATUREBLOB theirs = Sm2SignDigest(key, digest);
    EXPECT_EQ(SAR_OK, F().ExtECCVerify(dev_, &pub, digest.data(), 32, &theirs));
    // Byte 40 lies in the second half of r, where the number is. The padding stays zero, and the
    // result is a failed verification rather than a parameter error.
    theirs.r[40] ^= 0x01;
    EXPECT_EQ(SAR_KV_SM2_VERIFY_FAILED, F().ExtECCVerify(dev_, &pub, digest.data(), 32, &theirs));

    // Longer data: its first 32 bytes are the digest.
    Bytes longer = digest;
    longer.insert(longer.end(), 8, 0x77);
    ASSERT_EQ(SAR_OK, F().ExtECCSign(dev_, &priv, longer.data(), ULONG(longer.size()), &sig));
    // Checking against the 32-byte digest proves that the 8 appended bytes had no influence.
    EXPECT_TRUE(Sm2VerifyDigest(key, digest, sig));

    // 20 bytes are no digest; exactly 20 on the heap so an overread shows.
    std::unique_ptr<uint8_t[]> shortData(new uint8_t[20]);
    memcpy(shortData.get(), digest.data(), 20);
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ExtECCSign(dev_, &priv, shortData.get(), 20, &sig));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ExtECCVerify(dev_, &pub, shortData.get(), 20, &sig));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ExtECCSign(dev_, &priv, digest.data(), 0, &sig));
    // Arguments before the handle when signing, the handle first when verifying.
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ExtECCSign(BadHandle(), nullptr, digest.data(), 32, &sig));
    // With a valid key the same bad handle is now what gets reported.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().ExtECCSign(BadHandle(), &priv, digest.data(), 32, &sig));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().ExtECCVerify(BadHandle(), nullptr, digest.data(), 32, &sig));
}

} // namespace
} // namespace skfclient
