/*
 * Builds and sends the three framings of a token from the host side: HID reports over control
 * transfers, CCID messages and mass-storage wrappers over bulk endpoints 0x01 (out) and 0x82 (in).
 * Each exchange frames its bytes, checks the transfer result and strips the header from the
 * answer. Failures come back as an empty answer or a raw libusb result, not as an exception. No
 * state is kept between calls, so the caller supplies the mass-storage tags and pairs each send
 * with its read.
 */
#include "host_helpers.h"

#include "model/hid1_model.h"

#include <algorithm>

namespace vt {

Bytes Hid1Read(libusb_device_handle *h, uint8_t &answerType, Bytes *raw)
{
    // Sized for the largest report; the resize below cuts it to what arrived. 0x0333 asks for
    // feature report 0x33.
    Bytes in(3344);
    int n = libusb_control_transfer(h, 0xA1, 1, 0x0333, 0, in.data(), 3344, 3000);
    // 0xFF stays in place when fewer than three bytes arrive, which also covers negative libusb
    // errors.
    answerType = 0xFF;
    if (n < 3)
        return {};
    in.resize(static_cast<size_t>(n));
    if (raw)
        *raw = in;
    answerType = in[2];
    // Byte 1 counts the fill bytes at the end. With 20 bytes received and a fill of 5, the payload
    // is bytes 3 to 14; a fill above 17 would put the end before the start.
    if (in[1] > in.size() - 3)
        return {};
    return Bytes(in.begin() + 3, in.end() - in[1]);
}

Bytes Hid1Exchange(libusb_device_handle *h, uint8_t type, const Bytes &payload, uint8_t &answerType,
                   int *result)
{
    Bytes out = Hid1Frame(type, payload);
    // The low byte of wValue must be the report number, which the frame carries in its first byte.
    int n = libusb_control_transfer(h, 0x21, 9, 0x0300 | out[0], 0, out.data(),
                                    static_cast<uint16_t>(out.size()), 3000);
    if (result)
        *result = n;
    // A partial write counts as a failure too, and no answer is read after it.
    if (n != static_cast<int>(out.size())) {
        answerType = 0xFF;
        return {};
    }
    return Hid1Read(h, answerType);
}

Bytes Hid2Piece(const Bytes &command, size_t at, size_t counter)
{
    // `at` must not exceed the command size, or the unsigned subtraction wraps. A 130-byte command
    // gives pieces of 61, 61 and 8 bytes, with byte 1 set to 0x20, 0x21 and 0x02.
    size_t n = std::min<size_t>(61, command.size() - at);
    bool more = at + n < command.size();
    Bytes r(64, 0);
    r[0] = 0x21;
    r[1] = static_cast<uint8_t>((more ? 0x20 : 0) | (counter & 0x0F));
    r[2] = static_cast<uint8_t>(n);
    std::copy(command.begin() + static_cast<long>(at), command.begin() + static_cast<long>(at + n),
              r.begin() + 3);
    return r;
}

int Hid2Send(libusb_device_handle *h, const Bytes &command)
{
    size_t at = 0, counter = 0;
    // The body runs before the test, so an empty command still sends one report of length zero.
    do {
        Bytes r = Hid2Piece(command, at, counter++);
        int result = libusb_control_transfer(h, 0x21, 9, 0x0321, 0, r.data(), 64, 3000);
        // Success is 0 here, so a caller sees either a libusb error or the short byte count.
        if (result != 64)
            return result;
        at += r[2];
    } while (at < command.size());
    return 0;
}

Bytes Hid2Report(libusb_device_handle *h, int *result)
{
    Bytes r(64, 0);
    r[0] = 0x21;
    int n = libusb_control_transfer(h, 0xA1, 1, 0x0321, 0, r.data(), 64, 3000);
    if (result)
        *result = n;
    if (n < 0)
        return {};
    r.resize(static_cast<size_t>(n));
    return r;
}

Bytes Hid2Collect(libusb_device_handle *h, Bytes *last)
{
    Bytes answer;
    // The cap ends the loop if the token keeps announcing more pieces.
    for (int i = 0; i < 300; ++i) {
        Bytes r = Hid2Report(h);
        if (last)
            *last = r;
        // The size test comes first because the later ones index into the report. Pieces gathered
        // before the stop are still returned.
        if (r.size() != 64 || r[1] == 0xC3 || r[1] == 0xC4 || r[2] > 61)
            break;
        answer.insert(answer.end(), r.begin() + 3, r.begin() + 3 + r[2]);
        // Only the high nibble decides whether to go on; the counter in the low nibble is not
        // checked.
        if ((r[1] & 0xF0) != 0x20)
            break;
    }
    return answer;
}

Bytes CcidXfrBlock(const Bytes &apdu, int lengthSkew)
{
    // Only the length field is skewed, never the data: a 5-byte APDU with a skew of -1 is
    // announced as 04 00 00 00 but sent whole.
    uint32_t n = static_cast<uint32_t>(apdu.size() + lengthSkew);
    Bytes m{0x6F,
            static_cast<uint8_t>(n),
            static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24),
            0,
            0,
            0,
            0,
            0};
    m.insert(m.end(), apdu.begin(), apdu.end());
    return m;
}

int CcidSend(libusb_device_handle *h, const Bytes &apdu)
{
    Bytes m = CcidXfrBlock(apdu);
    int moved = 0;
    return libusb_bulk_transfer(h, 0x01, m.data(), static_cast<int>(m.size()), &moved, 5000);
}

Bytes CcidRead(libusb_device_handle *h, int *result, Bytes *raw, int timeoutMs)
{
    Bytes in(4112);
    int moved = 0;
    int r = libusb_bulk_transfer(h, 0x82, in.data(), 4112, &moved, static_cast<unsigned>(timeoutMs));
    if (result)
        *result = r;
    // Ten bytes is the CCID header. On this path raw is left untouched.
    if (r != 0 || moved < 10)
        return {};
    in.resize(static_cast<size_t>(moved));
    if (raw)
        *raw = in;
    return Bytes(in.begin() + 10, in.end());
}

Bytes Cbw(uint32_t tag, uint32_t length, bool in, const Bytes &block)
{
    Bytes w{'U', 'S', 'B', 'C'};
    for (int i = 0; i < 4; ++i)
        w.push_back(static_cast<uint8_t>(tag >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        w.push_back(static_cast<uint8_t>(length >> (8 * i)));
    w.push_back(in ? 0x80 : 0x00);
    w.push_back(0);
    w.push_back(16);
    Bytes cb = block;
    // Pads a short block with zeros and also cuts a longer one, which keeps the wrapper at 15 + 16
    // = 31 bytes.
    cb.resize(16, 0);
    w.insert(w.end(), cb.begin(), cb.end());
    return w;
}

namespace {

int ReadCsw(libusb_device_handle *h, Bytes *csw)
{
    Bytes in(13);
    int moved = 0;
    int r = libusb_bulk_transfer(h, 0x82, in.data(), 13, &moved, 5000);
    // A short status stays short, so its size shows how much arrived.
    in.resize(static_cast<size_t>(moved));
    if (csw)
        *csw = in;
    return r;
}

} // namespace

int MsdWrite(libusb_device_handle *h, uint32_t tag, const Bytes &block, const Bytes &data, Bytes *csw)
{
    Bytes w = Cbw(tag, static_cast<uint32_t>(data.size()), false, block);
    Bytes d = data;
    int moved = 0;
    int r = libusb_bulk_transfer(h, 0x01, w.data(), 31, &moved, 5000);
    // With no data the data phase is skipped and the status follows the wrapper directly.
    if (r == 0 && !d.empty())
        r = libusb_bulk_transfer(h, 0x01, d.data(), static_cast<int>(d.size()), &moved, 5000);
    return r != 0 ? r : ReadCsw(h, csw);
}

Bytes MsdRead(libusb_device_handle *h, uint32_t tag, const Bytes &block, uint32_t length, Bytes *csw,
              int *result)
{
    Bytes w = Cbw(tag, length, true, block);
    int moved = 0;
    int r = libusb_bulk_transfer(h, 0x01, w.data(), 31, &moved, 5000);
    Bytes data(length);
    if (r == 0)
        r = libusb_bulk_transfer(h, 0x82, data.data(), static_cast<int>(length), &moved, 5000);
    data.resize(r == 0 ? static_cast<size_t>(moved) : 0);
    // The data already read is kept even if the status read fails; only result tells the two cases
    // apart.
    if (r == 0)
        r = ReadCsw(h, csw);
    if (result)
        *result = r;
    return data;
}

Bytes Type1Block(uint8_t op, uint16_t length)
{
    // The length is big-endian here, unlike the little-endian fields of the wrapper: 0x0123
    // becomes 01 23.
    return {
        0xFF, 'K', 'V', 'K', 'E', 'Y', op, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

Bytes Type2Block(uint8_t op)
{
    Bytes b{0xFE, op};
    // Operation 0xFF goes out as the bare two bytes, without the text.
    if (op != 0xFF)
        b.insert(b.end(), {'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'});
    return b;
}

uint32_t CswTag(const Bytes &csw)
{
    // The top byte is widened before the shift so that a value of 0x80 or more does not land in
    // the sign bit of an int.
    return csw.size() < 8 ? 0
                          : csw[4] | (csw[5] << 8) | (csw[6] << 16) | (static_cast<uint32_t>(csw[7]) << 24);
}

} // namespace vt
