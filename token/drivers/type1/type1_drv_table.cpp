// The type-1 entry of the driver operation table: one list of the operations
// this driver implements and one of the stubs, both filled into the places of
// the same names. Place 95 (DrvSKeyCreateHandle) stays empty.
#include "kvtype1.h"

// Operations implemented by this driver; later parts of the driver add theirs.
// clang-format off
#define TYPE1_OPERATIONS(X) \
    X(DrvClose) X(DrvEndAccess) X(DrvGetEvent) X(DrvNotifyChange) X(DrvRefreshCache) X(DrvGetVidPid) \
    X(DrvGetRemoteAuthParam) X(DrvGetDevCaps) X(DrvGenRandom) X(DrvGetCharSetList) X(DrvGetCharSet) \
    X(DrvSetCharSet) X(DrvGetLangIdList) X(DrvGetLangId) X(DrvSetLangId) X(DrvSetWarningMsg) \
    X(DrvGetWarningMsg) X(DrvGetMediaId) X(DrvSendApdu) X(DrvReset) X(DrvGetParam) X(DrvGetUiContext) \
    X(DrvClearSecureState) X(DrvDevAuth) X(DrvChangeDevAuthKey) X(DrvPreparePin) X(DrvCachePinGet) \
    X(DrvCachePinSet) X(DrvCachePinClr) X(DrvRefreshInfo) X(DrvGetPinInfo) X(DrvResetLoginState) \
    X(DrvVerifyPin) \
    X(DrvChangePin) \
    X(DrvUnblockPin) \
    X(DrvUnblockPinRemote) \
    X(DrvChangeLabel) \
    X(DrvSelectFile) \
    X(DrvOpen) \
    X(DrvGetTokenInfo) \
    X(DrvSetParam) \
    X(DrvSet2GSignTimeOut) \
    X(DrvGetProtectKeyInfo) \
    X(DrvUpdateProtectKey) \
    X(DrvInitToken) \
    X(DrvInitTokenRemote) \
    X(DrvAppCreate) \
    X(DrvAppEnum) \
    X(DrvAppDelete) \
    X(DrvAppOpen) \
    X(DrvAppGetId) \
    X(DrvAppClose) \
    X(DrvCntGetId) \
    X(DrvCntList) \
    X(DrvCntListName) \
    X(DrvCntFind) \
    X(DrvCntCreate) \
    X(DrvCntWriteCert) \
    X(DrvCntReadCert) \
    X(DrvCntGetInfo) \
    X(DrvCntWriteAsymKey) \
    X(DrvCntReadPubKey) \
    X(DrvCntReadEncryptedPubKey) \
    X(DrvCntEnvImportAsymKey) \
    X(DrvCntCheckKeypairMatch) \
    X(DrvCntGenKey) \
    X(DrvCntDelete) \
    X(DrvCntGetDevSignature) \
    X(DrvFileCreate) \
    X(DrvFileDelete) \
    X(DrvFileFind) \
    X(DrvFileFindEx) \
    X(DrvFileGetAttr) \
    X(DrvFileGetAttrEx) \
    X(DrvFileRead) \
    X(DrvFileWrite) \
    X(DrvFileCreateViaName) \
    X(DrvFileCreateViaNameEx) \
    X(DrvFileEnum) \
    X(DrvFileEnumName) \
    X(DrvFileGetName) \
    X(DrvObjectList) \
    X(DrvObjectFilter) \
    X(DrvObjectRead) \
    X(DrvObjectWrite) \
    X(DrvObjectCreate) \
    X(DrvObjectDelete) \
    X(DrvObjectGetKeyPairId) \
    X(DrvObjectGetCntHandle) \
    X(DrvSKeyCreate) \
    X(DrvSKeyImport) \
    X(DrvSKeyExport) \
    X(DrvSKeyDestroy) \
    X(DrvSKeyFind) \
    X(DrvSKeyOperationInit) \
    X(DrvSKeyOperationUpdate) \
    X(DrvSKeyOperationFinal) \
    X(DrvSm2KeyAgreeGenData) \
    X(DrvSm2KeyAgreeGenDataAndKey) \
    X(DrvSm2KeyAgreeGenKey) \
    X(DrvHashInit) \
    X(DrvHashUpdate) \
    X(DrvHashFinal) \
    X(DrvCntGetSignMode) \
    X(DrvCntSignHash) \
    X(DrvCntSignTokenHash) \
    X(DrvCntDec) \
    X(DrvCntEnc) \
    X(DrvVerifySignHash) \
    X(DrvVerifySignData) \
    X(DrvGenTempAsymKey) \
    X(DrvSetDevParam) \
    X(DrvGetDevParam)
// clang-format on

// Operations the type-1 token does not have: they answer their code and touch
// nothing.
// clang-format off
#define TYPE1_STUBS(S) \
    S(DrvAppGetInfo, 0xFFFFFFFFu) \
    S(DrvSetExtWord, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvSetExtData, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvClearExtData, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvFpRegister, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvFpUnregister, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvFpEnum, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvFpGetAlias, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvFpEnumAlias, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvFpVerify, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvFpVerifyCached, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvFpSetString, KV_ERR_SLOT_NOT_SUPPORTED) \
    S(DrvChangeMediaId, KV_ERR_SLOT_NOT_SUPPORTED)
// clang-format on

namespace {

// A stub of any signature; the place's type chooses the parameters.
template <KvResult Code, typename... Args> KvResult Stub(Args...) { return Code; }

} // namespace

KvResult HookGetType1DrvFunList(BlkDrvFunTag *table)
{
    if (!table)
        return KV_ERR_SLOT_PARAM;
#define TYPE1_FILL(name) table->name = Type1##name;
    TYPE1_OPERATIONS(TYPE1_FILL)
#undef TYPE1_FILL
#define TYPE1_FILL_STUB(name, code) table->name = &Stub<code>;
    TYPE1_STUBS(TYPE1_FILL_STUB)
#undef TYPE1_FILL_STUB
    return 0;
}
