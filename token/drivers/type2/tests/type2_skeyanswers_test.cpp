// Session-key operations on the made-up transport: answers of the wrong shape
// and device limits the virtual card does not produce.
#include "slot/kvslotapi.h"
#include "type2_drv_fake.h"

namespace {

using namespace t2;

// Together these address the device itself instead of an application and container, so the tests
// below need no application opened.
constexpr uint32_t kDevApp = 255, kDevCnt = 0xFFFF;

class SKeyAnswerTest : public DrvFakeTest {
protected:
    // Opens the fake device with a chosen exchange limit. The device info has to be in place
    // before Open(). Process id plus counter gives each start its own serial, even with test
    // processes running side by side.
    void Start(uint16_t maxAnswer)
    {
        Type2DevInfo d = DevInfo(2, maxAnswer);
        snprintf(d.serial, sizeof(d.serial), "K%07d%04d", (int)getpid(), sequence_++);
        ASSERT_EQ(0u, DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, &d, sizeof(d)));
        Open();
        Clear();
    }
    // The driver takes the expected wrapped length from byteLen, 128 here. The modulus is mere
    // filler, since the scripted answers stand in for any real encryption.
    static BlkAsymKeyTag Rsa1024()
    {
        BlkAsymKeyTag k;
        memset(&k, 0, sizeof(k));
        k.algorithm = KV_ASYM_ALG_RSA;
        k.byteLen = 128;
        k.body.rsa.pubExpLen = 3;
        // With the zero between them from the memset, the bytes read 01 00 01, the exponent 65537.
        k.body.rsa.pubExp[0] = 1, k.body.rsa.pubExp[2] = 1;
        memset(k.body.rsa.modulus, 0xC3, 128);
        return k;
    }
    static int sequence_;
};
int SKeyAnswerTest::sequence_ = 0;

TEST_F(SKeyAnswerTest, RsaWrappedKeysComeBackWithTheModulusLength)
{
    Start(4096);
    BlkAsymKeyTag rsa = Rsa1024();
    uint8_t out[256];
    uint32_t len = sizeof(out), id = 0;
    // Two bytes of key id, 5, then 127 bytes of wrapped key: one short of the modulus.
    Bytes shortAnswer = {0x00, 0x05};
    shortAnswer.resize(2 + 127, 0x11);
    Script({{shortAnswer, 0x9000}});
    EXPECT_EQ(KV_T2_ERR_ANSWER,
              ops_.DrvSKeyCreate(slot_, kDevApp, kDevCnt, KV_SYMM_SM4, 0, &rsa, out, &len, &id));
    EXPECT_EQ(0u, id);
    // Registering an id succeeds only while it is free, which makes this a probe for a leftover
    // record. The probe itself takes id 5, so the next answer uses 6.
    EXPECT_EQ(0u, ops_.DrvSKeyCreateHandle(slot_, kDevApp, kDevCnt, 0, 0, 5)) << "no record was kept";

    Bytes full = {0x00, 0x06};
    full.resize(2 + 128, 0x22);
    Script({{full, 0x9000}});
    len = sizeof(out);
    ASSERT_EQ(0u, ops_.DrvSKeyCreate(slot_, kDevApp, kDevCnt, KV_SYMM_SM4, 0, &rsa, out, &len, &id));
    EXPECT_EQ(128u, len);
    EXPECT_EQ(6u, id);
    EXPECT_EQ(Bytes(full.begin() + 2, full.end()), Bytes(out, out + len));
    EXPECT_EQ(0xE0600012u, ops_.DrvSKeyCreateHandle(slot_, kDevApp, kDevCnt, 0, 0, 6))
        << "the key is recorded";

    // An export answer carries no key id, so the whole 127 bytes count as the wrapped key.
    Script({{Bytes(127, 0x33), 0x9000}});
    len = sizeof(out);
    EXPECT_EQ(KV_T2_ERR_ANSWER, ops_.DrvSKeyExport(slot_, kDevApp, kDevCnt, 6, 0, &rsa, out, &len));
    Script({{Bytes(128, 0x44), 0x9000}});
    len = sizeof(out);
    ASSERT_EQ(0u, ops_.DrvSKeyExport(slot_, kDevApp, kDevCnt, 6, 0, &rsa, out, &len));
    EXPECT_EQ(Bytes(128, 0x44), Bytes(out, out + len));
}

TEST_F(SKeyAnswerTest, AnEccWrappedKeyOfAnotherLengthIsRefused)
{
    Start(4096);
    BlkAsymKeyTag sm2;
    memset(&sm2, 0, sizeof(sm2));
    sm2.algorithm = KV_ASYM_ALG_SM2;
    sm2.byteLen = 32;
    memset(sm2.body.sm2.x, 1, 32), memset(sm2.body.sm2.y, 2, 32);
    // bits, X, Y, hash, u32 cipher length 24 (an SM4 key has 16), cipher, key id.
    Bytes answer = {0, 0, 1, 0};
    answer.resize(4 + 96, 0x55);
    answer.insert(answer.end(), {0, 0, 0, 24});
    answer.resize(answer.size() + 24, 0x66);
    answer.insert(answer.end(), {0x00, 0x07});
    // The answer agrees with itself, 24 bytes announced and 24 present, and 96 + 24 = 120 fits in
    // out. That leaves the mismatch with SM4's 16 as the reason for refusal.
    Script({{answer, 0x9000}});
    uint8_t out[200];
    uint32_t len = sizeof(out), id = 0;
    EXPECT_EQ(KV_T2_ERR_ANSWER,
              ops_.DrvSKeyCreate(slot_, kDevApp, kDevCnt, KV_SYMM_SM4, 0, &sm2, out, &len, &id));
}

TEST_F(SKeyAnswerTest, ADeviceWithATinyExchangeLimitStillGetsABlockACommand)
{
    // (40 - 32) / 16 * 16 is no whole block: one block a command rather than none forever.
    Start(40);
    BlkSKeyOpParamTag p;
    memset(&p, 0, sizeof(p));
    p.u4Alg = KV_SYMM_SM4, p.u4Direction = 1, p.u4Mode = 0;
    Script({{{}, 0x9000}});
    // No create or import made key 3; the init alone lets the update find it.
    ASSERT_EQ(0u, ops_.DrvSKeyOperationInit(slot_, kDevApp, kDevCnt, 3, &p));
    // Takes the init's command out of the record, so that Sent() counts the update's commands
    // alone.
    Clear();
    // 50 bytes hold three whole blocks and 2 bytes over: three commands, 48 bytes out, and the 2
    // stay buffered.
    Script({{Bytes(16, 1), 0x9000}, {Bytes(16, 2), 0x9000}, {Bytes(16, 3), 0x9000}});
    uint8_t in[50] = {}, out[64];
    uint32_t len = sizeof(out);
    ASSERT_EQ(0u, ops_.DrvSKeyOperationUpdate(slot_, kDevApp, kDevCnt, 3, in, 50, out, &len));
    EXPECT_EQ(48u, len);
    EXPECT_EQ(3u, Sent().size());
}

} // namespace
