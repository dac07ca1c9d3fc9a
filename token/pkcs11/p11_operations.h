// The operation layer of the provider: the seven operation contexts of a
// session, the stage record the mechanism families work on, their operation
// tables, and the token-key operations they call. Included by kvpkcs11.h.
#pragma once

#include "cryptoki.h"

#include <stdint.h>

// Codes and mechanisms of the operations that cryptoki.h does not name.
#ifndef CKR_DATA_INVALID
#define CKR_DATA_INVALID 0x20ul
#endif
#ifndef CKR_ENCRYPTED_DATA_INVALID
#define CKR_ENCRYPTED_DATA_INVALID 0x40ul
#endif
#ifndef CKR_ENCRYPTED_DATA_LEN_RANGE
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x41ul
#endif
#ifndef CKR_KEY_SIZE_RANGE
#define CKR_KEY_SIZE_RANGE 0x62ul
#endif
#ifndef CKR_KEY_INDIGESTIBLE
#define CKR_KEY_INDIGESTIBLE 0x67ul
#endif
#ifndef CKR_KEY_FUNCTION_NOT_PERMITTED
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x68ul
#endif
#ifndef CKR_MECHANISM_PARAM_INVALID
#define CKR_MECHANISM_PARAM_INVALID 0x71ul
#endif
#ifndef CKR_WRAPPING_KEY_HANDLE_INVALID
#define CKR_WRAPPING_KEY_HANDLE_INVALID 0x113ul
#endif
#ifndef CKR_UNWRAPPING_KEY_HANDLE_INVALID
#define CKR_UNWRAPPING_KEY_HANDLE_INVALID 0xF0ul
#endif
#ifndef CKR_SIGNATURE_LEN_RANGE
#define CKR_SIGNATURE_LEN_RANGE 0xC1ul
#endif
#ifndef CKM_RSA_PKCS
#define CKM_RSA_PKCS 0x1ul
#endif
#ifndef CKM_RSA_X_509
#define CKM_RSA_X_509 0x3ul
#endif
#ifndef CKM_MD2_RSA_PKCS
#define CKM_MD2_RSA_PKCS 0x4ul
#endif
#ifndef CKM_MD5_RSA_PKCS
#define CKM_MD5_RSA_PKCS 0x5ul
#endif
#ifndef CKM_SHA1_RSA_PKCS
#define CKM_SHA1_RSA_PKCS 0x6ul
#endif
#ifndef CKM_SHA256_RSA_PKCS
#define CKM_SHA256_RSA_PKCS 0x40ul
#endif
#ifndef CKM_SHA384_RSA_PKCS
#define CKM_SHA384_RSA_PKCS 0x41ul
#endif
#ifndef CKM_SHA512_RSA_PKCS
#define CKM_SHA512_RSA_PKCS 0x42ul
#endif
#ifndef CKM_DES_ECB
#define CKM_DES_ECB 0x121ul
#endif
#ifndef CKM_DES_CBC
#define CKM_DES_CBC 0x122ul
#endif
#ifndef CKM_DES_CBC_PAD
#define CKM_DES_CBC_PAD 0x125ul
#endif
#ifndef CKM_DES3_ECB
#define CKM_DES3_ECB 0x132ul
#endif
#ifndef CKM_DES3_CBC
#define CKM_DES3_CBC 0x133ul
#endif
#ifndef CKM_DES3_CBC_PAD
#define CKM_DES3_CBC_PAD 0x136ul
#endif
#ifndef CKM_CDMF_ECB
#define CKM_CDMF_ECB 0x141ul
#endif
#ifndef CKM_CDMF_CBC
#define CKM_CDMF_CBC 0x142ul
#endif
#ifndef CKM_CDMF_CBC_PAD
#define CKM_CDMF_CBC_PAD 0x145ul
#endif
#ifndef CKM_MD2
#define CKM_MD2 0x200ul
#endif
#ifndef CKM_MD5
#define CKM_MD5 0x210ul
#endif
#ifndef CKM_MD5_HMAC
#define CKM_MD5_HMAC 0x211ul
#endif
#ifndef CKM_SHA_1
#define CKM_SHA_1 0x220ul
#endif
#ifndef CKM_SHA_1_HMAC
#define CKM_SHA_1_HMAC 0x221ul
#endif
#ifndef CKM_SHA256
#define CKM_SHA256 0x250ul
#endif
#ifndef CKM_SHA384
#define CKM_SHA384 0x260ul
#endif
#ifndef CKM_SHA512
#define CKM_SHA512 0x270ul
#endif
#ifndef CKM_SSL3_MD5_MAC
#define CKM_SSL3_MD5_MAC 0x380ul
#endif
#ifndef CKM_SSL3_SHA1_MAC
#define CKM_SSL3_SHA1_MAC 0x381ul
#endif
#ifndef CKM_AES_ECB
#define CKM_AES_ECB 0x1081ul
#endif
#ifndef CKM_AES_CBC
#define CKM_AES_CBC 0x1082ul
#endif
#ifndef CKM_AES_CBC_PAD
#define CKM_AES_CBC_PAD 0x1085ul
#endif

struct BlkHashCtxTag;
struct BlkHmacCtxTag;
struct P11Session;
struct P11Object;

// Operation kinds (the code passed to p11_op_init and p11_op_end).
#define P11_OP_ENCRYPT 1u
#define P11_OP_DECRYPT 2u
#define P11_OP_SIGN 5u
#define P11_OP_VERIFY 6u
#define P11_OP_DIGEST 13u

// Stages of the state check.
#define P11_STAGE_INIT 1u
#define P11_STAGE_ONESHOT 2u
#define P11_STAGE_UPDATE 3u
#define P11_STAGE_FINAL 4u
#define P11_STAGE_RECOVER 5u

// Pseudo hash mechanisms of the signature families.
#define P11_HASH_MD5_SHA1 0x80770001ul
#define P11_HASH_RAW_BLOCK 0x80000014ul

// The longest mechanism parameter a block cipher takes (its IV field).
#define P11_MAX_IV 64u

struct P11DigestContext {
    CK_MECHANISM_TYPE mechanism;
    uint8_t *param;
    CK_ULONG paramLen;
    uint8_t multiPart;
    uint8_t active;
    CK_ULONG digestLen;
    BlkHashCtxTag *hash;
};

struct P11CipherContext {
    CK_OBJECT_HANDLE key;
    CK_MECHANISM_TYPE mechanism;
    uint8_t *param; // CBC: the chaining IV, renewed by every update
    CK_ULONG paramLen;
    uint8_t *sm2Carry; // SM2: everything the updates gave, for the final
    CK_ULONG sm2CarryLen;
    uint8_t multiPart;
    uint8_t active;
    uint8_t carry[P11_MAX_IV]; // held-back bytes of an incomplete block
    CK_ULONG carryLen;
};

struct P11SignContext {
    BlkHmacCtxTag *hmac; // HMAC mechanisms
    CK_ULONG macLen;
    P11DigestContext ssl3; // the inner digest of the SSL3 MACs
    uint32_t hashSession;  // the token's hash object; 0 while none
    CK_OBJECT_HANDLE key;
    CK_MECHANISM_TYPE mechanism;
    uint8_t *param;
    CK_ULONG paramLen;
    uint8_t multiPart;
    uint8_t active;
};

// The contexts of one session, in the order encrypt, decrypt, digest, sign,
// verify, sign-recover, verify-recover.
struct P11Operations {
    P11CipherContext encrypt;
    P11CipherContext decrypt;
    P11DigestContext digest;
    P11SignContext sign;
    P11SignContext verify;
    P11SignContext signRecover;
    P11SignContext verifyRecover;
};

// One stage of an operation as the family entries see it.
struct P11Stage {
    CK_ULONG slot; // device slot
    P11Session *session;
    uint32_t kind;
    P11CipherContext *cipher; // kinds 1 and 2
    P11SignContext *sign;     // kinds 5 and 6
    P11Object *key;
    CK_MECHANISM_TYPE mechanism;
    const uint8_t *in;
    CK_ULONG inLen;
    uint8_t *out;
    CK_ULONG *outLen;
    const uint8_t *signature; // verify stages
    CK_ULONG signatureLen;
    const CK_MECHANISM *init; // the caller's mechanism at init
};
typedef CK_RV (*P11StageFn)(P11Stage *stage);

// The operation table of a mechanism family: an informational capability
// mask and fifteen entries (NULL when the family has no such stage).
struct P11MechOps {
    uint64_t mask;
    P11StageFn check;
    P11StageFn encrypt, encryptUpdate, encryptFinal;
    P11StageFn decrypt, decryptUpdate, decryptFinal;
    P11StageFn sign, signUpdate, signFinal;
    P11StageFn verify, verifyUpdate, verifyFinal;
    P11StageFn signRecover, verifyRecover;
};
extern const P11MechOps g_p11BlockCipherOps;
extern const P11MechOps g_p11RsaOps;
extern const P11MechOps g_p11Sm2Ops;
extern const P11MechOps g_p11HmacOps;
extern const P11MechOps g_p11Ssl3MacOps;

// The digest table.
struct P11DigestOps {
    CK_RV (*init)(P11DigestContext *context, CK_MECHANISM_TYPE mechanism);
    CK_RV(*digest)
    (P11DigestContext *context, const uint8_t *in, CK_ULONG inLen, uint8_t *out, CK_ULONG *outLen);
    CK_RV (*update)(P11DigestContext *context, const uint8_t *in, CK_ULONG inLen);
    CK_RV (*final)(P11DigestContext *context, uint8_t *out, CK_ULONG *outLen);
};
extern const P11DigestOps g_p11DigestOps;
// Hash id and digest length of a digest mechanism; false for others.
bool p11_digest_mechanism(CK_MECHANISM_TYPE mechanism, uint32_t *hashId, CK_ULONG *length);
void p11_digest_release(P11DigestContext *context);

// ---- Engine ---------------------------------------------------------------------------
CK_RV p11_mech_supported(CK_MECHANISM_TYPE mechanism);
CK_RV p11_state_check(uint32_t stage, uint32_t kind, uint8_t active, uint8_t multiPart);
// The family of a mechanism, or NULL.
const P11MechOps *p11_mech_family(CK_MECHANISM_TYPE mechanism);
// forWrap: the encryption inside C_WrapKey, which CKA_WRAP governs instead
// of CKA_ENCRYPT.
CK_RV p11_op_init(CK_ULONG slot, P11Session *session, void *context, CK_OBJECT_HANDLE key,
                  const CK_MECHANISM *mechanism, uint32_t recover, uint32_t kind, bool forWrap = false);
void p11_op_end(void *context, uint32_t kind);
// Ends every operation of a session (the session closes).
void p11_session_ops_end(P11Session *session);
// Forgets the token's hash objects of a session's operations without
// releasing them (a child after fork: they are its parent's).
void p11_session_ops_forget(P11Session *session);
bool p11_session_ops_active(const P11Session *session);
// Runs one stage: state check, key fetch, family entry. entry is the
// place of the entry in P11MechOps (2-15).
CK_RV p11_op_stage(P11Stage *stage, void *context, uint32_t stateStage, uint32_t entry);
CK_RV p11_digest_stage(P11DigestContext *context, uint32_t stateStage, const uint8_t *in, CK_ULONG inLen,
                       uint8_t *out, CK_ULONG *outLen);
// The output-length rule: CKR_OK with the length stored for a null output,
// CKR_BUFFER_TOO_SMALL for a short one, else 0 with the caller to write.
// Returns true when the caller must stop with *rv.
bool p11_length_rule(uint8_t *out, CK_ULONG *outLen, CK_ULONG needed, CK_RV *rv);

// ---- Families ------------------------------------------------------------------------
// A number attribute of an object; false when absent or malformed.
bool p11_attr_ulong(const P11Object *object, CK_ATTRIBUTE_TYPE type, CK_ULONG *value);
// The modulus length of an RSA key object (CKA_MODULUS, else CKA_MODULUS_BITS / 8, else 0).
CK_ULONG p11_rsa_modulus_length(const P11Object *key);
// The RSA and SM2 key checks of the families (entry 1).
CK_RV p11_rsa_check(P11Stage *stage);
CK_RV p11_sm2_check(P11Stage *stage);
// The SSL3 MAC check at signature start; starts the inner digest.
CK_RV p11_ssl3_check(P11Stage *stage);
// DigestInfo recognition: the digest mechanism and the bare digest.
bool p11_find_digest_info(const uint8_t *data, CK_ULONG length, CK_MECHANISM_TYPE *mechanism, uint8_t *digest,
                          CK_ULONG *digestLen);
// PKCS#5 padding of length bytes to a multiple of n.
CK_RV p11_pkcs5_pad(const uint8_t *in, CK_ULONG length, CK_ULONG n, uint8_t *out, CK_ULONG *outLen);
// A PKCS#1 v1.5 block of type 1 (FF filler) or 2 (random non-zero filler)
// of k bytes around length bytes, which may be none; CKR_DATA_LEN_RANGE
// when they do not fit beside eight filler bytes.
CK_RV p11_pkcs1_pad(uint8_t type, const uint8_t *in, CK_ULONG length, CK_ULONG k, uint8_t *block);
// Host RSA public operation with a key object's modulus and exponent.
CK_RV p11_rsa_public(const P11Object *key, const uint8_t *in, uint8_t *out, CK_ULONG *k);
// Stage entries shared by the tables.
CK_RV p11_rsa_encrypt(P11Stage *stage);
CK_RV p11_rsa_decrypt(P11Stage *stage);
CK_RV p11_no_multipart(P11Stage *stage);
CK_RV p11_refuse(P11Stage *stage);
CK_RV p11_sm2_encrypt(P11Stage *stage);
CK_RV p11_sm2_encrypt_update(P11Stage *stage);
CK_RV p11_sm2_encrypt_final(P11Stage *stage);
CK_RV p11_sm2_decrypt(P11Stage *stage);
CK_RV p11_sm2_decrypt_update(P11Stage *stage);
CK_RV p11_sm2_decrypt_final(P11Stage *stage);

// ---- Token keys ------------------------------------------------------------------------
// Symmetric family codes of the cipher call.
#define P11_SYMM_DES_FAMILY 16u
#define P11_SYMM_VC16 17u
#define P11_SYMM_VC32 18u
#define P11_SYMM_AES_FAMILY 19u
#define P11_SYMM_MODE_CBC 2u

CK_RV p11_mech_to_hash_alg(CK_MECHANISM_TYPE mechanism, uint32_t *hashId);
CK_RV token_hash_init(CK_ULONG slot, CK_MECHANISM_TYPE mechanism, uint32_t *hash);
CK_RV token_hash_update(uint32_t hash, const uint8_t *data, CK_ULONG length);
CK_RV token_hash_final(uint32_t hash, uint8_t *digest, CK_ULONG *length);
CK_RV token_hash_set_value(uint32_t hash, const uint8_t *value);
void token_hash_release(uint32_t hash);
// Application, container and key spec of a container object; for a use of
// its private key, the container must still be the one the handle was
// given for (CKR_KEY_HANDLE_INVALID otherwise).
CK_RV resolve_container_object(CK_ULONG slot, CK_OBJECT_HANDLE handle, bool privateUse, uint32_t *app,
                               uint32_t *cnt, uint32_t *keySpec);
CK_RV token_sign(CK_MECHANISM_TYPE mechanism, CK_ULONG slot, CK_OBJECT_HANDLE key, uint32_t hash,
                 uint8_t *signature, CK_ULONG *length);
CK_RV token_verify(CK_ULONG slot, CK_OBJECT_HANDLE key, uint32_t hash, const uint8_t *signature,
                   CK_ULONG length);
CK_RV token_decrypt(CK_ULONG slot, CK_OBJECT_HANDLE key, uint8_t *out, CK_ULONG *outLen, const uint8_t *in,
                    CK_ULONG inLen, uint32_t mode);
CK_RV token_encrypt(CK_ULONG slot, CK_OBJECT_HANDLE key, uint8_t *out, CK_ULONG *outLen, const uint8_t *in,
                    CK_ULONG inLen, uint32_t mode);
CK_RV token_symm_encrypt(CK_ULONG slot, uint32_t family, uint32_t mode, const uint8_t *key, CK_ULONG keyLen,
                         const uint8_t *iv, CK_ULONG ivLen, uint8_t *out, CK_ULONG *outLen, const uint8_t *in,
                         CK_ULONG inLen);
CK_RV token_symm_decrypt(CK_ULONG slot, uint32_t family, uint32_t mode, const uint8_t *key, CK_ULONG keyLen,
                         const uint8_t *iv, CK_ULONG ivLen, uint8_t *out, CK_ULONG *outLen, const uint8_t *in,
                         CK_ULONG inLen);
