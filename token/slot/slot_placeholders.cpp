// The Slot functions that are not built yet: each answers
// KV_ERR_SLOT_NOT_SUPPORTED and is named by SlotPlaceholderNames.
#include "kvslot.h"

// Expands the KV_SLOT_FUNCTIONS list twice, into stub definitions and into their names, so both
// follow the same state column.
#define KV_SLOT_PLACEHOLDER_Todo(name, ret, params) \
    ret name params { return KV_ERR_SLOT_NOT_SUPPORTED; }
#define KV_SLOT_PLACEHOLDER_Done(name, ret, params)
#define KV_SLOT_PLACEHOLDER(n, name, ret, params, args, client, state) \
    KV_SLOT_PLACEHOLDER_##state(name, ret, params)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
KV_SLOT_FUNCTIONS(KV_SLOT_PLACEHOLDER)
#pragma GCC diagnostic pop

#define KV_SLOT_PLACEHOLDER_NAME_Todo(name) #name,
#define KV_SLOT_PLACEHOLDER_NAME_Done(name)
#define KV_SLOT_PLACEHOLDER_NAME(n, name, ret, params, args, client, state) \
    KV_SLOT_PLACEHOLDER_NAME_##state(name)

const char *const *SlotPlaceholderNames(void)
{
    // The closing nullptr marks the end and keeps the array non-empty when every entry is Done.
    static const char *const names[] = {KV_SLOT_FUNCTIONS(KV_SLOT_PLACEHOLDER_NAME) nullptr};
    return names;
}
