#include "TokenHold.h"

#include "SlotApi.h"

#include <string.h>

namespace korvane {

BlkTokenIdTag ReadTokenId(uint32_t slot)
{
    BlkTokenIdTag id;
    memset(&id, 0, sizeof(id));
    uint32_t len = sizeof(id.au1Id);
    if (SlotGetParamEx(slot, kSlotParamInstanceId, id.au1Id, &len, 0) != KV_OK || len != sizeof(id.au1Id))
        memset(&id, 0, sizeof(id));
    return id;
}

CTokenHold::CTokenHold(uint32_t slot, const BlkTokenIdTag &token) : m_u4Slot(slot)
{
    static const BlkTokenIdTag kNone = {};
    // The library never numbers a token with zeros: an object that never
    // learnt its token's number matches none.
    if (memcmp(&token, &kNone, sizeof(token)) == 0 || SlotLock(slot) != KV_OK)
        return;
    m_bLocked = true;
    BlkTokenIdTag now = ReadTokenId(slot);
    if (memcmp(&now, &token, sizeof(token)) == 0)
        m_status = KV_OK;
}

CTokenHold::~CTokenHold()
{
    if (m_bLocked)
        SlotUnlock(m_u4Slot);
}

KvResult CheckToken(uint32_t slot, const BlkTokenIdTag &token)
{
    CTokenHold hold(slot, token);
    return hold.Status();
}

} // namespace korvane
