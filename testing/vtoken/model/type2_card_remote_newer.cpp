// The type-2 card: the remote commands of the newer generation. Such a card
// holds the unblock server's public key with a 4-byte version (80 3B 05
// reads them), gives a device challenge for one unblock (80 3B 00), takes
// a new user PIN under the server's signature over its serial and that
// challenge, sent as a secure-messaging command under a key derived from a
// fixed constant (80 3B 01), and replaces the server key when the current key
// and the countersigning key both sign the new one (80 3B 04). A card of the
// older generation knows none of these (6A86).
#include "model/type2_card.h"

#include "model/card_crypto.h"
#include "model/token_crypto.h"

#include "kv_build_settings.h"

#include <algorithm>

namespace vt {

namespace {

constexpr size_t kDeviceChallenge = 8;
constexpr size_t kKeyChangeChallenge = 16; // the 80 50 challenge the page asks for
constexpr size_t kKeyChangeRecord = 4 + 64 + 64 + 64;
constexpr size_t kSignature = 64;
constexpr size_t kMaxPin = 64;
constexpr size_t kMac = 4;

// C0 00 n value: one item of the authorised-unblock data.
bool ReadItem(FieldReader &r, uint8_t tag, Bytes &value)
{
    uint8_t t = 0, zero = 1, length = 0;
    return r.U8(t) && t == tag && r.U8(zero) && zero == 0 && r.U8(length) && r.Take(length, value);
}

bool OnCurve(const Bytes &xy)
{
    Bytes same;
    return xy.size() == 64 && Sm2Multiply(Bytes{0x01}, xy, same);
}

bool Verifies(const Bytes &publicXY, const Bytes &message, const Bytes &rs)
{
    return publicXY.size() == 64 && rs.size() == kSignature &&
           Sm2VerifyDigest(publicXY, Sm2MessageDigest(publicXY, message), rs);
}

// The new PIN of a decrypted secure-unblock block: length, 00, the PIN, then
// nothing or 80 and zeros. False for a malformed block.
bool PinOfBlock(const Bytes &block, Bytes &pin)
{
    size_t n = block.empty() ? 0 : block[0];
    if (n == 0 || n > kMaxPin || block[1] != 0x00 || 2 + n > block.size())
        return false;
    if (2 + n < block.size() &&
        (block[2 + n] != 0x80 || std::any_of(block.begin() + static_cast<long>(3 + n), block.end(),
                                             [](uint8_t v) { return v != 0; })))
        return false;
    pin.assign(block.begin() + 2, block.begin() + static_cast<long>(2 + n));
    return true;
}

} // namespace

std::string Type2Card::CountersignKeyFile()
{
    return std::string(VT_VENDOR_KEY_DIR) + "/unblock_countersign_sm2.pem";
}

CardReply Type2Card::Remote(const Type2Apdu &c)
{
    if (c.p1 == 0x02 && c.p2 == 0x00)
        return RemoteAuthValue(c);
    if (c.p1 == 0x03)
        return RemoteUnblock(c);
    if (!settings.newer)
        return Sw(0x6A86);
    switch (c.p1) {
    case 0x00:
        return c.p2 == 0x00 ? DeviceChallenge(c) : Sw(0x6A86);
    case 0x01:
        return c.p2 == 0x06 ? AuthorisedUnblock(c) : Sw(0x6A86);
    case 0x04:
        return c.p2 == 0x01 ? ChangeServerKey(c) : Sw(0x6A86);
    case 0x05:
        return c.p2 == 0x00 ? ReadServerKey(c) : Sw(0x6A86);
    default:
        return Sw(0x6A86);
    }
}

CardReply Type2Card::ReadServerKey(const Type2Apdu &c)
{
    if (!c.data.empty())
        return Sw(0x6700);
    if (serverKey.size() != 64 || serverKeyVersion.size() != 4)
        return Sw(0x6A88);
    Bytes answer = serverKeyVersion;
    answer.resize(8, 0);
    PutBytes(answer, serverKey);
    return CardReply{answer};
}

CardReply Type2Card::DeviceChallenge(const Type2Apdu &c)
{
    if (!c.data.empty() || (c.le != 0 && c.le != kDeviceChallenge))
        return Sw(0x6700);
    Bytes fresh = CardRandom(kDeviceChallenge);
    if (fresh.size() != kDeviceChallenge)
        return Sw(0x6F00);
    unblockChallenge = fresh;
    return CardReply{fresh};
}

CardReply Type2Card::AuthorisedUnblock(const Type2Apdu &c)
{
    // The challenge serves this one command, whatever its outcome.
    Bytes challenge = unblockChallenge;
    unblockChallenge.clear();
    if (challenge.size() != kDeviceChallenge)
        return Sw(0x6984);
    FieldReader r(c.data);
    Bytes signature, inner;
    if (!ReadItem(r, 0xC0, signature) || !ReadItem(r, 0xC1, inner) || !r.AtEnd())
        return Sw(0x6A80);
    // serial || 00 00 00 || 00 (unblock) || challenge.
    Bytes message(serial.begin(), serial.end());
    message.insert(message.end(), 4, 0x00);
    PutBytes(message, challenge);
    if (!Verifies(serverKey, message, signature))
        return Sw(0x6982);
    return SecureUnblock(inner, challenge);
}

// 84 16 00 01 00 00 Lc app(2) block MAC(4): checked here, never by the card's
// own change-PIN handler, whose command has the same head under another key.
CardReply Type2Card::SecureUnblock(const Bytes &inner, const Bytes &challenge)
{
    Type2Apdu cmd;
    if (!ParseType2Apdu(inner, cmd) || cmd.cla != 0x84 || cmd.ins != 0x16 || cmd.p1 != 0x00 ||
        cmd.p2 != 0x01 || cmd.data.size() < 2 + 16 + kMac || (cmd.data.size() - 2 - kMac) % 16 != 0)
        return Sw(0x6A80);
    Type2App *app = FindApp(static_cast<uint16_t>(cmd.data[0] << 8 | cmd.data[1]));
    if (!app || !app->opened)
        return Sw(0x6A80);
    const std::string constant = KV_UNBLOCK_SM_CONSTANT;
    Bytes key = PinKey(Bytes(constant.begin(), constant.end()));
    Bytes macced(inner.begin(), inner.end() - kMac), mac(inner.end() - kMac, inner.end());
    if (!SameBytes(Mac4(key, challenge, macced), mac))
        return Sw(0x6988);
    Bytes block, newPin;
    if (!Sm4Ecb(key, Bytes(cmd.data.begin() + 2, cmd.data.end() - kMac), false, block) ||
        !PinOfBlock(block, newPin))
        return Sw(0x6A80);
    app->user.key = PinKey(newPin);
    app->user.left = app->user.max;
    app->user.isDefault = false;
    app->userOk = false;
    app->fingers[1].verified = false;
    return {};
}

CardReply Type2Card::ChangeServerKey(const Type2Apdu &c)
{
    // The last 80 50 challenge serves this one command; only the page's own
    // 16-byte challenge counts (the drivers' are 8 bytes).
    Bytes taken = challenge;
    challenge.clear();
    if (c.data.size() != 4 + kKeyChangeRecord ||
        std::any_of(c.data.begin(), c.data.begin() + 4, [](uint8_t v) { return v != 0; }))
        return Sw(0x6A80);
    if (taken.size() != kKeyChangeChallenge)
        return Sw(0x6984);
    Bytes version(c.data.begin() + 4, c.data.begin() + 8), newKey(c.data.begin() + 8, c.data.begin() + 72);
    Bytes first(c.data.begin() + 72, c.data.begin() + 136), second(c.data.begin() + 136, c.data.end());
    Bytes signedData = taken;
    PutBytes(signedData, version);
    PutBytes(signedData, newKey);
    Bytes countersign = Sm2Public(Sm2KeyFromPem(CountersignKeyFile()));
    if (!Verifies(serverKey, signedData, first))
        return Sw(0x6982);
    PutBytes(signedData, first);
    if (!Verifies(countersign, signedData, second))
        return Sw(0x6982);
    if (!OnCurve(newKey))
        return Sw(0x6A80);
    serverKey = newKey;
    serverKeyVersion = version;
    return {};
}

} // namespace vt
