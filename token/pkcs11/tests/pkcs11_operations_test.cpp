// The operation frames over the recording Slot table: each function's
// argument tests as one table, the state check, the keep/end rules,
// key-usage checks, C_DigestKey, the HMAC and SSL3 MAC codes and random
// numbers.
#include "p11_keys.h"

#include <openssl/evp.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using p11test::Bytes;
using p11test::KeyFlags;
using p11test::ProviderTest;
using p11test::SecretKey;

class OperationTest : public ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        h = Open(1);
        aes = SecretKey(h, CKK_AES, Bytes(16, 1));
        mac = SecretKey(h, CKK_GENERIC_SECRET, Bytes(20, 2));
    }
    CK_SESSION_HANDLE h = 0;
    CK_OBJECT_HANDLE aes = 0, mac = 0;
    CK_MECHANISM aesEcb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM sha1Hmac = {CKM_SHA_1_HMAC, nullptr, 0};
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
};

TEST_F(OperationTest, ArgumentTestsInTableOrder)
{
    uint8_t data[16] = {}, out[64];
    CK_ULONG outLen = sizeof(out);
    CK_OBJECT_HANDLE key = 0;
    CK_ATTRIBUTE attr = {CKA_LABEL, nullptr, 0};
    struct Case {
        const char *what;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    const Case cases[] = {
        {"EncryptInit no session", [&] { return C_EncryptInit(0, &aesEcb, aes); },
         CKR_SESSION_HANDLE_INVALID},
        {"EncryptInit no key", [&] { return C_EncryptInit(h, &aesEcb, 0); }, CKR_KEY_HANDLE_INVALID},
        {"EncryptInit no mechanism", [&] { return C_EncryptInit(h, nullptr, aes); }, CKR_MECHANISM_INVALID},
        {"EncryptInit nothing", [&] { return C_EncryptInit(0, nullptr, 0); }, CKR_SESSION_HANDLE_INVALID},
        {"DecryptInit no mechanism", [&] { return C_DecryptInit(h, nullptr, aes); }, CKR_ARGUMENTS_BAD},
        {"DecryptInit no session", [&] { return C_DecryptInit(0, &aesEcb, aes); }, CKR_ARGUMENTS_BAD},
        {"DigestInit no mechanism", [&] { return C_DigestInit(h, nullptr); }, CKR_MECHANISM_INVALID},
        {"DigestInit no session", [&] { return C_DigestInit(0, &sha256); }, CKR_SESSION_HANDLE_INVALID},
        {"SignInit no key", [&] { return C_SignInit(h, &sha1Hmac, 0); }, CKR_KEY_HANDLE_INVALID},
        {"VerifyRecoverInit no mechanism", [&] { return C_VerifyRecoverInit(h, nullptr, mac); },
         CKR_MECHANISM_INVALID},
        {"unknown mechanism",
         [&] {
             CK_MECHANISM m = {0x1087, nullptr, 0};
             return C_EncryptInit(h, &m, aes);
         },
         CKR_MECHANISM_INVALID},
        {"Encrypt no session first", [&] { return C_Encrypt(0, nullptr, 0, out, nullptr); },
         CKR_SESSION_HANDLE_INVALID},
        {"Encrypt no length pointer", [&] { return C_Encrypt(h, data, 16, out, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"Encrypt zero length", [&] { return C_Encrypt(h, data, 0, out, &outLen); }, CKR_ARGUMENTS_BAD},
        {"Encrypt not started", [&] { return C_Encrypt(h, data, 16, out, &outLen); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"EncryptUpdate no data", [&] { return C_EncryptUpdate(h, nullptr, 4, out, &outLen); },
         CKR_ARGUMENTS_BAD},
        {"EncryptFinal no session", [&] { return C_EncryptFinal(0, out, nullptr); },
         CKR_SESSION_HANDLE_INVALID},
        {"Decrypt no session is A", [&] { return C_Decrypt(0, data, 16, out, &outLen); }, CKR_ARGUMENTS_BAD},
        {"DecryptFinal length pointer first", [&] { return C_DecryptFinal(0, out, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"Digest no data", [&] { return C_Digest(h, nullptr, 4, out, &outLen); }, CKR_ARGUMENTS_BAD},
        {"DigestUpdate zero length", [&] { return C_DigestUpdate(h, data, 0); }, CKR_ARGUMENTS_BAD},
        {"DigestKey no key", [&] { return C_DigestKey(h, 0); }, CKR_KEY_HANDLE_INVALID},
        {"DigestFinal no length", [&] { return C_DigestFinal(h, out, nullptr); }, CKR_ARGUMENTS_BAD},
        {"Sign arguments before session", [&] { return C_Sign(0, data, 0, out, &outLen); },
         CKR_ARGUMENTS_BAD},
        {"Sign no session", [&] { return C_Sign(0, data, 4, out, &outLen); }, CKR_SESSION_HANDLE_INVALID},
        {"SignUpdate no data", [&] { return C_SignUpdate(h, nullptr, 4); }, CKR_ARGUMENTS_BAD},
        {"SignUpdate empty", [&] { return C_SignUpdate(h, data, 0); }, CKR_OK},
        {"SignFinal no length", [&] { return C_SignFinal(h, out, nullptr); }, CKR_ARGUMENTS_BAD},
        {"Verify no signature", [&] { return C_Verify(h, data, 4, nullptr, 4); }, CKR_ARGUMENTS_BAD},
        {"Verify zero signature length", [&] { return C_Verify(h, data, 4, out, 0); }, CKR_ARGUMENTS_BAD},
        {"VerifyFinal no signature", [&] { return C_VerifyFinal(h, nullptr, 4); }, CKR_ARGUMENTS_BAD},
        {"VerifyRecover no signature", [&] { return C_VerifyRecover(h, nullptr, 4, out, &outLen); },
         CKR_ARGUMENTS_BAD},
        {"GenerateKey no template", [&] { return C_GenerateKey(h, &aesEcb, nullptr, 1, &key); },
         CKR_ARGUMENTS_BAD},
        {"GenerateKeyPair count 0",
         [&] { return C_GenerateKeyPair(h, &aesEcb, &attr, 1, &attr, 0, &key, &key); }, CKR_ARGUMENTS_BAD},
        {"WrapKey no mechanism", [&] { return C_WrapKey(h, nullptr, aes, aes, out, nullptr); },
         CKR_MECHANISM_INVALID},
        {"UnwrapKey no key pointer",
         [&] { return C_UnwrapKey(h, &aesEcb, aes, data, 16, &attr, 1, nullptr); }, CKR_ARGUMENTS_BAD},
        {"UnwrapKey unknown mechanism",
         [&] {
             CK_MECHANISM m = {0x1087, nullptr, 0};
             return C_UnwrapKey(h, &m, aes, data, 16, nullptr, 1, nullptr);
         },
         CKR_MECHANISM_INVALID},
        {"DeriveKey no mechanism", [&] { return C_DeriveKey(h, nullptr, aes, nullptr, 0, &key); },
         CKR_MECHANISM_INVALID},
        {"DeriveKey template missing",
         [&] {
             CK_MECHANISM m = {0x371, nullptr, 0};
             return C_DeriveKey(h, &m, aes, nullptr, 2, &key);
         },
         CKR_ARGUMENTS_BAD},
        {"GenerateRandom no buffer", [&] { return C_GenerateRandom(h, nullptr, 4); }, CKR_ARGUMENTS_BAD},
        {"GenerateRandom no session", [&] { return C_GenerateRandom(0, out, 4); },
         CKR_SESSION_HANDLE_INVALID},
        {"GetOperationState", [&] { return C_GetOperationState(h, nullptr, nullptr); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"SeedRandom", [&] { return C_SeedRandom(h, data, 8); }, CKR_OK},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, c.call()) << c.what;
    ExpectLocksBalanced();

    // Before C_Initialize the not-initialised test comes where the table puts it.
    C_Finalize(nullptr);
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_EncryptInit(0, nullptr, 0));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_EncryptUpdate(0, data, 4, out, &outLen));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Decrypt(0, data, 4, out, &outLen));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_DecryptFinal(1, out, &outLen));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, C_DigestKey(1, 0));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_WrapKey(1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_GetOperationState(1, nullptr, nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_SeedRandom(1, data, 8));
}

TEST_F(OperationTest, StateCheckTable)
{
    struct Case {
        uint32_t stage;
        uint8_t active, multiPart;
        CK_RV expected;
    };
    const Case cases[] = {
        {P11_STAGE_INIT, 0, 0, CKR_OK},
        {P11_STAGE_INIT, 1, 0, CKR_OPERATION_ACTIVE},
        {P11_STAGE_INIT, 1, 1, CKR_OPERATION_ACTIVE},
        {P11_STAGE_ONESHOT, 0, 0, CKR_OPERATION_NOT_INITIALIZED},
        {P11_STAGE_ONESHOT, 1, 0, CKR_OK},
        {P11_STAGE_ONESHOT, 1, 1, CKR_OPERATION_ACTIVE},
        {P11_STAGE_UPDATE, 0, 0, CKR_OPERATION_NOT_INITIALIZED},
        {P11_STAGE_UPDATE, 1, 1, CKR_OK},
        {P11_STAGE_FINAL, 0, 0, CKR_OPERATION_NOT_INITIALIZED},
        {P11_STAGE_FINAL, 1, 0, CKR_OK},
        {P11_STAGE_RECOVER, 0, 0, CKR_OPERATION_NOT_INITIALIZED},
        {P11_STAGE_RECOVER, 1, 1, CKR_OK},
        {0, 1, 0, CKR_FUNCTION_FAILED},
        {6, 1, 0, CKR_FUNCTION_FAILED},
    };
    for (const Case &c : cases)
        for (uint32_t kind : {P11_OP_ENCRYPT, P11_OP_DECRYPT, P11_OP_SIGN, P11_OP_VERIFY, P11_OP_DIGEST})
            EXPECT_EQ(c.expected, p11_state_check(c.stage, kind, c.active, c.multiPart))
                << "stage " << c.stage << " kind " << kind;
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11_state_check(P11_STAGE_INIT, 3, 0, 0));
}

TEST_F(OperationTest, KeepAndEndRules)
{
    uint8_t data[32] = {}, out[64];
    CK_ULONG outLen = 0;
    // A length query and a short buffer keep the encryption; the full call ends it.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &aesEcb, aes));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_EncryptInit(h, &aesEcb, aes)) << "the first stays";
    EXPECT_EQ(CKR_OK, C_Encrypt(h, data, 32, nullptr, &outLen));
    EXPECT_EQ(32u, outLen);
    outLen = 16;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Encrypt(h, data, 32, out, &outLen));
    EXPECT_EQ(32u, outLen);
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_Encrypt(h, data, 32, out, &outLen));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Encrypt(h, data, 32, out, &outLen));

    // One-shot after an update is refused; a failed call ends the operation.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &aesEcb, aes));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_EncryptUpdate(h, data, 5, out, &outLen));
    EXPECT_EQ(0u, outLen);
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_Encrypt(h, data, 16, out, &outLen));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_EncryptFinal(h, out, &outLen));

    // A bad argument on a valid session ends its operation.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &aesEcb, aes));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Encrypt(h, data, 16, out, nullptr));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Encrypt(h, data, 16, out, &outLen));

    // A failed update ends the operation: 12 bytes of DES-ECB one-shot.
    CK_OBJECT_HANDLE des = SecretKey(h, CKK_DES, Bytes(8, 3));
    CK_MECHANISM desEcb = {CKM_DES_ECB, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &desEcb, des));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Encrypt(h, data, 12, out, &outLen));
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &desEcb, des)) << "ended";
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_EncryptUpdate(h, data, 12, out, &outLen));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_EncryptFinal(h, out, &outLen));
    EXPECT_EQ(CKR_OK, C_EncryptInit(h, &desEcb, des)) << "ended by the failed final";

    // C_Verify always ends the operation.
    uint8_t sig[20] = {};
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &sha1Hmac, mac));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, C_Verify(h, data, 4, sig, 20));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Verify(h, data, 4, sig, 20));

    // C_SignUpdate with length 0 neither needs nor touches an operation.
    EXPECT_EQ(CKR_OK, C_SignUpdate(h, data, 0));
    ASSERT_EQ(CKR_OK, C_SignInit(h, &sha1Hmac, mac));
    EXPECT_EQ(CKR_OK, C_SignUpdate(h, data, 0));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_Sign(h, data, 4, out, &outLen)) << "still a one-shot";
    EXPECT_EQ(20u, outLen);

    // A session with an active operation is busy; closing it frees the
    // contexts (AddressSanitizer sees any leak).
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    ASSERT_EQ(CKR_OK, C_SignInit(h, &sha1Hmac, mac));
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
    ExpectLocksBalanced();
}

TEST_F(OperationTest, KeyUsageChecks)
{
    struct Case {
        const char *what;
        KeyFlags flags;
        bool encrypt;
        CK_RV expected;
    };
    const Case cases[] = {
        {"encrypt false", {0, -1, 1, -1, 1}, true, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"encrypt absent", {-1, -1, 1, -1, 1}, true, CKR_OK},
        {"decrypt false", {1, 0, 1, -1, 1}, false, CKR_KEY_FUNCTION_NOT_PERMITTED},
    };
    for (const Case &c : cases) {
        CK_OBJECT_HANDLE key = SecretKey(h, CKK_AES, Bytes(16, 4), c.flags);
        CK_RV rv = c.encrypt ? C_EncryptInit(h, &aesEcb, key) : C_DecryptInit(h, &aesEcb, key);
        EXPECT_EQ(c.expected, rv) << c.what;
        if (rv == CKR_OK) {
            uint8_t d[16] = {}, o[16];
            CK_ULONG l = sizeof(o);
            C_Encrypt(h, d, 16, o, &l);
        }
    }
    // Secret keys carry no CKA_SIGN_RECOVER: CKA_SIGN false refuses.
    CK_OBJECT_HANDLE noSign = SecretKey(h, CKK_GENERIC_SECRET, Bytes(20, 5), {-1, -1, 0, -1, 1});
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_SignInit(h, &sha1Hmac, noSign));
    CK_OBJECT_HANDLE noVerify = SecretKey(h, CKK_GENERIC_SECRET, Bytes(20, 5), {-1, -1, 1, -1, 0});
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_VerifyInit(h, &sha1Hmac, noVerify));
}

TEST_F(OperationTest, DigestKeyAndDigestCodes)
{
    uint8_t out[64];
    CK_ULONG outLen = sizeof(out);
    std::vector<uint8_t> value = Bytes(16, 9);
    CK_OBJECT_HANDLE key = SecretKey(h, CKK_AES, value);
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    ASSERT_EQ(CKR_OK, C_DigestKey(h, key));
    ASSERT_EQ(CKR_OK, C_DigestFinal(h, out, &outLen));
    uint8_t expected[32];
    unsigned n = 0;
    EVP_Digest(value.data(), value.size(), expected, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(0, memcmp(expected, out, 32));

    // A key that is not a secret key with a value is indigestible, and the digest ends.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)}, {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, t, 2, &data));
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    EXPECT_EQ(CKR_KEY_INDIGESTIBLE, C_DigestKey(h, data));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestFinal(h, out, &outLen));

    // Length query, short buffer, one-shot after update, MD2.
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    EXPECT_EQ(CKR_OK, C_Digest(h, out, 3, nullptr, &outLen));
    EXPECT_EQ(32u, outLen);
    outLen = 31;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Digest(h, out, 3, out, &outLen));
    EXPECT_EQ(32u, outLen);
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, out, 3));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_Digest(h, out, 3, out, &outLen));
    CK_MECHANISM md2 = {CKM_MD2, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &md2));
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotHashInit).empty()) << "digests never reach the token";
}

TEST_F(OperationTest, MacCodes)
{
    uint8_t data[8] = {1, 2, 3}, out[64];
    CK_ULONG outLen = sizeof(out);
    CK_MECHANISM sha256Hmac = {0x251, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_SignInit(h, &sha256Hmac, mac)) << "listed, but refused at init";
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, C_SignInit(h, &sha1Hmac, aes));
    uint8_t param[8] = {};
    CK_MECHANISM withParam = {CKM_SHA_1_HMAC, param, 8};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_SignInit(h, &withParam, mac));

    ASSERT_EQ(CKR_OK, C_SignInit(h, &sha1Hmac, mac));
    ASSERT_EQ(CKR_OK, C_Sign(h, data, sizeof(data), out, &outLen));
    std::vector<uint8_t> good(out, out + 20);
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &sha1Hmac, mac));
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, C_Verify(h, data, sizeof(data), good.data(), 19));
    good[7] ^= 1;
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &sha1Hmac, mac));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, C_Verify(h, data, sizeof(data), good.data(), 20));
    good[7] ^= 1;
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &sha1Hmac, mac));
    EXPECT_EQ(CKR_OK, C_Verify(h, data, sizeof(data), good.data(), 20));

    // HMAC has no recovering form.
    ASSERT_EQ(CKR_OK, C_SignRecoverInit(h, &sha1Hmac, mac));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_SignRecover(h, data, 4, out, &outLen));

    // SSL3 MAC parameters.
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG length;
        CK_ULONG paramLen;
        CK_RV expected;
    };
    const Case cases[] = {
        {CKM_SSL3_MD5_MAC, 17, 8, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SSL3_MD5_MAC, 16, 4, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SSL3_MD5_MAC, 3, 8, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SSL3_SHA1_MAC, 20, 8, CKR_OK},
        {CKM_SSL3_SHA1_MAC, 21, 8, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const Case &c : cases) {
        CK_ULONG length = c.length;
        CK_MECHANISM m = {c.mechanism, &length, c.paramLen};
        EXPECT_EQ(c.expected, C_SignInit(h, &m, mac)) << c.mechanism << " " << c.length;
        if (c.expected == CKR_OK)
            EXPECT_EQ(CKR_OK, C_SignFinal(h, out, &outLen));
    }
    CK_ULONG eight = 8;
    CK_MECHANISM ssl3 = {CKM_SSL3_SHA1_MAC, &eight, 8};
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, C_SignInit(h, &ssl3, aes));
}

TEST_F(OperationTest, SignInitWaitsForTheSignatureInProgress)
{
    ASSERT_EQ(CKR_OK, C_SignInit(h, &sha1Hmac, mac));
    std::atomic<bool> returned{false};
    CK_RV second = CKR_GENERAL_ERROR;
    size_t locksBefore = recslot::CallsOf(recslot::kSlotLock).size();
    std::thread waiter([&] {
        second = C_SignInit(h, &sha1Hmac, mac);
        returned = true;
    });
    // Every try takes the slot lock: wait until the waiter has tried three
    // times, then it must still be waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recslot::CallsOf(recslot::kSlotLock).size() < locksBefore + 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    uint8_t data[4] = {1}, out[20];
    CK_ULONG outLen = sizeof(out);
    ASSERT_EQ(CKR_OK, C_Sign(h, data, 4, out, &outLen));
    waiter.join();
    EXPECT_EQ(CKR_OK, second);
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_Sign(h, data, 4, out, &outLen)) << "the waiter's signature";
}

TEST_F(OperationTest, RandomNumbers)
{
    uint8_t random[16];
    EXPECT_EQ(CKR_OK, C_GenerateRandom(h, random, 0));
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotGenRand).empty())
        << "an empty request does not reach the token";
    EXPECT_EQ(CKR_OK, C_GenerateRandom(h, random, sizeof(random)));
    auto calls = recslot::CallsOf(recslot::kSlotGenRand);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(16u, calls[0].args[2]);
    ExpectLocksBalanced();
}

} // namespace
