// The virtual token's type-1 card in process behind a made-up transport; the
// independent reader of the volume on its card files comes with it.
#pragma once

#include "kv_build_settings.h"
#include "kvtype1.h"
#include "model/type1_card.h"
#include "transport_slot_fake.h"
#include "type1_volume_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace t1v {

using Bytes = std::vector<uint8_t>;

// State shared by the transport and the tests. It sits outside the fixture because CardTransmit is
// a plain function that gets no fixture pointer it uses.
struct Wire {
    vt::Type1Card *card = nullptr;
    // Every command goes in here before it is run or refused, so the counts of a test cover
    // refused commands too.
    std::vector<Bytes> sent;
    // When set and true for a command, the card answers failStatus without running it.
    std::function<bool(const Bytes &)> fail;
    // The form CardTransmit gives a card status: 0xE0610000 with the status word in the low half,
    // here 0x6A80.
    KvResult failStatus = 0xE0616A80u; // the status a failed command answers
};

inline Wire &wire()
{
    // One static for the whole test program. SetUp has to reset it, or the commands and the fail
    // rule of the previous test would still be there.
    static Wire w;
    return w;
}

// Stands in for the transport's send: records the command, lets the test refuse it, then runs it
// on the card in process. ioLen carries the room in response on entry and the reply's length on
// success.
inline KvResult CardTransmit(void *, uint32_t, const uint8_t *command, uint32_t len, uint8_t *response,
                             uint32_t *ioLen)
{
    wire().sent.emplace_back(command, command + len);
    if (wire().fail && wire().fail(wire().sent.back()))
        return wire().failStatus;
    vt::CardReply r = wire().card->Process(Bytes(command, command + len));
    // The card has already run the command here, so this answer says nothing about whether the
    // card changed.
    if (r.data.size() > *ioLen)
        return KV_ERR_BUFFER_TOO_SMALL;
    // An empty reply skips the copy, so response is not touched for a command that answers with a
    // status alone.
    if (!r.data.empty())
        memcpy(response, r.data.data(), r.data.size());
    *ioLen = (uint32_t)r.data.size();
    // Status 0x9000 becomes 0; another one keeps its value in the low half, so 0x6A80 arrives as
    // 0xE0616A80.
    return r.sw == 0x9000 ? 0 : 0xE0610000u | r.sw;
}

// Takes the fake transport's operations and swaps the sending one, so that finding and opening the
// device stay with the fake.
inline KvResult CardProvider(uint32_t type, TransportOps *ops)
{
    KvResult rc = fake::Provider(type, ops);
    // Has to follow the call above, or whatever the fake put into this entry would replace
    // CardTransmit.
    ops->Transmit = CardTransmit;
    return rc;
}

// Hook entry 1 sends plain: the card answers both paths alike.
inline KvResult PlainSecure(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *reply,
                            uint32_t *replyLen)
{
    // Going through the slot layer again gives these commands the same route as the plain ones.
    return DevSlotTransmit(slot, kTransmitPlain, apdu, len, reply, replyLen);
}

// ---- Fixture -----------------------------------------------------------------------
class VolumeCardTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // Drops the log, the fail rule and the card pointer of the previous test, whose card_ died
        // with its fixture.
        wire() = Wire();
        wire().card = &card_;
        // A serial of this process: the shared cache is named after it.
        char serial[17];
        // Two digits, eight for the process, two for the test and four fixed ones make 16
        // characters plus the end mark. Process 0x1234 in its first test gives 2000001234000001.
        // The sequence is cut to one byte, so it repeats after 256 tests.
        snprintf(serial, sizeof(serial), "20%08X%02X%04X", (unsigned)getpid(), Sequence()++ & 0xFF, 0x0001);
        serial_ = serial;
        ASSERT_EQ("ok", card_.Control("set", {{"serial", serial_},
                                              {"user_pin", "12345678"},
                                              {"so_pin", "Admin1234"},
                                              {"pins_reset", "1"}}));
        ASSERT_EQ("ok", card_.Control("fixture", {{"name", "formatted"}}));
        fake::Reset();
        // Set before DevSlotInit, so that the slot layer starts out with the card's transport.
        DevSlotSetOpsProvider(CardProvider);
        fake::Plug((uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xD022u, 1);
        DeviceFilterBlock filter = fake::OpenFilter();
        ASSERT_EQ(0u, DevSlotInit(&filter));
        // count goes in as the room in ids and comes back as the number of slots found, which must
        // be the single one plugged in above.
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        slot_ = ids[0];
        // Works on a copy, so the default hook block keeps its own entry for the other tests.
        hooks_ = g_blkType1Hook;
        hooks_.Type1HookTransmit = PlainSecure;
        Type1SetHookBlock(&hooks_);
    }
    void TearDown() override
    {
        // The slot is released while the hooks and the provider are still in place. The global
        // settings go back to their defaults after it, since the next fixture shares them.
        ZuzEvaroRelease(slot_);
        Type1SetHookBlock(nullptr);
        FatSetSelectFunction(nullptr);
        DrvStampSetClock(nullptr);
        // EXPECT, not ASSERT: a failure must not skip the line that takes the provider out.
        // DevSlotFinal itself still runs with the provider set.
        EXPECT_EQ(0u, DevSlotFinal());
        DevSlotSetOpsProvider(nullptr);
    }
    // Returns a reference so that SetUp can step it. The static outlives the fixture, which is
    // made anew for each test.
    static uint32_t &Sequence()
    {
        static uint32_t n = 0;
        return n;
    }

    // Opens the slot and fetches the mounted context. A failed ASSERT leaves this helper but not
    // the test, and ctx_ then keeps its old value. After a release and a new open, ctx_ has to be
    // fetched again.
    void Open()
    {
        ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
        ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));
    }
    // Sends the PIN that SetUp gave the card. The tests here call it before they create files in
    // area 2 or write a key file.
    void Login()
    {
        Bytes form = card_.PinForm("12345678");
        ASSERT_EQ(0u, FatAuthSend(slot_, 1, form.data(), 16));
    }
    // These hand out the card's own file bytes. A write through them changes the card without a
    // command, so the driver's image does not learn of it.
    Bytes &Primary() { return *card_.Ef(KV_TYPE1_PRIMARY_FILE_ID); }
    Bytes &Area2() { return *card_.Ef(0x1000); }
    Bytes &Certs() { return *card_.Ef(0x5555); }
    // Parsed afresh from the card's bytes on each call and without the driver, so it can disagree
    // with the driver's image.
    VolFiles CardFiles() { return ReadVolume(Primary(), Area2()); }
    const std::vector<Bytes> &Sent() { return wire().sent; }
    void ClearSent() { wire().sent.clear(); }
    size_t Count(uint8_t cla, uint8_t ins)
    {
        size_t n = 0;
        // The size test comes first because c[0] and c[1] need two bytes. The comparison adds 1 or
        // 0.
        for (const Bytes &c : Sent())
            n += c.size() >= 2 && c[0] == cla && c[1] == ins;
        return n;
    }
    // 0xB0, 0xD6 and 0xA4 are the ISO 7816-4 codes for read binary, update binary and select. The
    // class byte matters as well: selects go out with 0x00, reads and writes of the volume with
    // 0x80.
    size_t Reads() { return Count(0x80, 0xB0); }
    size_t Writes() { return Count(0x80, 0xD6); }
    size_t Selects() { return Count(0x00, 0xA4); }
    BlkZuzEvaroCacheTag *Cache() { return ZuzEvaroCache(ctx_); }

    // The shared image equals the card: header, tables and every loaded block.
    void ExpectImageEqualsCard()
    {
        const Bytes &p = Primary();
        // Offsets follow the geometry of the mounted volume. For the formatted card the bitmap is
        // at 481, its backup at 545, the table at 609 and block 0 at 1633.
        const BlkT1VolGeomTag &g = ctx_->blkGeom;
        EXPECT_EQ(0, memcmp(ctx_->pu1Header, p.data(), 225)) << "header";
        EXPECT_EQ(0, memcmp(ctx_->pu1CertDates, p.data() + 225, 256)) << "dates and key slots";
        EXPECT_EQ(0, memcmp(ctx_->pu1Bitmap, p.data() + 481, g.u4BitmapLen)) << "bitmap";
        EXPECT_EQ(0, memcmp(ctx_->pu1Backup, p.data() + 481 + g.u4BitmapLen, g.u4BitmapLen)) << "backup";
        size_t tableAt = 481 + 2 * g.u4BitmapLen;
        EXPECT_EQ(0, memcmp(ctx_->pu1Table, p.data() + tableAt, g.u4TableLen)) << "table";
        for (uint32_t k = 0; k < g.u4Blocks1 + g.u4Blocks2; ++k) {
            // A block without its loaded bit has not been taken from the card, so its bytes in the
            // image mean nothing yet.
            if (!((Cache()->au1Loaded[k / 8] >> (k % 8)) & 1))
                continue;
            // Area 1 lies in the primary file behind the table, while area 2 starts at byte 0 of
            // its own file. With 256 blocks of 128 bytes in area 1, block 300 is at (300 - 256) *
            // 128 = 5632 there.
            const uint8_t *card = k < g.u4Blocks1 ? p.data() + tableAt + g.u4TableLen + k * g.u4BlockSize
                                                  : Area2().data() + (k - g.u4Blocks1) * g.u4BlockSize;
            // In the image area 2 follows area 1 directly, so one index reaches the blocks of
            // both.
            EXPECT_EQ(0, memcmp(ctx_->pu1Area1 + k * g.u4BlockSize, card, g.u4BlockSize)) << "block " << k;
        }
        for (uint32_t u = 0; u < g.u4Units; ++u) {
            if (!((Cache()->u4CertsPresent >> u) & 1))
                continue;
            EXPECT_EQ(
                0, memcmp(ctx_->pu1Certs + u * g.u4UnitSize, Certs().data() + u * g.u4UnitSize, g.u4UnitSize))
                << "unit " << u;
        }
    }

    vt::Type1Card card_;
    std::string serial_;
    uint32_t slot_ = 0;
    BlkType1HookTag hooks_ = {};
    // Null until Open. Tests that reopen the slot fetch it again before they use it.
    BlkZuzEvaroCtxTag *ctx_ = nullptr;
};

// The same with the driver's operation table.
class VolumeTableTest : public VolumeCardTest {
public:
    void SetUp() override
    {
        VolumeCardTest::SetUp();
        // The list call leaves u4Size and u4Version as it finds them, so they need a defined value
        // first.
        memset(&table_, 0, sizeof(table_));
        ASSERT_EQ(0u, HookGetType1DrvFunList(&table_));
    }
    BlkDrvFunTag table_;
};

} // namespace t1v
