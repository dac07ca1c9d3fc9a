#include "explorer_records.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <fstream>

namespace explorer {

namespace {

void Put32(Bytes *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(uint8_t(v >> (8 * i)));
}

uint32_t Get32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
uint16_t Get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

Bytes Sm3(const Bytes &data)
{
    Bytes md(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    const EVP_MD *sm3 = EVP_get_digestbyname("SM3");
    if (!sm3 || !EVP_Digest(data.data(), data.size(), md.data(), &n, sm3, nullptr))
        return {};
    md.resize(n);
    return md;
}

// The journal: "KVWJ", version 1, the entries, the body's length and the
// SM3 of the body, then each entry's head (kind, store kind, name length,
// zero, read and write rights, content length), name and content; numbers
// in the card's little-endian order of the writer.
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kDigestLength = 32;

Bytes Body(const std::vector<JournalEntry> &entries)
{
    Bytes body;
    for (const JournalEntry &e : entries) {
        body.insert(body.end(), {e.kind, e.storeKind, uint8_t(e.name.size()), 0});
        Put32(&body, e.readRights);
        Put32(&body, e.writeRights);
        Put32(&body, uint32_t(e.content.size()));
        body.insert(body.end(), e.name.begin(), e.name.end());
        body.insert(body.end(), e.content.begin(), e.content.end());
    }
    return body;
}

Bytes Journal(const std::vector<JournalEntry> &entries, const Bytes &digest)
{
    const Bytes body = Body(entries);
    Bytes image = {'K', 'V', 'W', 'J'};
    Put32(&image, kJournalVersion);
    Put32(&image, uint32_t(entries.size()));
    Put32(&image, uint32_t(body.size()));
    Bytes d = digest;
    d.resize(kDigestLength);
    image.insert(image.end(), d.begin(), d.end());
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

// The register: 16 records of 40 bytes: the key (in use, class bit, id),
// the flags, the maker (machine and boot id halves, process-id namespace,
// process id, start stamp).
constexpr uint32_t kRecords = 16, kRecordSize = 40;
constexpr uint32_t kUsed = 0x80000000u, kClassBit = 1u << 16;
constexpr uint32_t kWithinHold = 1u, kReplaced = 0x4u, kOtherClass4 = 0x8u, kOtherShift = 16;

bool KeyOf(const std::string &name, uint32_t *key)
{
    if (!IsObjectFile(name))
        return false;
    const uint32_t id = uint32_t(strtoul(name.substr(13, 4).c_str(), nullptr, 16));
    *key = kUsed | (name.compare(5, 8, "00000004") == 0 ? kClassBit : 0) | id;
    return id != 0;
}

// The first half of an id written as hex digits in a file (dashes left out).
Bytes IdHalf(const char *path)
{
    std::ifstream in(path);
    std::string text, digits;
    std::getline(in, text);
    for (char c : text)
        if (c != '-' && digits.size() < 16)
            digits += c;
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    out.resize(8);
    return out;
}

// The type-1 header: the bitmap's length at 58, the table's at 59, the
// block size at 69; the bitmap at 481 (two copies), the table after it,
// area 1's blocks after the table. A file entry: area, size, id, first
// block, mark 0x5A, name length, state.
constexpr uint32_t kBitmapLenAt = 58, kTableLenAt = 59, kArea1SizeAt = 61, kBlockSizeAt = 69;
constexpr uint32_t kBitmapAt = 481, kHeaderLength = 225;
constexpr uint32_t kEntrySize = 17;
constexpr uint8_t kEntryMark = 0x5A, kUnfinished = 0xA7, kWithinHoldNote = 'H';
// The ids of public data objects.
constexpr uint16_t kPublicDataIds = 0x2300, kIdsOfAClass = 256;

} // namespace

Bytes JournalImage(const std::vector<JournalEntry> &entries) { return Journal(entries, Sm3(Body(entries))); }

Bytes JournalImageWrongDigest(const std::vector<JournalEntry> &entries)
{
    Bytes other = Body(entries);
    other.push_back(0);
    return Journal(entries, Sm3(other));
}

Bytes RangeContent(uint32_t offset, const Bytes &bytes)
{
    Bytes out;
    Put32(&out, offset);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Bytes PartsContent(uint16_t cntId, const std::vector<std::pair<uint8_t, uint8_t>> &steps)
{
    Bytes out = {uint8_t(cntId >> 8), uint8_t(cntId)};
    for (const auto &step : steps)
        out.insert(out.end(), {step.first, step.second});
    return out;
}

Bytes NothingBefore() { return {0, 0}; }

bool IsObjectFile(const std::string &name)
{
    return name.size() == 17 && name.compare(0, 5, "KVOBJ") == 0 &&
           (name.compare(5, 8, "00000000") == 0 || name.compare(5, 8, "00000004") == 0);
}

Bytes AbandonedRecord(const std::string &objectFile, const std::string &replacedBy)
{
    uint32_t key = 0, whole = 0;
    if (!KeyOf(objectFile, &key) || (!replacedBy.empty() && !KeyOf(replacedBy, &whole)))
        return {};
    uint32_t flags = kWithinHold;
    if (whole)
        flags |= kReplaced | (whole & 0xFFFF) << kOtherShift | ((whole & kClassBit) ? kOtherClass4 : 0);
    Bytes out;
    Put32(&out, key);
    Put32(&out, flags);
    // This machine, another boot: a maker that has ended.
    const Bytes machine = IdHalf("/etc/machine-id");
    Bytes boot = IdHalf("/proc/sys/kernel/random/boot_id");
    boot[0] ^= 0xFF;
    out.insert(out.end(), machine.begin(), machine.end());
    out.insert(out.end(), boot.begin(), boot.end());
    out.resize(kRecordSize, 0);
    out[kRecordSize - 8] = 1; // a process id
    out[kRecordSize - 4] = 1; // its stamp
    return out;
}

uint32_t RegisterSize() { return kRecords * kRecordSize; }

uint32_t Type1HeaderLength() { return kHeaderLength; }

bool ReadType1Volume(const Bytes &header, Type1Volume *volume)
{
    if (header.size() < kHeaderLength)
        return false;
    volume->blockSize = Get16(&header[kBlockSizeAt]);
    if (volume->blockSize == 0)
        return false;
    volume->blocks1 = Get32(&header[kArea1SizeAt]) / volume->blockSize;
    volume->area1At = kBitmapAt + 2 * header[kBitmapLenAt] + Get16(&header[kTableLenAt]);
    return true;
}

bool IsType1PublicObjectEntry(const Bytes &block, uint32_t k)
{
    if (block.size() < kEntrySize || block[14] != kEntryMark || Get32(&block[10]) != k || block[15] != 0)
        return false;
    const uint16_t id = Get16(&block[8]);
    return id >= kPublicDataIds && id < kPublicDataIds + kIdsOfAClass;
}

Bytes Type1UnfinishedNote(uint32_t *offsetInBlock)
{
    // The state byte of the entry, then the note where the content goes:
    // "Kn", namespace, process id, stamp, within a hold.
    *offsetInBlock = kEntrySize - 1;
    Bytes out = {kUnfinished, 'K', 'n'};
    for (int i = 0; i < 3; ++i)
        Put32(&out, 1);
    out.push_back(kWithinHoldNote);
    return out;
}

} // namespace explorer
