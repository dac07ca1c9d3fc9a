// A token with PINs on the recording driver: handlers that keep card-form
// PINs with tries and a default flag, answer wrong PINs with 0xE06163Cx,
// prepare PINs into a card form that differs from the PIN (kinds 17 and 18
// pass as 1 and 2), keep cached PINs per process or in a shared folder that
// other processes read, and play a fingerprint token with enrolled fingers.
#pragma once

#include "recording_driver.h"
#include "slot_pin.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace pintoken {

using Bytes = std::vector<uint8_t>;

// What one slot's token holds, changed by tests through TokenOf and read by the handlers. The
// remaining tries and the default flag are not here but in recdrv::State(slot).pins.
struct Token {
    std::map<uint32_t, Bytes> cardPins; // by PIN kind, in card form
    uint32_t tokenType = 2;
    uint32_t devKind = 0;
    uint32_t flags = 0x400;
    std::string label = "token";
    std::string serial = "SN0001";
    uint32_t maxContainers = 0xFFFFFFFFu;
    // DrvFpEnum reports this many fingers, numbered from 1.
    uint32_t fingers = 0;
    // Given out by DrvFpVerify and later compared by DrvFpVerifyCached, so both must see the same
    // bytes.
    Bytes fpValue = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6};
    // Anything but KV_OK makes DrvFpVerify return it without touching its output.
    KvResult fpAnswer = KV_OK;
};

// State shared by the handlers and the tests, guarded by mutex. The mutex is not recursive: code
// that already holds it must use TokenAt, as TokenOf would lock again.
struct World {
    std::mutex mutex;
    std::map<uint32_t, Token> tokens;
    // Keyed by slot, application and PIN kind.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, BlkPinCacheTag> processCache;
    std::string sharedDir;
    // Decides where DrvCachePinSet writes. DrvCachePinGet ignores it and follows the place its
    // caller asks for.
    uint32_t storePlace = KV_PIN_PLACE_PROCESS;
    std::vector<Bytes> prepared; // every card form DrvPreparePin gave
    std::vector<Bytes> received; // every PIN the token received
    uint32_t cacheGets = 0;
};

// A static inside an inline function gives one World to all source files that include this header,
// and it lives until exit, so the handlers can capture a reference to it.
inline World &W()
{
    static World world;
    return world;
}

// The card form of a plain PIN of kinds 1-5.
inline Bytes CardOf(const std::string &pin)
{
    // XOR with 0x5A makes the card form differ from the PIN while keeping its length: "1234"
    // becomes 6B 68 69 6E. A plain PIN that reaches the token unprepared therefore fails the
    // comparison.
    Bytes out(pin.begin(), pin.end());
    for (uint8_t &b : out)
        b ^= 0x5A;
    return out;
}

// Slot 1, application 0 and kind 2 give "/pin_1_0_2" under sharedDir, so each cache key has its
// own file.
inline std::string SharedFile(uint32_t slot, uint32_t app, uint32_t kind)
{
    return W().sharedDir + "/pin_" + std::to_string(slot) + "_" + std::to_string(app) + "_" +
           std::to_string(kind);
}

// Returns false for a missing file as well as for one shorter than a record; after a short read
// the record may be partly filled, so use it only on true.
inline bool ReadShared(uint32_t slot, uint32_t app, uint32_t kind, BlkPinCacheTag *record)
{
    FILE *f = fopen(SharedFile(slot, app, kind).c_str(), "rb");
    if (!f)
        return false;
    bool ok = fread(record, 1, sizeof(*record), f) == sizeof(*record);
    fclose(f);
    return ok;
}

// Writes the record's raw bytes, so a reading process needs the same struct layout. An existing
// file is replaced; if the file can't be opened nothing is stored.
inline void WriteShared(uint32_t slot, uint32_t app, uint32_t kind, const BlkPinCacheTag &record)
{
    FILE *f = fopen(SharedFile(slot, app, kind).c_str(), "wb");
    if (f) {
        fwrite(&record, 1, sizeof(record), f);
        fclose(f);
    }
}

// The token of a slot (the caller holds the world's lock).
inline Token &TokenAt(uint32_t slot)
{
    auto &tokens = W().tokens;
    auto it = tokens.find(slot);
    if (it != tokens.end())
        return it->second;
    // First use of a slot creates its token with the default PINs. Map references survive later
    // insertions, so the result stays valid until Install clears the map.
    Token &t = tokens[slot];
    t.cardPins[kPinUser] = CardOf("1234");
    t.cardPins[kPinAdmin] = CardOf("admin8");
    t.cardPins[kPinDevice] = CardOf("dev1");
    return t;
}

// Checks a PIN against the token: tries kept in the recording driver's state.
inline KvResult Check(uint32_t slot, uint32_t kind, const uint8_t *pin, uint32_t len)
{
    Bytes given(pin, pin + len);
    recdrv::PinState &state = recdrv::State(slot).pins[kind];
    // A locked PIN is refused before any comparison, so even the right one fails.
    if (state.triesLeft == 0)
        return KV_SLOT_PIN_LOCKED;
    if (TokenAt(slot).cardPins[kind] == given) {
        state.triesLeft = state.maxTries;
        return KV_OK;
    }
    // The tries left go into the low bits of the answer: with 3 left, a wrong PIN returns
    // KV_SLOT_PIN_LOCKED | 2. The last wrong try returns plain KV_SLOT_PIN_LOCKED, the same as a
    // locked PIN.
    --state.triesLeft;
    return KV_SLOT_PIN_LOCKED | state.triesLeft;
}

// Installs the handlers; the token of every slot starts with user PIN
// "1234", administrator PIN "admin8" and device PIN "dev1".
inline void Install(const std::string &sharedDir)
{
    World &w = W();
    {
        // Clearing the tokens ends references obtained from TokenOf, so fetch them again after
        // Install. Tries live in the recording driver and files in the shared folder; neither is
        // reset here.
        std::lock_guard<std::mutex> lock(w.mutex);
        w.tokens.clear();
        w.processCache.clear();
        w.prepared.clear();
        w.received.clear();
        w.sharedDir = sharedDir;
        w.storePlace = KV_PIN_PLACE_PROCESS;
        w.cacheGets = 0;
    }
    // Takes no lock itself; each handler that calls it locks first.
    auto token = [](uint32_t slot) -> Token & { return TokenAt(slot); };
    recdrv::OnDrvPreparePin([&w](uint32_t, uint32_t *kind, const char *pin, uint32_t len, uint8_t *out,
                                 uint32_t *outLen) -> KvResult {
        // On entry *outLen is the room in out, on return the length written. A null pin is
        // accepted only with length 0.
        if (!kind || !out || !outLen || len > KV_PIN_CARD_MAX || (len && !pin) || *outLen < len)
            return KV_ERR_SLOT_PARAM;
        Bytes card(pin, pin + len);
        // Card kinds arrive in card form already, so their bytes pass unchanged and only the kind
        // is rewritten, to the one cardPins is keyed by. Fingerprint kinds keep both bytes and
        // kind; the others go through CardOf.
        if (*kind == kPinUserCard || *kind == kPinAdminCard)
            *kind = *kind == kPinUserCard ? kPinUser : kPinAdmin;
        else if (*kind != kPinUserFp && *kind != kPinAdminFp)
            card = CardOf(std::string(pin ? pin : "", len));
        if (!card.empty())
            memcpy(out, card.data(), card.size());
        *outLen = uint32_t(card.size());
        std::lock_guard<std::mutex> lock(w.mutex);
        w.prepared.push_back(card);
        return KV_OK;
    });
    // Locks on its own, so handlers call it before taking the lock; calling it afterwards would
    // deadlock. PINs are recorded whether or not they turn out right.
    auto receive = [&w](const uint8_t *pin, uint32_t len) {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.received.emplace_back(pin, pin + len);
    };
    recdrv::OnDrvVerifyPin([&w, token, receive](uint32_t slot, uint32_t, uint32_t kind, const uint8_t *pin,
                                                uint32_t len) -> KvResult {
        receive(pin, len);
        std::lock_guard<std::mutex> lock(w.mutex);
        token(slot);
        return Check(slot, kind, pin, len);
    });
    recdrv::OnDrvChangePin([&w, token, receive](uint32_t slot, uint32_t, uint32_t kind, const uint8_t *oldPin,
                                                uint32_t oldLen, const uint8_t *newPin,
                                                uint32_t newLen) -> KvResult {
        receive(oldPin, oldLen);
        receive(newPin, newLen);
        std::lock_guard<std::mutex> lock(w.mutex);
        Token &t = token(slot);
        KvResult rc = Check(slot, kind, oldPin, oldLen);
        if (rc == KV_OK) {
            // Stored as received, since the new PIN should already be in card form; a later Check
            // compares these bytes directly.
            t.cardPins[kind] = Bytes(newPin, newPin + newLen);
            recdrv::State(slot).pins[kind].isDefault = 0;
        }
        return rc;
    });
    recdrv::OnDrvUnblockPin([&w, token, receive](uint32_t slot, uint32_t, const uint8_t *so, uint32_t soLen,
                                                 const uint8_t *user, uint32_t userLen) -> KvResult {
        receive(so, soLen);
        receive(user, userLen);
        std::lock_guard<std::mutex> lock(w.mutex);
        Token &t = token(slot);
        // The administrator PIN authorizes the unblock, so a wrong one costs an administrator try.
        // On success the user PIN gets its full tries back, even from zero.
        KvResult rc = Check(slot, kPinAdmin, so, soLen);
        if (rc == KV_OK) {
            t.cardPins[kPinUser] = Bytes(user, user + userLen);
            recdrv::PinState &state = recdrv::State(slot).pins[kPinUser];
            state.triesLeft = state.maxTries;
        }
        return rc;
    });
    recdrv::OnDrvCachePinSet(
        [&w](uint32_t slot, uint32_t app, uint32_t kind, const uint8_t *record) -> KvResult {
            BlkPinCacheTag r;
            memcpy(&r, record, sizeof(r));
            std::lock_guard<std::mutex> lock(w.mutex);
            if (w.storePlace == KV_PIN_PLACE_SHARED)
                WriteShared(slot, app, kind, r);
            else
                w.processCache[{slot, app, kind}] = r;
            return KV_OK;
        });
    recdrv::OnDrvCachePinGet(
        [&w](uint32_t slot, uint32_t app, uint32_t kind, uint32_t place, uint8_t *record) -> KvResult {
            std::lock_guard<std::mutex> lock(w.mutex);
            // Counts misses too, as it runs before the lookup.
            ++w.cacheGets;
            BlkPinCacheTag r;
            if (place == KV_PIN_PLACE_SHARED) {
                if (!ReadShared(slot, app, kind, &r))
                    return KV_ERR_SLOT_NO_CACHED_PIN;
            } else {
                auto it = w.processCache.find({slot, app, kind});
                if (it == w.processCache.end())
                    return KV_ERR_SLOT_NO_CACHED_PIN;
                r = it->second;
            }
            // Reached only on a hit; a miss leaves the caller's record untouched.
            memcpy(record, &r, sizeof(r));
            return KV_OK;
        });
    recdrv::OnDrvCachePinClr([&w](uint32_t slot, uint32_t app, uint32_t kind) -> KvResult {
        std::lock_guard<std::mutex> lock(w.mutex);
        // Clears both places whatever storePlace says. Having nothing to erase is no error, so the
        // result of remove is not checked.
        w.processCache.erase({slot, app, kind});
        remove(SharedFile(slot, app, kind).c_str());
        return KV_OK;
    });
    recdrv::OnDrvGetTokenInfo([&w, token](uint32_t slot, BlkTokenInfoTag *info) -> KvResult {
        std::lock_guard<std::mutex> lock(w.mutex);
        Token &t = token(slot);
        info->u4TokenType = t.tokenType;
        info->u4DevKind = t.devKind;
        info->u4Flags = t.flags;
        info->u4MaxContainers = t.maxContainers;
        // The length is capped at 32 and no terminator is written, so readers must go by
        // u4LabelLen: "token" gives 5. The serial number works the same way.
        info->u4LabelLen = uint32_t(std::min<size_t>(t.label.size(), 32));
        memcpy(info->au1Label, t.label.data(), info->u4LabelLen);
        info->u4SerialLen = uint32_t(std::min<size_t>(t.serial.size(), 32));
        memcpy(info->au1Serial, t.serial.data(), info->u4SerialLen);
        return KV_OK;
    });
    recdrv::OnDrvFpEnum(
        [&w, token](uint32_t slot, uint32_t, uint32_t, uint8_t *map, uint32_t *len) -> KvResult {
            std::lock_guard<std::mutex> lock(w.mutex);
            // *len is the capacity on entry and the count on return: 3 fingers with room for 2
            // report 1 and 2.
            uint32_t n = std::min(token(slot).fingers, *len);
            for (uint32_t i = 0; i < n; ++i)
                map[i] = uint8_t(i + 1);
            *len = n;
            return KV_OK;
        });
    recdrv::OnDrvFpVerify(
        [&w, token](uint32_t slot, uint32_t, uint32_t, uint32_t, uint8_t *out, uint32_t *len) -> KvResult {
            std::lock_guard<std::mutex> lock(w.mutex);
            Token &t = token(slot);
            if (t.fpAnswer != KV_OK)
                return t.fpAnswer;
            memcpy(out, t.fpValue.data(), t.fpValue.size());
            *len = uint32_t(t.fpValue.size());
            return KV_OK;
        });
    recdrv::OnDrvFpVerifyCached([&w, token](uint32_t slot, uint32_t, uint32_t, const uint8_t *value,
                                            uint32_t len) -> KvResult {
        std::lock_guard<std::mutex> lock(w.mutex);
        // A mismatch always reports 4 tries left; no counter is lowered.
        return token(slot).fpValue == Bytes(value, value + len) ? KV_OK : KvResult(KV_SLOT_PIN_LOCKED | 4);
    });
    recdrv::OnDrvGetUiContext([](uint32_t slot, uint32_t, uint32_t, BlkUiRequestCtxTag *ctx) -> KvResult {
        memset(ctx, 0, sizeof(*ctx));
        ctx->slotId = slot;
        ctx->userMin = 4;
        ctx->userMax = 16;
        ctx->adminMin = 4;
        ctx->adminMax = 16;
        ctx->labelMin = 1;
        ctx->labelMax = 32;
        return KV_OK;
    });
}

// The lock covers only the lookup, not later use of the reference, so change a token between
// driver calls and not during them.
inline Token &TokenOf(uint32_t slot)
{
    std::lock_guard<std::mutex> lock(W().mutex);
    return TokenAt(slot);
}

// Counts the per-process records only; files in the shared folder are not included.
inline size_t CachedCount()
{
    std::lock_guard<std::mutex> lock(W().mutex);
    return W().processCache.size();
}

// Every PIN the token received came out of DrvPreparePin.
inline bool OnlyPreparedReceived()
{
    // Each received PIN must equal some prepared card form byte for byte. The order and number of
    // uses don't matter, and the result is also true when nothing was received.
    std::lock_guard<std::mutex> lock(W().mutex);
    for (const Bytes &pin : W().received) {
        bool found = false;
        for (const Bytes &card : W().prepared)
            found = found || card == pin;
        if (!found)
            return false;
    }
    return true;
}

} // namespace pintoken
