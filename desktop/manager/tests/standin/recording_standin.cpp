/*
 * Exports a Slot function table whose entries log their arguments and then answer from one shared
 * state that a test fills in. Macros generate a wrapper per function: it calls Record, which
 * appends to g_calls, then returns either the result set for that place or what a Play function
 * makes of the state. Record releases g_mutex before the answer is made, so a Play function can
 * take the same non-recursive lock.
 */
#include "recording_standin.h"

#include <string.h>

#include <mutex>
#include <type_traits>

namespace {

RecStandinState g_state;
std::mutex g_mutex;
RecCallTag g_calls[REC_MAX_CALLS];
uint32_t g_callCount = 0;

// A plain if would not compile here, as reinterpret_cast to uintptr_t rejects a uint32_t argument.
template <typename T> uint64_t AsWord(T value)
{
    if constexpr (std::is_pointer<T>::value)
        return uint64_t(reinterpret_cast<uintptr_t>(value));
    else
        return uint64_t(value);
}

template <typename... A> void Record(uint32_t place, A... args)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The swap precedes the full-log check, so it happens even when nothing more is recorded, and
    // precedes the answer, so a SlotGetParamEx call that triggers it already reports the new
    // number. Places start at 1, so 0 matches none.
    if (__atomic_load_n(&g_state.swapAtPlace, __ATOMIC_ACQUIRE) == place) {
        memcpy(g_state.tokenNumber, g_state.swapNumber, sizeof(g_state.tokenNumber));
        __atomic_store_n(&g_state.swapAtPlace, 0u, __ATOMIC_RELEASE);
    }
    if (g_callCount >= REC_MAX_CALLS)
        return;
    RecCallTag &call = g_calls[g_callCount++];
    // Entries are reused after RecStandinClear, which resets only the count; zeroing drops old
    // arguments beyond the new count. A place with more than REC_MAX_ARGS parameters needs that
    // limit raised first.
    memset(&call, 0, sizeof(call));
    call.u4Place = place;
    call.u4ArgCount = sizeof...(args);
    uint32_t i = 0;
    ((call.au8Args[i++] = AsWord(args)), ...);
    (void)i;
}

// Records the arguments of one call of a place.
struct Recorder {
    uint32_t place;
    template <typename... A> void operator()(A... args) const { Record(place, args...); }
};

// ---- Places that play a token -------------------------------------------------------

KvResult PlaySlotList(uint32_t, uint32_t *, uint32_t *count)
{
    if (count)
        *count = 0;
    // The client's monitor thread lists the slots all the time, also while a
    // test sets the state up: read under the lock that a reset takes.
    std::lock_guard<std::mutex> lock(g_mutex);
    // The literal index into results is the place number, here and in the other Play functions.
    return g_state.results[3];
}

KvResult PlaySlotGetTokenInfo(uint32_t, BlkTokenInfoTag *info)
{
    if (info)
        info->u4TokenType = g_state.tokenType;
    // A label may fill all 32 bytes without a NUL, hence strnlen. An empty label leaves the
    // caller's label fields untouched.
    size_t labelLen = strnlen(g_state.label, sizeof(g_state.label));
    if (info && labelLen) {
        memcpy(info->au1Label, g_state.label, labelLen);
        info->u4LabelLen = uint32_t(labelLen);
    }
    return g_state.results[8];
}

KvResult PlaySlotGetPinInfo(uint32_t, uint32_t, uint32_t *maxTries, uint32_t *triesLeft, uint32_t *isDefault)
{
    if (maxTries)
        *maxTries = 10;
    if (triesLeft)
        *triesLeft = g_state.pinTriesLeft;
    if (isDefault)
        *isDefault = g_state.pinDefault;
    return g_state.results[81];
}

KvResult PlaySlotAppEnum(uint32_t, char *list, uint32_t *len)
{
    if (!len)
        return KV_ERR_SLOT_PARAM;
    if (list && *len >= g_state.appNamesLen)
        memcpy(list, g_state.appNames, g_state.appNamesLen);
    *len = g_state.appNamesLen;
    return g_state.results[102];
}

// Application i of the list is opened as index i.
KvResult PlaySlotAppOpen(uint32_t slot, const char *name, uint32_t *app)
{
    uint32_t index = 0;
    // With the names "A" and "B" stored as A, NUL, B, NUL, NUL, opening "B" skips 2 bytes and
    // gives index 1. An unknown name ends on the empty one and gives index 2, not an error.
    for (uint32_t at = 0; at < g_state.appNamesLen && g_state.appNames[at]; ++index) {
        if (strcmp(g_state.appNames + at, name) == 0)
            break;
        at += uint32_t(strlen(g_state.appNames + at)) + 1;
    }
    if (app)
        *app = SlotMakeAppHandle(slot, index);
    return g_state.results[104];
}

KvResult PlaySlotCntList(uint32_t app, uint32_t *handles, uint32_t *count)
{
    if (!count)
        return KV_ERR_SLOT_PARAM;
    // The incoming count is the room in handles: 3 containers with room for 2 give handles
    // numbered 1 and 2, and a count of 2.
    uint32_t n = g_state.cntCount < *count ? g_state.cntCount : *count;
    for (uint32_t i = 0; handles && i < n; ++i)
        handles[i] = SlotMakeCntHandle(app, i + 1);
    *count = n;
    return g_state.results[23];
}

KvResult PlaySlotCntGetInfo(uint32_t, void *info)
{
    if (info)
        memcpy(info, &g_state.cntInfo, sizeof(g_state.cntInfo));
    return g_state.results[27];
}

KvResult PlaySlotCntReadCert(uint32_t, uint32_t, void *cert, uint32_t *len)
{
    if (!g_state.certLen)
        return g_state.results[26];
    if (!len)
        return KV_ERR_SLOT_PARAM;
    // A null cert is a size query and succeeds with the length; only a real buffer that is too
    // small gets the error.
    if (cert && *len < g_state.certLen) {
        *len = g_state.certLen;
        return KV_ERR_SLOT_SHORT_BUFFER;
    }
    if (cert)
        memcpy(cert, g_state.cert, g_state.certLen);
    *len = g_state.certLen;
    return g_state.results[26];
}

KvResult PlaySlotUiGetRemoteUnblockPin(uint32_t, char *pin, uint32_t *pinLen, void *data, uint32_t *dataLen)
{
    if (!pin || !pinLen || !data || !dataLen || *pinLen < g_state.pinLen || *dataLen < g_state.codeLen)
        return KV_ERR_SLOT_SHORT_BUFFER;
    memcpy(pin, g_state.pin, g_state.pinLen);
    *pinLen = g_state.pinLen;
    memcpy(data, g_state.code, g_state.codeLen);
    *dataLen = g_state.codeLen;
    return g_state.results[96];
}

KvResult PlaySlotUnblockPinRemote(uint32_t, const BlkRemoteUnblockTag *record, uint32_t, const char *,
                                  uint32_t)
{
    if (record) {
        g_state.unblockRecord = *record;
        // The pointers inside the copied record still refer to the caller's memory, so the bytes
        // are kept separately. Data over 2048 bytes is not copied, and the earlier content stays.
        if (record->pu1Data1 && record->u4Data1Len <= sizeof(g_state.unblockData1))
            memcpy(g_state.unblockData1, record->pu1Data1, record->u4Data1Len);
        if (record->pu1Data2 && record->u4Data2Len <= sizeof(g_state.unblockData2))
            memcpy(g_state.unblockData2, record->pu1Data2, record->u4Data2Len);
    }
    return g_state.results[91];
}

KvResult PlaySlotGetParamEx(uint32_t, uint32_t id, void *buffer, uint32_t *len, uint32_t)
{
    static const uint8_t kOwnNumber[sizeof(g_state.tokenNumber)] = {1, 2, 3, 4, 5, 6, 7, 8};
    static const uint8_t kUnset[sizeof(g_state.tokenNumber)] = {};
    if (id == kSlotParamInstanceId && buffer && len && *len >= sizeof(kOwnNumber)) {
        // Record may replace the number on another thread, so the zero test and the copy share one
        // lock.
        std::lock_guard<std::mutex> lock(g_mutex);
        const bool unset = memcmp(g_state.tokenNumber, kUnset, sizeof(kUnset)) == 0;
        memcpy(buffer, unset ? kOwnNumber : g_state.tokenNumber, sizeof(kOwnNumber));
        *len = sizeof(kOwnNumber);
    }
    return g_state.results[94];
}

// A Play function takes effect only with its line here; without one the wrapper returns the plain
// result.
#define REC_PLAY_SlotList ~, Play
#define REC_PLAY_SlotGetTokenInfo ~, Play
#define REC_PLAY_SlotAppEnum ~, Play
#define REC_PLAY_SlotGetPinInfo ~, Play
#define REC_PLAY_SlotAppOpen ~, Play
#define REC_PLAY_SlotCntList ~, Play
#define REC_PLAY_SlotCntGetInfo ~, Play
#define REC_PLAY_SlotCntReadCert ~, Play
#define REC_PLAY_SlotUiGetRemoteUnblockPin ~, Play
#define REC_PLAY_SlotUnblockPinRemote ~, Play
#define REC_PLAY_SlotGetParamEx ~, Play
#define REC_SECOND(a, b, ...) b
#define REC_PICK(...) REC_SECOND(__VA_ARGS__)
// For SlotList the marker expands to "~, Play", which makes Play the second argument. For a name
// without a marker the unexpanded token stays first and Answer is second. REC_PICK adds the pass
// that splits the expanded comma.
#define REC_KIND(name) REC_PICK(REC_PLAY_##name, Answer, ~)
#define REC_CAT(a, b) REC_CAT_I(a, b)
#define REC_CAT_I(a, b) a##b
#define REC_RESULT_Answer(n, name, args) g_state.results[n]
#define REC_RESULT_Play(n, name, args) Play##name args

#define REC_DEFINE(n, name, ret, params, args, client, state)       \
    ret Rec##name params                                            \
    {                                                               \
        Recorder{n} args;                                           \
        return REC_CAT(REC_RESULT_, REC_KIND(name))(n, name, args); \
    }
KV_SLOT_FUNCTIONS(REC_DEFINE)
#undef REC_DEFINE

} // namespace

extern "C" __attribute__((visibility("default"))) RecStandinState *RecStandinGetState(void)
{
    return &g_state;
}

extern "C" __attribute__((visibility("default"))) RecStandinState *RecStandinReset(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Only the state is zeroed; recorded calls stay until RecStandinClear.
    memset(&g_state, 0, sizeof(g_state));
    return &g_state;
}

extern "C" __attribute__((visibility("default"))) uint32_t RecStandinCalls(RecCallTag *calls, uint32_t room)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // With too little room the caller gets the oldest calls, and the log is kept.
    uint32_t n = g_callCount < room ? g_callCount : room;
    memcpy(calls, g_calls, sizeof(RecCallTag) * n);
    return n;
}

extern "C" __attribute__((visibility("default"))) void RecStandinClear(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_callCount = 0;
}

extern "C" __attribute__((visibility("default"))) KvResult SlotGetFunctionList(BlkSlotFunTag *list)
{
    if (!list)
        return KV_ERR_SLOT_PARAM;
    memset(list, 0, sizeof(*list));
    list->u4Size = KV_SLOT_FUN_TABLE_SIZE;
    list->u4Version = KV_SLOT_FUN_VERSION;
#define REC_FILL(n, name, ret, params, args, client, state) list->name = Rec##name;
    KV_SLOT_FUNCTIONS(REC_FILL)
#undef REC_FILL
    return KV_OK;
}
