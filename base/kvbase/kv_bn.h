/* Big numbers as byte strings. */
#ifndef KVBASE_KV_BN_H
#define KVBASE_KV_BN_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Unsigned integers as big-endian byte strings (leading zeros allowed).
   Outputs are right-aligned and zero-filled in a length fixed by the
   inputs. Operands are limited to 512 bytes (4,096 bits); missing pointers,
   zero lengths, longer operands and zero divisors give 0xE0600007. */

/* out (max(aLen, bLen) bytes) = the low bytes of a + b; carry 1 on overflow. */
KvResult KvBnAdd(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *carry,
                 uint8_t *out);
KvResult KvBnAddNum(const uint8_t *a, uint32_t aLen, uint32_t v, uint8_t *carry, uint8_t *out);
/* out (max(aLen, bLen) bytes) = a - b modulo 256^L; borrow 1 when a < b. */
KvResult KvBnSub(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *borrow,
                 uint8_t *out);
KvResult KvBnSubNum(const uint8_t *a, uint32_t aLen, uint32_t v, uint8_t *borrow, uint8_t *out);
/* out (aLen + bLen bytes) = a * b. */
KvResult KvBnMul(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *out);
KvResult KvBnMulNum(const uint8_t *a, uint32_t aLen, uint32_t v, uint8_t *out);
/* quotient in aLen bytes, remainder in bLen bytes (4 for the Num form). */
KvResult KvBnDiv(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *quotient,
                 uint8_t *remainder);
KvResult KvBnDivNum(const uint8_t *a, uint32_t aLen, uint32_t v, uint8_t *quotient, uint8_t *remainder);
/* Modular results in mLen bytes. */
KvResult KvBnMod(const uint8_t *a, uint32_t aLen, const uint8_t *m, uint32_t mLen, uint8_t *out);
KvResult KvBnAddMod(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, const uint8_t *m,
                    uint32_t mLen, uint8_t *out);
KvResult KvBnSubMod(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, const uint8_t *m,
                    uint32_t mLen, uint8_t *out);
KvResult KvBnMulMod(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, const uint8_t *m,
                    uint32_t mLen, uint8_t *out);
/* a^e mod m; a must be non-zero, e may be zero. Constant-time in e for odd m. */
KvResult KvBnExpMod(const uint8_t *a, uint32_t aLen, const uint8_t *e, uint32_t eLen, const uint8_t *m,
                    uint32_t mLen, uint8_t *out);
/* a^-1 mod m; 0xE0600003 and nothing written when gcd(a, m) != 1. */
KvResult KvBnInvMod(const uint8_t *a, uint32_t aLen, const uint8_t *m, uint32_t mLen, uint8_t *out);
/* For coprime a and b (both len bytes): x = a^-1 mod b, y = (a*x - 1) / b,
   g = 1, each in len bytes, so that a*x - b*y = 1; returns 0. Otherwise
   returns the plain value 7 and writes nothing. */
KvResult KvBnGCD(const uint8_t *a, const uint8_t *b, uint32_t len, uint8_t *x, uint8_t *y, uint8_t *g);
/* out (max(aLen, bLen) bytes) = a XOR b, both right-aligned. */
KvResult KvBnXor(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *out);
/* 1 when a > b, 0 when equal, 0xFFFFFFFF when a < b; a missing operand
   counts as smaller than a present one. */
KvResult KvBnCmp(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen);
/* 1 when a is NULL, empty or all zero bytes, else 0. */
uint32_t KvBnIsZero(const uint8_t *a, uint32_t aLen);
/* 1 when all len bytes are 0 (also for len 0), else 0. */
uint32_t mrBnIsZero(const uint8_t *a, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
