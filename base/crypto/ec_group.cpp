// Groups of the built-in curves (shared, built once) and of explicit
// parameters, over the smallest limb count that holds the curve.
#include "crypto/ec_group.h"

#include "crypto/bn.h"
#include "crypto/ec_curve.h"
#include "crypto/sm2_field.h"
#include "kvbase/kv_alg.h"

#include <atomic>
#include <mutex>

namespace kv::crypto {
namespace {

// Limb counts with an instantiated curve; a curve takes the first that holds
// its L-byte numbers.
// The SM2 curve runs over its own fields with a comb of signed 7-bit digits
// for the generator (37 additions per product), every other curve over the
// general Montgomery field.
using Sm2Curve = EcCurve<4, Sm2PrimeField, Sm2OrderField, 7>;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void FillCommon(EcGroup &g, uint32_t len, uint16_t bits, uint16_t fieldType, uint8_t cofactor,
                const std::vector<uint8_t> (&numbers)[6])
{
    g.len = len;
    g.bits = bits;
    g.fieldType = fieldType;
    g.cofactor = cofactor;
    g.p = numbers[0];
    g.a = numbers[1];
    g.b = numbers[2];
    g.gx = numbers[3];
    g.gy = numbers[4];
    g.n = numbers[5];
}

// Builds the curve over the right limb count; nullptr when the numbers do
// not make a usable group (or are too long for the arithmetic).
template <typename Curve>
std::unique_ptr<EcGroup> Build(uint32_t len, uint16_t bits, uint16_t fieldType, uint8_t cofactor,
                               const std::vector<uint8_t> (&numbers)[6], bool builtIn, bool validate)
{
    std::unique_ptr<Curve> curve(new Curve());
    FillCommon(*curve, len, bits, fieldType, cofactor, numbers);
    curve->builtIn = builtIn;
    if (!curve->setUp(builtIn))
        return nullptr;
    if (validate && !curve->orderKillsBase())
        return nullptr;
    return curve;
}

std::unique_ptr<EcGroup> BuildAnySize(uint32_t len, uint16_t bits, uint16_t fieldType, uint8_t cofactor,
                                      const std::vector<uint8_t> (&numbers)[6], bool builtIn, bool validate)
{
    if (len <= 24)
        return Build<EcCurve<3>>(len, bits, fieldType, cofactor, numbers, builtIn, validate);
    if (len <= 32)
        return Build<EcCurve<4>>(len, bits, fieldType, cofactor, numbers, builtIn, validate);
    if (len <= 48)
        return Build<EcCurve<6>>(len, bits, fieldType, cofactor, numbers, builtIn, validate);
    if (len <= 72)
        return Build<EcCurve<9>>(len, bits, fieldType, cofactor, numbers, builtIn, validate);
    return nullptr;
}

bool HexToBytes(const char *text, uint32_t len, std::vector<uint8_t> &out)
{
    size_t digits = 0;
    while (text[digits])
        ++digits;
    if (digits == 0 || digits % 2 != 0 || digits > 2 * static_cast<size_t>(len))
        return false;
    out.assign(len, 0);
    size_t offset = len - digits / 2;
    for (size_t i = 0; i < digits / 2; ++i) {
        int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[offset + i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::unique_ptr<EcGroup> BuildFromRow(const BlkEccCurveDefTag &row)
{
    std::vector<uint8_t> numbers[6];
    const char *texts[6] = {row.p, row.a, row.b, row.gx, row.gy, row.n};
    for (int i = 0; i < 6; ++i)
        if (!HexToBytes(texts[i], row.bytes, numbers[i]))
            return nullptr;
    std::unique_ptr<EcGroup> group =
        row.curveId == KV_ASYM_SM2
            ? Build<Sm2Curve>(row.bytes, row.bits, row.fieldType, row.cofactor, numbers, true, false)
            : BuildAnySize(row.bytes, row.bits, row.fieldType, row.cofactor, numbers, true, false);
    if (group) {
        group->curveId = row.curveId;
        group->name = row.name;
    }
    return group;
}

// Validation of explicit numbers that needs arbitrary-size arithmetic.
bool ExplicitNumbersValid(const std::vector<uint8_t> (&numbers)[6])
{
    BnCtx ctx;
    Bn p, a, b, n, t1, t2;
    if (!ctx.ok() || !p.fromBytes(numbers[0].data(), numbers[0].size()) ||
        !a.fromBytes(numbers[1].data(), numbers[1].size()) ||
        !b.fromBytes(numbers[2].data(), numbers[2].size()) ||
        !n.fromBytes(numbers[5].data(), numbers[5].size()) || !t1.ok() || !t2.ok())
        return false;
    if (!BN_is_odd(p.get()) || BN_check_prime(p.get(), ctx.get(), nullptr) != 1)
        return false;
    if (BN_cmp(a.get(), p.get()) >= 0 || BN_cmp(b.get(), p.get()) >= 0)
        return false;
    if (BN_check_prime(n.get(), ctx.get(), nullptr) != 1)
        return false;
    // Non-singular: 4a^3 + 27b^2 != 0 (mod p).
    if (!BN_mod_sqr(t1.get(), a.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(t1.get(), t1.get(), a.get(), p.get(), ctx.get()) || !BN_mul_word(t1.get(), 4) ||
        !BN_mod_sqr(t2.get(), b.get(), p.get(), ctx.get()) || !BN_mul_word(t2.get(), 27) ||
        !BN_mod_add(t1.get(), t1.get(), t2.get(), p.get(), ctx.get()))
        return false;
    return !BN_is_zero(t1.get());
}

} // namespace

namespace {

// The built-in curves, each built at its first use. They are freed after the
// exit handlers have run (or when the library is unloaded), not among them: a
// call still under way while exit() runs the handlers never finds its curve
// freed before the library's own end has stopped it.
std::once_flag g_builtInOnce[10];
EcGroup *g_builtIn[10];
std::atomic<bool> g_keepBuiltIn{false};

__attribute__((destructor)) void FreeBuiltInGroups()
{
    if (g_keepBuiltIn.load())
        return;
    for (EcGroup *&group : g_builtIn) {
        delete group;
        group = nullptr;
    }
}

} // namespace

const EcGroup *BuiltInGroup(uint32_t curveId)
{
    for (size_t i = 0; i < 10; ++i) {
        const BlkEccCurveDefTag *row = gs_pblkEccCurve[i];
        if (row && row->curveId == curveId) {
            std::call_once(g_builtInOnce[i], [&] { g_builtIn[i] = BuildFromRow(*row).release(); });
            return g_builtIn[i];
        }
    }
    return nullptr;
}

void KeepBuiltInGroupsToTheEnd() { g_keepBuiltIn.store(true); }

KvResult MakeExplicitGroup(uint32_t len, uint16_t bits, uint16_t fieldType, uint8_t cofactor,
                           const std::vector<uint8_t> (&numbers)[6], std::unique_ptr<EcGroup> &out)
{
    if (fieldType != 1)
        return KV_ERR_NOT_SUPPORTED; // binary fields have no arithmetic here
    if (len > 72)
        return KV_ERR_NOT_SUPPORTED;
    for (const auto &number : numbers)
        if (number.size() != len)
            return KV_ERR_PARAM;
    if (!ExplicitNumbersValid(numbers))
        return KV_ERR_INVALID_DATA;
    auto group = BuildAnySize(len, bits, fieldType, cofactor, numbers, false, true);
    if (!group)
        return KV_ERR_INVALID_DATA;
    out = std::move(group);
    return KV_OK;
}

// Shared with the curve-context code: parses one curve number text.
bool ParseCurveHex(const char *text, uint32_t len, std::vector<uint8_t> &out)
{
    return HexToBytes(text, len, out);
}

} // namespace kv::crypto
