// The type-1 card's attribute family (80 33) and language commands (80 36).
#include "model/type1_card.h"

#include <algorithm>

namespace vt {

namespace {

// Answers the attribute command by the tag that opens its data, and the language and font commands
// by P1 and P2. Attribute checks the frame once, so its handlers can take v[1] as the number of
// bytes after the first two; the format command leaves before that check. Most reads copy
// settings_ or a PIN's counters into a tag-length-value answer built here. The attribute writes
// for the protect key, the parameter and the signing timeout hand Confirmed a function that
// changes settings_ later, while Language stores its values at once.
CardReply Tagged(uint8_t tag, uint8_t len, const Bytes &values)
{
    CardReply r;
    r.data = {tag, len};
    r.data.insert(r.data.end(), values.begin(), values.end());
    // Pads with zeros or cuts, so the answer has exactly len value bytes whatever the caller
    // collected.
    r.data.resize(2u + len, 0);
    return r;
}

// Only the low 16 bits of v are written. Put32 relies on this for its second half: 131072 becomes
// 00 02 00 00.
void Put16(Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v >> 16);
    Put16(b, v);
}

// True also when nothing lies at or after from.
bool AllZero(const Bytes &v, size_t from)
{
    for (size_t i = from; i < v.size(); ++i)
        if (v[i])
            return false;
    return true;
}

} // namespace

CardReply Type1Card::Attribute(const Type1Apdu &a)
{
    if (a.p1 != 0 || a.p2 != 0)
        return Sw(0x6A86);
    const Bytes &v = a.data;
    if (v.size() < 2 || a.hasLe)
        return Sw(0x6700);
    uint8_t tag = v[0];
    // The format command carries a two-byte length of its inner command.
    if (tag == 0x88)
        return FormatCommand(v);
    // The inner length must cover the rest exactly. The handlers below index v by this rule, so it
    // has to come before the switch.
    if (v[1] != v.size() - 2)
        return Sw(0x6700);
    switch (tag) {
    case 0xBB:
    case 0xB3:
    case 0xB6:
        // A read sends zero bytes as a placeholder, and their number is the answer length it asks
        // for.
        return AllZero(v, 2) ? DeviceInfo(tag, v[1]) : Sw(0x6A80);
    case 0xBD:
        return AttributeRead(v);
    case 0xB9:
        return PinStatus(v);
    case 0xD7:
        return QueryAttribute(v);
    case 0xD5:
        if (v.size() != 4 || !AllZero(v, 2))
            return Sw(0x6A80);
        // The timeout goes out high byte first: the default 300 is 01 2C.
        return Tagged(
            0xD5, 2,
            {static_cast<uint8_t>(settings_.signTimeout >> 8), static_cast<uint8_t>(settings_.signTimeout)});
    case 0xD4:
        return SetSignTimeout(v);
    case 0xE1:
        if (v.size() != 3)
            return Sw(0x6A80);
        return Tagged(0xE1, 1, {settings_.param});
    case 0xE0:
        return SetParam(v);
    case 0xD6:
        return AllZero(v, 2) ? ProtectKeyInfo(v[1]) : Sw(0x6A80);
    case 0xD2:
        return UpdateProtectKey(v);
    case 0xFA:
        return DeviceCertificate(v);
    default:
        return Sw(0x6A88);
    }
}

CardReply Type1Card::DeviceInfo(uint8_t tag, uint8_t len)
{
    const Settings &s = settings_;
    Bytes values;
    if (tag == 0xBB) {
        // Ten bytes are 2 + 2 + 5 + 1; a request for eleven also gets kind.
        if (len != 0x0A && len != 0x0B)
            return Sw(0x6A80);
        Put16(values, s.maxReply);
        Put16(values, s.maxCommand);
        values.insert(values.end(), s.device.begin(), s.device.end());
        values.push_back(s.option);
        if (len == 0x0B)
            values.push_back(s.kind);
        return Tagged(tag, len, values);
    }
    if (tag == 0xB3) {
        if (len != 0x08)
            return Sw(0x6A80);
        Put32(values, s.word1);
        Put32(values, s.word2);
        return Tagged(tag, len, values);
    }
    // Only B6 is left here, as Attribute passes three tags. Vendor and product id take 4 bytes, so
    // at the default limit of 28 there is room for 24 bytes of serial, padded or cut by Tagged.
    if (len < 0x0C || len > s.usbInfoLimit)
        return Sw(0x6A80);
    Put16(values, vid_);
    Put16(values, pid_);
    values.insert(values.end(), s.serial.begin(), s.serial.end());
    return Tagged(tag, len, values);
}

CardReply Type1Card::AttributeRead(const Bytes &v)
{
    // With powerUpBusy set, the first two reads answer 9FFB before their body is looked at; the
    // third is served.
    if (settings_.powerUpBusy && powerUpReads_ < 2) {
        ++powerUpReads_;
        return Sw(0x9FFB);
    }
    if (v[1] == 0x0C) { // the device identifier
        if (!AllZero(v, 2))
            return Sw(0x6A80);
        // The answer is as long as the stored identifier, not the 12 bytes of the request.
        return Tagged(0xBD, static_cast<uint8_t>(settings_.identifier.size()), settings_.identifier);
    }
    if (v.size() != 4)
        return Sw(0x6A80);
    uint16_t id = static_cast<uint16_t>(v[2] << 8 | v[3]);
    if (id != 0x0201)
        return Sw(0x6A88);
    Bytes value;
    Put16(value, settings_.attr0201);
    return Tagged(0xBD, 2, value);
}

CardReply Type1Card::PinStatus(const Bytes &v)
{
    if (v.size() != 6 && v.size() != 8)
        return Sw(0x6A80);
    // This test must precede the general one, which would refuse the nonzero second byte 1A with
    // 6A80.
    if (v[2] == 0x84 && v[3] == 0x1A && AllZero(v, 4)) { // the device key and its counter
        uint8_t left = settings_.deviceKeyLeft;
        if (left == 0)
            return Sw(0x6983);
        // The high half of the byte is the maximum and the low half the tries left: FF for a full
        // counter, FE after one lost try.
        Bytes values = {0x84, 0x1A, 0x00, static_cast<uint8_t>(kDeviceKeyTries << 4 | left)};
        if (v[1] == 6)
            values.insert(values.end(), {0, 0});
        return Tagged(0xB9, v[1], values);
    }
    if (!AllZero(v, 3))
        return Sw(0x6A80);
    const Pin *pin = PinOf(v[2]);
    if (!pin)
        return Sw(0x6A88);
    // A blocked PIN is reported by status 6983 alone, so an answer with counters always shows at
    // least one try left.
    if (pin->left == 0)
        return Sw(0x6983);
    // A fresh PIN with 10 of 10 tries gives AA. The longer form adds the state byte and a zero.
    Bytes values = {v[2], 0, 0, static_cast<uint8_t>(pin->maxTries << 4 | pin->left)};
    if (v[1] == 6) {
        values.push_back(pin->state);
        values.push_back(0);
    }
    return Tagged(0xB9, v[1], values);
}

CardReply Type1Card::QueryAttribute(const Bytes &v)
{
    // The body is id (2), two zero bytes and the wanted length (2). The answer is the plain start
    // of caps, without tag or length.
    if (v.size() != 8 || v[4] || v[5])
        return Sw(0x6A80);
    uint16_t id = static_cast<uint16_t>(v[2] << 8 | v[3]);
    size_t len = static_cast<size_t>(v[6] << 8 | v[7]);
    if (id != 0x868E)
        return Sw(0x6A88);
    if (len == 0 || len > settings_.caps.size())
        return Sw(0x6700);
    CardReply r;
    r.data.assign(settings_.caps.begin(), settings_.caps.begin() + static_cast<long>(len));
    return r;
}

CardReply Type1Card::ProtectKeyInfo(uint8_t len)
{
    // Version and word fill the first four bytes; info follows as far as len allows.
    if (len < 4)
        return Sw(0x6A80);
    Bytes values = settings_.protectVersion;
    Put16(values, settings_.protectWord);
    values.insert(values.end(), settings_.protectInfo.begin(), settings_.protectInfo.end());
    return Tagged(0xD6, len, values);
}

CardReply Type1Card::UpdateProtectKey(const Bytes &v)
{
    if (v.size() < 3)
        return Sw(0x6A80);
    // A 24-byte key may carry a trailer: version (2), "00", 14 time characters, 4 bytes.
    Bytes version, info;
    size_t keyLen = v.size() - 2;
    // With the trailer v has 48 bytes: key at 2 to 25, version at 26, the two '0' characters at
    // 28, time at 30 to 43 and the last four bytes at 44. Without it, all bytes after the length
    // count as key.
    if (keyLen == 24 + 22 && v[28] == '0' && v[29] == '0') {
        version.assign(v.begin() + 26, v.begin() + 28);
        info.assign(v.begin() + 30, v.begin() + 44);
        keyLen = 24;
    }
    uint16_t word = static_cast<uint16_t>(keyLen);
    // The values are captured by copy, because the function can run after this command's data are
    // gone. Of the key itself only the length is kept, as the word.
    return Confirmed("protect", 0x82, [this, version, info, word](ConfirmEvent e) {
        if (e == ConfirmEvent::Wrong)
            return Sw(0x6985);
        // A key without a trailer keeps the old version but clears the info.
        if (!version.empty())
            settings_.protectVersion = version;
        settings_.protectInfo = info;
        settings_.protectWord = word;
        Touch();
        return Sw(0x9000);
    });
}

CardReply Type1Card::SetParam(const Bytes &v)
{
    if (v.size() != 3)
        return Sw(0x6A80);
    uint8_t value = v[2];
    // A Wrong event answers 6985 and leaves param as it was; otherwise the new value is stored and
    // counted as a change.
    return Confirmed("param", 0x8E, [this, value](ConfirmEvent e) {
        if (e == ConfirmEvent::Wrong)
            return Sw(0x6985);
        settings_.param = value;
        Touch();
        return Sw(0x9000);
    });
}

CardReply Type1Card::SetSignTimeout(const Bytes &v)
{
    if (v.size() != 4)
        return Sw(0x6A80);
    uint16_t value = static_cast<uint16_t>(v[2] << 8 | v[3]);
    return Confirmed("timeout", 0x87, [this, value](ConfirmEvent e) {
        if (e == ConfirmEvent::Wrong)
            return Sw(0x6985);
        settings_.signTimeout = value;
        Touch();
        return Sw(0x9000);
    });
}

CardReply Type1Card::Language(const Type1Apdu &a)
{
    Settings &s = settings_;
    if (a.p1 == 0x02 && (a.p2 == 0x01 || a.p2 == 0x02)) {
        if (a.data.size() != 1)
            return Sw(0x6700);
        const Bytes &list = a.p2 == 0x02 ? s.languages : s.charsets;
        // Only a value from the card's own list is accepted, so the current language or character
        // set is one the list query also reports.
        if (std::find(list.begin(), list.end(), a.data[0]) == list.end())
            return Sw(0x6A80);
        (a.p2 == 0x02 ? s.language : s.charset) = a.data[0];
        Touch();
        return Sw(0x9000);
    }
    if (a.p1 == 0x03 && a.p2 >= 0x01 && a.p2 <= 0x03) {
        // These queries need an Le and no data, whereas Attribute refuses an Le.
        if (!a.data.empty() || !a.hasLe)
            return Sw(0x6700);
        CardReply r;
        // P2 03 returns the current pair, character set first; 01 and 02 return the lists.
        if (a.p2 == 0x03)
            r.data = {s.charset, s.language};
        else
            r.data = a.p2 == 0x02 ? s.languages : s.charsets;
        return r;
    }
    // Display font type: 16 or 24.
    if (a.p1 == 0x06 && a.p2 == 0x00) {
        if (a.data.size() != 1)
            return Sw(0x6700);
        if (a.data[0] != 16 && a.data[0] != 24)
            return Sw(0x6A80);
        s.font = a.data[0];
        Touch();
        return Sw(0x9000);
    }
    if (a.p1 == 0x06 && a.p2 == 0x01) {
        if (!a.data.empty() || !a.hasLe)
            return Sw(0x6700);
        CardReply r;
        r.data = {s.font};
        return r;
    }
    return Sw(0x6A86);
}

} // namespace vt
