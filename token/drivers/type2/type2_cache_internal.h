// Helpers shared by the cache files.
#pragma once

#include "drivers/type2/type2_internal.h"

#include <stdlib.h>

namespace kv {
namespace type2 {

// Equality of a NUL-padded field with a name; a field without a NUL inside
// never matches.
inline bool FieldIs(const char *field, size_t size, const char *name)
{
    size_t n = strnlen(field, size);
    return n < size && strlen(name) == n && memcmp(field, name, n) == 0;
}
inline bool FieldEmpty(const char *field) { return field[0] == '\0'; }
inline void FieldSet(char *field, size_t size, const char *name)
{
    memset(field, 0, size);
    size_t n = strnlen(name, size - 1);
    memcpy(field, name, n);
}

// An object file's name: "KVOBJ", eight class digits, then four id digits.
constexpr uint32_t kObjectIdAt = 13;
// The id the object file's name (at least kObjectIdAt + 4 characters) carries.
inline uint16_t ObjectIdOfName(const char *name)
{
    char digits[5] = {};
    memcpy(digits, name + kObjectIdAt, 4);
    return uint16_t(strtoul(digits, nullptr, 16));
}

// Whether a name list as the enumerate command answers it (names, len) holds the name.
inline bool NameListed(const char *names, uint32_t len, const char *name)
{
    const size_t n = strlen(name);
    for (uint32_t at = 0; at < len && names[at];) {
        const uint32_t m = uint32_t(strnlen(names + at, len - at));
        if (m == n && memcmp(names + at, name, n) == 0)
            return true;
        at += m + 1;
    }
    return false;
}

// A listed container the card answers "not found" for is gone behind the
// kept list: it counts as absent, and the lists are read from the card again.
inline bool Type2CntVanished(Type2DrvContext *ctx, KvResult rc)
{
    if (CardSw(rc) != 0x6A88)
        return false;
    Type2DropNameLists(ctx->cache);
    return true;
}

// The slot's dummy record for the device's own containers.
Type2CntRecord *DeviceCntRecord();
// A fresh record or entry of a table; NULL when the table is full.
Type2AppRecord *TakeAppRecord(Type2SharedCache *cache);
Type2AppRecord *FindAppRecord(Type2SharedCache *cache, const char *name);
KvResult LoadAppRecord(Type2DrvContext *ctx, Type2AppRecord *record, const char *name);
// Drops what this process knows of an application gone from the card: its
// handle entry with the PINs and sessions it keeps and, when it is in the
// shared directory, its record.
void ForgetApp(Type2DrvContext *ctx, uint32_t slot, const char *name);
// The product profile through the product hook block.
KvResult Profile(ProductProfile **out);
// Removes every element of a list the predicate word matches.
void ListDropIf(BlkListTag *list, KvListCmpFn matches, const void *key);
// Removes the session-key records of a container, named by its and its application's handles.
void SessionsDropCnt(Type2DrvContext *ctx, uint32_t appHandle, uint32_t cntHandle);

} // namespace type2
} // namespace kv
