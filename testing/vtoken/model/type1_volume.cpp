// The volume the type-1 card's format command writes into its primary EF,
// the label reader that keeps a token's label across a format, and the
// damaged states tests ask for. Numbers inside the volume are little-endian.
#include "model/type1_card.h"

#include <algorithm>

namespace vt {

namespace {

constexpr size_t kHeader = 225, kDateArea = 128, kKeySlotArea = 128;
constexpr size_t kBitmapAt = kHeader + kDateArea + kKeySlotArea; // 481
constexpr size_t kContainers = 8;
constexpr size_t kContainerRecord = 112;
constexpr size_t kTokenRecord = 56;
constexpr uint8_t kMaxUserPin = 16, kMinUserPin = 8;
// Random generator, login required, user PIN initialised, user PIN to be changed.
constexpr uint32_t kTokenFlags = 0x0008000D;
constexpr size_t kMaxBlocks = 1200;

size_t Le16At(const Bytes &b, size_t at) { return static_cast<size_t>(b[at] | b[at + 1] << 8); }
size_t Le32At(const Bytes &b, size_t at) { return Le16At(b, at) | Le16At(b, at + 2) << 16; }

void Le16(Bytes &b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Le32(Bytes &b, size_t at, uint32_t v)
{
    Le16(b, at, v & 0xFFFF);
    Le16(b, at + 2, v >> 16);
}

struct Layout {
    size_t bs, n1, n2, bitmap, table, tableAt, dataAt;
    explicit Layout(const Type1Card::Geometry &g)
        : bs(g.blockSize), n1(g.blocks1), n2(g.blocks2), bitmap(g.Bitmap()), table(g.Table()),
          tableAt(kBitmapAt + 2 * bitmap), dataAt(tableAt + table)
    {
    }
    void MarkUsed(Bytes &p, size_t k) const
    {
        p[kBitmapAt + k / 8] |= static_cast<uint8_t>(1 << (k % 8));
        p[kBitmapAt + bitmap + k / 8] |= static_cast<uint8_t>(1 << (k % 8));
    }
    // The file entry of a file of area 1 at its first block.
    void PutEntry(Bytes &p, uint16_t id, size_t first, size_t size) const
    {
        size_t at = dataAt + first * bs;
        Le32(p, at, 1);
        Le32(p, at + 4, static_cast<uint32_t>(size));
        Le16(p, at + 8, id);
        Le32(p, at + 10, static_cast<uint32_t>(first));
        p[at + 14] = 0x5A;
    }
    // A file of area 1 without a name in adjacent blocks from first on.
    void PutFile(Bytes &p, uint16_t id, size_t first, const Bytes &data) const
    {
        PutEntry(p, id, first, data.size());
        size_t chainAt = dataAt + first * bs + 17;
        std::copy(data.begin(), data.end(), p.begin() + static_cast<long>(chainAt));
        size_t blocks = std::max<size_t>(1, (17 + data.size() + bs - 1) / bs);
        for (size_t k = first; k < first + blocks; ++k) {
            uint32_t next = k + 1 < first + blocks ? static_cast<uint32_t>(k + 1) : 0x3FFF;
            Le16(p, tableAt + 2 * k, (k == first ? 0x8000 : 0) | next);
            MarkUsed(p, k);
        }
    }
};

} // namespace

bool Type1Card::Geometry::Valid() const
{
    bool powerOfTwo = blockSize >= 32 && blockSize <= 256 && (blockSize & (blockSize - 1)) == 0;
    size_t blocks = static_cast<size_t>(blocks1) + blocks2;
    if (!powerOfTwo || keySlots == 0 || keySlots > 32 || certSlots == 0 || certSlots > 8 || units == 0 ||
        units > 32 || unitSize == 0 || blocks1 == 0 || blocks > kMaxBlocks)
        return false;
    // The two area-1 files of a new volume (0xF001, 0xF002) must fit area 1.
    size_t needed = (17 + kTokenRecord + blockSize - 1) / blockSize +
                    (17 + kContainers * kContainerRecord + blockSize - 1) / blockSize;
    return needed <= blocks1 &&
           kBitmapAt + 2 * Bitmap() + Table() + size_t(blocks1) * blockSize <= kPrimarySize &&
           size_t(blocks2) * blockSize <= kAreaSize && size_t(units) * unitSize <= kAreaSize;
}

Bytes Type1Card::FormattedPrimary(const Bytes &label, const Geometry &g)
{
    Layout l(g);
    Bytes p(kPrimarySize, 0);
    p[57] = g.keySlots;
    p[58] = static_cast<uint8_t>(l.bitmap);
    Le16(p, 59, static_cast<uint32_t>(l.table));
    Le32(p, 61, static_cast<uint32_t>(l.n1 * l.bs));
    Le32(p, 65, static_cast<uint32_t>(l.n2 * l.bs));
    Le16(p, 69, static_cast<uint32_t>(l.bs));
    p[151] = 0xAA; // magic 0x55AA
    p[152] = 0x55;
    p[153] = g.certSlots;
    p[154] = g.units;
    Le16(p, 155, g.unitSize);

    Bytes record(kTokenRecord, 0);
    size_t len = std::min<size_t>(label.size(), 32);
    std::copy(label.begin(), label.begin() + static_cast<long>(len), record.begin() + 4);
    record[36] = static_cast<uint8_t>(len);
    record[40] = kContainers;
    Le32(record, 44, kTokenFlags);
    record[52] = kMaxUserPin;
    record[53] = kMinUserPin;
    l.PutFile(p, 0xF001, 0, record);
    size_t next = (17 + kTokenRecord + l.bs - 1) / l.bs;
    l.PutFile(p, 0xF002, next, Bytes(kContainers * kContainerRecord, 0));
    return p;
}

bool Type1Card::ReadLabel(const Bytes &p, Bytes &label)
{
    // Only a volume whose header fits the primary EF is read; anything else has no label.
    if (p.size() < kBitmapAt || p[151] != 0xAA || p[152] != 0x55)
        return false;
    size_t b = p[58], t = Le16At(p, 59), s1 = Le32At(p, 61), bs = Le16At(p, 69);
    if (bs < 17 || bs > 256 || (bs & (bs - 1)) != 0 || s1 % bs != 0)
        return false;
    size_t n1 = s1 / bs, tableAt = kBitmapAt + 2 * b, dataAt = tableAt + t;
    if (n1 == 0 || n1 > kMaxBlocks || b * 8 < n1 || t < 2 * n1 || dataAt + s1 > p.size())
        return false;
    for (size_t k = 0; k < n1; ++k) {
        size_t at = dataAt + k * bs;
        bool used = p[kBitmapAt + k / 8] >> (k % 8) & 1;
        if (!used || !(Le16At(p, tableAt + 2 * k) & 0x8000) || Le32At(p, at) != 1 ||
            Le16At(p, at + 8) != 0xF001 || p[at + 14] != 0x5A)
            continue;
        size_t size = Le32At(p, at + 4), skip = 17 + p[at + 15];
        if (size < 37 || size > 4096)
            return false;
        // Follow the chain inside area 1, at most one visit per block.
        Bytes chain;
        size_t block = k;
        for (size_t steps = 0; chain.size() < skip + size; ++steps) {
            if (block >= n1 || steps >= n1)
                return false;
            chain.insert(chain.end(), p.begin() + static_cast<long>(dataAt + block * bs),
                         p.begin() + static_cast<long>(dataAt + (block + 1) * bs));
            block = Le16At(p, tableAt + 2 * block) & 0x3FFF;
        }
        size_t len = chain[skip + 36];
        if (len > 32)
            return false;
        label.assign(chain.begin() + static_cast<long>(skip + 4),
                     chain.begin() + static_cast<long>(skip + 4 + len));
        return true;
    }
    return false;
}

std::string Type1Card::ControlFixture(const std::string &name)
{
    if (name == "blocked-user") {
        pins_[kUser].left = 0;
        verified_.erase(kUser);
        Touch();
        return "ok";
    }
    static const char *const kVolumes[] = {
        "formatted",    "unformatted",      "block-size-16",   "too-many-blocks", "short-bitmap",
        "bad-table",    "large-area1",      "nine-containers", "forty-key-slots", "nine-certificate-slots",
        "cyclic-chain", "cross-area-chain", "long-name",       "bad-magic",
    };
    if (std::find(std::begin(kVolumes), std::end(kVolumes), name) == std::end(kVolumes))
        return "error: fixture must be blocked-user or a volume: formatted, unformatted, block-size-16, "
               "too-many-blocks, short-bitmap, bad-table, large-area1, nine-containers, forty-key-slots, "
               "nine-certificate-slots, cyclic-chain, cross-area-chain, long-name or bad-magic";
    Layout l(settings_.geometry);
    size_t blocks = l.n1 + l.n2;
    // The damaged file takes the first two free blocks of area 1 (9 and 10 by default).
    size_t f =
        (17 + kTokenRecord + l.bs - 1) / l.bs + (17 + kContainers * kContainerRecord + l.bs - 1) / l.bs;
    bool fits = !(name == "short-bitmap" && blocks < 8) &&
                !(name == "large-area1" && 65536 / l.bs + l.n2 > 2040) &&
                !(name == "cross-area-chain" && l.n2 == 0) && f + 1 < l.n1;
    if (!fits)
        return "error: the fixture does not fit this geometry";
    Format();
    Bytes &p = *Ef(kPrimaryEf);
    size_t record = l.dataAt + 17; // the token record in block 0
    if (name == "unformatted") {
        std::fill(p.begin(), p.end(), 0);
    } else if (name == "block-size-16") {
        Le16(p, 69, 16);
    } else if (name == "too-many-blocks") { // N1 + N2 = 1300
        Le32(p, 65, static_cast<uint32_t>((1300 - l.n1) * l.bs));
    } else if (name == "short-bitmap") {
        p[58] = static_cast<uint8_t>(blocks / 8 - 1);
    } else if (name == "bad-table") {
        Le16(p, 59, static_cast<uint32_t>(l.table - 2));
    } else if (name == "large-area1") {
        // A consistent header whose area 1 ends beyond 65536 bytes.
        size_t n1 = 65536 / l.bs;
        p[58] = static_cast<uint8_t>((n1 + l.n2 + 7) / 8);
        Le16(p, 59, static_cast<uint32_t>(2 * (n1 + l.n2)));
        Le32(p, 61, static_cast<uint32_t>(n1 * l.bs));
    } else if (name == "nine-containers") {
        p[record + 40] = 9;
    } else if (name == "forty-key-slots") {
        p[57] = 40;
    } else if (name == "nine-certificate-slots") {
        p[153] = 9;
    } else if (name == "cyclic-chain") { // a file of area 1 in blocks f -> f + 1 -> f
        l.PutEntry(p, 0x0001, f, 2 * l.bs);
        Le16(p, l.tableAt + 2 * f, static_cast<uint32_t>(0x8000 | (f + 1)));
        Le16(p, l.tableAt + 2 * (f + 1), static_cast<uint32_t>(f));
        l.MarkUsed(p, f);
        l.MarkUsed(p, f + 1);
    } else if (name == "cross-area-chain") { // block f of area 1 continues in area 2's first block
        l.PutEntry(p, 0x0001, f, 2 * l.bs);
        Le16(p, l.tableAt + 2 * f, static_cast<uint32_t>(0x8000 | l.n1));
        Le16(p, l.tableAt + 2 * l.n1, 0x3FFF);
        l.MarkUsed(p, f);
        l.MarkUsed(p, l.n1);
    } else if (name == "long-name") { // the name runs past the end of its only block
        l.PutEntry(p, 0x0001, f, 0);
        p[l.dataAt + f * l.bs + 15] = static_cast<uint8_t>(std::min<size_t>(255, l.bs));
        Le16(p, l.tableAt + 2 * f, 0xBFFF);
        l.MarkUsed(p, f);
    } else if (name == "bad-magic") {
        p[151] = 0x55; // bytes 55 AA: not a volume
        p[152] = 0xAA;
    }
    Touch();
    return "ok";
}

} // namespace vt
