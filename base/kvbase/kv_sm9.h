/* SM9 identity-based cryptography: system parameters, master and user keys,
   signatures, encryption, key encapsulation and key exchange.

   Points and numbers are fixed-size big-endian byte strings:
     scalar 32 bytes; G1 point x || y (64 bytes); G2 point x1 || x0 || y1 || y0
     (128 bytes, the coefficient of u first); pairing values 384 bytes.
   Identities are NUL-terminated texts hashed with their length, followed by
   the one-byte hid the caller supplies.

   Every function returns one of the small KV_SM9_* status numbers below
   (not a 0xE060xxxx code). The operations work without KvSm9Init; the
   parameters are built once, on first use, and never change. */
#ifndef KVBASE_KV_SM9_H
#define KVBASE_KV_SM9_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_SM9_OK 0u
#define KV_SM9_ERR_MEMORY 1u      /* an allocation failed */
#define KV_SM9_ERR_H_RANGE 2u     /* verification: h outside [1, N-1] */
#define KV_SM9_ERR_VERIFY 3u      /* verification: recomputed h differs */
#define KV_SM9_ERR_MEMBER 4u      /* a pairing value is not in the group of order N */
#define KV_SM9_ERR_PAIRING 5u     /* a pairing computation failed */
#define KV_SM9_ERR_SIGNATURE 6u   /* verification: S is not a valid G1 point */
#define KV_SM9_ERR_P1 7u          /* self-check: P1 not on the curve */
#define KV_SM9_ERR_P2 8u          /* self-check: P2 not on the twist */
#define KV_SM9_ERR_L_ZERO 9u      /* signing: l = r - h is zero mod N */
#define KV_SM9_ERR_MASTER_KEY 10u /* a master public key or verification point is invalid */
#define KV_SM9_ERR_KEYGEN                                                                 \
    11u                          /* key generation impossible (h1 + master key = 0 mod N, \
                                    or a master key that is 0 mod N) */
#define KV_SM9_ERR_USER_KEY 12u  /* a user private key is invalid */
#define KV_SM9_ERR_ZERO_KEY 13u  /* a derived key is all zero bytes */
#define KV_SM9_ERR_MAC 14u       /* decryption: C3 does not match */
#define KV_SM9_ERR_ARGUMENT 15u  /* a length, mode or pointer argument is invalid */
#define KV_SM9_ERR_C1 16u        /* decryption: C1 is not a valid G1 point */
#define KV_SM9_ERR_RANDOM 17u    /* the random pool failed */
#define KV_SM9_ERR_POINT 18u     /* a received point (C, RA, RB) is not a valid G1 point */
#define KV_SM9_ERR_CONFIRM_B 22u /* key exchange, initiator: SB does not match */
#define KV_SM9_ERR_CONFIRM_A 23u /* key exchange, responder: SA does not match */

/* The published curve: prime q, order N, coefficients a (0) and b (5), BN
   parameter t, generators P1 = (P1x, P1y) and P2 (G2 layout). */
extern const unsigned char SM9_q[32];
extern const unsigned char SM9_N[32];
extern const unsigned char SM9_a[32];
extern const unsigned char SM9_b[32];
extern const unsigned char SM9_t[32];
extern const unsigned char SM9_P1x[32];
extern const unsigned char SM9_P1y[32];
extern const unsigned char SM9_P2[128];

/* Self-check of the parameters: KV_SM9_ERR_P1, KV_SM9_ERR_P2 or 0. Optional. */
KvResult KvSm9Init(void);
/* Nothing is shared to free; always 0. */
KvResult KvSm9Release(void);

/* Master keys: a key of 32 zero bytes is replaced by a fresh random key in
   [1, N-1], written back. Ppub-s = [ks]P2 (G2), Ppub-e = [ke]P1 (G1). */
KvResult KvSM9GenMasterSignKey(uint8_t ks[32], uint8_t ppubS[128]);
KvResult KvSM9GenMasterEncKey(uint8_t ke[32], uint8_t ppubE[64]);
/* User keys: dsA = [ks/(H1(ID||hid) + ks)]P1, deB = [ke/(H1(ID||hid) + ke)]P2. */
KvResult KvSM9GenUserSignKey(uint8_t hid, const uint8_t ks[32], const char *id, uint8_t dsA[64]);
KvResult KvSM9GenUserEncKey(uint8_t hid, const uint8_t ke[32], const char *id, uint8_t deB[128]);

/* Signatures (h, S). Outputs are written only on success. */
KvResult KvSM9Sign(const uint8_t ppubS[128], const uint8_t dsA[64], const uint8_t *msg, int32_t msgLen,
                   uint8_t h[32], uint8_t S[64]);
KvResult KvSM9Verify(uint8_t hid, const uint8_t ppubS[128], const char *id, const uint8_t *msg,
                     int32_t msgLen, const uint8_t h[32], const uint8_t S[64]);
/* Verification split into the per-identity point P and the per-message check. */
KvResult KvSM9VerifyPre(uint8_t hid, const uint8_t ppubS[128], const char *id, uint8_t P[128]);
KvResult KvSM9Verify2(const uint8_t ppubS[128], const uint8_t P[128], const uint8_t *msg, int32_t msgLen,
                      const uint8_t h[32], const uint8_t S[64]);

/* Encryption, C = C1 (64) || C3 (32) || C2. Mode 0: stream (C2 as long as the
   message, k1Len unused). Other modes: SM4, ECB or CBC by the cbc flag (iv
   NULL = zero IV), k1Len 16, message length a multiple of 16. C must hold
   96 + C2 length bytes; *cLen receives that length. */
KvResult KvSM9Enc(uint8_t hid, const uint8_t ppubE[64], const char *id, const uint8_t *msg, int32_t msgLen,
                  int32_t mode, int32_t cbc, const uint8_t *iv, int32_t k1Len, int32_t k2Len, uint8_t *C,
                  int32_t *cLen);
/* Decryption: msg must hold cLen - 96 bytes. C3 is checked before anything is
   written; on any failure msg holds zeros and *msgLen is 0. */
KvResult KvSM9Dec(const uint8_t deB[128], const char *id, const uint8_t *C, int32_t cLen, int32_t mode,
                  int32_t cbc, const uint8_t *iv, int32_t k1Len, int32_t k2Len, uint8_t *msg,
                  int32_t *msgLen);

/* Key encapsulation: C (64 bytes, G1) and K (keyLen bytes). */
KvResult KvSM9KeyEncap(uint8_t hid, const uint8_t ppubE[64], const char *id, int32_t keyLen, uint8_t C[64],
                       uint8_t *K);
KvResult KvSM9KeyDecap(const char *id, const uint8_t deB[128], const uint8_t C[64], int32_t keyLen,
                       uint8_t *K);

/* Key exchange in four stateless steps: A1 -> RA; B1(RA) -> RB, SB, g1..g3,
   SKB; A2(RB, SB) -> SKA, SA; B2(SA). A zero rA / rB is replaced by a fresh
   random value, written back. */
KvResult KvSM9KeyExA1(uint8_t hid, const uint8_t ppubE[64], const char *idB, uint8_t rA[32], uint8_t RA[64]);
KvResult KvSM9KeyExB1(uint8_t hid, const uint8_t ppubE[64], const char *idA, const uint8_t RA[64],
                      const char *idB, const uint8_t deB[128], int32_t keyLen, uint8_t rB[32], uint8_t RB[64],
                      uint8_t SB[32], uint8_t g1[384], uint8_t g2[384], uint8_t g3[384], uint8_t *SKB);
KvResult KvSM9KeyExA2(const uint8_t ppubE[64], const char *idA, const uint8_t deA[128], const uint8_t rA[32],
                      const uint8_t RA[64], const char *idB, const uint8_t RB[64], const uint8_t SB[32],
                      int32_t keyLen, uint8_t *SKA, uint8_t SA[32]);
KvResult KvSM9KeyExB2(const char *idA, const char *idB, const uint8_t g1[384], const uint8_t g2[384],
                      const uint8_t g3[384], const uint8_t RA[64], const uint8_t RB[64],
                      const uint8_t SA[32]);

#ifdef __cplusplus
}
#endif

#endif
