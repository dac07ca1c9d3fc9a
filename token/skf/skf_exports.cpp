// The exported SKF names: each forwards to its KvSKF_ implementation, BOOL
// flags reduced to their low byte on the way, counted as a call under way.
#include "skf/skf_frame.h"
#include "skf/skf_functions.h"

#define KV_SKF_EXPORT(name, params, args, state) \
    extern "C" KV_EXPORT ULONG SKF_##name params \
    {                                            \
        SkfCallScope call;                       \
        return KvSKF_##name args;                \
    }
KV_SKF_FUNCTIONS(KV_SKF_EXPORT)

#define KV_SKF_EXPORT_NAME(name, params, args, state) "SKF_" #name,

const char *const *SkfExportNames(void)
{
    static const char *const names[] = {KV_SKF_FUNCTIONS(KV_SKF_EXPORT_NAME) nullptr};
    return names;
}
