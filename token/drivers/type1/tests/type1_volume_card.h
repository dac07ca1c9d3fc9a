// The virtual token's type-1 card in process behind a made-up transport, and
// an independent reader of the volume on its card files, written from the
// card's description of the layout (not from the driver).
#pragma once

#include "kv_build_settings.h"
#include "kvtype1.h"
#include "model/type1_card.h"
#include "transport_slot_fake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace t1v {

using Bytes = std::vector<uint8_t>;

struct Wire {
    vt::Type1Card *card = nullptr;
    std::vector<Bytes> sent;
    // When set and true for a command, the card answers failStatus without running it.
    std::function<bool(const Bytes &)> fail;
    KvResult failStatus = 0xE0616A80u; // the status a failed command answers
};

inline Wire &wire()
{
    static Wire w;
    return w;
}

inline KvResult CardTransmit(void *, uint32_t, const uint8_t *command, uint32_t len, uint8_t *response,
                             uint32_t *ioLen)
{
    wire().sent.emplace_back(command, command + len);
    if (wire().fail && wire().fail(wire().sent.back()))
        return wire().failStatus;
    vt::CardReply r = wire().card->Process(Bytes(command, command + len));
    if (r.data.size() > *ioLen)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (!r.data.empty())
        memcpy(response, r.data.data(), r.data.size());
    *ioLen = (uint32_t)r.data.size();
    return r.sw == 0x9000 ? 0 : 0xE0610000u | r.sw;
}

inline KvResult CardProvider(uint32_t type, TransportOps *ops)
{
    KvResult rc = fake::Provider(type, ops);
    ops->Transmit = CardTransmit;
    return rc;
}

// Hook entry 1 sends plain: the card answers both paths alike.
inline KvResult PlainSecure(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *reply,
                            uint32_t *replyLen)
{
    return DevSlotTransmit(slot, kTransmitPlain, apdu, len, reply, replyLen);
}

inline uint32_t Le16(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8; }
inline uint32_t Le32(const Bytes &b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

// ---- Independent reader --------------------------------------------------------
struct VolFile {
    std::string name;
    Bytes data;
};
using VolKey = std::pair<uint32_t, uint16_t>; // area, id
using VolFiles = std::map<VolKey, VolFile>;

struct Volume {
    uint32_t blockSize = 0, n1 = 0, n2 = 0, bitmapLen = 0, tableLen = 0;
    size_t tableAt = 0, dataAt = 0;
    bool ok = false;
};

inline Volume Geometry(const Bytes &primary)
{
    Volume v;
    if (primary.size() < 481 || primary[151] != 0xAA || primary[152] != 0x55)
        return v;
    v.bitmapLen = primary[58];
    v.tableLen = Le16(primary, 59);
    v.blockSize = Le16(primary, 69);
    v.n1 = Le32(primary, 61) / v.blockSize;
    v.n2 = Le32(primary, 65) / v.blockSize;
    v.tableAt = 481 + 2 * v.bitmapLen;
    v.dataAt = v.tableAt + v.tableLen;
    v.ok = true;
    return v;
}

// Every file of both areas; a chain that leaves its area or loops fails the test.
inline VolFiles ReadVolume(const Bytes &primary, const Bytes &area2)
{
    VolFiles files;
    Volume v = Geometry(primary);
    if (!v.ok)
        return files;
    EXPECT_TRUE(std::equal(primary.begin() + 481, primary.begin() + 481 + v.bitmapLen,
                           primary.begin() + 481 + v.bitmapLen))
        << "bitmap and backup differ";
    auto block = [&](uint32_t k) {
        const Bytes &ef = k < v.n1 ? primary : area2;
        size_t at = k < v.n1 ? v.dataAt + k * v.blockSize : (k - v.n1) * v.blockSize;
        return Bytes(ef.begin() + at, ef.begin() + at + v.blockSize);
    };
    auto used = [&](uint32_t k) { return (primary[481 + k / 8] >> (k % 8)) & 1; };
    for (uint32_t k = 0; k < v.n1 + v.n2; ++k) {
        uint32_t entry = Le16(primary, v.tableAt + 2 * k);
        if (!used(k) || !(entry & 0x8000))
            continue;
        Bytes first = block(k);
        uint32_t area = Le32(first, 0), size = Le32(first, 4), n = first[15];
        uint16_t id = (uint16_t)Le16(first, 8);
        EXPECT_EQ(k < v.n1 ? 1u : 2u, area);
        EXPECT_EQ(k, Le32(first, 10));
        EXPECT_EQ(0x5A, first[14]);
        Bytes chain;
        uint32_t b = k;
        for (uint32_t steps = 0; steps <= v.n1 + v.n2; ++steps) {
            EXPECT_TRUE(used(b)) << "block " << b << " of file " << id << " is free";
            Bytes one = block(b);
            chain.insert(chain.end(), one.begin(), one.end());
            uint32_t next = Le16(primary, v.tableAt + 2 * b) & 0x3FFF;
            if (next == 0x3FFF)
                break;
            EXPECT_EQ(b < v.n1, next < v.n1) << "chain leaves its area";
            b = next;
        }
        EXPECT_EQ((17 + n + size + v.blockSize - 1) / v.blockSize, chain.size() / v.blockSize) << id;
        if (chain.size() < 17 + n + size)
            continue;
        VolFile f;
        f.name.assign(chain.begin() + 17, chain.begin() + 17 + n);
        f.data.assign(chain.begin() + 17 + n, chain.begin() + 17 + n + size);
        EXPECT_TRUE(files.emplace(VolKey{area, id}, f).second) << "id " << id << " twice in area " << area;
    }
    return files;
}

// The certificate of slot s (1-based) on the card.
inline Bytes ReadCert(const Bytes &primary, const Bytes &certFile, uint32_t s)
{
    uint32_t unitSize = Le16(primary, 155);
    uint32_t units = Le32(primary, 153 + 8 + 8 * (s - 1)), length = Le32(primary, 153 + 12 + 8 * (s - 1));
    Bytes out;
    for (uint32_t u = 0; u < 32 && out.size() < length; ++u)
        if ((units >> u) & 1)
            out.insert(out.end(), certFile.begin() + u * unitSize, certFile.begin() + (u + 1) * unitSize);
    out.resize(length);
    return out;
}

// ---- Fixture -----------------------------------------------------------------------
class VolumeCardTest : public ::testing::Test {
public:
    void SetUp() override
    {
        wire() = Wire();
        wire().card = &card_;
        // A serial of this process: the shared cache is named after it.
        char serial[17];
        snprintf(serial, sizeof(serial), "20%08X%02X%04X", (unsigned)getpid(), Sequence()++ & 0xFF, 0x0001);
        serial_ = serial;
        ASSERT_EQ("ok", card_.Control("set", {{"serial", serial_},
                                              {"user_pin", "12345678"},
                                              {"so_pin", "Admin1234"},
                                              {"pins_reset", "1"}}));
        ASSERT_EQ("ok", card_.Control("fixture", {{"name", "formatted"}}));
        fake::Reset();
        DevSlotSetOpsProvider(CardProvider);
        fake::Plug((uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xD022u, 1);
        DeviceFilterBlock filter = fake::OpenFilter();
        ASSERT_EQ(0u, DevSlotInit(&filter));
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        slot_ = ids[0];
        hooks_ = g_blkType1Hook;
        hooks_.Type1HookTransmit = PlainSecure;
        Type1SetHookBlock(&hooks_);
    }
    void TearDown() override
    {
        ZuzEvaroRelease(slot_);
        Type1SetHookBlock(nullptr);
        FatSetSelectFunction(nullptr);
        DrvStampSetClock(nullptr);
        EXPECT_EQ(0u, DevSlotFinal());
        DevSlotSetOpsProvider(nullptr);
    }
    static uint32_t &Sequence()
    {
        static uint32_t n = 0;
        return n;
    }

    void Open()
    {
        ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
        ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));
    }
    void Login()
    {
        Bytes form = card_.PinForm("12345678");
        ASSERT_EQ(0u, FatAuthSend(slot_, 1, form.data(), 16));
    }
    Bytes &Primary() { return *card_.Ef(KV_TYPE1_PRIMARY_FILE_ID); }
    Bytes &Area2() { return *card_.Ef(0x1000); }
    Bytes &Certs() { return *card_.Ef(0x5555); }
    VolFiles CardFiles() { return ReadVolume(Primary(), Area2()); }
    const std::vector<Bytes> &Sent() { return wire().sent; }
    void ClearSent() { wire().sent.clear(); }
    size_t Count(uint8_t cla, uint8_t ins)
    {
        size_t n = 0;
        for (const Bytes &c : Sent())
            n += c.size() >= 2 && c[0] == cla && c[1] == ins;
        return n;
    }
    size_t Reads() { return Count(0x80, 0xB0); }
    size_t Writes() { return Count(0x80, 0xD6); }
    size_t Selects() { return Count(0x00, 0xA4); }
    BlkZuzEvaroCacheTag *Cache() { return ZuzEvaroCache(ctx_); }

    // The shared image equals the card: header, tables and every loaded block.
    void ExpectImageEqualsCard()
    {
        const Bytes &p = Primary();
        const BlkT1VolGeomTag &g = ctx_->blkGeom;
        EXPECT_EQ(0, memcmp(ctx_->pu1Header, p.data(), 225)) << "header";
        EXPECT_EQ(0, memcmp(ctx_->pu1CertDates, p.data() + 225, 256)) << "dates and key slots";
        EXPECT_EQ(0, memcmp(ctx_->pu1Bitmap, p.data() + 481, g.u4BitmapLen)) << "bitmap";
        EXPECT_EQ(0, memcmp(ctx_->pu1Backup, p.data() + 481 + g.u4BitmapLen, g.u4BitmapLen)) << "backup";
        size_t tableAt = 481 + 2 * g.u4BitmapLen;
        EXPECT_EQ(0, memcmp(ctx_->pu1Table, p.data() + tableAt, g.u4TableLen)) << "table";
        for (uint32_t k = 0; k < g.u4Blocks1 + g.u4Blocks2; ++k) {
            if (!((Cache()->au1Loaded[k / 8] >> (k % 8)) & 1))
                continue;
            const uint8_t *card = k < g.u4Blocks1 ? p.data() + tableAt + g.u4TableLen + k * g.u4BlockSize
                                                  : Area2().data() + (k - g.u4Blocks1) * g.u4BlockSize;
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
    BlkZuzEvaroCtxTag *ctx_ = nullptr;
};

} // namespace t1v
