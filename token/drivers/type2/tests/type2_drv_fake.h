// Driver operations on the made-up transport: a fresh token serial per test
// (so shared caches of tests never meet), the installed hook block with the
// fake's secure path, the product profile restored after each test.
#pragma once

#include "drivers/type2/type2_ops.h"
#include "type2_fake_slot.h"

#include <stdio.h>
#include <unistd.h>

namespace t2 {

inline KvResult PlainAsSecure(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *resp,
                              uint32_t *ioLen)
{
    return SecureByFake(slot, apdu, len, resp, ioLen);
}

// The installed block with entry 1 replaced by the fake's recording secure path.
inline const BlkType2HookTag *DriverHooks()
{
    static BlkType2HookTag block = [] {
        BlkType2HookTag b = g_blkType2Hook;
        b.Type2HookTransmit = PlainAsSecure;
        return b;
    }();
    return &block;
}

class DrvFakeTest : public FakeSlotTest {
protected:
    void SetUp() override
    {
        FakeSlotTest::SetUp();
        Type2HookInstall(DriverHooks());
        static int sequence = 0;
        Type2DevInfo d = DevInfo(2);
        snprintf(d.serial, sizeof(d.serial), "D%07d%04d", (int)getpid(), sequence++);
        ASSERT_EQ(0u, DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, &d, sizeof(d)));
        ASSERT_EQ(0u, HookGetProductProfile(&profile_));
        saved_ = *profile_;
        profile_->u4FixedAppMode = 0;
        BlkDrvFunTag t = {};
        ASSERT_EQ(0u, HookGetType2DrvFunList(&t));
        ops_ = t;
    }
    void TearDown() override
    {
        ops_.DrvClose(slot_, 1);
        *profile_ = saved_;
        FakeSlotTest::TearDown();
    }
    Type2DrvContext *Open()
    {
        uint8_t identity[16], dev[112];
        EXPECT_EQ(0u, ops_.DrvOpen(slot_, identity, dev));
        Type2DrvContext *ctx = nullptr;
        EXPECT_EQ(0u, Type2CtxGet(slot_, &ctx));
        return ctx;
    }
    // Opens an application whose card id is id; its handle.
    uint32_t OpenApp(Type2DrvContext *ctx, const char *name, uint16_t id)
    {
        Script({{Bytes{0, 0, 0, 1, 2, 3, 0, 4, uint8_t(id >> 8), uint8_t(id)}, 0x9000}});
        Type2AppEntry *e = nullptr;
        EXPECT_EQ(0u, Type2AppOpenByName(ctx, name, &e, nullptr));
        Clear();
        return e ? e->handle : 0xFFFFFFFFu;
    }

    ProductProfile *profile_ = nullptr;
    ProductProfile saved_;
    BlkDrvFunTag ops_;
};

} // namespace t2
