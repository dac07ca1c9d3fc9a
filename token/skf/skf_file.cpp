// Files inside an application: creation, deletion, listing, attributes,
// reading and writing. On kind-1 tokens the product's own files (the
// reserved prefix) are hidden from and refused to SKF callers.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"

#include "kvslotclient.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Longest name in characters, the closing NUL not counted.
constexpr size_t kFileNameMax = 32;
constexpr uint32_t kKind1ListRoom = 16897;
// SkfMapStatus has no row for this status or the next one. Creation translates them itself, or
// callers would get only KV_SAR_FAIL.
constexpr KvResult kSlotFileExists = 0xE060310Cu;
// No file id left, or no room left in the list of the application's files.
constexpr KvResult kSlotFilesFull = 0xE0603108u;
// The extended file attributes: the name, then size, read and write rights
// as words at bytes 36, 40 and 44 of a 176-byte record.
constexpr size_t kAttrWords = 176 / 4;
// Word indexes into the record, the byte offset divided by 4: 36 / 4 = 9 for the size.
constexpr size_t kAttrSize = 9;
constexpr size_t kAttrRead = 10;
constexpr size_t kAttrWrite = 11;

// Reads at most 33 bytes, so even a name without a NUL is not followed further. 32 characters
// pass, 33 are refused. name must not be null.
bool NameTooLong(const char *name) { return strnlen(name, kFileNameMax + 1) > kFileNameMax; }

// The reserved-name refusal of kind-1 tokens.
KvResult CheckNotReserved(uint32_t slotId, const char *name)
{
    // If the kind cannot be read, that error is returned and the operation stops; an unknown kind
    // is not treated as one without reserved names. Tokens of other kinds accept any name.
    uint32_t kind = 0;
    KvResult rc = SkfTokenKind(slotId, &kind);
    if (rc)
        return rc;
    return kind == kSkfTokenKind1 && SkfIsReservedFileName(name) ? KV_SAR_NOT_SUPPORTED : 0;
}

// The list of a kind-1 application without the reserved names: names each
// with one NUL, then one more NUL. *len is the list's length on entry.
KvResult DropReserved(char *list, uint32_t *len)
{
    const char *prefix = "";
    KvResult rc = SkfReservedPrefix(&prefix);
    if (rc)
        return rc;
    // With a length of 0 strncmp would match every name and empty the list, so in that case the
    // list stays as it is.
    size_t prefixLen = strlen(prefix);
    if (prefixLen == 0 || *len == 0)
        return 0;
    // The zeroed memory supplies the NUL after each kept name, since only the characters are
    // copied below.
    char *kept = static_cast<char *>(calloc(1, *len + 1));
    if (!kept)
        return KV_ERR_NO_MEMORY;
    uint32_t out = 0;
    // Stops at the end of the data or at the first empty name, which is the NUL that closes the
    // list.
    for (uint32_t at = 0; at < *len && list[at] != '\0';) {
        size_t nameLen = strnlen(list + at, *len - at);
        // Example with the prefix "P_" and the names "A", "P_x", "B" in 9 bytes: "A" goes to 0,
        // "P_x" is skipped, "B" goes to 2 and out ends at 4, so the new length is 5. The room test
        // matters only for a last name without its NUL, which would count one byte too many.
        if (strncmp(list + at, prefix, prefixLen) != 0 && out + nameLen + 1 <= *len) {
            memcpy(kept + out, list + at, nameLen);
            out += uint32_t(nameLen) + 1;
        }
        at += uint32_t(nameLen) + 1;
    }
    // When every name was reserved, out is 0 and the list becomes a single NUL of length 1.
    memcpy(list, kept, out);
    list[out] = '\0';
    *len = out + 1;
    free(kept);
    return 0;
}

} // namespace

// Each step runs only while rc is still 0, so app is used only after the handle was resolved, and
// the single exit releases the slot whichever step failed.
ULONG KvSKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                       ULONG ulWriteRights)
{
    static const char kOp[] = "KvSKF_CreateFile";
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    // An empty name is refused along with a null or overlong one, and both rights values must pass
    // SkfRightsValid before anything goes to the Slot API.
    if (rc == 0 && (!szFileName || szFileName[0] == '\0' || NameTooLong(szFileName) ||
                    !SkfRightsValid(ulReadRights) || !SkfRightsValid(ulWriteRights)))
        rc = KV_SAR_INVALID_PARAM;
    // Comes before the creation so that a reserved name never reaches the Slot API on a kind-1
    // token.
    if (rc == 0)
        rc = CheckNotReserved(app->slotId, szFileName);
    uint32_t fileId = 0;
    if (rc == 0)
        rc = XSlotFileCreateViaNameEx(app->slotApp, szFileName, ulFileSize, ulReadRights, ulWriteRights,
                                      &fileId);
    // Translated before SkfExit, so the status hook is shown the SAR code as well.
    if (rc == kSlotFileExists)
        rc = KV_SAR_FILE_EXISTS;
    else if (rc == kSlotFilesFull)
        rc = KV_SAR_NO_ROOM;
    return SkfExit(kOp, rc, &callLock);
}

// Deletes by id, so the name is looked up first. The reserved-name check precedes the lookup, and
// a reserved name gets the same refusal whether or not such a file exists.
ULONG KvSKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    static const char kOp[] = "KvSKF_DeleteFile";
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    if (rc == 0 && (!szFileName || NameTooLong(szFileName)))
        rc = KV_SAR_INVALID_PARAM;
    if (rc == 0)
        rc = CheckNotReserved(app->slotId, szFileName);
    uint32_t fileId = 0;
    if (rc == 0)
        rc = XSlotFileFindEx(app->slotApp, szFileName, &fileId);
    if (rc == 0)
        rc = XSlotFileDelete(app->slotApp, fileId);
    return SkfExit(kOp, rc, &callLock);
}

// Lists the names as NUL-ended strings. Only kind-1 tokens need filtering, so only they go through
// a temporary list.
ULONG KvSKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize)
{
    static const char kOp[] = "KvSKF_EnumFiles";
    if (!pulSize)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    uint32_t kind = 0;
    if (rc == 0)
        rc = SkfTokenKind(app->slotId, &kind);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // Other kinds have nothing to hide: the caller's buffer and size go straight to the Slot API,
    // which then also decides how a size query is answered.
    if (kind != kSkfTokenKind1)
        return SkfExit(kOp, XSlotFileEnumName(app->slotApp, szFileList, pulSize), &callLock);

    // Room for the longest list the Slot API is asked for and the NUL added
    // here.
    char *list = static_cast<char *>(calloc(1, kKind1ListRoom));
    if (!list)
        return SkfExit(kOp, KV_ERR_NO_MEMORY, &callLock);
    // One byte less than was allocated, 16896, which keeps the last byte free for the NUL added
    // below.
    uint32_t len = kKind1ListRoom - 1;
    rc = XSlotFileEnumName(app->slotApp, list, &len);
    // Checked before len is used as an index; a longer answer would put the added NUL outside the
    // buffer.
    if (rc == 0 && len >= kKind1ListRoom)
        rc = KV_ERR_DATA_LENGTH;
    // An empty list gets no NUL and keeps length 0, which DropReserved then passes through
    // unchanged.
    if (rc == 0 && len != 0)
        list[len++] = '\0';
    if (rc == 0)
        rc = DropReserved(list, &len);
    // The caller's size is compared with the filtered list, so neither the length nor the content
    // given back shows that names were left out.
    if (rc == 0)
        rc = KvGetReturnData(list, len, szFileList, pulSize);
    free(list);
    // The buffer error is turned into its SAR code here, so the status hook sees that code and not
    // the internal one.
    return SkfExit(kOp, rc == KV_ERR_BUFFER_TOO_SMALL ? KV_SAR_BUFFER_TOO_SMALL : rc, &callLock);
}

// Finds the file by name, reads its attribute record and copies three words of it. The caller's
// structure is written only when both calls succeeded.
ULONG KvSKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, SkfFileAttribute *pFileInfo)
{
    static const char kOp[] = "KvSKF_GetFileInfo";
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    if (rc == 0 && (!szFileName || NameTooLong(szFileName) || !pFileInfo))
        rc = KV_SAR_INVALID_PARAM;
    uint32_t fileId = 0;
    uint32_t attr[kAttrWords] = {};
    if (rc == 0)
        rc = XSlotFileFindEx(app->slotApp, szFileName, &fileId);
    if (rc == 0)
        rc = XSlotFileGetAttrEx(app->slotApp, fileId, attr);
    if (rc == 0) {
        // Clears the whole structure first, so a name shorter than the field is followed by zeros.
        memset(pFileInfo, 0, sizeof(*pFileInfo));
        // A 32-character name fills the field without a NUL.
        memcpy(pFileInfo->fileName, szFileName, strlen(szFileName));
        pFileInfo->fileSize = attr[kAttrSize];
        pFileInfo->readRights = attr[kAttrRead];
        pFileInfo->writeRights = attr[kAttrWrite];
    }
    return SkfExit(kOp, rc, &callLock);
}

// Reads up to ulSize bytes from ulOffset. A range that runs past the end of the file is shortened,
// not refused, so callers must use the returned *pulOutLen and not the size they asked for.
ULONG KvSKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                     BYTE *pbOutData, ULONG *pulOutLen)
{
    static const char kOp[] = "KvSKF_ReadFile";
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    if (rc == 0 && (!pbOutData || !szFileName || !pulOutLen || ulSize == 0))
        rc = KV_SAR_INVALID_PARAM;
    // The room is measured against the size asked for, before the file's own size is known. A
    // request for 100 bytes with room for 50 fails and gives back 100, even if the file holds only
    // 10.
    if (rc == 0 && *pulOutLen < ulSize) {
        *pulOutLen = ulSize;
        rc = KV_SAR_BUFFER_TOO_SMALL;
    }
    uint32_t fileId = 0;
    if (rc == 0)
        rc = XSlotFileFindEx(app->slotApp, szFileName, &fileId);
    // A lock of its own around the attribute read, given back right after it whether or not the
    // read worked. The one recorded in callLock is separate and lasts until SkfExit.
    if (rc == 0)
        rc = XSlotLock(app->slotId);
    if (rc == 0) {
        uint32_t attr[kAttrWords] = {};
        rc = XSlotFileGetAttrEx(app->slotApp, fileId, attr);
        XSlotUnlock(app->slotId);
        // Means something only when the attribute read succeeded, so both tests below check rc
        // first. For a file of 100 bytes, offset 90 and size 20 give 10, and offset 100 gives 0.
        // Testing the offset first keeps the subtraction from wrapping below zero.
        uint32_t fileSize = attr[kAttrSize];
        // Nothing follows an offset at or past the end: no bytes are read.
        if (rc == 0 && ulOffset >= fileSize)
            ulSize = 0;
        else if (rc == 0 && fileSize - ulOffset < ulSize)
            ulSize = fileSize - ulOffset;
    }
    // With nothing left to read the Slot API is not called, and the function succeeds with a
    // length of 0.
    if (rc == 0 && ulSize)
        rc = XSlotFileRead(app->slotApp, fileId, pbOutData, ulOffset, ulSize);
    if (rc == 0)
        *pulOutLen = ulSize;
    return SkfExit(kOp, rc, &callLock);
}

// Writes to an existing file; a name that is not found ends the call with the lookup's error, and
// nothing is created. Unlike a read, the range is not shortened here: offset and size go to the
// Slot API as given.
ULONG KvSKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize)
{
    static const char kOp[] = "KvSKF_WriteFile";
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    if (rc == 0 && (!pbData || !szFileName || ulSize == 0))
        rc = KV_SAR_INVALID_PARAM;
    // Checked ahead of the lookup, so on a kind-1 token a reserved name is refused before any file
    // is touched.
    if (rc == 0)
        rc = CheckNotReserved(app->slotId, szFileName);
    uint32_t fileId = 0;
    if (rc == 0)
        rc = XSlotFileFindEx(app->slotApp, szFileName, &fileId);
    if (rc == 0)
        rc = XSlotFileWrite(app->slotApp, fileId, pbData, ulOffset, ulSize);
    return SkfExit(kOp, rc, &callLock);
}
