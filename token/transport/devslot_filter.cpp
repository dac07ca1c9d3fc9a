// Token classification and the vendor/product id filter of the slot layer.
#include "transport/devslot_state.h"

#include "kv_build_settings.h"

namespace {

constexpr uint32_t kTestId = 0x1234ABCDu;

// Product id high bytes of the type-2 token families.
constexpr uint8_t kType2Families[] = {0x21, 0x31, 0x51, 0x61, 0xC1, 0xFD};

// The vendor id is the high 16 bits and the product id the low 16; KV_VIDPID_ANY in either half of
// the entry matches whatever stands there. For 0x1234ABCD the halves are 0x1234 and 0xABCD.
bool MatchesEntry(uint32_t entry, uint32_t vidPid)
{
    uint32_t entryVid = entry >> 16, entryPid = entry & 0xFFFFu;
    bool vidOk = entryVid == KV_VIDPID_ANY || entryVid == (vidPid >> 16);
    bool pidOk = entryPid == KV_VIDPID_ANY || entryPid == (vidPid & 0xFFFFu);
    return vidOk && pidOk;
}

bool ListMatches(const VidPidList &list, uint32_t vidPid)
{
    // A count above KV_VIDPID_MAX is cut to it, so the loop reads no entry past that bound. An
    // empty list matches nothing.
    uint32_t count = list.count < KV_VIDPID_MAX ? list.count : KV_VIDPID_MAX;
    for (uint32_t i = 0; i < count; ++i)
        if (MatchesEntry(list.ids[i], vidPid))
            return true;
    return false;
}

int ListIndexOf(uint32_t transportType)
{
    switch (transportType) {
    case KV_TRANSPORT_HID:
        return kListHid;
    case KV_TRANSPORT_CCID:
        return kListCcid;
    case KV_TRANSPORT_MSD:
        return kListMsd;
    default:
        return -1;
    }
}

} // namespace

uint32_t DevClassify(uint32_t vidPid)
{
    if (vidPid == kTestId)
        return 4;
    if (vidPid == 0)
        return 6;
    // The product ids below have their meaning only under this vendor: another vendor's 0xB006 is
    // type 1.
    if ((vidPid >> 16) != (uint32_t)(KV_MAKER_VENDOR_ID))
        return 1;
    uint32_t pid = vidPid & 0xFFFFu;
    if (pid == 0xB00A || pid == 0xB00B)
        return 5;
    if (pid == 0xB006)
        return 2;
    // Only the high byte counts: 0x5103 gives 0x51 and type 2, while 0x5203 gives 0x52 and ends as
    // type 1.
    for (uint8_t family : kType2Families)
        if ((pid >> 8) == family)
            return 2;
    return 1;
}

KvResult DevVidPidAllowed(uint32_t transportType, uint32_t vidPid)
{
    if (transportType == KV_TRANSPORT_TEST_ONLY)
        return vidPid == kTestId ? 0 : KV_ERR_DEV_REFUSED;
    if (transportType == KV_TRANSPORT_ANY)
        return 0;
    int list = ListIndexOf(transportType);
    if (list < 0)
        return KV_ERR_DEV_REFUSED;
    const kv::devslot::ProcessState &state = kv::devslot::State();
    // The deny list wins over the allow list, and an empty allow list refuses every id of this
    // transport.
    if (!ListMatches(state.allow[list], vidPid) || ListMatches(state.deny[list], vidPid))
        return KV_ERR_DEV_REFUSED;
    return 0;
}
