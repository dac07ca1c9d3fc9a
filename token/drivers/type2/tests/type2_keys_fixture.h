// A type-2 card with the default application, its user logged in, and the
// card commands the driver sent as the card saw them (secure ones unwrapped).
#pragma once

#include "type2_keys_host.h"
#include "type2_vtoken_driver.h"

#include <algorithm>
#include <vector>

class Type2KeysTest : public Type2DriverVtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0u, HookGetType2DrvFunList(&ops_));
    }
    // versionA: the card's device version byte.
    void Start(uint32_t tag, uint8_t versionA = 2)
    {
        vt::Type2Bench bench;
        bench.card.settings.versionA = versionA;
        bench.card.settings.maxContainers = 40;
        bench.NewApp("DEFAULT", "admin123", "user1234", 5);
        StartCard(bench, tag);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
    }
    uint32_t NewCnt(const std::string &name)
    {
        uint32_t cnt = 0;
        EXPECT_EQ(0u, ops_.DrvCntCreate(slot_, 0, name.c_str(), &cnt)) << name;
        return cnt;
    }
    // The commands the card processed, in hex (a secure command as its inner form).
    std::vector<std::string> CardCommands()
    {
        std::vector<std::string> lines = Ok("trace id=" + std::to_string(device_) + " what=commands"), out;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string line = lines[i];
            bool inner = line.find(" unwrapped") != std::string::npos;
            bool wrapper = i + 1 < lines.size() && lines[i + 1].find(" unwrapped") != std::string::npos;
            if (wrapper && !inner)
                continue;
            line = line.substr(0, line.find(' '));
            std::transform(line.begin(), line.end(), line.begin(),
                           [](unsigned char c) { return char(toupper(c)); });
            out.push_back(line);
        }
        return out;
    }
    void ClearTrace() { Ok("clear-trace id=" + std::to_string(device_)); }
    // The commands since the last ClearTrace whose header is ins (two hex
    // digits of class 80) and, for the TLV form 80 33, whose tag is tag.
    size_t Sent(const char *ins, const char *tag = nullptr)
    {
        size_t n = 0;
        for (const std::string &c : CardCommands()) {
            if (c.compare(0, 4, std::string("80") + ins) != 0)
                continue;
            if (!tag) {
                ++n;
                continue;
            }
            // Short form: the tag follows Lc; extended: it follows 00 Lh Ll.
            bool extended = c.size() >= 10 && c.compare(8, 2, "00") == 0;
            size_t at = extended ? 14 : 10;
            n += c.size() >= at + 2 && c.compare(at, 2, tag) == 0;
        }
        return n;
    }
    size_t Total() { return CardCommands().size(); }
    BlkCntInfoTag Info(uint32_t cnt)
    {
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        EXPECT_EQ(0u, ops_.DrvCntGetInfo(slot_, 0, cnt, &info));
        return info;
    }
    BlkAsymKeyTag PubKey(uint32_t cnt, uint32_t keyType)
    {
        BlkAsymKeyTag key;
        memset(&key, 0, sizeof(key));
        EXPECT_EQ(0u, ops_.DrvCntReadPubKey(slot_, 0, cnt, keyType, &key));
        return key;
    }
    vt::Bytes Sign(uint32_t cnt, uint32_t keyType, uint32_t hashAlg, const vt::Bytes &data,
                   uint32_t encoded = 0, uint32_t *rc = nullptr)
    {
        vt::Bytes sig(1024);
        uint32_t len = uint32_t(sig.size());
        uint32_t r = ops_.DrvCntSignHash(slot_, 0, cnt, keyType, hashAlg, data.data(), uint32_t(data.size()),
                                         encoded, sig.data(), &len);
        if (rc)
            *rc = r;
        else
            EXPECT_EQ(0u, r) << std::hex << hashAlg;
        sig.resize(r == 0 ? len : 0);
        return sig;
    }
    vt::Bytes Dec(uint32_t cnt, uint32_t keyType, const vt::Bytes &in, uint32_t *rc = nullptr)
    {
        vt::Bytes out(1024);
        uint32_t len = uint32_t(out.size());
        uint32_t r =
            ops_.DrvCntDec(slot_, 0, cnt, keyType, 0, in.data(), uint32_t(in.size()), out.data(), &len);
        if (rc)
            *rc = r;
        else
            EXPECT_EQ(0u, r);
        out.resize(r == 0 ? len : 0);
        return out;
    }
};
