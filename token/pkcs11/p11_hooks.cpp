// The provider's hook block and its shipped entries: the operation policy
// checks, token initialisation, login, signing and the import of enveloped
// key pairs.
#include "kvpkcs11.h"

#include "kvslotclient.h"

#include <string.h>

namespace {

// Applies the PIN policy before key operations and carries out login, signing, token set-up and
// enveloped key import through the Slot API. The entries are published in the table at the end as
// untyped pointers, and the signing entry looks up its own check there as well. The check entries
// hand a kind number to p11_check_operation, which asks the slot hook for the policy, tests for a
// pending PIN change and may then refresh the login. Login, token set-up and import read the token
// info first, because its type or limits steer what follows. PKCS#11 codes are cast into KvResult
// where a refusal is expressed in them.
typedef KvResult (*PFN_PinPolicy)(uint32_t slot, uint32_t kind, uint32_t *pinMode, uint32_t *changeCheck,
                                  uint32_t *third);

constexpr uint32_t kSlotHookPinPolicy = 12;
constexpr uint32_t kPinTypeUser = 1;
constexpr uint32_t kPinTypeSo = 2;
constexpr uint32_t kPinTypeFingerUser = 6;
constexpr uint32_t kDevKindFingerprint = 5;
constexpr uint32_t kPinStateMustChange = 1;
constexpr uint32_t kDriverRecordSize = 512;
// A byte offset into the capability record. It is not a multiple of four, so the word there is
// copied out with memcpy rather than read through a pointer.
constexpr uint32_t kNameSwitchOffset = 5;
constexpr uint32_t kMaxHookPin = 64;
// Goes into u4Selector for type 2 tokens, where ImportType1 puts 1 for RSA and 0 for SM2.
constexpr uint32_t kType2ImportWord = 8;

// Size and version have to be set after the clearing, which would wipe them, and before the call,
// which receives them with the structure.
KvResult ReadTokenInfo(uint32_t slot, BlkTokenInfoTag *info)
{
    memset(info, 0, sizeof(*info));
    info->u4Size = KV_TOKEN_INFO_SIZE;
    info->u4Version = KV_TOKEN_INFO_VERSION;
    return XSlotGetTokenInfo(slot, info);
}

// Without a policy entry this fails, so the callers refuse the operation instead of running it
// unchecked. The outputs are preset before the call: a policy that leaves them alone yields mode
// 2, which does not refresh the login, and check 1, which keeps the PIN change test on.
KvResult AskPinPolicy(uint32_t slot, uint32_t kind, uint32_t *pinMode, uint32_t *changeCheck)
{
    auto policy = reinterpret_cast<PFN_PinPolicy>(KvHookEntry(&g_blkSlotHook, kSlotHookPinPolicy));
    if (!policy)
        return KV_ERR_INVALID_DATA;
    *pinMode = 2;
    *changeCheck = 1;
    return policy(slot, kind, pinMode, changeCheck, nullptr);
}

// Equal length and bytes, without stopping at the first difference.
bool SamePin(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen)
{
    if (aLen != bLen)
        return false;
    // Collects the differing bits of all byte pairs, so it stays zero only if every pair matches.
    // Two empty inputs count as equal.
    uint8_t diff = 0;
    for (uint32_t i = 0; i < aLen; ++i)
        diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// False also covers a missing profile and a malformed record; P11HookLogin then sends the PIN to
// the token like any other.
bool IsDefaultUserPin(const uint8_t *pin, uint32_t length)
{
    KvResult status = KV_OK;
    ProductProfile *profile = p11_profile(&status);
    if (!profile)
        return false;
    // The record: u8 1, u8 length, then the PIN.
    const uint8_t *record = profile->au1DefaultPinRecord;
    // The length byte is checked against both the PIN limit and the record's own size before any
    // PIN byte is read. A record starting 1, 6 compares the six bytes from offset 2, and needs a
    // record of at least eight bytes.
    uint32_t defaultLen = record[1];
    if (record[0] != 1 || defaultLen > kMaxHookPin || defaultLen + 2 > sizeof(profile->au1DefaultPinRecord))
        return false;
    return SamePin(pin, length, record + 2, defaultLen);
}

// Decodes the envelope into two buffers, checks that its algorithms fit the key the caller asked
// for, and imports the parts into the container. From a successful decode on, every path runs
// through the cleanup at the end, so no early return belongs in between.
KvResult ImportType1(uint32_t cnt, uint32_t keyAlg, uint32_t keySpec, uint32_t flags, const uint8_t *envelope,
                     uint32_t length)
{
    uint32_t asymAlg = 0, symmAlg = 0, sessionKeyLen = 0, privateKeyLen = 0;
    uint8_t *sessionKey = nullptr, *privateKey = nullptr;
    KvResult rc = KvCfcaEnvelopDataDecode(envelope, length, &asymAlg, &symmAlg, &sessionKey, &sessionKeyLen,
                                          &privateKey, &privateKeyLen);
    if (rc != KV_OK)
        return rc;
    BlkEnvelopedKeyTag request;
    memset(&request, 0, sizeof(request));
    // Refusal is the starting value; only a matching algorithm pair below turns it into KV_OK. An
    // RSA request with an SM2 envelope therefore ends as an inconsistent key type without reaching
    // the token.
    rc = KvResult(CKR_KEY_TYPE_INCONSISTENT);
    if (keyAlg == KV_ASYM_ALG_RSA && asymAlg == KV_ASYM_ALG_RSA && symmAlg == 4) {
        request.u4Selector = 1;
        // The kind follows from the session key's length in bytes: 256 gives 1, while 384 matches
        // nothing, gives 0xFF and leaves the refusal standing.
        request.u4Kind = sessionKeyLen == 128   ? 0
                         : sessionKeyLen == 256 ? 1
                         : sessionKeyLen == 512 ? 2
                                                : 0xFFu;
        if (request.u4Kind != 0xFFu)
            rc = KV_OK;
    } else if (keyAlg == KV_ASYM_ALG_SM2 && asymAlg == KV_ASYM_ALG_SM2) {
        // For SM2 neither the symmetric algorithm nor the session key length is tested here.
        request.u4Selector = 0;
        request.u4Kind = KV_ENVELOPE_KIND_SM2;
        rc = KV_OK;
    }
    if (rc == KV_OK) {
        request.pu1SessionKey = sessionKey;
        request.u4SessionKeyLen = sessionKeyLen;
        request.pu1PriKey = privateKey;
        request.u4PriKeyLen = privateKeyLen;
        rc = XSlotCntEnvImportAsymKey2(cnt, keySpec, flags, &request, nullptr);
    }
    // The wipe has to come before the release, while pointer and length still describe the buffer.
    if (privateKey)
        KvMemSafeClear(privateKey, privateKeyLen);
    KvMemFree(reinterpret_cast<void **>(&sessionKey));
    KvMemFree(reinterpret_cast<void **>(&privateKey));
    return rc;
}

// Unlike ImportType1, this takes no key algorithm: the parsed envelope supplies the size code, and
// the presence of a public point decides whether a public key goes along with the request.
KvResult ImportType2(uint32_t cnt, uint32_t keySpec, uint32_t flags, const uint8_t *envelope, uint32_t length)
{
    P11Envelope parts;
    CK_RV rv = p11_parse_envelope(envelope, length, &parts);
    if (rv != CKR_OK)
        return KvResult(rv);
    BlkEnvelopedKeyTag request;
    memset(&request, 0, sizeof(request));
    request.u4Selector = kType2ImportWord;
    request.u4Kind = parts.sizeCode;
    request.pu1SessionKey = parts.sessionKey;
    request.u4SessionKeyLen = parts.sessionKeyLen;
    request.pu1PriKey = parts.keyBlock;
    request.u4PriKeyLen = parts.keyBlockLen;
    if (!parts.publicPoint)
        return XSlotCntEnvImportAsymKey2(cnt, keySpec, flags, &request, nullptr);
    // The point is 64 bytes, X in the first 32 and Y in the next 32, without a leading format
    // byte. The structure lives on this stack frame, which lasts until the import returns.
    BlkAsymKeyTag publicKey;
    memset(&publicKey, 0, sizeof(publicKey));
    publicKey.algorithm = KV_ASYM_ALG_SM2;
    publicKey.byteLen = 32;
    memcpy(publicKey.body.sm2.x, parts.publicPoint, 32);
    memcpy(publicKey.body.sm2.y, parts.publicPoint + 32, 32);
    return XSlotCntEnvImportAsymKey2(cnt, keySpec, flags, &request, &publicKey);
}

} // namespace

// Three kinds of result: KV_OK when no change is due or the policy does not ask for the test,
// P11_PIN_MUST_CHANGE when one is due, and any other code when policy or token could not be read.
// Callers must treat all but KV_OK as a stop.
KvResult p11_pin_change_required(uint32_t slot, uint32_t app, uint32_t kind)
{
    uint32_t pinMode = 0, changeCheck = 0;
    KvResult rc = AskPinPolicy(slot, kind, &pinMode, &changeCheck);
    if (rc != KV_OK)
        return rc;
    if (changeCheck != 1)
        return KV_OK;
    BlkTokenInfoTag info;
    rc = ReadTokenInfo(slot, &info);
    if (rc != KV_OK)
        return rc;
    // Type 1 tokens report the pending change as a flag in the token info; for the others the
    // state of the user PIN is queried through the application handle.
    if (info.u4TokenType == P11_TOKEN_TYPE1)
        return (info.u4Flags & CKF_USER_PIN_TO_BE_CHANGED) ? P11_PIN_MUST_CHANGE : KV_OK;
    uint32_t state = 0;
    rc = XSlotGetPinInfo(app, kPinTypeUser, nullptr, nullptr, &state);
    if (rc != KV_OK)
        return rc;
    return state == kPinStateMustChange ? P11_PIN_MUST_CHANGE : KV_OK;
}

// The order matters: a pending PIN change stops the operation before the cached PIN is used. The
// policy is asked here for pinMode, and again inside p11_pin_change_required for its own switch.
KvResult p11_check_operation(uint32_t slot, uint32_t app, uint32_t kind)
{
    uint32_t pinMode = 0, changeCheck = 0;
    KvResult rc = AskPinPolicy(slot, kind, &pinMode, &changeCheck);
    if (rc != KV_OK)
        return rc;
    rc = p11_pin_change_required(slot, app, kind);
    if (rc != KV_OK)
        return rc;
    // Refreshes the token's login from the PIN cache; the operation itself
    // reports a missing login.
    if (pinMode == 1)
        XSlotCachePinVerifyEx(app, kPinTypeUser);
    return KV_OK;
}

// Besides the policy check for kind 1 this picks a code for the caller: 7 if keyUse is 1,
// otherwise 6, unless the container's name overrides it. The code is written only on success, and
// may be null if the caller does not want it.
KvResult P11HookCheckOpKind1(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t, uint32_t keyUse,
                             uint32_t *code)
{
    uint32_t result = keyUse == 1 ? 7 : 6;
    KvResult rc = p11_check_operation(slot, app, 1);
    if (rc != KV_OK)
        return rc;
    uint8_t record[kDriverRecordSize] = {};
    uint32_t length = sizeof(record);
    // The capabilities are optional. If they cannot be read the record is zeroed again, so the
    // switch reads as 0 and the container's name is not consulted; the operation is not refused
    // for it.
    if (XSlotGetParamEx(slot, kSlotParamDevCaps, record, &length, 0) != KV_OK)
        memset(record, 0, sizeof(record));
    uint32_t nameSwitch = 0;
    memcpy(&nameSwitch, record + kNameSwitchOffset, sizeof(nameSwitch));
    if (nameSwitch == 1) {
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        rc = XSlotCntGetInfo(cnt, &info);
        if (rc != KV_OK)
            return rc;
        // A name starting "@1", "@2" or "@3" gives 5, 6 or 7 and replaces the choice made from
        // keyUse. For "@3" that is 5 + 2 = 7. Other names leave that choice alone.
        if (info.szName[0] == '@' && info.szName[1] >= '1' && info.szName[1] <= '3')
            result = 5 + uint32_t(info.szName[1] - '1');
    }
    if (code)
        *code = result;
    return KV_OK;
}

KvResult P11HookCheckOpKind2(uint32_t slot, uint32_t app, uint32_t, uint32_t)
{
    return p11_check_operation(slot, app, 2);
}

KvResult P11HookCheckOpKind8(uint32_t slot, uint32_t app, uint32_t, uint32_t)
{
    return p11_check_operation(slot, app, 8);
}

// The kind depends on what the hash object holds: data type 1 is checked as kind 3, everything
// else as kind 4. A hash whose type cannot be read is refused before the policy is asked.
KvResult P11HookCheckSignOp(uint32_t slot, uint32_t app, uint32_t, uint32_t, uint32_t, uint32_t hash)
{
    uint32_t dataType = 0;
    KvResult rc = XSlotHashGetDataType(hash, &dataType);
    if (rc != KV_OK)
        return rc;
    return p11_check_operation(slot, app, dataType == 1 ? 3 : 4);
}

KvResult P11HookSign(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec, uint32_t hashAlg,
                     uint32_t hash, uint8_t *signature, uint32_t *length)
{
    auto check = reinterpret_cast<PFN_P11HookCheckSignOp>(KvHookEntry(&g_blkP11Hook, P11_HOOK_CHECK_SIGN));
    // A call with no signature buffer skips the check, so the policy applies when a signature is
    // actually wanted. The check comes from the table rather than by direct call, so the entry
    // there is the one that counts.
    if (signature && check) {
        KvResult rc = check(slot, app, cnt, keySpec, hashAlg, hash);
        if (rc != KV_OK)
            return rc;
    }
    // The capacity goes in through a local copy, so the caller's length changes only on success. A
    // null length counts as capacity 0.
    uint32_t produced = length ? *length : 0;
    KvResult rc = XSlotCntSignHash(cnt, keySpec, hash, signature, &produced);
    if (rc == KV_OK && length)
        *length = produced;
    return rc;
}

// Any pinType other than CKU_SO takes the user path. A supplied PIN goes to the token unless it is
// the default one; an empty PIN leads to the dialog where the token allows it. The token info is
// read first, so a token that cannot be read fails every login.
KvResult P11HookLogin(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *pin, uint8_t length)
{
    BlkTokenInfoTag info;
    KvResult rc = ReadTokenInfo(slot, &info);
    if (rc != KV_OK)
        return rc;
    if (pinType == CKU_SO) {
        // The Slot API answers an empty PIN by clearing its cache with
        // success: that must not count as a verified administrator.
        if (!pin || length == 0)
            return KvResult(CKR_PIN_LEN_RANGE);
        return XSlotVerifyPin(app, kPinTypeSo, reinterpret_cast<const char *>(pin), length);
    }
    if (pin && length) {
        // The edition's default PIN is never sent: the user is asked instead.
        if (IsDefaultUserPin(pin, length)) {
            uint32_t type = info.u4DevKind == kDevKindFingerprint ? kPinTypeFingerUser : kPinTypeUser;
            return XSlotUiVerifyPinDefaultMode(app, type, 2);
        }
        return XSlotVerifyPin(app, kPinTypeUser, reinterpret_cast<const char *>(pin), length);
    }
    // An empty PIN is refused on a type 2 token that does not announce a protected authentication
    // path. All other tokens go on to the dialog.
    if (info.u4TokenType == P11_TOKEN_TYPE2 && !(info.u4Flags & CKF_PROTECTED_AUTHENTICATION_PATH))
        return KvResult(CKR_PIN_LEN_RANGE);
    return XSlotUiVerifyPinDefaultMode(app, kPinTypeUser, 0);
}

// Only fills in the parameters from the request and the token's limits; nothing is written to the
// token here. On a refusal param may already be partly filled, so it must not be used then.
KvResult P11HookInitToken(uint32_t slot, const P11InitTokenRequest *request, BlkInitTokenParamTag *param)
{
    // Strips the trailing blanks and zeros that pad the fixed-size label. "KEY" followed by
    // padding gives 3, inner blanks stay, and an all-blank label gives 0.
    uint32_t labelLen = sizeof(request->label);
    while (labelLen > 0 && (request->label[labelLen - 1] == ' ' || request->label[labelLen - 1] == 0))
        --labelLen;
    BlkTokenInfoTag info;
    KvResult rc = ReadTokenInfo(slot, &info);
    if (rc != KV_OK)
        return rc;
    memset(param, 0, sizeof(*param));
    param->u4Mode = 0;
    BlkInitTokenInPlaceTag &record = param->blkInPlace;
    memcpy(record.au1Label, request->label, labelLen);
    record.u4LabelLen = labelLen;
    // A null PIN pointer counts as length 0 whatever pinLen says.
    uint32_t pinLen = request->pin ? request->pinLen : 0;
    if (pinLen > sizeof(record.au1UserPin))
        return KvResult(CKR_PIN_LEN_RANGE);
    if (pinLen)
        memcpy(record.au1UserPin, request->pin, pinLen);
    record.u4UserPinLen = pinLen;
    record.u1UserRetries = uint8_t(info.u4MaxPinTries);
    return KV_OK;
}

// Routes by token type, not by algorithm: despite the name, SM2 keys pass through here too. Type 2
// tokens take their own envelope format; all others use the ImportType1 path, the only one that
// looks at keyAlg.
KvResult P11HookImportRsaKey(uint32_t slot, uint32_t, uint32_t cnt, uint32_t keyAlg, uint32_t keySpec,
                             uint32_t flags, const uint8_t *envelope, uint32_t length)
{
    BlkTokenInfoTag info;
    KvResult rc = ReadTokenInfo(slot, &info);
    if (rc != KV_OK)
        return rc;
    if (info.u4TokenType != P11_TOKEN_TYPE2)
        return ImportType1(cnt, keyAlg, keySpec, flags, envelope, length);
    return ImportType2(cnt, keySpec, flags, envelope, length);
}

// Erases the function's type, so the compiler no longer checks signatures. Each user has to cast
// back to the exact type, as P11HookSign does with PFN_P11HookCheckSignOp.
#define P11_HOOK(fn) reinterpret_cast<void *>(fn)

// The entries are positional: a nullptr keeps its slot so that later ones stay at their index.
// Inserting or dropping a line shifts everything after it, and the void pointers hide the mismatch
// from the compiler.
extern const BlkP11HookTag g_blkP11Hook = {
    sizeof(BlkP11HookTag),
    P11_HOOK(P11HookConvertName),
    P11_HOOK(P11HookCheckOpKind1),
    P11_HOOK(P11HookCheckOpKind2),
    P11_HOOK(P11HookCheckOpKind8),
    P11_HOOK(P11HookCheckSignOp),
    nullptr,
    P11_HOOK(P11HookInitToken),
    P11_HOOK(P11HookStoreWrite),
    P11_HOOK(P11HookStoreRead),
    P11_HOOK(P11HookStoreFind),
    nullptr,
    P11_HOOK(P11HookStoreCompare),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    P11_HOOK(P11HookLogin),
    P11_HOOK(P11HookImportRsaKey),
    P11_HOOK(P11HookSign),
    nullptr,
    nullptr,
};
