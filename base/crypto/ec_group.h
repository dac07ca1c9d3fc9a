// Prime-curve groups behind one byte-level interface.
//
// A group is y^2 = x^3 + ax + b over GF(p) with a base point G of prime
// order n. Every number crosses this interface as L big-endian bytes (L the
// modulus length of the curve), every point as x || y (2L bytes, no format
// byte). Built-in curves are shared read-only singletons with a fixed-base
// table for k·G; groups from explicit parameters are owned by their context.
//
// Operations on secret scalars (key generation, signing, k·G, k·P) are
// constant-time; verification and the point checks are not, as they handle
// public values only. A result at infinity is KV_ERR_INVALID_DATA.
#ifndef KV_CRYPTO_EC_GROUP_H
#define KV_CRYPTO_EC_GROUP_H

#include "kvbase/kv_types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::crypto {

// One row of the built-in curve table.
struct BlkEccCurveDefTag {
    uint32_t curveId;
    uint16_t fieldType;
    uint16_t bytes;
    uint16_t bits;
    char p[257];
    char a[257];
    char b[257];
    char gx[257];
    char gy[257];
    char n[513];
    uint8_t cofactor;
    char name[65];
};

// The ten slots searched in order; the last is empty.
extern const BlkEccCurveDefTag *const gs_pblkEccCurve[10];
const BlkEccCurveDefTag *FindCurveDef(uint32_t curveId);

// Which signature rule a group signs and verifies with.
enum class SignRule { Sm2, Ecdsa };

class EcGroup {
public:
    virtual ~EcGroup() = default;

    uint32_t curveId = 0;
    uint16_t fieldType = 1;
    uint16_t bits = 0; // modulus bit length from the curve record
    uint32_t len = 0;  // L
    uint8_t cofactor = 1;
    bool builtIn = false;
    std::string name;
    // Curve numbers as L-byte big-endian strings.
    std::vector<uint8_t> p, a, b, gx, gy, n;

    // Decodes x || y: both below p and on the curve.
    virtual bool decodePoint(const uint8_t *xy) const = 0;
    // Full check: decodes, and for curves with a cofactor other than one
    // also n·P = O (on the built-in curves every point of the curve has order n).
    virtual KvResult checkPoint(const uint8_t *xy) const = 0;

    // out = k·G, k taken modulo n. Constant-time in k.
    virtual KvResult mulBase(const uint8_t *k, uint8_t *out) const = 0;
    // out = k·P, k taken modulo n. Constant-time in k; P must decode.
    virtual KvResult mul(const uint8_t *k, const uint8_t *point, uint8_t *out) const = 0;
    // out = P + Q and out = P - Q; both must decode.
    virtual KvResult add(const uint8_t *pPoint, const uint8_t *qPoint, uint8_t *out) const = 0;
    virtual KvResult sub(const uint8_t *pPoint, const uint8_t *qPoint, uint8_t *out) const = 0;

    // d uniform in [1, n - 2] for SM2 and [1, n - 1] otherwise; point = d·G.
    virtual KvResult genKey(uint8_t *d, uint8_t *point, SignRule rule) const = 0;
    // Draws k in [1, n - 1] and writes c1 = k·G and shared = k·peer (the
    // peer point must decode); k is wiped.
    virtual KvResult ephemeral(const uint8_t *peer, uint8_t *c1, uint8_t *shared) const = 0;

    // Signature r || s of the L-byte digest e with the private key d.
    virtual KvResult sign(const uint8_t *d, const uint8_t *e, uint8_t *rs, SignRule rule) const = 0;
    // 0 valid; KV_ERR_VERIFY invalid; KV_ERR_PARAM for a point off the curve.
    virtual KvResult verify(const uint8_t *point, const uint8_t *e, const uint8_t *rs,
                            SignRule rule) const = 0;

    // out = (x + y·z) mod n; constant-time.
    virtual void scalarMulAdd(const uint8_t *x, const uint8_t *y, const uint8_t *z, uint8_t *out) const = 0;
};

// The shared group of a built-in curve; nullptr for an identifier not in
// the table. Safe to call from any thread.
const EcGroup *BuiltInGroup(uint32_t curveId);
// A call still under way when the library ends (an exit that stopped
// waiting for it) may still use the built-in groups: they go with the
// process instead of with the library's end.
void KeepBuiltInGroupsToTheEnd();

// A group from explicit numbers (L-byte strings already parsed from text).
// Validates: p an odd prime, a non-singular curve, G on it, n prime and
// n·G = O. KV_ERR_NOT_SUPPORTED for binary fields and sizes beyond the
// arithmetic; KV_ERR_INVALID_DATA for parameters that fail validation.
KvResult MakeExplicitGroup(uint32_t len, uint16_t bits, uint16_t fieldType, uint8_t cofactor,
                           const std::vector<uint8_t> (&numbers)[6], std::unique_ptr<EcGroup> &out);

// Curve number text to len bytes: non-empty, even length, at most 2·len
// hexadecimal digits (either case), right-aligned.
bool ParseCurveHex(const char *text, uint32_t len, std::vector<uint8_t> &out);

} // namespace kv::crypto

#endif
