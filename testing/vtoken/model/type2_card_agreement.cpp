// The type-2 card: SM2 key agreement. The sponsor starts with a temporary
// key (80 82) and ends with the responder's keys (80 86); the responder
// answers and derives its key in one step (80 84). Both sides use the
// container's exchange key pair as their static key.
#include "model/type2_card.h"

#include "model/card_crypto.h"
#include "model/token_crypto.h"

#include <algorithm>

namespace vt {

namespace {

// Runs both roles of SM2 key agreement and hands the agreed key to NewSessionKey, whose id goes
// back in the answer. The sponsor needs two commands in order: AgreementData stores a temporary
// key in agreements under a handle, and KeyFromAgreement later takes that entry out to finish.
// AgreementDataAndKey keeps nothing in agreements, because it receives both of the sponsor's
// points at once. Each command parses its whole request before it looks at a key, so a malformed
// one changes nothing.
constexpr uint32_t kMaxId = 1024;

// u32 bits (256), then X and Y.
bool ReadPoint(FieldReader &r, Bytes &xy)
{
    uint32_t bits = 0;
    return r.U32(bits) && bits == 256 && r.Take(64, xy);
}

// The length is tested against kMaxId before Take runs, so n = 1025 fails however much data
// follows.
bool ReadId(FieldReader &r, Bytes &id)
{
    uint32_t n = 0;
    return r.U32(n) && n <= kMaxId && r.Take(n, id);
}

} // namespace

CardReply Type2Card::AgreementData(const Type2Apdu &c)
{
    FieldReader r(c.data);
    Type2App *app;
    Type2Container *cnt;
    uint32_t alg = 0;
    Bytes id;
    if (uint16_t sw = AppContainer(r, app, cnt, false))
        return Sw(sw);
    if (!r.U32(alg) || !ReadId(r, id) || !r.AtEnd())
        return Sw(0x6700);
    Type2Cipher cipher;
    uint32_t mode = 0;
    // Cipher and mode are dropped here; the call refuses an unusable algorithm before a temporary
    // key is made and lets KeyFromAgreement skip the status later.
    if (uint16_t sw = Type2CipherOf(alg, cipher, mode))
        return Sw(sw);
    Type2Agreement a;
    if (!Sm2Generate(a.temp))
        return Sw(0x6F00);
    // New entries go to the back, so the front one is the oldest. Once dropped, its handle gets
    // 0x6A88 from KeyFromAgreement.
    if (agreements.size() >= kMaxAgreements)
        agreements.erase(agreements.begin());
    a.handle = nextAgreement++;
    a.app = app->id;
    a.cnt = cnt->id;
    a.alg = alg;
    a.ownId = id;
    Bytes answer;
    PutU32(answer, 256);
    PutBytes(answer, Sm2Public(a.temp));
    PutU32(answer, a.handle);
    // The move comes last because the answer still needs a.temp and a.handle.
    agreements.push_back(std::move(a));
    return CardReply{answer};
}

CardReply Type2Card::AgreementDataAndKey(const Type2Apdu &c)
{
    FieldReader r(c.data);
    Type2App *app;
    Type2Container *cnt;
    uint32_t alg = 0;
    Bytes sponsor, sponsorTemp, sponsorId, ownId, temp, key;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    if (!r.U32(alg) || !ReadPoint(r, sponsor) || !ReadPoint(r, sponsorTemp) || !ReadId(r, sponsorId) ||
        !ReadId(r, ownId) || !r.AtEnd())
        return Sw(0x6700);
    const Type2KeyHalf &own = cnt->half[0];
    if (own.kind != Type2KeyKind::Sm2 || !own.HasPrivate())
        return Sw(0x6A88);
    Type2Cipher cipher;
    uint32_t mode = 0;
    if (uint16_t sw = Type2CipherOf(alg, cipher, mode))
        return Sw(sw);
    if (!Sm2Generate(temp))
        return Sw(0x6F00);
    // The keys go own side first, but the two Z values go sponsor first, as in KeyFromAgreement. Z
    // order enters the key derivation, so a swap on one side would give the two sides different
    // keys.
    if (!Sm2Agree(own.key, temp, sponsor, sponsorTemp, Sm2Z(sponsorId, sponsor),
                  Sm2Z(ownId, Sm2Public(own.key)), cipher.keyLength, key))
        return Sw(0x6A80);
    uint16_t id = 0;
    CardReply made = NewSessionKey(app->id, cnt->id, alg, key, id);
    if (made.sw != 0x9000)
        return made;
    Bytes answer;
    PutU32(answer, 256);
    PutBytes(answer, Sm2Public(temp));
    PutU32(answer, id);
    return CardReply{answer};
}

CardReply Type2Card::KeyFromAgreement(const Type2Apdu &c)
{
    FieldReader r(c.data);
    Type2App *app;
    Type2Container *cnt;
    uint32_t handle = 0;
    Bytes responder, responderTemp, responderId, key;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    if (!r.U32(handle) || !ReadPoint(r, responder) || !ReadPoint(r, responderTemp) ||
        !ReadId(r, responderId) || !r.AtEnd())
        return Sw(0x6700);
    // A handle counts only together with the application and container it was made for.
    auto it = std::find_if(agreements.begin(), agreements.end(), [&](const Type2Agreement &a) {
        return a.handle == handle && a.app == app->id && a.cnt == cnt->id;
    });
    if (it == agreements.end())
        return Sw(0x6A88);
    // Tested before the entry is taken out, so a missing private key leaves the agreement in place
    // for another try.
    const Type2KeyHalf &own = cnt->half[0];
    if (own.kind != Type2KeyKind::Sm2 || !own.HasPrivate())
        return Sw(0x6A88);
    // The entry is used up even if Sm2Agree fails below, so a temporary key serves one attempt.
    // The move must come before erase, which invalidates it.
    Type2Agreement a = std::move(*it);
    agreements.erase(it);
    Type2Cipher cipher;
    uint32_t mode = 0;
    Type2CipherOf(a.alg, cipher, mode);
    if (!Sm2Agree(own.key, a.temp, responder, responderTemp, Sm2Z(a.ownId, Sm2Public(own.key)),
                  Sm2Z(responderId, responder), cipher.keyLength, key))
        return Sw(0x6A80);
    uint16_t id = 0;
    CardReply made = NewSessionKey(app->id, cnt->id, a.alg, key, id);
    if (made.sw != 0x9000)
        return made;
    Bytes answer;
    PutU32(answer, id);
    return CardReply{answer};
}

} // namespace vt
