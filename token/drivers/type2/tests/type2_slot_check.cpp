// The type-2 driver behind the Slot layer on the virtual token's type-2
// card: attach, token information, media id, and the PIN operations reached
// through an acquired slot. The program carries a product hook block that
// installs the type-2 table.
#include "type2_keys_host.h"
#include "type2_slot_fixture.h"

namespace {

const uint8_t *P(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

TEST_F(Type2SlotTest, AttachTokenInformationAndPins)
{
    uint32_t slot = Attach();
    ASSERT_NE(0u, slot);
    BlkTokenInfoTag info = {};
    info.u4Size = KV_TOKEN_INFO_SIZE;
    ASSERT_EQ(KV_OK, SlotGetTokenInfo(slot, &info));
    EXPECT_EQ(0x408u | 0x80000u | 0x5u, info.u4Flags & ~0x100u) << std::hex << info.u4Flags;
    EXPECT_EQ(2u, info.u4TokenType);
    EXPECT_EQ(serial_, std::string((const char *)info.au1Serial, info.u4SerialLen));
    info.u4Size = 391;
    EXPECT_EQ(0xE0603004u, SlotGetTokenInfo(slot, &info));
    info.u4Size = KV_TOKEN_INFO_V0_SIZE;
    EXPECT_EQ(KV_OK, SlotGetTokenInfo(slot, &info));

    uint8_t id[64];
    uint32_t len = sizeof(id);
    ASSERT_EQ(KV_OK, SlotGetMediaId(slot, id, &len));
    EXPECT_EQ(serial_, std::string((const char *)id, len));

    BlkSlotCtxTag *ctx = nullptr;
    ASSERT_EQ(KV_OK, SlotAcquire(slot, 1, &ctx, KV_WAIT_INFINITE));
    EXPECT_EQ(0u, SLOT_DRV(ctx, DrvVerifyPin, 0, 1, P("user1234"), 8));
    EXPECT_EQ(0xE06163C2u, SLOT_DRV(ctx, DrvVerifyPin, 0, 1, P("wrong"), 5));
    uint32_t maxTries = 0, left = 0, isDefault = 0;
    EXPECT_EQ(0u, SLOT_DRV(ctx, DrvGetPinInfo, 0, 1, &maxTries, &left, &isDefault));
    EXPECT_EQ(2u, left);
    EXPECT_EQ(1u, isDefault);
    EXPECT_EQ(0u, SLOT_DRV(ctx, DrvChangePin, 0, 1, P("user1234"), 8, P("changed1"), 8));
    SlotRelease(ctx);

    info.u4Size = KV_TOKEN_INFO_SIZE;
    ASSERT_EQ(KV_OK, SlotGetTokenInfo(slot, &info));
    EXPECT_EQ(0u, info.u4Flags & 0x80000u) << "the default PIN is gone";
    EXPECT_EQ(3u, info.u4PinTriesLeft);
}

// The driver takes the session key of an SM2 envelope as C1 || C3 || C2;
// one in the order C1 || C2 || C3 fails on the card, and the Slot layer
// reorders it and tries again after verifying the cached user PIN.
TEST_F(Type2SlotTest, Sm2EnvelopeInTheOtherOrderThroughTheRetry)
{
    profile_->u4PinCacheMode = 1;
    uint32_t slot = Attach();
    ASSERT_NE(0u, slot);
    uint32_t app = 0, cnt = 0;
    ASSERT_EQ(KV_OK, SlotAppOpen(slot, "DEFAULT", &app));
    ASSERT_EQ(KV_OK, SlotVerifyPin(app, 1, "user1234", 8));
    ASSERT_EQ(KV_OK, SlotCntCreate(app, "envelope", &cnt));
    ASSERT_EQ(KV_OK, SlotCntGenKey(cnt, 2, KV_ASYM_ALG_SM2, 256, 0, nullptr));
    BlkAsymKeyTag wrap;
    ASSERT_EQ(KV_OK, SlotCntReadPubKey2(cnt, 2, &wrap));

    vt::Bytes key = kt::Sm2New(), sym = vt::CardRandom(16), c132, priv;
    ASSERT_TRUE(vt::Sm2Encrypt(kt::Sm2Xy(wrap), sym, c132));
    // C1 || C3 || C2 becomes C1 || C2 || C3.
    vt::Bytes c123(c132.begin(), c132.begin() + 64);
    c123.insert(c123.end(), c132.begin() + 96, c132.end());
    c123.insert(c123.end(), c132.begin() + 64, c132.begin() + 96);
    ASSERT_TRUE(vt::BlockCipher("SM4-ECB", sym, {}, vt::Bytes(key.begin(), key.begin() + 32), true, priv));
    BlkEnvelopedKeyTag env = {};
    env.u4Selector = 8;
    env.u4Kind = KV_ENVELOPE_KIND_SM2;
    env.pu1SessionKey = c123.data();
    env.u4SessionKeyLen = uint32_t(c123.size());
    env.pu1PriKey = priv.data();
    env.u4PriKeyLen = uint32_t(priv.size());
    BlkAsymKeyTag pub = kt::Sm2Record(key, false);
    ASSERT_EQ(KV_OK, SlotCntEnvImportAsymKey2(cnt, 1, 1, &env, &pub));
    EXPECT_EQ(2u, Sent("72")) << "the card refused the first order";

    // The imported exchange key decrypts what OpenSSL encrypted to it.
    vt::Bytes cipher, plain(64);
    ASSERT_TRUE(vt::Sm2Encrypt(kt::Sm2Xy(pub), vt::Text("inside"), cipher));
    uint32_t len = uint32_t(plain.size());
    ASSERT_EQ(KV_OK, SlotCntDec(cnt, 1, 1, cipher.data(), uint32_t(cipher.size()), plain.data(), &len));
    EXPECT_EQ(vt::Text("inside"), vt::Bytes(plain.begin(), plain.begin() + len));
}

} // namespace
