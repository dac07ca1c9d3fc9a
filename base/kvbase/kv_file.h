/* Files. */
#ifndef KVBASE_KV_FILE_H
#define KVBASE_KV_FILE_H

#include <stdio.h>

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* KvFileReadA's answer when the file could not be read whole. */
#define KV_ERR_FILE_SHORT_READ 0xFFFFFFFEu

int32_t KvFileIsExistA(const char *szPath);
KvResult KvFileOpenA(FILE **ppFile, const char *szPath, const char *szMode);
KvResult KvFileClose(FILE **ppFile);
/* The whole file in a KvMemAlloc block of size + 1 bytes (last byte 0),
   freed by the caller with KvMemFree. Files of 4 GiB or more are refused. */
KvResult KvFileReadA(const char *szPath, uint8_t **ppu1Data, uint32_t *pu4Len, uint32_t u4Unused);
KvResult KvFileReadPartA(const char *szPath, uint32_t u4Offset, uint8_t *pu1Out, uint32_t u4Len);
KvResult KvFileWriteA(const char *szPath, const void *pvData, int32_t i4Len, uint32_t u4Append);
KvResult KvFileWritePartA(const char *szPath, uint32_t u4Offset, const void *pvData, uint32_t u4Len);
/* Creates the missing directories before each backslash, then the path
   itself as a directory or an empty file. */
KvResult KvFileCreateA(char *szPath, uint32_t u4IsDirectory);

#ifdef __cplusplus
}
#endif

#endif
