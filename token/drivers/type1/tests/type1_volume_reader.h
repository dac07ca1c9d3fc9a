// An independent reader of the type-1 volume on the card's files, written
// from the card's description of the layout (not from the driver).
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace t1v {

using Bytes = std::vector<uint8_t>;

// Low byte first: 80 00 reads as 128. There is no bounds check, so the caller has to know that at
// + 1 lies inside b.
inline uint32_t Le16(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8; }
inline uint32_t Le32(const Bytes &b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

struct VolFile {
    std::string name;
    Bytes data;
};
using VolKey = std::pair<uint32_t, uint16_t>; // area, id
using VolFiles = std::map<VolKey, VolFile>;

// ok stays false when no volume is recognised, and the other fields are then all 0.
struct Volume {
    uint32_t blockSize = 0, n1 = 0, n2 = 0, bitmapLen = 0, tableLen = 0;
    size_t tableAt = 0, dataAt = 0;
    bool ok = false;
};

inline Volume Geometry(const Bytes &primary)
{
    Volume v;
    // The length is tested first, since the magic bytes and the fields below are read without a
    // check of their own.
    if (primary.size() < 481 || primary[151] != 0xAA || primary[152] != 0x55)
        return v;
    v.bitmapLen = primary[58];
    v.tableLen = Le16(primary, 59);
    v.blockSize = Le16(primary, 69);
    // The header gives area sizes in bytes: 32768 / 128 makes 256 blocks.
    v.n1 = Le32(primary, 61) / v.blockSize;
    v.n2 = Le32(primary, 65) / v.blockSize;
    // Two bitmaps lie between byte 481 and the table. With 64 bytes each the table is at 609, and
    // with a table of 1024 bytes the blocks start at 1633.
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
    // No volume gives an empty map and no test failure, so callers that expect files must check
    // for them.
    if (!v.ok)
        return files;
    EXPECT_TRUE(std::equal(primary.begin() + 481, primary.begin() + 481 + v.bitmapLen,
                           primary.begin() + 481 + v.bitmapLen))
        << "bitmap and backup differ";
    // Blocks are numbered through both areas: those from n1 on lie in area2, counted from 0 again.
    auto block = [&](uint32_t k) {
        const Bytes &ef = k < v.n1 ? primary : area2;
        size_t at = k < v.n1 ? v.dataAt + k * v.blockSize : (k - v.n1) * v.blockSize;
        return Bytes(ef.begin() + at, ef.begin() + at + v.blockSize);
    };
    // Lowest bit first: block 9 is bit 1 of byte 482.
    auto used = [&](uint32_t k) { return (primary[481 + k / 8] >> (k % 8)) & 1; };
    for (uint32_t k = 0; k < v.n1 + v.n2; ++k) {
        uint32_t entry = Le16(primary, v.tableAt + 2 * k);
        // Bit 0x8000 marks the first block of a file. Blocks further down a chain are skipped here
        // and reached through their file.
        if (!used(k) || !(entry & 0x8000))
            continue;
        Bytes first = block(k);
        // The first block opens with a head of 17 bytes: area, size, id, the block's own number,
        // the mark 0x5A and the name's length at byte 15. Byte 16 is not looked at. The name
        // follows, then the data.
        uint32_t area = Le32(first, 0), size = Le32(first, 4), n = first[15];
        uint16_t id = (uint16_t)Le16(first, 8);
        EXPECT_EQ(k < v.n1 ? 1u : 2u, area);
        EXPECT_EQ(k, Le32(first, 10));
        EXPECT_EQ(0x5A, first[14]);
        Bytes chain;
        uint32_t b = k;
        // The bound ends a looping chain after one step more than there are blocks. The length
        // check below then reports it.
        for (uint32_t steps = 0; steps <= v.n1 + v.n2; ++steps) {
            EXPECT_TRUE(used(b)) << "block " << b << " of file " << id << " is free";
            Bytes one = block(b);
            chain.insert(chain.end(), one.begin(), one.end());
            // The low 14 bits are the next block, and 0x3FFF ends the chain. The mask also drops
            // the first-block bit.
            uint32_t next = Le16(primary, v.tableAt + 2 * b) & 0x3FFF;
            if (next == 0x3FFF)
                break;
            EXPECT_EQ(b < v.n1, next < v.n1) << "chain leaves its area";
            b = next;
        }
        // Rounds up to whole blocks. A file of 300 bytes without a name needs (17 + 300 + 127) /
        // 128 = 3. A longer chain fails as well as a shorter one.
        EXPECT_EQ((17 + n + size + v.blockSize - 1) / v.blockSize, chain.size() / v.blockSize) << id;
        // The check above has already failed the test for a short chain; this keeps the copies
        // below inside chain.
        if (chain.size() < 17 + n + size)
            continue;
        VolFile f;
        f.name.assign(chain.begin() + 17, chain.begin() + 17 + n);
        f.data.assign(chain.begin() + 17 + n, chain.begin() + 17 + n + size);
        // The map keeps the first file of a key, so emplace answering false means the id was there
        // already.
        EXPECT_TRUE(files.emplace(VolKey{area, id}, f).second) << "id " << id << " twice in area " << area;
    }
    return files;
}

// The certificate of slot s (1-based) on the card.
inline Bytes ReadCert(const Bytes &primary, const Bytes &certFile, uint32_t s)
{
    // The certificate table starts at byte 153. The unit size is at 155, and from 161 on each slot
    // has a 4-byte set of units and a 4-byte length: slot 2 is at 169 and 173. s must be at least
    // 1.
    uint32_t unitSize = Le16(primary, 155);
    uint32_t units = Le32(primary, 153 + 8 + 8 * (s - 1)), length = Le32(primary, 153 + 12 + 8 * (s - 1));
    Bytes out;
    // Units are joined in rising order whatever order they were written in, and the loop stops
    // once the length is covered.
    for (uint32_t u = 0; u < 32 && out.size() < length; ++u)
        if ((units >> u) & 1)
            out.insert(out.end(), certFile.begin() + u * unitSize, certFile.begin() + (u + 1) * unitSize);
    // Cuts the unused end of the last unit: 2500 bytes in units of 1024 come as 3072 and lose 572.
    out.resize(length);
    return out;
}

// The key blocks of stored container records that name a key slot the
// card's bitmap marks free (a used slot named by no record is allowed).
inline std::vector<std::string> RecordsNamingFreeSlots(const Bytes &primary, const Bytes &area2)
{
    std::vector<std::string> out;
    VolFiles files = ReadVolume(primary, area2);
    // Indexing the map adds an empty file for a missing id, which the size test below then
    // catches. References into a std::map stay valid while the second one is added.
    const Bytes &token = files[{1, 0xF001}].data, &table = files[{1, 0xF002}].data;
    if (token.size() < 41 || primary.size() < 357) {
        out.push_back("no token record");
        return out;
    }
    // One bit for each key slot, set when the slot is in use. The size test above covers these
    // four bytes, 353 to 356.
    const uint32_t bits = Le32(primary, 353);
    // Byte 40 of the token record is the number of container records, 112 bytes each. The table's
    // size bounds the loop too, so a count that is too high reads nothing past the end.
    for (uint32_t i = 0; i < token[40] && (i + 1) * 112 <= table.size(); ++i) {
        const uint8_t *r = table.data() + i * 112;
        if (r[0] == 0)
            continue;
        // A record has two key blocks, at 64 and 100, and byte 5 of each holds the slot number
        // plus one. The value 3 means bit 2, and 0 means no key.
        for (uint32_t at : {64u, 100u})
            if (r[at + 5] && !((bits >> (r[at + 5] - 1)) & 1))
                out.push_back("container " + std::to_string(i + 1) + " block " + std::to_string(at) +
                              " names free slot " + std::to_string(r[at + 5] - 1));
    }
    return out;
}

} // namespace t1v
