// Session keys and SM2 key agreement end to end against the virtual token's
// type-2 card over HID type-2: the host buffering and padding, wrapped keys
// opened with OpenSSL, and the agreement run against the product's own SM2
// key agreement as the other party.
#include "type2_skeys_fixture.h"

namespace {

using namespace skeys;

TEST_F(SKeysVtokenTest, UpdatesKeepPartialBlocksAndFinalsPadOrStrip)
{
    Bytes key = vt::CardRandom(16), iv = vt::CardRandom(16);
    uint32_t id = ImportPlain(sm2Cnt_, KV_SYMM_SM4, key);
    Bytes plain = vt::CardRandom(20), out(64);

    // Encryption of 20 with padding: 16 out, 4 kept; the final pads them to a block.
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kCbc, true, true, iv));
    uint32_t len = 0;
    EXPECT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, plain.data(), 20, nullptr, &len));
    EXPECT_EQ(16u, len) << "the size without a buffer";
    len = 15;
    EXPECT_EQ(kNeedsMore,
              ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, plain.data(), 20, out.data(), &len));
    EXPECT_EQ(16u, len);
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, plain.data(), 20, out.data(), &len));
    EXPECT_EQ(16u, len);
    Bytes cipher(out.begin(), out.begin() + 16);
    len = 0;
    EXPECT_EQ(0u, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, nullptr, &len));
    EXPECT_EQ(16u, len) << "the block length without a buffer";
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, out.data(), &len));
    ASSERT_EQ(16u, len);
    cipher.insert(cipher.end(), out.begin(), out.begin() + 16);
    EXPECT_EQ(vt::host::Cipher("SM4-CBC", key, iv, plain, true, true), cipher);

    // Decryption of exactly 32 with padding: 16 out, a block kept for the final to strip.
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kCbc, false, true, iv));
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, cipher.data(), 32, out.data(), &len));
    EXPECT_EQ(16u, len);
    Bytes back(out.begin(), out.begin() + 16);
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, out.data(), &len));
    EXPECT_EQ(4u, len);
    back.insert(back.end(), out.begin(), out.begin() + len);
    EXPECT_EQ(plain, back);

    // A MAC over 32: the update sends one block and keeps one; the final returns the MAC.
    Bytes data = vt::CardRandom(32), mac;
    ASSERT_TRUE(vt::CbcMac("SM4-CBC", key, iv, data, mac));
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kMac, true, false, iv));
    size_t before = Commands();
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, data.data(), 32, out.data(), &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(before + 1, Commands());
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, out.data(), &len));
    EXPECT_EQ(mac, Bytes(out.begin(), out.begin() + len));

    // An unpadded encryption ending with 5 bytes: refused, the operation over.
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kEcb, true, false));
    len = 64;
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, data.data(), 5, out.data(), &len));
    EXPECT_EQ(0u, len);
    len = 64;
    EXPECT_EQ(kBadArg, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, out.data(), &len));
    // A padded decryption of a partial block is refused too, after the token's operation is ended.
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kCbc, false, true, iv));
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, data.data(), 7, out.data(), &len));
    EXPECT_EQ(kBadArg, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, id, out.data(), &len));
}

TEST_F(SKeysVtokenTest, LongUpdatesTravelInWholeBlockPiecesOfTheExchangeLimit)
{
    // The card's limit M is 2,048: pieces of (2,048 - 32) / 16 * 16 = 2,016 bytes.
    Bytes key = vt::CardRandom(16), plain = vt::CardRandom(5000);
    uint32_t id = ImportPlain(sm2Cnt_, KV_SYMM_SM4, key);
    ASSERT_EQ(0u, Init(sm2Cnt_, id, KV_SYMM_SM4, kEcb, true, true));
    Bytes out(5000);
    uint32_t len = uint32_t(out.size());
    size_t before = Commands();
    ASSERT_EQ(0u,
              ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, id, plain.data(), 5000, out.data(), &len));
    EXPECT_EQ(4992u, len);
    EXPECT_EQ(before + 3, Commands()) << "2,016 + 2,016 + 960";
}

TEST_F(SKeysVtokenTest, TableHandlesAndRefusals)
{
    Bytes key = vt::CardRandom(16), out(64);
    uint32_t len = 64, id = 0;
    // Keys without a record of this process.
    EXPECT_EQ(0xE0600008u,
              ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, 77, key.data(), 16, out.data(), &len));
    EXPECT_EQ(0xE0600008u, ops_.DrvSKeyOperationFinal(slot_, app_, sm2Cnt_, 77, out.data(), &len));

    // Registering a handle: twice is refused; a mode outside 0, 1 and 4 too.
    EXPECT_EQ(0u, ops_.DrvSKeyCreateHandle(slot_, app_, sm2Cnt_, KV_SYMM_SM4, kEcb, 41));
    EXPECT_EQ(0xE0600012u, ops_.DrvSKeyCreateHandle(slot_, app_, sm2Cnt_, KV_SYMM_SM4, kEcb, 41));
    EXPECT_EQ(0u, ops_.DrvSKeyCreateHandle(slot_, app_, rsaCnt_, KV_SYMM_SM4, kEcb, 41))
        << "another container";
    EXPECT_EQ(kBadArg, ops_.DrvSKeyCreateHandle(slot_, app_, sm2Cnt_, KV_SYMM_SM4, 2, 42));

    // Imports refused with nothing sent: mode 2, kinds other than 1 and 2, a short SM2 ciphertext.
    size_t before = Commands();
    BlkSKeyParamTag p = ImportRecord(1, 1, KV_SYMM_SM4, 2);
    EXPECT_EQ(kBadArg, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, key.data(), 16, &id));
    p = ImportRecord(3, 1, KV_SYMM_SM4, kEcb);
    EXPECT_EQ(0xE0603001u, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, key.data(), 16, &id));
    Bytes shortCipher(96, 1);
    p = ImportRecord(2, 1, KV_SYMM_SM4, kEcb);
    EXPECT_EQ(kBadArg, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, shortCipher.data(), 96, &id));
    EXPECT_EQ(kBadArg, Init(sm2Cnt_, 41, KV_SYMM_SM4, 2, true, false));
    EXPECT_EQ(kBadArg, Init(sm2Cnt_, 41, KV_SYMM_RC4, kEcb, true, false)) << "no card algorithm";
    p = ImportRecord(1, 1, KV_SYMM_RC4, kEcb);
    EXPECT_EQ(kBadArg, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, key.data(), 16, &id));
    // Application handles out of range or not open.
    EXPECT_EQ(0xE0603005u, InitOn(256, sm2Cnt_, 41, KV_SYMM_SM4, kEcb, true, false));
    EXPECT_EQ(0xE0603107u, InitOn(77, sm2Cnt_, 41, KV_SYMM_SM4, kEcb, true, false));
    p = ImportRecord(1, 1, KV_SYMM_SM4, kEcb);
    EXPECT_EQ(0xE0603107u, ops_.DrvSKeyImport(slot_, 77, sm2Cnt_, &p, key.data(), 16, &id));
    EXPECT_EQ(before, Commands());

    // A plain key for the device rather than a container.
    uint32_t dev = 0;
    p = ImportRecord(1, 0, KV_SYMM_SM4, kEcb);
    ASSERT_EQ(0u, ops_.DrvSKeyImport(slot_, kDevApp, kDevCnt, &p, key.data(), 16, &dev));
    Bytes block = vt::CardRandom(16);
    ASSERT_EQ(0u, InitOn(kDevApp, kDevCnt, dev, KV_SYMM_SM4, kEcb, true, false));
    len = 64;
    ASSERT_EQ(0u,
              ops_.DrvSKeyOperationUpdate(slot_, kDevApp, kDevCnt, dev, block.data(), 16, out.data(), &len));
    EXPECT_EQ(vt::host::Cipher("SM4-ECB", key, {}, block, true), Bytes(out.begin(), out.begin() + len));

    // Destroying: the token's answer first, then the record.
    uint32_t imported = ImportPlain(sm2Cnt_, KV_SYMM_SM4, key);
    EXPECT_EQ(0u, ops_.DrvSKeyDestroy(slot_, app_, sm2Cnt_, imported));
    EXPECT_NE(0u, ops_.DrvSKeyDestroy(slot_, app_, sm2Cnt_, imported)) << "gone from the token";
    EXPECT_EQ(0xE0600008u,
              ops_.DrvSKeyOperationUpdate(slot_, app_, sm2Cnt_, imported, key.data(), 16, out.data(), &len));
}

TEST_F(SKeysVtokenTest, KeysWrappedUnderSm2AndRsaOpenWithOpenssl)
{
    const Alg &sm4 = kAlgs[0], &aes256 = kAlgs[3];
    // Created under an SM2 key: raw C1 || C3 || C2 in exactly key length + 96 bytes.
    Bytes peer;
    ASSERT_TRUE(vt::Sm2Generate(peer));
    BlkAsymKeyTag peerPub = kt::Sm2Record(peer, false);
    Bytes wrapped(112);
    uint32_t len = 111, id = 0;
    size_t before = Commands();
    EXPECT_EQ(kNeedsMore, ops_.DrvSKeyCreate(slot_, app_, sm2Cnt_, KV_SYMM_SM4, kEcb, &peerPub,
                                             wrapped.data(), &len, &id));
    EXPECT_EQ(112u, len);
    EXPECT_EQ(before, Commands()) << "a short buffer learns the length with no key made";
    ASSERT_EQ(
        0u, ops_.DrvSKeyCreate(slot_, app_, sm2Cnt_, KV_SYMM_SM4, kEcb, &peerPub, wrapped.data(), &len, &id));
    ASSERT_EQ(112u, len);
    Bytes key;
    ASSERT_TRUE(vt::Sm2Decrypt(peer, wrapped, key));
    ASSERT_EQ(16u, key.size());
    EncryptsAs(sm2Cnt_, id, sm4, key);

    // Exported under SM2 and under RSA.
    Bytes exported(112);
    len = 112;
    ASSERT_EQ(0u, ops_.DrvSKeyExport(slot_, app_, sm2Cnt_, id, KV_SYMM_SM4, &peerPub, exported.data(), &len));
    ASSERT_EQ(112u, len);
    Bytes again;
    ASSERT_TRUE(vt::Sm2Decrypt(peer, exported, again));
    EXPECT_EQ(key, again);
    len = 100;
    EXPECT_EQ(kNeedsMore,
              ops_.DrvSKeyExport(slot_, app_, sm2Cnt_, id, KV_SYMM_SM4, &peerPub, exported.data(), &len));
    EXPECT_EQ(112u, len);

    Bytes rsaPeer;
    ASSERT_TRUE(vt::RsaGenerate(2048, rsaPeer));
    BlkAsymKeyTag rsaPub = RsaPublic(rsaPeer);
    Bytes rsaWrapped(256);
    len = 255;
    before = Commands();
    EXPECT_EQ(kNeedsMore,
              ops_.DrvSKeyExport(slot_, app_, sm2Cnt_, id, KV_SYMM_SM4, &rsaPub, rsaWrapped.data(), &len));
    EXPECT_EQ(256u, len);
    EXPECT_EQ(before, Commands());
    len = 256;
    ASSERT_EQ(0u,
              ops_.DrvSKeyExport(slot_, app_, sm2Cnt_, id, KV_SYMM_SM4, &rsaPub, rsaWrapped.data(), &len));
    ASSERT_EQ(256u, len);
    ASSERT_TRUE(vt::RsaPkcs1Decrypt(rsaPeer, rsaWrapped, again));
    EXPECT_EQ(key, again);

    // Created under RSA: the modulus length, opened by OpenSSL.
    uint32_t rsaId = 0;
    len = 255;
    EXPECT_EQ(kNeedsMore, ops_.DrvSKeyCreate(slot_, app_, sm2Cnt_, KV_SYMM_AES256, kCbc, &rsaPub,
                                             rsaWrapped.data(), &len, &rsaId));
    EXPECT_EQ(256u, len);
    len = 256;
    ASSERT_EQ(0u, ops_.DrvSKeyCreate(slot_, app_, sm2Cnt_, KV_SYMM_AES256, kCbc, &rsaPub, rsaWrapped.data(),
                                     &len, &rsaId));
    ASSERT_EQ(256u, len);
    Bytes aesKey;
    ASSERT_TRUE(vt::RsaPkcs1Decrypt(rsaPeer, rsaWrapped, aesKey));
    ASSERT_EQ(32u, aesKey.size());
    EncryptsAs(sm2Cnt_, rsaId, aes256, aesKey);
}

TEST_F(SKeysVtokenTest, WrappedImportsUnderTheContainerKeys)
{
    const Alg &sm4 = kAlgs[0], &des3 = kAlgs[5];
    // SM2 exchange key: the caller's C1 || C3 || C2 reaches the card in its blob form.
    Bytes key = vt::CardRandom(16), cipher;
    ASSERT_TRUE(vt::Sm2Encrypt(vt::Sm2Public(sm2Key_), key, cipher));
    BlkSKeyParamTag p = ImportRecord(2, 1, KV_SYMM_SM4, kEcb);
    uint32_t id = 0;
    ASSERT_EQ(0u, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, cipher.data(), uint32_t(cipher.size()), &id));
    EncryptsAs(sm2Cnt_, id, sm4, key);

    // RSA exchange key: the wrapped key goes unchanged.
    Bytes n, e, wrapped, key3 = vt::CardRandom(24);
    ASSERT_TRUE(vt::RsaPublicParts(rsaKey_, n, e));
    ASSERT_TRUE(vt::RsaPkcs1Encrypt(n, e, key3, wrapped));
    p = ImportRecord(2, 1, KV_SYMM_3DES_3KEY, kCbc);
    ASSERT_EQ(0u,
              ops_.DrvSKeyImport(slot_, app_, rsaCnt_, &p, wrapped.data(), uint32_t(wrapped.size()), &id));
    EncryptsAs(rsaCnt_, id, des3, key3);

    // Sent to the token in a form it cannot open: its refusal, no record.
    p = ImportRecord(2, 1, KV_SYMM_SM4, kEcb);
    cipher[100] ^= 1;
    EXPECT_NE(0u, ops_.DrvSKeyImport(slot_, app_, sm2Cnt_, &p, cipher.data(), uint32_t(cipher.size()), &id));
}

TEST_F(SKeysVtokenTest, KeyAgreementWithTheProductsOwnSm2AgreementInBothRoles)
{
    const Alg &sm4 = kAlgs[0];
    Bytes other;
    ASSERT_TRUE(vt::Sm2Generate(other));
    BlkAsymKeyTag otherKey = kt::Sm2Record(other), otherPub = kt::Sm2Record(other, false),
                  tokenPub = kt::Sm2Record(sm2Key_, false);
    const char idToken[] = "token@example", idOther[] = "1234567812345678";
    auto Id = [](const char *s) { return reinterpret_cast<const uint8_t *>(s); };

    // The token sponsors; the product responds.
    BlkAsymKeyTag tokenTemp, otherTemp, sponsorTemp; // an empty ephemeral record asks for a fresh one
    memset(&tokenTemp, 0, sizeof(tokenTemp));
    memset(&otherTemp, 0, sizeof(otherTemp));
    memset(&sponsorTemp, 0, sizeof(sponsorTemp));
    uint32_t agreement = 0, keyId = 0;
    ASSERT_EQ(0u, ops_.DrvSm2KeyAgreeGenData(slot_, app_, sm2Cnt_, 1, KV_SYMM_SM4, kEcb, Id(idToken),
                                             uint32_t(strlen(idToken)), &tokenTemp, &agreement));
    uint8_t key[16];
    ASSERT_EQ(0u, KvSm2AgtResponderGenSKey(idToken, &tokenPub, &tokenTemp, idOther, &otherKey, 16, &otherTemp,
                                           key));
    ASSERT_EQ(0u, ops_.DrvSm2KeyAgreeGenKey(slot_, app_, sm2Cnt_, agreement, Id(idOther),
                                            uint32_t(strlen(idOther)), &otherPub, &otherTemp, &keyId));
    EncryptsAs(sm2Cnt_, keyId, sm4, Bytes(key, key + 16));

    // The product sponsors; the token answers and derives its key in one step.
    KvSm2AgtHandle handle = nullptr;
    ASSERT_EQ(0u, KvSm2AgtSponsorInit(idOther, &otherKey, &sponsorTemp, &handle));
    memset(&tokenTemp, 0, sizeof(tokenTemp));
    ASSERT_EQ(0u, ops_.DrvSm2KeyAgreeGenDataAndKey(
                      slot_, app_, sm2Cnt_, 2, KV_SYMM_SM4, kEcb, Id(idOther), uint32_t(strlen(idOther)),
                      Id(idToken), uint32_t(strlen(idToken)), &otherPub, &sponsorTemp, &tokenTemp, &keyId));
    uint8_t sponsorKey[16];
    ASSERT_EQ(0u, KvSm2AgtSponsorGenSKey(handle, idToken, &tokenPub, &tokenTemp, 16, sponsorKey));
    KvSm2AgtSponsorFinal(&handle);
    EncryptsAs(sm2Cnt_, keyId, sm4, Bytes(sponsorKey, sponsorKey + 16));
}

} // namespace
