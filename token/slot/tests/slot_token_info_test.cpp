// Token information and parameters, the identifiers of the device
// information record, the display settings and the object handles, on the
// virtual token with the recording driver behind the Slot layer.
#include "slot_vtoken_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace slottest;

// Runs Slot calls against one attached virtual token and checks three things: the returned code,
// the output and what reached the driver. Attach comes first in each test, because it installs the
// open hook before the slot is started and hands back the slot id that later calls use. Tests then
// script driver answers through recdrv hooks, many of which write into locals of the test, and
// read logged calls back by op number. An empty log for an op shows that the refusal came before
// that driver call.
class SlotTokenInfo : public SlotVtokenTest {
protected:
    // Attaches one token of the type; DrvOpen fills the device information.
    uint32_t Attach(uint32_t type, const BlkSlotDevInfoTag &devInfo = {})
    {
        // The hook has to be in place before StartWithOneSlot, which leads to the open that fills
        // the record. devInfo is captured by value because the parameter may be bound to a default
        // temporary that is gone once the call to Attach ends.
        recdrv::OnDrvOpen([devInfo](uint32_t slot, uint8_t *identity, uint8_t *out) {
            ReportTokenType(slot, identity);
            memcpy(out, &devInfo, sizeof(devInfo));
            return KvResult(KV_OK);
        });
        // Only type 1 picks Type1Token; any other number falls to Token, so the callers pass 2 for
        // the second kind.
        type == 1 ? Type1Token() : Token();
        return StartWithOneSlot();
    }
};

TEST_F(SlotTokenInfo, ParametersByIdOnBothTokenTypes)
{
    uint32_t slot = Attach(2);
    ASSERT_NE(0u, slot);
    uint8_t buffer[600];
    // 511 is one byte below the 512 that the successful read reports. Slot 99 is not attached, yet
    // the answer is the short-buffer code, so the length is judged before the slot.
    uint32_t len = 511;
    EXPECT_EQ(KV_ERR_SLOT_SHORT_BUFFER, SlotGetParamEx(99, kSlotParamDevCaps, buffer, &len, 0));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetParamEx(slot, kSlotParamDevCaps, buffer, nullptr, 0));
    // The driver writes 32 bytes while the caller is told 512. Byte 31 is the last one from the
    // driver and byte 32 must read as zero, so the Slot layer has to clear the remainder itself.
    recdrv::OnDrvGetDevCaps([](uint32_t, void *caps) {
        memset(caps, 0x5A, 32);
        return KvResult(KV_OK);
    });
    len = sizeof(buffer);
    ASSERT_EQ(KV_OK, SlotGetParamEx(slot, kSlotParamDevCaps, buffer, &len, 0));
    EXPECT_EQ(512u, len);
    EXPECT_EQ(0x5A, buffer[31]);
    EXPECT_EQ(0, buffer[32]);

    len = sizeof(buffer);
    // The instance id takes no extra argument: a last parameter of 1 is refused, while the same
    // request with 0 passes below. The unknown id 13 gets the same code.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetParamEx(slot, kSlotParamInstanceId, buffer, &len, 1));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetParamEx(slot, 13, buffer, &len, 0));
    ASSERT_EQ(KV_OK, SlotGetParamEx(slot, kSlotParamInstanceId, buffer, &len, 0));
    ASSERT_EQ(8u, len);
    // Every byte is checked, not just the whole value, so an identifier with a single zero byte in
    // it fails the test.
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_NE(0, buffer[i]) << i;

    // Four different bytes make the byte order visible. Read as little-endian they give
    // 0x04030201, the value expected in the driver call; a swapped order would give 0x01020304.
    const uint8_t word[4] = {1, 2, 3, 4};
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSetParamEx(slot, kSlotParamExtWord, word, 3, 0));
    ASSERT_EQ(KV_OK, SlotSetParamEx(slot, kSlotParamExtWord, word, 4, 0));
    // One logged call after two attempts shows that the 3-byte value was stopped before the
    // driver.
    ASSERT_EQ(1u, recdrv::CallsOf(114).size());
    EXPECT_EQ(0x04030201u, recdrv::CallsOf(114)[0].args[1]);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSetParamEx(slot, kSlotParamExtData, nullptr, 4, 0));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSetParamEx(slot, 99, word, 4, 0));

    // Id 10: application index and the handle's upper half lead the data.
    std::vector<uint8_t> seen;
    uint32_t seenParam = 0, seenArg = 0;
    // Copies the bytes during the call rather than keeping the pointer, since nothing here
    // promises that the buffer outlives it. The three locals are captured by reference, so they
    // must live as long as the hook can run.
    recdrv::OnDrvSetDevParam(
        [&](uint32_t, uint32_t param, const uint8_t *data, uint32_t dataLen, uint32_t arg) {
            seen.assign(data, data + dataLen);
            seenParam = param;
            seenArg = arg;
            return KvResult(KV_OK);
        });
    // Shifts bind tighter than the bitwise or, so this is slot + 0x300 + 0x50000: the slot in the
    // low byte, application 3 above it and 5 in the upper half.
    uint32_t handle = slot | 3u << 8 | 0x0005u << 16;
    ASSERT_EQ(KV_OK, SlotSetParamEx(handle, kSlotParamDev10, "ab", 2, 77));
    // Two little-endian 32-bit words, 3 and 5, stand before the caller's two bytes, so the driver
    // sees 4 + 4 + 2 = 10 bytes although the caller passed a length of 2.
    const std::vector<uint8_t> expected = {3, 0, 0, 0, 5, 0, 0, 0, 'a', 'b'};
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(10u, seenParam);
    EXPECT_EQ(77u, seenArg);
    // Unlike id 10, id 9 is refused on a handle that carries an application index. The bare slot
    // passes, and the driver then sees 9 as the parameter.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSetParamEx(slot | 1u << 8, kSlotParamDev9, "ab", 2, 0));
    ASSERT_EQ(KV_OK, SlotSetParamEx(slot, kSlotParamDev9, "ab", 2, 0));
    EXPECT_EQ(9u, seenParam);
}

// The extension parameters depend on the token type, while the change notice and the login reset
// also work on type 1. The second half keeps the type check from spreading to those two.
TEST_F(SlotTokenInfo, ExtensionDataNeedsAType2Token)
{
    uint32_t slot = Attach(1);
    ASSERT_NE(0u, slot);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The slot and the data pointer are good, so the token type is what gets the request refused.
    // The three empty logs that follow show that the refusal comes before the driver.
    for (uint32_t id : {kSlotParamExtWord, kSlotParamClearExtData, kSlotParamExtData})
        EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED, SlotSetParamEx(slot, id, data, sizeof(data), 0)) << id;
    EXPECT_TRUE(recdrv::CallsOf(114).empty());
    EXPECT_TRUE(recdrv::CallsOf(115).empty());
    EXPECT_TRUE(recdrv::CallsOf(116).empty());
    ASSERT_EQ(KV_OK, SlotSetParamEx(slot, kSlotParamNotifyChange, nullptr, 0, 0));
    ASSERT_EQ(1u, recdrv::CallsOf(5).size());
    EXPECT_EQ(0x10u, recdrv::CallsOf(5)[0].args[1]);
    // One request becomes two driver calls. Application 2 from the handle is the second argument,
    // and the third is 1 in the first call and 6 in the second, so the order is part of what is
    // checked.
    ASSERT_EQ(KV_OK, SlotSetParamEx(slot | 2u << 8, kSlotParamResetLogin, nullptr, 0, 0));
    auto resets = recdrv::CallsOf(77);
    ASSERT_EQ(2u, resets.size());
    EXPECT_EQ(2u, resets[0].args[1]);
    EXPECT_EQ(1u, resets[0].args[2]);
    EXPECT_EQ(6u, resets[1].args[2]);
}

TEST_F(SlotTokenInfo, FontCommandsAndWarningText)
{
    uint32_t slot = Attach(1);
    ASSERT_NE(0u, slot);
    std::vector<std::vector<uint8_t>> sent;
    uint32_t room = 0;
    recdrv::OnDrvSendApdu(
        [&](uint32_t, uint32_t, const uint8_t *apdu, uint32_t len, uint8_t *reply, uint32_t *replyLen) {
            sent.emplace_back(apdu, apdu + len);
            // Remembers how much reply space the Slot layer offered, before the hook overwrites
            // the length with its own count.
            room = *replyLen;
            // A chatty token answers far more than the one byte asked for.
            uint32_t n = *replyLen < 200 ? *replyLen : 200;
            // 0x18 is 24, so the first reply byte is a valid font size. The bytes after it hold
            // the same value, which shows up if more than one byte is read into the result.
            memset(reply, 0x18, n);
            *replyLen = n;
            return KvResult(KV_OK);
        });
    EXPECT_EQ(KV_OK, SlotSetFontType(slot, 16));
    EXPECT_EQ(KV_OK, SlotSetFontType(slot, 24));
    // 16 and 24 are the accepted sizes; the list has the direct neighbours 15, 17 and 23 as well
    // as zero and 32, so a range check in place of an exact match would fail.
    for (uint32_t bad : {0u, 15u, 17u, 23u, 32u})
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSetFontType(slot, bad)) << bad;
    // The commands differ in the last byte, the font size itself: 16 is 0x10 and 24 is 0x18. The
    // byte before it is the data length, 1.
    const std::vector<std::vector<uint8_t>> expected = {{0x80, 0x36, 0x06, 0x00, 0x01, 0x10},
                                                        {0x80, 0x36, 0x06, 0x00, 0x01, 0x18}};
    // The refused sizes were tried before this comparison, so two entries also mean that none of
    // them sent a command.
    EXPECT_EQ(expected, sent);
    sent.clear();
    uint32_t font = 0;
    ASSERT_EQ(KV_OK, SlotGetFontType(slot, &font));
    // Only the first reply byte may count. Taking four of them would give 0x18181818 instead of
    // 24.
    EXPECT_EQ(24u, font);
    // The extra parentheses keep the macro from splitting the braced list at its commas. The read
    // command differs from the write in its fourth byte, 1 instead of 0, and carries no data.
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{{0x80, 0x36, 0x06, 0x01, 0x00}}), sent);
    EXPECT_EQ(256u, room);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetFontType(slot, nullptr));

    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSetWarningMsg(99, ""));
    // Slot 99 does not exist, yet a null text is reported as a parameter error; with a real text
    // the same slot gives the bad-slot code. The text is therefore checked first.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotSetWarningMsg(99, nullptr));
    EXPECT_EQ(KV_ERR_SLOT_BAD_SLOT, SlotSetWarningMsg(99, "text"));
    EXPECT_EQ(KV_OK, SlotSetWarningMsg(slot, "text"));
}

TEST_F(SlotTokenInfo, IdentifiersComeFromTheDeviceRecordBoundedByTheirFields)
{
    BlkSlotDevInfoTag devInfo = {};
    memset(devInfo.au1Serial, 'S', sizeof(devInfo.au1Serial));
    devInfo.u4SerialLen = 1000; // longer than its field
    memset(devInfo.au1DevId, 'D', sizeof(devInfo.au1DevId));
    // The field is full of data but its length says zero. The length decides: the identifier
    // counts as absent and the read is answered as not supported.
    devInfo.u4DevIdLen = 0;
    uint32_t slot = Attach(2, devInfo);
    ASSERT_NE(0u, slot);
    uint8_t out[128];
    uint32_t len = sizeof(out);
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED, SlotGetCfcaId(slot, out, &len));
    // A null output makes this a size query, which succeeds even with a length of 0. The record
    // claims 1000 bytes, and the answer is cut to 32.
    len = 0;
    ASSERT_EQ(KV_OK, SlotGetChipSn(slot, nullptr, &len));
    EXPECT_EQ(32u, len);
    // One byte short of 32. The call fails but still writes the needed length, so a caller can
    // allocate and try again.
    len = 31;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, SlotGetChipSn(slot, out, &len));
    EXPECT_EQ(32u, len);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetChipSn(slot, out, nullptr));

    // Refuses less than 5 bytes of room, so a size query that handed the caller's zero length
    // straight to the driver would fail here.
    recdrv::OnDrvGetMediaId([](uint32_t, uint8_t *out, uint32_t *n) {
        if (*n < 5)
            return KvResult(KV_ERR_BUFFER_TOO_SMALL);
        memcpy(out, "M-123", 5);
        *n = 5;
        return KvResult(KV_OK);
    });
    len = 0;
    ASSERT_EQ(KV_OK, SlotGetMediaId(slot, nullptr, &len));
    EXPECT_EQ(5u, len);
    // The length argument sets the limit: 33 is refused and 32 passes.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotChangeMediaId(slot, "0123456789012345678901234567890123", 33));
    EXPECT_EQ(KV_OK, SlotChangeMediaId(slot, "01234567890123456789012345678901", 32));
}

TEST_F(SlotTokenInfo, DeviceIdentifierIsCutToItsField)
{
    BlkSlotDevInfoTag devInfo = {};
    memset(devInfo.au1DevId, 'D', sizeof(devInfo.au1DevId));
    // The largest 32-bit value would wrap to a small number if anything were added to it, so it
    // tests that the length is limited before it is used in sums. The 128-byte output leaves room
    // for the expected 64.
    devInfo.u4DevIdLen = 0xFFFFFFFF;
    uint32_t slot = Attach(2, devInfo);
    ASSERT_NE(0u, slot);
    uint8_t out[128];
    uint32_t len = sizeof(out);
    ASSERT_EQ(KV_OK, SlotGetCfcaId(slot, out, &len));
    EXPECT_EQ(64u, len);
}

TEST_F(SlotTokenInfo, RecordSizesAndTheFeatureRanges)
{
    uint32_t slot = Attach(2);
    ASSERT_NE(0u, slot);
    recdrv::OnDrvGetTokenInfo([](uint32_t, BlkTokenInfoTag *info) {
        // The type-2 driver fills 588 bytes whatever the size word says.
        uint32_t size = info->u4Size;
        // The fill also overwrites the size word, which is why it is saved first and put back
        // afterwards.
        memset(info, 0x42, sizeof(*info));
        info->u4Size = size;
        info->u4Version = 2;
        return KvResult(KV_OK);
    });
    // Each row gives the size asked for, then the expected result, size word, version and number
    // of filled bytes. 588 is the full record and 392 the short one, which reports version 0. A
    // size between them, 400, is brought down to 392, and 100 is refused with the caller's record
    // left as it was.
    const struct {
        uint32_t size;
        KvResult rc;
        uint32_t outSize, outVersion, filled;
    } cases[] = {
        {588, KV_OK, 588, 2, 588},
        {392, KV_OK, 392, 0, 392},
        {400, KV_OK, 392, 0, 392},
        {100, KV_ERR_SLOT_PARAM, 100, 7, 0},
    };
    for (const auto &c : cases) {
        // The 16 bytes past the record are a guard: together with the 0xEE fill they reveal a
        // write beyond the size the caller gave. As the driver hook fills a whole record, a short
        // request has to go through a separate buffer.
        uint8_t raw[sizeof(BlkTokenInfoTag) + 16];
        memset(raw, 0xEE, sizeof(raw));
        auto *info = reinterpret_cast<BlkTokenInfoTag *>(raw);
        info->u4Size = c.size;
        info->u4Version = 7;
        EXPECT_EQ(c.rc, SlotGetTokenInfo(slot, info)) << c.size;
        EXPECT_EQ(c.outSize, info->u4Size) << c.size;
        EXPECT_EQ(c.outVersion, info->u4Version) << c.size;
        // Starts at 8 because the size and version words were compared on their own. For size 392,
        // bytes 8 to 391 must be 0x42 and the rest, guard included, still 0xEE.
        for (uint32_t i = 8; i < sizeof(raw); ++i)
            if (raw[i] != (i < c.filled ? 0x42 : 0xEE)) {
                // Reports the first wrong byte and leaves the loop, so one overrun does not flood
                // the output, and the other sizes still run.
                ADD_FAILURE() << "size " << c.size << ": byte " << i;
                break;
            }
    }
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetTokenInfo(slot, nullptr));

    uint8_t attr[312];
    // Each byte holds its own offset modulo 256, so a group copied from the wrong place shows.
    // Offset 268, for example, holds 12.
    for (uint32_t i = 0; i < sizeof(attr); ++i)
        attr[i] = uint8_t(i);
    ASSERT_EQ(KV_OK, DevSlotSetProp(slot, KV_SLOT_PROP_DRV_ATTR, attr, sizeof(attr)));
    for (uint32_t want : {0u, 1u}) {
        BlkCosFeaturesTag f;
        // The fill marks fields that the call leaves alone, and it must come before the flag is
        // set or it would overwrite it. 0xEE differs from the source bytes at 128 and 268, which
        // hold 128 and 12.
        memset(&f, 0xEE, sizeof(f));
        f.u4WantExtension = want;
        ASSERT_EQ(KV_OK, SlotGetCosFeatures(slot, &f));
        EXPECT_EQ(0, memcmp(f.au1Groups12, attr, 128));
        EXPECT_EQ(0, memcmp(f.au1Group4, attr + 192, 72));
        EXPECT_EQ(0, memcmp(&f.u4Word264, attr + 264, 4));
        // Offsets 128 to 191 and byte 268 are copied only on request; without the flag they must
        // keep the 0xEE fill. The other ranges are filled in both runs.
        if (want) {
            EXPECT_EQ(0, memcmp(f.au1Group3, attr + 128, 64));
            EXPECT_EQ(attr[268], f.u1Byte268);
        } else {
            EXPECT_EQ(0xEE, f.au1Group3[0]);
            EXPECT_EQ(0xEE, f.u1Byte268);
        }
    }
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotGetCosFeatures(slot, nullptr));
}

TEST_F(SlotTokenInfo, ObjectHandlesOnType2Tokens)
{
    uint32_t slot = Attach(2);
    ASSERT_NE(0u, slot);
    uint32_t obj = 0;
    ASSERT_EQ(KV_OK, SlotObjectGetHandle(slot | 3u << 8, KV_SLOT_OBJ_CLASS_TOKEN, 0x12, &obj));
    // Application 3 moves from bit 8 of the slot handle to bit 20 of the object handle: 0x90000000
    // + 0x300000 + 0x12 = 0x90300012.
    EXPECT_EQ(0x90000000u | 3u << 20 | 0x12u, obj);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectGetHandle(slot, 1, 0x12, &obj));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectGetHandle(slot, KV_SLOT_OBJ_CLASS_TOKEN, 0x12, nullptr));
    // The first row takes apart the handle built above: the number keeps the application bits,
    // 0x300012, and the application comes back as 0x300. In the next two rows the number is the
    // whole handle and no application is found. The last one has a leading digit that is refused.
    const struct {
        uint32_t handle;
        KvResult rc;
        uint32_t cls, number, app;
    } cases[] = {
        {0x90000000u | 3u << 20 | 0x12u, KV_OK, KV_SLOT_OBJ_CLASS_TOKEN, 3u << 20 | 0x12u, 3u << 8},
        {0x40010005u, KV_OK, 0x8004u, 0x40010005u, 0},
        {0x30000007u, KV_OK, 3u, 0x30000007u, 0},
        {0xA0000001u, KV_ERR_SLOT_PARAM, 0, 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t cls = 0, number = 0, app = 0;
        EXPECT_EQ(c.rc, SlotObjectParseHandle(slot, c.handle, &cls, &number, &app)) << std::hex << c.handle;
        // Outputs are not compared after a refusal, so the zeros in that row carry no expectation.
        if (c.rc != KV_OK)
            continue;
        EXPECT_EQ(c.cls, cls) << std::hex << c.handle;
        EXPECT_EQ(c.number, number) << std::hex << c.handle;
        // The returned application is a usable slot handle, so the slot id is added to the table's
        // value, which cannot know it beforehand.
        EXPECT_EQ(c.app | slot, app) << std::hex << c.handle;
    }
}

// The arguments are of the kind that type-2 tokens accept, which leaves the token type as the
// reason for the refusal.
TEST_F(SlotTokenInfo, ObjectHandlesAreRefusedOnType1Tokens)
{
    uint32_t slot = Attach(1);
    ASSERT_NE(0u, slot);
    uint32_t obj = 0, cls, number, app;
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED, SlotObjectGetHandle(slot, KV_SLOT_OBJ_CLASS_TOKEN, 1, &obj));
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED, SlotObjectParseHandle(slot, 0x90000001u, &cls, &number, &app));
}

TEST_F(SlotTokenInfo, BadSlotIdsAndNullOutputs)
{
    uint32_t slot = Attach(1);
    ASSERT_NE(0u, slot);
    uint32_t word = 0, len = 16, ids[256];
    uint8_t buffer[16];
    BlkTokenInfoTag info = {};
    info.u4Size = KV_TOKEN_INFO_SIZE;
    BlkSlotInfoTag slotInfo;
    BlkCosFeaturesTag features = {};
    uint16_t protect[8];
    // Wraps 13 functions behind one signature that takes the slot id, so each can be run with the
    // same four bad ids. The name is kept beside it because a failure in the loop could not
    // otherwise be traced to a function.
    const std::vector<std::pair<const char *, std::function<KvResult(uint32_t)>>> calls = {
        {"SlotGetInfo", [&](uint32_t s) { return SlotGetInfo(s, &slotInfo); }},
        {"SlotGetTokenInfo", [&](uint32_t s) { return SlotGetTokenInfo(s, &info); }},
        {"SlotGetEvent", [&](uint32_t s) { return SlotGetEvent(s, &word); }},
        {"SlotLockTimeout", [&](uint32_t s) { return SlotLockTimeout(s, 10); }},
        {"SlotGetParamEx",
         [&](uint32_t s) { return SlotGetParamEx(s, kSlotParamInstanceId, buffer, &len, 0); }},
        {"SlotGetMediaId", [&](uint32_t s) { return SlotGetMediaId(s, buffer, &len); }},
        {"SlotGetChipSn", [&](uint32_t s) { return SlotGetChipSn(s, buffer, &len); }},
        {"SlotGetLangIdList", [&](uint32_t s) { return SlotGetLangIdList(s, ids, &len); }},
        {"SlotGetCharSet", [&](uint32_t s) { return SlotGetCharSet(s, &word); }},
        {"SlotSetLangId", [&](uint32_t s) { return SlotSetLangId(s, 1); }},
        {"SlotGetCosFeatures", [&](uint32_t s) { return SlotGetCosFeatures(s, &features); }},
        {"SlotGetProtectKeyInfo", [&](uint32_t s) { return SlotGetProtectKeyInfo(s, protect); }},
        {"SlotSetFontType", [&](uint32_t s) { return SlotSetFontType(s, 16); }},
    };
    for (const auto &call : calls)
        for (uint32_t bad : {0u, 33u, 0xFFFFFFFFu, slot + 1})
            EXPECT_EQ(KV_ERR_SLOT_BAD_SLOT, call.second(bad)) << call.first << " slot " << bad;

    // These calls run while the table is being built, with the good slot, so the loop below merely
    // compares stored results.
    const std::vector<std::pair<const char *, KvResult>> nulls = {
        {"SlotGetLangId", SlotGetLangId(slot, nullptr)},
        {"SlotGetCharSet", SlotGetCharSet(slot, nullptr)},
        {"SlotGetLangIdList", SlotGetLangIdList(slot, ids, nullptr)},
        {"SlotGetCharSetList", SlotGetCharSetList(slot, ids, nullptr)},
        {"SlotGetProtectKeyInfo", SlotGetProtectKeyInfo(slot, nullptr)},
        {"SlotUpdateProtectKey", SlotUpdateProtectKey(slot, nullptr)},
        {"SlotGetParam", SlotGetParam(slot, nullptr)},
        {"SlotSetParam", SlotSetParam(slot, nullptr)},
        {"SlotGetMediaId", SlotGetMediaId(slot, buffer, nullptr)},
        {"SlotChangeMediaId", SlotChangeMediaId(slot, nullptr, 1)},
    };
    for (const auto &n : nulls)
        EXPECT_EQ(KV_ERR_SLOT_PARAM, n.second) << n.first;

    // A driver that claims more ids than the room it was given.
    recdrv::OnDrvGetLangIdList([](uint32_t, uint32_t *list, uint32_t *count) {
        // Writes no more than the room it was given and lies only in the count, so the test stays
        // within memory while still checking how the count is handled.
        for (uint32_t i = 0; i < *count; ++i)
            list[i] = i;
        *count = 100000;
        return KvResult(KV_OK);
    });
    // With a null list and a length of 0 the hook still needs somewhere to write, and its claim of
    // 100000 must come back as 256.
    len = 0;
    ASSERT_EQ(KV_OK, SlotGetLangIdList(slot, nullptr, &len));
    EXPECT_EQ(256u, len);
}

} // namespace
