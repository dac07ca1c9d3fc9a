// The SKF functions that are not built yet: each leaves through the common
// exit with "not supported" and is named by SkfPlaceholderNames.
#include "skf/skf_frame.h"
#include "skf/skf_functions.h"

#define KV_SKF_PLACEHOLDER_Todo(name, params) \
    ULONG KvSKF_##name params { return SkfExit("KvSKF_" #name, KV_SAR_NOT_SUPPORTED, nullptr); }
#define KV_SKF_PLACEHOLDER_Done(name, params)
#define KV_SKF_PLACEHOLDER(name, params, args, state) KV_SKF_PLACEHOLDER_##state(name, params)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
KV_SKF_FUNCTIONS(KV_SKF_PLACEHOLDER)
#pragma GCC diagnostic pop

#define KV_SKF_PLACEHOLDER_NAME_Todo(name) "SKF_" #name,
#define KV_SKF_PLACEHOLDER_NAME_Done(name)
#define KV_SKF_PLACEHOLDER_NAME(name, params, args, state) KV_SKF_PLACEHOLDER_NAME_##state(name)

const char *const *SkfPlaceholderNames(void)
{
    static const char *const names[] = {KV_SKF_FUNCTIONS(KV_SKF_PLACEHOLDER_NAME) nullptr};
    return names;
}
