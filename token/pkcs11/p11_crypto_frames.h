// The argument tests of the cryptographic frames: one table, a row per
// C_* function with its tests in the order they run.
#pragma once

#include "kvpkcs11.h"

// The arguments a frame can test.
struct P11FrameArgs {
    CK_SESSION_HANDLE h = 0;
    const void *mechanism = nullptr;
    CK_OBJECT_HANDLE key = 0;
    const void *in = nullptr;
    CK_ULONG inLen = 0;
    const void *out = nullptr;
    const void *outLen = nullptr;
    const void *signature = nullptr;
    CK_ULONG signatureLen = 0;
    const void *templ = nullptr;
    CK_ULONG count = 0;
    const void *templ2 = nullptr;
    CK_ULONG count2 = 0;
    const void *phKey = nullptr;
    const void *phKey2 = nullptr;
};

// clang-format off
#define P11_FRAMES(X) \
    X(C_EncryptInit) X(C_DecryptInit) X(C_DigestInit) X(C_SignInit) X(C_SignRecoverInit) X(C_VerifyInit) \
    X(C_VerifyRecoverInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_Decrypt) X(C_DecryptUpdate) \
    X(C_DecryptFinal) X(C_Digest) X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal) X(C_Sign) X(C_SignUpdate) \
    X(C_SignFinal) X(C_SignRecover) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecover) \
    X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey) X(C_GenerateRandom) \
    X(C_SeedRandom)
// clang-format on

enum P11FrameId : uint32_t {
#define P11_FRAME_ID(name) P11F_##name,
    P11_FRAMES(P11_FRAME_ID)
#undef P11_FRAME_ID
        P11F_COUNT
};

// Answer of a test that ends the call successfully at once (C_SignUpdate
// of zero bytes).
#define P11_FRAME_DONE 0xFFFFFFFFFFFFFFFEul

// The first failing test's code, P11_FRAME_DONE, or CKR_OK.
CK_RV p11_frame_arguments(P11FrameId frame, const P11FrameArgs &args);
