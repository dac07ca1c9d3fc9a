/*
 * Builds card commands byte by byte and sends them through Transmit, handing back its SAR code. A
 * method collects its fields with the Put helpers, Command puts the head and length before them,
 * and Send runs the result on the device the Api holds open. OpenApp has to succeed before the
 * other application methods, because their commands carry the id it keeps in app_ and CreateFile
 * also depends on longNames_. ReadBinary and UpdateBinary name no file, so Select must come first.
 */
#include "explorer_raw.h"

#include <algorithm>

namespace explorer {

namespace {

// A piece of one command: well within any card's limits.
constexpr uint32_t kPiece = 200;

// A command with an extended length field.
Bytes Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data)
{
    // The zero byte marks the extended form and the length follows high byte first: 300 bytes of
    // data give 00 01 2C.
    Bytes c = {cla, ins, p1, p2, 0, uint8_t(data.size() >> 8), uint8_t(data.size())};
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

// High byte first; bits above the low 16 are dropped. Callers with larger offsets send the rest
// elsewhere: 0x12345 leaves 23 45 here and 01 in P2.
void Put16(Bytes *out, uint32_t v) { out->insert(out->end(), {uint8_t(v >> 8), uint8_t(v)}); }
void Put32(Bytes *out, uint32_t v)
{
    Put16(out, v >> 16);
    Put16(out, v);
}
void PutText(Bytes *out, const std::string &text) { out->insert(out->end(), text.begin(), text.end()); }

} // namespace

ULONG RawCard::Send(const Bytes &command, Bytes *answer)
{
    Bytes in = command, out(8192);
    ULONG length = ULONG(out.size());
    const ULONG rv = api_.F().Transmit(api_.dev, in.data(), ULONG(in.size()), out.data(), &length);
    // A failed call leaves the answer empty, not with old bytes; the cap keeps the copied range
    // inside the buffer.
    if (answer)
        answer->assign(out.begin(), out.begin() + (rv == gmt::SAR_OK ? std::min<ULONG>(length, 8192) : 0));
    return rv;
}

ULONG RawCard::OpenApp(const std::string &name)
{
    Bytes data, answer;
    PutText(&data, name);
    const ULONG rv = Send(Command(0x80, 0x26, 0, 0, data), &answer);
    if (rv != gmt::SAR_OK)
        return rv;
    // The id sits in bytes 8 and 9, so a shorter answer has none; app_ then keeps its earlier
    // value.
    if (answer.size() < 10)
        return gmt::SAR_FAIL;
    app_ = uint16_t(answer[8] << 8 | answer[9]);
    // An answer of more than ten bytes selects the 64-byte name field in CreateFile, otherwise 32.
    longNames_ = answer.size() > 10;
    return rv;
}

ULONG RawCard::Files(std::vector<std::string> *names)
{
    Bytes answer;
    const ULONG rv = Send(Command(0x80, 0x34, uint8_t(app_ >> 8), uint8_t(app_), {}), &answer);
    names->clear();
    if (rv == gmt::SAR_OK)
        *names = NameList(reinterpret_cast<const char *>(answer.data()), answer.size());
    return rv;
}

ULONG RawCard::CreateFile(const std::string &name, uint32_t size, uint32_t readRights, uint32_t writeRights)
{
    Bytes data;
    PutText(&data, name);
    // The numbers must start at a fixed place, so the name is padded with zeros; the data come to
    // 76 or 44 bytes.
    data.resize((longNames_ ? 64 : 32), 0);
    Put32(&data, size);
    Put32(&data, readRights);
    Put32(&data, writeRights);
    return Send(Command(0x80, 0x30, uint8_t(app_ >> 8), uint8_t(app_), data));
}

ULONG RawCard::WriteFile(const std::string &name, uint32_t offset, const Bytes &bytes)
{
    ULONG rv = gmt::SAR_OK;
    // 450 bytes go as 200, 200 and 50; empty input sends nothing and succeeds. A failure stops the
    // loop, but pieces already written stay.
    for (uint32_t done = 0; rv == gmt::SAR_OK && done < bytes.size();) {
        const uint32_t n = std::min<uint32_t>(kPiece, uint32_t(bytes.size()) - done), at = offset + done;
        Bytes data;
        Put16(&data, app_);
        Put16(&data, at);
        Put16(&data, uint32_t(name.size()));
        PutText(&data, name);
        Put16(&data, n);
        data.insert(data.end(), bytes.begin() + done, bytes.begin() + done + n);
        rv = Send(Command(0x80, 0x3A, 0, uint8_t(at >> 16), data));
        done += n;
    }
    return rv;
}

ULONG RawCard::ReadFile(const std::string &name, uint32_t offset, uint16_t length, Bytes *bytes)
{
    Bytes data;
    Put16(&data, app_);
    Put16(&data, offset);
    Put16(&data, length);
    Put16(&data, uint32_t(name.size()));
    PutText(&data, name);
    return Send(Command(0x80, 0x38, 0, uint8_t(offset >> 16), data), bytes);
}

ULONG RawCard::ContainerId(const std::string &name, uint16_t *id)
{
    Bytes data, answer;
    Put16(&data, app_);
    PutText(&data, name);
    const ULONG rv = Send(Command(0x80, 0x42, 0, 0, data), &answer);
    if (rv == gmt::SAR_OK && answer.size() < 2)
        return gmt::SAR_FAIL;
    if (rv == gmt::SAR_OK)
        *id = uint16_t(answer[0] << 8 | answer[1]);
    return rv;
}

ULONG RawCard::Select(uint16_t fileId)
{
    return Send({0x00, 0xA4, 0x00, 0x00, 0x02, uint8_t(fileId >> 8), uint8_t(fileId)});
}

ULONG RawCard::ReadBinary(uint32_t offset, uint32_t length, Bytes *bytes)
{
    bytes->clear();
    ULONG rv = gmt::SAR_OK;
    for (uint32_t done = 0; rv == gmt::SAR_OK && done < length;) {
        const uint32_t n = std::min(kPiece, length - done), at = offset + done;
        Bytes piece;
        rv = Send({0x80, 0xB0, uint8_t(at >> 8), uint8_t(at), 0, uint8_t(n >> 8), uint8_t(n)}, &piece);
        // A short piece would shift whatever follows it, so it ends the read as a failure.
        if (rv == gmt::SAR_OK && piece.size() != n)
            rv = gmt::SAR_FAIL;
        bytes->insert(bytes->end(), piece.begin(), piece.end());
        done += n;
    }
    return rv;
}

ULONG RawCard::UpdateBinary(uint32_t offset, const Bytes &bytes)
{
    ULONG rv = gmt::SAR_OK;
    for (uint32_t done = 0; rv == gmt::SAR_OK && done < bytes.size();) {
        const uint32_t n = std::min<uint32_t>(kPiece, uint32_t(bytes.size()) - done), at = offset + done;
        Bytes piece(bytes.begin() + done, bytes.begin() + done + n);
        rv = Send(Command(0x80, 0xD6, uint8_t(at >> 8), uint8_t(at), piece));
        done += n;
    }
    return rv;
}

} // namespace explorer
