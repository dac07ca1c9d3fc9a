// Arbitrary card answers into every type-1 answer parser. Input: one byte
// choosing the command, two bytes of maxima for the device-information
// cache, then answers as [u16 length, little-endian][u16 status word][bytes].
// Secure commands reach the same made-up card through a plain entry 1.
//
// The volume's readers (its tables read again within a hold, blocks of no
// file and unfinished objects with their notes, the replace's switch) take
// arbitrary card files instead: commands 26-31 run a volume operation on a
// volume image kept by a made-up card that answers select, read and update
// as a card does. Their input after the maxima: eight bytes of parameters
// (flags, id, size, the command whose answer is lost, current block, and
// for command 31 the number of changes another program makes), then the
// primary card file from the bitmap on and the second area's file, and
// last those changes, three bytes each (offset from the bitmap on, low byte
// first, and the byte written there).
#include "kv_build_settings.h"
#include "kvtype1.h"
#include "transport_slot_fake.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

uint32_t g_slot;
BlkType1HookTag g_hooks;

// The made-up card of the volume commands.
struct VolumeCard {
    bool on = false;
    std::vector<uint8_t> primary, area2;
    std::vector<uint8_t> *selected = nullptr;
    uint32_t commands = 0;
    uint32_t lostAt = 0; // this command runs, its answer and every later one are lost
} g_card;

KvResult CardAnswer(uint16_t sw) { return sw == 0x9000 ? 0 : 0xE0610000u | sw; }

KvResult Route(void *handle, uint32_t mode, const uint8_t *cmd, uint32_t len, uint8_t *resp, uint32_t *ioLen)
{
    VolumeCard &c = g_card;
    if (!c.on)
        return fake::Transmit(handle, mode, cmd, len, resp, ioLen);
    ++c.commands;
    if (c.lostAt && c.commands > c.lostAt)
        return KV_ERR_DEV_USB_TIMEOUT;
    const uint32_t room = *ioLen;
    *ioLen = 0;
    KvResult rc = CardAnswer(0x6D00);
    if (len == 7 && cmd[0] == 0x00 && cmd[1] == 0xA4) {
        const uint16_t fid = uint16_t(cmd[5] << 8 | cmd[6]);
        c.selected = fid == KV_TYPE1_PRIMARY_FILE_ID ? &c.primary
                     : fid == KV_T1_AREA2_FILE       ? &c.area2
                                                     : nullptr;
        rc = CardAnswer(c.selected ? 0x9000 : 0x6A82);
    } else if (len >= 7 && cmd[0] == 0x80 && (cmd[1] == 0xB0 || cmd[1] == 0xD6)) {
        const uint32_t at = uint32_t(cmd[2] << 8 | cmd[3]), n = uint32_t(cmd[5] << 8 | cmd[6]);
        const bool read = cmd[1] == 0xB0;
        if (!c.selected || at + n > c.selected->size() || (read ? n > room : len != 7 + n))
            rc = CardAnswer(0x6B00);
        else if (read) {
            memcpy(resp, c.selected->data() + at, n);
            *ioLen = n;
            rc = 0;
        } else {
            memcpy(c.selected->data() + at, cmd + 7, n);
            rc = 0;
        }
    }
    return c.lostAt && c.commands == c.lostAt ? KV_ERR_DEV_USB_TIMEOUT : rc;
}

KvResult RoutedProvider(uint32_t type, TransportOps *ops)
{
    KvResult rc = fake::Provider(type, ops);
    ops->Transmit = Route;
    return rc;
}

KvResult PlainSecure(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *reply, uint32_t *replyLen)
{
    return DevSlotTransmit(slot, kTransmitPlain, apdu, len, reply, replyLen);
}

bool Start()
{
    fake::Reset();
    DevSlotSetOpsProvider(RoutedProvider);
    fake::Plug(0x2B4CD022u, 1);
    DeviceFilterBlock filter = fake::OpenFilter();
    if (DevSlotInit(&filter) != 0)
        return false;
    uint32_t ids[32], count = 32;
    if (DevSlotEnumerate(ids, &count) != 0 || count != 1)
        return false;
    g_slot = ids[0];
    g_hooks = g_blkType1Hook;
    g_hooks.Type1HookTransmit = PlainSecure;
    Type1SetHookBlock(&g_hooks);
    atexit([] { DevSlotFinal(); });
    return true;
}

void Script(const uint8_t *data, size_t size)
{
    fake::World &w = fake::world();
    w.answers.clear();
    w.sent.clear();
    while (size >= 4) {
        size_t len = data[0] | data[1] << 8;
        uint16_t sw = (uint16_t)(data[2] << 8 | data[3]);
        data += 4;
        size -= 4;
        if (len > size)
            len = size;
        w.answers.push_back({std::vector<uint8_t>(data, data + len), sw});
        data += len;
        size -= len;
    }
}

void Run(uint8_t which, uint8_t maxByte)
{
    static uint8_t out[8192];
    uint32_t outLen = sizeof(out);
    uint16_t u16a = 0, u16b = 0;
    uint32_t a = 0, b = 0, c = 0;
    BlkAsymKeyTag key;
    uint8_t big[600] = {};
    switch (which % 32) {
    case 0:
        DevSlotSetProp(g_slot, KV_T1_PROP_DEVINFO, nullptr, 0);
        FatCmdReadAttr(g_slot, 0x0201, &u16a);
        break;
    case 1:
        FatDevInfoPeek(g_slot)->u4Flags = 0;
        FatCmdGetDevInfo(g_slot, nullptr);
        break;
    case 2:
        FatCmdReadUsbInfo(g_slot);
        break;
    case 3:
        FatDevInfoPeek(g_slot)->u4Flags &= ~KV_T1_DEVINFO_IDENT;
        FatCmdReadDevIdent(g_slot, out, &outLen);
        break;
    case 4:
        FatCmdGetPinStatus(g_slot, maxByte & 7, &a, &b, &c);
        break;
    case 5:
        FatCmdReadKeyParam(g_slot, &u16a);
        break;
    case 6:
        outLen = 14;
        FatCmdGetProtectKeyInfo(g_slot, &u16a, &u16b, out, &outLen);
        break;
    case 7:
        FatCmdQueryAttr(g_slot, 0x868E, 128, out, &a);
        break;
    case 8:
        FatCmdGetLangId(g_slot, &a);
        FatCmdGetCharSet(g_slot, &a);
        break;
    case 9: {
        uint32_t list[4];
        a = 4;
        FatCmdGetLangIdList(g_slot, list, &a);
    } break;
    case 10:
        FatCmdGetSignMode(g_slot, 0x9001, &a, &b);
        break;
    case 11: {
        BlkT1EncPubKeyRequestTag r = {1, 1, {}};
        uint16_t refs[2] = {1, 2};
        outLen = 64;
        FatCmdReadEncPubKey(g_slot, 2, refs, &r, out, &outLen);
    } break;
    case 12: {
        BlkT1DevSignRequestTag r = {1, 2, {3, 4, 5}, big, 4, big, 2};
        uint16_t l0 = 8, l1 = 16, l2 = 4;
        FatCmdGetDevSignature(g_slot, &r, out, &l0, out + 8, &l1, out + 24, &l2);
    } break;
    case 13:
        FatCmdSm2AgreeData(g_slot, 0x9001, 5, big, 3, &key);
        break;
    case 14:
        FatCmdReadBinary(g_slot, 0, 300, out);
        break;
    case 15:
        FatCmdReadPubKey(g_slot, 0x1001, (maxByte & 1) ? 512 : 256, &key);
        break;
    case 16:
        FatCmdGenKey(g_slot, 0x1001, 0x1002, 0x11, 0, &key);
        break;
    case 17: {
        BlkT1Sm2StreamTag s = {};
        outLen = 100;
        FatSm2DecryptStream(g_slot, 1, &s, 0, big, 288, out, &outLen);
        outLen = sizeof(out);
        FatSm2DecryptStream(g_slot, 1, &s, 1, big, 300, out, &outLen);
    } break;
    case 18:
        FatCmdWaitConfirm(g_slot, &a, out, &outLen);
        break;
    case 19: {
        tagBlkUiParam *r = (tagBlkUiParam *)calloc(1, sizeof(tagBlkUiParam));
        outLen = 16;
        FatConfirmPollStep(g_slot, r, out, &outLen, &a);
        outLen = 16;
        FatPollSignStep(g_slot, r, out, &outLen, &a);
        free(r);
    } break;
    case 20:
        Type1HookGetChallenge(g_slot, maxByte & 1, out, 40);
        break;
    case 21:
        outLen = 64;
        FatCmdCipherUpdate(g_slot, 1, big, 200, out, &outLen);
        break;
    case 22:
        outLen = 32;
        FatCmdHashFinal(g_slot, 1, big, 10, out, &outLen);
        break;
    case 23: {
        uint8_t v;
        FatDevInfoPeek(g_slot)->u2TokenParam = 0;
        FatCmdGetParam(g_slot, &v);
    } break;
    case 24:
        FatParsePubRecord(fake::world().answers.empty() ? big : fake::world().answers.front().data.data(),
                          fake::world().answers.empty() ? 0
                                                        : (uint32_t)fake::world().answers.front().data.size(),
                          &key, &a);
        break;
    default:
        outLen = 8;
        FatCmdDevStatus(g_slot, out, &outLen);
        break;
    }
}

// Parameters of a volume command.
struct VolumeArgs {
    uint8_t
        flags; // bits 0-1 block size 32 << n, bit 2 area 2, bit 3 within its hold, bit 4 given up, bit 5 held
    uint16_t id;
    uint16_t size;
    uint8_t lostAt;
    uint8_t current;
    uint8_t changes;
};

// A volume of 16 blocks per area, its header in a cache of this process.
struct Volume {
    BlkZuzEvaroCtxTag ctx = {};
    std::vector<uint8_t> cache;
    bool Mount(uint32_t bs)
    {
        uint8_t header[KV_T1_HEADER_SIZE] = {};
        BlkFatVolHeaderTag h = {};
        h.u1BitmapLen = 4;
        h.u2TableLen = 64;
        h.u4Area1Size = h.u4Area2Size = 16 * bs;
        h.u2BlockSize = uint16_t(bs);
        h.u2Magic = KV_T1_MAGIC;
        memcpy(header, &h, sizeof(h));
        BlkT1VolGeomTag g;
        if (!FatVolGeometry(header, &g))
            return false;
        cache.assign(FatVolCacheSize(header, 0), 0);
        BlkZuzEvaroCacheTag head = {};
        head.u4Size = uint32_t(cache.size());
        head.u4TokenType = KV_T1_TOKEN_TYPE;
        head.u4Flags = KV_T1_CACHE_MOUNTED;
        head.u4SlotId = g_slot;
        FatVolFillOffsets(&g, &head);
        memcpy(cache.data(), &head, sizeof(head));
        memcpy(cache.data() + KV_T1_CACHE_HEADER_AT, header, sizeof(header));
        ctx.u4SlotId = g_slot;
        ctx.pu1Cache = cache.data();
        ctx.u4CacheMapped = uint32_t(cache.size());
        g_card.primary.assign(KV_T1_BITMAP_AT + 2 * g.u4BitmapLen + g.u4TableLen + g.u4Area1Size, 0);
        memcpy(g_card.primary.data(), header, sizeof(header));
        g_card.area2.assign(g.u4Area2Size, 0);
        return FatVolDeriveViews(&ctx) == 0;
    }
};

void RunVolume(uint8_t which, const uint8_t *data, size_t size)
{
    if (size < 8)
        return;
    const VolumeArgs a = {data[0],
                          uint16_t(data[1] | data[2] << 8),
                          uint16_t((data[3] | data[4] << 8) % 2048),
                          data[5],
                          data[6],
                          data[7]};
    data += 8;
    size -= 8;
    const size_t changes = which == 31 ? a.changes % 16 < size / 3 ? a.changes % 16 : size / 3 : 0;
    const uint8_t *changed = data + size - 3 * changes;
    size -= 3 * changes;
    Volume v;
    if (!v.Mount(32u << (a.flags & 3)))
        return;
    // The card files from the bitmap on, then the second area.
    std::vector<uint8_t> &p = g_card.primary, &q = g_card.area2;
    const size_t tail = p.size() - KV_T1_BITMAP_AT, first = size < tail ? size : tail;
    memcpy(p.data() + KV_T1_BITMAP_AT, data, first);
    memcpy(q.data(), data + first, size - first < q.size() ? size - first : q.size());
    g_card.selected = nullptr;
    g_card.commands = 0;
    g_card.lostAt = a.lostAt;
    g_card.on = true;
    BlkZuzEvaroCtxTag *ctx = &v.ctx;
    const uint32_t area = (a.flags & 4) ? 2 : 1;
    if (a.flags & 16)
        FatVolGiveUp(ctx, a.id, area, true);
    ZuzEvaroCache(ctx)->u4CurrentFile = a.current % 33;
    std::vector<uint8_t> content(a.size, uint8_t(a.id)), out(a.size + 1);
    const bool held = (a.flags & 32) && DevSlotLock(g_slot, 1000) == 0;
    FatVolHoldStarts(ctx);
    uint32_t ids[64], n = 64, free1 = 0, free2 = 0;
    uint16_t next = 0;
    BlkT1VolItemTag items[64];
    const BlkFatFileEntryTag *entry = nullptr;
    switch (which) {
    case 26:
        if (FatVolCreateObject(ctx, a.id, a.size, area, (a.flags & 8) != 0) == 0 &&
            FatVolCurrentUnwritten(ctx))
            FatVolFill(ctx, content.data(), a.size);
        break;
    case 27:
        FatVolDelete(ctx, a.id, area);
        break;
    case 28:
        FatVolReplace(ctx, a.id, area, content.data(), a.size);
        break;
    case 29:
        FatVolEnumObjects(ctx, area, ids, &n);
        n = 64;
        FatVolListEntries(ctx, area, items, &n);
        FatVolFreeSpace(ctx, &free1, &free2);
        FatVolNextFreeId(ctx, area, &next);
        break;
    case 30:
        if (FatVolFind(ctx, a.id, nullptr, area, &entry) == 0 && FatVolCurrentSeen(ctx) == 0) {
            const uint32_t len = entry->u4Size < a.size ? entry->u4Size : a.size;
            if (len && FatVolRead(ctx, 0, len, out.data()) == 0)
                FatVolWrite(ctx, 0, len, content.data());
        }
        break;
    default: {
        // A current file of the kept image filled, then the tables read again.
        if (FatVolCurrentUnwritten(ctx))
            FatVolFill(ctx, content.data(), a.size);
        FatVolReloadTables(ctx);
        // The image keeps the container table's first block and a file read
        // whole; another program changes the card, and the next hold reads
        // the tables again: what changed, the volume's generation among it,
        // is judged against the kept image, and the file read and written.
        auto readWrite = [&] {
            if (FatVolFind(ctx, a.id, nullptr, area, &entry) != 0)
                return;
            const uint32_t len = entry->u4Size < a.size ? entry->u4Size : a.size;
            if (len && FatVolRead(ctx, 0, len, out.data()) == 0)
                FatVolWrite(ctx, 0, len, content.data());
        };
        readWrite();
        FatVolFind(ctx, 0xF002, nullptr, 1, nullptr);
        for (size_t i = 0; i < changes; ++i)
            p[KV_T1_BITMAP_AT + (changed[3 * i] | changed[3 * i + 1] << 8) % tail] = changed[3 * i + 2];
        FatVolHoldStarts(ctx);
        FatVolFreshArea(ctx, area);
        readWrite();
        if (FatVolCreate(ctx, a.id, a.size, area, "f") == 0)
            FatVolDelete(ctx, a.id, area);
    } break;
    }
    if (held)
        DevSlotUnlock(g_slot);
    g_card.on = false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A run whose made-up slot does not start has tested nothing: it stops
    // with a message instead of passing.
    static bool started = Start();
    if (!started) {
        fprintf(stderr, "type1_answers_fuzz: set-up failed: the made-up slot did not start\n");
        abort();
    }
    if (size < 3)
        return 0;
    // A fresh cache with small maxima so that the piece loops run.
    BlkFatDevInfoTag info = {};
    info.u4Flags = KV_T1_DEVINFO_LOADED;
    info.u2MaxReply = (uint16_t)(data[1] ? data[1] : 1);
    info.u2MaxCommand = (uint16_t)(data[2] << 2);
    info.u2Attr0201 = 0x0205;
    DevSlotSetProp(g_slot, KV_T1_PROP_DEVINFO, &info, sizeof(info));
    if (data[0] % 32 >= 26) {
        RunVolume(uint8_t(data[0] % 32), data + 3, size - 3);
        return 0;
    }
    Script(data + 3, size - 3);
    Run(data[0], data[1]);
    return 0;
}
