/* Logging entry points (without effect on this platform), the empty
   critical-section interface and debug output to standard output. */
#ifndef KVBASE_KV_LOG_H
#define KVBASE_KV_LOG_H

#include "kvbase/kv_types.h"

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

void KvLogInit(void);
void KvLogFinal(void);
void KvLogEx(uint32_t level, const char *format, ...);
void KvLogExW(uint32_t level, const wchar_t *format, ...);
void KvLogByteArrayEx(uint32_t level, const char *title, const void *data, uint32_t len);
void KvLogViewerKeepAlive(void);
KvResult KvLogSetParam(uint32_t param, uint32_t value);
KvResult KvLogViewerConnect(void);
KvResult KvLogViewerDisconnect(void);
KvResult KvLogViewerGet(void *buf, uint32_t *ioLen);
KvResult KvLogViewerDiscard(void);

void KvCriticalSectionCreate(void **section);
void KvCriticalSectionDestory(void **section);
void KvCriticalSectionEnter(void *section);
void KvCriticalSectionLeave(void *section);

void _OutputDebugStr_Fmt(const char *format, ...);
void _OutputDebugStr_Str(const char *text);
void _OutputDebugStr_DWORD(const char *prefix, uint32_t value);
/* Title line, then the bytes as upper-case hex, 32 bytes to a line. */
void _OutputDebugStr_ByteArray(const char *title, const void *data, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
