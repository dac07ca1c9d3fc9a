// Random bytes made by the token.
#include "skf/skf_functions.h"
#include "skf/skf_host_crypto.h"

#include "kvslotclient.h"

// Has the token fill the buffer once the device handle gives its slot; a null buffer or zero
// length is refused after that check, so a bad handle is reported first.
ULONG KvSKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen)
{
    static const char kOp[] = "KvSKF_GenRandom";
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    if (!pbRandom || ulRandomLen == 0)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    return SkfExit(kOp, XSlotGenRand(dev->slotId, pbRandom, ulRandomLen), &callLock);
}
