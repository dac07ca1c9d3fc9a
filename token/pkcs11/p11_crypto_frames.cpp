// The outer frames of the operation functions: argument tests from one
// table, the locks, the session, the hand-over to the operation engine,
// and whether the operation stays active afterwards.
#include "p11_crypto_frames.h"

#include "kvbase.h"

namespace {

// What a test looks at.
enum TestArg : uint8_t {
    // Must stay zero: a row with fewer than eight tests has its remaining entries zero-filled, so
    // they read as kEnd and stop the scan.
    kEnd,
    kNotInit,
    kH,
    kMechanism,
    kKey,
    kIn, // data missing: a null pointer with a non-zero length (empty data is valid)
    kOut,
    kOutLen,
    kSignature,
    kSignatureLen,
    kTemplate,
    kCount,
    kTemplate2,
    kCount2,
    kPhKey,
    kPhKey2,
    kInitMissing, // h? -> H, else a mechanism given -> K, else M (when any of the three is missing)
    kEmptyUpdate, // length 0 -> CKR_OK at once
};

// One step of a row: if the condition for arg holds, the call ends with result. For kInitMissing
// and kEmptyUpdate the result is a placeholder 0, since p11_frame_arguments picks their answer
// itself.
struct Test {
    TestArg arg;
    CK_RV result;
};

// Short names keep the table readable. The code belongs to the row, not to the test: a zero
// session handle gives H in C_Encrypt but A in C_Decrypt.
constexpr CK_RV N = CKR_CRYPTOKI_NOT_INITIALIZED, A = CKR_ARGUMENTS_BAD, H = CKR_SESSION_HANDLE_INVALID,
                K = CKR_KEY_HANDLE_INVALID, M = CKR_MECHANISM_INVALID;

// Rows are found by position, so they must stand in the same order as P11_FRAMES. Test order
// matters too: with the library uninitialised and a zero handle, C_Encrypt answers N but
// C_EncryptUpdate answers H. C_GenerateKeyPair fills all eight slots, so a ninth test needs a
// larger array.
struct FrameRow {
    P11FrameId id;
    Test tests[8];
};

// clang-format off
const FrameRow kFrames[P11F_COUNT] = {
    {P11F_C_EncryptInit, {{kNotInit, N}, {kInitMissing, 0}}},
    {P11F_C_DecryptInit, {{kNotInit, N}, {kMechanism, A}, {kH, A}, {kKey, A}}},
    {P11F_C_DigestInit, {{kNotInit, N}, {kMechanism, M}}},
    {P11F_C_SignInit, {{kNotInit, N}, {kInitMissing, 0}}},
    {P11F_C_SignRecoverInit, {{kNotInit, N}, {kInitMissing, 0}}},
    {P11F_C_VerifyInit, {{kNotInit, N}, {kInitMissing, 0}}},
    {P11F_C_VerifyRecoverInit, {{kNotInit, N}, {kInitMissing, 0}}},
    {P11F_C_Encrypt, {{kNotInit, N}, {kH, H}, {kOutLen, A}, {kIn, A}}},
    {P11F_C_EncryptUpdate, {{kH, H}, {kOutLen, A}, {kIn, A}, {kNotInit, N}}},
    {P11F_C_EncryptFinal, {{kH, H}, {kOutLen, A}, {kNotInit, N}}},
    {P11F_C_Decrypt, {{kIn, A}, {kH, A}, {kOutLen, A}, {kNotInit, N}}},
    {P11F_C_DecryptUpdate, {{kIn, A}, {kH, A}, {kOutLen, A}, {kNotInit, N}}},
    {P11F_C_DecryptFinal, {{kOutLen, A}, {kH, H}, {kNotInit, N}}},
    {P11F_C_Digest, {{kNotInit, N}, {kOutLen, A}, {kIn, A}}},
    {P11F_C_DigestUpdate, {{kNotInit, N}, {kIn, A}}},
    {P11F_C_DigestKey, {{kKey, K}, {kNotInit, N}}},
    {P11F_C_DigestFinal, {{kOutLen, A}, {kNotInit, N}}},
    {P11F_C_Sign, {{kNotInit, N}, {kOutLen, A}, {kIn, A}, {kH, H}}},
    {P11F_C_SignUpdate, {{kNotInit, N}, {kH, H}, {kIn, A}, {kEmptyUpdate, 0}}},
    {P11F_C_SignFinal, {{kNotInit, N}, {kH, H}, {kOutLen, A}}},
    {P11F_C_SignRecover, {{kNotInit, N}, {kH, H}, {kOutLen, A}, {kIn, A}}},
    {P11F_C_Verify, {{kNotInit, N}, {kSignature, A}, {kIn, A}, {kSignatureLen, A}}},
    {P11F_C_VerifyUpdate, {{kNotInit, N}, {kH, H}, {kIn, A}}},
    {P11F_C_VerifyFinal, {{kNotInit, N}, {kH, H}, {kSignature, A}}},
    {P11F_C_VerifyRecover, {{kNotInit, N}, {kH, H}, {kOutLen, A}, {kSignature, A}, {kSignatureLen, A}}},
    {P11F_C_GenerateKey, {{kNotInit, N}, {kTemplate, A}, {kMechanism, A}, {kPhKey, A}, {kCount, A}}},
    {P11F_C_GenerateKeyPair, {{kNotInit, N}, {kMechanism, A}, {kTemplate, A}, {kCount, A}, {kTemplate2, A},
                              {kCount2, A}, {kPhKey, A}, {kPhKey2, A}}},
    {P11F_C_WrapKey, {{kMechanism, M}, {kOutLen, A}, {kNotInit, N}}},
    {P11F_C_UnwrapKey, {{kMechanism, M}, {kNotInit, N}}},
    {P11F_C_DeriveKey, {{kNotInit, N}}},
    {P11F_C_GenerateRandom, {{kH, H}, {kOut, A}, {kNotInit, N}}},
    {P11F_C_SeedRandom, {{kH, H}, {kNotInit, N}}},
};
// clang-format on

bool Missing(TestArg arg, const P11FrameArgs &a)
{
    // True means the test fires, which is not always an error: kEmptyUpdate fires on a valid call.
    switch (arg) {
    // The one test that looks at library state instead of the arguments.
    case kNotInit:
        return !p11_initialised();
    case kH:
        return a.h == 0;
    case kMechanism:
        return !a.mechanism;
    case kKey:
        return a.key == 0;
    case kIn:
        return !a.in && a.inLen != 0;
    case kOut:
        return !a.out;
    // Only the pointer to the length is tested here. A null output buffer passes, as PKCS#11
    // callers use one to ask for the needed size.
    case kOutLen:
        return !a.outLen;
    case kSignature:
        return !a.signature;
    case kSignatureLen:
        return a.signatureLen == 0;
    case kTemplate:
        return !a.templ;
    case kCount:
        return a.count == 0;
    case kTemplate2:
        return !a.templ2;
    case kCount2:
        return a.count2 == 0;
    case kPhKey:
        return !a.phKey;
    case kPhKey2:
        return !a.phKey2;
    case kInitMissing:
        return a.h == 0 || !a.mechanism || a.key == 0;
    // C_SignUpdate runs this after kIn, so a null pointer with length 0 passes kIn and ends here.
    case kEmptyUpdate:
        return a.inLen == 0;
    default:
        return false;
    }
}

} // namespace

// Walks the row in order and stops at the first test that fires, so later problems in the same
// call go unreported.
CK_RV p11_frame_arguments(P11FrameId frame, const P11FrameArgs &args)
{
    // Keeps an out-of-range id from indexing past the table.
    if (frame >= P11F_COUNT)
        return CKR_FUNCTION_FAILED;
    for (const Test &t : kFrames[frame].tests) {
        if (t.arg == kEnd)
            break;
        if (!Missing(t.arg, args))
            continue;
        // Must come before the general return, because the row's 0 would read as CKR_OK. With h =
        // 5 and key = 0, a given mechanism yields K and a null one yields M.
        if (t.arg == kInitMissing)
            return args.h == 0 ? H : args.mechanism ? K : M;
        // Differs from CKR_OK so that the caller can tell a call that is already complete from one
        // that should go on to the operation.
        if (t.arg == kEmptyUpdate)
            return P11_FRAME_DONE;
        return t.result;
    }
    return CKR_OK;
}
