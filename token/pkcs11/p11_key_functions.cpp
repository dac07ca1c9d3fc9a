// The key-management frames (generation, wrapping, unwrapping,
// derivation), random numbers, and the operation-state and dual-function
// stubs. The key-management frames test their arguments, find the session,
// check the mechanism and hand the call to its work: p11_key_generation.cpp
// and p11_key_wrapping.cpp.
#include "p11_crypto_frames.h"

namespace {

// The work of a frame once the session and its slot are known.
typedef CK_RV (*KeyWork)(P11Session *session, CK_ULONG deviceSlot, const void *context);

// The part every key-management frame shares after its argument tests:
// locks, session, mechanism, then the work. With locksFirst the locks are
// taken before the mechanism pointer is tested (C_DeriveKey).
CK_RV KeyFrame(const char *name, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism, bool locksFirst,
               CK_RV (*afterMechanism)(const void *context), KeyWork work, const void *context)
{
    // Each step runs only while rv is still CKR_OK, so the first error is the one reported. There
    // is a single way out, which guarantees that leave_library runs, also after a failed
    // enter_library.
    P11Frame frame;
    CK_RV rv = enter_library(true, h, &frame);
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    // Comes before the session lookup, so a null mechanism is reported ahead of a bad session
    // found there. Callers that pass locksFirst as false must have ruled out a null mechanism
    // already, because it is dereferenced below.
    if (rv == CKR_OK && locksFirst && !mechanism)
        rv = CKR_MECHANISM_INVALID;
    if (rv == CKR_OK)
        rv = find_session(h, nullptr, &deviceSlot, &session);
    if (rv == CKR_OK)
        rv = p11_mech_supported(mechanism->mechanism);
    // Tests placed here lose to a bad session or an unsupported mechanism, which are reported
    // first. The frames without such late tests pass nullptr.
    if (rv == CKR_OK && afterMechanism)
        rv = afterMechanism(context);
    // The work runs between enter_library and leave_library, with a session that find_session has
    // just resolved.
    if (rv == CKR_OK)
        rv = work(session, deviceSlot, context);
    // Leaving comes before the code is mapped, so map_return_code runs outside the frame.
    leave_library(&frame);
    return map_return_code(name, rv);
}

// The pointers are void because they are only compared with null, never read through.
struct UnwrapArgs {
    CK_ULONG count;
    const void *templ;
    const void *phKey;
    const void *wrapped;
};

// A null template is fine as long as the count is 0; a count of 2 with a null template is refused.
// The wrapped length is not looked at here.
CK_RV UnwrapTests(const void *context)
{
    const UnwrapArgs *a = static_cast<const UnwrapArgs *>(context);
    if ((a->count && !a->templ) || !a->phKey || !a->wrapped)
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

// The arguments of every key-management call, handed to its work.
struct KeyCall {
    // Read by the late tests alone. The work functions use the fields below, so C_UnwrapKey fills
    // in the template and its count twice.
    UnwrapArgs tests;
    const CK_MECHANISM *mechanism;
    const CK_ATTRIBUTE *templ;
    CK_ULONG count;
    // The second template and count serve key pairs: the first pair describes the public key, this
    // one the private key.
    const CK_ATTRIBUTE *templ2;
    CK_ULONG count2;
    // For wrapping, key is the wrapping key and key2 the key to be wrapped; for unwrapping, key is
    // the unwrapping key and key2 stays 0.
    CK_OBJECT_HANDLE key;
    CK_OBJECT_HANDLE key2;
    // The output buffer when wrapping, the wrapped input when unwrapping. Wrapping pairs it with
    // dataLenPtr, unwrapping with the plain dataLen.
    CK_BYTE_PTR data;
    CK_ULONG dataLen;
    CK_ULONG_PTR dataLenPtr;
    CK_OBJECT_HANDLE_PTR out;
    // Set for key pairs only: out receives the public key's handle, out2 the private key's.
    CK_OBJECT_HANDLE_PTR out2;
};

// KeyFrame passes the whole KeyCall as context, while UnwrapTests expects an UnwrapArgs, so the
// member has to be picked out first.
CK_RV KeyCallTests(const void *context) { return UnwrapTests(&static_cast<const KeyCall *>(context)->tests); }

// Tests only the template against its count. The other two pointers are ignored, so a missing
// output handle is not refused here.
CK_RV DeriveTests(const void *context)
{
    const UnwrapArgs *a = &static_cast<const KeyCall *>(context)->tests;
    return a->count && !a->templ ? CKR_ARGUMENTS_BAD : CKR_OK;
}

// Like the other work functions, this casts the context back to KeyCall. That holds because each
// frame passes the address of its own local KeyCall, which outlives the synchronous KeyFrame call.
CK_RV GenerateKeyWork(P11Session *session, CK_ULONG slot, const void *context)
{
    const KeyCall *c = static_cast<const KeyCall *>(context);
    return p11_generate_key(session, slot, c->mechanism, c->templ, c->count, c->out);
}

CK_RV GenerateKeyPairWork(P11Session *session, CK_ULONG slot, const void *context)
{
    const KeyCall *c = static_cast<const KeyCall *>(context);
    return p11_generate_key_pair(session, slot, c->mechanism, c->templ, c->count, c->templ2, c->count2,
                                 c->out, c->out2);
}

// Passes the caller's length pointer through, so p11_wrap_key works directly on the caller's
// buffer and length.
CK_RV WrapKeyWork(P11Session *session, CK_ULONG slot, const void *context)
{
    const KeyCall *c = static_cast<const KeyCall *>(context);
    return p11_wrap_key(session, slot, c->mechanism, c->key, c->key2, c->data, c->dataLenPtr);
}

CK_RV UnwrapKeyWork(P11Session *session, CK_ULONG slot, const void *context)
{
    const KeyCall *c = static_cast<const KeyCall *>(context);
    return p11_unwrap_key(session, slot, c->mechanism, c->key, c->data, c->dataLen, c->templ, c->count,
                          c->out);
}

// Session, slot and context play no part in the result; they are accepted only to fit the KeyWork
// signature.
CK_RV DeriveKeyWork(P11Session *, CK_ULONG, const void *) { return p11_derive_key(); }

} // namespace

// The arguments are tested before any lock is taken, and a refusal returns without entering
// KeyFrame. Both ways out pass through map_return_code under the function's name.
extern "C" KV_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                         CK_OBJECT_HANDLE_PTR phKey)
{
    P11FrameArgs args;
    args.h = h;
    args.mechanism = pMechanism;
    args.templ = pTemplate;
    args.count = ulCount;
    args.phKey = phKey;
    CK_RV rv = p11_frame_arguments(P11F_C_GenerateKey, args);
    if (rv != CKR_OK)
        return map_return_code("C_GenerateKey", rv);
    // The empty braces zero the fields this call does not use. The other frames rely on the same.
    KeyCall call = {};
    call.mechanism = pMechanism;
    call.templ = pTemplate;
    call.count = ulCount;
    call.out = phKey;
    return KeyFrame("C_GenerateKey", h, pMechanism, false, nullptr, GenerateKeyWork, &call);
}

// Both templates and both handle pointers go to the argument test, then again into the KeyCall.
// Keep the order public, private in both places: the two sides have the same types, so a swap
// would compile.
extern "C" KV_EXPORT CK_RV C_GenerateKeyPair(
    CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
    CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
    CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    P11FrameArgs args;
    args.h = h;
    args.mechanism = pMechanism;
    args.templ = pPublicKeyTemplate;
    args.count = ulPublicKeyAttributeCount;
    args.templ2 = pPrivateKeyTemplate;
    args.count2 = ulPrivateKeyAttributeCount;
    args.phKey = phPublicKey;
    args.phKey2 = phPrivateKey;
    CK_RV rv = p11_frame_arguments(P11F_C_GenerateKeyPair, args);
    if (rv != CKR_OK)
        return map_return_code("C_GenerateKeyPair", rv);
    KeyCall call = {};
    call.mechanism = pMechanism;
    call.templ = pPublicKeyTemplate;
    call.count = ulPublicKeyAttributeCount;
    call.templ2 = pPrivateKeyTemplate;
    call.count2 = ulPrivateKeyAttributeCount;
    call.out = phPublicKey;
    call.out2 = phPrivateKey;
    return KeyFrame("C_GenerateKeyPair", h, pMechanism, false, nullptr, GenerateKeyPairWork, &call);
}

// The length pointer is part of the argument test but the output buffer is not; a null pWrappedKey
// reaches p11_wrap_key as it is.
extern "C" KV_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                                     CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    P11FrameArgs args;
    args.h = h;
    args.mechanism = pMechanism;
    args.outLen = pulWrappedKeyLen;
    CK_RV rv = p11_frame_arguments(P11F_C_WrapKey, args);
    if (rv != CKR_OK)
        return map_return_code("C_WrapKey", rv);
    KeyCall call = {};
    call.mechanism = pMechanism;
    call.key = hWrappingKey;
    call.key2 = hKey;
    call.data = pWrappedKey;
    call.dataLenPtr = pulWrappedKeyLen;
    return KeyFrame("C_WrapKey", h, pMechanism, false, nullptr, WrapKeyWork, &call);
}

// Only session and mechanism go to the first argument test. Template, output handle and wrapped
// data are tested by KeyCallTests inside the frame, so their errors come after those for the
// session and the mechanism.
extern "C" KV_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism,
                                       CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                       CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                       CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    P11FrameArgs args;
    args.h = h;
    args.mechanism = pMechanism;
    CK_RV rv = p11_frame_arguments(P11F_C_UnwrapKey, args);
    if (rv != CKR_OK)
        return map_return_code("C_UnwrapKey", rv);
    KeyCall call = {};
    // The order follows the members of UnwrapArgs: count, template, output handle, wrapped data.
    // The last three are void pointers, so the compiler would not notice a swap.
    call.tests = {ulAttributeCount, pTemplate, phKey, pWrappedKey};
    call.mechanism = pMechanism;
    call.key = hUnwrappingKey;
    call.data = pWrappedKey;
    call.dataLen = ulWrappedKeyLen;
    call.templ = pTemplate;
    call.count = ulAttributeCount;
    call.out = phKey;
    return KeyFrame("C_UnwrapKey", h, pMechanism, false, KeyCallTests, UnwrapKeyWork, &call);
}

// The one frame that passes locksFirst as true. The base key and the output handle are unnamed:
// neither is tested, used or written here.
extern "C" KV_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE,
                                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                                       CK_OBJECT_HANDLE_PTR)
{
    P11FrameArgs args;
    args.h = h;
    args.mechanism = pMechanism;
    CK_RV rv = p11_frame_arguments(P11F_C_DeriveKey, args);
    if (rv != CKR_OK)
        return map_return_code("C_DeriveKey", rv);
    KeyCall call = {};
    // The last two members just get a non-null address; DeriveTests reads only count and template.
    // The remaining fields stay zero, since DeriveKeyWork does not look at the context.
    call.tests = {ulAttributeCount, pTemplate, &call, &call};
    return KeyFrame("C_DeriveKey", h, pMechanism, true, DeriveTests, DeriveKeyWork, &call);
}

// Returns the code directly, without a session check and without map_return_code, unlike the
// dual-function stubs below.
extern "C" KV_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

extern "C" KV_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                               CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// This and the three dual-function stubs after it touch neither session nor buffers, but do report
// through map_return_code under their own names.
extern "C" KV_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                 CK_ULONG_PTR)
{
    return map_return_code("C_DigestEncryptUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}

extern "C" KV_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                 CK_ULONG_PTR)
{
    return map_return_code("C_DecryptDigestUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}

extern "C" KV_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                               CK_ULONG_PTR)
{
    return map_return_code("C_SignEncryptUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}

extern "C" KV_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                 CK_ULONG_PTR)
{
    return map_return_code("C_DecryptVerifyUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}

// The seed and its length are unnamed and go nowhere. The result is that of the argument test, and
// the token is not called.
extern "C" KV_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG)
{
    P11FrameArgs args;
    args.h = h;
    return map_return_code("C_SeedRandom", p11_frame_arguments(P11F_C_SeedRandom, args));
}

// Does not go through KeyFrame, as there is no mechanism and no session object to hand on: the
// slot comes from the frame itself.
extern "C" KV_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pRandomData,
                                            CK_ULONG ulRandomLen)
{
    P11FrameArgs args;
    args.h = h;
    args.out = pRandomData;
    CK_RV rv = p11_frame_arguments(P11F_C_GenerateRandom, args);
    // The token call takes a 32-bit length. Where CK_ULONG has 64 bits, a request for 0x100000010
    // bytes would otherwise be cut to 16 and still report success, with most of the buffer
    // unfilled.
    if (rv == CKR_OK && ulRandomLen > 0xFFFFFFFFul)
        rv = CKR_ARGUMENTS_BAD;
    if (rv != CKR_OK)
        return map_return_code("C_GenerateRandom", rv);
    P11Frame frame;
    rv = enter_library(true, h, &frame);
    // An empty request succeeds without asking the token, which refuses
    // a zero length.
    if (rv == CKR_OK && ulRandomLen > 0)
        rv = token_gen_random(uint32_t(frame.lockedSlot), pRandomData, uint32_t(ulRandomLen));
    // Runs whatever the outcome, as in KeyFrame, so a failed token call does not skip it.
    leave_library(&frame);
    return map_return_code("C_GenerateRandom", rv);
}
