// Configuration handles: a parsed tree plus the language column that text
// lookups use, and the lookups of raw and numeric values.
#include "kvconfig.h"

#include "kvbase.h"

namespace {

// Opens, reads and releases configuration handles. KvCfgInit parses the records into a tree and
// picks the text column from the language KvOsGetLanguage reports; KvCfgSetLangId can change it
// later. KvCfgGetValue uses that column for texts and column 0 for other kinds, and KvCfgGetU4
// builds numbers on top of it. The handle owns its tree, and KvCfgRelease gives up both.
bool IsNumberKind(uint32_t kind)
{
    return kind == KV_CFG_KIND_U8 || kind == KV_CFG_KIND_U16 || kind == KV_CFG_KIND_U32;
}

} // namespace

KvResult KvLang2CfgLang(uint32_t language, uint8_t *column)
{
    if (!column)
        return KV_OK;
    switch (language) {
    case 0:
        *column = KV_CFG_COLUMN_SIMPLIFIED;
        break;
    case 2:
        *column = KV_CFG_COLUMN_TRADITIONAL;
        break;
    // Every language other than 0 and 2 falls back to English.
    default:
        *column = KV_CFG_COLUMN_ENGLISH;
        break;
    }
    return KV_OK;
}

KvResult KvCfgInit(const uint8_t *records, uint32_t length, BlkCfgHandleTag **handle)
{
    if (!handle)
        return KV_ERR_PARAM;
    *handle = nullptr;
    // *handle is null from here until the last step, so a failed call leaves the caller no
    // half-built handle.
    if (!records)
        return KV_ERR_PARAM;
    void *memory = nullptr;
    if (KvMemAlloc(&memory, nullptr, sizeof(BlkCfgHandleTag)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    BlkCfgHandleTag *h = static_cast<BlkCfgHandleTag *>(memory);
    KvResult rc = CfgTreeParse(records, length, &h->pTree);
    int32_t language = 0;
    if (rc == KV_OK)
        rc = KvOsGetLanguage(&language);
    // Going through KvCfgRelease also frees a tree that was parsed before the language query
    // failed.
    if (rc != KV_OK) {
        KvCfgRelease(h);
        return rc;
    }
    KvLang2CfgLang(uint32_t(language), &h->u1Column);
    *handle = h;
    return KV_OK;
}

KvResult KvCfgRelease(BlkCfgHandleTag *handle)
{
    if (!handle)
        return KV_OK;
    // The tree goes first, because the pointer to it lives in the memory freed next.
    CfgTreeDestroy(handle->pTree);
    void *memory = handle;
    KvMemFree(&memory);
    return KV_OK;
}

KvResult KvCfgSetLangId(BlkCfgHandleTag *handle, uint32_t language)
{
    if (!handle)
        return KV_ERR_PARAM;
    return KvLang2CfgLang(language, &handle->u1Column);
}

KvResult KvCfgGetValue(BlkCfgHandleTag *handle, uint32_t id, uint8_t *buffer, uint32_t *length)
{
    if (!handle || !handle->pTree || !length)
        return KV_ERR_PARAM;
    uint32_t kind = KV_CFG_ID_KIND(id);
    uint32_t column = kind == KV_CFG_KIND_TEXT ? handle->u1Column : 0;
    uint32_t stored = 0;
    KvResult rc = CfgTreeGetValue(handle->pTree, KV_CFG_ID_GROUP(id), KV_CFG_ID_ITEM(id), column, &stored,
                                  buffer, length);
    if (rc != KV_OK)
        return rc;
    // The place in the tree depends on group and item only, so 0x00020010 and 0x00040010 lead to
    // the same one. Asking with the wrong kind ends here, after the lookup itself succeeded.
    return stored == kind ? KV_OK : KV_ERR_INVALID_DATA;
}

KvResult KvCfgGetU4(BlkCfgHandleTag *handle, uint32_t id, uint32_t *value)
{
    if (!value || !IsNumberKind(KV_CFG_ID_KIND(id)))
        return KV_ERR_PARAM;
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint32_t length = sizeof(bytes);
    KvResult rc = KvCfgGetValue(handle, id, bytes, &length);
    if (rc != KV_OK)
        return rc;
    // Stored little-endian; narrower kinds keep only their own bytes.
    uint32_t v =
        uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    switch (KV_CFG_ID_KIND(id)) {
    case KV_CFG_KIND_U8:
        v &= 0xFFu;
        break;
    case KV_CFG_KIND_U16:
        v &= 0xFFFFu;
        break;
    default:
        break;
    }
    *value = v;
    return KV_OK;
}
