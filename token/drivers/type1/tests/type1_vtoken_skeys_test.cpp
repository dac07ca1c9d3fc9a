// Session keys against the virtual token service through the real transport
// and secure channel: the key bytes of an operation on the card cross USB only
// inside the secure wrapper, and the card's result equals OpenSSL's.
#include "type1_ossl_keys.h"
#include "type1_vtoken_card_fixture.h"

namespace {

using t1svc::Lower;
using t1ossl::OsslEncrypt;
using vt::Bytes;

class Type1SKeyServiceTest : public t1svc::Type1CardTest {
protected:
    void SetUpTest() override
    {
        SetPins(t1svc::ProcessSerial("22", 1));
        Card("fixture name=formatted");
        UseFilter(0x74000000u);
        ASSERT_NO_FATAL_FAILURE(OpenSlot());
        ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
        ASSERT_EQ(0u, HookGetType1DrvFunList(&drv_));
    }
    void CloseSlot() override
    {
        ZuzEvaroRelease(slot_);
        FatSetSelectFunction(nullptr);
    }
    // One whole encryption with a session key on the card.
    Bytes Encrypt(uint32_t h, uint32_t alg, uint32_t mode, uint32_t padding, const Bytes &iv, const Bytes &in)
    {
        BlkSKeyOpParamTag p = {};
        p.u4Alg = alg;
        p.u4Direction = 1;
        p.u4Mode = mode;
        p.u4Padding = padding;
        p.u4IvLen = (uint32_t)iv.size();
        std::copy(iv.begin(), iv.end(), p.au1Iv);
        EXPECT_EQ(0u, drv_.DrvSKeyOperationInit(slot_, 0, 0xFFFF, h, &p));
        Bytes out(in.size() + 32);
        uint32_t len = (uint32_t)out.size(), last = 0;
        EXPECT_EQ(0u, drv_.DrvSKeyOperationUpdate(slot_, 0, 0xFFFF, h, in.data(), (uint32_t)in.size(),
                                                  out.data(), &len));
        last = (uint32_t)out.size() - len;
        EXPECT_EQ(0u, drv_.DrvSKeyOperationFinal(slot_, 0, 0xFFFF, h, out.data() + len, &last));
        out.resize(len + last);
        return out;
    }

    BlkDrvFunTag drv_ = {};
};

TEST_F(Type1SKeyServiceTest, KeyBytesCrossUsbOnlyWrapped)
{
    ClearTrace();
    // An imported key and a key made by the driver (read back from the record).
    Bytes imported(16);
    for (size_t i = 0; i < imported.size(); ++i)
        imported[i] = (uint8_t)(0xA5 ^ (i * 11));
    BlkSKeyParamTag param = {};
    param.u4Kind = 1;
    param.u4Alg = KV_SYMM_SM4;
    uint32_t hImported = 0, hMade = 0;
    ASSERT_EQ(0u, drv_.DrvSKeyImport(slot_, 0, 0xFFFF, &param, imported.data(), 16, &hImported));
    ASSERT_EQ(0u, drv_.DrvSKeyCreate(slot_, 0, 0xFFFF, KV_SYMM_AES256, 0, nullptr, nullptr, nullptr, &hMade));
    BlkZuzEvaroCtxTag *ctx = nullptr;
    ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx));
    const uint8_t *record = ctx->au1SessionKeys[hMade - 1];
    const Bytes made(record + 20, record + 20 + 32);

    const Bytes iv(16, 0x3C), data(40, 0x61);
    EXPECT_EQ(OsslEncrypt("SM4-CBC", imported, iv, true, data),
              Encrypt(hImported, KV_SYMM_SM4, 1, 1, iv, data));
    EXPECT_EQ(OsslEncrypt("AES-256-ECB", made, {}, false, Bytes(data.begin(), data.begin() + 32)),
              Encrypt(hMade, KV_SYMM_AES256, 0, 0, {}, Bytes(data.begin(), data.begin() + 32)));

    std::string frames;
    for (const std::string &line : Trace("frames"))
        frames += Lower(line) + "\n";
    ASSERT_FALSE(frames.empty());
    for (const Bytes &key : {imported, made})
        for (size_t at : {(size_t)0, key.size() - 8}) {
            std::string hex = Lower(vt::ToHex(Bytes(key.begin() + (long)at, key.begin() + (long)at + 8)));
            EXPECT_EQ(std::string::npos, frames.find(hex)) << hex;
        }
    // Both starts reached the card from inside the wrapper.
    size_t starts = 0;
    for (const std::string &line : Trace("commands"))
        starts +=
            Lower(line).find("80cc01") != std::string::npos && line.find("unwrapped") != std::string::npos;
    EXPECT_EQ(2u, starts);
}

} // namespace
