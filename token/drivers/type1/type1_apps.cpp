// The one application of a type-1 token (id 0): no card command; the
// operations only check the application id and the mounted volume.
#include "type1_store.h"

// The unnamed parameters are ignored, so any name or PIN gives the same result; on failure *app
// keeps its old value.
KvResult Type1DrvAppCreate(uint32_t slot, const char *, const char *, uint32_t, uint32_t, const char *,
                           uint32_t, uint32_t, uint32_t, uint32_t *app)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc == 0 && app)
        *app = 0;
    return rc;
}

// Neither output is written, even on success: the result only tells whether the volume is mounted.
KvResult Type1DrvAppEnum(uint32_t slot, char *, uint32_t *)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    return Type1GetMountedCtx(slot, &ctx);
}

// Nothing is removed, so id 0 stays usable after a successful call.
KvResult Type1DrvAppDelete(uint32_t slot, const char *)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    return Type1GetMountedCtx(slot, &ctx);
}

// The name is not compared with anything; any name, even null, yields id 0.
KvResult Type1DrvAppOpen(uint32_t slot, const char *, uint32_t *app)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc == 0 && app)
        *app = 0;
    return rc;
}

KvResult Type1DrvAppGetId(uint32_t slot, uint32_t app, uint32_t *id)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    // Checked before the output pointer; KV_ERR_PARAM is passed in as the code for a wrong id, so
    // both bad arguments look alike to the caller.
    if (rc == 0)
        rc = Type1CheckAppId(app, KV_ERR_PARAM);
    if (rc == 0 && !id)
        rc = KV_ERR_PARAM;
    if (rc == 0)
        *id = 0;
    return rc;
}

KvResult Type1DrvAppClose(uint32_t slot, uint32_t app)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    return Type1AppCtx(slot, app, &ctx);
}
