// The type-2 driver's operations: which of the 127 places hold a real
// operation, which a stub with its fixed answer, and which wait for the
// application, container, file and session-key operations. The table filler
// is generated from these lists and the driver interface's own list.
#pragma once

#include "drivers/type2/kvtype2.h"
#include "slot/kvslot.h"

#include <stddef.h>
#include <string>
#include <type_traits>

// The places a type-2 token does not support, with their fixed answers.
// clang-format off
#define KV_T2_STUB_OPS(X) \
    X(DrvInitTokenRemote, 0xE0603001u) \
    X(DrvGetDevCaps, 0xE0603001u) \
    X(DrvGetProtectKeyInfo, 0xE0603001u) \
    X(DrvUpdateProtectKey, 0xE0603001u) \
    X(DrvGetCharSetList, 0xE0603001u) \
    X(DrvGetCharSet, 0xE0603001u) \
    X(DrvSetCharSet, 0xE0603001u) \
    X(DrvGetLangIdList, 0xE0603001u) \
    X(DrvGetLangId, 0xE0603001u) \
    X(DrvSetLangId, 0xE0603001u) \
    X(DrvSelectFile, 0xE0603001u) \
    X(DrvGetParam, 0xE0603001u) \
    X(DrvSetParam, 0xE0603001u) \
    X(DrvSet2GSignTimeOut, 0xE0603001u) \
    X(DrvGenTempAsymKey, 0xE0600013u) \
    X(DrvCntReadEncryptedPubKey, 0xE0603001u) \
    X(DrvCntSignTokenHash, 0xE0603001u) \
    X(DrvCntGetDevSignature, 0xE0603001u) \
    X(DrvCntCheckKeypairMatch, 0xE0603001u) \
    X(DrvHashInit, 0xE0603001u) \
    X(DrvHashUpdate, 0xE0603001u) \
    X(DrvHashFinal, 0xE0603001u) \
    X(DrvFileCreate, 0xE0603001u) \
    X(DrvFileFind, 0xE0603001u) \
    X(DrvFileGetAttr, 0xE0603001u) \
    X(DrvFileCreateViaName, 0xE0603001u) \
    X(DrvFileEnum, 0xE0603001u) \
    X(DrvSKeyFind, 0xE0603001u) \
    X(DrvSetDevParam, 0xE0603001u) \
    X(DrvGetDevParam, 0xE0603001u)

// The operations written out.
#define KV_T2_REAL_OPS(X) \
    X(DrvOpen) X(DrvClose) X(DrvEndAccess) X(DrvGetEvent) X(DrvNotifyChange) X(DrvRefreshCache) \
    X(DrvGetVidPid) X(DrvInitToken) X(DrvGetRemoteAuthParam) X(DrvGetTokenInfo) X(DrvGenRandom) \
    X(DrvChangeLabel) X(DrvSetWarningMsg) X(DrvGetWarningMsg) X(DrvGetMediaId) X(DrvSendApdu) \
    X(DrvReset) X(DrvGetUiContext) X(DrvClearSecureState) X(DrvCntGetSignMode) X(DrvDevAuth) \
    X(DrvChangeDevAuthKey) X(DrvPreparePin) X(DrvVerifyPin) X(DrvChangePin) X(DrvUnblockPin) \
    X(DrvUnblockPinRemote) X(DrvCachePinGet) X(DrvCachePinSet) X(DrvCachePinClr) X(DrvRefreshInfo) \
    X(DrvGetPinInfo) X(DrvResetLoginState) X(DrvSetExtWord) X(DrvSetExtData) X(DrvClearExtData) \
    X(DrvChangeMediaId) X(DrvFpRegister) X(DrvFpUnregister) X(DrvFpEnum) X(DrvFpGetAlias) X(DrvFpEnumAlias) \
    X(DrvFpVerify) X(DrvFpVerifyCached) X(DrvFpSetString) \
    X(DrvFileDelete) X(DrvFileFindEx) X(DrvFileGetAttrEx) X(DrvFileRead) X(DrvFileWrite) \
    X(DrvFileCreateViaNameEx) X(DrvFileEnumName) X(DrvFileGetName) \
    X(DrvObjectFilter) X(DrvObjectGetKeyPairId) X(DrvObjectGetCntHandle) X(DrvObjectRead) X(DrvObjectWrite) \
    X(DrvObjectCreate) X(DrvObjectDelete) X(DrvObjectList) \
    X(DrvSKeyCreate) X(DrvSKeyCreateHandle) X(DrvSKeyExport) X(DrvSKeyImport) X(DrvSKeyDestroy) \
    X(DrvSKeyOperationInit) X(DrvSKeyOperationUpdate) X(DrvSKeyOperationFinal) \
    X(DrvSm2KeyAgreeGenData) X(DrvSm2KeyAgreeGenDataAndKey) X(DrvSm2KeyAgreeGenKey) \
    X(DrvCntDelete) \
    X(DrvCntGenKey) \
    X(DrvCntWriteAsymKey) \
    X(DrvCntEnvImportAsymKey) \
    X(DrvCntWriteCert) \
    X(DrvCntReadCert) \
    X(DrvCntReadPubKey) \
    X(DrvCntSignHash) \
    X(DrvCntDec) \
    X(DrvCntEnc) \
    X(DrvVerifySignHash) \
    X(DrvVerifySignData) \
    X(DrvAppCreate) X(DrvAppEnum) X(DrvAppDelete) X(DrvAppOpen) X(DrvAppGetId) X(DrvAppClose) X(DrvAppGetInfo) \
    X(DrvCntGetId) X(DrvCntList) X(DrvCntListName) X(DrvCntFind) X(DrvCntCreate) X(DrvCntGetInfo)
// clang-format on

namespace kv {
namespace type2 {

// A place's function type without the pointer.
#define KV_T2_DECLARE_OP(name) std::remove_pointer_t<PFN_##name> name;
KV_T2_REAL_OPS(KV_T2_DECLARE_OP)
#undef KV_T2_DECLARE_OP

} // namespace type2
} // namespace kv

// The default-application description (entry 12 of the hook block or the
// built-in builder): 256 bytes, integers in host order. It holds the default
// PINs: callers wipe it after use.
#pragma pack(push, 1)
struct Type2DefaultApp {
    char name[33];
    uint8_t userPin[64];
    uint32_t userPinLen;
    uint32_t userPinMin;
    uint32_t userPinMax;
    uint32_t userRetries;
    uint8_t soPin[64];
    uint32_t soPinLen;
    uint32_t soPinMin;
    uint32_t soPinMax;
    uint32_t soRetries;
    uint32_t rights;
    uint8_t zero[59];
};
#pragma pack(pop)
static_assert(sizeof(Type2DefaultApp) == 256, "default application description size");
static_assert(offsetof(Type2DefaultApp, userPinLen) == 97, "default application description layout");
static_assert(offsetof(Type2DefaultApp, soPin) == 113, "default application description layout");
static_assert(offsetof(Type2DefaultApp, rights) == 193, "default application description layout");

// The hook block this system installs; the driver uses it unless a test puts
// another in place.
extern const BlkType2HookTag g_blkType2Hook;

namespace kv {
namespace type2 {

// The table of this driver, filled once (internal callers reach operations
// that may still be stubs through it).
const BlkDrvFunTag &Ops();
// Entry 12 when present, else the built-in builder.
KvResult DefaultApp(uint32_t slot, Type2DefaultApp *out);
KvResult BuildDefaultApp(uint32_t slot, uint8_t *out);
// K(x): the first 16 bytes of the SHA-1 digest of x.
KvResult PinKey(const uint8_t *x, uint32_t len, uint8_t key[16]);
// The unblock command 84 1A for an application's card id (the SO PIN keys it).
KvResult BuildUnblockPin(uint32_t slot, uint16_t appId, const uint8_t *soPin, uint32_t soLen,
                         const uint8_t *newPin, uint32_t newLen, uint8_t *cmd, uint32_t *cmdLen);
// The default application made with its default PINs, and a token
// initialisation to it that every program finishes once its marked label is
// on the card (type2_init_whole.cpp): the longest label it carries, the label
// a marked one names and the stage its mark tells (the old application to
// go, or gone), the finish that any program's open runs (*made: the new
// application is on the card, only the plain label may be missing), and the
// whole initialisation.
enum class Type2InitStage { kMarked, kAppGone };
KvResult Type2CreateDefaultApp(uint32_t slot, const Type2DefaultApp &d);
uint32_t Type2InitMarkedLabelMax();
bool Type2InitPendingLabel(const char (&field)[KV_T2_LABEL_MAX], std::string *label, Type2InitStage *stage);
KvResult Type2InitFinish(uint32_t slot, const Type2DefaultApp &d, const char *label, uint32_t len,
                         Type2InitStage stage, bool *made);
KvResult Type2InitWhole(uint32_t slot, const Type2DefaultApp &d, const char *label, uint32_t len);
// An initialisation the card's label shows marked is ended (*finished once
// the new application is made): at an open, and before a change of the
// default application in a claim of the token, as another program may have
// marked it since this process opened the token. A change that ended one
// goes into the new application: the caller's record of the default
// application is read again, and names it.
KvResult Type2InitEndPending(uint32_t slot, Type2DrvContext *ctx, const Type2DefaultApp &d, bool *finished);
KvResult Type2InitEndBeforeChange(Type2DrvContext *ctx, const Type2AppRecord *app);
// The context and, for operations on an application, its entry and record.
KvResult Begin(uint32_t slot, Type2DrvContext **ctx);
KvResult BeginApp(uint32_t slot, uint32_t app, Type2DrvContext **ctx, Type2AppEntry **entry,
                  Type2AppRecord **record);

} // namespace type2
} // namespace kv

// The installed entries of the hook block.
KvResult Type2HookTransmit(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *resp,
                           uint32_t *ioRespLen);
KvResult Type2HookReadDevInfo(uint32_t slot, uint8_t *buf, uint32_t *ioLen);
KvResult Type2HookGetData(uint32_t slot, uint32_t random, uint8_t *buf, uint32_t len);
KvResult Type2HookCopyPin(uint32_t slot, const uint8_t *pin, uint32_t len, uint8_t *buf, uint32_t *ioLen);
KvResult Type2HookBuildVerifyPin(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *pin,
                                 uint32_t len, uint8_t *cmd, uint32_t *cmdLen);
KvResult Type2HookBuildChangePin(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *oldPin,
                                 uint32_t oldLen, const uint8_t *newPin, uint32_t newLen, uint8_t *cmd,
                                 uint32_t *cmdLen);
KvResult Type2HookInitToken(uint32_t slot, struct BlkInitTokenParamTag *param);
KvResult Type2HookGetDrvVersion(uint32_t slot, const char *app, uint32_t *word1, uint32_t *word2);
KvResult Type2HookGetProfileParam(uint32_t slot, uint32_t selector, uint32_t *word1, uint32_t *word2);
KvResult Type2HookPrepareConfirm(uint32_t slot, uint32_t value, void *request);
