// The recording Slot function table, the test product hook block and the
// test Slot hook block.
#include "recording_slot.h"

#include <string.h>

#include <map>
#include <mutex>
#include <type_traits>

namespace recslot {
namespace {

// Stands in for the Slot library: each generated function widens its arguments to 64-bit numbers,
// records the call, then answers from a handler, a scripted result or the built-in default, in
// that order. Tests script these answers and read the recorded calls through the functions of
// recslot, while the code under test gets the functions from SlotGetOwnFunctionList and the hooks
// from the two constant blocks at the end. Both sides meet in the gs_ variables. gs_lock is not
// recursive, so handlers and callbacks are copied under it and run after it is released.
std::mutex gs_lock;
std::vector<Call> gs_calls;
// Holding an entry matters as much as its value: a function scripted with KV_OK skips its default
// answer.
std::map<uint32_t, KvResult> gs_results;
std::vector<uint32_t> gs_slots;
std::map<uint32_t, BlkTokenInfoTag> gs_tokens;
// Indexed by the registration number, 1 to 8; entry 0 is never filled.
SlotEventCallback gs_callbacks[9] = {};
ProductProfile gs_profile;
PolicyHandler gs_policy;

#define RECSLOT_HANDLER_STORE(n, name, ret, params, args, client, state) name##Handler gs_on##name;
KV_SLOT_FUNCTIONS(RECSLOT_HANDLER_STORE)
#undef RECSLOT_HANDLER_STORE

template <typename T> uint64_t Widen(T v)
{
    // Pointers become their address, so DefaultAnswer can cast them back and write through them.
    if constexpr (std::is_pointer_v<T>)
        return uint64_t(reinterpret_cast<uintptr_t>(v));
    else
        return uint64_t(v);
}

// The braces keep the arguments in order. A single argument 5 gives the one-element vector {5},
// not five zeros, since list initialisation prefers the element list.
template <typename... A> std::vector<uint64_t> WidenAll(A... a) { return {Widen(a)...}; }

KvResult Record(uint32_t fn, std::vector<uint64_t> args)
{
    // The call is stored before its handler runs, so a handler that asks for Calls() finds its own
    // call there.
    std::lock_guard<std::mutex> held(gs_lock);
    gs_calls.push_back({fn, std::move(args)});
    auto it = gs_results.find(fn);
    return it == gs_results.end() ? KV_OK : it->second;
}

// Takes no lock itself, because Reset calls it with gs_lock held.
void DefaultProfile()
{
    memset(&gs_profile, 0, sizeof(gs_profile));
    gs_profile.u4ProductCode = 0x54455354;
    gs_profile.u4UserPinMinLen = 8;
    gs_profile.u4UserPinMaxLen = 16;
    gs_profile.u4SoPinMinLen = 8;
    gs_profile.u4SoPinMaxLen = 16;
    strcpy(gs_profile.szManufacturer, "Test Maker");
    strcpy(gs_profile.szLibraryDesc, "Test Library");
    strcpy(gs_profile.szTokenModel, "Test Token");
    strcpy(gs_profile.szAppName, "P11App");
    const char pin[] = "12345678";
    // The record is a 1, the PIN's length and the PIN without its terminator: 1, 8, "12345678", so
    // 10 bytes in all.
    gs_profile.au1DefaultPinRecord[0] = 1;
    gs_profile.au1DefaultPinRecord[1] = uint8_t(strlen(pin));
    memcpy(gs_profile.au1DefaultPinRecord + 2, pin, strlen(pin));
    gs_profile.u4DefaultPinRecordLen = uint32_t(strlen(pin) + 2);
}

BlkTokenInfoTag DefaultToken(uint32_t slot)
{
    BlkTokenInfoTag t;
    memset(&t, 0, sizeof(t));
    t.u4Size = KV_TOKEN_INFO_SIZE;
    t.u4Version = KV_TOKEN_INFO_VERSION;
    memcpy(t.au1Label, "token1", 6);
    t.u4LabelLen = 6;
    char serial[16];
    // Slot 3 gives "SN0003", 6 characters. The largest slot number gives 12, which still fits the
    // buffer; the terminator is not copied into the record.
    int n = snprintf(serial, sizeof(serial), "SN%04u", slot);
    memcpy(t.au1Serial, serial, size_t(n));
    t.u4SerialLen = uint32_t(n);
    t.u4MinPinLen = 8;
    t.u4MaxPinLen = 16;
    t.u4MaxPinTries = 10;
    t.u4TokenType = 1;
    return t;
}

// Default behaviour of the functions the frame needs without handlers.
KvResult DefaultAnswer(uint32_t fn, const std::vector<uint64_t> &a)
{
    std::lock_guard<std::mutex> held(gs_lock);
    switch (fn) {
    case kSlotList: {
        auto *list = reinterpret_cast<uint32_t *>(a[1]);
        auto *count = reinterpret_cast<uint32_t *>(a[2]);
        if (!list || !count)
            return KV_ERR_SLOT_PARAM;
        // At most 32 slots are written; further ones are dropped and not counted.
        uint32_t n = 0;
        for (uint32_t s : gs_slots)
            if (n < 32)
                list[n++] = s;
        *count = n;
        return KV_OK;
    }
    case kSlotGetInfo: {
        for (uint32_t s : gs_slots) {
            if (s == a[0]) {
                reinterpret_cast<BlkSlotInfoTag *>(a[1])->u4Flags = 1;
                return KV_OK;
            }
        }
        return KV_ERR_SLOT_BAD_SLOT;
    }
    case kSlotGetTokenInfo: {
        // A record made through TokenInfo answers even for a slot that is not listed. A listed
        // slot without one gets the default record, which is kept, so later reads and edits meet
        // the same record.
        auto it = gs_tokens.find(uint32_t(a[0]));
        if (it == gs_tokens.end()) {
            bool listed = false;
            for (uint32_t s : gs_slots)
                listed |= s == a[0];
            if (!listed)
                return KV_ERR_SLOT_BAD_SLOT;
            it = gs_tokens.emplace(uint32_t(a[0]), DefaultToken(uint32_t(a[0]))).first;
        }
        memcpy(reinterpret_cast<void *>(a[1]), &it->second, sizeof(BlkTokenInfoTag));
        return KV_OK;
    }
    case kSlotRegDevEventCallback:
        // Only a second argument of 1 registers the callback; another value clears the entry.
        // Numbers outside 1 to 8 change nothing and still get KV_OK.
        if (a[0] >= 1 && a[0] <= 8)
            gs_callbacks[a[0]] = a[1] == 1 ? reinterpret_cast<SlotEventCallback>(a[2]) : nullptr;
        return KV_OK;
    case kSlotObjectList:
    case kSlotObjectFilter:
        // An empty object store unless a test scripts one.
        if (a[3])
            *reinterpret_cast<uint32_t *>(a[3]) = 0;
        return KV_OK;
    // The handle is the first argument with bit 8 set: 3 gives 0x103.
    case kSlotAppOpen:
        *reinterpret_cast<uint32_t *>(a[2]) = uint32_t(a[0]) | 1u << 8;
        return KV_OK;
    // The other functions succeed without writing their output arguments; a test that needs
    // outputs sets a handler.
    default:
        return KV_OK;
    }
}

// Tells a scripted KV_OK from no script at all, which the value returned by Record cannot.
bool HasScriptedResult(uint32_t fn)
{
    std::lock_guard<std::mutex> held(gs_lock);
    return gs_results.count(fn) != 0;
}

// The recording functions.
#define RECSLOT_DEFINE(n, name, ret, params, args, client, state) \
    ret Rec##name params                                          \
    {                                                             \
        std::vector<uint64_t> widened = WidenAll args;            \
        KvResult scripted = Record(n, widened);                   \
        name##Handler handler;                                    \
        {                                                         \
            std::lock_guard<std::mutex> held(gs_lock);            \
            handler = gs_on##name;                                \
        }                                                         \
        if (handler)                                              \
            return handler args;                                  \
        if (HasScriptedResult(n))                                 \
            return scripted;                                      \
        return DefaultAnswer(n, widened);                         \
    }
// Generates one Rec function per table entry. The handler is copied under the lock and called
// without it, so it may itself use Calls, SetResult or other table functions without deadlock. A
// handler wins over a scripted result.
KV_SLOT_FUNCTIONS(RECSLOT_DEFINE)
#undef RECSLOT_DEFINE

KvResult TestProfile(ProductProfile **profile)
{
    *profile = &gs_profile;
    return KV_OK;
}

// Runs a copy of the policy handler outside the lock, as the recording functions do. The last
// argument is not passed on.
KvResult TestPinPolicy(uint32_t slot, uint32_t kind, uint32_t *pinMode, uint32_t *changeCheck, uint32_t *)
{
    PolicyHandler handler;
    {
        std::lock_guard<std::mutex> held(gs_lock);
        handler = gs_policy;
    }
    return handler ? handler(slot, kind, pinMode, changeCheck) : KV_OK;
}

// Fills the profile during static initialisation, so it is usable before the first Reset. It has
// to stay below gs_profile, as objects of one source file are initialised in order of definition.
struct ProfileInit {
    ProfileInit() { DefaultProfile(); }
} gs_profileInit;

} // namespace

void Reset()
{
    std::lock_guard<std::mutex> held(gs_lock);
    gs_calls.clear();
    gs_results.clear();
    gs_slots.clear();
    gs_tokens.clear();
    gs_policy = nullptr;
#define RECSLOT_HANDLER_CLEAR(n, name, ret, params, args, client, state) gs_on##name = nullptr;
    KV_SLOT_FUNCTIONS(RECSLOT_HANDLER_CLEAR)
#undef RECSLOT_HANDLER_CLEAR
    DefaultProfile();
}

std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> held(gs_lock);
    return gs_calls;
}

// Filters a copy, in call order. It must not hold gs_lock itself, since Calls takes it.
std::vector<Call> CallsOf(uint32_t fn)
{
    std::vector<Call> out;
    for (const Call &c : Calls())
        if (c.fn == fn)
            out.push_back(c);
    return out;
}

void ClearCalls()
{
    std::lock_guard<std::mutex> held(gs_lock);
    gs_calls.clear();
}

// Has no effect on a function while a handler is set for it.
void SetResult(uint32_t fn, KvResult rc)
{
    std::lock_guard<std::mutex> held(gs_lock);
    gs_results[fn] = rc;
}

#define RECSLOT_DEFINE_SETTER(n, name, ret, params, args, client, state) \
    void On##name(name##Handler handler)                                 \
    {                                                                    \
        std::lock_guard<std::mutex> held(gs_lock);                       \
        gs_on##name = std::move(handler);                                \
    }
// Passing an empty handler brings back the scripted result or the default answer.
KV_SLOT_FUNCTIONS(RECSLOT_DEFINE_SETTER)
#undef RECSLOT_DEFINE_SETTER

void SetSlots(const std::vector<uint32_t> &slots)
{
    std::lock_guard<std::mutex> held(gs_lock);
    gs_slots = slots;
}

// Makes the default record when the slot has none. The reference stays valid while other slots are
// added, as map entries do not move, but Reset ends it.
BlkTokenInfoTag &TokenInfo(uint32_t slot)
{
    std::lock_guard<std::mutex> held(gs_lock);
    auto it = gs_tokens.find(slot);
    if (it == gs_tokens.end())
        it = gs_tokens.emplace(slot, DefaultToken(slot)).first;
    return it->second;
}

// Does nothing when the number is above 8 or has no callback. The callback runs after the lock is
// released, so it can call the recording functions.
void Fire(uint32_t number, uint32_t slot, uint32_t event)
{
    SlotEventCallback callback;
    {
        std::lock_guard<std::mutex> held(gs_lock);
        callback = number <= 8 ? gs_callbacks[number] : nullptr;
    }
    if (callback)
        callback(slot, event);
}

// Gives the same object that TestProfile hands out, so edits show on both sides until Reset
// restores the defaults.
ProductProfile &Profile() { return gs_profile; }

void OnPinPolicy(PolicyHandler handler)
{
    std::lock_guard<std::mutex> held(gs_lock);
    gs_policy = std::move(handler);
}

} // namespace recslot

// The table the library's own Slot client binds in-process: the recording
// one stands in for it.
KvResult SlotGetOwnFunctionList(BlkSlotFunTag *list)
{
    if (!list)
        return KV_ERR_SLOT_PARAM;
    // Cleared first, so a member that the list of functions does not fill reads as zero.
    memset(list, 0, sizeof(*list));
    list->u4Size = KV_SLOT_FUN_TABLE_SIZE;
    list->u4Version = KV_SLOT_FUN_VERSION;
#define RECSLOT_FILL(n, name, ret, params, args, client, state) list->name = recslot::Rec##name;
    KV_SLOT_FUNCTIONS(RECSLOT_FILL)
#undef RECSLOT_FILL
    return KV_OK;
}

// A const object at namespace scope is private to its source file unless declared extern; without
// it the other files could not link to the block.
extern const BlkProductHookTag g_blkProductHook = {
    sizeof(BlkProductHookTag), recslot::TestProfile, nullptr, nullptr, nullptr,
};

// The cast drops the function's type, so the compiler will not notice if TestPinPolicy's
// parameters stop matching what the caller of the hook uses.
#define RECSLOT_HOOK(fn) reinterpret_cast<void *>(fn)
// Filled by position: the size, then eleven null entries, which put the policy in entry 12. Adding
// or removing one moves it.
extern const BlkSlotHookTag g_blkSlotHook = {
    sizeof(BlkSlotHookTag),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    RECSLOT_HOOK(recslot::TestPinPolicy),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
