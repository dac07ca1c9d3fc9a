// What the control operations share: finding a token by serial number and a
// key pair by its certificate's DN or public key, the DN normalisation, the
// key-pair parameter table and the last generated key.
#pragma once

#include "KvStdCtrlCAPI.h"

#include <stdint.h>

// Key specs of a container's two key pairs.
#define KV_CTRL_SPEC_EXCHANGE 1u
#define KV_CTRL_SPEC_SIGN 2u

// ---- Token and key-pair selection ------------------------------------------------

// The first present token (in slot list order) whose serial equals the text.
KvResult CtrlFindSlotBySn(const char *szSn, uint32_t *pu4Slot);

// A match function: 0 when the key pair (container handle, key spec) is the
// one sought; anything else only means no match.
typedef KvResult (*PFN_CtrlKeyPairMatch)(uint32_t u4Cnt, uint32_t u4KeySpec, void *pContext);

// Visits the present tokens in slot order, their containers in list order and
// key spec 2 before 1 until the match function answers 0. Out pointers may be
// NULL. 0xE0600008 when nothing matched.
KvResult CtrlKeyPairTraverse(PFN_CtrlKeyPairMatch match, void *pContext, uint32_t *pu4Slot, uint32_t *pu4Cnt,
                             uint32_t *pu4KeySpec);

// The subject DN text of the key pair's certificate, under the caller-buffer
// convention (size counts the terminator).
KvResult CtrlGetKeyPairDn(uint32_t u4Cnt, uint32_t u4KeySpec, char *szDn, uint32_t *pu4Size);

// 0 when the key pair's certificate subject matches the DN.
KvResult CtrlKeyPairCmpDn(uint32_t u4Cnt, uint32_t u4KeySpec, const char *szDn);
// 0 when the key pair's public key equals the record.
KvResult CtrlKeyPairCmpPubKey(uint32_t u4Cnt, uint32_t u4KeySpec, const BlkAsymKeyTag *pKey);
// 0 when the public parts of the two records are equal, else 0xE0600008.
KvResult KvAsymPublicPkeyCmp(const BlkAsymKeyTag *pTokenKey, const BlkAsymKeyTag *pOther);

// The collecting function of KvCtrlListCert: appends the key pair's subject
// DN with its terminator to the byte array (BlkArrayTag *) and never matches.
KvResult CtrlDnTraverse(uint32_t u4Cnt, uint32_t u4KeySpec, void *pArray);

// ---- DN texts ---------------------------------------------------------------------

// 0xE0600007 for a NULL DN, one of KV_CTRL_DN_SIZE bytes or more, or one of
// more than KV_CTRL_DN_MAX_PARTS parts; checked before any token command.
KvResult CtrlCheckDn(const char *szDn);

// Normalises a DN in place: no spaces around "=", no "OID." or "oid.", the
// comma-separated parts sorted in descending byte order. Never lengthens it.
void FormatDn(char *szDn);

// 0 when every part of the normalised given DN is a whole part of the
// normalised certificate DN, else 0xE0600008 (0xE0600007 for a text that
// does not fit a DN buffer).
KvResult CtrlDnMatch(const char *szGivenDn, const char *szCertDn);

// The DN of the encryption certificate: " enc" inserted after the value of
// the first CN attribute, or appended when there is none. Needs room for the
// DN, KV_CTRL_ENC_DN_EXTRA more bytes and the terminator.
#define KV_CTRL_ENC_DN_EXTRA 4u
KvResult CtrlEncCertDn(const char *szDn, char *szOut, uint32_t u4Size);

// ---- Key-pair parameters and the last generated key ---------------------------------

struct BlkKeyPairParamTag {
    uint32_t u4CertType;
    uint32_t u4Alg; // 1 RSA, 2 SM2
    uint32_t u4Bits;
    uint32_t u4KeySpec;
    uint32_t u4Double; // a signature certificate plus an issuer-made encryption key pair
};
#define KV_CTRL_KEY_PAIR_PARAM_COUNT 6u
extern const BlkKeyPairParamTag pblkKeyPairParams[KV_CTRL_KEY_PAIR_PARAM_COUNT];
// True for the double-certificate types 3, 4 and 5 (the service's conversions).
bool IsDoubleCert(uint32_t u4CertType);
// The table row of a certificate type, or NULL.
const BlkKeyPairParamTag *CtrlFindKeyPairParam(uint32_t u4CertType);

// Set by every successful key generation, used when signing without a DN;
// kept for the life of the process.
extern uint32_t s_u4SlotIdGenKey;
extern uint32_t s_u4CntIdGenKey;
extern uint32_t s_u4KeySpecGenKey;

// ---- Key-pair envelopes ------------------------------------------------------------

// Container deletion masks of the Slot API.
#define KV_CTRL_DELETE_SIGN_CERT 0x12u
#define KV_CTRL_DELETE_EXCHANGE_CERT 0x11u
#define KV_CTRL_DELETE_CONTAINER 0x33u

// Room the caller gives KvGMEnvelopData for the encrypted session key.
#define KV_CTRL_ENV_SESSION_KEY_ROOM 256u

// Envelopes a key pair to a recipient public key as an issuer sends it: a
// random session key of the symmetric algorithm encrypted to the recipient
// (RSA: PKCS#1 type 2 and the raw public operation; SM2: C1 C3 C2) and the
// private key encrypted in ECB mode under it (RSA: the padded DER
// RSAPrivateKey; SM2: the private value, then X and Y in clear). The
// encrypted private key is allocated; the caller frees it with KvMemFree.
KvResult KvGMEnvelopData(const BlkAsymKeyTag *pRecipient, uint32_t u4Symm, const BlkAsymKeyTag *pKeyPair,
                         uint8_t *pu1EncSessionKey, uint32_t *pu4EncSessionKeyLen, uint8_t **ppu1EncPriKey,
                         uint32_t *pu4EncPriKeyLen);
