// The type-2 operation table: the stubs and the not-yet-built operations are
// generated from their lists, every place is filled from the driver
// interface's own list, and the three lists together must cover it once.
#include "drivers/type2/type2_ops.h"

namespace kv {
namespace type2 {
namespace {

template <typename Fn, KvResult Code> struct Fixed;
template <typename... A, KvResult Code> struct Fixed<KvResult (*)(A...), Code> {
    static KvResult Call(A...) { return Code; }
};

constexpr uint32_t kOne = 1;
#define KV_T2_COUNT_REAL(name) +kOne
#define KV_T2_COUNT_STUB(name, code) +kOne
static_assert(0 KV_T2_REAL_OPS(KV_T2_COUNT_REAL) KV_T2_STUB_OPS(KV_T2_COUNT_STUB) == KV_DRV_OPERATION_COUNT,
              "every place of the table is listed once");
#undef KV_T2_COUNT_REAL
#undef KV_T2_COUNT_STUB

} // namespace

// Stub places are constant pointers of the place's own type.
#define KV_T2_DEFINE_STUB(name, code) constexpr PFN_##name name = &Fixed<PFN_##name, code>::Call;
KV_T2_STUB_OPS(KV_T2_DEFINE_STUB)
#undef KV_T2_DEFINE_STUB

// Slot 63: the signing mode of a key type, without the token.
KvResult DrvCntGetSignMode(uint32_t, uint32_t, uint32_t, uint32_t spec, uint32_t *mode)
{
    if (!mode)
        return KV_T2_ERR_ARG;
    *mode = spec == 2 ? 1 : 4;
    return 0;
}

} // namespace type2
} // namespace kv

KvResult HookGetType2DrvFunList(BlkDrvFunTag *table)
{
    if (!table)
        return KV_T2_ERR_ARG;
#define KV_T2_FILL(n, name, params, args) table->name = kv::type2::name;
    KV_DRV_OPERATIONS(KV_T2_FILL)
#undef KV_T2_FILL
    return 0;
}
