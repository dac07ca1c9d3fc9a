// Applications. Type-2 tokens have real ones (the driver's); a type-1 token
// has a single application, on which named applications are emulated with
// 32-byte marker files "prefix + name" in file area 1 of application 0.
#include "slot_storage.h"

#include <string.h>

using namespace slotstore;

namespace {

// Room for the list built or fetched locally before CopyOutNameList hands it to the caller.
constexpr uint32_t kAppListSize = 8449;
constexpr uint32_t kMarkerSize = 32;
constexpr uint32_t kMarkerArea = 1;
constexpr uint32_t kMarkerDeleted = 0x01;
// Only these two modes are served for a type-1 token; create, open, enumerate and delete refuse
// any other with KV_ERR_SLOT_PARAM.
constexpr uint32_t kAppModeMarkers = 0;
constexpr uint32_t kAppModeFixed = 2;
constexpr uint32_t kOpenProbeSize = 128;
constexpr uint32_t kNoticeAppDeleted = 0x400;
constexpr uint32_t kMaxUserPin = 64;
constexpr uint32_t kDeleteWholeContainer = 0x33;
constexpr uint32_t kMaxMarkerContainers = 32;

// The marker name: prefix + name, at most 32 characters (the prefix field is
// read no further than its own size).
KvResult MarkerName(const ProductProfile *profile, const char *name, char (&marker)[kMaxAppName + 1])
{
    // The prefix field may be full and without a NUL, hence strnlen and memcpy instead of string
    // copies.
    size_t prefixLen = strnlen(profile->szAppNamePrefix, sizeof(profile->szAppNamePrefix));
    uint32_t nameLen = NameLen(name, kMaxAppName);
    // Prefix and name share the 32 characters: with a prefix of 4, a name of 28 fits and one of 29
    // is refused. This also keeps the terminator inside marker.
    if (prefixLen + nameLen > kMaxAppName)
        return KV_ERR_SLOT_PARAM;
    memcpy(marker, profile->szAppNamePrefix, prefixLen);
    memcpy(marker + prefixLen, name, nameLen);
    marker[prefixLen + nameLen] = '\0';
    return KV_OK;
}

// The name of a file of application 0 as a bounded, terminated text.
KvResult FileName(uint32_t slot, uint32_t fileId, char (&name)[kMaxFileName + 1])
{
    uint32_t len = sizeof(name);
    // Clearing the buffer and forcing the last byte to NUL keep the text terminated even if the
    // name fills all of it. Callers must still check the result before using the name.
    memset(name, 0, sizeof(name));
    KvResult rc = SlotFileGetName(slot, fileId, name, &len);
    name[kMaxFileName] = '\0';
    return rc;
}

// The file ids of area 1 of application 0.
KvResult MarkerIds(uint32_t slot, uint32_t (&ids)[kMaxListIds], uint32_t *count)
{
    *count = kMaxListIds;
    KvResult rc = SlotFileEnum(slot, kMarkerArea, ids, count);
    // Callers loop up to *count over a fixed array, so a larger reported number must be cut to the
    // array's size.
    if (rc == KV_OK && *count > kMaxListIds)
        *count = kMaxListIds;
    return rc;
}

// Finds the marker file of a whole name; KV_ERR_SLOT_NO_APP when none.
KvResult FindMarker(uint32_t slot, const char *marker, uint32_t *fileId)
{
    // A linear search in which the first match wins and files with unreadable names are passed
    // over. A marker flagged as deleted is found too, so callers have to test byte 2 of its record
    // themselves. *fileId is set only on success.
    uint32_t ids[kMaxListIds], count = 0;
    KvResult rc = MarkerIds(slot, ids, &count);
    if (rc != KV_OK)
        return rc;
    for (uint32_t i = 0; i < count; ++i) {
        char name[kMaxFileName + 1];
        if (FileName(slot, ids[i], name) == KV_OK && strcmp(name, marker) == 0) {
            *fileId = ids[i];
            return KV_OK;
        }
    }
    return KV_ERR_SLOT_NO_APP;
}

// Creates the marker file and fills its record: byte 0 the SO retries, byte 1 set for a live
// application, byte 2 the deleted flag, the rest zero. With 6 retries a live marker starts 06 01
// 00; the one DeleteMarked writes for the fixed application starts 00 00 01. Readers here decide
// by byte 2 alone. The caller makes sure beforehand that no marker of this name is left.
KvResult WriteMarker(uint32_t slot, const char *marker, uint8_t soRetries, uint8_t deleted)
{
    uint8_t record[kMarkerSize] = {};
    record[0] = soRetries;
    record[1] = deleted ? 0 : 1;
    record[2] = deleted;
    uint32_t fileId = 0;
    KvResult rc = SlotFileCreateViaName(slot, marker, kMarkerSize, kMarkerArea, &fileId);
    return rc != KV_OK ? rc : SlotFileWrite(slot, fileId, record, 0, kMarkerSize);
}

// The comparison covers the whole field, so a mere beginning of the fixed name does not match. The
// second test demands a terminator within the field: a profile name that fills it completely
// matches nothing. A null name is never the fixed one.
bool IsFixedName(const ProductProfile *profile, const char *name)
{
    return name && strncmp(name, profile->szAppName, sizeof(profile->szAppName)) == 0 &&
           strnlen(profile->szAppName, sizeof(profile->szAppName)) < sizeof(profile->szAppName);
}

// Type-1 creation in mode 0: the token is re-initialised with its label
// kept, the default PINs are changed to the given ones, and a named
// application gets a fresh marker.
KvResult CreateMarked(uint32_t slot, const ProductProfile *profile, const char *name, const char *soPin,
                      uint32_t soLen, uint32_t soRetries, const char *userPin, uint32_t userLen,
                      uint32_t userRetries)
{
    char marker[kMaxAppName + 1] = {};
    // Without a name the token is still re-initialised and its PINs set, but no marker is looked
    // up or written.
    bool named = name && *name;
    if (named) {
        KvResult rc = MarkerName(profile, name, marker);
        if (rc != KV_OK)
            return rc;
        uint32_t fileId = 0;
        // The duplicate check must come before SlotInitToken, so that asking for an existing
        // application is refused while the token is still untouched.
        rc = FindMarker(slot, marker, &fileId);
        if (rc == KV_OK) {
            uint8_t state = 0;
            // Reads just the deleted flag, one byte at offset 2. A marker with the flag set does
            // not block the name, which may be created again.
            if (SlotFileRead(slot, fileId, &state, 2, 1) == KV_OK && !(state & kMarkerDeleted))
                return KV_ERR_SLOT_APP_EXISTS;
        } else if (rc != KV_ERR_SLOT_NO_APP) {
            return rc;
        }
    }

    // The label is fetched now because the initialisation below takes it as a parameter; without
    // this step the token would lose it.
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    // Size and version tell SlotGetTokenInfo which layout the caller has, so they are filled in
    // before the call.
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = SlotGetTokenInfo(slot, &info);
    if (rc != KV_OK)
        return rc;
    BlkInitTokenParamTag param;
    memset(&param, 0, sizeof(param));
    // The reported length is limited to the label field, so the copy cannot read past it.
    uint32_t labelLen = info.u4LabelLen < sizeof(info.au1Label) ? info.u4LabelLen : sizeof(info.au1Label);
    memcpy(param.blkInPlace.au1Label, info.au1Label, labelLen);
    param.blkInPlace.u4LabelLen = labelLen;
    param.blkInPlace.u1UserRetries = uint8_t(userRetries);
    rc = SlotInitToken(slot, &param);
    if (rc != KV_OK)
        return rc;

    // From here on a failure leaves the token formatted with the PINs set so far.
    if (soPin) {
        // The old PIN given here is the profile's default, so this works only after SlotInitToken
        // has put the token back to its defaults. Kind 2 is the SO PIN and kind 1 below the user
        // PIN. A null soPin leaves the default SO PIN in force.
        rc = SlotChangePin(slot, 2, reinterpret_cast<const char *>(profile->au1DefaultSoPin),
                           profile->u4DefaultSoPinLen, soPin, soLen);
        if (rc != KV_OK)
            return rc;
    }
    rc = SlotChangePin(slot, 1, reinterpret_cast<const char *>(profile->au1DefaultUserPin),
                       profile->u4DefaultUserPinLen, userPin, userLen);
    if (rc != KV_OK || !named)
        return rc;

    uint32_t fileId = 0;
    // Searched again because the file id found earlier dates from before the initialisation. A
    // marker that is still there is deleted first, so WriteMarker creates a fresh one and no stale
    // deleted flag survives; finding none is no error.
    rc = FindMarker(slot, marker, &fileId);
    if (rc == KV_OK)
        rc = SlotFileDelete(slot, fileId);
    else if (rc == KV_ERR_SLOT_NO_APP)
        rc = KV_OK;
    return rc != KV_OK ? rc : WriteMarker(slot, marker, uint8_t(soRetries), 0);
}

// The application names of a type-1 token in mode 0, NUL-separated, plus
// the final NUL.
KvResult EnumMarked(uint32_t slot, const ProductProfile *profile, char *out, uint32_t *len)
{
    uint32_t ids[kMaxListIds], count = 0;
    KvResult rc = MarkerIds(slot, ids, &count);
    if (rc != KV_OK)
        return rc;
    // The fixed name is copied into list without a room check of its own, which relies on this.
    static_assert(kAppListSize > kMaxAppName, "room for the fixed name");
    char list[kAppListSize];
    uint32_t used = 0;
    // deletedSeen tells "no markers at all" from "only deleted ones"; the choice of the fixed name
    // below depends on that difference.
    bool listed = false, deletedSeen = false, overflow = false;
    size_t prefixLen = strnlen(profile->szAppNamePrefix, sizeof(profile->szAppNamePrefix));
    for (uint32_t i = 0; i < count && !overflow; ++i) {
        char name[kMaxFileName + 1];
        // Area 1 may hold files that are not markers; the prefix tells them apart. An empty prefix
        // compares equal to everything, so every file there then counts as a marker.
        if (FileName(slot, ids[i], name) != KV_OK || strncmp(name, profile->szAppNamePrefix, prefixLen) != 0)
            continue;
        uint8_t record[kMarkerSize];
        if (SlotFileRead(slot, ids[i], record, 0, kMarkerSize) != KV_OK)
            continue;
        if (record[2] & kMarkerDeleted) {
            deletedSeen = true;
            continue;
        }
        // The name goes out without its prefix but with its NUL: with prefix "P_", the file
        // "P_MAIL" adds "MAIL" and a NUL, so n is 5.
        size_t n = strlen(name + prefixLen) + 1;
        if (used + n > sizeof(list)) {
            overflow = true;
            break;
        }
        memcpy(list + used, name + prefixLen, n);
        used += uint32_t(n);
        listed = true;
    }
    // The fixed application shows only while the token has no marker. One deleted marker is enough
    // to hide it, which is how deleting the fixed application takes effect; if all markers are
    // deleted the list is empty.
    if (!listed && !deletedSeen) {
        size_t n = strnlen(profile->szAppName, sizeof(profile->szAppName) - 1) + 1;
        memcpy(list, profile->szAppName, n - 1);
        list[n - 1] = '\0';
        used = uint32_t(n);
    }
    // The list ends with one more NUL, which must fit as well.
    if (overflow || (listed && used >= sizeof(list))) {
        *len = used + 1;
        return KV_ERR_SLOT_LIST_FULL;
    }
    // The closing NUL after the last name's own: with "MAIL" alone used is 5, this byte is
    // list[5], and 6 bytes are handed on. An empty list is this single NUL.
    list[used] = '\0';
    return CopyOutNameList(list, used + 1, sizeof(list), out, len);
}

// Looks for a live marker first and falls back to the fixed application only when the name has no
// marker. All emulated names lead to the same application, so the handle given out is the slot id
// itself.
KvResult OpenMarked(uint32_t slot, const ProductProfile *profile, const char *name, uint32_t *app)
{
    char marker[kMaxAppName + 1];
    KvResult rc = MarkerName(profile, name, marker);
    if (rc != KV_OK)
        return rc;
    uint32_t fileId = 0;
    rc = FindMarker(slot, marker, &fileId);
    if (rc == KV_OK) {
        uint8_t record[kMarkerSize];
        rc = SlotFileRead(slot, fileId, record, 0, kMarkerSize);
        if (rc != KV_OK)
            return rc;
        // A deleted marker ends the search here; going on to the fixed name would bring a deleted
        // application back.
        if (record[2] & kMarkerDeleted)
            return KV_ERR_SLOT_NO_APP;
        *app = slot;
        return KV_OK;
    }
    // Only "no marker" may go on to the fallback; a failure to read the files is returned as it
    // is.
    if (rc != KV_ERR_SLOT_NO_APP)
        return rc;
    // Without any marker the token still has its fixed application.
    char list[kOpenProbeSize] = {};
    // One byte is held back from the zeroed buffer, so the text stays terminated for the
    // comparisons below.
    uint32_t len = sizeof(list) - 1;
    // Asking the list applies EnumMarked's rule: once another application has a marker, the list
    // no longer starts with the fixed name and opening it fails. SlotAppEnum takes the slot again
    // inside SlotAppOpen's own hold, so holds of one slot must nest.
    if (SlotAppEnum(slot, list, &len) == KV_OK && len > 0 && IsFixedName(profile, list) &&
        strcmp(list, name) == 0) {
        *app = slot;
        return KV_OK;
    }
    return KV_ERR_SLOT_NO_APP;
}

// Deletion sets a flag and keeps the marker file. If the file were removed and it was the last
// one, EnumMarked would see no markers and list the fixed application again.
KvResult DeleteMarked(uint32_t slot, const ProductProfile *profile, const char *name)
{
    char marker[kMaxAppName + 1];
    KvResult rc = MarkerName(profile, name, marker);
    if (rc != KV_OK)
        return rc;
    uint32_t fileId = 0;
    rc = FindMarker(slot, marker, &fileId);
    if (rc == KV_ERR_SLOT_NO_APP) {
        // A name without a marker exists only if it is the fixed one; any other is reported as not
        // found.
        if (!IsFixedName(profile, name))
            return rc;
        // The fixed application has no marker yet: record it as deleted.
        rc = WriteMarker(slot, marker, 0, kMarkerDeleted);
    } else if (rc == KV_OK) {
        uint8_t state = 0;
        rc = SlotFileRead(slot, fileId, &state, 2, 1);
        if (rc != KV_OK)
            return rc;
        // Deleting twice reports no application, and leaves the containers alone the second time.
        if (state & kMarkerDeleted)
            return KV_ERR_SLOT_NO_APP;
        state = kMarkerDeleted;
        // Only byte 2 is rewritten; the retry count and the other bytes of the record stay as they
        // were.
        rc = SlotFileWrite(slot, fileId, &state, 2, 1);
    }
    if (rc != KV_OK)
        return rc;

    // The emulated applications share one real application, so the containers listed for the slot
    // go with whichever name is deleted. The marker is already flagged by now: an error from here
    // on is returned with the application gone from the list.
    uint32_t handles[kMaxMarkerContainers], count = kMaxMarkerContainers;
    rc = SlotCntList(slot, handles, &count);
    // The loop stops at the first container that cannot be deleted, and its second bound keeps it
    // within handles whatever count comes back.
    for (uint32_t i = 0; rc == KV_OK && i < count && i < kMaxMarkerContainers; ++i)
        rc = SlotCntDelete(handles[i], kDeleteWholeContainer);
    return rc;
}

// The name check of create, open and delete: 1-32 characters; NULL only where
// the caller allows it.
bool AppNameOk(const char *name, bool nullAllowed) { return name ? NameOk(name, kMaxAppName) : nullAllowed; }

} // namespace

KvResult SlotAppCreate(uint32_t slot, const char *name, const char *soPin, uint32_t soLen, uint32_t soRetries,
                       const char *userPin, uint32_t userLen, uint32_t userRetries, uint32_t rights,
                       uint32_t *app)
{
    // A refusal by SlotPreCall ends the call before WithSlot and before any argument is checked
    // here.
    KvResult rc =
        SlotPreCall(slot, name, soPin, soLen, soRetries, userPin, userLen, userRetries, rights, app);
    if (rc != KV_OK)
        return rc;
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        ProductProfile *profile = nullptr;
        KvResult r = Profile(&profile);
        if (r != KV_OK)
            return r;
        // Every token type other than 2 is handled as type 1.
        bool type1 = ctx->u4TokenType != kTokenType2;
        // A null name is accepted only where creation means re-initialising the token, that is for
        // a type-1 token in marker mode.
        bool nullName = type1 && profile->u4AppMode == kAppModeMarkers;
        // These bounds hold for both token types; a type-2 token must also meet the profile's PIN
        // lengths below, and needs an SO PIN, which is optional for type 1.
        if (!AppNameOk(name, nullName) || !app || !userPin || userLen == 0 || userLen > kMaxUserPin)
            return KV_ERR_SLOT_PARAM;
        if (!type1) {
            if (!soPin || soLen < profile->u4SoPinMinLen || soLen > profile->u4SoPinMaxLen ||
                userLen < profile->u4UserPinMinLen || userLen > profile->u4UserPinMaxLen)
                return KV_ERR_SLOT_PARAM;
            // The driver's index goes to a local first, so *app is written only once the creation
            // has succeeded.
            uint32_t index = 0;
            r = SLOT_DRV(ctx, DrvAppCreate, name, soPin, soLen, soRetries, userPin, userLen, userRetries,
                         rights, &index);
            if (r == KV_OK)
                *app = SlotMakeAppHandle(slot, index);
            return r;
        }
        // In fixed mode nothing is created: the token is not touched, and the one allowed name
        // simply yields the slot's handle.
        if (profile->u4AppMode == kAppModeFixed) {
            if (!IsFixedName(profile, name))
                return KV_ERR_SLOT_NOT_SUPPORTED;
            *app = slot;
            return KV_OK;
        }
        if (profile->u4AppMode != kAppModeMarkers)
            return KV_ERR_SLOT_PARAM;
        // The profile's mode has been settled by now, so an unsupported one is refused before this
        // step formats the token.
        r = CreateMarked(slot, profile, name, soPin, soLen, soRetries, userPin, userLen, userRetries);
        if (r == KV_OK)
            *app = slot;
        return r;
    });
}

KvResult SlotAppEnum(uint32_t slot, char *list, uint32_t *len)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!len)
            return KV_ERR_SLOT_PARAM;
        // A type-2 token lists its own applications; the profile is read only for the emulated
        // ones.
        if (ctx->u4TokenType == kTokenType2) {
            char local[kAppListSize] = {};
            uint32_t n = sizeof(local);
            KvResult r = SLOT_DRV(ctx, DrvAppEnum, local, &n);
            return r != KV_OK ? r : CopyOutNameList(local, n, sizeof(local), list, len);
        }
        ProductProfile *profile = nullptr;
        KvResult r = Profile(&profile);
        if (r != KV_OK)
            return r;
        if (profile->u4AppMode == kAppModeFixed) {
            // One byte more than the field, for the list's final NUL. A name of 3 characters gives
            // 3 + 2 = 5 bytes: the name, its NUL and the closing NUL. As n is at most the field
            // size less 1, n + 2 always fits.
            char local[sizeof(profile->szAppName) + 1] = {};
            size_t n = strnlen(profile->szAppName, sizeof(profile->szAppName) - 1);
            memcpy(local, profile->szAppName, n);
            return CopyOutNameList(local, uint32_t(n + 2), sizeof(local), list, len);
        }
        if (profile->u4AppMode != kAppModeMarkers)
            return KV_ERR_SLOT_PARAM;
        return EnumMarked(slot, profile, list, len);
    });
}

KvResult SlotAppOpen(uint32_t slot, const char *name, uint32_t *app)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        // Unlike creation, opening needs a name in every mode.
        if (!AppNameOk(name, false) || !app)
            return KV_ERR_SLOT_PARAM;
        if (ctx->u4TokenType == kTokenType2) {
            uint32_t index = 0;
            KvResult r = SLOT_DRV(ctx, DrvAppOpen, name, &index);
            if (r == KV_OK)
                *app = SlotMakeAppHandle(slot, index);
            return r;
        }
        ProductProfile *profile = nullptr;
        KvResult r = Profile(&profile);
        if (r != KV_OK)
            return r;
        if (profile->u4AppMode == kAppModeFixed) {
            // The fixed name is the only one that opens in this mode, and no marker files are
            // looked at.
            if (!IsFixedName(profile, name))
                return KV_ERR_SLOT_NO_APP;
            *app = slot;
            return KV_OK;
        }
        if (profile->u4AppMode != kAppModeMarkers)
            return KV_ERR_SLOT_PARAM;
        return OpenMarked(slot, profile, name, app);
    });
}

KvResult SlotAppDelete(uint32_t slot, const char *name)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!AppNameOk(name, false))
            return KV_ERR_SLOT_PARAM;
        if (ctx->u4TokenType == kTokenType2) {
            uint32_t index = 0;
            // The open serves as a test that the application exists: if it fails, its error is
            // returned and no delete is sent. The index is not used further.
            KvResult r = SLOT_DRV(ctx, DrvAppOpen, name, &index);
            if (r == KV_OK)
                r = SLOT_DRV(ctx, DrvAppDelete, name);
            // The notice goes out only after a successful delete, and its own result does not
            // change what the caller gets.
            if (r == KV_OK)
                SLOT_DRV(ctx, DrvNotifyChange, kNoticeAppDeleted);
            return r;
        }
        ProductProfile *profile = nullptr;
        KvResult r = Profile(&profile);
        if (r != KV_OK)
            return r;
        // The fixed application cannot be removed: the call reports success and changes nothing,
        // whatever valid name was given.
        if (profile->u4AppMode == kAppModeFixed)
            return KV_OK;
        if (profile->u4AppMode != kAppModeMarkers)
            return KV_ERR_SLOT_PARAM;
        return DeleteMarked(slot, profile, name);
    });
}

KvResult SlotAppClose(uint32_t app)
{
    // WithApp turns the handle into the slot's context and the application's index, and its
    // result, or the driver's, is returned unchanged.
    return WithApp(app,
                   [&](BlkSlotCtxTag *ctx, uint32_t index) { return SLOT_DRV(ctx, DrvAppClose, index); });
}

KvResult SlotAppGetInfo(uint32_t app, void *info)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t index) -> KvResult {
        // The buffer comes without a size, so the caller must provide as much room as the driver's
        // DrvAppGetInfo fills; only null is caught here.
        return info ? SLOT_DRV(ctx, DrvAppGetInfo, index, info) : KV_ERR_SLOT_PARAM;
    });
}

KvResult SlotClearSecureState(uint32_t app)
{
    // As in SlotAppCreate, a refusal here returns before the application's slot is taken.
    KvResult rc = SlotPreCall(app);
    if (rc != KV_OK)
        return rc;
    return WithApp(
        app, [&](BlkSlotCtxTag *ctx, uint32_t index) { return SLOT_DRV(ctx, DrvClearSecureState, index); });
}
