// The type-2 card: PIN unblock by a remote server. The card gives a
// parameter for the server's value (80 3B 02) together with its own unblock
// key; the server signs the serial, its value and the parameter; the card
// checks that signature with the server's public key and takes the new user
// PIN, encrypted to its unblock key (80 3B 03). Each parameter serves once.
#include "model/type2_card.h"

#include "model/card_crypto.h"

namespace vt {

namespace {

// C0 00 04 app 00 00: the application the command is for.
bool ReadAppTag(FieldReader &r, uint16_t &app)
{
    uint8_t tag = 0;
    uint16_t length = 0, zero = 1;
    return r.U8(tag) && tag == 0xC0 && r.U16(length) && length == 4 && r.U16(app) && r.U16(zero) && zero == 0;
}

bool ReadTag(FieldReader &r, uint8_t expected, Bytes &value)
{
    uint8_t tag = 0;
    uint16_t length = 0;
    return r.U8(tag) && tag == expected && r.U16(length) && r.Take(length, value);
}

} // namespace

CardReply Type2Card::RemoteAuthValue(const Type2Apdu &c)
{
    FieldReader r(c.data);
    uint16_t id = 0;
    Bytes serverValue;
    if (!ReadAppTag(r, id) || !ReadTag(r, 0xC1, serverValue) || !r.AtEnd() || serverValue.empty() ||
        serverValue.size() > 255)
        return Sw(0x6700);
    if (!FindApp(id))
        return Sw(0x6A88);
    Bytes parameter = CardRandom(16);
    if (parameter.size() != 16 || unblockKey.size() != 96)
        return Sw(0x6F00);
    remote.valid = true;
    remote.app = id;
    remote.serverValue = serverValue;
    remote.parameter = parameter;
    // C0 with the parameter; C1 with 4 zero bytes, X, Y and 64 reserved bytes.
    Bytes answer{0xC0};
    PutU16(answer, static_cast<uint32_t>(parameter.size()));
    PutBytes(answer, parameter);
    answer.insert(answer.end(), {0xC1, 0x00, 0x84});
    PutU32(answer, 0);
    PutBytes(answer, Sm2Public(unblockKey));
    answer.insert(answer.end(), 64, 0);
    return CardReply{answer};
}

CardReply Type2Card::RemoteUnblock(const Type2Apdu &c)
{
    FieldReader r(c.data);
    uint16_t id = 0;
    Bytes signature, encrypted, newPin;
    if (!ReadAppTag(r, id) || !ReadTag(r, 0xC1, signature) || !ReadTag(r, 0xC2, encrypted) || !r.AtEnd())
        return Sw(0x6700);
    if (c.p2 != 1)
        return Sw(0x6A81); // only SM3
    Type2App *app = FindApp(id);
    if (!app)
        return Sw(0x6A88);
    if (!remote.valid || remote.app != id)
        return Sw(0x6984);
    RemotePair pair = remote;
    remote = RemotePair();
    // 00 || serial || C1 00 n || server value || C0 00 m || parameter.
    Bytes message{0x00};
    message.insert(message.end(), serial.begin(), serial.end());
    message.insert(message.end(), {0xC1, 0x00, static_cast<uint8_t>(pair.serverValue.size())});
    PutBytes(message, pair.serverValue);
    message.insert(message.end(), {0xC0, 0x00, static_cast<uint8_t>(pair.parameter.size())});
    PutBytes(message, pair.parameter);
    if (serverKey.size() != 64 || signature.size() != 64 ||
        !Sm2VerifyDigest(serverKey, Sm2MessageDigest(serverKey, message), signature))
        return Sw(0x6982);
    if (!Sm2Decrypt(unblockKey, encrypted, newPin) || newPin.empty() || newPin.size() > 64)
        return Sw(0x6A80);
    app->user.key = PinKey(newPin);
    app->user.left = app->user.max;
    app->user.isDefault = false;
    return {};
}

} // namespace vt
