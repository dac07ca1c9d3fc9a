// The type-1 card's PIN cryptograms (authentication, change, unblock), the
// device key and the format command.
#include "model/type1_card.h"

#include "model/token_crypto.h"

#include <algorithm>
#include <openssl/crypto.h>

namespace vt {

namespace {

// The length is compared first, since CRYPTO_memcmp needs n readable bytes on both sides. Its
// running time does not depend on where the bytes differ.
bool SameBytes(const Bytes &a, const uint8_t *b, size_t n)
{
    return a.size() == n && CRYPTO_memcmp(a.data(), b, n) == 0;
}

bool IsPinReference(uint8_t r)
{
    return r == Type1Card::kUser || r == Type1Card::kSecond || r == Type1Card::kSo;
}

// C || ~C for an 8-byte challenge.
Bytes WithComplement(const Bytes &c8)
{
    Bytes q = c8;
    for (uint8_t b : c8)
        q.push_back(static_cast<uint8_t>(~b));
    return q;
}

} // namespace

// The data length picks the scheme, so the caller must have checked it: 8 bytes for 3DES, 32 for
// SM4. In the 3DES case the last 8 challenge bytes and their complement, encrypted under the PIN
// form, give a one-time key, and the first 8 bytes encrypted under that key must equal the data.
// In the SM4 case the decrypted data must begin with the whole challenge.
bool Type1Card::AuthCryptogramOk(const Pin &pin, const Bytes &c, const Bytes &data) const
{
    if (data.size() == 8) {
        Bytes k, expect;
        if (!Des3Ecb(pin.form, WithComplement(Bytes(c.begin() + 8, c.begin() + 16)), true, k) ||
            !Des3Ecb(k, Bytes(c.begin(), c.begin() + 8), true, expect))
            return false;
        return SameBytes(expect, data.data(), 8);
    }
    Bytes plain;
    if (!Sm4Ecb(pin.form, data, false, plain))
        return false;
    return CRYPTO_memcmp(plain.data(), c.data(), 16) == 0;
}

// The body is 16 bytes of encrypted new form and a 4-byte MAC, so it must hold 20 bytes. Both
// parts use a key derived from the old form and the challenge, which proves that the sender knows
// the old PIN. newForm is written only after the MAC matches.
bool Type1Card::ChangeBodyOk(const Bytes &oldForm, const Bytes &c8, const Bytes &body, Bytes &newForm) const
{
    Bytes q = WithComplement(c8), k, mac;
    Bytes e(body.begin(), body.begin() + 16);
    if (!Des3Ecb(oldForm, q, true, k) || !RetailMac4(k, Bytes(q.begin(), q.begin() + 8), e, mac) ||
        !SameBytes(mac, body.data() + 16, 4))
        return false;
    return Des3Ecb(k, e, false, newForm);
}

CardReply Type1Card::WrongPin(uint8_t reference, bool verification)
{
    Pin &pin = pins_[reference];
    // The counter stops at 0, where the commands answer 0x6983 from then on. With 3 tries left a
    // wrong PIN answers 0x63C2.
    if (pin.left > 0)
        --pin.left;
    // Only a failed verification ends the verified state; a failed change or unblock costs a try
    // but leaves it.
    if (verification)
        verified_.erase(reference);
    Touch();
    return Sw(static_cast<uint16_t>(0x63C0 | pin.left));
}

CardReply Type1Card::Authenticate(const Type1Apdu &a)
{
    if (a.p1 != 0)
        return Sw(0x6A86);
    if (!IsPinReference(a.p2))
        return Sw(0x6A88);
    // 3DES cryptogram for references 1 and 3, SM4 for reference 2.
    if (a.data.size() != (a.p2 == kSecond ? 32u : 8u) || a.hasLe)
        return Sw(0x6700);
    const Pin &pin = pins_[a.p2];
    // Blocked PINs and malformed commands are refused before TakeChallenge is called, so they do
    // not touch the challenge.
    if (pin.left == 0)
        return Sw(0x6983);
    Bytes c;
    if (!TakeChallenge(16, c))
        return Sw(0x6984);
    uint8_t ref = a.p2;
    Bytes data = a.data;
    // The second argument carries the tries left in its low digit, 0x93 for three.
    return Confirmed("verify", static_cast<uint8_t>(0x90 | pin.left), [this, ref, c, data](ConfirmEvent e) {
        Pin &p = pins_[ref];
        // A refused confirmation counts as a wrong PIN and costs a try, unlike in key generation
        // or erasing.
        if (e == ConfirmEvent::Wrong || !AuthCryptogramOk(p, c, data))
            return WrongPin(ref, true);
        if (p.left != p.maxTries) {
            p.left = p.maxTries;
            Touch();
        }
        verified_.insert(ref);
        return Sw(0x9000);
    });
}

CardReply Type1Card::DeviceAuthenticate(const Type1Apdu &a)
{
    if (a.p1 != 0)
        return Sw(0x6A86);
    if (a.p2 != kDeviceKey)
        return Sw(0x6A88);
    if (a.data.size() != 16 || a.hasLe)
        return Sw(0x6700);
    if (settings_.deviceKeyLeft == 0)
        return Sw(0x6983);
    Bytes c, expect;
    // Unlike the PIN commands, this one runs at once, without a confirmation.
    if (!TakeChallenge(8, c, false))
        return Sw(0x6984);
    c.resize(16, 0); // the first 8 challenge bytes, then 8 zero bytes
    if (!Sm4Ecb(settings_.deviceKey, c, true, expect))
        return Sw(0x6F00);
    // Each comparison overwrites the flag, so a wrong answer also withdraws an earlier success.
    deviceAuthenticated_ = SameBytes(expect, a.data.data(), 16);
    if (!deviceAuthenticated_) {
        // Cannot go below zero, because a counter of 0 was refused above.
        --settings_.deviceKeyLeft;
        Touch();
        return Sw(static_cast<uint16_t>(0x63C0 | settings_.deviceKeyLeft));
    }
    if (settings_.deviceKeyLeft != kDeviceKeyTries) {
        settings_.deviceKeyLeft = kDeviceKeyTries;
        Touch();
    }
    return Sw(0x9000);
}

CardReply Type1Card::UpdateDeviceKey(const Type1Apdu &a)
{
    // The host sends the 84 form only for keys that are not 16 bytes long: not supported.
    if (a.cla == 0x84)
        return Sw(0x6A81);
    if (a.p1 != 0 || a.p2 != 0x08)
        return Sw(0x6A86);
    if (a.data.size() != 16 || a.hasLe)
        return Sw(0x6700);
    // A new key is accepted only while the last DeviceAuthenticate comparison was a match.
    if (!deviceAuthenticated_)
        return Sw(0x6982);
    settings_.deviceKey = a.data;
    Touch();
    return Sw(0x9000);
}

CardReply Type1Card::Change(const Type1Apdu &a)
{
    if (a.p1 != 0)
        return Sw(0x6A86);
    if (!IsPinReference(a.p2))
        return Sw(0x6A88);
    if (a.data.size() != 20 || a.hasLe)
        return Sw(0x6700);
    const Pin &pin = pins_[a.p2];
    if (pin.left == 0)
        return Sw(0x6983);
    Bytes c;
    if (!TakeChallenge(8, c))
        return Sw(0x6984);
    uint8_t ref = a.p2;
    Bytes body = a.data;
    // No earlier verification is asked for, since the body itself proves the old PIN.
    return Confirmed("change", 0x82, [this, ref, c, body](ConfirmEvent e) {
        Pin &p = pins_[ref];
        Bytes fresh;
        if (e == ConfirmEvent::Wrong || !ChangeBodyOk(p.form, c, body, fresh))
            return WrongPin(ref, false);
        // The form is replaced only after the check has passed, and the tries are then refilled,
        // so a change also undoes earlier wrong attempts.
        p.form = fresh;
        p.left = p.maxTries;
        p.state |= 1;
        Touch();
        return Sw(0x9000);
    });
}

CardReply Type1Card::Unblock(const Type1Apdu &a)
{
    if (a.p1 != 0x83 || a.p2 != 0x81)
        return Sw(0x6A86);
    if (a.data.size() != 20 || a.hasLe)
        return Sw(0x6700);
    // The SO PIN authorises the unblock, so its counter is the one checked here and the one
    // reduced on failure.
    const Pin &so = pins_[kSo];
    if (so.left == 0)
        return Sw(0x6983);
    Bytes c;
    if (!TakeChallenge(16, c))
        return Sw(0x6984);
    Bytes body = a.data;
    return Confirmed("unblock", 0x8D, [this, c, body](ConfirmEvent e) {
        Pin &s = pins_[kSo];
        Bytes e16(body.begin(), body.begin() + 16), mac, fresh;
        // The SO form is used directly as the key for the MAC and the decryption, with no derived
        // key as in ChangeBodyOk. Only the first 8 of the 16 challenge bytes enter the MAC.
        bool macOk = RetailMac4(s.form, Bytes(c.begin(), c.begin() + 8), e16, mac) &&
                     SameBytes(mac, body.data() + 16, 4);
        if (e == ConfirmEvent::Wrong || !macOk || !Des3Ecb(s.form, e16, false, fresh))
            return WrongPin(kSo, false);
        // Success refills both counters, the SO's and the user's.
        s.left = s.maxTries;
        Pin &user = pins_[kUser];
        user.form = fresh;
        user.left = user.maxTries;
        user.state |= 1;
        Touch();
        return Sw(0x9000);
    });
}

CardReply Type1Card::FormatCommand(const Bytes &v)
{
    static const uint8_t kPlain[] = {0x88, 0x02, 0x3E, 0x5D};
    // The 4-byte command only formats; the longer one also sets a new user PIN.
    if (v.size() == 4) {
        if (v[1] != 0x02)
            return Sw(0x6A80);
        if (!std::equal(v.begin(), v.end(), kPlain))
            return Sw(0x6A86);
        return Confirmed("format", 0x83, [this](ConfirmEvent e) {
            if (e == ConfirmEvent::Wrong)
                return Sw(0x6985);
            Format();
            return Sw(0x9000);
        });
    }
    // 88 L 3E 5D n(2), then a change command of the user PIN from the default
    // card form to the new one, built with the challenge taken before.
    if (v.size() < 6 || v[1] != v.size() - 2 || v[2] != 0x3E || v[3] != 0x5D ||
        static_cast<size_t>(v[4] << 8 | v[5]) != v.size() - 6)
        return Sw(0x6A80);
    Type1Apdu inner;
    if (!ParseType1Apdu(Bytes(v.begin() + 6, v.end()), inner) || inner.cla != 0x80 || inner.ins != 0x24 ||
        inner.p1 != 0 || inner.p2 != kUser || inner.data.size() != 20 || inner.hasLe)
        return Sw(0x6A80);
    Bytes c;
    // The challenge is taken before the confirmation and handed to the callback, so that it is
    // still at hand after Format.
    if (!TakeChallenge(8, c))
        return Sw(0x6984);
    Bytes body = inner.data;
    return Confirmed("format", 0x83, [this, c, body](ConfirmEvent e) {
        if (e == ConfirmEvent::Wrong)
            return Sw(0x6985);
        // The format, then the change command; the answer is the change's status.
        Format();
        Pin &user = pins_[kUser];
        Bytes fresh;
        // The format is already done at this point. If the change body does not match, the card
        // stays formatted, a user try is spent and the answer is 0x63Cx.
        if (!ChangeBodyOk(user.form, c, body, fresh))
            return WrongPin(kUser, false);
        user.form = fresh;
        user.state |= 1;
        Touch();
        return Sw(0x9000);
    });
}

} // namespace vt
