// The type-2 token driver's command layer and its host caches: every command
// of the type-2 card as one function (built in a bounded buffer, sent on the
// plain or the secure path, its answer checked before anything is copied),
// the device information kept as slot property 256, the hook block the
// driver reaches its variable steps through, and the records of the shared
// directory cache.
#pragma once

#include "kvbase.h"
#include "skf/skf_convert.h"
#include "transport/devslot.h"

#include <stddef.h>
#include <stdint.h>
#include <initializer_list>

// ---- Status codes ---------------------------------------------------------
#define KV_T2_ERR_PARAM 0xE0602000u       // bad argument; nothing was sent
#define KV_T2_ERR_ANSWER 0xE0602001u      // the card's answer has the wrong shape
#define KV_T2_ERR_OUT_SMALL 0xE0602002u   // output too small (needed length stored)
#define KV_T2_ERR_UNSUPPORTED 0xE0603001u // size value or form the card does not have
#define KV_T2_ERR_NO_MAPPING 0xE0603002u
#define KV_T2_ERR_OTHER_SLOT 0xE0603003u
#define KV_T2_ERR_ARG 0xE0603004u
#define KV_T2_ERR_BAD_HANDLE 0xE0603005u
#define KV_T2_ERR_SIG_SMALL 0xE060300Cu   // signature buffer too small (needed length stored)
#define KV_T2_ERR_NO_FP_VALUE 0xE060300Du // no valid cached fingerprint value
#define KV_T2_ERR_KEYOBJ_SHORT 0xE0603102u
#define KV_T2_ERR_NOT_OPEN 0xE0603107u
#define KV_T2_ERR_TABLE_FULL 0xE0603108u
#define KV_T2_ERR_NO_KEY 0xE060310Au
#define KV_T2_ERR_FP_BLOCKED 0xE06163C0u
#define KV_T2_ERR_IMPORT_ANSWER 0x0A000001u

#define KV_T2_BUFFER_SIZE 4096u // every command and every answer fits this
#define KV_T2_NAME_MAX 64u      // application, container and file names
#define KV_T2_LABEL_MAX 32u

// Slot properties of the driver.
#define KV_T2_PROP_DEVINFO 256u
#define KV_T2_PROP_ATTR 259u
#define KV_T2_PROP_CONTEXT 261u

// ---- Hook block -----------------------------------------------------------
// The driver's optional steps; a caller that finds an entry empty answers
// KV_ERR_INVALID_DATA. Entry 1 sends one APDU through the secure channel,
// entry 2 gives the serial-number text.
typedef KvResult (*PFN_Type2HookTransmit)(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *resp,
                                          uint32_t *ioRespLen);
typedef KvResult (*PFN_Type2HookReadDevInfo)(uint32_t slot, uint8_t *buf, uint32_t *ioLen);
typedef KvResult (*PFN_Type2HookGetData)(uint32_t slot, uint32_t random, uint8_t *buf, uint32_t len);
typedef KvResult (*PFN_Type2HookCopyPin)(uint32_t slot, const uint8_t *pin, uint32_t len, uint8_t *buf,
                                         uint32_t *ioLen);
typedef KvResult (*PFN_Type2HookBuildVerifyPin)(uint32_t slot, uint32_t app, uint32_t pinType,
                                                const uint8_t *pin, uint32_t len, uint8_t *cmd,
                                                uint32_t *cmdLen);
typedef KvResult (*PFN_Type2HookBuildChangePin)(uint32_t slot, uint32_t app, uint32_t pinType,
                                                const uint8_t *oldPin, uint32_t oldLen, const uint8_t *newPin,
                                                uint32_t newLen, uint8_t *cmd, uint32_t *cmdLen);
typedef KvResult (*PFN_Type2HookInitToken)(uint32_t slot, struct BlkInitTokenParamTag *param);
typedef KvResult (*PFN_Type2HookUiTrailer)(uint32_t slot, uint32_t app, uint32_t kind, uint8_t *trailer,
                                           uint32_t *ioLen);
typedef KvResult (*PFN_Type2HookGetDrvVersion)(uint32_t slot, const char *app, uint32_t *word1,
                                               uint32_t *word2);
typedef KvResult (*PFN_Type2HookGetProfileParam)(uint32_t slot, uint32_t selector, uint32_t *word1,
                                                 uint32_t *word2);
typedef KvResult (*PFN_Type2HookPrepareConfirm)(uint32_t slot, uint32_t value, void *request);
typedef KvResult (*PFN_Type2HookDefaultApp)(uint32_t slot, uint8_t *description);

struct BlkType2HookTag {
    uint64_t u8Size; // sizeof(BlkType2HookTag)
    PFN_Type2HookTransmit Type2HookTransmit;
    PFN_Type2HookReadDevInfo Type2HookReadDevInfo;
    PFN_Type2HookGetData Type2HookGetData;
    PFN_Type2HookCopyPin Type2HookCopyPin;
    PFN_Type2HookBuildVerifyPin Type2HookBuildVerifyPin;
    PFN_Type2HookBuildChangePin Type2HookBuildChangePin;
    PFN_Type2HookInitToken Type2HookInitToken;
    PFN_Type2HookUiTrailer Type2HookUiTrailer;
    PFN_Type2HookGetDrvVersion Type2HookGetDrvVersion;
    PFN_Type2HookGetProfileParam Type2HookGetProfileParam;
    PFN_Type2HookPrepareConfirm Type2HookPrepareConfirm;
    PFN_Type2HookDefaultApp Type2HookDefaultApp;
};
static_assert(sizeof(BlkType2HookTag) == 0x68, "type-2 hook block size");

// Puts the block the driver uses in place (NULL: none, every entry empty);
// until then the driver uses g_blkType2Hook, the block this system installs.
void Type2HookInstall(const BlkType2HookTag *block);
const BlkType2HookTag *Type2HookBlock(void);

// Entry 3 of the product hook block: fills the 127 places of a type-2
// operation table.
struct BlkDrvFunTag;
KvResult HookGetType2DrvFunList(BlkDrvFunTag *table);

// ---- Framing --------------------------------------------------------------
// Both senders take (slot, application id, container id, command, length,
// answer or NULL, in/out answer length); the two ids are not used. A card
// status other than 9000 comes back as 0xE0610000 plus the status word.
KvResult Type2SendSecure(uint32_t slot, uint32_t app, uint32_t cnt, const uint8_t *cmd, uint32_t len,
                         uint8_t *answer, uint32_t *ioAnswerLen);
KvResult Type2SendPlain(uint32_t slot, uint32_t app, uint32_t cnt, const uint8_t *cmd, uint32_t len,
                        uint8_t *answer, uint32_t *ioAnswerLen);

// Card symmetric id of a host algorithm (KV_SYMM_*) and a mode; 0 when unmapped.
uint32_t Type2MapCipherId(uint32_t symmAlg, uint32_t mode);
// One-byte hash code of a hash id (KV_HASH_*); 0xFF when unmapped.
uint8_t Type2HashCode(uint32_t hashAlg);
// Device-authentication code (P2) of a host algorithm for a device version byte.
KvResult Type2DevAuthCode(uint32_t symmAlg, uint8_t versionByte, uint8_t *code);

// ---- Device information ---------------------------------------------------
// As the card answers it, with the integers at 200-232 converted to host order.
#pragma pack(push, 1)
struct Type2DevInfo {
    uint8_t version[4];
    char manufacturer[64];
    char issuer[64];
    char label[32];
    char serial[32];
    uint8_t versionA; // the device version byte
    uint8_t versionB;
    uint8_t versionC;
    uint8_t versionD;
    uint32_t symmCaps;
    uint32_t asymCaps;
    uint32_t hashCaps;
    uint32_t devAuthAlg;
    uint32_t totalSpace;
    uint32_t freeSpace;
    uint16_t maxAnswer; // largest answer of one exchange
    uint16_t pinEntryCode;
    uint16_t value228;
    uint8_t byte230;
    uint8_t byte231;
    uint16_t value232;
    uint8_t reserved[54];
};
#pragma pack(pop)
static_assert(sizeof(Type2DevInfo) == 288, "device information size");
static_assert(offsetof(Type2DevInfo, versionA) == 196, "device information layout");
static_assert(offsetof(Type2DevInfo, symmCaps) == 200, "device information layout");
static_assert(offsetof(Type2DevInfo, maxAnswer) == 224, "device information layout");
static_assert(offsetof(Type2DevInfo, value232) == 232, "device information layout");

// The cached copy of the slot (property 256), read from the card once.
KvResult Type2GetDevInfo(uint32_t slot, Type2DevInfo **out);
KvResult Type2CopyDevInfo(uint32_t slot, Type2DevInfo *out);
// Whether the cached copy was read from the card within the calling
// thread's present claim of the token (DevSlotClaimNumber).
bool Type2DevInfoReadInClaim(uint32_t slot);

// ---- Records exchanged with the callers -----------------------------------
#pragma pack(push, 1)
struct Type2OpenRecord { // the open-application answer in host order
    uint32_t word0;
    uint8_t byte4;
    uint8_t byte5;
    uint16_t value6;
    uint16_t appId;
    uint32_t longAnswer; // 1 when the answer was longer than 10 bytes
    uint32_t byte11;
};
struct Type2CntInfo { // the container-information answer in host order
    uint8_t byte0;
    uint32_t signKey;
    uint32_t exchKey;
    uint8_t signCert;
    uint8_t exchCert;
    uint32_t extra1;
    uint32_t extra2;
};
struct Type2FileInfo {
    char name[32];
    uint32_t size;
    uint32_t readRights;
    uint32_t writeRights;
};
#pragma pack(pop)
static_assert(sizeof(Type2OpenRecord) == 18, "open record size");
static_assert(sizeof(Type2CntInfo) == 19, "container record size");
static_assert(sizeof(Type2FileInfo) == 44, "file record size");

struct Type2PinInfo {
    uint32_t maxRetries;
    uint32_t remaining;
    uint32_t defaultPin;
};

// The 80-byte application description; integers in host order (sent big-endian).
#pragma pack(push, 1)
struct Type2AppDesc {
    char name[32];
    uint8_t soPin[16];
    uint32_t soRetries;
    uint8_t userPin[16];
    uint32_t userRetries;
    uint32_t createRights;
    uint8_t byteA;
    uint8_t byteB;
    uint16_t valueC;
};
#pragma pack(pop)
static_assert(sizeof(Type2AppDesc) == 80, "application description size");

// Session keys travel at most this long; the ECC cipher record holds one.
#define KV_T2_SKEY_MAX 64u
#define KV_T2_ECC_CIPHER_HEAD 164u
struct Type2EccCipher { // X and Y right-aligned in their 64-byte fields
    uint8_t x[64];
    uint8_t y[64];
    uint8_t hash[32];
    uint32_t cipherLen;
    uint8_t cipher[KV_T2_SKEY_MAX];
};
static_assert(offsetof(Type2EccCipher, cipher) == KV_T2_ECC_CIPHER_HEAD, "cipher record layout");

// The SM2 envelope: the key pair's public key and the wrapped symmetric key as
// GM/T 0016 blobs (SkfKeyToBlob, SkfEccCipherToBlob), room for a session key.
struct Type2EnvelopedKey {
    uint32_t version;
    uint32_t symmAlg;
    uint32_t bits;
    uint8_t encPrivKey[64];
    SkfEccPublicBlob pub;
    union {
        SkfEccCipherBlob blob;
        uint8_t room[KV_T2_ECC_CIPHER_HEAD + KV_T2_SKEY_MAX];
    } wrapped;
};

struct Type2CipherParam {
    uint32_t symmAlg;
    uint32_t mode;
    uint32_t ivLen;
    uint8_t iv[64];
    uint32_t padding; // 0 or 1
};

// The parameter record of the host-side data verification (DrvVerifySignData):
// the data with its hash id, a chaining state to continue from, and for SM2
// keys the signer's id whose Z value is hashed first when useZ is 1.
#define KV_T2_USER_ID_MAX 64u
struct Type2VerifyDataParam {
    uint32_t hashAlg;
    const uint8_t *data;
    uint32_t len;
    const uint8_t *midState; // NULL: the hash starts afresh
    uint32_t midCount;       // bytes the chaining state covers
    uint32_t useZ;
    uint8_t userId[KV_T2_USER_ID_MAX];
    uint32_t userIdLen;
};

// ---- Device, authentication and PIN-information commands ------------------
KvResult Type2CmdSetLabel(uint32_t slot, const char *label, uint32_t len);
KvResult Type2CmdDevAuth(uint32_t slot, uint32_t symmAlg, const uint8_t *value, uint32_t len);
KvResult Type2CmdChangeDevAuthKey(uint32_t slot, uint32_t symmAlg, const uint8_t *key, uint32_t len);
// PIN type 1 user, 2 SO.
KvResult Type2CmdGetPinInfo(uint32_t slot, uint16_t app, uint32_t pinType, Type2PinInfo *out);
KvResult Type2CmdGetDevKeyInfo(uint32_t slot, uint32_t value, Type2PinInfo *out);
KvResult Type2CmdClearSecureState(uint32_t slot, uint16_t app);
// secure 1: the secure path, else plain.
KvResult Type2GetRandom(uint32_t slot, uint32_t secure, uint8_t *buf, uint32_t count);
KvResult Type2CmdSetMediaId(uint32_t slot, const uint8_t *id, uint32_t len);
KvResult Type2CmdWriteExtData(uint32_t slot, const uint8_t *data, uint32_t len);
KvResult Type2CmdClearExtData(uint32_t slot);
// The C0 value by the caller-buffer convention; the 64 bytes of the C1 part to extra.
KvResult Type2CmdGetRemoteAuth(uint32_t slot, uint16_t app, const uint8_t *value, uint32_t len, uint8_t *out,
                               uint32_t *ioOutLen, uint8_t extra[64]);
KvResult Type2CmdRemoteUnblock(uint32_t slot, uint16_t app, uint32_t hashAlg, const uint8_t *value1,
                               uint32_t len1, const uint8_t *value2, uint32_t len2);
KvResult Type2CmdReset(uint32_t slot, uint8_t *out, uint32_t *ioLen);
KvResult Type2ReadVidPid(uint32_t slot, uint16_t *vid, uint16_t *pid);

// ---- Application and file commands ----------------------------------------
KvResult Type2CmdCreateApp(uint32_t slot, const Type2AppDesc *desc);
KvResult Type2CmdCreateAppEx(uint32_t slot, const Type2AppDesc *desc, uint32_t valueA, uint32_t valueB);
KvResult Type2CmdEnumApps(uint32_t slot, char *names, uint32_t *ioLen);
KvResult Type2CmdDeleteApp(uint32_t slot, const char *name);
KvResult Type2CmdOpenApp(uint32_t slot, const char *name, Type2OpenRecord *out);
KvResult Type2CmdCloseApp(uint32_t slot, uint16_t app);
// longNames: the application's open answer was longer than 10 bytes.
KvResult Type2CmdCreateFile(uint32_t slot, uint16_t app, uint32_t longNames, const char *name, uint32_t size,
                            uint32_t readRights, uint32_t writeRights);
KvResult Type2CmdDeleteFile(uint32_t slot, uint16_t app, const char *name);
KvResult Type2CmdEnumFiles(uint32_t slot, uint16_t app, char *names, uint32_t *ioLen);
KvResult Type2CmdGetFileInfo(uint32_t slot, uint16_t app, const char *name, Type2FileInfo *out);
KvResult Type2CmdReadFile(uint32_t slot, uint16_t app, const char *name, uint32_t offset, uint16_t len,
                          uint8_t *out, uint32_t *ioLen);
// As Type2CmdReadFile, the answer landing in out without a copy: out has room
// for any answer (KV_T2_BUFFER_SIZE bytes); *got the bytes read. A failed read
// leaves those KV_T2_BUFFER_SIZE bytes zero.
KvResult Type2CmdReadFileInPlace(uint32_t slot, uint16_t app, const char *name, uint32_t offset, uint16_t len,
                                 uint8_t *out, uint32_t *got);
KvResult Type2CmdWriteFile(uint32_t slot, uint16_t app, const char *name, uint32_t offset,
                           const uint8_t *data, uint32_t len);
// A file's bytes in pieces (type2_file_pieces.cpp), one command each.
// The most data one write-file command carries for the name.
uint32_t Type2WriteFileRoom(const char *name);
// Writes len bytes at offset in pieces of at most piece bytes (0, or more
// than one command carries: as many as it carries); the first failing piece
// ends the write.
KvResult Type2CmdWriteFileInPieces(uint32_t slot, uint16_t app, const char *name, uint32_t offset,
                                   const uint8_t *data, uint32_t len, uint32_t piece);
// Reads len bytes at offset in pieces of at most piece bytes (not 0; one
// answer's room at most). Bytes the card does not deliver read as zero; a
// piece before the last that comes back short ends the read with
// KV_T2_ERR_KEYOBJ_SHORT.
KvResult Type2CmdReadFileInPieces(uint32_t slot, uint16_t app, const char *name, uint32_t offset,
                                  uint8_t *buf, uint32_t len, uint32_t piece);

// ---- Container commands ---------------------------------------------------
KvResult Type2CmdCreateCnt(uint32_t slot, uint16_t app, const char *name, uint16_t *cnt);
// As Type2CmdCreateCnt; *existed tells that the card held a container of
// that name already (the id is then the open command's).
KvResult Type2CmdCreateCntEx(uint32_t slot, uint16_t app, const char *name, uint16_t *cnt, bool *existed);
KvResult Type2CmdOpenCnt(uint32_t slot, uint16_t app, const char *name, uint16_t *cnt);
KvResult Type2CmdEnumCnt(uint32_t slot, uint16_t app, char *names, uint32_t *ioLen);
KvResult Type2CmdDeleteCnt(uint32_t slot, uint16_t app, const char *name);
KvResult Type2CmdGetCntInfo(uint32_t slot, uint16_t app, const char *name, Type2CntInfo *out);
// keyType 1 exchange, 2 signing.
// The longest certificate of a container: it is imported in one command
// (header 7, application, container, key type and length 9) and exported in
// one answer, behind a 4-byte length.
#define KV_T2_CERT_MAX (KV_T2_BUFFER_SIZE - 16u)
KvResult Type2CmdImportCert(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, const uint8_t *cert,
                            uint32_t len);
KvResult Type2CmdExportCert(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, uint8_t *out,
                            uint32_t *ioLen);
// lengths[k - 1]: stored length of key-object kind k (1-6).
KvResult Type2CmdGetKeyObjLens(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t lengths[6]);
// The most a key object holds: it is written in one command (header 7,
// tag and length 3, application, container, kind and length 9) and read in
// one answer, behind a 4-byte length.
#define KV_T2_KEYOBJ_MAX (KV_T2_BUFFER_SIZE - 19u)
KvResult Type2CmdCreateKeyObj(uint32_t slot, uint16_t app, uint16_t cnt, uint8_t kind, uint32_t size,
                              uint32_t rights1, uint32_t rights2, uint32_t rights3);
KvResult Type2CmdReadKeyObj(uint32_t slot, uint16_t app, uint16_t cnt, uint8_t kind, uint32_t length,
                            uint8_t *out, uint32_t *ioLen);
KvResult Type2CmdWriteKeyObj(uint32_t slot, uint16_t app, uint16_t cnt, uint8_t kind, const uint8_t *data,
                             uint32_t len);
KvResult Type2CmdDeleteKeyObj(uint32_t slot, uint16_t app, uint16_t cnt, uint8_t kind);

// ---- Key-pair commands ----------------------------------------------------
// alg KV_ASYM_ALG_RSA (1,024, 2,048, 4,096 bits) or KV_ASYM_ALG_SM2 (256).
KvResult Type2CmdGenKeyPairTlv(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t alg, uint32_t bits,
                               uint32_t keyType, BlkAsymKeyTag *key);
KvResult Type2CmdGenRsaKeyPair(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t bits, BlkAsymKeyTag *key);
KvResult Type2CmdGenEccKeyPair(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t bits, BlkAsymKeyTag *key);
// sizeValue 16 or 32.
KvResult Type2CmdDeleteKeyPair(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t sizeValue,
                               uint32_t keyType);
KvResult Type2CmdExportPubKey(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType,
                              BlkAsymKeyTag *key);
KvResult Type2CmdWriteKeyPair(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t value, const uint8_t *data,
                              uint32_t len);
// cardAlg: the card's symmetric id of the wrapping (Type2MapCipherId), chosen by the caller.
KvResult Type2CmdImportEnvRsa(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t cardAlg,
                              const uint8_t *wrapped, uint32_t wrappedLen, uint32_t bits,
                              const uint8_t *encKey, uint32_t encKeyLen);
// selector: the caller's wrapping selector (2 adds flag 0x04); bits 4096 sends three parts.
KvResult Type2CmdImportEnvRsaTlv(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType,
                                 uint32_t selector, uint32_t cardAlg, const uint8_t *wrapped,
                                 uint32_t wrappedLen, uint32_t bits, const uint8_t *encKey,
                                 uint32_t encKeyLen);
KvResult Type2CmdImportEnvSm2Tlv(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType,
                                 uint32_t selector, uint32_t cardAlg, const Type2EnvelopedKey *env);
KvResult Type2CmdImportEnvSm2(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t value, uint32_t cardAlg,
                              const Type2EnvelopedKey *env);

// ---- Signature and private-key commands -----------------------------------
KvResult Type2CmdRsaSign(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t hashAlg, const uint8_t *data,
                         uint32_t len, uint8_t *sig, uint32_t *ioSigLen);
KvResult Type2CmdSm2Sign(uint32_t slot, uint16_t app, uint16_t cnt, const uint8_t digest[32], uint8_t *sig,
                         uint32_t *ioSigLen);
KvResult Type2CmdTlvSign(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, const uint8_t *data1,
                         uint32_t len1, const uint8_t *digest, uint32_t digestLen, uint8_t *sig,
                         uint32_t *ioSigLen);
KvResult Type2CmdTlvPrivOp(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, const uint8_t *data,
                           uint32_t len, uint8_t *out, uint32_t *ioOutLen);
// in: X, Y (keyLen each), HASH (32), cipher.
KvResult Type2CmdTlvSm2Decrypt(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t keyType, uint32_t keyLen,
                               const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *ioOutLen);

// ---- Session-key and symmetric commands -----------------------------------
KvResult Type2CmdGenSKeyEcc(uint32_t slot, uint16_t app, uint16_t cnt, const BlkAsymKeyTag *pub,
                            uint32_t symmAlg, uint32_t mode, Type2EccCipher *out, uint16_t *keyId);
KvResult Type2CmdGenSKeyRsa(uint32_t slot, uint16_t app, uint16_t cnt, const BlkAsymKeyTag *pub,
                            uint32_t symmAlg, uint32_t mode, uint8_t *wrapped, uint32_t *ioWrappedLen,
                            uint16_t *keyId);
KvResult Type2CmdImportSKey(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t symmAlg, uint32_t mode,
                            const uint8_t *key, uint32_t len, uint16_t *keyId);
KvResult Type2CmdImportSKeyWrapped(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t symmAlg, uint32_t mode,
                                   const uint8_t *wrapped, uint32_t len, uint16_t *keyId);
// The whole answer (the 164-byte head, the cipher length big-endian as sent, the cipher).
KvResult Type2CmdExportSKeyEcc(uint32_t slot, uint16_t app, uint16_t cnt, uint16_t keyId,
                               const BlkAsymKeyTag *pub, Type2EccCipher *out);
KvResult Type2CmdExportSKeyRsa(uint32_t slot, uint16_t app, uint16_t cnt, uint16_t keyId,
                               const BlkAsymKeyTag *pub, uint8_t *out, uint32_t *ioLen);

enum Type2SymOp : uint32_t { kType2Encrypt = 0, kType2Decrypt = 1, kType2Mac = 2 };
KvResult Type2CmdSymInit(uint32_t slot, Type2SymOp op, uint16_t app, uint16_t cnt, uint16_t keyId,
                         const Type2CipherParam *param);
KvResult Type2CmdSymUpdate(uint32_t slot, Type2SymOp op, uint16_t app, uint16_t cnt, uint16_t keyId,
                           const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *ioOutLen);
KvResult Type2CmdSymFinal(uint32_t slot, Type2SymOp op, uint16_t app, uint16_t cnt, uint16_t keyId,
                          const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *ioOutLen);
KvResult Type2CmdDestroySKey(uint32_t slot, uint16_t app, uint16_t cnt, uint16_t keyId);

// ---- SM2 key agreement ----------------------------------------------------
KvResult Type2CmdAgreeGenData(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t symmAlg, uint32_t mode,
                              const uint8_t *id, uint32_t idLen, BlkAsymKeyTag *tmpPub, uint32_t *handle);
KvResult Type2CmdAgreeGenDataAndKey(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t symmAlg,
                                    uint32_t mode, const BlkAsymKeyTag *peerPub,
                                    const BlkAsymKeyTag *peerTmpPub, const uint8_t *peerId,
                                    uint32_t peerIdLen, const uint8_t *ownId, uint32_t ownIdLen,
                                    BlkAsymKeyTag *ownTmpPub, uint32_t *keyHandle);
KvResult Type2CmdAgreeGenKey(uint32_t slot, uint16_t app, uint16_t cnt, uint32_t agreement,
                             const BlkAsymKeyTag *peerPub, const BlkAsymKeyTag *peerTmpPub, const uint8_t *id,
                             uint32_t idLen, uint32_t *keyHandle);

// ---- Fingerprint commands (who 1 user, 0 SO) ------------------------------
#pragma pack(push, 1)
struct Type2FpEntry {
    uint8_t id;
    uint8_t alias[16];
    uint8_t zero;
};
struct Type2FpGroup { // one group of the list answer
    uint8_t groupId;
    uint8_t count;
    uint8_t aliasFlag;
    uint8_t zero[3];
    Type2FpEntry entries[10];
};
#pragma pack(pop)
static_assert(sizeof(Type2FpGroup) == 186, "fingerprint group record size");

struct Type2FpInfo {
    uint32_t first;
    uint32_t second;
    uint32_t state; // 2 when the card's byte is non-zero, else 0
};

// *ioCount: capacity in records on entry, records filled on return.
KvResult Type2CmdFpList(uint32_t slot, uint16_t app, uint8_t who, Type2FpGroup *out, uint32_t *ioCount);
KvResult Type2CmdFpInfo(uint32_t slot, uint16_t app, uint8_t who, uint32_t extended, Type2FpInfo *out);
KvResult Type2CmdFpEnrol(uint32_t slot, uint16_t app, uint8_t who, uint8_t index, const char *name,
                         uint16_t valueA, uint16_t valueB, uint32_t extension, uint16_t valueC);
KvResult Type2CmdFpVerify(uint32_t slot, uint16_t app, uint8_t who, uint32_t longForm);
KvResult Type2CmdFpDelete(uint32_t slot, uint16_t app, uint8_t who, uint8_t index);
KvResult Type2CmdFpEnrolStatus(uint32_t slot);
// text: at most 16 characters.
KvResult Type2CmdFpSetText(uint32_t slot, uint16_t app, uint8_t who, const char *text);
KvResult Type2CmdFpVerifyCached(uint32_t slot, uint16_t app, uint8_t index, uint32_t hashAlg,
                                const uint8_t value[24]);

// ===========================================================================
// Host caches
// ===========================================================================

#define KV_T2_CACHE_SIZE 0x78000u
#define KV_T2_DIRECTORY_SIZE 344960u // the part the device open writes in one piece
#define KV_T2_OBJECTS_MAX 131068u    // largest stored object cache
// Room after the largest object cache for the kept container and file name
// lists.
#define KV_T2_NAME_LISTS_SIZE (KV_T2_CACHE_SIZE - KV_T2_DIRECTORY_SIZE - 4u - KV_T2_OBJECTS_MAX)
#define KV_T2_APP_RECORDS 256u
#define KV_T2_DEVICE_APP 255u
#define KV_T2_CNT_RECORDS 128u
#define KV_T2_FP_RECORDS 16u
#define KV_T2_CNT_HANDLE_BASE 0x8000u
#define KV_T2_DEVICE_CNT 0xFFFFu

// Change flags and the counters they raise.
#define KV_T2_CHANGE_0x08 0x08u
#define KV_T2_CHANGE_CONTENT 0x10u
#define KV_T2_CHANGE_PIN 0x20u
#define KV_T2_CHANGE_0x200 0x200u
#define KV_T2_CHANGE_0x400 0x400u

// Application record state bits.
#define KV_T2_APP_PIN_INFO 0x1u
#define KV_T2_APP_FP_INFO 0x2u
#define KV_T2_APP_STALE 0x4u

// Container record load flags.
#define KV_T2_CNT_LOADED 0x01u
#define KV_T2_CNT_SIGN_KEY 0x02u
#define KV_T2_CNT_EXCH_KEY 0x04u
#define KV_T2_CNT_SIGN_CERT 0x08u
#define KV_T2_CNT_EXCH_CERT 0x10u

#define KV_T2_PIN_RECORD_SIZE 72u

#pragma pack(push, 1)
struct Type2DevSummary {
    uint32_t versionC; // device-information byte 198
    uint32_t versionD; // 199
    uint32_t versionA; // 196, the device version byte
    uint32_t versionB; // 197
    char manufacturer[64];
    uint32_t manufacturerLen;
    char issuer[64];
    uint32_t issuerLen;
    char label[32];
    uint32_t labelLen;
    char serial[32];
    uint32_t serialLen;
    uint32_t symmCaps;
    uint32_t asymCaps;
    uint32_t hashCaps;
    uint32_t devAuthCaps;
    uint32_t totalSpace;
    uint32_t freeSpace;
    uint32_t maxAnswer;
    uint32_t pinEntryCode;
    uint32_t value228; // device kind (5: fingerprint device)
    uint32_t byte230;  // maximum number of containers, 0xFFFFFFFF (no limit) when 0
    uint32_t byte231;
    uint32_t value232;
    uint8_t zero[64];
    uint32_t serialTextLen;
    char serialText[33]; // from the serial-number hook
    uint8_t zero2[3];
};

struct Type2AppRecord {
    uint32_t appId;
    char name[33];
    uint32_t state;
    uint32_t openWord;
    uint8_t openByte4;
    uint8_t openByte5;
    uint16_t openValue6;
    uint32_t pinInfo[3]; // maximum, remaining, default flag
    uint8_t userPin[KV_T2_PIN_RECORD_SIZE];
    uint32_t fpInfo[3];
    uint8_t fpPin[KV_T2_PIN_RECORD_SIZE];
    uint32_t longAnswer;
    uint32_t openByte11;
    uint32_t references;
    uint8_t zero[3];
};

// One key half of a container; objLen: the stored lengths of its certificate,
// public-key and private-key objects (kinds 6, 4, 5 signing; 3, 1, 2 exchange).
struct Type2CntHalf {
    uint8_t present;
    uint8_t held;
    uint8_t certPresent;
    uint16_t keyLen;
    uint8_t isSm2;
    uint8_t zero[2];
    uint32_t certLen;
    uint32_t objLen[3];
    uint8_t pub[KV_ASYM_PUBLIC_PART_SIZE];
};

struct Type2CntRecord {
    uint32_t appId;
    uint32_t cntId;
    char name[65];
    uint32_t loadFlags;
    Type2CntHalf sign;
    Type2CntHalf exch;
    uint8_t zero[3];
};

struct Type2FpRecord {
    uint32_t appId;
    char name[33];
    uint8_t who;
    uint8_t count;
    Type2FpEntry entries[10];
    uint8_t zero;
};

struct Type2SharedCache {
    uint32_t size;
    uint32_t tokenType;
    uint32_t flags;
    uint32_t slotId;
    uint64_t stamp;
    uint64_t process;
    uint64_t pollWord;
    uint32_t counters[6]; // flags 0x10, 0x08, 0x20, 0x200, 0x400, then the total
    uint32_t dataOffset;
    uint32_t summaryFlags;
    Type2DevSummary summary;
    Type2AppRecord apps[KV_T2_APP_RECORDS];
    Type2CntRecord cnts[KV_T2_CNT_RECORDS];
    Type2FpRecord fps[KV_T2_FP_RECORDS];
    uint32_t objectsLen;
    uint8_t objects[KV_T2_OBJECTS_MAX];
    uint8_t nameLists[KV_T2_NAME_LISTS_SIZE];
};
#pragma pack(pop)

static_assert(sizeof(Type2DevSummary) == 376, "device summary size");
static_assert(offsetof(Type2DevSummary, symmCaps) == 224, "device summary layout");
static_assert(offsetof(Type2DevSummary, serialTextLen) == 336, "device summary layout");
static_assert(offsetof(Type2DevSummary, serialText) == 340, "device summary layout");
static_assert(sizeof(Type2AppRecord) == 232, "application record size");
static_assert(offsetof(Type2AppRecord, state) == 37, "application record layout");
static_assert(offsetof(Type2AppRecord, pinInfo) == 49, "application record layout");
static_assert(offsetof(Type2AppRecord, userPin) == 61, "application record layout");
static_assert(offsetof(Type2AppRecord, fpInfo) == 133, "application record layout");
static_assert(offsetof(Type2AppRecord, fpPin) == 145, "application record layout");
static_assert(offsetof(Type2AppRecord, longAnswer) == 217, "application record layout");
static_assert(offsetof(Type2AppRecord, references) == 225, "application record layout");
static_assert(sizeof(Type2CntRecord) == 2200, "container record size");
static_assert(offsetof(Type2CntRecord, loadFlags) == 73, "container record layout");
static_assert(offsetof(Type2CntRecord, sign) == 77, "container record layout");
static_assert(offsetof(Type2CntRecord, sign) + offsetof(Type2CntHalf, certLen) == 85,
              "container record layout");
static_assert(offsetof(Type2CntRecord, sign) + offsetof(Type2CntHalf, pub) == 101, "container record layout");
static_assert(offsetof(Type2CntRecord, exch) == 1137, "container record layout");
static_assert(offsetof(Type2CntRecord, exch) + offsetof(Type2CntHalf, pub) == 1161,
              "container record layout");
static_assert(sizeof(Type2FpRecord) == 220, "fingerprint record size");
static_assert(offsetof(Type2FpRecord, entries) == 39, "fingerprint record layout");
static_assert(offsetof(Type2SharedCache, stamp) == 16, "shared cache layout");
static_assert(offsetof(Type2SharedCache, process) == 24, "shared cache layout");
static_assert(offsetof(Type2SharedCache, pollWord) == 32, "shared cache layout");
static_assert(offsetof(Type2SharedCache, counters) == 40, "shared cache layout");
static_assert(offsetof(Type2SharedCache, dataOffset) == 64, "shared cache layout");
static_assert(offsetof(Type2SharedCache, summaryFlags) == 68, "shared cache layout");
static_assert(offsetof(Type2SharedCache, summary) == 72, "shared cache layout");
static_assert(offsetof(Type2SharedCache, apps) == 448, "shared cache layout");
static_assert(offsetof(Type2SharedCache, cnts) == 59840, "shared cache layout");
static_assert(offsetof(Type2SharedCache, fps) == 341440, "shared cache layout");
static_assert(offsetof(Type2SharedCache, objectsLen) == KV_T2_DIRECTORY_SIZE, "shared cache layout");
static_assert(sizeof(Type2SharedCache) == KV_T2_CACHE_SIZE, "shared cache size");

// ---- Per-process context (slot property 261) -------------------------------
#define KV_T2_JOURNAL_KNOWN 8u
#define KV_T2_GIVEN_UP 8u
struct Type2GivenUp {
    uint32_t appId;
    char name[18]; // empty: free
};

// The registers of unfinished object files (see Type2PendingReclaim): the
// files of these names in each application that has them, made by the
// library alone (no file or object operation takes a name that begins so),
// of KV_T2_REGISTER_RECORDS records each. Anyone may write the public one:
// its records are of public object files. Only the user writes the private
// one (anyone reads it): its records are of private object files, and of
// replaces where either file is private. A record acts on a file only where
// its register proves that its writer could change that file (see
// Type2PendingReclaim). Earlier versions read and write the public one
// alone.
#define KV_T2_REGISTER "KVOBJ"
#define KV_T2_REGISTER_PRIVATE "KVOBJP"
#define KV_T2_REGISTERS 2u // the public register, then the private one
#define KV_T2_REGISTER_RECORDS 16u
#define KV_T2_PENDING_USED 0x80000000u // in the key of a record in use
#define KV_T2_PENDING_WITHIN_HOLD 1u   // flag: the file is written within the hold that made it
// Bits 8-15 of the flags: the record's age, the object creates that met it
// and could not judge its maker (see Type2PendingReclaim). Earlier versions
// read bit 0 alone and write records of age 0.
#define KV_T2_PENDING_AGE_SHIFT 8u
#define KV_T2_PENDING_AGE_MASK 0xFF00u
// The age at which a record whose maker nobody can judge is taken for
// abandoned.
#define KV_T2_PENDING_AGE_LIMIT 64u
// A replace (SlotReplacing): the record of the new object file names the
// old one it replaces (KV_T2_PENDING_REPLACES; the old one's id in bits
// 16-31, KV_T2_PENDING_OTHER_CLASS4 for class 4); the write that makes the
// new file whole turns it, in one card write, into the record of the old
// one, which goes (KV_T2_PENDING_REPLACED; the key names the old file, the
// high bits the whole one). Earlier versions read bit 0 and the age alone:
// to them the first is the new file's record as an unfinished file's, the
// second the old file's as one made within a hold, so they take back the
// new file while it is unfinished and the old one once the new is whole.
#define KV_T2_PENDING_REPLACES 0x2u
#define KV_T2_PENDING_REPLACED 0x4u
#define KV_T2_PENDING_OTHER_CLASS4 0x8u
#define KV_T2_PENDING_OTHER_SHIFT 16u
#pragma pack(push, 1)
// Who makes an object file: the machine and boot it runs on (the first
// halves of their ids), its process-id namespace, process id and start stamp
// (the /proc mount in place of the namespace, and the id and stamp that
// /proc gives it, when /proc is another namespace's: only the processes that
// share that /proc judge such a maker by its id).
struct Type2Maker {
    uint8_t machine[8];
    uint8_t boot[8];
    uint64_t pidSpace;
    uint32_t pid;
    uint32_t stamp;
};
// A record of the register, in host order: KV_T2_PENDING_USED, the class bit
// (bit 16, set for class 4) and the id of the file's name; 0 for a free one.
struct Type2PendingRecord {
    uint32_t key;
    uint32_t flags;
    Type2Maker maker;
};
#pragma pack(pop)
static_assert(sizeof(Type2PendingRecord) == 40, "register record size");
// The record this process wrote last, of an object file it made and has
// not written yet: where it is, whether the register names no other file,
// and whether the file is written within the hold that made it, when the
// write that finishes it (or the delete that gives it up) asks the card
// nothing more. key 0: none.
struct Type2Unwritten {
    uint32_t appId;
    uint32_t key;
    uint32_t place;
    uint32_t alone;
    uint32_t withinHold;
    uint32_t replaces; // the key of the object file it replaces; 0: none
    uint32_t which;    // its register: 0 public, 1 private
};
// The record this process wrote of an old object file whose replacement is
// whole (KV_T2_PENDING_REPLACED), until the old file's delete clears it:
// where it is and whether the register names no other file. appId and
// record.key 0: none.
struct Type2Replacing {
    uint32_t appId;
    uint32_t place;
    uint32_t alone;
    Type2PendingRecord record;
    uint32_t which; // its register: 0 public, 1 private
};
// An object file this process made to write in a later hold (the Slot
// API's create, then its write), not written yet: the process that made it
// and the key of its record. key 0: free.
#define KV_T2_MADE_UNWRITTEN 16u
struct Type2MadeUnwritten {
    uint32_t appId;
    uint32_t key;
    uint32_t pid;
    uint32_t which; // the register of its record: 0 public, 1 private
};

#pragma pack(push, 1)
struct Type2AppEntry {
    uint32_t handle;
    char name[33]; // empty: free
    uint32_t openCount;
    uint8_t userPin[KV_T2_PIN_RECORD_SIZE];
    uint8_t fpPin[KV_T2_PIN_RECORD_SIZE];
};
struct Type2CntName {
    uint32_t handle;  // 0x8000 | index
    char cntName[65]; // empty: free
    char appName[33];
};
// The file-handle list element.
struct Type2FileHandle {
    uint32_t handle;
    char name[33];
    char appName[33];
    uint32_t size;
    uint32_t readRights;
    uint32_t writeRights;
};
#pragma pack(pop)
static_assert(sizeof(Type2FileHandle) == 82, "file handle element size");

#define KV_T2_SKEY_ELEMENT 168u
#define KV_T2_SM2CTX_ELEMENT 288u

struct BlkListTag;
// What this process read anew of a container record for the change of the
// span numbered (SlotReadForChangeNumber), and how much (SlotReadScope).
struct Type2ReadAnew {
    uint32_t number;
    uint32_t scope;
};

struct Type2DrvContext {
    uint32_t slotId;
    uint32_t customer; // product code of the profile
    BlkShareMemTag *mem;
    uint32_t counters[6]; // snapshot of the shared counters
    uint32_t mode;
    BlkListTag *files;    // Type2FileHandle elements
    BlkListTag *sessions; // 168-byte elements: key id, container handle, application handle, ...
    BlkListTag *sm2Ctx;   // 288-byte elements: application handle, container handle, key type, state
    BlkListTag *objects;  // the object files this process has read (type2_objfiles.cpp)
    uint32_t remoteLen;
    uint8_t remote[64];
    Type2AppEntry apps[KV_T2_APP_RECORDS];
    Type2CntName cntNames[KV_T2_CNT_RECORDS];
    Type2SharedCache *cache;
    uint8_t *data; // the data area of the cache
    // Object files this process made and handed to nobody (their record went
    // in, the delete after a failure did not): the next change deletes them.
    Type2GivenUp givenUp[KV_T2_GIVEN_UP];
    Type2Unwritten unwritten;
    // Written only while the register holds this process's record of them.
    Type2MadeUnwritten madeUnwritten[KV_T2_MADE_UNWRITTEN];
    Type2Replacing replacing;
    // By the record's place in the shared cache.
    Type2ReadAnew cntsReadAnew[KV_T2_CNT_RECORDS];
    // The applications whose file list, read from the card within a claim
    // of the token, named no journal, or one this process passes over
    // (standing), with that claim's number (type2_journal_hold.cpp).
    struct {
        uint32_t appId;
        uint32_t claim;
        uint32_t standing;
    } journalAbsent[KV_T2_JOURNAL_KNOWN];
};

KvResult Type2CtxGet(uint32_t slot, Type2DrvContext **out);
// Creates the context and opens, attaches to or creates the token's shared cache.
KvResult Type2DevOpen(uint32_t slot);
// Closes every open application (the card is told unless cardGone), the cache
// and the lists, and zeroes the context.
KvResult Type2CtxRelease(Type2DrvContext *ctx, uint32_t cardGone);
KvResult Type2WriteDirectory(uint32_t slot, Type2DrvContext *ctx, uint8_t *image);
KvResult Type2DevSummaryGet(uint32_t slot, uint8_t *directory, Type2DevSummary **out);
// Name of the token's cache for this user: the driver cache name, "_", the user id.
KvResult Type2CacheName(const Type2DevSummary *summary, char *name, uint32_t size);
// The shared cache holds nothing it should not: sizes, type, offsets, names,
// counts and key lengths within their fields.
bool Type2CacheValid(const Type2SharedCache *cache);
KvResult Type2EmptyLists(Type2DrvContext *ctx);

// ---- Applications ---------------------------------------------------------
KvResult Type2AppOpenByName(Type2DrvContext *ctx, const char *name, Type2AppEntry **entry,
                            Type2AppRecord **record);
KvResult Type2AppFindOpen(Type2DrvContext *ctx, const char *name, Type2AppEntry **entry,
                          Type2AppRecord **record);
KvResult Type2AppGet(Type2DrvContext *ctx, uint32_t handle, uint32_t load, Type2AppEntry **entry,
                     Type2AppRecord **record);
KvResult Type2AppClose(Type2DrvContext *ctx, uint32_t handle, uint32_t cardGone, uint32_t force);
void Type2AppDropHostState(Type2DrvContext *ctx, Type2AppEntry *entry);
void Type2AppForget(Type2DrvContext *ctx, Type2AppRecord *record);

// ---- Containers -----------------------------------------------------------
KvResult Type2CntOpen(Type2DrvContext *ctx, const Type2AppEntry *app, const char *name, Type2CntName **entry,
                      Type2CntRecord **record);
KvResult Type2CntGet(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t handle,
                     Type2CntRecord **record);
Type2CntRecord *Type2CntFind(Type2DrvContext *ctx, uint32_t appId, const char *name, uint32_t load);
KvResult Type2CntForCreate(Type2DrvContext *ctx, const Type2AppEntry *app, const char *name,
                           Type2CntName **entry);
// Creates a container unless the name is known already (then only its entry is returned).
KvResult Type2CntCreate(Type2DrvContext *ctx, const Type2AppEntry *app, const char *name,
                        Type2CntName **entry);
KvResult Type2CntReconcile(Type2DrvContext *ctx, uint32_t appHandle, const Type2AppRecord *app,
                           const char *names, uint32_t namesLen);
KvResult Type2CntReadPubKey(Type2DrvContext *ctx, uint32_t appHandle, uint32_t cntHandle,
                            const Type2CntRecord *rec, uint32_t keyType, BlkAsymKeyTag *key);
// The stored length of a key-object kind (1-6) a container record keeps, and its setting.
uint32_t Type2CntObjectLength(const Type2CntRecord *r, uint32_t kind);
void Type2CntSetObjectLength(Type2CntRecord *r, uint32_t kind, uint32_t len);
// The record's key-object lengths as the card holds them now: read from the
// card, unless they were read within the span of the change built from what
// it reads (SlotReadForChange) that the calling thread makes now.
KvResult Type2CntLengthsNow(Type2DrvContext *ctx, Type2CntRecord *r);
// What this process keeps of the container goes; it is loaded again at its next use.
void Type2CntForgetKept(Type2DrvContext *ctx, Type2CntRecord *r);

// ---- PIN and fingerprint information ----------------------------------------
KvResult Type2PinInfoGet(Type2DrvContext *ctx, Type2AppRecord *app, uint32_t pinType, Type2PinInfo *out);
KvResult Type2FpInfoGet(Type2DrvContext *ctx, Type2AppRecord *app, uint8_t who, Type2FpInfo *out);
// The application's fingerprint list as one record (entries of group who).
KvResult Type2FpListGet(Type2DrvContext *ctx, const Type2AppRecord *app, uint8_t who, Type2FpRecord *out);
void Type2FpForget(Type2DrvContext *ctx, const char *appName);
// place 1: this process's entries, 2: the shared records; PIN type 1 or 6.
void Type2PinCacheClear(Type2DrvContext *ctx, uint32_t pinType, uint32_t place);
// The PIN (type 1) or fingerprint (type 6) information kept of every
// application is read from the card at its next use.
void Type2PinInfoDrop(Type2DrvContext *ctx, uint32_t pinType);
void Type2ResetPinInfo(Type2SharedCache *cache);

// ---- Change publication ---------------------------------------------------
KvResult Type2PublishChange(Type2DrvContext *ctx, uint32_t flags);
KvResult Type2PublishPinChange(Type2DrvContext *ctx, Type2AppRecord *app);
// A change whose command failed or whose outcome is not known (an answer
// lost on its way back): its publication went out before the command, and
// this process drops what it keeps of the token's content, as a process
// that saw the change from outside does.
void Type2DropKeptContent(Type2DrvContext *ctx);
// Runs the command of a change of the token's content (0x10): published
// before the command goes out, so that every process reads the content again
// whatever the card answers and even when this one does not live to hear it;
// a failure drops what this process keeps.
template <typename Command> KvResult Type2ChangeContent(Type2DrvContext *ctx, Command command)
{
    KvResult rc = Type2PublishChange(ctx, KV_T2_CHANGE_CONTENT);
    if (rc != 0)
        return rc;
    if ((rc = command()) != 0)
        Type2DropKeptContent(ctx);
    return rc;
}

// ---- Object cache (data area) -----------------------------------------------
// class 1 certificate, 2 public key, 3 private key.
KvResult Type2ObjReadCert(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType,
                          uint8_t *out, uint32_t *ioLen);
KvResult Type2ObjStoreCert(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType,
                           const uint8_t *data, uint32_t len);
KvResult Type2ObjDropCert(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType);
KvResult Type2ObjReadAttr(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType,
                          uint32_t cls, uint8_t *out, uint32_t *ioLen);
KvResult Type2ObjStoreAttr(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType,
                           uint32_t cls, const uint8_t *data, uint32_t len);
KvResult Type2ObjDropAttr(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType,
                          uint32_t cls);
KvResult Type2ObjDropApp(Type2DrvContext *ctx, uint32_t appId);
KvResult Type2ObjEmpty(Type2DrvContext *ctx);
// Empties the object cache and zeroes every container record.
KvResult Type2EmptyContainers(Type2DrvContext *ctx);

// ---- Kept name lists ------------------------------------------------------
// The answers of enumerate-containers and enumerate-files are kept per
// application with the content change counter they were read under and
// answered again while that counter has not moved: every operation of this
// driver that creates or deletes a container or a file publishes change 0x10
// before its command goes to the card, whatever the command's outcome, and
// so does every raw command.
#define KV_T2_LIST_CONTAINERS 1u
#define KV_T2_LIST_FILES 2u
// As the enumerate command of the kind answers (result, names by the
// caller-buffer convention), from the kept list or from the card.
KvResult Type2EnumNames(Type2DrvContext *ctx, uint32_t appId, uint32_t kind, char *names, uint32_t *ioLen);
// As Type2EnumNames, always from the card; the answer is kept.
KvResult Type2EnumNamesAnew(Type2DrvContext *ctx, uint32_t appId, uint32_t kind, char *names,
                            uint32_t *ioLen);
// As Type2EnumNames, only from what is kept: KV_ERR_NOT_FOUND without a card
// command when nothing holds.
KvResult Type2EnumNamesKept(Type2DrvContext *ctx, uint32_t appId, uint32_t kind, char *names,
                            uint32_t *ioLen);
// Whether the application's list of the kind names the name, from the kept
// list or (unless keptOnly: then not listed) the card's.
KvResult Type2NameListed(Type2DrvContext *ctx, uint32_t appId, uint32_t kind, const char *name, bool keptOnly,
                         bool *listed);
void Type2DropNameLists(Type2SharedCache *cache);

// ---- Kept object files ------------------------------------------------------
// The records and contents of the object files this process has read, kept
// per application under the content change counter as the name lists are.
KvResult Type2ObjFilesInit(BlkListTag **list);
// The file's record, from what this process keeps or from the card.
KvResult Type2ObjFileInfo(Type2DrvContext *ctx, uint32_t appId, const char *name, Type2FileInfo *out);
// The file's content by the caller-buffer convention (without a buffer: the
// file's size), from what this process keeps or from the card.
KvResult Type2ObjFileRead(Type2DrvContext *ctx, uint32_t appId, const char *name, uint8_t *buf,
                          uint32_t *ioLen);
// Forgets every kept object file, the contents wiped.
void Type2ObjFilesDrop(Type2DrvContext *ctx);

// ---- Unfinished object files (type2_pending.cpp, type2_maker_note.cpp) ------
// An object file is made empty by the create-file command and holds its
// object only once its writer wrote it; a writer killed, or a caller whose
// create answer was lost, leaves a file that no search shows and whose name
// and space never come back. So an object file that is made and not yet
// written has a record in its application's register (KV_T2_REGISTER),
// written before the file is made and cleared once its content is whole.
// No content of any interface can reach the register, so content is never
// taken for a mark; the object file holds nothing but its content. The
// record names the maker: an unfinished file stays until its maker, found
// ended, can no longer write it, whichever program, cache or run made it. A
// maker that writes the file within the hold that made it (the PKCS#11
// provider) says so: a holder that has claimed the token finds such a file
// unfinished only when that hold ended without writing it, whoever and
// wherever the maker is. A maker that the judging program cannot see (on
// another machine, in another process-id namespace) is judged by the
// record's age instead: each object create that meets the record and cannot
// judge its maker counts one, a create of the maker itself sets it back to
// none, and at KV_T2_PENDING_AGE_LIMIT the file is taken for abandoned; so
// is the oldest such file when a create finds every place taken. The register
// is made with its first record and deleted once it names no file.
//
// What a record says of its file.
enum Type2FileState {
    kType2FileAbandoned,      // its maker has ended
    kType2FileBeingMade,      // its maker lives and may still write it
    kType2FileOurs,           // this process made it
    kType2FileMadeWithinHold, // another made it to write within its hold: given up once that hold ended
    kType2FileUnjudged,       // its maker cannot be judged from here
};
void Type2MakerOwn(Type2Maker *out);
// withinHold: the record says that the file is written within the hold that made it.
Type2FileState Type2MakerJudge(const Type2Maker &maker, bool withinHold);

// One register as the card holds it, read within the hold of a change.
struct Type2RegisterFile {
    bool present;
    bool made;       // by this create
    bool read;       // from the card within this hold
    uint32_t places; // the records read
    Type2PendingRecord records[KV_T2_REGISTER_RECORDS];
    // The places whose maker this program cannot judge (bit n: place n),
    // any of which a create that finds no free place may take.
    uint32_t unjudged;
    // The write right its records prove their writer held (rightsKnown):
    // anyone for the public register, whatever the card says of it; the
    // card's for the private one, read within this hold when first wanted.
    bool rightsKnown;
    uint32_t proves;
    // The card's answer to a delete of a file it names that the card refused
    // for want of a login; 0 when none was.
    KvResult loginWanted;
};
// The application's registers as the card holds them.
struct Type2Register {
    Type2RegisterFile files[KV_T2_REGISTERS];
    // The card's answer to a change of a register, or a delete of a file
    // nobody will write, that it refused for want of a login (this process's
    // keeper could not verify it again), in either; 0 when none was.
    KvResult loginWanted;
};
// Deletes the application's unfinished object files that nobody will write,
// found in the registers its file list names (names, len: as the enumerate
// command answers), each record after its file; called under the slot lock
// before a change of the application's files, with the list at hand: a
// create reads the card's (fresh), a delete takes what is kept (a search
// before it read the list). Records of files a fresh list does not hold go
// too. For a create (reg given) the registers are handed back, and a
// failure to read them answered; the records whose maker it cannot judge
// age by one (written back at once, so that a create refused later counts
// too); otherwise a register left naming no file goes. A file the card
// refuses to delete for want of a login is left for a later change. An old
// file whose replacement is whole goes, then its record, unless it is the
// replace the calling thread makes now; a record whose whole file the list
// does not hold (the replace was taken back) goes alone. A record deletes,
// leaves out of listings or settles a file only where its register proves
// that whoever wrote the record could change that file: the register's
// write right lets in nobody the file's own (read from the card within this
// hold) does not. A record that proves less is left as it is, and so is
// its file.
KvResult Type2PendingReclaim(Type2DrvContext *ctx, uint32_t appId, const char *names, uint32_t len,
                             bool fresh, Type2Register *reg);
// Writes this process's record of the object file name into its register
// (made first when the card has none) before the file is made: *place is
// where. withinHold: the file is written before this hold ends. replaces:
// the key of the object file the new one replaces (0: none). isPrivate: the
// file, or the one it replaces, is private, and the record goes into the
// private register (one of its name the card holds that proves less than
// the private files' right is made again). With no free place, the oldest
// file whose maker cannot be judged goes and its place is taken;
// KV_T2_ERR_TABLE_FULL when there is none to take (the card's want of a
// login when only a login would let one go). A register the create found
// naming no file, of the other kind, goes.
KvResult Type2PendingNote(Type2DrvContext *ctx, const Type2AppRecord *app, const char *name, bool withinHold,
                          uint32_t replaces, Type2Register *reg, uint32_t *place, bool isPrivate = false);
// The register a create's record goes into (isPrivate as for
// Type2PendingNote) when the card does not hold it yet: the create makes it,
// a name more on the card's file list; nullptr when the card holds it.
const char *Type2PendingRegisterToMake(const Type2Register &reg, bool isPrivate);
// The key the register gives the object file a replace names (the handle of
// SlotReplacedMarked) in the application of that handle; 0 for a handle of
// no object file of it.
uint32_t Type2ReplacedKey(uint32_t handle, uint32_t appHandle);
// Takes back the record of a file the card refused to make.
void Type2PendingUnnote(Type2DrvContext *ctx, uint32_t appId, const Type2Register &reg, uint32_t place);
// Within the hold of a write of the object file's content, before it goes
// out: a file this process made for a later write is still its own only
// while the register holds this process's record of it (another program may
// have taken it back, its maker unjudged, and the name may be another's
// file now); otherwise the card's answer for a file that is gone, and
// nothing is written. reg: the register, when it was read, for the finish.
KvResult Type2PendingBeforeWrite(Type2DrvContext *ctx, uint32_t appId, const char *name, Type2Register *reg);
// Within the change that wrote the object file's content whole: every
// record of the file goes, with the register when it names no other file.
// read: the register Type2PendingBeforeWrite read within this hold, if any.
// isPrivate: the file is private; a record of it this process did not
// write is sought in the register of its kind.
KvResult Type2PendingFinish(Type2DrvContext *ctx, uint32_t appId, const char *name,
                            const Type2Register *read = nullptr, bool isPrivate = false);
// Within the change that deletes the object file, before its delete goes
// out: a file whose replace this process has taken back (the old file is
// still there) is recorded unfinished again, so that a cut leaves the old
// file alone to every program.
KvResult Type2PendingBeforeDelete(Type2DrvContext *ctx, uint32_t appId, const char *name);
// Within the change that deleted the object file: the record of it this
// process wrote, of a file it had not written, goes too, and so does the
// record of an old file whose replacement is whole.
void Type2PendingDeleted(Type2DrvContext *ctx, uint32_t appId, const char *name);
// The registers the file list names (names, len), for a listing; none
// (present false) where the list names none.
KvResult Type2PendingRead(Type2DrvContext *ctx, uint32_t appId, const char *names, uint32_t len,
                          Type2Register *reg);
// Whether a listing of the file list (names, len) leaves the object file
// out: it is unfinished, and not this process's own to write, or it is
// replaced by a whole object file the list holds; either only on the word
// of a register that proves its record (the file's write right as
// Type2ObjFileInfo answers it, which a listing reads anyway).
bool Type2PendingHidden(Type2DrvContext *ctx, uint32_t appId, const Type2Register &reg, const char *names,
                        uint32_t len, const char *name);
void Type2PendingGiveUp(Type2DrvContext *ctx, uint32_t appId, const char *name);

// ---- Ids of new object files (type2_object_ids.cpp) -------------------------
// A new object file's id is given in turn, so that an id comes back only
// after every other free one was given: a handle another program kept of an
// object since deleted names no object made after it. The application's
// cursor file, which no file or object operation names (an earlier version
// passes it over as no object file), holds the id the next create looks
// from. A create reads it within its hold, takes the first id from there on
// that no listed object file holds, around the end, and moves it past that
// id on the card before the file is made: wherever a create stops, the
// cursor is at or past every id it may have made. Ids an earlier version
// drew at random are passed over while their files stay. A card without a
// cursor, or whose cursor holds no id, starts from an id drawn at random; a
// file too short for a cursor is made again.
#define KV_T2_ID_CURSOR "KVOBJN"
struct Type2IdTaken {
    uint16_t id;
    bool cursorListed; // the card's list names the cursor file
    bool cursorShort;  // too short to hold a cursor: made again
};
// The id of the application's next object file, from its cursor and the
// card's file list (names, len) as read within this hold.
KvResult Type2ObjectIdTake(Type2DrvContext *ctx, const Type2AppRecord *app, const char *names, uint32_t len,
                           Type2IdTaken *out);
// Within the create's change, before the file goes out: the cursor moves
// past the id (its file made first when the list named none).
KvResult Type2ObjectIdPass(Type2DrvContext *ctx, const Type2AppRecord *app, const Type2IdTaken &taken);

// ---- Whole changes (type2_whole_change.cpp, type2_journal.cpp) -------------
// A change of stored content the caller marks whole (SlotWholeChange): its
// calls (a container key object's store written whole, made when it does not
// exist; a file written whole from offset 0, any length, keeping its name and
// rights; a file deleted) are checked and held, and the last makes them one
// change that a cut at any card command leaves whole or not at all, to every
// program that reads afterwards. A store written with its length, a file
// written with its size in one command, or one file deleted, is that one
// command. Any other change goes through the application's journal: a file
// of a reserved name (file operations refuse and hide it, object listings
// take only object-file names, earlier versions pass it over) holding the
// targets and their new content, made whole on the card by its head, written
// last in one command, before anything old goes; then the targets are made,
// and the journal goes. Whoever finds a journal finishes it (a journal is
// written and applied within one hold, so a later hold that finds it knows
// its maker gave up): one whole is made again, one that never was only goes.
// The driver makes a deletion of a container's parts that takes more than
// one card command one such change itself (type2_whole_cnt_parts.cpp).
// Before the driver serves from the card the content of a store or a file,
// lists an application's files, objects or containers, changes its files,
// objects or stores, or adds a certificate or key to a container, a journal
// the application's file list names is finished first: a change reads the
// card's list within its own hold (Type2JournalSettleForChange), a read may
// take the one kept.
#define KV_T2_JOURNAL "KVOBJW"
// One call of a kind a whole change is made of, taken from the calling
// thread's marked change (nothing when none is marked, or the call is of
// another kind: the call behaves as unmarked).
class Type2WholeCall {
public:
    explicit Type2WholeCall(bool wholeKind);
    bool Taken() const { return number_ != 0; }
    // The call was refused: so are the later calls of its change, which then
    // changes nothing.
    KvResult Refuse(KvResult rc);
    // The call's target, held, or, at the change's last call, made with the
    // others.
    KvResult Store(Type2DrvContext *ctx, const Type2AppRecord *app, const Type2CntRecord *cnt, uint32_t kind,
                   const uint8_t *data, uint32_t len);
    KvResult FileWrite(Type2DrvContext *ctx, const Type2AppRecord *app, const Type2FileHandle &file,
                       const uint8_t *data, uint32_t len);
    KvResult FileDelete(Type2DrvContext *ctx, const Type2AppRecord *app, const Type2FileHandle &file);

private:
    uint32_t number_ = 0;
    uint32_t left_ = 0;
};
// The journal the application's file list names (the list kept, or the
// card's) finished; 0 when none is. Reads a change builds from
// (SlotReadForChange) settle as the change does.
KvResult Type2JournalSettle(Type2DrvContext *ctx, const Type2AppRecord *app);
// Before a change: the journal the card holds now finished. Whether there is
// one is learnt within the change's hold of the token, never from a list
// kept from before it: another program, one that shares none of this
// process's memory too, may have left one since. Once learnt, later changes
// of the same hold ask the card no more.
KvResult Type2JournalSettleForChange(Type2DrvContext *ctx, const Type2AppRecord *app);
// What this hold learnt of an application's journal (type2_journal_hold.cpp):
// the card's file list was read (whether it names the journal), a journal
// is made or removed.
void Type2JournalSeen(Type2DrvContext *ctx, uint32_t appId, bool present);
// As Type2JournalSettle, with the file list at hand (names, len: as the
// enumerate command answers).
KvResult Type2JournalSettleListed(Type2DrvContext *ctx, const Type2AppRecord *app, const char *names,
                                  uint32_t len);
// The application's file list read from the card (as Type2FileListAnew),
// after an initialisation the card's label shows marked is ended and the
// journal the list names is finished: a create is a change that ends and
// finishes them. One that wants a login this process lacks is left, the list
// read again.
KvResult Type2FileListSettled(Type2DrvContext *ctx, const Type2AppRecord *app, char *names, uint32_t *len);

// ---- Files ----------------------------------------------------------------
KvResult Type2FileList(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t objects, char *out,
                       uint32_t *ioLen);
// Reads the application's file list from the card, whatever is kept, into
// names (KV_T2_BUFFER_SIZE bytes; *len 0 for no files) and keeps it: within
// the caller's hold no other program changes the card, so what is measured
// on it next is what the card holds.
KvResult Type2FileListAnew(Type2DrvContext *ctx, const Type2AppRecord *app, char *names, uint32_t *len);
// 0 when the application's file list still fits the one answer of the
// enumerate command with files of these names added (a name listed already,
// or none, adds nothing); KV_T2_ERR_TABLE_FULL when it would not: a list the
// card cannot answer leaves every file and object of the application
// unlisted. Measured on the kept list: a create reads it anew first, as
// other programs that share no cache with this one may have changed the
// card since.
KvResult Type2FileListRoom(Type2DrvContext *ctx, const Type2AppRecord *app,
                           std::initializer_list<const char *> names);
KvResult Type2FileHandleFor(Type2DrvContext *ctx, const Type2AppEntry *app, const Type2AppRecord *record,
                            const char *name, uint32_t *handle);
KvResult Type2FileNewHandle(Type2DrvContext *ctx, uint32_t appHandle, uint32_t *handle);
KvResult Type2FileDelete(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t handle);
KvResult Type2FileAttr(Type2DrvContext *ctx, uint32_t handle, Type2FileHandle *out);
// The most file bytes one write-file command carries on the device (its
// one-exchange limit less the command's own bytes), and one read-file
// answer.
KvResult Type2FileWritePiece(Type2DrvContext *ctx, uint32_t *piece);
// The same of a device whose one-exchange limit is given.
KvResult Type2WritePieceFor(uint32_t limit, uint32_t *piece);
KvResult Type2FileReadPiece(Type2DrvContext *ctx, uint32_t *piece);
// The handles this process keeps of a file of the application follow its
// change: the file's new size, or, deleted, they go.
void Type2FileHandlesFollow(Type2DrvContext *ctx, const char *appName, const char *name, bool deleted,
                            uint32_t size);
