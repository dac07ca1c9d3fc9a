// The three command forms of the type-2 card (short, extended, vendor TLV)
// and a bounds-checked reader of big-endian fields.
#pragma once

#include "model/bytes.h"

#include <string>

namespace vt {

struct Type2Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool extended = false;
    uint32_t le = 0; // expected length of a command without data
    // Vendor TLV commands (80 33): the tag and its value.
    uint8_t tag = 0;
    Bytes value;
};

// Short or extended form; false when the lengths do not match (6700).
bool ParseType2Apdu(const Bytes &apdu, Type2Apdu &out);
// The one TLV of an 80 33 command: false for a length that does not fill the
// data (6700); unknownTag is set for a tag the card does not know (6A80).
bool ParseType2Tlv(Type2Apdu &cmd, bool &unknownTag);

// Reads fields front to back; every read fails once the data is short.
class FieldReader {
public:
    explicit FieldReader(const Bytes &b) : b_(b) {}
    bool U8(uint8_t &v);
    bool U16(uint16_t &v);
    bool U32(uint32_t &v);
    bool Take(size_t n, Bytes &v);
    Bytes Rest();
    size_t Left() const { return b_.size() - at_; }
    bool AtEnd() const { return at_ == b_.size(); }

private:
    const Bytes &b_;
    size_t at_ = 0;
};

void PutU16(Bytes &b, uint32_t v);
void PutU32(Bytes &b, uint32_t v);
void PutBytes(Bytes &b, const Bytes &v);

} // namespace vt
