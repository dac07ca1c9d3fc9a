// A slot on the made-up transport for the type-1 command tests: every
// command is recorded and answered from a script; hook entry 1 is replaced
// by one that records the command as secure and sends it plain, so both
// paths reach the same script.
#pragma once

#include "kv_build_settings.h"
#include "kvtype1.h"
#include "transport_slot_fake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace t1 {

using Bytes = std::vector<uint8_t>;

// Spaces are skipped only where a pair would start, and a lone last digit is dropped: "00 a4 0"
// gives the two bytes 00 and a4. A pair that does not begin with a number makes std::stoul throw.
inline Bytes H(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

inline std::string Hex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

inline Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Steps by 7 modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, no value repeats within
// 256 bytes, which lets a comparison catch shifted or swapped data.
inline Bytes Pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)(seed + i * 7);
    return b;
}

// One list for the whole process, so it outlives each fixture and has to be emptied between tests.
inline std::vector<size_t> &SecureIndexes()
{
    static std::vector<size_t> indexes;
    return indexes;
}

inline KvResult RecordingSecure(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *reply,
                                uint32_t *replyLen)
{
    // Taken before the send, when the size of the sent list equals the index this command will
    // get: with two commands recorded it stores 2.
    SecureIndexes().push_back(fake::world().sent.size());
    return DevSlotTransmit(slot, kTransmitPlain, apdu, len, reply, replyLen);
}

class FakeCardTest : public ::testing::Test {
public:
    void SetUp() override
    {
        fake::Reset();
        fake::Plug((uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xD022u, 1);
        DeviceFilterBlock filter = fake::OpenFilter();
        ASSERT_EQ(0u, DevSlotInit(&filter));
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        slot_ = ids[0];
        // Starts from a copy of the stock block so that only the transmit entry differs. The copy
        // is a member, so the address handed over stays valid for the whole test body.
        hooks_ = g_blkType1Hook;
        hooks_.Type1HookTransmit = RecordingSecure;
        Type1SetHookBlock(&hooks_);
        // Comes last so that traffic from the set-up cannot shift the indexes; a test's first
        // command is number 0.
        Clear();
    }
    void TearDown() override
    {
        // The block lives in this fixture, so it is withdrawn before the fixture is destroyed.
        Type1SetHookBlock(nullptr);
        Type1SetSerialSource(nullptr);
        FatSetSelectFunction(nullptr);
        EXPECT_EQ(0u, DevSlotFinal());
    }

    // Both lists go together, because the secure indexes are positions in the sent list.
    void Clear()
    {
        fake::world().sent.clear();
        fake::world().answers.clear();
        SecureIndexes().clear();
    }
    // A loaded device-information cache with the given maxima.
    BlkFatDevInfoTag *Cache(uint16_t maxReply = 0x400, uint16_t maxCommand = 0x400, uint16_t attr = 0x0205,
                            uint8_t devByte4 = 0x02)
    {
        BlkFatDevInfoTag info = {};
        info.u4Flags = KV_T1_DEVINFO_LOADED;
        info.u2MaxReply = maxReply;
        info.u2MaxCommand = maxCommand;
        info.u2Attr0201 = attr;
        info.au1DevBytes[3] = devByte4;
        info.u4InfoValid = 1;
        EXPECT_EQ(0u, DevSlotSetProp(slot_, KV_T1_PROP_DEVINFO, &info, sizeof(info)));
        return FatDevInfoPeek(slot_);
    }
    // Call Cache() first, since this edits the loaded entry in place. The serial must fit
    // au1Serial.
    void SetSerial(const Bytes &serial)
    {
        BlkFatDevInfoTag *info = FatDevInfoPeek(slot_);
        ASSERT_NE(nullptr, info);
        memcpy(info->au1Serial, serial.data(), serial.size());
        info->u1SerialLen = (uint8_t)serial.size();
        info->u4Flags |= KV_T1_DEVINFO_USB;
    }
    void Answer(const Bytes &data, uint16_t sw = 0x9000) { fake::world().answers.push_back({data, sw}); }
    void Answer(uint16_t sw) { Answer({}, sw); }
    const std::vector<Bytes> &Sent() { return fake::world().sent; }
    // Counts from the last Clear(), in the numbering of Sent().
    bool WasSecure(size_t i)
    {
        for (size_t s : SecureIndexes())
            if (s == i)
                return true;
        return false;
    }

    uint32_t slot_ = 0;
    BlkType1HookTag hooks_ = {};
};

} // namespace t1
