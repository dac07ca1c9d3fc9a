// The SKF hook block over the Slot layer with the recording driver: the key
// generation policy, the key-use pre-check, the signing check and the
// wrapped session key of a container.
#include "skf/skf_frame.h"
#include "skf/skf_hooks.h"

#include "kvslotclient.h"
#include "slot_vtoken_fixture.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Runs the SKF hooks on a real slot whose driver answers are scripted by the tests. The fixture
// starts one slot and derives an application and a container id from it. Device and Container
// install the driver callbacks that a hook will meet, so they must be called before the hook. The
// tests then check the returned status or data and, for the key-use check, the list of commands
// that reached the driver.
constexpr uint32_t kAppIndex = 1;

class SkfHooks : public slottest::SlotVtokenTest {
protected:
    void SetUp() override
    {
        slottest::SlotVtokenTest::SetUp();
        Token();
        slot_ = StartWithOneSlot();
        ASSERT_NE(0u, slot_);
        ASSERT_EQ(KV_OK, XSlotLibInit(nullptr, 0, nullptr));
        // The ids nest by bytes: with slot 1 the application is 0x101 and the container, number 2
        // in it, is 0x20101.
        app_ = slot_ | kAppIndex << 8;
        cnt_ = app_ | 2u << 16;
    }
    void TearDown() override
    {
        // Undone in reverse order of SetUp: the slot library goes before the base fixture it was
        // started on.
        XSlotLibFinal();
        slottest::SlotVtokenTest::TearDown();
    }
    // The driver record's value at byte 5 and the container the driver reports.
    void Device(uint32_t namedPolicy)
    {
        recdrv::OnDrvGetDevCaps([namedPolicy](uint32_t, void *caps) -> KvResult {
            // Offset 5 is not aligned for a 32-bit value, hence memcpy and not a pointer cast.
            memcpy(static_cast<uint8_t *>(caps) + 5, &namedPolicy, sizeof(namedPolicy));
            return KV_OK;
        });
    }
    void Container(const std::string &name, uint32_t signAlg = 1, uint32_t exchangeAlg = 0)
    {
        // Captured by copy, because the driver callback runs after Container has returned and its
        // arguments are gone.
        recdrv::OnDrvCntGetInfo([=](uint32_t, uint32_t, uint32_t, void *out) -> KvResult {
            BlkCntInfoTag info;
            memset(&info, 0, sizeof(info));
            // Copying one byte less than the field holds leaves the zero from memset as
            // terminator, even for an overlong name.
            strncpy(info.szName, name.c_str(), sizeof(info.szName) - 1);
            info.u4NameLen = uint32_t(name.size());
            info.blkSignKey.u4Alg = signAlg;
            info.blkExchangeKey.u4Alg = exchangeAlg;
            memcpy(out, &info, sizeof(info));
            return KV_OK;
        });
    }
    uint32_t Policy(uint32_t algorithm)
    {
        uint32_t policy = 0;
        EXPECT_EQ(KV_OK, g_blkSkfHook.SkfHookKeyGenPolicy(slot_, app_, cnt_, 2, algorithm,
                                                          algorithm == 1 ? 2048 : 256, &policy));
        return policy;
    }
    uint32_t slot_ = 0, app_ = 0, cnt_ = 0;
};

TEST_F(SkfHooks, KeyGenerationPolicyByDeviceAndContainerName)
{
    // With named 1, the digit after "@" decides: 1 gives 5, 2 gives 6 and 3 gives 7, whatever
    // follows it. A plain name or a bare "@" falls back to the algorithm: 7 for algorithm 1 and 5
    // for algorithm 2. With named 0 or 2 the "@2" is ignored and the same fallback applies.
    struct Case {
        uint32_t named;
        const char *container;
        uint32_t algorithm;
        uint32_t policy;
    } cases[] = {
        {0, "@2 anything", 1, 7}, {0, "@2 anything", 2, 5}, {1, "@2x", 2, 6},
        {1, "@3", 2, 7},          {1, "@1abc", 1, 5},       {1, "plain", 1, 7},
        {1, "plain", 2, 5},       {1, "@", 2, 5},           {2, "@2", 2, 5},
    };
    for (const Case &c : cases) {
        Device(c.named);
        Container(c.container);
        EXPECT_EQ(c.policy, Policy(c.algorithm)) << c.named << " " << c.container << " " << c.algorithm;
    }
    // A failing container lookup fails the generation.
    Device(1);
    // Installed after Device(1), the setting under which the container name matters, so the lookup
    // error cannot be replaced by a default policy.
    recdrv::OnDrvCntGetInfo([](uint32_t, uint32_t, uint32_t, void *) -> KvResult { return 0xE0603005u; });
    uint32_t policy = 0;
    EXPECT_NE(KV_OK, g_blkSkfHook.SkfHookKeyGenPolicy(slot_, app_, cnt_, 2, 2, 256, &policy));
}

TEST_F(SkfHooks, PreCheckWithoutCachedPinIsRefusedWithoutPrivateKeyUse)
{
    recdrv::Reset();
    KvResult rc = SkfKeyUsePreCheck(slot_, app_, kSkfUsePrivateKey);
    // The hook keeps its specific internal code; only the mapping at the exit turns it into the
    // general failure.
    EXPECT_EQ(0xE060300Du, rc);
    EXPECT_EQ(KV_SAR_FAIL, SkfMapStatus(rc));
    // No decryption or signing command reached the driver.
    for (const recdrv::Call &call : recdrv::Calls())
        EXPECT_TRUE(call.op != 57 && call.op != 58) << call.op;
}

TEST_F(SkfHooks, SigningRefusedWhileTheUserPinMustBeChanged)
{
    ProductProfile *profile = nullptr;
    ASSERT_EQ(KV_OK, g_blkProductHook.HookGetProductProfile(&profile));
    BlkPinPolicyTag saved[KV_PIN_POLICY_COUNT];
    // The profile is reached through a shared pointer and changed in place, so its policies are
    // saved here and restored at the end. Keep the checks in between non-fatal: an ASSERT would
    // return early and leave the changes to later tests.
    memcpy(saved, profile->blkPinPolicy, sizeof(saved));
    // Signing is refused only when the policy is enabled and the token flag is set; either one
    // alone lets it pass.
    struct Case {
        uint32_t enable;
        uint32_t flags;
        KvResult expected;
    } cases[] = {
        {1, 0x00080000u, KV_SKF_PIN_CHANGE_PENDING},
        {1, 0, KV_OK},
        {0, 0x00080000u, KV_OK},
    };
    for (const Case &c : cases) {
        // All entries get the same value, so the result does not depend on which of them the check
        // reads.
        for (BlkPinPolicyTag &p : profile->blkPinPolicy)
            p.u4Enable = c.enable;
        recdrv::OnDrvGetTokenInfo([c](uint32_t, BlkTokenInfoTag *info) -> KvResult {
            info->u4Flags = c.flags;
            info->u4TokenType = 2;
            return KV_OK;
        });
        for (uint32_t kind : {3u, 4u}) {
            KvResult rc = SkfHookCheckSignOpMode(slot_, kind);
            EXPECT_EQ(c.expected, rc) << c.enable << " " << c.flags << " kind " << kind;
            if (c.expected) {
                EXPECT_EQ(KV_SAR_FAIL, SkfMapStatus(rc));
            }
        }
    }
    memcpy(profile->blkPinPolicy, saved, sizeof(saved));
}

TEST_F(SkfHooks, WrappedKeyOfTheContainerIsConvertedForSm2Only)
{
    uint8_t attributes[256] = {};
    attributes[12] = 2; // key part: the signature key
    // An ECC cipher blob with 16 bytes of cipher.
    std::vector<uint8_t> blob(164 + 16);
    // With 180 bytes, each holds its own index, so a part copied from the wrong offset cannot
    // compare equal.
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = uint8_t(i);
    uint32_t cipherLen = 16;
    memcpy(&blob[160], &cipherLen, 4);

    Container("sm2", /*signAlg=*/1, /*exchangeAlg=*/0);
    uint8_t *out = nullptr;
    uint32_t outLen = 0;
    ASSERT_EQ(KV_OK, g_blkSkfHook.SkfHookCntWrappedKey(slot_, app_, cnt_, attributes, blob.data(),
                                                       uint32_t(blob.size()), &out, &outLen));
    // Three parts of 32 bytes and 16 bytes of cipher make 112. They come from offsets 32, 96, 128
    // and 164; bytes 0 to 31 and 64 to 95 and the length field are left out.
    ASSERT_EQ(112u, outLen);
    EXPECT_EQ(0, memcmp(out, &blob[32], 32));
    EXPECT_EQ(0, memcmp(out + 32, &blob[96], 32));
    EXPECT_EQ(0, memcmp(out + 64, &blob[128], 32));
    EXPECT_EQ(0, memcmp(out + 96, &blob[164], 16));
    free(out);

    // A CipherLen beyond the wrapped data is refused.
    cipherLen = 17;
    // The cipher starts at 164, so 17 bytes would end at 181, one past the 180 bytes supplied.
    memcpy(&blob[160], &cipherLen, 4);
    EXPECT_EQ(KV_SAR_INVALID_PARAM,
              g_blkSkfHook.SkfHookCntWrappedKey(slot_, app_, cnt_, attributes, blob.data(),
                                                uint32_t(blob.size()), &out, &outLen));

    // The exchange key is RSA: the data passes unchanged.
    attributes[12] = 1;
    ASSERT_EQ(KV_OK, g_blkSkfHook.SkfHookCntWrappedKey(slot_, app_, cnt_, attributes, blob.data(),
                                                       uint32_t(blob.size()), &out, &outLen));
    ASSERT_EQ(blob.size(), outLen);
    EXPECT_EQ(0, memcmp(out, blob.data(), outLen));
    free(out);
}

} // namespace
