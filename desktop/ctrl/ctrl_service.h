// What the JSON method service shares inside the control library: the lazy
// start of the control API, the service's copy of the function list and the
// text conversions of request members and answer payloads.
#pragma once

#include "KvStdCtrlCAPI.h"

#include <stdint.h>

// The service's own copy of the control function list; its size word is
// KV_CTRL_FUN_TABLE_SIZE once the API started, 0 before or after a failed start.
extern BlkCtrlFunTag gs_blkCtrlFunc;

// Starts the control API through its function list unless the copy is filled
// already. A failure clears the copy, so the next request tries again.
KvResult KvStdCtrlAssertInit(void);

// ---- Requests ----------------------------------------------------------------------

// Parses a request (a zero-terminated text) into a new JSON tree (KvJsonFree),
// the tree the base library's reader builds. The texts of the members that
// carry PINs and keys never pass through that reader, whose temporaries go
// back to the heap unwiped: they are read here into blocks that are wiped. A
// request that is not a JSON object in standard form (comments aside) is
// refused with KV_ERR_PARAM before the reader sees it, also where the reader
// would take it (a trailing comma, for one).
KvResult CtrlLoadRequest(const char *szText, KvJsonValue *phRequest);

// ---- Conversions of request members -----------------------------------------------

// Decimal text of 1 to 9 digits (the first min(length, text length) are
// read) to its value; anything else gives 0xFFFFFFFF.
uint32_t StringToU4(const char *szText, uint32_t u4Len);
// The same with hexadecimal digits; a ninth digit's weight is 0 (Power).
uint32_t StringToU4Hex(const char *szText, uint32_t u4Len);
// A member written "0x" and hexadecimal digits: the first two characters are
// skipped unchecked; a text shorter than that gives 0xFFFFFFFF.
uint32_t CtrlPrefixedHexToU4(const char *szText);
// base to the exponent; 0 for an exponent above 9.
uint32_t Power(uint32_t u4Base, uint32_t u4Exponent);

// The Base64 text of the bytes in a new block (KvMemFree); 0xFFFFFFFF for a
// NULL input or out pointer.
uint32_t CtrlBinary2Base64Str(const uint8_t *pu1Data, uint32_t u4Len, char **ppszText);
// 1 when the length is a multiple of 4 and every character is of the Base64
// alphabet or "=", else 0.
uint32_t CtrlIsBase64(const char *szText);
// The bytes of a Base64 text in a new block (KvMemFree). A NULL text gives no
// block and length 0; a text that is not Base64 gives 0xE0600003.
KvResult CtrlBase64Str2Binary(const char *szText, uint8_t **ppu1Data, uint32_t *pu4Len);

// Joins the texts of a list of zero-terminated texts ended by an empty one
// with "||". The output may be the list itself. *pu4Size holds the output's
// capacity and becomes the joined length + 1 (0 for an empty list, whose
// output is an empty text); a NULL output asks for that size, a smaller
// capacity gives 0xE0600005 and writes nothing. The list is read only up to
// u4ListLen bytes.
KvResult CtrlFormatStringList(const char *pszList, uint32_t u4ListLen, char *pszOut, uint32_t *pu4Size);

// ---- Files a page may read ---------------------------------------------------------

// Largest file "kvReadFile" returns.
#define KV_CTRL_READ_FILE_MAX (8u * 1024u * 1024u)

// Reads a regular file that lies, with no hidden component, under one of the
// directories of KV_CTRL_READ_FILE_DIRS; 0xE0600007 for anything else. The
// bytes go into a new block (KvMemFree) with a zero after them.
KvResult CtrlReadAllowedFile(const char *szPath, uint8_t **ppu1Data, uint32_t *pu4Len);
