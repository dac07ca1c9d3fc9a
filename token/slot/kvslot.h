// The Slot layer of the token library: the driver operation table and its
// binding to token types, the hook-block pattern, the product hook block and
// the product profile, and the helpers both drivers share.
#pragma once

#include "kvbase.h"
#include "kvconfig.h"
#include "kvslotapi.h"
#include "transport/kvtransport.h"

#include <stddef.h>
#include <stdint.h>

// Records that cross the driver interface; each is defined by the layer that
// owns it.
struct BlkInitTokenParamTag;
struct BlkRemoteUnblockTag;
struct BlkTokenInfoTag;
struct BlkUiRequestCtxTag;
struct BlkEnvelopedKeyTag;

// ---- Driver operations ----------------------------------------------------
// X(number, name, (parameters), (argument names)): the 127 operations of a
// driver in table order. Every operation returns a status and takes the slot
// id first. The list generates the function types, the table, the layout
// checks, the declarations a driver fills and the recording test driver.
// clang-format off
#define KV_DRV_OPERATIONS(X) \
    X(1, DrvOpen, (uint32_t slot, uint8_t *identity, uint8_t *devInfo), (slot, identity, devInfo)) \
    X(2, DrvClose, (uint32_t slot, uint32_t removed), (slot, removed)) \
    X(3, DrvEndAccess, (uint32_t slot), (slot)) \
    X(4, DrvGetEvent, (uint32_t slot, uint32_t mode, uint32_t *flags), (slot, mode, flags)) \
    X(5, DrvNotifyChange, (uint32_t slot, uint32_t flags), (slot, flags)) \
    X(6, DrvRefreshCache, (uint32_t slot, uint32_t flags), (slot, flags)) \
    X(7, DrvGetVidPid, (uint32_t slot, uint16_t *vid, uint16_t *pid), (slot, vid, pid)) \
    X(8, DrvInitToken, (uint32_t slot, struct BlkInitTokenParamTag *param), (slot, param)) \
    X(9, DrvGetRemoteAuthParam, \
      (uint32_t slot, uint32_t app, uint32_t kind, const uint8_t *data, uint32_t dataLen, uint8_t *out, \
       uint32_t *outLen), \
      (slot, app, kind, data, dataLen, out, outLen)) \
    X(10, DrvInitTokenRemote, \
      (uint32_t slot, struct BlkInitTokenParamTag *param, const struct BlkRemoteUnblockTag *auth, \
       uint8_t *out, uint32_t *outLen), \
      (slot, param, auth, out, outLen)) \
    X(11, DrvGetTokenInfo, (uint32_t slot, struct BlkTokenInfoTag *info), (slot, info)) \
    X(12, DrvGetDevCaps, (uint32_t slot, void *caps), (slot, caps)) \
    X(13, DrvGenRandom, (uint32_t slot, uint8_t *out, uint32_t len), (slot, out, len)) \
    X(14, DrvGetProtectKeyInfo, (uint32_t slot, uint16_t *info), (slot, info)) \
    X(15, DrvUpdateProtectKey, (uint32_t slot, const void *key), (slot, key)) \
    X(16, DrvChangeLabel, (uint32_t slot, const char *label, uint32_t len), (slot, label, len)) \
    X(17, DrvGetCharSetList, (uint32_t slot, uint32_t *list, uint32_t *count), (slot, list, count)) \
    X(18, DrvGetCharSet, (uint32_t slot, uint32_t *charset), (slot, charset)) \
    X(19, DrvSetCharSet, (uint32_t slot, uint32_t charset), (slot, charset)) \
    X(20, DrvGetLangIdList, (uint32_t slot, uint32_t *list, uint32_t *count), (slot, list, count)) \
    X(21, DrvGetLangId, (uint32_t slot, uint32_t *lang), (slot, lang)) \
    X(22, DrvSetLangId, (uint32_t slot, uint32_t lang), (slot, lang)) \
    X(23, DrvSetWarningMsg, (uint32_t slot, const char *text), (slot, text)) \
    X(24, DrvGetWarningMsg, (uint32_t slot, char *text, uint32_t *len), (slot, text, len)) \
    X(25, DrvGetMediaId, (uint32_t slot, uint8_t *out, uint32_t *len), (slot, out, len)) \
    X(26, DrvSendApdu, \
      (uint32_t slot, uint32_t secure, const uint8_t *apdu, uint32_t len, uint8_t *reply, \
       uint32_t *replyLen), \
      (slot, secure, apdu, len, reply, replyLen)) \
    X(27, DrvReset, (uint32_t slot, uint8_t *reply, uint32_t *replyLen), (slot, reply, replyLen)) \
    X(28, DrvSelectFile, (uint32_t slot, uint16_t fileId), (slot, fileId)) \
    X(29, DrvGetParam, (uint32_t slot, void *param), (slot, param)) \
    X(30, DrvSetParam, (uint32_t slot, void *param), (slot, param)) \
    X(31, DrvSet2GSignTimeOut, (uint32_t slot, uint32_t timeout), (slot, timeout)) \
    X(32, DrvGenTempAsymKey, \
      (uint32_t slot, uint32_t alg, uint32_t bits, BlkAsymKeyTag *key), \
      (slot, alg, bits, key)) \
    X(33, DrvGetUiContext, \
      (uint32_t slot, uint32_t app, uint32_t kind, struct BlkUiRequestCtxTag *ctx), \
      (slot, app, kind, ctx)) \
    X(34, DrvAppCreate, \
      (uint32_t slot, const char *name, const char *soPin, uint32_t soLen, uint32_t soRetries, \
       const char *userPin, uint32_t userLen, uint32_t userRetries, uint32_t rights, uint32_t *app), \
      (slot, name, soPin, soLen, soRetries, userPin, userLen, userRetries, rights, app)) \
    X(35, DrvAppEnum, (uint32_t slot, char *names, uint32_t *len), (slot, names, len)) \
    X(36, DrvAppDelete, (uint32_t slot, const char *name), (slot, name)) \
    X(37, DrvAppOpen, (uint32_t slot, const char *name, uint32_t *app), (slot, name, app)) \
    X(38, DrvAppGetId, (uint32_t slot, uint32_t app, uint32_t *id), (slot, app, id)) \
    X(39, DrvAppClose, (uint32_t slot, uint32_t app), (slot, app)) \
    X(40, DrvClearSecureState, (uint32_t slot, uint32_t app), (slot, app)) \
    X(41, DrvAppGetInfo, (uint32_t slot, uint32_t app, void *info), (slot, app, info)) \
    X(42, DrvCntGetId, (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t *id), (slot, app, cnt, id)) \
    X(43, DrvCntList, \
      (uint32_t slot, uint32_t app, uint32_t *indexes, uint32_t *count), \
      (slot, app, indexes, count)) \
    X(44, DrvCntListName, \
      (uint32_t slot, uint32_t app, char *names, uint32_t *len), \
      (slot, app, names, len)) \
    X(45, DrvCntFind, \
      (uint32_t slot, uint32_t app, const char *name, uint32_t *cnt), \
      (slot, app, name, cnt)) \
    X(46, DrvCntCreate, \
      (uint32_t slot, uint32_t app, const char *name, uint32_t *cnt), \
      (slot, app, name, cnt)) \
    X(47, DrvCntDelete, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t mask), \
      (slot, app, cnt, mask)) \
    X(48, DrvCntGenKey, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t alg, uint32_t bits, \
       uint32_t usage), \
      (slot, app, cnt, spec, alg, bits, usage)) \
    X(49, DrvCntWriteCert, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, const uint8_t *cert, uint32_t len), \
      (slot, app, cnt, spec, cert, len)) \
    X(50, DrvCntReadCert, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint8_t *cert, uint32_t *len), \
      (slot, app, cnt, spec, cert, len)) \
    X(51, DrvCntGetInfo, (uint32_t slot, uint32_t app, uint32_t cnt, void *info), (slot, app, cnt, info)) \
    X(52, DrvCntReadPubKey, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, BlkAsymKeyTag *key), \
      (slot, app, cnt, spec, key)) \
    X(53, DrvCntReadEncryptedPubKey, \
      (uint32_t slot, uint32_t app, const uint32_t *keyList, const void *request, uint8_t *out, \
       uint32_t *outLen), \
      (slot, app, keyList, request, out, outLen)) \
    X(54, DrvCntWriteAsymKey, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, const BlkAsymKeyTag *key, uint32_t flag), \
      (slot, app, cnt, spec, key, flag)) \
    X(55, DrvCntEnc, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t mode, uint32_t raw, \
       const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen), \
      (slot, app, cnt, spec, mode, raw, in, len, out, outLen)) \
    X(56, DrvCntDec, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t mode, const uint8_t *in, \
       uint32_t len, uint8_t *out, uint32_t *outLen), \
      (slot, app, cnt, spec, mode, in, len, out, outLen)) \
    X(57, DrvCntSignHash, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t hashAlg, const uint8_t *hash, \
       uint32_t len, uint32_t flags, uint8_t *sig, uint32_t *sigLen), \
      (slot, app, cnt, spec, hashAlg, hash, len, flags, sig, sigLen)) \
    X(58, DrvCntSignTokenHash, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, void *hashCtx, uint32_t word1, \
       uint32_t word2), \
      (slot, app, cnt, spec, hashCtx, word1, word2)) \
    X(59, DrvVerifySignHash, \
      (uint32_t slot, const BlkAsymKeyTag *key, uint32_t hashId, const uint8_t *digest, uint32_t len, \
       const uint8_t *sig, uint32_t sigLen), \
      (slot, key, hashId, digest, len, sig, sigLen)) \
    X(60, DrvVerifySignData, \
      (uint32_t slot, const BlkAsymKeyTag *key, void *hashObject, const uint8_t *sig, uint32_t sigLen), \
      (slot, key, hashObject, sig, sigLen)) \
    X(61, DrvCntEnvImportAsymKey, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t wrapSpec, \
       const struct BlkEnvelopedKeyTag *envelope, BlkAsymKeyTag *key), \
      (slot, app, cnt, spec, wrapSpec, envelope, key)) \
    X(62, DrvCntGetDevSignature, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, void *sig), \
      (slot, app, cnt, spec, sig)) \
    X(63, DrvCntGetSignMode, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t *mode), \
      (slot, app, cnt, spec, mode)) \
    X(64, DrvCntCheckKeypairMatch, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t *match), \
      (slot, app, cnt, spec, match)) \
    X(65, DrvDevAuth, (uint32_t slot, const uint8_t *key, uint32_t len), (slot, key, len)) \
    X(66, DrvChangeDevAuthKey, (uint32_t slot, const uint8_t *key, uint32_t len), (slot, key, len)) \
    X(67, DrvPreparePin, \
      (uint32_t slot, uint32_t *pinType, const char *pin, uint32_t len, uint8_t *out, uint32_t *outLen), \
      (slot, pinType, pin, len, out, outLen)) \
    X(68, DrvVerifyPin, \
      (uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *pin, uint32_t len), \
      (slot, app, pinType, pin, len)) \
    X(69, DrvChangePin, \
      (uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *oldPin, uint32_t oldLen, \
       const uint8_t *newPin, uint32_t newLen), \
      (slot, app, pinType, oldPin, oldLen, newPin, newLen)) \
    X(70, DrvUnblockPin, \
      (uint32_t slot, uint32_t app, const uint8_t *soPin, uint32_t soLen, const uint8_t *userPin, \
       uint32_t userLen), \
      (slot, app, soPin, soLen, userPin, userLen)) \
    X(71, DrvUnblockPinRemote, \
      (uint32_t slot, uint32_t app, const struct BlkRemoteUnblockTag *param, const uint8_t *code, \
       uint32_t codeLen, const uint8_t *pin, uint32_t pinLen), \
      (slot, app, param, code, codeLen, pin, pinLen)) \
    X(72, DrvCachePinGet, \
      (uint32_t slot, uint32_t app, uint32_t pinType, uint32_t kind, uint8_t *record), \
      (slot, app, pinType, kind, record)) \
    X(73, DrvCachePinSet, \
      (uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *record), \
      (slot, app, pinType, record)) \
    X(74, DrvCachePinClr, (uint32_t slot, uint32_t app, uint32_t pinType), (slot, app, pinType)) \
    X(75, DrvRefreshInfo, (uint32_t slot, uint32_t kind, uint32_t value), (slot, kind, value)) \
    X(76, DrvGetPinInfo, \
      (uint32_t slot, uint32_t app, uint32_t pinType, uint32_t *maxTries, uint32_t *triesLeft, \
       uint32_t *defaultFlag), \
      (slot, app, pinType, maxTries, triesLeft, defaultFlag)) \
    X(77, DrvResetLoginState, (uint32_t slot, uint32_t app, uint32_t pinType), (slot, app, pinType)) \
    X(78, DrvHashInit, \
      (uint32_t slot, uint32_t hashId, const uint8_t *data, uint32_t len), \
      (slot, hashId, data, len)) \
    X(79, DrvHashUpdate, \
      (uint32_t slot, uint32_t hashId, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen), \
      (slot, hashId, data, len, out, outLen)) \
    X(80, DrvHashFinal, \
      (uint32_t slot, uint32_t hashId, const uint8_t *data, uint32_t len, uint8_t *digest, \
       uint32_t *digestLen), \
      (slot, hashId, data, len, digest, digestLen)) \
    X(81, DrvFileCreate, (uint32_t slot, const void *file, uint32_t *id), (slot, file, id)) \
    X(82, DrvFileDelete, (uint32_t slot, uint32_t app, uint32_t fileId), (slot, app, fileId)) \
    X(83, DrvFileFind, (uint32_t slot, uint16_t fileId, uint32_t *found), (slot, fileId, found)) \
    X(84, DrvFileFindEx, \
      (uint32_t slot, uint32_t app, const char *name, uint32_t *fileId), \
      (slot, app, name, fileId)) \
    X(85, DrvFileGetAttr, (uint32_t slot, uint32_t fileId, void *attr), (slot, fileId, attr)) \
    X(86, DrvFileGetAttrEx, \
      (uint32_t slot, uint32_t app, uint32_t fileId, void *attr), \
      (slot, app, fileId, attr)) \
    X(87, DrvFileRead, \
      (uint32_t slot, uint32_t app, uint32_t fileId, uint8_t *buf, uint32_t offset, uint32_t len), \
      (slot, app, fileId, buf, offset, len)) \
    X(88, DrvFileWrite, \
      (uint32_t slot, uint32_t app, uint32_t fileId, const uint8_t *buf, uint32_t offset, uint32_t len), \
      (slot, app, fileId, buf, offset, len)) \
    X(89, DrvFileCreateViaName, \
      (uint32_t slot, const char *name, uint32_t size, uint32_t rights, uint32_t *fileId), \
      (slot, name, size, rights, fileId)) \
    X(90, DrvFileCreateViaNameEx, \
      (uint32_t slot, uint32_t app, const char *name, uint32_t size, uint32_t readRights, \
       uint32_t writeRights, uint32_t *fileId), \
      (slot, app, name, size, readRights, writeRights, fileId)) \
    X(91, DrvFileEnum, \
      (uint32_t slot, uint32_t area, uint32_t *ids, uint32_t *count), \
      (slot, area, ids, count)) \
    X(92, DrvFileEnumName, \
      (uint32_t slot, uint32_t app, char *names, uint32_t *len), \
      (slot, app, names, len)) \
    X(93, DrvFileGetName, \
      (uint32_t slot, uint32_t app, uint32_t fileId, char *name, uint32_t *len), \
      (slot, app, fileId, name, len)) \
    X(94, DrvSKeyCreate, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t alg, uint32_t flags, \
       const BlkAsymKeyTag *wrapKey, uint8_t *out, uint32_t *outLen, uint32_t *keyId), \
      (slot, app, cnt, alg, flags, wrapKey, out, outLen, keyId)) \
    X(95, DrvSKeyCreateHandle, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t alg, uint32_t mode, uint32_t keyId), \
      (slot, app, cnt, alg, mode, keyId)) \
    X(96, DrvSKeyExport, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, uint32_t alg, \
       const BlkAsymKeyTag *wrapKey, uint8_t *out, uint32_t *outLen), \
      (slot, app, cnt, keyId, alg, wrapKey, out, outLen)) \
    X(97, DrvSKeyImport, \
      (uint32_t slot, uint32_t app, uint32_t cnt, const void *param, const uint8_t *data, uint32_t len, \
       uint32_t *keyId), \
      (slot, app, cnt, param, data, len, keyId)) \
    X(98, DrvSKeyDestroy, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId), \
      (slot, app, cnt, keyId)) \
    X(99, DrvSKeyOperationInit, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, const void *param), \
      (slot, app, cnt, keyId, param)) \
    X(100, DrvSKeyOperationUpdate, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, const uint8_t *in, uint32_t len, \
       uint8_t *out, uint32_t *outLen), \
      (slot, app, cnt, keyId, in, len, out, outLen)) \
    X(101, DrvSKeyOperationFinal, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyId, uint8_t *out, uint32_t *outLen), \
      (slot, app, cnt, keyId, out, outLen)) \
    X(102, DrvSm2KeyAgreeGenData, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t role, uint32_t alg, uint32_t mode, \
       const uint8_t *id, uint32_t idLen, BlkAsymKeyTag *tmpPub, uint32_t *agreementId), \
      (slot, app, cnt, role, alg, mode, id, idLen, tmpPub, agreementId)) \
    X(103, DrvSm2KeyAgreeGenDataAndKey, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t role, uint32_t alg, uint32_t mode, \
       const uint8_t *peerId, uint32_t peerIdLen, const uint8_t *ownId, uint32_t ownIdLen, \
       const BlkAsymKeyTag *peerPub, const BlkAsymKeyTag *peerTmpPub, BlkAsymKeyTag *ownTmpPub, \
       uint32_t *keyId), \
      (slot, app, cnt, role, alg, mode, peerId, peerIdLen, ownId, ownIdLen, peerPub, peerTmpPub, \
       ownTmpPub, keyId)) \
    X(104, DrvSm2KeyAgreeGenKey, \
      (uint32_t slot, uint32_t app, uint32_t cnt, uint32_t agreementId, const uint8_t *id, \
       uint32_t idLen, const BlkAsymKeyTag *peerPub, const BlkAsymKeyTag *peerTmpPub, uint32_t *keyId), \
      (slot, app, cnt, agreementId, id, idLen, peerPub, peerTmpPub, keyId)) \
    X(105, DrvObjectList, \
      (uint32_t slot, uint32_t app, uint32_t flag, uint32_t *handles, uint32_t *count), \
      (slot, app, flag, handles, count)) \
    X(106, DrvObjectFilter, \
      (uint32_t slot, uint32_t app, uint32_t classSel, uint32_t *ids, uint32_t *count), \
      (slot, app, classSel, ids, count)) \
    X(107, DrvObjectRead, \
      (uint32_t slot, uint32_t app, uint32_t handle, uint8_t *buf, uint32_t *len), \
      (slot, app, handle, buf, len)) \
    X(108, DrvObjectWrite, \
      (uint32_t slot, uint32_t app, uint32_t handle, const uint8_t *buf, uint32_t len), \
      (slot, app, handle, buf, len)) \
    X(109, DrvObjectCreate, \
      (uint32_t slot, uint32_t app, uint32_t type, uint32_t size, uint32_t *handle), \
      (slot, app, type, size, handle)) \
    X(110, DrvObjectDelete, (uint32_t slot, uint32_t app, uint32_t handle), (slot, app, handle)) \
    X(111, DrvObjectGetKeyPairId, \
      (uint32_t slot, uint32_t app, uint32_t handleHigh, uint32_t selector, uint32_t *id1, uint32_t *id2, \
       uint32_t *id3), \
      (slot, app, handleHigh, selector, id1, id2, id3)) \
    X(112, DrvObjectGetCntHandle, \
      (uint32_t slot, uint32_t app, uint32_t handle, uint32_t *out1, uint32_t *out2), \
      (slot, app, handle, out1, out2)) \
    X(113, DrvSKeyFind, \
      (uint32_t slot, uint32_t app, uint32_t cnt, const void *query, uint32_t *keyId), \
      (slot, app, cnt, query, keyId)) \
    X(114, DrvSetExtWord, (uint32_t slot, uint32_t word), (slot, word)) \
    X(115, DrvSetExtData, (uint32_t slot, const uint8_t *data, uint32_t len), (slot, data, len)) \
    X(116, DrvClearExtData, (uint32_t slot), (slot)) \
    X(117, DrvFpRegister, \
      (uint32_t slot, uint32_t app, uint32_t pinType, uint32_t finger, uint32_t index, const char *alias), \
      (slot, app, pinType, finger, index, alias)) \
    X(118, DrvFpUnregister, \
      (uint32_t slot, uint32_t app, uint32_t pinType, uint32_t index), \
      (slot, app, pinType, index)) \
    X(119, DrvFpEnum, \
      (uint32_t slot, uint32_t app, uint32_t pinType, uint8_t *map, uint32_t *len), \
      (slot, app, pinType, map, len)) \
    X(120, DrvFpGetAlias, \
      (uint32_t slot, uint32_t app, uint32_t pinType, uint32_t index, char *alias, uint32_t *len), \
      (slot, app, pinType, index, alias, len)) \
    X(121, DrvFpEnumAlias, \
      (uint32_t slot, uint32_t app, uint32_t pinType, void *aliases), \
      (slot, app, pinType, aliases)) \
    X(122, DrvFpVerify, \
      (uint32_t slot, uint32_t app, uint32_t pinType, uint32_t finger, uint8_t *result, uint32_t *len), \
      (slot, app, pinType, finger, result, len)) \
    X(123, DrvFpVerifyCached, \
      (uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *value, uint32_t len), \
      (slot, app, pinType, value, len)) \
    X(124, DrvFpSetString, \
      (uint32_t slot, uint32_t app, uint32_t pinType, uint32_t value, const char *text), \
      (slot, app, pinType, value, text)) \
    X(125, DrvChangeMediaId, (uint32_t slot, const uint8_t *id, uint32_t len), (slot, id, len)) \
    X(126, DrvSetDevParam, \
      (uint32_t slot, uint32_t param, const uint8_t *data, uint32_t len, uint32_t arg), \
      (slot, param, data, len, arg)) \
    X(127, DrvGetDevParam, \
      (uint32_t slot, uint32_t param, uint8_t *out, uint32_t *len), \
      (slot, param, out, len))
// clang-format on

#define KV_DRV_TABLE_SIZE 1024u
#define DRV_TABLE_VERSION 0x01000000u
#define KV_DRV_OPERATION_COUNT 127u

// DrvRefreshInfo(slot, PIN type, value): value 0 or 1 zeroes the cached PIN
// records of the type in the profile's place or in this process's;
// KV_DRV_REFRESH_TRIES drops instead the tries the driver kept of the type,
// so that the next DrvGetPinInfo reads them from the card.
#define KV_DRV_REFRESH_TRIES 0x100u

#define KV_DRV_DECLARE_TYPE(n, name, params, args) typedef KvResult(*PFN_##name) params;
KV_DRV_OPERATIONS(KV_DRV_DECLARE_TYPE)
#undef KV_DRV_DECLARE_TYPE

// The operation table of one token type; operation n sits at byte 8n.
struct BlkDrvFunTag {
    uint32_t u4Size;
    uint32_t u4Version;
#define KV_DRV_DECLARE_PLACE(n, name, params, args) PFN_##name name;
    KV_DRV_OPERATIONS(KV_DRV_DECLARE_PLACE)
#undef KV_DRV_DECLARE_PLACE
};

static_assert(sizeof(BlkDrvFunTag) == KV_DRV_TABLE_SIZE, "driver table size");
#define KV_DRV_CHECK_PLACE(n, name, params, args) \
    static_assert(offsetof(BlkDrvFunTag, name) == 8 * (n), "place of " #name);
KV_DRV_OPERATIONS(KV_DRV_CHECK_PLACE)
#undef KV_DRV_CHECK_PLACE

// A driver declares its implementations from the same list, for example
//   #define TYPE1_DECLARE(n, name, params, args) KvResult Type1##name params;
//   KV_DRV_OPERATIONS(TYPE1_DECLARE)
// and its filler stores each implementation in the place of the same name.

// ---- Hook blocks ----------------------------------------------------------
// A hook block is a constant record of optional functions of one layer: a u64
// size word (8 plus 8 per entry), then the entries numbered from 1. A caller
// that needs an entry that is NULL returns KV_ERR_INVALID_DATA.
template <typename Block> inline void *KvHookEntry(const Block *block, uint32_t n)
{
    if (!block || n == 0 || 8 + 8 * uint64_t(n) > sizeof(Block))
        return nullptr;
    void *entry = nullptr;
    __builtin_memcpy(&entry, reinterpret_cast<const uint8_t *>(block) + 8 * n, sizeof(entry));
    return entry;
}

// ---- Product profile ------------------------------------------------------
struct BlkPinPolicyTag {
    uint32_t u4Value;
    uint32_t u4Enable;
    uint32_t u4Third;
};

struct BlkConfirmParamTag {
    uint32_t u4Value;
    uint32_t u4Enable;
};

#define KV_PIN_POLICY_COUNT 7u
#define KV_CONFIRM_PARAM_COUNT 7u

// The edition settings of the token library, filled once from the built-in
// configuration and read-only afterwards. A non-zero product code marks the
// record as filled.
struct ProductProfile {
    uint32_t u4ProductCode;
    uint32_t u4UserPinMinLen;
    uint32_t u4UserPinMaxLen;
    uint8_t au1DefaultUserPin[64];
    uint32_t u4DefaultUserPinLen;
    uint32_t u4SoPinMinLen;
    uint32_t u4SoPinMaxLen;
    uint8_t au1DefaultSoPin[64];
    uint32_t u4DefaultSoPinLen;
    uint32_t u4LabelMinLen;
    uint32_t u4LabelMaxLen;
    char szDeviceWord[32];
    uint32_t u4UseDefaultPin;
    uint32_t u4Type1Mode;
    uint32_t u4TokenInfoFlag;
    uint32_t u4PinCacheMode;
    BlkPinPolicyTag blkPinPolicy[KV_PIN_POLICY_COUNT];
    DeviceFilterBlock blkDevSlotInit;
    uint32_t u4DialogMode;
    uint32_t u4PinDialogOption;
    BlkConfirmParamTag blkConfirm[KV_CONFIRM_PARAM_COUNT];
    uint32_t u4DevAuthAlgId;
    char szAppName[33];
    char szCaName[64];
    char szCompanyName[64];
    uint32_t u4AppMode;
    char szAppNamePrefix[16];
    char szManufacturer[33];
    char szLibraryDesc[33];
    char szTokenModel[33]; // also the slot description of the PKCS#11 interface
    uint8_t au1DefaultPinRecord[64];
    uint32_t u4DefaultPinRecordLen;
    uint32_t u4KeyGenProgress;
    uint32_t u4PinCacheStoreMode;
    uint32_t u4FixedAppMode;
    uint32_t u4VerifyPinInfoMask;
    uint32_t u4Type2WordA;
    uint32_t u4Type2WordB;
    uint32_t blkType2Param15[2];
    uint32_t blkType2Param16[2];
    uint32_t u4VerifyDialogWord;
    uint32_t u4SkipEventCheck;
};

// Customer tags compared with the product code: first character in the most
// significant byte; a three-letter tag sits in the low three bytes.
#define KV_CUSTOMER_TAG4(a, b, c, d) (uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d))
constexpr uint32_t kCustomerPlnk = KV_CUSTOMER_TAG4('P', 'L', 'N', 'K');
constexpr uint32_t kCustomerWqde = KV_CUSTOMER_TAG4('W', 'Q', 'D', 'E');
constexpr uint32_t kCustomerZutl = KV_CUSTOMER_TAG4('Z', 'U', 'T', 'L');
constexpr uint32_t kCustomerHmr = KV_CUSTOMER_TAG4(0, 'H', 'M', 'R');

// Fills *profile from a record area unless its product code is already set;
// nothing is published unless every required value was read, and the product
// code is stored last. Loads are serialised. A failure returns the reader's
// code and leaves the record unfilled, so the next call tries again.
KvResult ProfileLoad(const uint8_t *records, uint32_t length, ProductProfile *profile);
// Entry 1 of the product hook block: the process's profile, loaded from the
// built-in configuration on first use. On failure *profile is NULL.
KvResult HookGetProductProfile(ProductProfile **profile);
// Fills the three id lists (HID, CCID, mass storage) of the allow texts
// (which 1) or the deny texts (other values); counts hold the capacities on
// entry and the numbers of ids on return.
void ProfileParseVidPidLists(BlkCfgHandleTag *config, uint32_t which, uint32_t *hidIds, uint32_t *hidCount,
                             uint32_t *ccidIds, uint32_t *ccidCount, uint32_t *msdIds, uint32_t *msdCount);
// Parses "id|id|..." (hex ids) into ids; *count is the capacity on entry.
void ProfileParseHexList(char *text, uint32_t *ids, uint32_t *count);

// ---- Product hook block ---------------------------------------------------
typedef KvResult (*PFN_HookGetProductProfile)(ProductProfile **profile);
typedef KvResult (*PFN_HookGetDrvFunList)(BlkDrvFunTag *table);

struct BlkProductHookTag {
    uint64_t u8Size; // sizeof(BlkProductHookTag)
    PFN_HookGetProductProfile HookGetProductProfile;
    PFN_HookGetDrvFunList HookGetType1DrvFunList;
    PFN_HookGetDrvFunList HookGetType2DrvFunList;
    void *pReserved4;
};
static_assert(sizeof(BlkProductHookTag) == 0x28, "product hook block size");

// The product hook block is a link-time unit: the token library links the
// product's, test programs one that installs the recording driver.
extern const BlkProductHookTag g_blkProductHook;

// ---- Binding and shared driver helpers ------------------------------------
// Fills the caller's table for token type 1 or 2 through the product hook
// block. A caller size word of 1024 or more receives the whole table; a
// smaller one (at least 16) keeps its own size and version words and
// receives only the whole pointer places that fit.
KvResult SlotBuildDrvTable(uint32_t tokenType, BlkDrvFunTag *table);
// The token attribute record the driver keeps as device property 259.
KvResult SlotGetDrvAttr(uint32_t slotId, void **record);
#define KV_SLOT_PROP_DRV_ATTR 259u

// Name of the cache the drivers share for one token serial, cut to nameSize.
KvResult DrvCacheName(uint32_t tokenType, const uint8_t *serial, uint32_t serialLen, char *name,
                      uint32_t nameSize);
// 1 while a stamp of the millisecond clock is at most 800 ms old.
uint32_t DrvStampFresh(uint64_t stamp);
// Stores the process id and moves the stamp forward to now.
void DrvStampTouch(uint64_t *stamp, uint64_t *process);
// Replaces the clock of the stamps (tests); NULL restores the system clock.
typedef uint64_t (*PFN_DrvClock)(void);
void DrvStampSetClock(PFN_DrvClock clock);
// Stores 1; always 0, so the drivers' cache-reset event never fires.
uint32_t DrvSetWordOne(uint64_t *word);

// ---- Creates completed within their hold (slot_create_mark.cpp) ------------
// A caller that writes a new token object's content before it gives the slot
// lock back marks the create on its thread: the driver then notes on the card
// that the object is complete by the end of that hold, so that a holder that
// later finds it unwritten knows it abandoned, whoever made it and wherever.
// Callers of the Slot functions may create and write under two holds and
// make no such mark.
class SlotCreateWithinHold {
public:
    SlotCreateWithinHold();
    ~SlotCreateWithinHold();
    SlotCreateWithinHold(const SlotCreateWithinHold &) = delete;
    SlotCreateWithinHold &operator=(const SlotCreateWithinHold &) = delete;
};
// Whether the create the calling thread makes now is so marked (drivers).
bool SlotCreateMarkedWithinHold(void);

// ---- Reads a change builds from (slot_create_mark.cpp) --------------------
// A caller that writes, within the hold it reads in, what it built from what
// it read (attributes merged into an object's stored ones, a copy of an
// object) marks the reads on its thread for that span: the drivers then
// serve them from the card, or from what they keep once it is proven current
// within the hold (type 1: the volume's stamp compared first), never as kept
// from before another program's change. The scope says what the caller
// builds from: an object's stored content alone (the key material and
// certificates a container keeps are not written back), or everything read.
enum SlotReadScope : uint32_t { kSlotReadsNone = 0, kSlotReadsStored = 1, kSlotReadsAll = 2 };
class SlotReadForChange {
public:
    explicit SlotReadForChange(SlotReadScope scope);
    ~SlotReadForChange();
    SlotReadForChange(const SlotReadForChange &) = delete;
    SlotReadForChange &operator=(const SlotReadForChange &) = delete;

private:
    SlotReadScope outer_;
    uint32_t outerNumber_;
};
// The scope the calling thread's reads are marked with now (drivers).
SlotReadScope SlotReadMarkedForChange(void);
// A number of the marked span, never the same for two spans of the process
// (0 outside one): what a driver read anew for the span it reads once.
uint32_t SlotReadForChangeNumber(void);

// ---- Changes a cut leaves whole (slot_create_mark.cpp) ---------------------
// A caller that replaces an object by making a new one and deleting the old
// one within one hold names the old one on its thread for that span: the
// driver then records on the card that the new object replaces it, so that
// a cut at any card command leaves exactly one of the two to every program.
class SlotReplacing {
public:
    explicit SlotReplacing(uint32_t oldHandle);
    ~SlotReplacing();
    SlotReplacing(const SlotReplacing &) = delete;
    SlotReplacing &operator=(const SlotReplacing &) = delete;

private:
    uint32_t outer_;
};
// The object the calling thread's create and write replace; 0 outside such a
// span (drivers).
uint32_t SlotReplacedMarked(void);

// A caller whose change of stored content takes several calls within one
// hold (a store or a file written whole with a new length, two files deleted
// together) marks the next `calls` of them on its thread: a driver holds the
// first ones back and makes all of them, at the last, one change that a cut
// at any card command leaves whole or not at all. Calls made whole are a key
// object's write, a file's write at offset 0 (its whole new content, any
// length) and a file's delete; a span that ends before its last call
// changes nothing.
class SlotWholeChange {
public:
    explicit SlotWholeChange(uint32_t calls);
    ~SlotWholeChange();
    SlotWholeChange(const SlotWholeChange &) = delete;
    SlotWholeChange &operator=(const SlotWholeChange &) = delete;

private:
    uint32_t outerCalls_;
    uint32_t outerNumber_;
};
// A number of the calling thread's marked change, never the same for two
// changes of the process; 0 outside one (drivers).
uint32_t SlotWholeChangeNumber(void);
// Counts one marked call as taken: how many of the change are left after it
// (0: this one is the last, or none is marked) (drivers).
uint32_t SlotWholeChangeTakeCall(void);

// A caller that creates a container's parts in several calls within one
// hold (the container, a key pair or a certificate, the stored objects
// beside them) marks them on its thread, and a driver makes them one
// change its own way: it records on the token, before the first of them
// changes anything, what the creation makes, so that whoever finds the
// record takes the creation back; or, when the caller writes the
// certificate or private key last, with its stored object (lastWithObject),
// it writes the container's changes of the creation, and a container the
// creation makes, only with that object, so that a cut between leaves none
// of them. Done() ends it whole (a record goes; an error when that is not
// known to have happened: the creation may be taken back). A span left
// without a Done() that answered success takes the creation back now.
class SlotCreation {
public:
    explicit SlotCreation(bool lastWithObject = true);
    ~SlotCreation();
    SlotCreation(const SlotCreation &) = delete;
    SlotCreation &operator=(const SlotCreation &) = delete;
    KvResult Done();

private:
    uint32_t outer_;
    bool outerWithObject_;
    bool ended_ = false;
};
// A number of the calling thread's creation, never the same for two of the
// process; 0 outside one (drivers).
uint32_t SlotCreationNumber(void);
// The number of the calling thread's creation when its last part is written
// with its stored object; 0 otherwise (drivers).
uint32_t SlotCreationWithObjectNumber(void);
// The driver's end of the calling thread's creation: called once, at Done()
// (whole) or at the span's end without it; its answer is Done()'s (drivers).
typedef KvResult (*SlotCreationEnd)(bool whole);
void SlotCreationOnEnd(SlotCreationEnd end);

// Public-key records are the leading KV_ASYM_PUBLIC_PART_SIZE bytes of a key
// record. Both copies zero the target and copy the fields of the algorithm.
KvResult SlotPubKeyCopy(const void *from, void *to);
KvResult SlotPubKeyCopyToPair(const void *from, BlkAsymKeyTag *to);
// Key length in bytes of a symmetric algorithm id.
KvResult SlotSymmKeyLen(uint32_t algorithm, uint32_t *length);

// ---- Slot functions ---------------------------------------------------------
#define KV_SLOT_DECLARE_FUNCTION(n, name, ret, params, args, client, state) ret name params;
KV_SLOT_FUNCTIONS(KV_SLOT_DECLARE_FUNCTION)
#undef KV_SLOT_DECLARE_FUNCTION

// Names of the functions that are still placeholders, NULL-terminated.
const char *const *SlotPlaceholderNames(void);

// ---- Slot context ------------------------------------------------------------
#define KV_SLOT_PROP_DEV_INFO_CACHE 256u
#define KV_SLOT_PROP_CONTEXT 258u

// What DrvOpen fills when a token is attached.
struct BlkSlotDevInfoTag {
    uint32_t u4DriverWord1;
    uint8_t au1Serial[32];
    uint32_t u4SerialLen;
    uint8_t au1DevId[64];
    uint32_t u4DevIdLen;
    uint32_t u4DriverWord2;
};
static_assert(sizeof(BlkSlotDevInfoTag) == 112, "device information size");

// The per-slot context of one present token, kept whole as device property
// 258; the live context is that property buffer. The record never leaves the
// process, so it is stored with its own size.
struct BlkSlotCtxTag {
    uint32_t u4SlotId;
    uint8_t au1InstanceId[8];
    uint32_t u4TokenType;
    uint32_t u4UseCount;
    uint32_t u4PendingEvents;
    BlkSlotDevInfoTag blkDevInfo;
    BlkListTag *pSessionObjects;
    BlkDrvFunTag blkDrv;
    uint64_t u8HolderTid; // thread of the outermost acquisition in this process, 0 when free
};

// Calls a driver operation of a slot's table; an empty place answers
// KV_ERR_SLOT_NOT_SUPPORTED.
template <typename Fn, typename... A> inline KvResult SlotDrvCall(Fn fn, A... args)
{
    return fn ? fn(args...) : KV_ERR_SLOT_NOT_SUPPORTED;
}
#define SLOT_DRV(ctx, op, ...) SlotDrvCall((ctx)->blkDrv.op, (ctx)->u4SlotId, ##__VA_ARGS__)

// ---- The library's locks, in their order ----------------------------------
// A thread that holds one of these locks waits only for locks further down
// this list, never for one above it; a callback is called under a lock only
// when it waits for nothing another thread may hold while it waits for that
// lock (slot_events.cpp: the interfaces' own callbacks only mark, a
// program's are called at the end of its list or poll that holds no slot).
//  1. The interfaces' start and stop: PKCS#11's C_Initialize / C_Finalize
//     word (p11_frame.cpp) and SKF's start lock (skf_lifecycle.cpp), neither
//     taken under the other. SKF's is also taken briefly at the entry of
//     every SKF call, by a thread that may hold a slot (SKF_LockDev): under
//     it slots and calls are waited for only at the library's end, whose
//     waits end on their own (DevSlotEnding, SlotCallsEndedAtEnd).
//  2. A slot's hold, in this order: the slot's gate (the other threads of
//     this process), its named mutex (the other processes of the IPC
//     folder), its handle lock, and the device's USB claim (every other
//     program), taken at the hold's first card command or by a lock with a
//     time-out. A thread that holds a slot only tries another one in the
//     library's own work (the rescan's attaches and tear-downs, SlotList); a
//     program that locks two slots itself keeps its own order. The rescan
//     waits for another program's hold of a token new to it only briefly,
//     the first time it meets it, whatever call it runs in; a call that
//     names such a token attaches it itself (SlotAttachNamed) and waits as
//     for any hold of its token, unless it only reads what a listing shows
//     of the slot (SlotListingTake), which tries it as a later rescan
//     does.
//  3. PKCS#11's global mutex (p11_frame.cpp), held through a C_* call's
//     work. A call first makes the rescan that is due, then takes its token
//     (the session's, the slot ID's), then the mutex, waiting in turns that
//     end when C_Finalize comes; under the mutex it reaches that token alone
//     (p11_may_reach). Its holder so never waits for a slot's gate or named
//     mutex. Nor does it wait for another program under it: when its hold's
//     first card command finds the device claimed by another program, or
//     its hold steps back after a person answered a dialog, the call lets
//     the mutex go while it waits (DevSlotSetOtherProgramWait) and takes it
//     again after, its slot marked meanwhile so that a call that would touch
//     that token's sessions takes the token first, and waits. Every wait for
//     the mutex so ends. C_Initialize lists the tokens before it and takes it
//     only to write the slot records; C_Finalize takes it after its word,
//     only to see the calls inside end, and stops the provider after it.
//  4. The Slot API client's start-up lock (slotclient), then the Slot
//     layer's start mutex (slot_lib.cpp). The last stop waits under them for
//     the calls under way, whose waits for slots it ends first
//     (DevSlotStopEnds), and for the holders of slots briefly; nothing inside
//     a call waits for either.
//  5. The rescan mutex (slot_rescan.cpp): nothing under it waits for a slot.
//  6. The shared table's process-shared lock (transport/devslot_table.cpp):
//     under it a slot's handle lock is only tried.
//  7. Leaves, under which nothing is waited for: SKF's handle registry and
//     event ring (skf_registry.cpp, skf_events.cpp), the queue of the
//     programs' events (slot_events.cpp), the owed application closes
//     (slot_acquire.cpp), the dialog client's own locks (ui_client.h).
// A person's answer at a dialog is waited for under a slot's hold, which
// steps aside meanwhile unless the program holds the slot itself
// (SlotPersonWait), and under PKCS#11's global mutex; a stop ends the wait.

// Takes the slot for one call: its named mutex (timeoutMs, KV_WAIT_INFINITE
// for none) and its context. Once a person answered a dialog of the thread's
// Slot call, the wait ends at the bound after the answer (SlotPersonWait).
// poll 1 asks the driver for events at the outermost acquisition. A lock
// time-out gives KV_ERR_SLOT_LOCK_TIMEOUT, any other failure
// KV_ERR_SLOT_BAD_SLOT; *ctx is NULL on failure.
KvResult SlotAcquire(uint32_t slot, uint32_t poll, BlkSlotCtxTag **ctx, uint32_t timeoutMs);
KvResult SlotAcquireWait(uint32_t slot, BlkSlotCtxTag **ctx);
// For its lifetime, the calling thread's takes of a slot (SlotAcquire, and
// the locks built on it) are those of a call that reads only what a listing
// shows of the slot (the slot's information, its token's): a token another
// program held when a rescan met it is only tried, as a later rescan tries
// it, so that the call never waits for that program. While that program
// holds it, the slot has no token (KV_ERR_SLOT_BAD_SLOT); once it let go, the
// take attaches it. A token attached already is taken as by any call.
class SlotListingTake {
public:
    SlotListingTake();
    ~SlotListingTake();
    SlotListingTake(const SlotListingTake &) = delete;
    SlotListingTake &operator=(const SlotListingTake &) = delete;

private:
    bool outer_;
};
// SlotAcquireWait as such a take.
KvResult SlotAcquireListed(uint32_t slot, BlkSlotCtxTag **ctx);
// Gives the slot back; NULL does nothing.
KvResult SlotRelease(BlkSlotCtxTag *ctx);
// At a stop (C_Finalize): with endLogin ends an application's login as a
// logout does (the PIN cached for it forgotten, a type-2 card's verified
// state cleared), with close closes it, waiting for another hold of its slot
// (another thread's, another program's) at most timeoutMs. Past that both
// are left to that hold's end, when this process holds it, or to this
// process's next hold of the slot (SlotRelease does them at its last
// level); a token pulled or torn down meanwhile (the library's last stop,
// its end) closes its applications anyway. KV_OK when done or left.
KvResult SlotAppEndWithin(uint32_t app, bool endLogin, bool close, uint32_t timeoutMs);
// A login made on the application of a held slot (its PIN cached): an end of
// that application's login still owed by a stop is of an earlier login, and
// is dropped: the new one stays until its own logout. The closes owed stay:
// each gives back an open of the stopped use alone.
void SlotNoteNewLogin(const BlkSlotCtxTag *ctx, uint32_t app);
// The instance id of a slot the calling thread holds already (through
// SlotLockTimeout), read without taking the slot again;
// KV_ERR_SLOT_BAD_SLOT when this thread does not hold it.
KvResult SlotHeldInstanceId(uint32_t slot, uint8_t id[8]);
// Whether the token of a slot the calling thread holds is gone: a rescan
// found it gone while it was held. False when this thread does not hold it.
bool SlotHeldTokenGone(uint32_t slot);
// A wait of the calling thread for a person at the host (a dialog), for its
// lifetime: every slot the thread holds steps aside (DevSlotStepAside), after
// its driver stamped what it keeps, so that other programs use the token
// meanwhile; a slot its program holds as a lock of its own stays held.
// Back() (or the end of the scope) notes when the person answered, takes
// each slot back, checks that it holds the token it held, and has the driver
// read anew what other programs changed, as at the start of a call:
// KV_ERR_DEV_NO_DEVICE when the token was pulled or replaced,
// KV_ERR_SLOT_LOCK_TIMEOUT when another program kept it past the bound after
// the answer (the hold then sends nothing more), else a poll failure. From
// the answer on, the thread's Slot call waits for other programs within that
// bound only (SlotAcquire). Confirmations on the token itself (a button, a
// finger) are asked during a card command and keep the token held: the card
// is busy then.
class SlotPersonWait {
public:
    SlotPersonWait();
    ~SlotPersonWait() { Back(); }
    SlotPersonWait(const SlotPersonWait &) = delete;
    SlotPersonWait &operator=(const SlotPersonWait &) = delete;
    KvResult Back();

private:
    uint32_t aside_ = 0;
    uint32_t kept_ = 0;
    bool answered_ = false;
    uint8_t ids_[KV_SLOT_LAST][8];
};
// The Slot call of the calling thread begins or ends (its outermost level):
// no person has answered a dialog of it.
void SlotForgetAnswer(void);
// The locks a program takes through the published table (SlotLock,
// SlotLockTimeout), and SKF_LockDev's: the level taken stays held against
// every other program until it is given back, also while a person types at
// a dialog of a call under it (DevSlotKeepForProgram). The library's own
// interfaces take SlotLock and SlotLockTimeout for their calls through
// SlotGetOwnFunctionList: those holds step aside.
KvResult SlotProgramLock(uint32_t slot);
KvResult SlotProgramLockTimeout(uint32_t slot, uint32_t timeoutMs);
// The level of the slot the calling thread took last is its program's own
// lock; KV_ERR_SLOT_BAD_SLOT when the thread does not hold the slot.
KvResult SlotHoldForProgram(uint32_t slot);
// The function table of the library's own interfaces (PKCS#11, SKF), bound
// in-process: as SlotGetFunctionList's, but its locks are the calls' own and
// its callbacks only mark what changed (SlotFireEvent).
KvResult SlotGetOwnFunctionList(BlkSlotFunTag *list);
// Delivers a slot's events: at once to the receivers the library's own
// interfaces registered (SlotRegOwnEventCallback), which only mark what
// changed, also under a hold; queued for a program's callbacks
// (SlotRegDevEventCallback), which SlotDeliverEvents delivers.
KvResult SlotFireEvent(uint32_t slot, uint32_t flags);
KvResult SlotRegOwnEventCallback(uint32_t number, uint32_t flag, SlotEventCallback callback);
// At the end of a program's list or poll, inside it: when the calling thread
// holds no slot, delivers the events queued for the programs' callbacks,
// oldest first, those of the current start only, and ends once a callback
// stops the library. One thread delivers at a time; a callback's own calls
// deliver nothing.
void SlotDeliverEvents(void);
// The library's last stop: events not delivered are dropped.
void SlotForgetEvents(void);
KvResult SlotAttachNew(void);
// The token of a slot a rescan left unattached, because another program
// held it, is attached by a call that names the slot (SlotAcquire): it waits
// for that program as long as the call waits for its token (timeoutMs),
// KV_ERR_SLOT_LOCK_TIMEOUT when that ends first. KV_OK when it attached the
// token, could not (the slot then has no token) or nothing waited.
KvResult SlotAttachNamed(uint32_t slot, uint32_t timeoutMs);
// Whether a rescan may find a token gone or new (SlotAttachNew); cheap, no
// device is listed.
bool SlotRescanDue(void);
// A number for the token attached in a slot, read without any lock: 0 while
// the slot has no token, and never the same for two attachments in this
// process. It changes in the same step as a refresh of any thread takes in
// the token's removal: a caller that finds no rescan due (SlotRescanDue,
// asked first) finds the number moved.
uint64_t SlotTokenNumber(uint32_t slot);
KvResult SlotDetach(uint32_t slot, uint32_t fire, uint32_t removed);
// Frees a held slot's session objects, closes its driver side and drops the
// context (ctx is gone afterwards); the caller still holds the slot lock.
void SlotDropContext(BlkSlotCtxTag *ctx, uint32_t removed);
// Whether the calling thread's last SlotRelease of the slot drops its
// context (SlotDropContext, removed 1) and ends its removal
// (DevSlotDetachDone): set by a rescan of the slot's own holder.
void SlotTearDownOnRelease(uint32_t slot, bool on);
// Whether the slot's holder still has that tear-down before it.
bool SlotTearDownPending(uint32_t slot);
KvResult SlotGetUiContext(uint32_t slot, uint32_t app, uint32_t kind, struct BlkUiRequestCtxTag *out);
KvResult SlotGetDevUiContext(uint32_t slot, uint32_t kind, struct BlkUiRequestCtxTag *out);
// List compare of session objects by their first u32.
int32_t SlotObjCompare(const void *stored, const void *key);
// The current library reference count (tests).
uint32_t SlotLibRefCount(void);
// Changes once the library's last stop has torn it down. A rescan or a
// delivery of events that sees it change (an event callback stopped the
// library) ends there: nothing more of the earlier start is torn down,
// attached or delivered, even when the callback started the library again.
// (Another thread's stop waits for the call first.)
uint64_t SlotLibStartNumber(void);
// For a client's tear-down: thread tid of this process holds the slot with
// levels it took for a caller that will never give them back. Nothing waits
// for the slot any more once that thread is no deeper (a call of its own
// may still end first), and the last SlotLibFinal tears the slot down on the
// process's behalf. KV_ERR_SLOT_BAD_SLOT when tid does not hold the slot.
KvResult SlotForsakeHold(uint32_t slot, uint64_t tid, uint32_t levels);
// The token library ends (it is unloaded, or the process exits); the exit
// guard of each interface calls it before its own stop, on the thread that
// tears the library down. The first call in the process forsakes, through
// the hook, the holds an interface keeps for its callers between their calls
// (nobody gives them back any more), and then no other thread of the process
// waits for a slot (DevSlotEnding); later calls do nothing. The interface that
// keeps such holds sets the hook while it runs (null takes it away).
typedef void (*PFN_SlotForsakeHolds)(void);
void SlotSetForsakeHolds(PFN_SlotForsakeHolds hook);
void SlotLibEnding(void);
// At the library's end, whether the calls of other threads that ended(ms)
// waits for have ended: they are given half a second, and longer as long as
// one of them has a change under way (a change that sent a card command
// before the end goes on to its end, which its card commands' own time-outs
// bound). False when one is still inside then: what it uses stays to the
// end of the process.
typedef bool (*PFN_SlotCallsEnded)(uint32_t timeoutMs);
bool SlotCallsEndedAtEnd(PFN_SlotCallsEnded ended);
// The stop mark of the library's last stop, set ahead (on) by an interface
// whose own stop first waits for its callers (C_Finalize, for its global
// mutex), so that their calls end with the card read they are in; set only
// when that stop is the library's last, and taken back (off) unless the
// library stopped meanwhile.
void SlotLibStopComing(bool on);
// The calls of the calling thread are, until it is set back (NULL), those of
// an interface whose own stop may come while another interface keeps the
// library started (PKCS#11's C_Finalize beside SKF): once stopped() answers
// true they end with the card read they are in, as at the library's last
// stop, without waiting for a person or a slot; other threads' calls go on.
typedef bool (*PFN_SlotCallerStopped)(void);
void SlotSetCallerStop(PFN_SlotCallerStopped stopped);
// The calls of the calling thread are, until it is set back (NULL), an
// interface's that keeps a lock of its own over them (PKCS#11's global
// mutex): a wait of theirs for another program's hold of a slot they hold
// is told to it, wait(slot, 1) before and wait(slot, 0) after, so that it
// lets that lock go meanwhile (DevSlotSetOtherProgramWait).
typedef void (*PFN_SlotOtherProgramWait)(uint32_t slot, int begins);
void SlotSetOtherProgramWait(PFN_SlotOtherProgramWait wait);

// ---- Calls under way -------------------------------------------------------------
// The calls through the published function list, counted per thread: the
// outermost call of a thread counts as a call under way. The library's last stop lets no new
// call through the function list begin (it answers KV_ERR_DEV_NOT_STARTED,
// touching nothing) and waits for the calls under way before it frees what
// they use. With shutOut a call is refused (false) while the calls are shut
// out; every call entered is left once.
bool SlotCallEnter(bool shutOut);
void SlotCallLeave(void);
class SlotCallScope {
public:
    explicit SlotCallScope(bool shutOut) : entered_(SlotCallEnter(shutOut)) {}
    ~SlotCallScope()
    {
        if (entered_)
            SlotCallLeave();
    }
    bool Entered() const { return entered_; }
    SlotCallScope(const SlotCallScope &) = delete;
    SlotCallScope &operator=(const SlotCallScope &) = delete;

private:
    bool entered_;
};
// The library's last stop shuts the calls out (on) until the next start.
void SlotCallsShut(bool on);
// Waits until no other thread has a call under way, at most timeoutMs
// (KV_WAIT_INFINITE: no limit); false when the time ran out first.
bool SlotCallsEnded(uint32_t timeoutMs);

// The place of each Slot function in the published table: the function as
// a call under way, or the function itself for the three that start, stop
// and register callbacks (they run before a start and after a stop).
// kPlace is the library's own interfaces' (SlotGetOwnFunctionList),
// kProgramPlace a program's (SlotGetFunctionList): a program's calls that
// look for events, its list and its poll (the Slot API client's monitor
// makes them), end with the delivery of the events queued for its callbacks
// (SlotDeliverEvents). Its other calls deliver nothing: a program may make
// them holding locks of its own that its callbacks take.
template <auto fn> struct SlotFindsEvents {
    static constexpr bool kValue = false;
};
template <> struct SlotFindsEvents<SlotList> {
    static constexpr bool kValue = true;
};
template <> struct SlotFindsEvents<SlotGetEvent> {
    static constexpr bool kValue = true;
};
template <auto fn> struct SlotPlace;
template <typename... A, KvResult (*fn)(A...)> struct SlotPlace<fn> {
    template <bool program> static KvResult Call(A... args)
    {
        SlotCallScope call(true);
        if (!call.Entered())
            return KV_ERR_DEV_NOT_STARTED;
        const KvResult rc = fn(args...);
        if (program && SlotFindsEvents<fn>::kValue)
            SlotDeliverEvents();
        return rc;
    }
    static constexpr KvResult (*kPlace)(A...) = Call<false>;
    static constexpr KvResult (*kProgramPlace)(A...) = Call<true>;
};
template <> struct SlotPlace<SlotLibInit> {
    static constexpr PFN_SlotLibInit kPlace = SlotLibInit;
    static constexpr PFN_SlotLibInit kProgramPlace = SlotLibInit;
};
template <> struct SlotPlace<SlotLibFinal> {
    static constexpr PFN_SlotLibFinal kPlace = SlotLibFinal;
    static constexpr PFN_SlotLibFinal kProgramPlace = SlotLibFinal;
};
template <> struct SlotPlace<SlotRegDevEventCallback> {
    static constexpr PFN_SlotRegDevEventCallback kPlace = SlotRegOwnEventCallback;
    static constexpr PFN_SlotRegDevEventCallback kProgramPlace = SlotRegDevEventCallback;
};

// ---- Slot hook block -------------------------------------------------------------
// The pre-call gate gets the calling function's arguments widened to 64 bits.
typedef KvResult (*PFN_SlotHookNoArgs)(void);
typedef KvResult (*PFN_SlotHookPreCall)(uint32_t argc, const uint64_t *args);
typedef KvResult (*PFN_SlotHookZero)(uint32_t *out);

struct BlkSlotHookTag {
    uint64_t u8Size; // 0xB0
    PFN_SlotHookNoArgs SlotHookStart;
    PFN_SlotHookNoArgs SlotHookStop;
    void *pEntry3;
    void *pEntry4;
    void *SlotHookRefreshCnt;
    void *SlotHookCntDeleteCheck;
    void *pEntry7;
    void *pEntry8;
    void *SlotHookSignParamDefaults;
    void *SlotHookSignCheck;
    void *SlotHookVerifyCheck;
    void *SlotHookGetPinPolicy;
    void *SlotHookGetCachePlace;
    void *SlotHookUiVerifyPin;
    void *SlotHookUiChangePin;
    void *pEntry16;
    void *SlotHookKeyBytes;
    void *pEntry18;
    PFN_SlotHookPreCall SlotHookPreCall;
    PFN_SlotHookZero SlotHookZero;
    void *SlotHookVerifyPinOverride;
};
static_assert(sizeof(BlkSlotHookTag) == 0xB0, "Slot hook block size");
static_assert(offsetof(BlkSlotHookTag, SlotHookPreCall) == 8 * 19, "Slot hook entry 19");
static_assert(offsetof(BlkSlotHookTag, SlotHookZero) == 8 * 20, "Slot hook entry 20");

extern const BlkSlotHookTag g_blkSlotHook;

KvResult SlotHookPreCall(uint32_t argc, const uint64_t *args);
KvResult SlotHookZero(uint32_t *out);

// Runs the pre-call gate of the Slot hook block with the caller's arguments;
// a missing entry gives KV_ERR_INVALID_DATA.
template <typename... A> inline KvResult SlotPreCall(A... args)
{
    const uint64_t words[] = {0, (uint64_t)(args)...};
    PFN_SlotHookPreCall gate = g_blkSlotHook.SlotHookPreCall;
    if (!gate)
        return KV_ERR_INVALID_DATA;
    return gate(uint32_t(sizeof...(A)), words + 1);
}
