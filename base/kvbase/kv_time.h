/* Time values, calendar records, timing. */
#ifndef KVBASE_KV_TIME_H
#define KVBASE_KV_TIME_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Microseconds since 1601-01-01 00:00:00 UTC; top bit set is invalid. */
typedef uint64_t KvTimeUs;
#define KV_TIME_UNIX_EPOCH_US 11644473600000000ull

#pragma pack(push, 1)
typedef struct BlkSysTimeTag {
    uint16_t u2Year;      /* 1900 or later */
    uint16_t u2Month;     /* 1-12 */
    uint16_t u2Day;       /* 1-31 */
    uint16_t u2DayOfWeek; /* 0 Sunday - 6 */
    uint16_t u2Hour;
    uint16_t u2Minute;
    uint16_t u2Second; /* 0-60 */
    uint16_t u2Millisecond;
    uint16_t u2Microsecond;
    uint8_t au1Reserved[8];
} BlkSysTimeTag;
#pragma pack(pop)

#define KV_TIMING_MAGIC 0x54494D45u /* "TIME" */
#define KV_TIMING_ERROR 0xFFFFFFFFu

typedef struct BlkTimingTag {
    uint32_t u4Magic;
    uint64_t u8StartTick;
    uint64_t u8LapTick;
} BlkTimingTag;

KvTimeUs KvTime(void);
KvResult KvTimeGm(BlkSysTimeTag *pblkTime);
KvResult KvTimeLocal(BlkSysTimeTag *pblkTime);
KvResult KvTimeToSysTime(KvTimeUs u8Time, BlkSysTimeTag *pblkTime);
KvResult KvSysTimeToKvTime(const BlkSysTimeTag *pblkTime, KvTimeUs *pu8Time);
KvResult KvSysTimeToLocal(BlkSysTimeTag *pblkTime);
KvResult KvTimeToLocal(KvTimeUs *pu8Time);
KvResult KvTimeToGm(KvTimeUs *pu8Time);
/* The record itself when its fields are in range, else NULL. */
const BlkSysTimeTag *KvTimeCheck(const BlkSysTimeTag *pblkTime);
/* Pattern letters: Y year, M month, D day, H/h hour (24/12), m minute,
   s second, S milliseconds, u microseconds, t AM/PM. */
KvResult KvSysTimeFormat(const BlkSysTimeTag *pblkTime, const char *szPattern, char *szOut, uint32_t *pu4Len);

/* Millisecond stopwatch; the error value is KV_TIMING_ERROR. */
BlkTimingTag *KvTimingStart(void);
uint32_t KvTiming(BlkTimingTag *pTiming);
uint32_t KvTimingEnd(BlkTimingTag **ppTiming, uint32_t *pu4SinceLap);
void KvTimingDestroy(BlkTimingTag **ppTiming);

#ifdef __cplusplus
}
#endif

#endif
