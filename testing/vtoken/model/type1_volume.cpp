// The volume the type-1 card's format command writes into its primary EF,
// and the damaged states tests ask for. Numbers inside the volume are
// little-endian.
#include "model/type1_card.h"

#include <algorithm>

namespace vt {

namespace {

// Geometry of the formatted volume: 16 key slots, 128-byte blocks, 256 in
// each area, 8 certificate slots in 32 units of 1024 bytes.
constexpr size_t kKeySlots = 16;
constexpr size_t kBlockSize = 128;
constexpr size_t kBlocks1 = 256, kBlocks2 = 256;
constexpr size_t kBitmap = (kBlocks1 + kBlocks2) / 8;
constexpr size_t kTable = 2 * (kBlocks1 + kBlocks2);
constexpr size_t kBitmapAt = 481;
constexpr size_t kTableAt = kBitmapAt + 2 * kBitmap;
constexpr size_t kDataAt = kTableAt + kTable;
constexpr size_t kContainers = 8;
constexpr size_t kContainerRecord = 112;
constexpr uint8_t kMaxUserPin = 16, kMinUserPin = 6;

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

// A file of area 1 without a name: entry at its first block, blocks chained.
void PutFile(Bytes &p, uint16_t id, size_t first, const Bytes &data)
{
    size_t at = kDataAt + first * kBlockSize;
    Le32(p, at, 1);
    Le32(p, at + 4, static_cast<uint32_t>(data.size()));
    Le16(p, at + 8, id);
    Le32(p, at + 10, static_cast<uint32_t>(first));
    p[at + 14] = 0x5A;
    std::copy(data.begin(), data.end(), p.begin() + static_cast<long>(at + 17));
    size_t blocks = (17 + data.size() + kBlockSize - 1) / kBlockSize;
    for (size_t k = first; k < first + blocks; ++k) {
        uint32_t next = k + 1 < first + blocks ? static_cast<uint32_t>(k + 1) : 0x3FFF;
        Le16(p, kTableAt + 2 * k, (k == first ? 0x8000 : 0) | next);
        p[kBitmapAt + k / 8] |= static_cast<uint8_t>(1 << (k % 8));
        p[kBitmapAt + kBitmap + k / 8] |= static_cast<uint8_t>(1 << (k % 8));
    }
}

} // namespace

Bytes Type1Card::FormattedPrimary(const Bytes &label)
{
    Bytes p(kPrimarySize, 0);
    p[57] = kKeySlots;
    p[58] = kBitmap;
    Le16(p, 59, kTable);
    Le32(p, 61, kBlocks1 * kBlockSize);
    Le32(p, 65, kBlocks2 * kBlockSize);
    Le16(p, 69, kBlockSize);
    p[151] = 0xAA;
    p[152] = 0x55;
    p[153] = 8;  // certificate slots
    p[154] = 32; // certificate units
    Le16(p, 155, 1024);

    Bytes record(56, 0);
    size_t len = std::min<size_t>(label.size(), 32);
    std::copy(label.begin(), label.begin() + static_cast<long>(len), record.begin() + 4);
    record[36] = static_cast<uint8_t>(len);
    record[40] = kContainers;
    record[52] = kMaxUserPin;
    record[53] = kMinUserPin;
    PutFile(p, 0xF001, 0, record);
    PutFile(p, 0xF002, 1, Bytes(kContainers * kContainerRecord, 0));
    return p;
}

std::string Type1Card::ControlFixture(const std::string &name)
{
    if (name == "blocked-user") {
        pins_[kUser].left = 0;
        verified_.erase(kUser);
        Touch();
        return "ok";
    }
    Format();
    Bytes &p = *Ef(kPrimaryEf);
    if (name == "unformatted") {
        std::fill(p.begin(), p.end(), 0);
    } else if (name == "bad-magic") {
        p[151] = 0x55; // bytes 55 AA: not a volume
        p[152] = 0xAA;
    } else if (name == "bitmap-mismatch") {
        p[kBitmapAt + kBitmap] = 0x7F; // the backup copy lost block 7
    } else if (name == "broken-chain") {
        Le16(p, kTableAt + 2 * 8, 9); // the last block of 0xF002 points to a free block
    } else if (name == "bad-geometry") {
        p[58] = 0xFF; // the tables and area 1 no longer fit the primary EF
    } else if (name != "formatted") {
        return "error: fixture must be formatted, unformatted, blocked-user, bad-magic, bitmap-mismatch, "
               "broken-chain or bad-geometry";
    }
    Touch();
    return "ok";
}

} // namespace vt
