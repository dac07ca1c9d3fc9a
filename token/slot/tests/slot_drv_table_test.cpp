// Binding a token type to its driver table through the product hook block,
// the recording driver behind it, and the driver's attribute record.
#include "kvslot.h"
#include "recording_driver.h"
#include "transport/devslot.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A caller table as raw words, so partial copies can be inspected.
struct RawTable {
    // Word 0 holds the size and version words; the pointer for operation n is word n, at byte 8 *
    // n.
    uint64_t words[KV_DRV_TABLE_SIZE / 8];
    BlkDrvFunTag *table() { return reinterpret_cast<BlkDrvFunTag *>(words); }
    void *place(uint32_t n) { return reinterpret_cast<void *>(words[n]); }
};

// Fills the whole record with 0xCC before setting the two header words, so each place the builder
// does not write can be recognised afterwards.
RawTable CallerTable(uint32_t size, uint32_t version)
{
    RawTable t;
    std::memset(t.words, 0xCC, sizeof(t.words));
    t.table()->u4Size = size;
    t.table()->u4Version = version;
    return t;
}

class SlotDrvTable : public ::testing::Test {
protected:
    // The recording driver's calls, scripted results and slot state are reached through free
    // functions and shared by all tests, so they are cleared on both sides of each one.
    void SetUp() override { recdrv::Reset(); }
    void TearDown() override { recdrv::Reset(); }
};

TEST_F(SlotDrvTable, BuildsTablesByTypeAndCallerSize)
{
    const struct {
        const char *what;
        uint32_t type;
        uint32_t size;
        KvResult fill;
        KvResult rc;
        // A place counts only if all its 8 bytes fit, so the number is size / 8 - 1: 64 gives 7,
        // and 1023 gives 127 - 1 = 126. Sizes below 16 have no room for even one place and are
        // refused; above 1024 the count stays at 127.
        uint32_t places; // whole places received
    } cases[] = {
        {"type 1, whole table", 1, 1024, KV_OK, KV_OK, 127},
        {"type 2, whole table", 2, 1024, KV_OK, KV_OK, 127},
        {"larger caller record", 1, 1040, KV_OK, KV_OK, 127},
        {"type 3", 3, 1024, KV_OK, KV_ERR_SLOT_PARAM, 0},
        {"type 0", 0, 1024, KV_OK, KV_ERR_SLOT_PARAM, 0},
        {"type 4", 4, 1024, KV_OK, KV_ERR_SLOT_PARAM, 0},
        {"type 5", 5, 1024, KV_OK, KV_ERR_SLOT_PARAM, 0},
        {"type 6", 6, 1024, KV_OK, KV_ERR_SLOT_PARAM, 0},
        {"size word 8", 1, 8, KV_OK, KV_ERR_SLOT_PARAM, 0},
        {"size word 8, type 3", 3, 8, KV_OK, KV_ERR_SLOT_PARAM, 0},
        {"size word 15", 2, 15, KV_OK, KV_ERR_SLOT_PARAM, 0},
        {"size word 16", 1, 16, KV_OK, KV_OK, 1},
        {"size word 20", 1, 20, KV_OK, KV_OK, 1},
        {"size word 64", 2, 64, KV_OK, KV_OK, 7},
        {"size word 1023", 1, 1023, KV_OK, KV_OK, 126},
        {"filler fails", 1, 1024, 0xE0601234u, 0xE0601234u, 0},
    };
    for (const auto &c : cases) {
        // Set for each row, because the fill result stays in force until it is changed.
        recdrv::SetFillResult(c.fill);
        RawTable t = CallerTable(c.size, 0x12345678);
        // Room for the larger caller record.
        uint64_t big[1040 / 8 + 1];
        BlkDrvFunTag *target = t.table();
        if (c.size > 1024) {
            std::memset(big, 0xCC, sizeof(big));
            target = reinterpret_cast<BlkDrvFunTag *>(big);
            target->u4Size = c.size;
        }
        EXPECT_EQ(SlotBuildDrvTable(c.type, target), c.rc) << c.what;
        // A refusal must leave the record as it was, size word included. The failing rows all have
        // sizes up to 1024, so their target is t and its first place can be checked directly.
        if (c.rc != KV_OK) {
            EXPECT_EQ(target->u4Size, c.size) << c.what;
            EXPECT_EQ(t.words[1], 0xCCCCCCCCCCCCCCCCull) << c.what << ": table touched";
            continue;
        }
        uint64_t *words = c.size > 1024 ? big : t.words;
        bool whole = c.size >= 1024;
        // A larger caller gets the size cut to 1024 and the builder's version. A shorter one keeps
        // both of its own header words, so its version word does not tell which table it received.
        EXPECT_EQ(target->u4Size, whole ? 1024u : c.size) << c.what;
        EXPECT_EQ(target->u4Version, whole ? DRV_TABLE_VERSION : 0x12345678u) << c.what;
        for (uint32_t n = 1; n <= KV_DRV_OPERATION_COUNT; ++n) {
            void *expected = n <= c.places ? recdrv::Operation(n) : nullptr;
            // Separates places that do not fit whole. For size 20, place 2 covers bytes 16 to 23
            // and is cut by the end, so it is left to the tail check below; place 3 starts at 24
            // and must still hold the 0xCC filler.
            if (n * 8 + 8 > c.size && !whole) {
                // Past the caller's record: untouched.
                if (n * 8 >= c.size) {
                    EXPECT_EQ(words[n], 0xCCCCCCCCCCCCCCCCull) << c.what << " place " << n;
                }
                continue;
            }
            EXPECT_EQ(reinterpret_cast<void *>(words[n]), expected) << c.what << " place " << n;
        }
        if (c.size == 20) {
            uint32_t tail;
            std::memcpy(&tail, reinterpret_cast<uint8_t *>(words) + 16, 4);
            EXPECT_EQ(tail, 0u) << "the half place is zero, not half a pointer";
        }
    }
    EXPECT_EQ(SlotBuildDrvTable(1, nullptr), KV_ERR_SLOT_PARAM);
}

TEST_F(SlotDrvTable, PlacesFollowTheOperationList)
{
    BlkDrvFunTag table;
    // The size word is read as input and must be set before the call; the version word may stay
    // unset, since a whole record has it overwritten.
    table.u4Size = sizeof(table);
    ASSERT_EQ(SlotBuildDrvTable(1, &table), KV_OK);
    EXPECT_EQ(reinterpret_cast<void *>(table.DrvOpen), recdrv::Operation(1));
    EXPECT_EQ(reinterpret_cast<void *>(table.DrvSKeyCreateHandle), recdrv::Operation(95));
    EXPECT_EQ(reinterpret_cast<void *>(table.DrvGetDevParam), recdrv::Operation(127));
    // Operation 106 must sit at byte 848. Adding or removing a member before it would shift this
    // offset and send callers to the wrong function.
    EXPECT_EQ(offsetof(BlkDrvFunTag, DrvObjectFilter), 8u * 106);
}

TEST_F(SlotDrvTable, RecordingDriverRecordsAndAnswers)
{
    BlkDrvFunTag table;
    table.u4Size = sizeof(table);
    ASSERT_EQ(SlotBuildDrvTable(2, &table), KV_OK);

    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(table.DrvSetDevParam(3, 9, data, sizeof(data), 77), KV_OK);
    // Results are scripted by operation number, here 13 for DrvGenRandom, and the scripted value
    // is returned to the caller as it stands.
    recdrv::SetResult(13, 0xE0603001);
    uint8_t out[8];
    EXPECT_EQ(table.DrvGenRandom(3, out, sizeof(out)), 0xE0603001u);
    recdrv::State(3).pins[1].triesLeft = 4;
    // The hook answers from the slot's state, so the 4 tries set above come back through the
    // table, while maxTries shows the state's preset 10.
    recdrv::OnDrvGetPinInfo([](uint32_t slot, uint32_t, uint32_t pinType, uint32_t *maxTries, uint32_t *left,
                               uint32_t *isDefault) {
        const recdrv::PinState &pin = recdrv::State(slot).pins[pinType];
        *maxTries = pin.maxTries;
        *left = pin.triesLeft;
        *isDefault = pin.isDefault;
        return KvResult(KV_OK);
    });
    uint32_t maxTries = 0, left = 0, isDefault = 9;
    EXPECT_EQ(table.DrvGetPinInfo(3, 1, 1, &maxTries, &left, &isDefault), KV_OK);
    EXPECT_EQ(left, 4u);
    EXPECT_EQ(maxTries, 10u);

    std::vector<recdrv::Call> calls = recdrv::Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, 126u);
    // Arguments are recorded as 64-bit words in call order. A pointer is kept as its address, not
    // as the data behind it, so the buffer must still be alive if a test wants to look at the
    // contents.
    EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{3, 9, uint64_t(uintptr_t(data)), 4, 77}));
    EXPECT_EQ(calls[1].op, 13u);
    EXPECT_EQ(calls[2].op, 76u);
    EXPECT_EQ(recdrv::CallsOf(76).size(), 1u);
}

TEST_F(SlotDrvTable, RecordingDriverServesSlotState)
{
    BlkDrvFunTag table;
    table.u4Size = sizeof(table);
    ASSERT_EQ(SlotBuildDrvTable(1, &table), KV_OK);

    uint32_t a = 9, b = 9, found = 9;
    ASSERT_EQ(table.DrvCntCreate(1, 0, "first", &a), KV_OK);
    ASSERT_EQ(table.DrvCntCreate(1, 0, "second", &b), KV_OK);
    EXPECT_EQ(table.DrvCntFind(1, 0, "second", &found), KV_OK);
    EXPECT_EQ(found, b);
    EXPECT_EQ(table.DrvCntFind(2, 0, "second", &found), KV_ERR_NOT_FOUND) << "slots keep their own state";
    EXPECT_EQ(table.DrvCntDelete(1, 0, a, 0), KV_OK);
    // The count goes in as the room in the array and comes out as the number of indexes written.
    // With room for 0 and one container left, the second call is refused.
    uint32_t indexes[4], count = 4;
    EXPECT_EQ(table.DrvCntList(1, 0, indexes, &count), KV_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(indexes[0], b);
    count = 0;
    EXPECT_EQ(table.DrvCntList(1, 0, indexes, &count), KV_ERR_BUFFER_TOO_SMALL);

    const uint8_t data[] = {1, 2, 3, 4, 5};
    // Writing 5 bytes at offset 2 makes a file of 7 bytes whose first two read as zero.
    EXPECT_EQ(table.DrvFileWrite(1, 0, 7, data, 2, sizeof(data)), KV_OK);
    uint8_t back[7] = {};
    EXPECT_EQ(table.DrvFileRead(1, 0, 7, back, 0, sizeof(back)), KV_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 7), (std::vector<uint8_t>{0, 0, 1, 2, 3, 4, 5}));
    // Offset 3 plus 5 bytes ends at 8, one past the file's end, and the read is refused rather
    // than shortened.
    EXPECT_EQ(table.DrvFileRead(1, 0, 7, back, 3, 5), KV_ERR_DATA_LENGTH);
    EXPECT_EQ(table.DrvFileRead(1, 0, 8, back, 0, 1), KV_ERR_NOT_FOUND);

    // A scripted failure wins over the state.
    recdrv::SetResult(46, 0xE060310Bu);
    EXPECT_EQ(table.DrvCntCreate(1, 0, "third", &a), 0xE060310Bu);
    // The list above found one live container and the create just failed, yet the size is 2: a
    // deleted container's entry still counts here, so this is not the number of live ones.
    EXPECT_EQ(recdrv::State(1).containers.size(), 2u);
}

TEST_F(SlotDrvTable, DriverAttributeRecordIsTheSlotProperty)
{
    void *record = nullptr;
    EXPECT_EQ(SlotGetDrvAttr(2, &record), KV_ERR_DEV_PARAM);
    const uint8_t attr[16] = {0xA1, 0xA2, 0xA3};
    ASSERT_EQ(DevSlotSetProp(2, KV_SLOT_PROP_DRV_ATTR, attr, sizeof(attr)), KV_OK);
    ASSERT_EQ(SlotGetDrvAttr(2, &record), KV_OK);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::memcmp(record, attr, sizeof(attr)), 0);
    EXPECT_EQ(SlotGetDrvAttr(0, &record), KV_ERR_DEV_BAD_SLOT);
    // The property belongs to the device slot and the fixture resets only the recording driver.
    // Left in place, it would break the first check of this test when it is repeated in the same
    // process.
    DevSlotSetProp(2, KV_SLOT_PROP_DRV_ATTR, nullptr, 0);
}

} // namespace
