// The operation functions: the *Init starts, the one-shot, update, final
// and recover stages, and C_DigestKey. Each holds the slot's token and the
// global mutex for the whole call, except the host digests (init, one-shot,
// update, final), which never reach the token and take the global mutex
// alone; C_DigestKey reads a token key and takes the token.
#include "kvbase.h"
#include "p11_crypto_frames.h"

namespace {

// Selects both the session context (ContextOf) and the kind code (KindOf) of a call. The recover
// functions have values of their own because they share a kind with plain signing and verifying
// but not a context. kDigest is also tested directly, to choose the host path that leaves the
// token alone.
enum Which : uint8_t { kEncrypt, kDecrypt, kDigest, kSign, kVerify, kSignRecover, kVerifyRecover };

// The result is untyped because P11Operations holds three context types: cipher, digest and sign.
// It must travel with KindOf of the same selector, since p11_op_end has only the kind to tell it
// what the pointer addresses. The pointer leads into the session itself, so the callers use it
// only inside the frame in which they found that session.
void *ContextOf(P11Session *session, Which which)
{
    P11Operations &o = session->operations;
    switch (which) {
    case kEncrypt:
        return &o.encrypt;
    case kDecrypt:
        return &o.decrypt;
    case kDigest:
        return &o.digest;
    case kSign:
        return &o.sign;
    case kVerify:
        return &o.verify;
    case kSignRecover:
        return &o.signRecover;
    // kVerifyRecover is the one selector without a case. A new selector would also land here until
    // it gets its own.
    default:
        return &o.verifyRecover;
    }
}

// Folds seven selectors into five kinds. kSignRecover gives 5, the same as kSign, while ContextOf
// still returns signRecover instead of sign. At init the recover argument carries the difference,
// later the stage code and the table entry do.
uint32_t KindOf(Which which)
{
    switch (which) {
    case kEncrypt:
        return P11_OP_ENCRYPT;
    case kDecrypt:
        return P11_OP_DECRYPT;
    case kDigest:
        return P11_OP_DIGEST;
    case kSign:
    case kSignRecover:
        return P11_OP_SIGN;
    default:
        return P11_OP_VERIFY;
    }
}

// When the operation stays active after a stage. A call the state check
// refused (a one-shot call after an update) leaves the operation as it was.
enum Keep : uint8_t {
    kKeepOneShot, // CKR_BUFFER_TOO_SMALL, or CKR_OK with no output buffer (a length query)
    kKeepUpdate,  // CKR_OK or CKR_BUFFER_TOO_SMALL
    kKeepOk,      // CKR_OK
    // For verification, which has no output buffer: under kKeepOneShot a CKR_OK with a null out
    // would pass for a length query and leave the finished operation active.
    kKeepNever,
};

// Decides from the code as the stage returned it, before map_return_code sees it. True means that
// the caller must not call p11_op_end.
bool Keeps(Keep keep, CK_RV rv, const void *out)
{
    // Tested ahead of the policy, so it holds even for kKeepNever: a C_Verify refused between two
    // C_VerifyUpdate calls does not cost the caller the data already fed in.
    if (rv == CKR_OPERATION_ACTIVE)
        return true;
    switch (keep) {
    case kKeepOneShot:
        // C_Sign with a null buffer returns CKR_OK and the operation stays, so the caller can
        // allocate and call again. The second call returns CKR_OK with a buffer, the test is false
        // and the operation ends.
        return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !out);
    case kKeepUpdate:
        return rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL;
    case kKeepOk:
        return rv == CKR_OK;
    default:
        return false;
    }
}

// A call with bad arguments (or no session) still ends the session's
// operation, under the global mutex; one that may keep an object on the
// token (a hash the token computes) takes the token first.
void EndAfterFailure(CK_SESSION_HANDLE h, Which which)
{
    // Without a handle there is no session to search for. The function reports nothing in any
    // case; its callers return the error that brought them here.
    if (h == 0 || !p11_initialised())
        return;
    P11Frame frame;
    // For a digest both arguments change: no token is asked for and 0 replaces the handle, which
    // find_session below still receives. If entry fails, the operation stays as it was.
    if (enter_library(which != kDigest, which != kDigest ? h : 0, &frame) == CKR_OK) {
        P11Session *session = nullptr;
        if (find_session(h, nullptr, nullptr, &session) == CKR_OK && session)
            p11_op_end(ContextOf(session, which), KindOf(which));
    }
    leave_library(&frame);
}

// A stage: state check, key and family entry (digests: the digest table).
struct StageCall {
    const char *name;
    P11FrameId frame;
    Which which;
    // A P11_STAGE_ code, independent of entry: C_Encrypt and C_Sign both use stage 2, but their
    // entries are 2 and 8.
    uint32_t stateStage;
    uint32_t entry; // place in P11MechOps; 0 for digests
    Keep keep;
};

// Common body of the stage functions. The argument check comes first, then the session is found
// inside a frame, the stage runs on the context chosen by call.which, and Keeps decides whether
// the operation survives. args feeds only the check and supplies the handle; the stage works on
// the separate buffer parameters, so a caller must fill both consistently.
CK_RV RunStage(const StageCall &call, const P11FrameArgs &args, const uint8_t *in, CK_ULONG inLen,
               uint8_t *out, CK_ULONG *outLen, const uint8_t *signature, CK_ULONG signatureLen)
{
    CK_RV rv = p11_frame_arguments(call.frame, args);
    // The check can settle the call by itself. That counts as success, and the operation is
    // neither run nor ended.
    if (rv == P11_FRAME_DONE)
        return CKR_OK;
    if (rv != CKR_OK) {
        // No frame is open yet, so EndAfterFailure can enter the library itself. The code returned
        // is still the one from the argument check.
        EndAfterFailure(args.h, call.which);
        return map_return_code(call.name, rv);
    }
    P11Frame frame;
    rv = enter_library(call.which != kDigest, args.h, &frame);
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    if (rv == CKR_OK)
        rv = find_session(args.h, nullptr, &deviceSlot, &session);
    if (rv != CKR_OK) {
        // This frame is closed first because EndAfterFailure opens its own. leave_library is
        // called even when enter_library was what failed.
        leave_library(&frame);
        EndAfterFailure(args.h, call.which);
        return map_return_code(call.name, rv);
    }
    void *context = ContextOf(session, call.which);
    // Empty input may come without a buffer; the stages always get one.
    static const uint8_t kNothing = 0;
    // The byte is static so that the pointer stays valid through the call, and inLen stays 0, so
    // it stands for no data. The final functions rely on this, as they pass a null input with
    // length 0. A null pointer with a nonzero length is passed on unchanged.
    if (!in && inLen == 0)
        in = &kNothing;
    if (call.which == kDigest) {
        rv = p11_digest_stage(static_cast<P11DigestContext *>(context), call.stateStage, in, inLen, out,
                              outLen);
    } else {
        // Zeroed first because only part of the record is known here: cipher, sign, key and init
        // stay null at this point, and p11_op_stage gets the context separately to work from.
        P11Stage stage = {};
        stage.slot = deviceSlot;
        stage.session = session;
        stage.kind = KindOf(call.which);
        stage.in = in;
        stage.inLen = inLen;
        stage.out = out;
        stage.outLen = outLen;
        stage.signature = signature;
        stage.signatureLen = signatureLen;
        rv = p11_op_stage(&stage, context, call.stateStage, call.entry);
    }
    // Must precede leave_library: the context is part of the session, and ending it outside the
    // frame would race with other calls on the same session.
    if (!Keeps(call.keep, rv, out))
        p11_op_end(context, KindOf(call.which));
    leave_library(&frame);
    return map_return_code(call.name, rv);
}

// Common body of the init functions that take a key. Unlike RunStage it has no call to p11_op_end,
// so a refused argument or an unknown session leaves an operation already running in place.
// recover is 1 for the two recover functions and 0 for the others.
CK_RV RunInit(const char *name, P11FrameId id, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism,
              CK_OBJECT_HANDLE key, Which which, uint32_t recover)
{
    P11FrameArgs args;
    args.h = h;
    args.mechanism = mechanism;
    args.key = key;
    CK_RV rv = p11_frame_arguments(id, args);
    if (rv != CKR_OK)
        return map_return_code(name, rv);
    // An active operation answers at once: every call holds the global
    // mutex throughout, so no other thread can be finishing it meanwhile.
    P11Frame frame;
    rv = enter_library(true, h, &frame);
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    if (rv == CKR_OK)
        rv = find_session(h, nullptr, &deviceSlot, &session);
    // Each step runs only if the one before succeeded, so an invalid session is reported ahead of
    // an unsupported mechanism. The mechanism pointer is dereferenced here, which makes the
    // argument check above a precondition.
    if (rv == CKR_OK)
        rv = p11_mech_supported(mechanism->mechanism);
    if (rv == CKR_OK)
        rv = p11_op_init(deviceSlot, session, ContextOf(session, which), key, mechanism, recover,
                         KindOf(which));
    leave_library(&frame);
    return map_return_code(name, rv);
}

// Fills in what most stage functions have in common. The verify functions add the signature fields
// afterwards, and the calls that take a mechanism or only a key build their arguments themselves.
P11FrameArgs Args(CK_SESSION_HANDLE h, const void *in, CK_ULONG inLen, const void *out, const void *outLen)
{
    P11FrameArgs a;
    a.h = h;
    a.in = in;
    a.inLen = inLen;
    a.out = out;
    a.outLen = outLen;
    return a;
}

// clang-format off
const StageCall kEncryptCall = {"C_Encrypt", P11F_C_Encrypt, kEncrypt, P11_STAGE_ONESHOT, 2, kKeepOneShot};
// The entry number counts the members of P11MechOps with mask as 0 and check as 1, which puts
// encrypt at 2 and encryptUpdate at 3. Reordering that struct means renumbering these rows.
const StageCall kEncryptUpdateCall = {"C_EncryptUpdate", P11F_C_EncryptUpdate, kEncrypt, P11_STAGE_UPDATE, 3, kKeepUpdate};
const StageCall kEncryptFinalCall = {"C_EncryptFinal", P11F_C_EncryptFinal, kEncrypt, P11_STAGE_FINAL, 4, kKeepOneShot};
const StageCall kDecryptCall = {"C_Decrypt", P11F_C_Decrypt, kDecrypt, P11_STAGE_ONESHOT, 5, kKeepOneShot};
const StageCall kDecryptUpdateCall = {"C_DecryptUpdate", P11F_C_DecryptUpdate, kDecrypt, P11_STAGE_UPDATE, 6, kKeepUpdate};
const StageCall kDecryptFinalCall = {"C_DecryptFinal", P11F_C_DecryptFinal, kDecrypt, P11_STAGE_FINAL, 7, kKeepOneShot};
// RunStage sends digests to p11_digest_stage, which takes no entry number, so the 0 is not used as
// an index.
const StageCall kDigestCall = {"C_Digest", P11F_C_Digest, kDigest, P11_STAGE_ONESHOT, 0, kKeepOneShot};
// An update of a digest, signature or verification produces no output, so there is no short buffer
// to retry and a failure ends the operation.
const StageCall kDigestUpdateCall = {"C_DigestUpdate", P11F_C_DigestUpdate, kDigest, P11_STAGE_UPDATE, 0, kKeepOk};
const StageCall kDigestFinalCall = {"C_DigestFinal", P11F_C_DigestFinal, kDigest, P11_STAGE_FINAL, 0, kKeepOneShot};
const StageCall kSignCall = {"C_Sign", P11F_C_Sign, kSign, P11_STAGE_ONESHOT, 8, kKeepOneShot};
const StageCall kSignUpdateCall = {"C_SignUpdate", P11F_C_SignUpdate, kSign, P11_STAGE_UPDATE, 9, kKeepOk};
const StageCall kSignFinalCall = {"C_SignFinal", P11F_C_SignFinal, kSign, P11_STAGE_FINAL, 10, kKeepOneShot};
// The recover entries follow the whole verify group in P11MechOps, hence 14 here and 15 for
// kVerifyRecoverCall, not 11.
const StageCall kSignRecoverCall = {"C_SignRecover", P11F_C_SignRecover, kSignRecover, P11_STAGE_RECOVER, 14, kKeepOneShot};
const StageCall kVerifyCall = {"C_Verify", P11F_C_Verify, kVerify, P11_STAGE_ONESHOT, 11, kKeepNever};
const StageCall kVerifyUpdateCall = {"C_VerifyUpdate", P11F_C_VerifyUpdate, kVerify, P11_STAGE_UPDATE, 12, kKeepOk};
const StageCall kVerifyFinalCall = {"C_VerifyFinal", P11F_C_VerifyFinal, kVerify, P11_STAGE_FINAL, 13, kKeepNever};
const StageCall kVerifyRecoverCall = {"C_VerifyRecover", P11F_C_VerifyRecover, kVerifyRecover, P11_STAGE_RECOVER, 15, kKeepOneShot};
// clang-format on

} // namespace

extern "C" KV_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                                         CK_OBJECT_HANDLE hKey)
{
    return RunInit("C_EncryptInit", P11F_C_EncryptInit, h, pMechanism, hKey, kEncrypt, 0);
}

extern "C" KV_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                                         CK_OBJECT_HANDLE hKey)
{
    return RunInit("C_DecryptInit", P11F_C_DecryptInit, h, pMechanism, hKey, kDecrypt, 0);
}

// Follows the steps of RunInit but enters the library without the token, and passes key handle 0
// because a digest has no key.
extern "C" KV_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism)
{
    P11FrameArgs args;
    args.h = h;
    args.mechanism = pMechanism;
    CK_RV rv = p11_frame_arguments(P11F_C_DigestInit, args);
    if (rv != CKR_OK)
        return map_return_code("C_DigestInit", rv);
    P11Frame frame;
    rv = enter_library(false, h, &frame);
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    if (rv == CKR_OK)
        rv = find_session(h, nullptr, &deviceSlot, &session);
    if (rv == CKR_OK)
        rv = p11_mech_supported(pMechanism->mechanism);
    if (rv == CKR_OK)
        rv = p11_op_init(deviceSlot, session, &session->operations.digest, 0, pMechanism, 0, P11_OP_DIGEST);
    leave_library(&frame);
    return map_return_code("C_DigestInit", rv);
}

extern "C" KV_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return RunInit("C_SignInit", P11F_C_SignInit, h, pMechanism, hKey, kSign, 0);
}

// The final 1 marks the recover variant. The kind is the same as for C_SignInit, but the state is
// kept in signRecover, apart from a plain signature of the same session.
extern "C" KV_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                                             CK_OBJECT_HANDLE hKey)
{
    return RunInit("C_SignRecoverInit", P11F_C_SignRecoverInit, h, pMechanism, hKey, kSignRecover, 1);
}

extern "C" KV_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                                        CK_OBJECT_HANDLE hKey)
{
    return RunInit("C_VerifyInit", P11F_C_VerifyInit, h, pMechanism, hKey, kVerify, 0);
}

extern "C" KV_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                                               CK_OBJECT_HANDLE hKey)
{
    return RunInit("C_VerifyRecoverInit", P11F_C_VerifyRecoverInit, h, pMechanism, hKey, kVerifyRecover, 1);
}

// The buffers appear twice on purpose: inside Args for the argument check and again as the data
// the stage works on.
extern "C" KV_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                     CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return RunStage(kEncryptCall, Args(h, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen), pData,
                    ulDataLen, pEncryptedData, pulEncryptedDataLen, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                           CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return RunStage(kEncryptUpdateCall, Args(h, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen), pPart,
                    ulPartLen, pEncryptedPart, pulEncryptedPartLen, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pLastEncryptedPart,
                                          CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return RunStage(kEncryptFinalCall, Args(h, nullptr, 0, pLastEncryptedPart, pulLastEncryptedPartLen),
                    nullptr, 0, pLastEncryptedPart, pulLastEncryptedPartLen, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR pEncryptedData,
                                     CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return RunStage(kDecryptCall, Args(h, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen),
                    pEncryptedData, ulEncryptedDataLen, pData, pulDataLen, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pEncryptedPart,
                                           CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                           CK_ULONG_PTR pulPartLen)
{
    return RunStage(kDecryptUpdateCall, Args(h, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen),
                    pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pLastPart,
                                          CK_ULONG_PTR pulLastPartLen)
{
    return RunStage(kDecryptFinalCall, Args(h, nullptr, 0, pLastPart, pulLastPartLen), nullptr, 0, pLastPart,
                    pulLastPartLen, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                    CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return RunStage(kDigestCall, Args(h, pData, ulDataLen, pDigest, pulDigestLen), pData, ulDataLen, pDigest,
                    pulDigestLen, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return RunStage(kDigestUpdateCall, Args(h, pPart, ulPartLen, nullptr, nullptr), pPart, ulPartLen, nullptr,
                    nullptr, nullptr, 0);
}

// Feeds the value of a secret key into the running digest as if it were passed to C_DigestUpdate.
// It cannot go through RunStage, which enters without the token for digests, whereas looking up
// the key needs it.
extern "C" KV_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey)
{
    P11FrameArgs args;
    args.h = h;
    args.key = hKey;
    CK_RV rv = p11_frame_arguments(P11F_C_DigestKey, args);
    if (rv != CKR_OK) {
        EndAfterFailure(h, kDigest);
        return map_return_code("C_DigestKey", rv);
    }
    P11Frame frame;
    rv = enter_library(true, h, &frame);
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    if (rv == CKR_OK)
        rv = find_session(h, nullptr, &deviceSlot, &session);
    if (rv != CKR_OK) {
        leave_library(&frame);
        EndAfterFailure(h, kDigest);
        return map_return_code("C_DigestKey", rv);
    }
    P11Object *key = nullptr;
    bool owned = false;
    rv = object_lookup(session, deviceSlot, hKey, &key, &owned, nullptr);
    if (rv == CKR_OK) {
        // The start value is only a placeholder, as a failed p11_attr_ulong already refuses the
        // key. Other classes, and secret keys without a CKA_VALUE, are indigestible.
        CK_ULONG cls = ~0ul;
        const P11Attribute *value = attr_find(key, CKA_VALUE);
        if (!p11_attr_ulong(key, CKA_CLASS, &cls) || cls != CKO_SECRET_KEY || !value)
            rv = CKR_KEY_INDIGESTIBLE;
        else
            rv = p11_digest_stage(&session->operations.digest, P11_STAGE_UPDATE, value->value, value->length,
                                  nullptr, nullptr);
    }
    // Freed only now because value points into the key's attributes, which the digest stage has
    // just read. owned starts as false, so a lookup that does not set it frees nothing.
    if (owned)
        attr_list_free(key);
    // A key that cannot be found or digested ends the digest too, so the caller must start again
    // with C_DigestInit.
    if (rv != CKR_OK)
        p11_op_end(&session->operations.digest, P11_OP_DIGEST);
    leave_library(&frame);
    return map_return_code("C_DigestKey", rv);
}

extern "C" KV_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return RunStage(kDigestFinalCall, Args(h, nullptr, 0, pDigest, pulDigestLen), nullptr, 0, pDigest,
                    pulDigestLen, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                  CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return RunStage(kSignCall, Args(h, pData, ulDataLen, pSignature, pulSignatureLen), pData, ulDataLen,
                    pSignature, pulSignatureLen, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return RunStage(kSignUpdateCall, Args(h, pPart, ulPartLen, nullptr, nullptr), pPart, ulPartLen, nullptr,
                    nullptr, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature,
                                       CK_ULONG_PTR pulSignatureLen)
{
    return RunStage(kSignFinalCall, Args(h, nullptr, 0, pSignature, pulSignatureLen), nullptr, 0, pSignature,
                    pulSignatureLen, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                         CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return RunStage(kSignRecoverCall, Args(h, pData, ulDataLen, pSignature, pulSignatureLen), pData,
                    ulDataLen, pSignature, pulSignatureLen, nullptr, 0);
}

// The signature is input here, so it travels in the signature fields and both output arguments are
// null. The verdict is the return code alone.
extern "C" KV_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                    CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    P11FrameArgs args = Args(h, pData, ulDataLen, nullptr, nullptr);
    args.signature = pSignature;
    args.signatureLen = ulSignatureLen;
    return RunStage(kVerifyCall, args, pData, ulDataLen, nullptr, nullptr, pSignature, ulSignatureLen);
}

extern "C" KV_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return RunStage(kVerifyUpdateCall, Args(h, pPart, ulPartLen, nullptr, nullptr), pPart, ulPartLen, nullptr,
                    nullptr, nullptr, 0);
}

extern "C" KV_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    P11FrameArgs args = Args(h, nullptr, 0, nullptr, nullptr);
    args.signature = pSignature;
    args.signatureLen = ulSignatureLen;
    return RunStage(kVerifyFinalCall, args, nullptr, 0, nullptr, nullptr, pSignature, ulSignatureLen);
}

// The signature is checked as a signature in args but handed to the stage as its input, since the
// recovered data is the output. The stage's own signature fields therefore stay empty.
extern "C" KV_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR pSignature,
                                           CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                           CK_ULONG_PTR pulDataLen)
{
    P11FrameArgs args = Args(h, nullptr, 0, pData, pulDataLen);
    args.signature = pSignature;
    args.signatureLen = ulSignatureLen;
    return RunStage(kVerifyRecoverCall, args, pSignature, ulSignatureLen, pData, pulDataLen, nullptr, 0);
}
