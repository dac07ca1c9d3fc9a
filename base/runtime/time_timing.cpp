// Millisecond stopwatch over the monotonic clock.
#include <stdlib.h>
#include <string.h>

#include "kvbase.h"

namespace {

// Measures elapsed milliseconds with a heap record that holds a start tick and the tick of the
// last lap. KvTimingStart makes the record, KvTiming returns the time since the previous mark and
// moves that mark to now, and KvTimingEnd returns the whole time and frees the record. A null
// record, a wrong magic word or a clock that reads too early gives KV_TIMING_ERROR.
bool Valid(const BlkTimingTag *t) { return t != nullptr && t->u4Magic == KV_TIMING_MAGIC; }

// Milliseconds from the last lap (or the start) to now; false when the
// clock reads earlier than either mark.
bool SinceLap(const BlkTimingTag *t, uint64_t now, uint64_t *elapsed)
{
    // A lap tick of 0 means no lap yet. Start 1000, laps at 1300 and 1450: the laps return 300 and
    // 150.
    const uint64_t mark = t->u8LapTick != 0 ? t->u8LapTick : t->u8StartTick;
    if (now < t->u8StartTick || now < mark)
        return false;
    *elapsed = now - mark;
    return true;
}

} // namespace

extern "C" {

BlkTimingTag *KvTimingStart(void)
{
    BlkTimingTag *t = static_cast<BlkTimingTag *>(calloc(1, sizeof(BlkTimingTag)));
    if (t == nullptr)
        return nullptr;
    t->u4Magic = KV_TIMING_MAGIC;
    t->u8StartTick = KvOsGetTickCount64();
    return t;
}

uint32_t KvTiming(BlkTimingTag *pTiming)
{
    if (!Valid(pTiming))
        return KV_TIMING_ERROR;
    const uint64_t now = KvOsGetTickCount64();
    uint64_t elapsed = 0;
    if (!SinceLap(pTiming, now, &elapsed))
        return KV_TIMING_ERROR;
    pTiming->u8LapTick = now;
    return static_cast<uint32_t>(elapsed);
}

uint32_t KvTimingEnd(BlkTimingTag **ppTiming, uint32_t *pu4SinceLap)
{
    if (ppTiming == nullptr || !Valid(*ppTiming))
        return KV_TIMING_ERROR;
    BlkTimingTag *t = *ppTiming;
    const uint64_t now = KvOsGetTickCount64();
    uint64_t sinceLap = 0;
    // On this failure the record is not freed and stays with the caller.
    if (!SinceLap(t, now, &sinceLap))
        return KV_TIMING_ERROR;
    const uint64_t total = now - t->u8StartTick;
    if (pu4SinceLap != nullptr)
        *pu4SinceLap = static_cast<uint32_t>(sinceLap);
    KvTimingDestroy(ppTiming);
    return static_cast<uint32_t>(total);
}

void KvTimingDestroy(BlkTimingTag **ppTiming)
{
    if (ppTiming == nullptr)
        return;
    if (Valid(*ppTiming)) {
        memset(*ppTiming, 0, sizeof(**ppTiming));
        free(*ppTiming);
    }
    *ppTiming = nullptr;
}

} // extern "C"
