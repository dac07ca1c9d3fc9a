// A slot on the made-up transport for the byte-level tests: every command is
// recorded, answers come from a script, and the secure path goes through a
// hook block whose transmit marks which commands took it.
#pragma once

#include "drivers/type2/kvtype2.h"
#include "transport_slot_fake.h"
#include "type2_test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace t2 {

using Bytes = std::vector<uint8_t>;

// Characters that are not hex digits are skipped, so test data may be spaced freely: "80 3A" gives
// 0x80, 0x3A. A last digit without a partner is dropped.
inline Bytes H(const std::string &hex)
{
    Bytes out;
    int hi = -1;
    for (char c : hex) {
        int v = isdigit((unsigned char)c)    ? c - '0'
                : isxdigit((unsigned char)c) ? (tolower(c) - 'a' + 10)
                                             : -1;
        if (v < 0)
            continue;
        // hi is -1 while no digit waits. For "3A", 3 is kept first, then 3 << 4 | 10 gives 0x3A.
        if (hi < 0)
            hi = v;
        else
            out.push_back(uint8_t(hi << 4 | v)), hi = -1;
    }
    return out;
}

inline Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

inline std::string Hex(const Bytes &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i)
            s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Holds indexes into fake::world().sent, so it is only meaningful while that record is left
// uncleared.
inline std::set<size_t> &SecureSends()
{
    static std::set<size_t> s;
    return s;
}

inline KvResult SecureByFake(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *resp, uint32_t *ioLen)
{
    // Taken before the transmit, the size is the index this command gets in the record. After the
    // transmit it would mark the next one.
    SecureSends().insert(fake::world().sent.size());
    return DevSlotTransmit(slot, kTransmitPlain, apdu, len, resp, ioLen);
}

inline const BlkType2HookTag *FakeHooks()
{
    // Static, so the pointer handed to Type2HookInstall outlives the call.
    static const BlkType2HookTag block = t2support::Block(SecureByFake);
    return &block;
}

// A device information record in host order with the given version byte and
// one-exchange limit.
inline Type2DevInfo DevInfo(uint8_t version, uint16_t maxAnswer = 4096)
{
    Type2DevInfo d;
    // Fields not set below stay zero, and so do the bytes after the twelve copied without a NUL.
    memset(&d, 0, sizeof(d));
    memcpy(d.serial, "T2SERIAL0001", 12);
    d.versionA = version;
    d.maxAnswer = maxAnswer;
    return d;
}

class FakeSlotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::Reset();
        fake::Plug(0x2B4CB006, 1);
        DeviceFilterBlock filter = fake::OpenFilter();
        ASSERT_EQ(0u, DevSlotInit(&filter));
        // count goes in as the room in ids and comes back as the number found.
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        slot_ = ids[0];
        Type2HookInstall(FakeHooks());
        SetVersion(2);
        // Last, so that a test's indexes start at 0 whatever the set-up sent.
        Clear();
    }
    void TearDown() override
    {
        Type2HookInstall(nullptr);
        DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
        EXPECT_EQ(0u, DevSlotFinal());
    }
    void SetVersion(uint8_t version, uint16_t maxAnswer = 4096)
    {
        Type2DevInfo d = DevInfo(version, maxAnswer);
        // A failed ASSERT leaves this method only; the caller goes on.
        ASSERT_EQ(0u, DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, &d, sizeof(d)));
    }
    void Clear()
    {
        fake::world().sent.clear();
        fake::world().answers.clear();
        // Cleared together with sent, or an old index would mark a new command as secure.
        SecureSends().clear();
    }
    void Script(std::initializer_list<fake::Answer> answers) { fake::world().answers = answers; }
    const std::vector<Bytes> &Sent() { return fake::world().sent; }
    // "S" or "P" for every command sent, in order.
    std::string Paths()
    {
        std::string p;
        // With three commands sent and index 1 in the set, the result is "PSP".
        for (size_t i = 0; i < Sent().size(); ++i)
            p += SecureSends().count(i) ? 'S' : 'P';
        return p;
    }

    uint32_t slot_ = 0;
};

} // namespace t2
