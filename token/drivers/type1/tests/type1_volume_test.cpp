// The type-1 volume against the virtual token's type-1 card in process: the
// golden volume, the edge cases of the format and the operations, a random
// sequence checked by an independent reader after every step, the command
// counts the image saves, damaged volumes and hostile cache heads.
#include "type1_volume_card.h"

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <random>

namespace {

using namespace t1v;

// The driver reports free space in bytes for both areas at once. Tests compare whole blocks, the
// unit in which files take room.
uint32_t Blocks(BlkZuzEvaroCtxTag *ctx, uint32_t area)
{
    uint32_t f1 = 0, f2 = 0;
    EXPECT_EQ(0u, FatVolFreeSpace(ctx, &f1, &f2));
    return (area == 1 ? f1 : f2) / ctx->blkGeom.u4BlockSize;
}

// i * 7 alone repeats every 256 bytes; adding i >> 8 makes such stretches differ, so a block that
// lands in the wrong place shows. The seed separates the data of different writes.
Bytes Pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)(seed * 31 + i * 7 + (i >> 8));
    return b;
}

// The case functions of EdgeCases get the fixture by reference, which works because its members
// are public.
class Type1VolumeTest : public VolumeCardTest {};

// The driver's time stamps read *now from here on; the fixture resets the clock.
void UseClock(uint64_t *now)
{
    // A static can be used in a lambda without a capture, which keeps the lambda convertible to a
    // plain function pointer. The test moves the driver's time by changing its own variable.
    static uint64_t *clock = nullptr;
    clock = now;
    DrvStampSetClock([] { return *clock; });
}

// Another process's hold on the volume's cache block; name receives the block's name.
KvResult HoldCache(const BlkZuzEvaroCtxTag *ctx, char (&name)[600], BlkShareMemTag **keep)
{
    // The caller owns *keep and closes it with KvShareMemClose. Tests take this hold so that the
    // cache block is still there for the next open.
    KvResult rc = Type1CacheName(ctx->au1Serial, ctx->u4SerialLen, name, sizeof(name));
    return rc != 0 ? rc : KvShareMemOpenPrivate(name, 0, keep);
}

TEST_F(Type1VolumeTest, GoldenVolumeMountsWithTheReadsItNeeds)
{
    // Short replies split the reads, so the counts below show how many bytes the mount asks for.
    ASSERT_EQ("ok", card_.Control("set", {{"max_reply", "100"}}));
    ClearSent();
    Open();
    // 1 select, ceil(225 / 100) header reads, ceil((256 + 2 x 64 + 1024) / 100) table reads.
    EXPECT_EQ(1u, Selects());
    EXPECT_EQ(3u + 15u, Reads());
    BlkZuzEvaroCacheTag *c = Cache();
    EXPECT_EQ(146489u, c->u4Size);
    EXPECT_EQ(KV_T1_CACHE_MOUNTED, c->u4Flags & KV_T1_CACHE_MOUNTED);
    // The parts of the cache in order, each starting where the one before ends: 1304 + 481 = 1785,
    // + 64 = 1849, + 64 = 1913, + 1024 = 2937, + 32768 = 35705. The last two are the block counts.
    // The comparison relies on these ten words standing side by side in the struct.
    const uint32_t expect[] = {1304, 1785, 1849, 1913, 2937, 35705, 68473, 101241, 256, 256};
    EXPECT_EQ(0, memcmp(expect, &c->u4HeaderAt, sizeof(expect)));
    EXPECT_EQ(KV_TYPE1_PRIMARY_FILE_ID, c->u2SelectedEf);
    ExpectImageEqualsCard();

    ClearSent();
    const BlkFatFileEntryTag *e = nullptr;
    ASSERT_EQ(0u, FatVolFind(ctx_, 0xF001, nullptr, 1, &e));
    EXPECT_EQ(0u, Selects());
    EXPECT_EQ(2u, Reads()); // block 0 in pieces of 100
    uint32_t size = e->u4Size;
    EXPECT_EQ(56u, size);
    // The current file is kept as its first block plus one, so the file in block 0 gives 1.
    EXPECT_EQ(1u, c->u4CurrentFile);
    ClearSent();
    ASSERT_EQ(0u, FatVolFind(ctx_, 0xF001, nullptr, 1, nullptr));
    EXPECT_TRUE(Sent().empty()) << "a second find of the same file sends nothing";

    Bytes record(56);
    ASSERT_EQ(0u, FatVolRead(ctx_, 0, 56, record.data()));
    EXPECT_EQ(CardFiles()[VolKey(1, 0xF001)].data, record);
    // Eight containers of 112 bytes each, which is the 896 bytes of file 0xF002 below.
    EXPECT_EQ(8, record[40]);
    EXPECT_EQ(2u, CardFiles().size());
    EXPECT_EQ(896u, CardFiles()[VolKey(1, 0xF002)].data.size());
}

// What the open reads about the device: identifiers of up to 64 bytes (the
// first 32 kept), and a first attribute read that failed is asked again.
TEST_F(Type1VolumeTest, OpenReadsTheDeviceInformationItNeeds)
{
    struct Case {
        const char *what;
        size_t identLen;
        int failedAttrReads;
    } cases[] = {
        {"identifier of 32 bytes", 32, 0},
        {"identifier of 40 bytes", 40, 0},
        {"identifier of 64 bytes", 64, 0},
        {"first attribute read refused once", 8, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has to start without what the last open learned, or the driver would have no
        // reason to ask the card again.
        ZuzEvaroRelease(slot_);
        DevSlotSetProp(slot_, KV_T1_PROP_DEVINFO, nullptr, 0); // as on a new slot
        std::string ident;
        // Running letters make a cut at a wrong length or place visible.
        for (size_t i = 0; i < c.identLen; ++i)
            ident.push_back((char)('A' + i % 26));
        ASSERT_EQ("ok", card_.Control("set", {{"identifier", ident}}));
        int refusals = c.failedAttrReads;
        wire().fail = [&refusals](const Bytes &cmd) {
            // Picks out the read of attribute 0x0201 by its data bytes. The length test comes
            // first because shorter commands pass through here too.
            const bool attr0201 = cmd.size() >= 9 && cmd[5] == 0xBD && cmd[7] == 0x02 && cmd[8] == 0x01;
            // The counter is stepped for matching commands only. With a count of 1 the first such
            // read is refused and the next one runs.
            return attr0201 && refusals-- > 0;
        };
        if (c.failedAttrReads)
            EXPECT_EQ(KV_T1_SW(0x6A80), ZuzEvaroOpen(slot_));
        ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
        // The rule holds a reference to refusals, which ends with this round of the loop, so it
        // has to go before that.
        wire().fail = nullptr;
        BlkZuzEvaroCtxTag *ctx = nullptr;
        ASSERT_EQ(0u, Type1GetCtx(slot_, &ctx));
        EXPECT_EQ(0x0205u, ctx->u2Attr0201);
        // 40 and 64 bytes are both cut to 32, while 8 stay 8.
        ASSERT_EQ(std::min<size_t>(c.identLen, 32), ctx->u4IdentLen);
        EXPECT_EQ(ident.substr(0, ctx->u4IdentLen),
                  std::string((const char *)ctx->au1Ident, ctx->u4IdentLen));
        uint16_t attr = 0;
        ClearSent();
        ASSERT_EQ(0u, FatCmdReadAttr(slot_, 0x0201, &attr));
        EXPECT_EQ(0x0205u, attr);
        EXPECT_TRUE(Sent().empty()) << "a value once read is kept";
    }
}

// The edge cases of the format and the operations, each on a freshly formatted card.
TEST_F(Type1VolumeTest, EdgeCases)
{
    struct Case {
        const char *what;
        std::function<void(Type1VolumeTest &)> run;
    };
    const Case cases[] = {
        {"bytes 55 AA are not the magic: no volume",
         [](Type1VolumeTest &t) {
             ASSERT_EQ("ok", t.card_.Control("fixture", {{"name", "bad-magic"}}));
             // The open itself succeeds without a volume. The refusal comes from
             // Type1GetMountedCtx, while Type1GetCtx still hands out the context.
             ASSERT_EQ(0u, ZuzEvaroOpen(t.slot_));
             BlkZuzEvaroCtxTag *ctx = nullptr;
             EXPECT_EQ(KV_ERR_T1_NOT_MOUNTED, Type1GetMountedCtx(t.slot_, &ctx));
             EXPECT_EQ(KV_ERR_T1_NOT_MOUNTED, Type1DrvNotifyChange(t.slot_, 0x10));
             ASSERT_EQ(0u, Type1GetCtx(t.slot_, &ctx));
             EXPECT_EQ(155000u, ZuzEvaroCache(ctx)->u4Size);
             EXPECT_EQ(0u, ZuzEvaroCache(ctx)->u4TableAt);
         }},
        {"size 0 without a name takes one block",
         [](Type1VolumeTest &t) {
             t.Open();
             uint32_t before = Blocks(t.ctx_, 1);
             // Even an empty file needs a block for its head of 17 bytes.
             ASSERT_EQ(0u, FatVolCreate(t.ctx_, 0x0100, 0, 1, nullptr));
             EXPECT_EQ(before - 1, Blocks(t.ctx_, 1));
             EXPECT_EQ(Bytes(), t.CardFiles()[VolKey(1, 0x0100)].data);
         }},
        {"20-byte name: 100 bytes take two blocks, 91 bytes one",
         [](Type1VolumeTest &t) {
             t.Open();
             uint32_t before = Blocks(t.ctx_, 1);
             // 17 + 20 + 100 = 137 bytes need a second block, while 17 + 20 + 91 = 128 fill one
             // exactly.
             ASSERT_EQ(0u, FatVolCreate(t.ctx_, 0x0101, 100, 1, "twenty-characters-20"));
             EXPECT_EQ(before - 2, Blocks(t.ctx_, 1));
             ASSERT_EQ(0u, FatVolCreate(t.ctx_, 0x0102, 91, 1, "twenty-characters-20"));
             EXPECT_EQ(before - 3, Blocks(t.ctx_, 1));
             EXPECT_EQ("twenty-characters-20", t.CardFiles()[VolKey(1, 0x0102)].name);
         }},
        {"the same id in both areas; again in one area is refused",
         [](Type1VolumeTest &t) {
             t.Open();
             t.Login();
             ASSERT_EQ(0u, FatVolCreate(t.ctx_, 0x0200, 10, 1, nullptr));
             ASSERT_EQ(0u, FatVolCreate(t.ctx_, 0x0200, 20, 2, nullptr));
             // Taken after the two good creates, so that a difference can only come from the
             // refused one.
             Bytes before = t.Primary();
             t.ClearSent();
             EXPECT_EQ(KV_ERR_T1_EXISTS, FatVolCreate(t.ctx_, 0x0200, 30, 2, nullptr));
             EXPECT_EQ(0u, t.Writes());
             EXPECT_EQ(before, t.Primary());
             VolFiles files = t.CardFiles();
             EXPECT_EQ(10u, files[VolKey(1, 0x0200)].data.size());
             EXPECT_EQ(20u, files[VolKey(2, 0x0200)].data.size());
         }},
        {"no room: bitmap, table and card unchanged",
         [](Type1VolumeTest &t) {
             t.Open();
             Bytes before = t.Primary();
             // Bitmap, backup and table lie side by side in the image up to area 1, so one copy
             // covers them.
             Bytes image(t.ctx_->pu1Bitmap, t.ctx_->pu1Area1);
             t.ClearSent();
             // Area 1 has 32768 bytes in all, so 40000 cannot fit however empty it is.
             EXPECT_EQ(KV_ERR_T1_FULL, FatVolCreate(t.ctx_, 0x0300, 40000, 1, nullptr));
             EXPECT_EQ(0u, t.Writes());
             EXPECT_EQ(before, t.Primary());
             EXPECT_EQ(image, Bytes(t.ctx_->pu1Bitmap, t.ctx_->pu1Area1));
         }},
        {"read at offset = size, with and without length",
         [](Type1VolumeTest &t) {
             t.Open();
             ASSERT_EQ(0u, FatVolFind(t.ctx_, 0xF001, nullptr, 1, nullptr));
             uint8_t b[8];
             // The file has 56 bytes, so offset 56 is already outside, even for a length of 0. 50
             // + 7 ends one byte too far. 0xFFFFFFFF + 2 would wrap round to 1 in 32 bits and must
             // still be refused.
             EXPECT_EQ(KV_ERR_T1_OUTSIDE, FatVolRead(t.ctx_, 56, 1, b));
             EXPECT_EQ(KV_ERR_T1_OUTSIDE, FatVolRead(t.ctx_, 56, 0, b));
             EXPECT_EQ(KV_ERR_T1_OUTSIDE, FatVolRead(t.ctx_, 50, 7, b));
             EXPECT_EQ(KV_ERR_T1_OUTSIDE, FatVolWrite(t.ctx_, 0xFFFFFFFFu, 2, b));
             EXPECT_EQ(0u, FatVolRead(t.ctx_, 55, 1, b));
         }},
        {"listing with a count of 2 of 5 files",
         [](Type1VolumeTest &t) {
             t.Open();
             for (uint16_t id : {0x0400, 0x0401, 0x0402})
                 ASSERT_EQ(0u, FatVolCreate(t.ctx_, id, 1, 1, nullptr));
             // The two calls treat a short buffer differently: FatVolListEntries fills what fits
             // and succeeds, while FatVolEnumIds fails and sets count to the number needed. With
             // no buffer the first one reports the full number.
             BlkT1VolItemTag items[2];
             uint32_t count = 2;
             ASSERT_EQ(0u, FatVolListEntries(t.ctx_, 1, items, &count));
             EXPECT_EQ(2u, count);
             EXPECT_EQ(0xF001, items[0].u2Id);
             EXPECT_EQ(0xF002, items[1].u2Id);
             count = 2;
             ASSERT_EQ(0u, FatVolListEntries(t.ctx_, 1, nullptr, &count));
             EXPECT_EQ(5u, count);
             uint32_t ids[8];
             count = 8;
             ASSERT_EQ(0u, FatVolEnumIds(t.ctx_, 1, 0, ids, &count));
             EXPECT_EQ(3u, count) << "0xF001 and 0xF002 are not application files";
             count = 2;
             EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, FatVolEnumIds(t.ctx_, 1, 0, ids, &count));
             EXPECT_EQ(3u, count);
         }},
        {"next free id after 0xAA00 is 0xAA01 even with higher ids in use",
         [](Type1VolumeTest &t) {
             t.Open();
             for (uint16_t id : {0xAA00, 0xAA02, 0xAA10})
                 ASSERT_EQ(0u, FatVolCreate(t.ctx_, id, 1, 1, nullptr));
             uint16_t id = 0;
             ASSERT_EQ(0u, FatVolNextFreeId(t.ctx_, 1, &id));
             EXPECT_EQ(0xAA01, id);
         }},
        {"certificate slot 0 and more than the stored length",
         [](Type1VolumeTest &t) {
             t.Open();
             uint8_t b[16];
             // Slot 1 exists but holds nothing yet, so one byte is already more than the stored
             // length. Slot 9 is past the eight slots, which is refused even for a length of 0.
             EXPECT_EQ(KV_ERR_T1_CERT, FatVolCertRead(t.ctx_, 0, b, 1));
             EXPECT_EQ(KV_ERR_T1_CERT, FatVolCertRead(t.ctx_, 1, b, 1));
             EXPECT_EQ(KV_ERR_T1_CERT, FatVolCertRead(t.ctx_, 9, b, 0));
         }},
        {"certificate units the volume does not have",
         [](Type1VolumeTest &t) {
             // Changed before the open, so that the mounted geometry has eight units while the bit
             // sets still have room for 32.
             t.Primary()[154] = 8; // 8 units of 1024 bytes
             t.Open();
             BlkFatCertTableTag table;
             memcpy(&table, t.ctx_->pu1Header + 153, sizeof(table));
             // Two units would be enough for 2000 bytes, which leaves unit 8 as the one reason to
             // refuse.
             table.slot[0].u4Units = 0x101; // units 0 and 8
             table.slot[0].u4Length = 2000;
             Bytes data = Pattern(2000, 1);
             Bytes before = t.Primary(), units = t.Certs();
             EXPECT_EQ(KV_ERR_T1_CHAIN, FatVolCertWrite(t.ctx_, &table, 1, data.data(), 2000));
             EXPECT_EQ(before, t.Primary()) << "the table is not written";
             EXPECT_EQ(units, t.Certs()) << "no unit is written";
             // Unit 0 exists, but its 1024 bytes are fewer than 2000: a different fault with a
             // different code.
             table.slot[0].u4Units = 0x1;
             EXPECT_EQ(KV_ERR_T1_CERT, FatVolCertWrite(t.ctx_, &table, 1, data.data(), 2000));
             EXPECT_EQ(units, t.Certs());
             uint32_t present = ZuzEvaroCache(t.ctx_)->u4CertsPresent;
             EXPECT_EQ(0u, present >> 8);
         }},
        {"names too long for the block are refused before any command",
         [](Type1VolumeTest &t) {
             t.Open();
             std::string name(112, 'n'); // 17 + 112 > 128
             t.ClearSent();
             EXPECT_EQ(KV_ERR_SLOT_PARAM, FatVolCreate(t.ctx_, 0x0500, 1, 1, name.c_str()));
             EXPECT_TRUE(t.Sent().empty());
             // 17 + 111 = 128 just fills the first block, and the single data byte goes into a
             // second one.
             name.resize(111);
             EXPECT_EQ(0u, FatVolCreate(t.ctx_, 0x0500, 1, 1, name.c_str()));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZuzEvaroRelease(slot_);
        ASSERT_EQ("ok", card_.Control("fixture", {{"name", "formatted"}}));
        c.run(*this);
        // An ASSERT inside a case leaves only that case's function, so the loop has to look for
        // the failure itself.
        if (HasFatalFailure())
            return;
        ZuzEvaroRelease(slot_);
    }
}

// Header fields size loops and copies into the shared cache: a header that
// fails a check mounts as no volume, and the token can still be formatted.
TEST_F(Type1VolumeTest, HeadersWithInconsistentFieldsAreNoVolume)
{
    using Patch = std::pair<size_t, Bytes>;
    // A patch is an offset in the header and the bytes to put there, low byte first.
    struct Case {
        const char *what;
        std::vector<Patch> patches; // each case breaks one rule and keeps the others
    };
    // Where one field changes, the fields that depend on it are patched too, so that a single rule
    // is broken. For 512 + 704 = 1216 blocks the bitmap becomes 152 bytes and the table 2432. In
    // the case of 255 + 1 blocks, 481 + 128 + 512 + 65280 = 66401 is past 65536.
    const Case cases[] = {
        {"block size 0", {{69, {0x00, 0x00}}}},
        {"block size 16", {{69, {0x10, 0x00}}}},
        {"block size 96", {{69, {0x60, 0x00}}}},
        {"block size 512", {{69, {0x00, 0x02}}}},
        {"area 1 not whole blocks", {{61, {0x40, 0x80, 0x00, 0x00}}}},
        {"area 2 not whole blocks", {{65, {0x40, 0x80, 0x00, 0x00}}}},
        {"area 2 past 64 KiB", // 256-byte blocks: 128 + 257 blocks
         {{69, {0x00, 0x01}}, {65, {0x00, 0x01, 0x01, 0x00}}, {59, {0x02, 0x03}}}},
        {"more than 1200 blocks", // 32-byte blocks: 512 + 704 blocks
         {{69, {0x20, 0x00}},
          {61, {0x00, 0x40, 0x00, 0x00}},
          {65, {0x00, 0x58, 0x00, 0x00}},
          {58, {0x98}},
          {59, {0x80, 0x09}}}},
        {"bitmap too short", {{58, {0x3F}}}},
        {"table not 2 per block", {{59, {0x02, 0x04}}}},
        {"tables and area 1 past 64 KiB", // 256-byte blocks: 255 + 1 blocks
         {{69, {0x00, 0x01}},
          {61, {0x00, 0xFF, 0x00, 0x00}},
          {65, {0x00, 0x01, 0x00, 0x00}},
          {59, {0x00, 0x02}}}},
        {"33 key slots", {{57, {33}}}},
        {"9 certificate slots", {{153, {9}}}},
        {"33 certificate units", {{154, {33}}}},
        {"units past 64 KiB", {{155, {0x01, 0x08}}}},
    };
    Bytes golden = vt::Type1Card::FormattedPrimary({}, vt::Type1Card::Geometry());
    BlkT1VolGeomTag g;
    // The unpatched header has to pass first; otherwise the refusals below would prove nothing
    // about the patches.
    ASSERT_TRUE(FatVolGeometry(golden.data(), &g));
    EXPECT_EQ(128u, g.u4BlockSize);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The check gets no more than the 225 header bytes, so it has to decide before any table
        // is read.
        Bytes header(golden.begin(), golden.begin() + 225);
        for (const Patch &p : c.patches)
            std::copy(p.second.begin(), p.second.end(), header.begin() + p.first);
        EXPECT_FALSE(FatVolGeometry(header.data(), &g));
    }
    // One of them on the card: mounted without a volume, operations refused.
    ZuzEvaroRelease(slot_);
    Primary()[70] = 0x02; // block size 512
    ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
    BlkZuzEvaroCtxTag *ctx = nullptr;
    EXPECT_EQ(KV_ERR_T1_NOT_MOUNTED, Type1GetMountedCtx(slot_, &ctx));
    ASSERT_EQ(0u, Type1GetCtx(slot_, &ctx));
    EXPECT_EQ(0u, ZuzEvaroCache(ctx)->u4Area1At);
    EXPECT_EQ(nullptr, ctx->pu1Table);
}

TEST_F(Type1VolumeTest, RandomSequenceKeepsCardAndImageInStep)
{
    Open();
    Login();
    // A fixed seed, so a failing step comes again in the next run.
    std::mt19937 rng(20261212);
    // What the card should hold, starting from the formatted files and changed along with each
    // operation that succeeds.
    VolFiles model = CardFiles();
    std::map<uint32_t, Bytes> certs;
    uint32_t done[4] = {0, 0, 0, 0}; // creates, writes, deletes, certificates
    for (int step = 0; step < 120; ++step) {
        SCOPED_TRACE(step);
        // Four in ten steps create, three write, two delete and one stores a certificate.
        uint32_t op = rng() % 10;
        uint32_t area = 1 + rng() % 2;
        // Twelve ids in two areas give frequent clashes and reuse. The range keeps clear of 0xF001
        // and 0xF002.
        uint16_t id = (uint16_t)(0x0100 + rng() % 12);
        if (op < 4) {
            uint32_t size = rng() % 700;
            std::string name = rng() % 3 == 0 ? "file-" + std::to_string(id) : "";
            KvResult rc = FatVolCreate(ctx_, id, size, area, name.empty() ? nullptr : name.c_str());
            // The model decides which answer is right: an id in use must be refused. Otherwise the
            // create works or the area is full.
            if (model.count(VolKey(area, id))) {
                EXPECT_EQ(KV_ERR_T1_EXISTS, rc);
            } else if (rc == 0) {
                // Data blocks after the first keep what the card held: read it as it stands.
                Bytes data(size);
                // No find comes first, so this relies on the create leaving the new file current.
                // Reading at offset 0 of an empty file is refused as outside, and the factor turns
                // that answer into 0.
                ASSERT_EQ(0u, FatVolRead(ctx_, 0, size, data.data()) * (size != 0));
                model[VolKey(area, id)] = {name, data};
                ++done[0];
            } else {
                EXPECT_EQ(KV_ERR_T1_FULL, rc);
            }
        } else if (op < 7) {
            auto it = model.find(VolKey(area, id));
            if (it == model.end() || it->second.data.empty()) {
                continue;
            }
            ASSERT_EQ(0u, FatVolFind(ctx_, id, nullptr, area, nullptr));
            uint32_t size = (uint32_t)it->second.data.size();
            // offset is below size and len runs from 1 to what is left, so the write stays inside
            // the file: with size 10 and offset 9, len is 1.
            uint32_t offset = rng() % size, len = 1 + rng() % (size - offset);
            Bytes data = Pattern(len, step);
            ASSERT_EQ(0u, FatVolWrite(ctx_, offset, len, data.data()));
            std::copy(data.begin(), data.end(), it->second.data.begin() + offset);
            Bytes back(size);
            ASSERT_EQ(0u, FatVolRead(ctx_, 0, size, back.data()));
            EXPECT_EQ(it->second.data, back);
            ++done[1];
        } else if (op < 9) {
            KvResult rc = FatVolDelete(ctx_, id, area);
            // erase answers 1 if the file was in the model, which is when the delete must succeed.
            EXPECT_EQ(model.erase(VolKey(area, id)) ? 0u : KV_ERR_T1_NOT_FOUND, rc);
            done[2] += rc == 0;
        } else {
            uint32_t slot = 1 + rng() % 8, len = 1 + rng() % 3000;
            BlkFatCertTableTag table;
            memcpy(&table, ctx_->pu1Header + 153, sizeof(table));
            // Gives the slot's old units back in the copy, so that the new certificate may use
            // them again.
            table.u4UnitsInUse &= ~table.slot[slot - 1].u4Units;
            uint32_t need = (len + table.u2UnitSize - 1) / table.u2UnitSize, units = 0;
            // Skipping about half of the free units scatters a certificate, so the order of its
            // units gets tested too. If too few are picked, the step is dropped below.
            for (uint32_t u = 0; u < table.u1Units && need; ++u)
                if (!((table.u4UnitsInUse >> u) & 1) && rng() % 2) {
                    units |= 1u << u;
                    --need;
                }
            if (need)
                continue;
            table.slot[slot - 1].u4Units = units;
            table.slot[slot - 1].u4Length = len;
            table.u4UnitsInUse |= units;
            Bytes data = Pattern(len, step + 7);
            ASSERT_EQ(0u, FatVolCertWrite(ctx_, &table, slot, data.data(), len));
            certs[slot] = data;
            ++done[3];
            EXPECT_EQ(data, ReadCert(Primary(), Certs(), slot));
        }
        // Sizes first, then file by file: together they show a file that is missing as well as one
        // too many.
        ASSERT_EQ(model.size(), CardFiles().size());
        for (const auto &f : CardFiles()) {
            ASSERT_TRUE(model.count(f.first)) << f.first.second;
            EXPECT_EQ(model[f.first].name, f.second.name);
            EXPECT_EQ(model[f.first].data, f.second.data) << f.first.first << "/" << f.first.second;
        }
        ExpectImageEqualsCard();
    }
    // Steps can end early through continue, so this makes sure the run really did enough of each
    // kind.
    for (uint32_t n : done)
        EXPECT_GE(n, 5u) << "every kind of step ran";
    // Read back at the end, when later certificates have had the chance to spoil the units of
    // earlier ones.
    for (const auto &c : certs) {
        Bytes back(c.second.size());
        ASSERT_EQ(0u, FatVolCertRead(ctx_, c.first, back.data(), (uint32_t)back.size()));
        EXPECT_EQ(c.second, back);
    }
    ExpectImageEqualsCard();
}

TEST_F(Type1VolumeTest, WritesSendWhatTheImageCannotSpare)
{
    Open();
    // A one-bit bitmap change writes one byte, twice.
    ClearSent();
    ASSERT_EQ(0u, FatVolCreate(ctx_, 0x0600, 300, 1, nullptr)); // blocks 9 to 11
    // The two lines below index from the end and need at least two commands.
    ASSERT_GE(Sent().size(), 2u);
    const Bytes &primary = Sent()[Sent().size() - 2], &backup = Sent().back();
    // Offset 0x01E2 is 482, the second bitmap byte, and 0x0222 is 546, the same byte of the
    // backup. Blocks 8 to 11 in use give 0x0F. The three bytes 00 00 01 are the length.
    EXPECT_EQ(Bytes({0x80, 0xD6, 0x01, 0xE2, 0x00, 0x00, 0x01, 0x0F}), primary);
    EXPECT_EQ(Bytes({0x80, 0xD6, 0x02, 0x22, 0x00, 0x00, 0x01, 0x0F}), backup);

    // A block written in part is read back unless the image held it (the
    // first block, written by the create); whole blocks are not read.
    ClearSent();
    Bytes data = Pattern(250, 3);
    ASSERT_EQ(0u, FatVolWrite(ctx_, 20, 250, data.data())); // bytes 37-286: blocks 9 (part), 10, 11 (part)
    // The three blocks lie side by side and go out as a single command.
    EXPECT_EQ(1u, Writes());
    EXPECT_EQ(1u, Reads()) << "the last block, partly written, not in the image";
    ExpectImageEqualsCard();
    ClearSent();
    Bytes back(300);
    ASSERT_EQ(0u, FatVolRead(ctx_, 0, 300, back.data()));
    EXPECT_EQ(0u, Reads()) << "the written blocks are loaded";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 20));
}

TEST_F(Type1VolumeTest, DamagedVolumesAreRefusedCleanly)
{
    // Header faults leave the token without a volume; faults inside the volume
    // (the damaged file is 0x0001 of area 1) are refused by the operation.
    struct Case {
        const char *fixture;
        bool mounted;
    };
    // The flag says whether the fault must already stop the mount or be left to the operation that
    // meets it.
    for (const Case &c :
         {Case{"unformatted", false}, Case{"bad-magic", false}, Case{"block-size-16", false},
          Case{"too-many-blocks", false}, Case{"short-bitmap", false}, Case{"bad-table", false},
          Case{"large-area1", false}, Case{"forty-key-slots", false}, Case{"nine-certificate-slots", false},
          Case{"nine-containers", true}, Case{"cyclic-chain", true}, Case{"cross-area-chain", true},
          Case{"long-name", true}}) {
        SCOPED_TRACE(c.fixture);
        ZuzEvaroRelease(slot_);
        ASSERT_EQ("ok", card_.Control("fixture", {{"name", c.fixture}}));
        ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
        BlkZuzEvaroCtxTag *ctx = nullptr;
        KvResult rc = Type1GetMountedCtx(slot_, &ctx);
        EXPECT_EQ(c.mounted ? 0u : KV_ERR_T1_NOT_MOUNTED, rc);
        if (rc != 0)
            continue;
        ctx_ = ctx;
        // Whatever the damage, nothing lands outside the image and a broken
        // chain ends in its code with nothing written.
        Bytes before = Primary();
        ClearSent();
        uint8_t b[64];
        // The answers of the find and the read are not checked, as they depend on the damage. What
        // counts is that both calls return.
        if (FatVolFind(ctx, 0x0001, nullptr, 1, nullptr) == 0)
            FatVolRead(ctx, 0, sizeof(b), b);
        rc = FatVolDelete(ctx, 0x0001, 1);
        std::string name = c.fixture;
        // Both chains have to be refused before the first write, since a delete given up halfway
        // would leave bitmap and table apart.
        if (name == "cyclic-chain" || name == "cross-area-chain") {
            EXPECT_EQ(KV_ERR_T1_CHAIN, rc);
            EXPECT_EQ(0u, Writes());
            EXPECT_EQ(before, Primary());
        }
        if (FatVolFind(ctx, 0xF001, nullptr, 3, nullptr) == 0)
            FatVolRead(ctx, 0, sizeof(b), b);
    }
}

// Randomly damaged headers, tables and entries: every operation stays inside
// the image and the card files (AddressSanitizer watches), whatever it answers.
TEST_F(Type1VolumeTest, RandomlyDamagedVolumesStayInBounds)
{
    std::mt19937 rng(7);
    // Covers the header, both bitmaps, the table and the nine blocks a formatted volume uses: one
    // for 0xF001 and eight for 0xF002.
    const size_t span = 481 + 128 + 1024 + 9 * 128;
    uint32_t mounted = 0;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        ZuzEvaroRelease(slot_);
        ASSERT_EQ("ok", card_.Control("fixture", {{"name", "formatted"}}));
        Bytes &p = Primary();
        // One to eight bytes a round, few enough that most rounds still mount. The slot is
        // released before this, so the next open meets the damage.
        for (uint32_t n = 1 + rng() % 8; n; --n)
            p[rng() % span] = (uint8_t)rng();
        // A round whose header no longer passes has nothing to work on and does not count as
        // mounted.
        if (ZuzEvaroOpen(slot_) != 0 || Type1GetMountedCtx(slot_, &ctx_) != 0)
            continue;
        ++mounted;
        uint8_t buffer[1024];
        uint32_t count = 0;
        FatVolListEntries(ctx_, 1, nullptr, &count);
        for (uint16_t id : {0xF001, 0xF002}) {
            if (FatVolFind(ctx_, id, nullptr, 3, nullptr) == 0) {
                FatVolRead(ctx_, 0, 200, buffer);
                FatVolWrite(ctx_, 3, 150, buffer);
            }
        }
        uint16_t next = 0;
        FatVolNextFreeId(ctx_, 1, &next);
        if (FatVolCreate(ctx_, 0x0900, 300, 1, "damaged") == 0)
            FatVolWrite(ctx_, 0, 300, buffer);
        FatVolDelete(ctx_, 0xF002, 1);
        FatVolCertRead(ctx_, 1, buffer, 16);
        // Shows that no write made the card's file longer.
        EXPECT_EQ(vt::Type1Card::kPrimarySize, Primary().size());
    }
    // Guards the test itself: if nearly every round were skipped above, it would pass without
    // testing much.
    EXPECT_GT(mounted, 100u) << "most damage leaves a volume to work on";
}

TEST_F(Type1VolumeTest, BrokenChainsEndInTheirCode)
{
    struct Case {
        const char *what;
        // block is the table entry to change and next the link written into it. None of the
        // entries changed is the file's first, so the first-block bit is not needed.
        uint32_t block, next; // the damaged link
        KvResult del, read;
    };
    // The file takes blocks 9 to 13.
    const Case cases[] = {
        {"a cycle behind the first block", 11, 10, KV_ERR_T1_CHAIN, 0},
        {"a cycle back to the first block", 10, 9, KV_ERR_T1_CHAIN, KV_ERR_T1_CHAIN},
        {"a link to a free block", 10, 200, KV_ERR_T1_CHAIN, KV_ERR_T1_CHAIN},
        {"a link into the other area", 10, 300, KV_ERR_T1_CHAIN, KV_ERR_T1_CHAIN},
        {"a link to another file", 10, 1, KV_ERR_T1_CHAIN, KV_ERR_T1_CHAIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZuzEvaroRelease(slot_);
        ASSERT_EQ("ok", card_.Control("fixture", {{"name", "formatted"}}));
        Open();
        ASSERT_EQ(0u, FatVolCreate(ctx_, 0x0700, 500, 1, nullptr));
        Bytes &p = Primary();
        // The table starts at 481 + 128 = 609 with two bytes for each block, so the entry of block
        // 10 is at 629.
        size_t at = 481 + 128 + 2 * c.block;
        // The card and the image get the same bytes, so the operations meet the damage whichever
        // of the two they use.
        p[at] = ctx_->pu1Table[2 * c.block] = (uint8_t)c.next;
        p[at + 1] = ctx_->pu1Table[2 * c.block + 1] = (uint8_t)(c.next >> 8);
        Bytes before = p;
        ClearSent();
        EXPECT_EQ(c.del, FatVolDelete(ctx_, 0x0700, 1));
        EXPECT_EQ(0u, Writes());
        EXPECT_EQ(before, p);
        uint8_t b[500];
        ASSERT_EQ(0u, FatVolFind(ctx_, 0x0700, nullptr, 1, nullptr));
        // In the first case the read succeeds: 500 bytes need five steps, 9, 10, 11, 10, 11, each
        // inside the file. The delete has to reach the chain's end and so finds the cycle.
        EXPECT_EQ(c.read, FatVolRead(ctx_, 0, 500, b));
        EXPECT_EQ(c.read, FatVolWrite(ctx_, 0, 500, b));
        // The range ends just past block 0, whose bytes are 1633 to 1760, so it covers the header
        // and the tables as well.
        EXPECT_EQ(0, memcmp(before.data() + 1, p.data() + 1, 481 + 128 + 1024 + 128)) << "block 0 untouched";
    }
}

TEST_F(Type1VolumeTest, HostileCacheHeadsAreRebuiltFromTheCard)
{
    uint64_t now = 5000;
    UseClock(&now);
    Open();
    char name[600];
    BlkShareMemTag *keep = nullptr;
    // This hold is kept through all the cases, so each open finds the block with the changed head.
    ASSERT_EQ(0u, HoldCache(ctx_, name, &keep));
    EXPECT_NE(nullptr, strstr(name, ("_" + std::to_string(getuid())).c_str()));

    struct Case {
        const char *what;
        std::function<void(BlkZuzEvaroCacheTag *)> damage;
        bool rebuilt;
    };
    const Case cases[] = {
        {"fresh and whole: attached without a read", [](BlkZuzEvaroCacheTag *) {}, false},
        {"oversized size word", [](BlkZuzEvaroCacheTag *c) { c->u4Size = 0x7FFFFFFF; }, true},
        {"wrong table offset", [](BlkZuzEvaroCacheTag *c) { c->u4TableAt += 1; }, true},
        {"wrong block count", [](BlkZuzEvaroCacheTag *c) { c->u4Blocks2 = 1200; }, true},
        {"current file past the volume", [](BlkZuzEvaroCacheTag *c) { c->u4CurrentFile = 5000; }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Makes the counters differ from 0, so that a rebuild which cleared them would be noticed.
        ASSERT_EQ(0u, Type1DrvNotifyChange(slot_, 0x30));
        // Read before the damage, as the value the next open has to keep.
        uint32_t total = Cache()->u4CountTotal;
        c.damage(Cache());
        ClearSent();
        // A step small enough for the stamp to count as fresh. The first case shows that, so the
        // rebuilds in the others come from the damaged head.
        now += 100;
        ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
        ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));
        EXPECT_EQ(c.rebuilt ? 1u : 0u, Selects());
        EXPECT_EQ(c.rebuilt, Reads() > 0);
        EXPECT_EQ(146489u, Cache()->u4Size);
        EXPECT_EQ(total, Cache()->u4CountTotal) << "the counters survive a rebuild";
        ExpectImageEqualsCard();
    }
    EXPECT_EQ(0u, KvShareMemClose(keep));
}

TEST_F(Type1VolumeTest, RebaseFollowsTheCacheOrRebuildsIt)
{
    Open();
    ASSERT_EQ(0u, FatVolCreate(ctx_, 0x0800, 10, 1, nullptr));
    ClearSent();
    // Rebasing fetches the views anew, so the test asks for the context again afterwards.
    ASSERT_EQ(0u, FatVolRebaseViews(slot_));
    EXPECT_TRUE(Sent().empty()) << "a whole cache needs no card access";
    ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));

    // Moves the offset from 35705 to 35833, which no longer fits the sizes in the header.
    Cache()->u4Area2At += 128; // another process's head gone wrong
    ASSERT_EQ(0u, FatVolRebaseViews(slot_));
    EXPECT_EQ(1u, Selects());
    EXPECT_GT(Reads(), 0u);
    ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));
    EXPECT_EQ(35705u, Cache()->u4Area2At);
    // The file was made before the damage, so it must come back from the card.
    ASSERT_EQ(0u, FatVolFind(ctx_, 0x0800, nullptr, 1, nullptr));
    ExpectImageEqualsCard();
}

TEST_F(Type1VolumeTest, AVolumeLargerThanTheKeptCacheStaysUnmounted)
{
    uint64_t now = 20000;
    UseClock(&now);
    // Unformatted, with a small total storage: the cache is sized from it.
    ASSERT_EQ("ok", card_.Control("set", {{"word2", "1000"}}));
    ASSERT_EQ("ok", card_.Control("fixture", {{"name", "unformatted"}}));
    ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
    BlkZuzEvaroCtxTag *ctx = nullptr;
    ASSERT_EQ(0u, Type1GetCtx(slot_, &ctx));
    // 40312 bytes in all, far below the 146489 that a formatted volume needs.
    EXPECT_EQ(16384u + 23928u, ZuzEvaroCache(ctx)->u4Size);
    char name[600];
    BlkShareMemTag *keep = nullptr;
    // Without this hold the small block could go away, and the next open would not have to deal
    // with it.
    ASSERT_EQ(0u, HoldCache(ctx, name, &keep));

    ASSERT_EQ("ok", card_.Control("format", {}));
    // Ages the stamp, so that the open reads the header again and finds the new volume.
    now += 1000;
    EXPECT_EQ(KV_ERR_T1_CACHE_SMALL, ZuzEvaroOpen(slot_));
    EXPECT_NE(0u, Type1GetMountedCtx(slot_, &ctx));
    void *data = nullptr;
    // Looks at the block through the test's own handle, since the failed open leaves no mounted
    // context to look through.
    ASSERT_EQ(0u, KvShareMemGetData(keep, &data));
    EXPECT_EQ(0u, static_cast<BlkZuzEvaroCacheTag *>(data)->u4Flags & KV_T1_CACHE_MOUNTED);
    EXPECT_EQ(0u, KvShareMemClose(keep));
}

TEST_F(Type1VolumeTest, StaleStampRereadsTheHeaderAndKeepsCounters)
{
    uint64_t now = 10000;
    UseClock(&now);
    Open();
    char name[600];
    BlkShareMemTag *keep = nullptr;
    ASSERT_EQ(0u, HoldCache(ctx_, name, &keep));
    // 0x30 is 0x10 and 0x20 together: each counter rises by one and the total by two.
    ASSERT_EQ(0u, Type1DrvNotifyChange(slot_, 0x30));
    EXPECT_EQ(1u, Cache()->u4Count10);
    EXPECT_EQ(1u, Cache()->u4Count20);
    EXPECT_EQ(0u, Cache()->u4Count08);
    EXPECT_EQ(2u, Cache()->u4CountTotal);
    ASSERT_EQ(0u, Type1DrvNotifyChange(slot_, 0x200 | 0x08 | 0x400 | 0x1));
    EXPECT_EQ(5u, Cache()->u4CountTotal);
    // Copies bytes 16 to 63 of the cache. The comparison below takes the last 24 of them, which
    // are the change counters.
    uint8_t kept[48];
    memcpy(kept, ctx_->pu1Cache + 16, 48);

    // Past the age at which the driver still takes the cache as it is, unlike the step of 100 in
    // the test above that damages cache heads.
    now += 1000;
    ClearSent();
    ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
    ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));
    EXPECT_EQ(1u, Selects());
    EXPECT_GT(Reads(), 0u);
    EXPECT_EQ(0, memcmp(kept + 24, ctx_->pu1Cache + 40, 24)) << "change counters kept";
    EXPECT_EQ(now, Cache()->u8Stamp);
    // The context has a copy of the counters of its own, and after the open it has to agree with
    // the shared one.
    EXPECT_EQ(0, memcmp(ctx_->au4Counters, ctx_->pu1Cache + 40, 24));
    EXPECT_EQ(0u, KvShareMemClose(keep));
}

TEST_F(Type1VolumeTest, TheCacheFileIsTheOwnersAlone)
{
    Open();
    char name[600];
    ASSERT_EQ(0u, Type1CacheName(ctx_->au1Serial, ctx_->u4SerialLen, name, sizeof(name)));
    std::string path = std::string(KV_IPC_DIR);
    struct stat st;
    bool found = false;
    if (DIR *dir = opendir(path.c_str())) {
        // The block's name may be only part of the file's name, so it is searched for. The
        // directory string is joined without a separator and has to bring its own.
        while (struct dirent *e = readdir(dir))
            if (strstr(e->d_name, name) && stat((path + e->d_name).c_str(), &st) == 0) {
                found = true;
                EXPECT_EQ(0600u, st.st_mode & 0777);
                EXPECT_EQ(getuid(), st.st_uid);
            }
        closedir(dir);
    }
    // Without this the test would pass when no file was found and no mode or owner was checked.
    EXPECT_TRUE(found) << name;
}

// What the image holds is listed, found, read and copied out without a card
// command; a card file is selected only before a block or unit is read.
TEST_F(Type1VolumeTest, TheImageAnswersWithoutSelectingACardFile)
{
    Open();
    Login();
    ASSERT_EQ(0u, FatVolCreate(ctx_, 0x2001, 40, 1, nullptr));
    ASSERT_EQ(0u, FatVolCreate(ctx_, 0x2002, 40, 2, nullptr));
    BlkFatCertTableTag table;
    memcpy(&table, ctx_->pu1Header + 153, sizeof(table));
    table.slot[0].u4Units = 1;
    table.slot[0].u4Length = 300;
    table.u4UnitsInUse |= 1;
    Bytes cert = Pattern(300, 5);
    ASSERT_EQ(0u, FatVolCertWrite(ctx_, &table, 1, cert.data(), 300));
    // One pass over everything: in each area list, find and read the file, then the certificate.
    // It is used three times, to load, to show that nothing is sent, and to show what a gap costs.
    auto readAll = [&] {
        for (uint32_t area : {1u, 2u}) {
            uint32_t ids[16], n = 16;
            ASSERT_EQ(0u, FatVolEnumIds(ctx_, area, 1, ids, &n));
            ASSERT_EQ(1u, n);
            ASSERT_EQ(0u, FatVolFind(ctx_, uint16_t(ids[0]), nullptr, area, nullptr));
            uint8_t data[40];
            ASSERT_EQ(0u, FatVolRead(ctx_, 0, sizeof(data), data));
        }
        Bytes back(300);
        ASSERT_EQ(0u, FatVolCertRead(ctx_, 1, back.data(), 300));
        EXPECT_EQ(cert, back);
    };
    // Brings in whatever the creates did not leave in the image, so that the second pass has no
    // reason to send.
    readAll();
    ClearSent();
    readAll();
    EXPECT_TRUE(Sent().empty()) << Sent().size() << " commands";

    // A block and a unit that left the image: each read selects its file first.
    ASSERT_EQ(0u, FatVolFind(ctx_, 0x2002, nullptr, 2, nullptr));
    // The find above made 0x2002 the current file, and the stored value is its first block plus
    // one.
    const uint32_t first = Cache()->u4CurrentFile - 1;
    Cache()->au1Loaded[first / 8] &= uint8_t(~(1u << (first % 8)));
    Cache()->u4CertsPresent = 0;
    ClearSent();
    readAll();
    // A select and a read for the block in area 2, then the same for the unit. The file in area 1
    // is still in the image and adds nothing.
    ASSERT_EQ(4u, Sent().size());
    EXPECT_EQ(Bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x00}), Sent()[0]);
    EXPECT_EQ(0xB0, Sent()[1][1]);
    EXPECT_EQ(Bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x55, 0x55}), Sent()[2]);
    EXPECT_EQ(0xB0, Sent()[3][1]);
    ExpectImageEqualsCard();
}

// Another program with an image of its own deleted a file and made another
// of the same shape in its blocks, an even number of times: the tables are
// as this image has them, the volume's stamp is not. The first read of the
// tables in a hold drops the blocks the image keeps, so a lookup by name
// finds the file the card holds, and a change of this process draws a
// stamp of its own first.
TEST_F(Type1VolumeTest, AKeptBlockIsReadAgainOnceTheCardsStampMoved)
{
    Open();
    ASSERT_EQ(0u, FatVolCreate(ctx_, 0xAA00, 16, 1, "first"));
    const BlkT1VolGeomTag &g = ctx_->blkGeom;
    // The byte offset of the file's first block in the primary file. The file is the first one
    // made on a formatted card, so this is block 9: 1633 + 9 * 128 = 2785.
    const size_t block = KV_T1_BITMAP_AT + 2 * g.u4BitmapLen + g.u4TableLen +
                         size_t(Cache()->u4CurrentFile - 1) * g.u4BlockSize;
    // The stamp is the eight bytes from 143 on. It is copied because the card's bytes change
    // below.
    const Bytes stampBefore(Primary().begin() + 143, Primary().begin() + 151);
    FatVolHoldStarts(ctx_);
    ASSERT_EQ(0u, FatVolFreshArea(ctx_, 1));
    // Found by name, so its block is now in the image, which is what makes the lookup after the
    // change worth testing.
    EXPECT_EQ(0u, FatVolFind(ctx_, 0, "first", 1, nullptr));
    // The other program's file where this one was, and its stamp.
    memcpy(&Primary()[block + KV_T1_ENTRY_SIZE], "other", 5);
    // XOR with a value other than 0 changes each byte for certain. The new name is as long as the
    // old one, so the head of the file needs no change.
    for (size_t i = 143; i < 151; ++i)
        Primary()[i] ^= 0x5A;
    // Starts a new hold, so that the next look at the tables is the first of its hold and compares
    // the stamp.
    FatVolHoldStarts(ctx_);
    ASSERT_EQ(0u, FatVolFreshArea(ctx_, 1));
    EXPECT_EQ(KV_ERR_T1_NOT_FOUND, FatVolFind(ctx_, 0, "first", 1, nullptr));
    EXPECT_EQ(0u, FatVolFind(ctx_, 0, "other", 1, nullptr));
    ExpectImageEqualsCard();
    // The stamp as the other program left it. The create must move on from this one and not just
    // from the first.
    const Bytes stampRead(Primary().begin() + 143, Primary().begin() + 151);
    ASSERT_EQ(0u, FatVolCreate(ctx_, 0xAA01, 16, 1, "second"));
    const Bytes stampAfter(Primary().begin() + 143, Primary().begin() + 151);
    EXPECT_NE(stampBefore, stampAfter);
    EXPECT_NE(stampRead, stampAfter);
}

TEST_F(Type1VolumeTest, KeyFileWriteThenVolumeWriteSelectEachFile)
{
    Open();
    Login();
    BlkAsymKeyTag key = {};
    key.algorithm = KV_ASYM_ALG_SM2;
    key.byteLen = 32;
    for (int i = 0; i < 32; ++i)
        key.body.sm2.d[i] = (uint8_t)(i + 1);
    // Leaves the key file selected on the card. A volume write that took the primary file as still
    // selected would then land in the key file.
    ASSERT_EQ(0u, FatCmdWritePriKey(slot_, 0x9000, &key));
    EXPECT_EQ(0x9000, Cache()->u2SelectedEf);
    ASSERT_EQ(0u, FatVolFind(ctx_, 0xF002, nullptr, 1, nullptr));
    Bytes record = Pattern(112, 9);
    // A copy, so that the comparison after the volume write has the old bytes.
    Bytes keyFile = *card_.Ef(0x9000);
    ASSERT_EQ(0u, FatVolWrite(ctx_, 0, 112, record.data()));
    EXPECT_EQ(keyFile, *card_.Ef(0x9000)) << "the container record went into the key file";
    Bytes data = CardFiles()[VolKey(1, 0xF002)].data;
    EXPECT_TRUE(std::equal(record.begin(), record.end(), data.begin()));
    EXPECT_EQ(0x80, keyFile[0]);
    EXPECT_EQ(1, keyFile[4]);
}

TEST_F(Type1VolumeTest, FileIdRule)
{
    // The rule needs no card: it uses the customer code and the attribute, which the loop sets in
    // an otherwise empty context.
    BlkZuzEvaroCtxTag ctx = {};
    struct Case {
        uint32_t id;
        uint32_t customer;
        uint16_t attr;
        bool ok;
        uint32_t area;
    };
    // Bit 31 picks area 2 and the low half is the card's id; another bit in between is refused.
    // Ids are tested at the edges of the refused ranges, such as 0x1FFF and 0x2000. 0xF001 passes
    // for one customer code with attribute 1 and is refused without that code.
    const Case cases[] = {
        {0x00000000, 0, 0, false, 0},
        {0x00000001, 0, 0, true, 1},
        {0x80001FFF, 0, 0, true, 2},
        {0x00002000, 0, 0, false, 0},
        {0x00002FFF, 0, 0, false, 0},
        {0x00003000, 0, 0, true, 1},
        {0x00004FFF, 0, 0, true, 1},
        {0x00005000, 0, 0, false, 0},
        {0x00007FFF, 0, 0, false, 0},
        {0x00008000, 0, 0, true, 1},
        {0x8000EFFF, 0, 0, true, 2},
        {0x0000F000, kCustomerPlnk, 1, false, 0},
        {0x0000F001, 0, 1, false, 0},
        {0x0000F001, kCustomerPlnk, 1, true, 1},
        {0x8000F002, kCustomerPlnk, 1, true, 2},
        {0x0000F002, kCustomerPlnk, 2, false, 0},
        {0x0000F002, kCustomerWqde, 1, false, 0},
        {0x0000F003, kCustomerPlnk, 1, false, 0},
        {0x00010001, 0, 0, false, 0},
        {0x40000001, 0, 0, false, 0},
    };
    for (const Case &c : cases) {
        // The caller chooses the error code. Two different ones show that the function hands back
        // the one it got.
        for (KvResult code : {0xE0603005u, 0xE0603004u}) {
            SCOPED_TRACE(testing::Message() << std::hex << c.id << " code " << code);
            ctx.u4CustomerCode = c.customer;
            ctx.u2Attr0201 = c.attr;
            uint32_t area = 0;
            uint16_t cardId = 0;
            KvResult rc = Type1CheckFileId(&ctx, c.id, code, &area, &cardId);
            EXPECT_EQ(c.ok ? 0u : code, rc);
            // The outputs count on success only, so a refused id makes no claim about them.
            if (c.ok) {
                EXPECT_EQ(c.area, area);
                EXPECT_EQ((uint16_t)c.id, cardId);
            }
        }
    }
    for (uint32_t app : {0u, 255u})
        EXPECT_EQ(0u, Type1CheckAppId(app, KV_ERR_T1_BAD_APP));
    // 256 would look like 0 if the number were cut to one byte, so it shows that the whole value
    // is compared.
    for (uint32_t app : {1u, 254u, 256u})
        EXPECT_EQ(KV_ERR_T1_BAD_APP, Type1CheckAppId(app, KV_ERR_T1_BAD_APP));
}

TEST_F(Type1VolumeTest, OperationTableAndStubs)
{
    BlkDrvFunTag table;
    memset(&table, 0, sizeof(table));
    // Marker values: the call fills in the functions but must leave these two fields to the
    // caller.
    table.u4Size = 77;
    table.u4Version = 99;
    ASSERT_EQ(0u, HookGetType1DrvFunList(&table));
    EXPECT_EQ(77u, table.u4Size);
    EXPECT_EQ(99u, table.u4Version);
    EXPECT_EQ(&Type1DrvNotifyChange, table.DrvNotifyChange);
    // Not every entry is filled, so a caller has to test this one before using it.
    EXPECT_EQ(nullptr, table.DrvSKeyCreateHandle);
    ClearSent();
    uint32_t count = 0;
    EXPECT_EQ(0xFFFFFFFFu, table.DrvAppGetInfo(slot_, 0, nullptr));
    // These entries answer with a fixed code, even for null pointers, and the check further down
    // shows that they send the card nothing.
    EXPECT_EQ(0xE0603001u, table.DrvSetExtWord(slot_, 0));
    EXPECT_EQ(0xE0603001u, table.DrvSetExtData(slot_, nullptr, 0));
    EXPECT_EQ(0xE0603001u, table.DrvClearExtData(slot_));
    EXPECT_EQ(0xE0603001u, table.DrvFpRegister(slot_, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(0xE0603001u, table.DrvFpUnregister(slot_, 0, 0, 0));
    EXPECT_EQ(0xE0603001u, table.DrvFpEnum(slot_, 0, 0, nullptr, &count));
    EXPECT_EQ(0xE0603001u, table.DrvFpGetAlias(slot_, 0, 0, 0, nullptr, &count));
    EXPECT_EQ(0xE0603001u, table.DrvFpEnumAlias(slot_, 0, 0, nullptr));
    EXPECT_EQ(0xE0603001u, table.DrvFpVerify(slot_, 0, 0, 0, nullptr, &count));
    EXPECT_EQ(0xE0603001u, table.DrvFpVerifyCached(slot_, 0, 0, nullptr, 0));
    EXPECT_EQ(0xE0603001u, table.DrvFpSetString(slot_, 0, 0, 0, nullptr));
    EXPECT_EQ(0xE0603001u, table.DrvChangeMediaId(slot_, nullptr, 0));
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(KV_ERR_SLOT_PARAM, HookGetType1DrvFunList(nullptr));
}

} // namespace
