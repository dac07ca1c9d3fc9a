/*
 * Splits raw command bytes into header, data and expected length, then takes vendor data apart
 * into tag and value. ParseType2Apdu has to run first, because ParseType2Tlv works on the data it
 * stored in the same structure. FieldReader walks through a buffer it only refers to, so that
 * buffer must outlive the reader. The Put functions append to a buffer in the big-endian order the
 * reader expects.
 */
#include "model/type2_apdu.h"

#include <algorithm>

namespace vt {

bool ParseType2Apdu(const Bytes &apdu, Type2Apdu &out)
{
    out = Type2Apdu();
    if (apdu.size() < 4)
        return false;
    out.cla = apdu[0];
    out.ins = apdu[1];
    out.p1 = apdu[2];
    out.p2 = apdu[3];
    if (apdu.size() == 4)
        return true;
    if (apdu.size() == 5) {
        out.le = apdu[4];
        return true;
    }
    // A zero fifth byte marks the extended form, with a two-byte length behind it. Exactly 7 bytes
    // carry only an expected length: 00 01 00 asks for 256. Six bytes starting this way fall
    // through to the short form and fail there on length 0.
    if (apdu[4] == 0 && apdu.size() >= 7) {
        out.extended = true;
        size_t n = static_cast<size_t>(apdu[5] << 8 | apdu[6]);
        if (apdu.size() == 7) {
            out.le = static_cast<uint32_t>(n);
            return true;
        }
        if (n == 0 || apdu.size() != 7 + n)
            return false;
        out.data.assign(apdu.begin() + 7, apdu.end());
        return true;
    }
    size_t n = apdu[4];
    if (n == 0 || apdu.size() != 5 + n)
        return false;
    out.data.assign(apdu.begin() + 5, apdu.end());
    return true;
}

bool ParseType2Tlv(Type2Apdu &cmd, bool &unknownTag)
{
    unknownTag = false;
    if (cmd.data.size() < 2)
        return false;
    uint8_t tag = cmd.data[0];
    static const uint8_t shortTags[] = {0xD0, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5,
                                        0xE6, 0xE7, 0xE9, 0xEA, 0xEB, 0xEC};
    static const uint8_t longTags[] = {0xE8, 0xED, 0xEF, 0xF7};
    size_t header, n;
    // The tag decides the width of the length field: one byte here, two big-endian bytes for the
    // long tags.
    if (std::find(std::begin(shortTags), std::end(shortTags), tag) != std::end(shortTags)) {
        header = 2;
        n = cmd.data[1];
    } else if (std::find(std::begin(longTags), std::end(longTags), tag) != std::end(longTags)) {
        if (cmd.data.size() < 3)
            return false;
        header = 3;
        n = static_cast<size_t>(cmd.data[1] << 8 | cmd.data[2]);
    } else {
        // Returns true with tag and value unset, so callers must look at unknownTag before using
        // them.
        unknownTag = true;
        return true;
    }
    if (cmd.data.size() != header + n)
        return false;
    cmd.tag = tag;
    cmd.value.assign(cmd.data.begin() + static_cast<long>(header), cmd.data.end());
    return true;
}

bool FieldReader::U8(uint8_t &v)
{
    // A failed read moves nothing, here and in the reads below.
    if (Left() < 1)
        return false;
    v = b_[at_++];
    return true;
}

bool FieldReader::U16(uint16_t &v)
{
    if (Left() < 2)
        return false;
    v = static_cast<uint16_t>(b_[at_] << 8 | b_[at_ + 1]);
    at_ += 2;
    return true;
}

bool FieldReader::U32(uint32_t &v)
{
    if (Left() < 4)
        return false;
    // Widened before shifting, since a top byte of 0x80 or more would not fit a signed int.
    v = static_cast<uint32_t>(b_[at_]) << 24 | static_cast<uint32_t>(b_[at_ + 1]) << 16 |
        static_cast<uint32_t>(b_[at_ + 2]) << 8 | b_[at_ + 3];
    at_ += 4;
    return true;
}

bool FieldReader::Take(size_t n, Bytes &v)
{
    if (Left() < n)
        return false;
    v.assign(b_.begin() + static_cast<long>(at_), b_.begin() + static_cast<long>(at_ + n));
    at_ += n;
    return true;
}

Bytes FieldReader::Rest()
{
    Bytes v(b_.begin() + static_cast<long>(at_), b_.end());
    at_ = b_.size();
    return v;
}

void PutU16(Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes &b, uint32_t v)
{
    PutU16(b, v >> 16);
    // PutU16 keeps only the low 16 bits, so v needs no mask.
    PutU16(b, v);
}

void PutBytes(Bytes &b, const Bytes &v) { b.insert(b.end(), v.begin(), v.end()); }

} // namespace vt
