// Session keys against the virtual token service through the real transport
// and secure channel: the key bytes of an operation on the card cross USB only
// inside the secure wrapper, and the card's result equals OpenSSL's.
#include "kv_build_settings.h"
#include "kvtype1.h"
#include "model/bytes.h"
#include "vtoken_fixture.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>

namespace {

using vt::Bytes;

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
    return s;
}

Bytes OsslEncrypt(const char *name, const Bytes &key, const Bytes &iv, bool padding, const Bytes &in)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    bool ok = cipher && ctx &&
              EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), nullptr) > 0 &&
              EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) > 0 &&
              EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size()) > 0 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &m) > 0;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok);
    out.resize(ok ? (size_t)(n + m) : 0);
    return out;
}

class Type1SKeyServiceTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        id_ = Create("kind=hid1 pid=0xD022 card=type1");
        char serial[17];
        snprintf(serial, sizeof(serial), "22%08X%06X", (unsigned)getpid(), 0x000001);
        Card(std::string("set user_pin=12345678 so_pin=Admin1234 pins_reset=1 serial=") + serial);
        Card("fixture name=formatted");
        static uint32_t sequence = 0;
        filter_.productId = ((uint32_t)getpid() << 8) ^ (0x74000000u + sequence++);
        filter_.transportMask = KV_TRANSPORT_HID;
        filter_.allow[kListHid].count = 1;
        filter_.allow[kListHid].ids[0] = (uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xFFFFu;
        ASSERT_EQ(0u, DevSlotInit(&filter_));
        started_ = true;
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        slot_ = ids[0];
        ASSERT_EQ(0u, DevSlotOpen(slot_, 1));
        ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
        ASSERT_EQ(0u, HookGetType1DrvFunList(&drv_));
    }
    void TearDown() override
    {
        if (started_) {
            ZuzEvaroRelease(slot_);
            FatSetSelectFunction(nullptr);
            EXPECT_EQ(0u, DevSlotFinal());
        }
        vt::VtokenTest::TearDown();
    }
    std::vector<std::string> Card(const std::string &args)
    {
        return Ok("card id=" + std::to_string(id_) + " op=" + args);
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

    DeviceFilterBlock filter_ = {};
    uint32_t id_ = 0, slot_ = 0;
    bool started_ = false;
    BlkDrvFunTag drv_ = {};
};

TEST_F(Type1SKeyServiceTest, KeyBytesCrossUsbOnlyWrapped)
{
    Ok("clear-trace id=" + std::to_string(id_));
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
    for (const std::string &line : Ok("trace id=" + std::to_string(id_) + " what=frames"))
        frames += Lower(line) + "\n";
    ASSERT_FALSE(frames.empty());
    for (const Bytes &key : {imported, made})
        for (size_t at : {(size_t)0, key.size() - 8}) {
            std::string hex = Lower(vt::ToHex(Bytes(key.begin() + (long)at, key.begin() + (long)at + 8)));
            EXPECT_EQ(std::string::npos, frames.find(hex)) << hex;
        }
    // Both starts reached the card from inside the wrapper.
    size_t starts = 0;
    for (const std::string &line : Ok("trace id=" + std::to_string(id_) + " what=commands"))
        starts +=
            Lower(line).find("80cc01") != std::string::npos && line.find("unwrapped") != std::string::npos;
    EXPECT_EQ(2u, starts);
}

} // namespace
