// The type-2 card: fingerprints. Enrolment and verification wait for a
// finger on the token: they answer 90E0 at once and finish later through the
// confirmation engine, so their effect is applied only by the final event.
// A verification may issue a cached value V that later proves the match
// again without a finger (80 57 0D: HMAC-SHA-256 keyed with V over the last
// challenge).
#include "model/type2_card.h"

#include "model/card_crypto.h"

#include <algorithm>

namespace vt {

namespace {

// Handles the fingerprint commands of one application, with separate fingers, tries and cached
// values for the user and the SO. Fingerprint checks a command's form and holder, then passes a
// reader that stands after those first three bytes to the handler. Enrolment and verification give
// a lambda to the confirmation engine and change nothing until it runs, while the other handlers
// act at once. A finger match and a cached-value proof share one try counter and one verified
// flag.
constexpr uint8_t kWaiting = 0xE0;
constexpr size_t kCachedLength = 24;
constexpr size_t kMaxCached = 8; // per application and PIN holder

CardReply Tries(uint8_t r, uint8_t left) { return CardReply{{r, 0x00, left}}; }

// The pointer goes into the vector, so it holds only until the next insert, sort or erase.
Type2Finger *FindFinger(Type2Fingers &f, uint8_t index)
{
    for (auto &x : f.fingers)
        if (x.index == index)
            return &x;
    return nullptr;
}

// The PIN that guards changes to the fingers of who (1 user, 0 SO).
bool HolderLoggedIn(const Type2App &app, int who) { return who == 1 ? app.userOk : app.soOk; }

} // namespace

CardReply Type2Card::Fingerprint(const Type2Apdu &c, bool dropped)
{
    if (c.p1 == 0x05) {
        // The cancel command: the pending operation (dropped when this command arrived) ends unapplied.
        if (c.p2 != 0 || !c.data.empty())
            return Sw(c.data.empty() ? 0x6A86 : 0x6700);
        // Cancel comes first in the test, so the engine is told even when the operation was
        // already dropped on arrival. With nothing pending by either sign the answer is 6FFA.
        return confirm_.Cancel() || dropped ? Sw(0x9000) : Sw(0x6FFA);
    }
    // Exact data length for each P1 and P2, counting the application id and the holder byte. 0D 00
    // takes 2 + 1 + 1 + 8 + 16 = 28 bytes: id, holder, hash code, start of V, MAC.
    static const struct {
        uint8_t p1, p2;
        size_t length;
    } kForms[] = {
        {0x00, 0x81, 3}, {0x01, 0x00, 4}, {0x02, 0x01, 24}, {0x02, 0x00, 26}, {0x03, 0x02, 5},
        {0x03, 0x01, 3}, {0x04, 0x01, 4}, {0x04, 0x00, 3},  {0x0B, 0x01, 20}, {0x0D, 0x00, 28},
    };
    bool known = false, lengthOk = false;
    for (const auto &f : kForms) {
        if (f.p1 == c.p1 && f.p2 == c.p2) {
            known = true;
            lengthOk = c.data.size() == f.length;
        }
    }
    if (!known)
        return Sw(0x6A86);
    if (!lengthOk)
        return Sw(0x6700);
    // The length is already exact, so the handlers read their fields without testing each read.
    FieldReader r(c.data);
    uint16_t id = 0;
    uint8_t who = 0;
    r.U16(id);
    r.U8(who);
    // who indexes app.fingers from here on, so only 0 and 1 may pass.
    if (who > 1)
        return Sw(0x6A80);
    Type2App *app = FindApp(id);
    if (!app)
        return Sw(0x6A88);
    switch (c.p1) {
    case 0x00:
        return FingerList(*app, who);
    case 0x01: {
        uint8_t x = 0;
        r.U8(x);
        return FingerInfo(*app, who, x);
    }
    case 0x02:
        return FingerEnrol(*app, who, c, r);
    case 0x03:
        return FingerVerify(*app, who, c, r);
    case 0x04:
        return FingerDelete(*app, who, c, r);
    case 0x0B:
        return FingerText(*app, who, r);
    default:
        return FingerCached(*app, who, r);
    }
}

CardReply Type2Card::FingerList(Type2App &app, int who)
{
    const Type2Fingers &f = app.fingers[who];
    if (f.fingers.empty())
        return Sw(0x6A83);
    // The first byte counts what follows it: the holder byte, then 17 bytes a finger for index and
    // alias. Two fingers give 1 + 34 = 35.
    Bytes answer{static_cast<uint8_t>(1 + 17 * f.fingers.size()), static_cast<uint8_t>(who)};
    for (const auto &x : f.fingers) {
        answer.push_back(x.index);
        PutBytes(answer, x.alias);
    }
    return CardReply{answer};
}

CardReply Type2Card::FingerInfo(Type2App &app, int who, uint8_t x)
{
    Type2Fingers &f = app.fingers[who];
    // Asking with 3 also withdraws the verified state; the tries and the fingers stay.
    if (x == 3)
        f.verified = false;
    Bytes answer;
    PutU16(answer, f.max);
    PutU16(answer, f.left);
    answer.push_back(f.fingers.empty() ? 1 : 0);
    return CardReply{answer};
}

CardReply Type2Card::FingerEnrol(Type2App &app, int who, const Type2Apdu &, FieldReader &r)
{
    uint8_t index = 0;
    Bytes alias;
    r.U8(index);
    r.Take(16, alias);
    if (index >= kMaxFingers)
        return Sw(0x6A86);
    if (!HolderLoggedIn(app, who))
        return Sw(0x6982);
    uint16_t appId = app.id;
    // The lambda runs after this command has been answered, so it keeps the application's id and
    // looks the application up again instead of holding a reference that may be gone by then.
    auto apply = [this, appId, who, index, alias](ConfirmEvent event) -> CardReply {
        Type2App *a = FindApp(appId);
        if (!a)
            return Sw(0x6A88);
        if (event != ConfirmEvent::Confirm)
            return Sw(0x6FF8); // enrolment knows no mismatch; the finger is not stored
        Type2Fingers &f = a->fingers[who];
        if (Type2Finger *x = FindFinger(f, index))
            x->alias = alias;
        else
            f.fingers.push_back(Type2Finger{index, alias});
        // Keeps the fingers in index order, the order FingerList reports. Sorting moves the
        // elements, so x must not be used after this.
        std::sort(f.fingers.begin(), f.fingers.end(),
                  [](const Type2Finger &l, const Type2Finger &rr) { return l.index < rr.index; });
        return {};
    };
    return confirm_.Start("enrol", kWaiting, apply, {ConfirmStep{ConfirmStep::Confirm}});
}

CardReply Type2Card::FingerVerify(Type2App &app, int who, const Type2Apdu &c, FieldReader &r)
{
    bool issue = c.p2 == 0x02;
    if (issue) {
        uint16_t zero = 1;
        r.U16(zero);
        if (zero != 0)
            return Sw(0x6A80);
        if (!settings.cachedValues)
            return Sw(0x6A86);
    }
    Type2Fingers &f = app.fingers[who];
    if (f.fingers.empty())
        return Sw(0x6A83);
    if (f.left == 0)
        return Sw(0x6983);
    uint16_t appId = app.id;
    auto apply = [this, appId, who, issue](ConfirmEvent event) -> CardReply {
        Type2App *a = FindApp(appId);
        if (!a)
            return Sw(0x6A88);
        Type2Fingers &fp = a->fingers[who];
        if (event == ConfirmEvent::Wrong) {
            // A wrong finger with 3 tries left answers 01 00 02. The counter stops at 0, where
            // FingerVerify refuses to start with 6983.
            if (fp.left > 0)
                --fp.left;
            fp.verified = false;
            return Tries(1, fp.left);
        }
        Bytes value;
        if (issue) {
            // Drawn before the counters change, so a failed draw leaves the tries and the verified
            // flag as they were.
            value = CardRandom(kCachedLength);
            if (value.size() != kCachedLength)
                return Sw(0x6F00);
        }
        fp.left = fp.max;
        fp.verified = true;
        CardReply answer = Tries(0, fp.left);
        if (issue) {
            // The oldest value makes room: with 8 held, a ninth drops the first.
            if (fp.cached.size() >= kMaxCached)
                fp.cached.erase(fp.cached.begin());
            fp.cached.push_back(value);
            PutBytes(answer.data, value);
        }
        return answer;
    };
    return confirm_.Start("verify", kWaiting, apply, {ConfirmStep{ConfirmStep::Confirm}});
}

CardReply Type2Card::FingerDelete(Type2App &app, int who, const Type2Apdu &c, FieldReader &r)
{
    Type2Fingers &f = app.fingers[who];
    uint8_t index = 0;
    bool one = c.p2 == 0x01;
    if (one) {
        r.U8(index);
        if (index >= kMaxFingers)
            return Sw(0x6A86);
    }
    if (!HolderLoggedIn(app, who))
        return Sw(0x6982);
    if (!one) {
        if (f.fingers.empty())
            return Sw(0x6A83);
        f.fingers.clear();
        return {};
    }
    Type2Finger *x = FindFinger(f, index);
    if (!x)
        return Sw(0x6A83);
    f.fingers.erase(f.fingers.begin() + (x - f.fingers.data()));
    return {};
}

CardReply Type2Card::FingerText(Type2App &app, int who, FieldReader &r)
{
    Bytes text;
    r.Take(17, text);
    // At most 16 characters, then a NUL and zero padding.
    auto nul = std::find(text.begin(), text.end(), 0);
    if (nul == text.end() || std::any_of(nul, text.end(), [](uint8_t v) { return v != 0; }))
        return Sw(0x6A80);
    if (!HolderLoggedIn(app, who))
        return Sw(0x6982);
    app.fingers[who].text = text;
    return {};
}

CardReply Type2Card::FingerCached(Type2App &app, int who, FieldReader &r)
{
    uint8_t hashCode = 0;
    Bytes v8, mac;
    r.U8(hashCode);
    r.Take(8, v8);
    r.Take(16, mac);
    Type2Fingers &f = app.fingers[who];
    if (f.cached.empty())
        return Sw(0x6A83);
    // The host names a value by its first 8 bytes. Each cached value is 24 bytes long, so the
    // comparison stays inside it.
    auto it = std::find_if(f.cached.begin(), f.cached.end(),
                           [&v8](const Bytes &v) { return std::equal(v8.begin(), v8.end(), v.begin()); });
    if (it == f.cached.end())
        return Sw(0x6A8C);
    if (hashCode != 3)
        return Sw(0x6A81);
    if (f.left == 0)
        return Sw(0x6300);
    // The challenge is fetched last, so a command refused above does not touch it.
    Bytes challenge16 = TakeChallenge(16);
    if (challenge16.empty())
        return Sw(0x6984);
    Bytes expected = Hmac("SHA256", *it, challenge16);
    // The host sends only the first 16 of the 32 HMAC bytes.
    expected.resize(16);
    if (!SameBytes(expected, mac)) {
        // left is above 0 by the check before, so it cannot wrap. From 3 tries a mismatch answers
        // 63C2.
        --f.left;
        f.verified = false;
        return Sw(static_cast<uint16_t>(0x63C0 | (f.left & 0x0F)));
    }
    // The value stays in the list after a match and can prove the finger again under another
    // challenge.
    f.verified = true;
    f.left = f.max;
    return {};
}

} // namespace vt
