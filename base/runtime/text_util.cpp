// Small text utilities: trimming, character search, line length, id
// tables, the program's directory and USB ids inside a device name.
#include <ctype.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include "kvbase.h"

namespace {

// Offers small, independent text helpers that keep no state. Trimming, character search and line
// length are templates shared by the char and wchar_t entry points, and they return pointers into
// the caller's text or counts, without copying. The table lookups scan row by row up to an end
// marker and return the first match. KvGetVidPidFromName uses FourDigitId, which leaves the digit
// parsing to KvAsc2Hex.
template <typename Char> Char *TrimLeft(const Char *text)
{
    if (text == nullptr)
        return nullptr;
    while (*text != 0 && static_cast<uint32_t>(*text) <= 32)
        ++text;
    return const_cast<Char *>(text);
}

template <typename Char> Char *FindOneOf(const Char *text, const Char *set)
{
    if (text == nullptr || set == nullptr || set[0] == 0)
        return nullptr;
    for (; *text != 0; ++text)
        for (const Char *s = set; *s != 0; ++s)
            if (*s == *text)
                return const_cast<Char *>(text);
    return nullptr;
}

template <typename Char> uint32_t LineLength(const Char *text)
{
    if (text == nullptr)
        return 0;
    uint32_t n = 0;
    // The line end itself is not counted: "ab\r\n" gives 2, and a text that starts with a line
    // break gives 0.
    while (text[n] != 0 && text[n] != '\n' && text[n] != '\r')
        ++n;
    return n;
}

// Converts the 4 hex digits at `digits` into a 16-bit id.
uint32_t FourDigitId(const char *digits)
{
    // KvAsc2Hex reads up to a terminator, so the four digits are cut out into a terminated copy;
    // "12ab" becomes 0x12 and 0xAB, then 0x12AB.
    char text[5];
    memcpy(text, digits, 4);
    text[4] = '\0';
    uint8_t bytes[2] = {0, 0};
    KvAsc2Hex(text, bytes);
    return static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
}

} // namespace

extern "C" {

char *KvStrTrimLeftA(const char *szText) { return TrimLeft(szText); }
wchar_t *KvStrTrimLeftW(const wchar_t *wszText) { return TrimLeft(wszText); }
char *KvStrFindOneOfCharA(const char *szText, const char *szSet) { return FindOneOf(szText, szSet); }
wchar_t *KvStrFindOneOfCharW(const wchar_t *wszText, const wchar_t *wszSet)
{
    return FindOneOf(wszText, wszSet);
}
uint32_t KvStrGetOneLineLengthA(const char *szText) { return LineLength(szText); }
uint32_t KvStrGetOneLineLengthW(const wchar_t *wszText) { return LineLength(wszText); }

const char *KvFindNameViaId(uint32_t u4Id, const BlkIdNameTag *pblkTable)
{
    if (pblkTable == nullptr)
        return nullptr;
    // The table must end with a row whose name is empty.
    for (; pblkTable->szName[0] != '\0'; ++pblkTable)
        if (pblkTable->u4Id == u4Id)
            return pblkTable->szName;
    return nullptr;
}

uint32_t KvFindIdViaName(const char *szName, const BlkIdNameTag *pblkTable)
{
    if (szName == nullptr || pblkTable == nullptr)
        return KV_ID_NOT_FOUND;
    // strncmp stops at the field size, so a longer name could match on its first bytes alone; the
    // strlen test rules that out.
    for (; pblkTable->szName[0] != '\0'; ++pblkTable)
        if (strncmp(pblkTable->szName, szName, sizeof(pblkTable->szName)) == 0 &&
            strlen(szName) < sizeof(pblkTable->szName))
            return pblkTable->u4Id;
    return KV_ID_NOT_FOUND;
}

uint32_t KvFindValueViaId(uint32_t u4Id, const BlkIdValueTag *pblkTable)
{
    if (pblkTable == nullptr)
        return KV_ID_NOT_FOUND;
    // Both fields must be KV_ID_NOT_FOUND to end the table; a row with just one of them set so is
    // ordinary data.
    for (; !(pblkTable->u4Id == KV_ID_NOT_FOUND && pblkTable->u4Value == KV_ID_NOT_FOUND); ++pblkTable)
        if (pblkTable->u4Id == u4Id)
            return pblkTable->u4Value;
    return KV_ID_NOT_FOUND;
}

uint32_t KvFindIdViaValue(uint32_t u4Value, const BlkIdValueTag *pblkTable)
{
    if (pblkTable == nullptr)
        return KV_ID_NOT_FOUND;
    for (; !(pblkTable->u4Id == KV_ID_NOT_FOUND && pblkTable->u4Value == KV_ID_NOT_FOUND); ++pblkTable)
        if (pblkTable->u4Value == u4Value)
            return pblkTable->u4Id;
    return KV_ID_NOT_FOUND;
}

KvResult KvGetCurrentPath(char *szPath)
{
    if (szPath == nullptr)
        return KV_ERR_PARAM;
    const ssize_t n = readlink("/proc/self/exe", szPath, KV_CURRENT_PATH_SIZE - 1);
    // readlink does not report truncation, so a completely filled buffer is treated as a failure.
    // It adds no terminator either.
    if (n < 0 || n >= static_cast<ssize_t>(KV_CURRENT_PATH_SIZE - 1)) {
        szPath[0] = '\0';
        return KV_ERR_NO_MEMORY;
    }
    szPath[n] = '\0';
    char *slash = strrchr(szPath, '/');
    // The slash is kept: "/opt/app/tool" becomes "/opt/app/".
    if (slash != nullptr)
        slash[1] = '\0';
    return KV_OK;
}

int32_t KvGetVidPidFromName(const char *szName, uint32_t *pu4VidPid)
{
    if (szName == nullptr || pu4VidPid == nullptr)
        return 0;
    char work[4096];
    size_t n = strlen(szName);
    // Longer names are cut, so ids beyond the first 4095 bytes are not found.
    if (n > sizeof(work) - 1)
        n = sizeof(work) - 1;
    for (size_t i = 0; i < n; ++i)
        work[i] = static_cast<char>(tolower(static_cast<unsigned char>(szName[i])));
    work[n] = '\0';

    const char *vid = strstr(work, "vid_");
    // Eight characters are the tag and its four digits, which FourDigitId copies without checking.
    if (vid == nullptr || strlen(vid) < 8)
        return 0;
    *pu4VidPid = FourDigitId(vid + 4);
    // The search resumes behind the first id, so a "pid_" in front of "vid_" is missed. If this
    // fails, the function returns 0 but *pu4VidPid already holds the first id. With both,
    // "VID_12AB&PID_34CD" gives 0x12AB34CD.
    const char *pid = strstr(vid + 8, "pid_");
    if (pid == nullptr || strlen(pid) < 8)
        return 0;
    *pu4VidPid = *pu4VidPid << 16 | FourDigitId(pid + 4);
    return 1;
}

} // extern "C"
