// Logging and critical-section entry points: present for their callers,
// without effect on this platform.
#include "kvbase.h"

extern "C" {

// Gives callers logging and critical-section functions that do nothing: the void ones have empty
// bodies and the others return KV_OK at once.
void KvLogInit(void) {}
void KvLogFinal(void) {}
void KvLogEx(uint32_t, const char *, ...) {}
void KvLogExW(uint32_t, const wchar_t *, ...) {}
void KvLogByteArrayEx(uint32_t, const char *, const void *, uint32_t) {}
void KvLogViewerKeepAlive(void) {}

KvResult KvLogSetParam(uint32_t, uint32_t) { return KV_OK; }

KvResult KvLogViewerConnect(void) { return KV_OK; }

KvResult KvLogViewerDisconnect(void) { return KV_OK; }

// Neither argument is written, so the caller's variables keep the values they had before the call.
KvResult KvLogViewerGet(void *, uint32_t *) { return KV_OK; }

KvResult KvLogViewerDiscard(void) { return KV_OK; }

void KvCriticalSectionCreate(void **) {}
void KvCriticalSectionDestory(void **) {}
void KvCriticalSectionEnter(void *) {}
void KvCriticalSectionLeave(void *) {}
}
