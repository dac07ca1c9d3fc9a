// Helpers shared by the command files: the bounded command writer, the
// answer reader and the plain/secure send of one built command.
#pragma once

#include "drivers/type2/kvtype2.h"
#include "slot/kvslot.h"

#include <string.h>

namespace kv {
namespace type2 {

// Builds one command in a fixed buffer. Every append is bounded: one that does
// not fit, or a length that does not fit its field, marks the command bad and
// nothing is sent, so a command never announces more than it carries.
class Apdu {
public:
    // kAuto: short while the data fits one length byte, else extended.
    enum Form { kShort, kExtended, kAuto };

    Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, Form form) : form_(form)
    {
        Raw(cla), Raw(ins), Raw(p1), Raw(p2);
        lengthAt_ = len_;
        if (form == kShort)
            Raw(0);
        else
            Raw(0), Raw(0), Raw(0);
    }
    // Commands carry PINs and plain keys: nothing of them stays in a dead frame.
    ~Apdu() { KvMemSafeClear(buf_, sizeof(buf_)); }
    Apdu(const Apdu &) = default;
    Apdu &operator=(const Apdu &) = default;
    // The vendor form 80 33 00 00 carrying one TLV; wideTlv: two length bytes.
    static Apdu Tlv(uint8_t tag, bool wideTlv, Form form)
    {
        Apdu a(0x80, 0x33, 0x00, 0x00, form);
        a.Raw(tag);
        a.tlvAt_ = a.len_;
        a.tlvWide_ = wideTlv;
        a.Raw(0);
        if (wideTlv)
            a.Raw(0);
        return a;
    }

    void U8(uint8_t v) { Raw(v); }
    void U16(uint16_t v) { Raw(uint8_t(v >> 8)), Raw(uint8_t(v)); }
    void U32(uint32_t v) { U16(uint16_t(v >> 16)), U16(uint16_t(v)); }
    void Bytes(const void *data, uint32_t n)
    {
        if (n == 0)
            return;
        if (!data || n > sizeof(buf_) - len_) {
            bad_ = true;
            return;
        }
        memcpy(buf_ + len_, data, n);
        len_ += n;
    }
    void Zeros(uint32_t n)
    {
        if (n > sizeof(buf_) - len_) {
            bad_ = true;
            return;
        }
        memset(buf_ + len_, 0, n);
        len_ += n;
    }
    void Ids(uint16_t app, uint16_t cnt) { U16(app), U16(cnt); }

    // Writes the length fields; false when the command is bad or a length does
    // not fit its field.
    bool Finish()
    {
        if (bad_)
            return false;
        uint32_t data = len_ - lengthAt_ - (form_ == kShort ? 1 : 3);
        if (form_ == kAuto && data <= 0xFF) {
            memmove(buf_ + lengthAt_ + 1, buf_ + lengthAt_ + 3, data);
            len_ -= 2;
            if (tlvAt_)
                tlvAt_ -= 2;
            form_ = kShort;
        }
        if (tlvAt_) {
            uint32_t value = len_ - tlvAt_ - (tlvWide_ ? 2 : 1);
            if (value > (tlvWide_ ? 0xFFFFu : 0xFFu))
                return false;
            if (tlvWide_)
                buf_[tlvAt_] = uint8_t(value >> 8), buf_[tlvAt_ + 1] = uint8_t(value);
            else
                buf_[tlvAt_] = uint8_t(value);
        }
        if (form_ == kShort) {
            if (data > 0xFF)
                return false;
            buf_[lengthAt_] = uint8_t(data);
        } else {
            if (data > 0xFFFF)
                return false;
            buf_[lengthAt_ + 1] = uint8_t(data >> 8);
            buf_[lengthAt_ + 2] = uint8_t(data);
        }
        return true;
    }
    // An extended header whose length field is the expected answer length.
    void SetExpected(uint16_t n) { buf_[lengthAt_ + 1] = uint8_t(n >> 8), buf_[lengthAt_ + 2] = uint8_t(n); }

    const uint8_t *Data() const { return buf_; }
    uint32_t Length() const { return len_; }

private:
    void Raw(uint8_t v)
    {
        if (len_ >= sizeof(buf_)) {
            bad_ = true;
            return;
        }
        buf_[len_++] = v;
    }

    uint8_t buf_[KV_T2_BUFFER_SIZE];
    uint32_t len_ = 0;
    uint32_t lengthAt_ = 0;
    uint32_t tlvAt_ = 0;
    bool tlvWide_ = false;
    Form form_;
    bool bad_ = false;
};

// Reads big-endian fields of an answer; any read past the end marks it bad.
class Reader {
public:
    Reader(const uint8_t *data, uint32_t len) : p_(data), n_(len) {}
    uint8_t U8()
    {
        const uint8_t *b = Take(1);
        return b ? b[0] : 0;
    }
    uint16_t U16()
    {
        const uint8_t *b = Take(2);
        return b ? uint16_t(b[0] << 8 | b[1]) : 0;
    }
    uint32_t U32()
    {
        const uint8_t *b = Take(4);
        return b ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3] : 0;
    }
    const uint8_t *Take(uint32_t k)
    {
        if (!ok_ || k > n_ - pos_) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t *b = p_ + pos_;
        pos_ += k;
        return b;
    }
    uint32_t Left() const { return n_ - pos_; }
    bool Ok() const { return ok_; }
    bool Done() const { return ok_ && pos_ == n_; }

private:
    const uint8_t *p_;
    uint32_t n_;
    uint32_t pos_ = 0;
    bool ok_ = true;
};

enum Path { kPlain, kSecure };

// One command, its answer in a 4,096-byte buffer; answers carry decrypted
// values, so the buffer is wiped when it goes out of scope.
struct Answer {
    ~Answer() { KvMemSafeClear(data, sizeof(data)); }
    uint8_t data[KV_T2_BUFFER_SIZE];
    uint32_t len = 0;
};

// Sends a finished command; a bad one gives KV_T2_ERR_PARAM with nothing sent.
KvResult Send(uint32_t slot, Path path, Apdu &apdu, Answer *answer);
// As Send, the answer going to out, which has room for KV_T2_BUFFER_SIZE bytes;
// *outLen is 0 on failure (out may then hold what the transport wrote).
KvResult SendTo(uint32_t slot, Path path, Apdu &apdu, uint8_t *out, uint32_t *outLen);
// The status word of a card result (0 when it is not one).
inline uint16_t CardSw(KvResult rc) { return (rc & 0xFFFF0000u) == KV_ERR_CARD_SW_BASE ? uint16_t(rc) : 0; }

// Length of a name of 1 to max bytes, or 0 when it is missing, empty or longer.
uint32_t NameLength(const char *name, uint32_t max = KV_T2_NAME_MAX);
// The device version byte (byte 196 of the device information).
KvResult VersionByte(uint32_t slot, uint8_t *out);
// Hands out the two halves of a signature as r followed by s.
KvResult PutHalves(const uint8_t *r, const uint8_t *s, uint32_t n, uint8_t *sig, uint32_t *ioSigLen);
// Public key of an SM2 record (bits, X, Y) or its byte length check.
bool Sm2Public(const BlkAsymKeyTag *key);
void PutSm2Public(Apdu &a, const BlkAsymKeyTag *key);
// Reads u32 bits then X, Y into an SM2 record; only 256 bits are taken.
bool ReadSm2Public(Reader &r, BlkAsymKeyTag *key);
uint8_t KeyTypeFlag(uint32_t keyType);

} // namespace type2
} // namespace kv
