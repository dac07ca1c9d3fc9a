/* Bounded strings and memory copies. Sizes count elements (bytes, or 32-bit
   characters for wide text) and include the terminator. Copy and print
   functions return 1 for success and 0 for failure or truncation. */
#ifndef KVBASE_KV_STRING_H
#define KVBASE_KV_STRING_H

#include "kvbase/kv_types.h"

#include <stdarg.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

size_t KvStrlen(const char *text);
size_t KvWcslen(const wchar_t *text);
size_t KvStrnlen(const char *text, size_t maxLen);
size_t KvWcsnlen(const wchar_t *text, size_t maxLen);
/* Reentrant tokeniser; the position lives in *savePos. */
char *KvStrTok(char *text, const char *delims, char **savePos);

int KvMemMove(void *dst, size_t dstSize, const void *src, size_t count);
int KvWMemMove(wchar_t *dst, size_t dstSize, const wchar_t *src, size_t count);
int KvMemCopy(void *dst, size_t dstSize, const void *src, size_t count);
int KvWMemCopy(wchar_t *dst, size_t dstSize, const wchar_t *src, size_t count);

/* Ordering by content, then by length; NULL or length 0 is empty. */
int KvMemCmp(const void *a, uint32_t lenA, const void *b, uint32_t lenB);
int KvMemICmp(const void *a, uint32_t lenA, const void *b, uint32_t lenB);
/* NULL compares as "". */
int KvStrCmp(const char *a, const char *b);
int KvStrICmp(const char *a, const char *b);
int KvWcsCmp(const wchar_t *a, const wchar_t *b);
int KvWcsICmp(const wchar_t *a, const wchar_t *b);

/* In-place case conversion of at most maxLen characters. */
char *KvStrUpper(char *text, size_t maxLen);
char *KvStrLower(char *text, size_t maxLen);
wchar_t *KvWcsUpper(wchar_t *text, size_t maxLen);
wchar_t *KvWcsLower(wchar_t *text, size_t maxLen);

int KvStrCopy(char *dst, size_t size, const char *src);
int KvWcsCopy(wchar_t *dst, size_t size, const wchar_t *src);
int KvStrCat(char *dst, size_t size, const char *src);
int KvWcsCat(wchar_t *dst, size_t size, const wchar_t *src);
int KvStrVPrintf(char *dst, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
int KvStrPrintf(char *dst, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int KvWcsVPrintf(wchar_t *dst, size_t size, const wchar_t *format, va_list args);
int KvWcsPrintf(wchar_t *dst, size_t size, const wchar_t *format, ...);

#ifdef __cplusplus
}
#endif

#endif
