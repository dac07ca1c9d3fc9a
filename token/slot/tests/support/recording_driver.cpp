// The recording driver: generated from the operation list of the Slot layer.
#include "recording_driver.h"
#include "transport/devslot.h"

#include <algorithm>
#include <mutex>
#include <type_traits>

namespace recdrv {

namespace {

// Guards the call list, scripted results, slot states, filler result and recording flag below. It
// is not recursive, so code running under it must not call Calls, SetResult or State, which lock
// it again.
std::mutex g_mutex;
std::vector<Call> g_calls;
std::map<uint32_t, KvResult> g_results;
// A std::map keeps its elements in place when others are added, so a reference from State survives
// first use of further slots; it ends when Reset clears the map.
std::map<uint32_t, SlotState> g_slots;
KvResult g_fillResult = KV_OK;
bool g_recording = true;

// Pointers are kept as addresses only, so what they pointed to may have changed or gone by the
// time a test looks at the call.
template <typename T> uint64_t Word(T value)
{
    // The choice must be made at compile time: reinterpret_cast to uintptr_t does not compile for
    // integers of another type.
    if constexpr (std::is_pointer<T>::value)
        return uint64_t(reinterpret_cast<uintptr_t>(value));
    else
        return uint64_t(value);
}

// Records the call and returns the scripted result.
template <typename... A> KvResult Record(uint32_t op, A... args)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Turning recording off skips only this push; the scripted result is still looked up.
    if (g_recording)
        g_calls.push_back(Call{op, {Word(args)...}});
    // Uses find rather than operator[], so asking about an unscripted operation adds no entry.
    auto it = g_results.find(op);
    return it == g_results.end() ? KV_OK : it->second;
}

// Runs fn with g_mutex held and creates the slot's state on first use. The lambdas wrap their
// results in KvResult so that every return deduces the same type.
template <typename Fn> KvResult WithState(uint32_t slot, Fn fn)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return fn(g_slots[slot]);
}

// What an operation does when no handler is set and its scripted result is 0:
// nothing, except for the operations served from the slot state below.
template <uint32_t N> struct Default {
    // Accepts any argument list, so an operation without a specialisation still compiles. A
    // specialisation must take exactly what its operation passes.
    template <typename... A> static KvResult Run(A...) { return KV_OK; }
};

template <> struct Default<1> { // DrvOpen: reports the slot's token type as its identity
    static KvResult Run(uint32_t slot, uint8_t *identity, uint8_t *)
    {
        // Starts at 0, which is the type reported if the property call writes nothing.
        uint32_t type = 0, size = sizeof(type);
        DevSlotGetProp(slot, kSlotPropTokenType, &type, &size);
        // The type goes to bytes 4 to 7 in host byte order and the other bytes stay as the caller
        // left them, so a non-null identity needs room for at least 8 bytes.
        if (identity)
            std::copy(reinterpret_cast<uint8_t *>(&type), reinterpret_cast<uint8_t *>(&type) + 4,
                      identity + 4);
        return KvResult(KV_OK);
    }
};

template <> struct Default<76> { // DrvGetPinInfo
    static KvResult Run(uint32_t slot, uint32_t, uint32_t pinType, uint32_t *maxTries, uint32_t *left,
                        uint32_t *isDefault)
    {
        return WithState(slot, [&](SlotState &s) {
            // A PIN type not seen before is created here with the PinState defaults: 10 tries, 10
            // left, not default. Each output is optional.
            const PinState &pin = s.pins[pinType];
            if (maxTries)
                *maxTries = pin.maxTries;
            if (left)
                *left = pin.triesLeft;
            if (isDefault)
                *isDefault = pin.isDefault;
            return KvResult(KV_OK);
        });
    }
};

template <> struct Default<43> { // DrvCntList: indexes of the live containers
    static KvResult Run(uint32_t slot, uint32_t, uint32_t *indexes, uint32_t *count)
    {
        return WithState(slot, [&](SlotState &s) {
            // Deleted containers are empty strings and are skipped, but positions are kept: {"a",
            // "", "c"} gives 0 and 2.
            std::vector<uint32_t> live;
            for (uint32_t i = 0; i < s.containers.size(); ++i)
                if (!s.containers[i].empty())
                    live.push_back(i);
            return KvGetReturnCount(live.data(), uint32_t(live.size()), indexes, count, sizeof(uint32_t));
        });
    }
};

template <> struct Default<45> { // DrvCntFind
    static KvResult Run(uint32_t slot, uint32_t, const char *name, uint32_t *cnt)
    {
        // An empty name must be refused, because it would match the first deleted container.
        if (!name || !*name || !cnt)
            return KV_ERR_PARAM;
        return WithState(slot, [&](SlotState &s) {
            // The lowest index wins if two containers share a name. Without a match cnt is left
            // alone.
            for (uint32_t i = 0; i < s.containers.size(); ++i)
                if (s.containers[i] == name) {
                    *cnt = i;
                    return KvResult(KV_OK);
                }
            return KvResult(KV_ERR_NOT_FOUND);
        });
    }
};

template <> struct Default<46> { // DrvCntCreate
    static KvResult Run(uint32_t slot, uint32_t, const char *name, uint32_t *cnt)
    {
        // A container stored under an empty name would count as deleted at once.
        if (!name || !*name || !cnt)
            return KV_ERR_PARAM;
        return WithState(slot, [&](SlotState &s) {
            *cnt = uint32_t(s.containers.size());
            // The index handed out is the size before this push. The vector does not shrink on
            // delete, so an index is not given out twice between resets.
            s.containers.push_back(name);
            return KvResult(KV_OK);
        });
    }
};

template <> struct Default<47> { // DrvCntDelete: the index stays taken
    static KvResult Run(uint32_t slot, uint32_t, uint32_t cnt, uint32_t)
    {
        return WithState(slot, [&](SlotState &s) {
            // The range check has to come before the element is read. Deleting the same container
            // twice gives KV_ERR_NOT_FOUND the second time.
            if (cnt >= s.containers.size() || s.containers[cnt].empty())
                return KvResult(KV_ERR_NOT_FOUND);
            // Clearing instead of erasing keeps the indexes of later containers valid.
            s.containers[cnt].clear();
            return KvResult(KV_OK);
        });
    }
};

template <> struct Default<87> { // DrvFileRead
    static KvResult Run(uint32_t slot, uint32_t, uint32_t fileId, uint8_t *buf, uint32_t offset, uint32_t len)
    {
        return WithState(slot, [&](SlotState &s) {
            auto file = s.files.find(fileId);
            if (file == s.files.end())
                return KvResult(KV_ERR_NOT_FOUND);
            // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFFFF with len 2 gives
            // 0x100000001, not 1. Reading up to the exact end is allowed; going past it fails
            // without a partial copy.
            if (uint64_t(offset) + len > file->second.size() || (len && !buf))
                return KvResult(KV_ERR_DATA_LENGTH);
            std::copy(file->second.begin() + offset, file->second.begin() + offset + len, buf);
            return KvResult(KV_OK);
        });
    }
};

template <> struct Default<88> { // DrvFileWrite: the file grows as needed
    static KvResult Run(uint32_t slot, uint32_t, uint32_t fileId, const uint8_t *buf, uint32_t offset,
                        uint32_t len)
    {
        if (len && !buf)
            return KV_ERR_PARAM;
        return WithState(slot, [&](SlotState &s) {
            // Creates the file if the id is new, even for a write of length 0.
            std::vector<uint8_t> &file = s.files[fileId];
            // Only grows, never truncates. A 4-byte file written at offset 6 with len 2 becomes 8
            // bytes, and the gap at bytes 4 and 5 is zero.
            if (file.size() < uint64_t(offset) + len)
                file.resize(size_t(offset) + len);
            std::copy(buf, buf + len, file.begin() + offset);
            return KvResult(KV_OK);
        });
    }
};

// Each handler has a lock of its own. Operations copy the handler out under it and call the copy
// afterwards, so a running handler may replace or remove itself.
#define RECDRV_HANDLER_STORE(n, name, params, args) \
    std::mutex g_lock##name;                        \
    name##Handler g_handler##name;
KV_DRV_OPERATIONS(RECDRV_HANDLER_STORE)
#undef RECDRV_HANDLER_STORE

#define RECDRV_EXPAND(...) __VA_ARGS__
// Each operation records, then runs its handler (outside the record lock,
// so handlers may use the driver's state) or answers the scripted result.
#define RECDRV_OPERATION(n, name, params, args)                     \
    KvResult Rec##name params                                       \
    {                                                               \
        KvResult scripted = Record(n, RECDRV_EXPAND args);          \
        name##Handler handler;                                      \
        {                                                           \
            std::lock_guard<std::mutex> lock(g_lock##name);         \
            handler = g_handler##name;                              \
        }                                                           \
        if (handler)                                                \
            return handler args;                                    \
        return scripted != KV_OK ? scripted : Default<n>::Run args; \
    }
KV_DRV_OPERATIONS(RECDRV_OPERATION)
#undef RECDRV_OPERATION

} // namespace

// A handler that is set takes precedence over a result from SetResult, even a failure. A call that
// has already copied the old handler finishes with it.
#define RECDRV_DEFINE_SETTER(n, name, params, args)     \
    void On##name(name##Handler handler)                \
    {                                                   \
        std::lock_guard<std::mutex> lock(g_lock##name); \
        g_handler##name = std::move(handler);           \
    }
KV_DRV_OPERATIONS(RECDRV_DEFINE_SETTER)
#undef RECDRV_DEFINE_SETTER

void Reset()
{
// Assigning nullptr empties the std::function. The handlers go one by one before g_mutex is taken,
// so Reset is not a single atomic step and belongs between runs, not beside running operations.
#define RECDRV_CLEAR(n, name, params, args) On##name(nullptr);
    KV_DRV_OPERATIONS(RECDRV_CLEAR)
#undef RECDRV_CLEAR
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_results.clear();
    g_slots.clear();
    g_fillResult = KV_OK;
    g_recording = true;
}

void SetRecording(bool on)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Calls recorded earlier are kept when this is turned off.
    g_recording = on;
}

std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy made under the lock, so later operations do not change what the caller holds.
    return g_calls;
}

std::vector<Call> CallsOf(uint32_t op)
{
    std::vector<Call> out;
    // Calls takes the lock itself, so it must not be held here.
    for (const Call &c : Calls())
        if (c.op == op)
            out.push_back(c);
    return out;
}

void SetResult(uint32_t op, KvResult rc)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Stays in force until replaced or Reset. A failure also keeps the default from touching the
    // slot state; KV_OK lets the default run again.
    g_results[op] = rc;
}

void SetFillResult(KvResult rc)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fillResult = rc;
}

SlotState &State(uint32_t slot)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_slots[slot];
}

KvResult FillTable(BlkDrvFunTag *table)
{
    if (!table)
        return KV_ERR_PARAM;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Returns before any place is written, so on a scripted failure the table keeps its
        // contents.
        if (g_fillResult != KV_OK)
            return g_fillResult;
    }
#define RECDRV_FILL(n, name, params, args) table->name = Rec##name;
    KV_DRV_OPERATIONS(RECDRV_FILL)
#undef RECDRV_FILL
    return KV_OK;
}

void *Operation(uint32_t op)
{
    // Two operations with the same number would be duplicate case labels and fail to compile.
    switch (op) {
#define RECDRV_CASE(n, name, params, args) \
    case n:                                \
        return reinterpret_cast<void *>(Rec##name);
        KV_DRV_OPERATIONS(RECDRV_CASE)
#undef RECDRV_CASE
    default:
        return nullptr;
    }
}

} // namespace recdrv

// Both fillers hand out the same functions, so calls through either table land in one call list
// and share the slot states.
KvResult RecDrvGetType1DrvFunList(BlkDrvFunTag *table) { return recdrv::FillTable(table); }

KvResult RecDrvGetType2DrvFunList(BlkDrvFunTag *table) { return recdrv::FillTable(table); }
