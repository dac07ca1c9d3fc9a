// The forwarders: every Slot function under its name with a leading X,
// called through the bound table.
#include "slotapi_internal.h"

#include <type_traits>

namespace {

// The forwarder of a place: the client's code when it is not started or the
// place is empty, else the Slot function's own result.
template <typename Fn, typename... A> KvResult Forward(Fn fn, A... args)
{
    return fn ? fn(args...) : KV_ERR_SLOT_NO_PLACE;
}

// XSlotGetTokenInfo (the only place of this type) presets the record's size
// and version words, so callers always get the full form.
KvResult Forward(PFN_SlotGetTokenInfo fn, uint32_t slot, BlkTokenInfoTag *info)
{
    if (info) {
        info->u4Size = KV_TOKEN_INFO_SIZE;
        info->u4Version = KV_TOKEN_INFO_VERSION;
    }
    return fn ? fn(slot, info) : KV_ERR_SLOT_NO_PLACE;
}

} // namespace

#define SLOTCLIENT_FORWARD_Fwd(name, ret, params, args)                 \
    ret X##name params                                                  \
    {                                                                   \
        if (!SlotClientBound())                                         \
            return KV_ERR_CLIENT_NOT_STARTED;                           \
        ForwarderCall call;                                             \
        return Forward(SLOTCLIENT_PLACE(name), SLOTCLIENT_EXPAND args); \
    }                                                                   \
    static_assert(std::is_same<decltype(&X##name), PFN_##name>::value, "type of X" #name);
#define SLOTCLIENT_FORWARD_NoFwd(name, ret, params, args)
#define SLOTCLIENT_EXPAND(...) __VA_ARGS__
#define SLOTCLIENT_FORWARD(n, name, ret, params, args, client, state) \
    SLOTCLIENT_FORWARD_##client(name, ret, params, args)

KV_SLOT_FUNCTIONS(SLOTCLIENT_FORWARD)

KvResult XSlotUiVerifyPinDefaultMode(uint32_t slot, uint32_t pinType, uint32_t mode)
{
    BlkUiVerifyModeTag record = {0, mode};
    return XSlotUiVerifyPin(slot, pinType, &record);
}
