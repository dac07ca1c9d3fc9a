// Key pairs generated on the virtual token's type-2 card through the driver,
// their signatures checked with OpenSSL on every command path, and SM2
// decryption and host encryption with the generated keys.
#include "type2_keys_fixture.h"

namespace {

using kt::Bytes;

// Gives each test a started card and adds two helpers. CheckRsaSignatures signs through the driver
// and checks the result both with OpenSSL and with the driver's own verification, which DrvVerify
// wraps.
class KeyPairsTest : public Type2KeysTest {
protected:
    void SetUp() override
    {
        Type2KeysTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure has
        // to be tested here before Start uses the driver's function table.
        if (!HasFatalFailure())
            Start(0x75000000u);
    }
    // Every RSA hash id: the signature carries the DigestInfo and the digest
    // (or the data as given when encoded), in PKCS#1 type-1 padding.
    void CheckRsaSignatures(uint32_t cnt, uint32_t keyType, bool plainPath)
    {
        BlkAsymKeyTag pub = PubKey(cnt, keyType);
        Bytes msg = vt::Text("the message");
        // Seven ids are tried, and MD5 and MD5 with SHA-1 take the 80 33 ED path even when
        // plainPath is set. An RSA-1024 signing key therefore signs five of them with 80 58 and
        // two with 80 33 ED.
        for (uint32_t hashAlg : {KV_HASH_MD5, KV_HASH_SHA1, KV_HASH_SHA256, KV_HASH_SHA384, KV_HASH_SHA512,
                                 KV_HASH_SM3, KV_HASH_MD5_SHA1}) {
            SCOPED_TRACE(testing::Message() << std::hex << "hash " << hashAlg << " key type " << keyType);
            Bytes digest = kt::Digest(hashAlg, msg);
            // Cleared on each round, so that the counts below cover a single signature.
            ClearTrace();
            Bytes sig = Sign(cnt, keyType, hashAlg, digest);
            // RsaRecover returns an empty value on bad padding, so this one comparison covers both
            // the padding and the payload. For SHA-256 the payload is 19 + 32 = 51 bytes.
            EXPECT_EQ(vt::Cat(kt::DigestInfo(hashAlg), digest), kt::RsaRecover(pub, sig));
            bool plain = plainPath && hashAlg != KV_HASH_MD5 && hashAlg != KV_HASH_MD5_SHA1;
            EXPECT_EQ(plain ? 1u : 0u, Sent("58"));
            EXPECT_EQ(plain ? 0u : 1u, Sent("33", "ED"));
            // Sign was given the bare digest, but verification is given the encoded form, with the
            // DigestInfo in front.
            EXPECT_EQ(0u, DrvVerify(pub, hashAlg, vt::Cat(kt::DigestInfo(hashAlg), digest), sig));
        }
        // Already encoded: the data is the whole payload.
        Bytes payload = vt::Cat(kt::DigestInfo(KV_HASH_SHA256), kt::Digest(KV_HASH_SHA256, msg));
        // The last argument marks the data as encoded. The recovered block must equal the payload
        // exactly, so a second DigestInfo in front of it would fail here.
        EXPECT_EQ(payload, kt::RsaRecover(pub, Sign(cnt, keyType, KV_HASH_SHA256, payload, 1)));
        // A raw block of at most the key length goes right-aligned, unpadded.
        Bytes raw(40, 0x5A);
        ClearTrace();
        Bytes sig = Sign(cnt, keyType, KV_HASH_HELD_STATE, raw);
        // With a 1024-bit key, 128 - 40 = 88 zero bytes stand before the data. There is no type-1
        // padding to strip, so the block is read back with the bare public operation instead of
        // RsaRecover.
        Bytes block(pub.byteLen - raw.size(), 0);
        EXPECT_EQ(vt::Cat(block, raw), kt::RsaPublicOp(pub, sig, false));
        EXPECT_EQ(plainPath ? 1u : 0u, Sent("58"));
        EXPECT_EQ(0u, DrvVerify(pub, KV_HASH_HELD_STATE, raw, sig));
        uint32_t rc = 0;
        // Passing rc makes Sign hand over the driver's code instead of expecting 0. One byte over
        // the limit is enough: 129 bytes for a 1024-bit key.
        Sign(cnt, keyType, KV_HASH_HELD_STATE, Bytes(pub.byteLen + 1, 1), 0, &rc);
        EXPECT_EQ(KV_T2_ERR_ARG, rc) << "a raw block longer than the key";
    }
    // Returns the driver's own code, 0 when the signature is accepted. It works from a key record
    // rather than a container, so the caller reads the public key first.
    uint32_t DrvVerify(const BlkAsymKeyTag &pub, uint32_t hashAlg, const Bytes &data, const Bytes &sig)
    {
        return ops_.DrvVerifySignHash(slot_, &pub, hashAlg, data.data(), uint32_t(data.size()), sig.data(),
                                      uint32_t(sig.size()));
    }
};

// One generation and the commands it must cause. keyType 2 fills the signing half and 1 the
// exchange half; mode is the word set with DrvSetExtWord beforehand. A null tag makes Sent count
// by instruction alone.
struct GenCase {
    const char *what;
    uint32_t keyType, alg, bits, mode;
    const char *ins, *tag; // the generation command
    // In the SM2 rows the same flag chooses between 80 74 and 80 33 ED.
    bool plainSign;        // RSA: 80 58 for the hash ids it takes
};

TEST_F(KeyPairsTest, GenerateInBothHalvesAndSignOnEveryPath)
{
    // Key half, size and mode together decide the path. RSA-2048 signing keys are generated with
    // 80 54 in mode 0 but with 80 33 EA in mode 1. RSA-4096 shows why plainSign is a separate
    // field: it is generated with 80 54 yet signs with 80 33 ED.
    const GenCase cases[] = {
        {"RSA-1024 signing key", 2, KV_ASYM_ALG_RSA, 1024, 0, "54", nullptr, true},
        {"RSA-1024 exchange key", 1, KV_ASYM_ALG_RSA, 1024, 0, "33", "EA", false},
        {"RSA-2048 signing key", 2, KV_ASYM_ALG_RSA, 2048, 0, "54", nullptr, true},
        {"RSA-2048 signing key, mode 1", 2, KV_ASYM_ALG_RSA, 2048, 1, "33", "EA", false},
        {"RSA-2048 exchange key", 1, KV_ASYM_ALG_RSA, 2048, 0, "33", "EA", false},
        {"RSA-4096 signing key", 2, KV_ASYM_ALG_RSA, 4096, 0, "54", nullptr, false},
        {"SM2 signing key", 2, KV_ASYM_ALG_SM2, 256, 0, "70", nullptr, true},
        {"SM2 signing key, mode 1", 2, KV_ASYM_ALG_SM2, 256, 1, "33", "EA", false},
        {"SM2 exchange key", 1, KV_ASYM_ALG_SM2, 256, 0, "33", "EA", false},
    };
    int n = 0;
    for (const GenCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Set for each row, 0 included, so that no row depends on the mode an earlier one chose.
        ASSERT_EQ(0u, ops_.DrvSetExtWord(slot_, c.mode));
        // A new container for each row, gen0 to gen8, keeps the other half empty. The check of its
        // flags below relies on that.
        uint32_t cnt = NewCnt("gen" + std::to_string(n++));
        ClearTrace();
        ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, c.keyType, c.alg, c.bits, 0));
        EXPECT_EQ(1u, Sent(c.ins, c.tag));
        // Before it, the device information and the file list: an
        // initialisation or a deletion of container parts left unfinished
        // is made first.
        EXPECT_EQ(1u, Sent("04"));
        EXPECT_EQ(1u, Sent("34"));
        // Together with the generation command this makes three, which leaves no room for a
        // separate command to read the new public key.
        EXPECT_EQ(3u, Total());
        BlkCntInfoTag info = Info(cnt);
        const BlkCntKeyInfoTag &half = c.keyType == 2 ? info.blkSignKey : info.blkExchangeKey;
        const BlkCntKeyInfoTag &other = c.keyType == 2 ? info.blkExchangeKey : info.blkSignKey;
        EXPECT_EQ(uint32_t(KV_CNT_KEY_PUBLIC | KV_CNT_KEY_PRIVATE), half.u4Flags);
        // The container information codes the family as 1 for SM2 and 0 for RSA. These are not the
        // ids DrvCntGenKey takes, since it refuses 0 as an algorithm.
        EXPECT_EQ(c.alg == KV_ASYM_ALG_SM2 ? 1u : 0u, half.u4Alg);
        EXPECT_EQ(c.bits, half.u4Bits);
        EXPECT_EQ(0u, other.u4Flags);
        BlkAsymKeyTag pub = PubKey(cnt, c.keyType);
        EXPECT_EQ(c.alg, pub.algorithm);
        // The key record counts bytes where the container information counts bits: 2048 bits give
        // 256, and SM2's 256 bits give 32.
        EXPECT_EQ(c.bits / 8, pub.byteLen);

        if (c.alg == KV_ASYM_ALG_RSA) {
            CheckRsaSignatures(cnt, c.keyType, c.plainSign);
            continue;
        }
        // The digest SM2 signs also covers the signer's public key, so it has to be computed from
        // the pair just generated.
        Bytes digest = vt::Sm2MessageDigest(kt::Sm2Xy(pub), vt::Text("signed"));
        ClearTrace();
        Bytes rs = Sign(cnt, c.keyType, KV_HASH_SM3, digest);
        EXPECT_TRUE(vt::Sm2VerifyDigest(kt::Sm2Xy(pub), digest, rs));
        EXPECT_EQ(c.plainSign ? 1u : 0u, Sent("74"));
        EXPECT_EQ(c.plainSign ? 0u : 1u, Sent("33", "ED"));
        EXPECT_EQ(0u, DrvVerify(pub, KV_HASH_SM3, digest, rs));
        // One flipped bit must turn the driver's 0 into KV_ERR_VERIFY, which shows that the
        // acceptance above depends on the signature's content.
        rs[5] ^= 1;
        EXPECT_EQ(KV_ERR_VERIFY, DrvVerify(pub, KV_HASH_SM3, digest, rs));
        uint32_t rc = 0;
        ClearTrace();
        // The data is the same digest that was signed above, so only the hash id can be the reason
        // for the refusal.
        Sign(cnt, c.keyType, KV_HASH_SHA256, digest, 0, &rc);
        EXPECT_EQ(KV_T2_ERR_ARG, rc) << "an SM2 key signs SM3 digests only";
        EXPECT_EQ(0u, Total());
    }
    ops_.DrvSetExtWord(slot_, 0);
}

// Refusals the driver decides on the host: wrong arguments, empty halves, handles that are not
// open, and a second key of another family.
TEST_F(KeyPairsTest, BadKeyTypesAlgorithmsAndMissingKeys)
{
    uint32_t cnt = NewCnt("bad");
    // Creating the container sent commands of its own. From here one trace runs down to the Total
    // check, so a single command from any call in between would fail it.
    ClearTrace();
    // An unknown key type or algorithm gives KV_T2_ERR_ARG, while a known algorithm with an
    // unsupported size gives KV_T2_ERR_PARAM.
    struct Case {
        uint32_t keyType, alg, bits, expected;
    } cases[] = {
        {0, KV_ASYM_ALG_RSA, 1024, KV_T2_ERR_ARG},
        {3, KV_ASYM_ALG_SM2, 256, KV_T2_ERR_ARG},
        {1, 3, 256, KV_T2_ERR_ARG},
        {2, 0, 1024, KV_T2_ERR_ARG},
        {2, KV_ASYM_ALG_RSA, 3072, KV_T2_ERR_PARAM},
        {1, KV_ASYM_ALG_SM2, 384, KV_T2_ERR_PARAM},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, ops_.DrvCntGenKey(slot_, 0, cnt, c.keyType, c.alg, c.bits, 0))
            << c.keyType << " " << c.alg << " " << c.bits;
    uint32_t rc = 0;
    // The container exists but has no keys yet. The data has the 20 bytes of a SHA-1 digest, so
    // its length is no reason to refuse it.
    Sign(cnt, 2, KV_HASH_SHA1, Bytes(20, 1), 0, &rc);
    EXPECT_EQ(KV_T2_ERR_NO_KEY, rc);
    Dec(cnt, 1, Bytes(128, 1), &rc);
    EXPECT_EQ(KV_T2_ERR_NO_KEY, rc);
    BlkAsymKeyTag key;
    EXPECT_EQ(KV_T2_ERR_NO_KEY, ops_.DrvCntReadPubKey(slot_, 0, cnt, 2, &key));
    // Reading a public key refuses type 3, although signing accepts it and uses the exchange key.
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntReadPubKey(slot_, 0, cnt, 3, &key));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvCntReadPubKey(slot_, 0, 0x8077, 2, &key));
    // The second argument is 0 in the successful calls. A value of 256 is refused as a handle,
    // while 7 in the next call is refused only as not open.
    EXPECT_EQ(KV_T2_ERR_BAD_HANDLE, ops_.DrvCntGenKey(slot_, 256, cnt, 2, KV_ASYM_ALG_RSA, 1024, 0));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvCntDelete(slot_, 7, cnt, 0x33));
    EXPECT_EQ(0u, Total()) << "nothing was sent";

    // The other half decides the family: RSA beside SM2 is refused unsent.
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 1, KV_ASYM_ALG_SM2, 256, 0));
    ClearTrace();
    EXPECT_EQ(0xE060310Du, ops_.DrvCntGenKey(slot_, 0, cnt, 2, KV_ASYM_ALG_RSA, 1024, 0));
    EXPECT_EQ(0u, Total());
    // The refused generation must leave the signing half empty. The SM2 generation that follows
    // succeeds, so the family was the obstacle and not the half.
    EXPECT_EQ(0u, Info(cnt).blkSignKey.u4Flags);
    EXPECT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 2, KV_ASYM_ALG_SM2, 256, 0));
}

// A key type other than 2 signs with the exchange key, on the card as on the host.
TEST_F(KeyPairsTest, OtherKeyTypesSignWithTheExchangeKey)
{
    uint32_t cnt = NewCnt("types");
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 1, KV_ASYM_ALG_RSA, 1024, 0));
    // Both halves hold different keys, so a signature that recovers under the exchange key's
    // modulus shows which half the card used.
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 2, KV_ASYM_ALG_RSA, 1024, 0));
    BlkAsymKeyTag exch = PubKey(cnt, 1);
    Bytes digest = kt::Digest(KV_HASH_SHA256, vt::Text("typed"));
    for (uint32_t keyType : {0u, 3u}) {
        ClearTrace();
        Bytes sig = Sign(cnt, keyType, KV_HASH_SHA256, digest);
        EXPECT_EQ(vt::Cat(kt::DigestInfo(KV_HASH_SHA256), digest), kt::RsaRecover(exch, sig)) << keyType;
        EXPECT_EQ(1u, Sent("33", "ED")) << keyType;
    }
}

TEST_F(KeyPairsTest, Sm2DecryptionOfOpenSslCiphertexts)
{
    uint32_t cnt = NewCnt("sm2dec");
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 1, KV_ASYM_ALG_SM2, 256, 0));
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, cnt, 2, KV_ASYM_ALG_SM2, 256, 0));
    for (uint32_t keyType : {1u, 2u}) {
        BlkAsymKeyTag pub = PubKey(cnt, keyType);
        // SM2 makes its key stream in 32-byte SM3 blocks: 1 and 16 bytes use part of one block, 64
        // fill two exactly, and 200 end inside the seventh, as six give 192.
        for (size_t n : {1u, 16u, 64u, 200u}) {
            Bytes plain(n);
            // The bytes vary with position and key type, so shifted or swapped data shows. With
            // key type 2, index 20 gives 262, stored as 6.
            for (size_t i = 0; i < n; ++i)
                plain[i] = uint8_t(i * 13 + keyType);
            Bytes cipher;
            ASSERT_TRUE(vt::Sm2Encrypt(kt::Sm2Xy(pub), plain, cipher));
            EXPECT_EQ(plain, Dec(cnt, keyType, cipher)) << keyType << " " << n;
        }
    }
    // A cipher without one byte of C2 is refused before anything is sent.
    ClearTrace();
    uint32_t rc = 0;
    // C1 without a prefix byte takes 64 bytes and C3 takes 32, so 96 bytes leave nothing for C2.
    Dec(cnt, 1, Bytes(96, 1), &rc);
    EXPECT_EQ(KV_T2_ERR_ARG, rc);
    EXPECT_EQ(0u, Total());
}

// The card decrypts what the driver encrypted with the cached public key.
TEST_F(KeyPairsTest, HostEncryptionTheCardDecrypts)
{
    // Two containers are needed, because one container refuses RSA beside SM2.
    uint32_t rsa = NewCnt("rsaenc"), sm2 = NewCnt("sm2enc");
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, rsa, 1, KV_ASYM_ALG_RSA, 1024, 0));
    ASSERT_EQ(0u, ops_.DrvCntGenKey(slot_, 0, sm2, 1, KV_ASYM_ALG_SM2, 256, 0));
    Bytes msg = vt::Text("ten bytes!");

    Bytes out(128);
    uint32_t len = 0;
    // A null output buffer asks for the length only.
    EXPECT_EQ(0u, ops_.DrvCntEnc(slot_, 0, rsa, 1, 1, 0, msg.data(), 10, nullptr, &len));
    EXPECT_EQ(128u, len);
    ClearTrace();
    len = 128;
    ASSERT_EQ(0u, ops_.DrvCntEnc(slot_, 0, rsa, 1, 1, 0, msg.data(), 10, out.data(), &len));
    EXPECT_EQ(0u, Total()) << "encryption stays on the host";
    // Decryption returns the whole block with its padding still on: 00 02, 115 filler bytes, 00
    // and the ten message bytes, 128 in all. The test therefore finds the message at the end
    // itself.
    Bytes block = Dec(rsa, 1, out);
    ASSERT_EQ(128u, block.size());
    EXPECT_EQ(0, block[0]);
    EXPECT_EQ(2, block[1]);
    EXPECT_EQ(msg, Bytes(block.end() - 10, block.end()));
    Bytes raw(128, 0x33);
    // A leading zero keeps the number below the 1024-bit modulus, which RSA needs when the block
    // goes in without padding.
    raw[0] = 0;
    ASSERT_EQ(0u, ops_.DrvCntEnc(slot_, 0, rsa, 1, 1, 1, raw.data(), 128, out.data(), &len));
    EXPECT_EQ(raw, Dec(rsa, 1, out));
    // Without padding the input must fill the modulus, so 127 bytes are refused.
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCntEnc(slot_, 0, rsa, 1, 1, 1, raw.data(), 127, out.data(), &len));

    // 64 bytes of C1, 32 of C3 and the ten bytes of the message.
    Bytes c(106);
    len = 0;
    EXPECT_EQ(0u, ops_.DrvCntEnc(slot_, 0, sm2, 1, 1, 0, msg.data(), 10, nullptr, &len));
    EXPECT_EQ(106u, len);
    len = 105;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL,
              ops_.DrvCntEnc(slot_, 0, sm2, 1, 1, 0, msg.data(), 10, c.data(), &len));
    // The failed call reports the size it needs in len, and the next call uses that value as it
    // stands.
    EXPECT_EQ(106u, len);
    ASSERT_EQ(0u, ops_.DrvCntEnc(slot_, 0, sm2, 1, 1, 0, msg.data(), 10, c.data(), &len));
    EXPECT_EQ(106u, len);
    EXPECT_EQ(msg, Dec(sm2, 1, c)) << "C1 || C3 || C2, as the card takes it";
}

} // namespace
