/* Hex and code-page conversion, wildcard matching, id tables. */
#ifndef KVBASE_KV_TEXT_H
#define KVBASE_KV_TEXT_H

#include <wchar.h>

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Code pages accepted by the converters; any other number is refused. */
typedef uint32_t EnCodePage;
#define KV_CP_DEFAULT 0u /* UTF-8 */
#define KV_CP_BIG5 950u  /* iconv "CP950" */
#define KV_CP_GB18030 54936u
#define KV_CP_UTF8 65001u

/* Row of an identifier-name table; the table ends with an empty name. */
typedef struct BlkIdNameTag {
    uint32_t u4Id;
    char szName[32];
} BlkIdNameTag;

/* Row of an identifier-value table; ends with {0xFFFFFFFF, 0xFFFFFFFF}. */
typedef struct BlkIdValueTag {
    uint32_t u4Id;
    uint32_t u4Value;
} BlkIdValueTag;

#define KV_ID_NOT_FOUND 0xFFFFFFFFu
#define KV_CURRENT_PATH_SIZE 4096u

/* Bytes to upper-case hex text. The unbounded forms trust the caller's
   buffer (2n + 1 chars); code handling outside input uses KvHexToAscA/W. */
uint32_t KvHex2Asc(const uint8_t *pu1Data, uint32_t u4Len, char *szText);
uint32_t KvHex2AscNoZeroLeading(const uint8_t *pu1Data, uint32_t u4Len, char *szText);
KvResult KvHexToAscA(const uint8_t *pu1Data, uint32_t u4Len, char *szText, uint32_t *pu4TextLen);
KvResult KvHexToAscW(const uint8_t *pu1Data, uint32_t u4Len, wchar_t *wszText, uint32_t *pu4TextLen);

/* Hex text to bytes. KvAsc2Hex does not validate and needs (len + 1) / 2
   bytes of room; KvAscToHexA/W validate and bound the output. */
uint32_t KvAsc2Hex(const char *szText, uint8_t *pu1Out);
KvResult KvAscToHexA(const char *szText, int32_t i4Len, uint8_t *pu1Out, uint32_t *pu4OutLen);
KvResult KvAscToHexW(const wchar_t *wszText, int32_t i4Len, uint8_t *pu1Out, uint32_t *pu4OutLen);
int32_t KvIsHexrStringA(const char *szText, int32_t i4Len);
int32_t KvIsHexStringW(const wchar_t *wszText, int32_t i4Len);

char *KvStrTrimLeftA(const char *szText);
wchar_t *KvStrTrimLeftW(const wchar_t *wszText);
char *KvStrFindOneOfCharA(const char *szText, const char *szSet);
wchar_t *KvStrFindOneOfCharW(const wchar_t *wszText, const wchar_t *wszSet);
uint32_t KvStrGetOneLineLengthA(const char *szText);
uint32_t KvStrGetOneLineLengthW(const wchar_t *wszText);

/* Code-page conversion over iconv; wide text is UTF-32LE. Lengths count
   bytes (8-bit text) or characters (wide text), terminator included. */
KvResult KvMultiByteToWideChar(const char *szText, EnCodePage u4CodePage, wchar_t *wszOut, uint32_t *pu4Len);
KvResult KvWideCharToMultiByte(const wchar_t *wszText, EnCodePage u4CodePage, char *szOut, uint32_t *pu4Len);
KvResult KvMultiByteToMultiByte(const char *szText, EnCodePage u4From, EnCodePage u4To, char *szOut,
                                uint32_t *pu4Len);
KvResult KvChar2Char(const char *szText, char *szOut, uint32_t *pu4Len);

/* Wildcard matching: '*', '?', '[a-z]', '[^...]', '\' escapes. A negative
   text length means the text is NUL-terminated. 1 on a match, else 0. */
int32_t KvStrMatchLen(const char *szPattern, uint32_t u4PatternLen, const char *szText, int32_t i4TextLen,
                      uint32_t u4IgnoreCase);
int32_t KvStrMatch(const char *szPattern, const char *szText, uint32_t u4IgnoreCase);

const char *KvFindNameViaId(uint32_t u4Id, const BlkIdNameTag *pblkTable);
uint32_t KvFindIdViaName(const char *szName, const BlkIdNameTag *pblkTable);
uint32_t KvFindValueViaId(uint32_t u4Id, const BlkIdValueTag *pblkTable);
uint32_t KvFindIdViaValue(uint32_t u4Value, const BlkIdValueTag *pblkTable);

/* Directory of the running program with a trailing '/'; the buffer holds
   KV_CURRENT_PATH_SIZE bytes. */
KvResult KvGetCurrentPath(char *szPath);
/* "...VID_xxxx...PID_yyyy..." to vendor << 16 | product; 1 when both found. */
int32_t KvGetVidPidFromName(const char *szName, uint32_t *pu4VidPid);

#ifdef __cplusplus
}
#endif

#endif
