// The operation frames over the recording Slot table: each function's
// argument tests as one table, the state check, the keep/end rules,
// key-usage checks, C_DigestKey, the HMAC and SSL3 MAC codes and random
// numbers.
#include "p11_keys.h"

#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using p11test::Bytes;
using p11test::FromHex;
using p11test::KeyFlags;
using p11test::ProviderTest;
using p11test::SecretKey;
using Buffer = std::vector<uint8_t>;

// Gives each test a session in slot 1, a 16-byte AES key, a 20-byte generic secret for MACs and
// ready mechanism blocks. Several tests rebuild the key bytes with the same Bytes arguments to
// compute the expected results in OpenSSL, so a change to the keys in SetUp has to be repeated
// there.
class OperationTest : public ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        h = Open(1);
        // Both keys are created through h, so the session has to be open first.
        // OneShotAfterAnUpdateLeavesTheOperation repeats Bytes(16, 1) as aesKey and Bytes(20, 2)
        // as macKey.
        aes = SecretKey(h, CKK_AES, Bytes(16, 1));
        mac = SecretKey(h, CKK_GENERIC_SECRET, Bytes(20, 2));
    }
    // A call's output: a length query first, then a buffer of that length;
    // what the call wrote is appended to out.
    static CK_RV Out(Buffer *out, const std::function<CK_RV(uint8_t *, CK_ULONG *)> &call)
    {
        CK_ULONG length = 0;
        CK_RV rv = call(nullptr, &length);
        // A refusal of the length query is returned at once and the second call is not made, so a
        // refused operation sees a single call.
        if (rv != CKR_OK)
            return rv;
        // The extra byte keeps data() from being null when the length is 0. A null buffer would
        // turn the second call into another length query, and the operation would then stay
        // active.
        Buffer room(length + 1);
        rv = call(room.data(), &length);
        // The real call may write fewer bytes than the query announced, so the length it set
        // bounds the copy. On failure out keeps its old content.
        if (rv == CKR_OK)
            out->insert(out->end(), room.begin(), room.begin() + long(length));
        return rv;
    }
    // A session public key of an OpenSSL RSA key.
    CK_OBJECT_HANDLE RsaPublicKey(EVP_PKEY *key)
    {
        // The pointers must start as null: OpenSSL then allocates the numbers, and they are freed
        // here once their bytes have been copied.
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(key, "n", &n);
        EVP_PKEY_get_bn_param(key, "e", &e);
        // BN_num_bytes gives the size without leading zero bytes, for example 256 bytes for a
        // 2048-bit modulus.
        Buffer modulus(BN_num_bytes(n)), exponent(BN_num_bytes(e));
        BN_bn2bin(n, modulus.data());
        BN_bn2bin(e, exponent.data());
        BN_free(n);
        BN_free(e);
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        // The usage flags cover both users of this helper: ZeroLengthInput encrypts with the key
        // and VerifyRecoverWithAnRsaPublicKey recovers with it.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_KEY_TYPE, &type, sizeof(type)},
                            {CKA_MODULUS, modulus.data(), modulus.size()},
                            {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
                            {CKA_ENCRYPT, &yes, 1},
                            {CKA_VERIFY, &yes, 1},
                            {CKA_VERIFY_RECOVER, &yes, 1}};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 7, &handle));
        return handle;
    }
    // OpenSSL's AES-128-ECB of whole blocks.
    static Buffer OpenSslAes(const Buffer &key, const Buffer &in, bool encrypt)
    {
        // One block more than the input, because OpenSSL may write up to that much beyond the
        // input length during an update.
        Buffer out(in.size() + 16);
        int a = 0, b = 0;
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
        // With padding left on, encrypting 16 bytes would give 32, and decrypting would look for
        // padding that is not there.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CipherUpdate(ctx, out.data(), &a, in.data(), int(in.size()));
        EVP_CipherFinal_ex(ctx, out.data() + a, &b);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(size_t(a + b));
        return out;
    }
    CK_SESSION_HANDLE h = 0;
    CK_OBJECT_HANDLE aes = 0, mac = 0;
    // The C_* functions take a non-const CK_MECHANISM pointer, so these blocks are plain members
    // that tests pass by address.
    CK_MECHANISM aesEcb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM sha1Hmac = {CKM_SHA_1_HMAC, nullptr, 0};
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
};

// Many rows contain more than one fault, and the expected code shows which test comes first in
// that function. No row manages to start an operation, so the rows do not influence each other.
TEST_F(OperationTest, ArgumentTestsInTableOrder)
{
    uint8_t data[16] = {}, out[64];
    CK_ULONG outLen = sizeof(out);
    CK_OBJECT_HANDLE key = 0;
    CK_ATTRIBUTE attr = {CKA_LABEL, nullptr, 0};
    // The call is stored as a lambda and runs in the loop below. It refers to the locals above by
    // reference, which works because they outlive the table.
    struct Case {
        const char *what;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    // The order differs between functions. C_Encrypt without session, data or length pointer
    // reports the session, while C_Decrypt reports CKR_ARGUMENTS_BAD for a missing session alone.
    // C_Sign sits between them: a null data pointer is reported before the missing session, but
    // with good arguments the session is named. Callers can see these codes, so the checks must
    // not be rearranged or unified.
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
             // Session, key and mechanism pointer are all good here, which leaves the type value
             // as the reason for the refusal.
             CK_MECHANISM m = {0x1087, nullptr, 0};
             return C_EncryptInit(h, &m, aes);
         },
         CKR_MECHANISM_INVALID},
        {"Encrypt no session first", [&] { return C_Encrypt(0, nullptr, 0, out, nullptr); },
         CKR_SESSION_HANDLE_INVALID},
        {"Encrypt no length pointer", [&] { return C_Encrypt(h, data, 16, out, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"Encrypt zero length is no argument fault", [&] { return C_Encrypt(h, data, 0, out, &outLen); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"Encrypt not started", [&] { return C_Encrypt(h, data, 16, out, &outLen); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"EncryptUpdate no data", [&] { return C_EncryptUpdate(h, nullptr, 4, out, &outLen); },
         CKR_ARGUMENTS_BAD},
        {"EncryptFinal no session", [&] { return C_EncryptFinal(0, out, nullptr); },
         CKR_SESSION_HANDLE_INVALID},
        {"Decrypt no session is A", [&] { return C_Decrypt(0, data, 16, out, &outLen); }, CKR_ARGUMENTS_BAD},
        {"Decrypt no data", [&] { return C_Decrypt(h, nullptr, 16, out, &outLen); }, CKR_ARGUMENTS_BAD},
        {"DecryptFinal length pointer first", [&] { return C_DecryptFinal(0, out, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"Digest no data", [&] { return C_Digest(h, nullptr, 4, out, &outLen); }, CKR_ARGUMENTS_BAD},
        {"DigestUpdate zero length is no argument fault", [&] { return C_DigestUpdate(h, data, 0); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"DigestUpdate zero length without a buffer", [&] { return C_DigestUpdate(h, nullptr, 0); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"DigestKey no key", [&] { return C_DigestKey(h, 0); }, CKR_KEY_HANDLE_INVALID},
        {"DigestFinal no length", [&] { return C_DigestFinal(h, out, nullptr); }, CKR_ARGUMENTS_BAD},
        {"Sign zero length reaches the session test", [&] { return C_Sign(0, data, 0, out, &outLen); },
         CKR_SESSION_HANDLE_INVALID},
        {"Sign arguments before session", [&] { return C_Sign(0, nullptr, 4, out, &outLen); },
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
             // Template and key pointer are null as well, yet the mechanism is reported: its type
             // is looked at before those arguments. With a known mechanism, as in the row above,
             // the missing key pointer is what counts.
             return C_UnwrapKey(h, &m, aes, data, 16, nullptr, 1, nullptr);
         },
         CKR_MECHANISM_INVALID},
        {"DeriveKey no mechanism", [&] { return C_DeriveKey(h, nullptr, aes, nullptr, 0, &key); },
         CKR_MECHANISM_INVALID},
        {"DeriveKey template missing",
         [&] {
             CK_MECHANISM m = {0x371, nullptr, 0};
             // The null template is a fault because the count says 2.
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
    // Session, mechanism and key are missing too, so this test stands first in C_EncryptInit.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_EncryptInit(0, nullptr, 0));
    // C_EncryptUpdate looks at the session handle before it asks whether the library is
    // initialised, and C_Decrypt on the next line looks at its arguments first.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_EncryptUpdate(0, data, 4, out, &outLen));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Decrypt(0, data, 4, out, &outLen));
    // Here the session handle is not 0 and the arguments are complete, so the call gets as far as
    // the initialisation test.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_DecryptFinal(1, out, &outLen));
    // The missing key, and the missing mechanism on the next line, are reported even without an
    // initialised library.
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, C_DigestKey(1, 0));
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_WrapKey(1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_GetOperationState(1, nullptr, nullptr));
    // Seeding answered CKR_OK in the table above, but it still depends on an initialised library.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_SeedRandom(1, data, 8));
}

// Calls p11_state_check directly with made-up states, so combinations can be tried without
// bringing a real operation into them.
TEST_F(OperationTest, StateCheckTable)
{
    // From the rows, active means that an operation has been started and multiPart that an update
    // has been part of it.
    struct Case {
        uint32_t stage;
        uint8_t active, multiPart;
        CK_RV expected;
    };
    // An init needs an idle state. A one-shot needs a started operation without an update, which
    // is why 1, 1 gives CKR_OPERATION_ACTIVE there. Update, final and recover need a started
    // operation, and a final is accepted even when no update came before it. Stages 0 and 6 are
    // unknown and fail although the operation is active.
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
    // The answer must not depend on the kind of operation, so the 14 rows run for all five kinds,
    // 70 checks in total.
    for (const Case &c : cases)
        for (uint32_t kind : {P11_OP_ENCRYPT, P11_OP_DECRYPT, P11_OP_SIGN, P11_OP_VERIFY, P11_OP_DIGEST})
            EXPECT_EQ(c.expected, p11_state_check(c.stage, kind, c.active, c.multiPart))
                << "stage " << c.stage << " kind " << kind;
    // The stage and state are those of the first row, which succeeds, so the refusal is due to the
    // kind value 3.
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11_state_check(P11_STAGE_INIT, 3, 0, 0));
}

TEST_F(OperationTest, KeepAndEndRules)
{
    uint8_t data[32] = {}, out[64];
    CK_ULONG outLen = 0;
    // A length query and a short buffer keep the encryption; the full call ends it.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &aesEcb, aes));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_EncryptInit(h, &aesEcb, aes)) << "the first stays";
    // A null output pointer asks for the length: ECB without padding gives 32 bytes for 32 bytes.
    EXPECT_EQ(CKR_OK, C_Encrypt(h, data, 32, nullptr, &outLen));
    EXPECT_EQ(32u, outLen);
    // Room for 16 bytes against 32 needed. The failed call replaces outLen with the needed size,
    // so a caller can enlarge its buffer and repeat the call.
    outLen = 16;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Encrypt(h, data, 32, out, &outLen));
    EXPECT_EQ(32u, outLen);
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_Encrypt(h, data, 32, out, &outLen));
    // The call before was complete and successful, and that ended the operation.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Encrypt(h, data, 32, out, &outLen));

    // One-shot after an update is refused and leaves the operation to its final.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &aesEcb, aes));
    // outLen is both input and output. Each call leaves its own result there, so the capacity is
    // set again before the next one.
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_EncryptUpdate(h, data, 16, out, &outLen));
    EXPECT_EQ(16u, outLen);
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_Encrypt(h, data, 16, out, &outLen));
    EXPECT_EQ(CKR_OK, C_EncryptFinal(h, out, &outLen));
    // The update already gave out its whole block of 16 bytes and ECB adds no padding, so nothing
    // remains for the final.
    EXPECT_EQ(0u, outLen);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_EncryptFinal(h, out, &outLen)) << "ended by the final";

    // A bad argument on a valid session ends its operation.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &aesEcb, aes));
    // Compare the short buffer above, which kept the operation: a missing length pointer is not
    // something a caller can repeat with more room.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Encrypt(h, data, 16, out, nullptr));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Encrypt(h, data, 16, out, &outLen));

    // A failed update ends the operation: 12 bytes of DES-ECB one-shot.
    CK_OBJECT_HANDLE des = SecretKey(h, CKK_DES, Bytes(8, 3));
    CK_MECHANISM desEcb = {CKM_DES_ECB, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &desEcb, des));
    outLen = sizeof(out);
    // DES works on blocks of 8 bytes, so 12 bytes are one block and a half, which a mechanism
    // without padding cannot finish.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Encrypt(h, data, 12, out, &outLen));
    // This init is itself the proof that the failed call ended the operation; otherwise it would
    // answer CKR_OPERATION_ACTIVE.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &desEcb, des)) << "ended";
    outLen = sizeof(out);
    // The same 12 bytes are accepted as an update, because more data could still follow. The 4
    // bytes beyond the first block become an error at the final.
    EXPECT_EQ(CKR_OK, C_EncryptUpdate(h, data, 12, out, &outLen));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_EncryptFinal(h, out, &outLen));
    // This encryption is left active. The verify, sign and digest operations below start beside it
    // in the same session, as each kind has its own state.
    EXPECT_EQ(CKR_OK, C_EncryptInit(h, &desEcb, des)) << "ended by the failed final";

    // C_Verify always ends the operation.
    uint8_t sig[20] = {};
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &sha1Hmac, mac));
    // The signature has the right length of 20 bytes, so it is the content that is refused. The
    // same call repeated finds no operation any more.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, C_Verify(h, data, 4, sig, 20));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Verify(h, data, 4, sig, 20));

    // C_SignUpdate with length 0 neither needs nor touches an operation.
    EXPECT_EQ(CKR_OK, C_SignUpdate(h, data, 0));
    ASSERT_EQ(CKR_OK, C_SignInit(h, &sha1Hmac, mac));
    // With an operation active, the empty update must not count as an update. If it did, the
    // C_Sign below would be refused with CKR_OPERATION_ACTIVE.
    EXPECT_EQ(CKR_OK, C_SignUpdate(h, data, 0));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_Sign(h, data, 4, out, &outLen)) << "still a one-shot";
    EXPECT_EQ(20u, outLen);

    // A session with an active operation is busy; closing it frees the
    // contexts (AddressSanitizer sees any leak).
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    // Digest, signature and the DES encryption are now active together when the session closes.
    ASSERT_EQ(CKR_OK, C_SignInit(h, &sha1Hmac, mac));
    EXPECT_EQ(CKR_OK, C_CloseSession(h));
    ExpectLocksBalanced();
}

TEST_F(OperationTest, KeyUsageChecks)
{
    struct Case {
        const char *what;
        // The flags are 1 for true, 0 for false and -1 for an attribute left out of the template.
        // The first two stand for encrypt and decrypt, the third and the last for sign and verify.
        KeyFlags flags;
        bool encrypt;
        CK_RV expected;
    };
    // An absent CKA_ENCRYPT does not forbid encryption; an explicit false does. The row for
    // decryption allows encryption, which shows that the two flags are judged separately.
    const Case cases[] = {
        {"encrypt false", {0, -1, 1, -1, 1}, true, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"encrypt absent", {-1, -1, 1, -1, 1}, true, CKR_OK},
        {"decrypt false", {1, 0, 1, -1, 1}, false, CKR_KEY_FUNCTION_NOT_PERMITTED},
    };
    for (const Case &c : cases) {
        CK_OBJECT_HANDLE key = SecretKey(h, CKK_AES, Bytes(16, 4), c.flags);
        CK_RV rv = c.encrypt ? C_EncryptInit(h, &aesEcb, key) : C_DecryptInit(h, &aesEcb, key);
        EXPECT_EQ(c.expected, rv) << c.what;
        // Where the init was allowed, a full block is encrypted to finish the operation, so that
        // it does not stay active for rows that follow.
        if (rv == CKR_OK) {
            uint8_t d[16] = {}, o[16];
            CK_ULONG l = sizeof(o);
            C_Encrypt(h, d, 16, o, &l);
        }
    }
    // Secret keys carry no CKA_SIGN_RECOVER: CKA_SIGN false refuses.
    CK_OBJECT_HANDLE noSign = SecretKey(h, CKK_GENERIC_SECRET, Bytes(20, 5), {-1, -1, 0, -1, 1});
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_SignInit(h, &sha1Hmac, noSign));
    // Signing is allowed for this key and verification is not, so C_VerifyInit has to look at its
    // own flag.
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
    // Feeds the raw key value into the digest: the result must equal OpenSSL's SHA-256 of the same
    // 16 bytes.
    ASSERT_EQ(CKR_OK, C_DigestKey(h, key));
    ASSERT_EQ(CKR_OK, C_DigestFinal(h, out, &outLen));
    uint8_t expected[32];
    unsigned n = 0;
    EVP_Digest(value.data(), value.size(), expected, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(0, memcmp(expected, out, 32));

    // A key that is not a secret key with a value is indigestible, and the digest ends.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    // The object does have a CKA_VALUE, the same bytes as the key above, so its class is what
    // makes it indigestible.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)}, {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, t, 2, &data));
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    EXPECT_EQ(CKR_KEY_INDIGESTIBLE, C_DigestKey(h, data));
    // The refused key ended the digest, so a final that leaves out the key's part cannot be
    // obtained.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_DigestFinal(h, out, &outLen));

    // Length query, short buffer, one-shot after update, MD2.
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    // The bytes at out serve merely as some input of length 3. None of the C_Digest calls on this
    // operation gets as far as giving a result.
    EXPECT_EQ(CKR_OK, C_Digest(h, out, 3, nullptr, &outLen));
    EXPECT_EQ(32u, outLen);
    // One byte less than the 32 that SHA-256 needs.
    outLen = 31;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Digest(h, out, 3, out, &outLen));
    EXPECT_EQ(32u, outLen);
    uint8_t three[3] = {7, 8, 9};
    // The update continues the same digest, since the length query and the short buffer both kept
    // it. Neither may have taken in its three input bytes, because the final below must match the
    // hash of 7, 8, 9 alone.
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, three, 3));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_Digest(h, out, 3, out, &outLen));
    outLen = sizeof(out);
    ASSERT_EQ(CKR_OK, C_DigestFinal(h, out, &outLen)) << "the refused one-shot left the digest";
    EVP_Digest(three, 3, expected, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(0, memcmp(expected, out, 32));
    CK_MECHANISM md2 = {CKM_MD2, nullptr, 0};
    // The digest before it was finished, so the refusal concerns the mechanism and not a digest in
    // progress.
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_DigestInit(h, &md2));
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotHashInit).empty()) << "digests never reach the token";

    // Host digests take neither the slot lock nor a rescan; C_DigestKey,
    // which reads a key object, takes the lock.
    recslot::ClearCalls();
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    EXPECT_EQ(CKR_OK, C_DigestUpdate(h, three, 3));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_DigestFinal(h, out, &outLen));
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_Digest(h, three, 3, out, &outLen));
    // expected still holds the SHA-256 of 7, 8, 9 computed above, which is the input of this
    // one-shot too.
    EXPECT_EQ(0, memcmp(expected, out, 32));
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotLock).empty());
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotList).empty());
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sha256));
    EXPECT_EQ(CKR_OK, C_DigestKey(h, key));
    // The init takes no lock, as checked just before, so this single one belongs to C_DigestKey.
    EXPECT_EQ(1u, recslot::CallsOf(recslot::kSlotLock).size());
    ExpectLocksBalanced();
}

TEST_F(OperationTest, MacCodes)
{
    uint8_t data[8] = {1, 2, 3}, out[64];
    CK_ULONG outLen = sizeof(out);
    CK_MECHANISM sha256Hmac = {0x251, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_SignInit(h, &sha256Hmac, mac)) << "listed, but refused at init";
    // The mechanism is accepted with the generic secret below, so here the AES type of the key is
    // refused.
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, C_SignInit(h, &sha1Hmac, aes));
    uint8_t param[8] = {};
    // HMAC takes no parameter, so one that is present is refused, whatever its bytes are.
    CK_MECHANISM withParam = {CKM_SHA_1_HMAC, param, 8};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_SignInit(h, &withParam, mac));

    ASSERT_EQ(CKR_OK, C_SignInit(h, &sha1Hmac, mac));
    ASSERT_EQ(CKR_OK, C_Sign(h, data, sizeof(data), out, &outLen));
    std::vector<uint8_t> good(out, out + 20);
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &sha1Hmac, mac));
    // These are the first 19 bytes of the right signature, so the length is judged by itself. The
    // call also ends the operation, which is why each check below starts a new one.
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, C_Verify(h, data, sizeof(data), good.data(), 19));
    // Flips one bit, and the same line further down flips it back, so the last check uses the
    // genuine signature again.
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
    // An MD5 MAC has at most 16 bytes and a SHA-1 MAC at most 20, so 17 and 21 are too long, while
    // 20 is the accepted upper end. A length of 3 is too short. The row with 16 and a parameter
    // size of 4 has a possible length but not the size of a CK_ULONG.
    const Case cases[] = {
        {CKM_SSL3_MD5_MAC, 17, 8, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SSL3_MD5_MAC, 16, 4, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SSL3_MD5_MAC, 3, 8, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SSL3_SHA1_MAC, 20, 8, CKR_OK},
        {CKM_SSL3_SHA1_MAC, 21, 8, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const Case &c : cases) {
        // The mechanism needs a non-const pointer to the length, and the rows are const.
        CK_ULONG length = c.length;
        CK_MECHANISM m = {c.mechanism, &length, c.paramLen};
        EXPECT_EQ(c.expected, C_SignInit(h, &m, mac)) << c.mechanism << " " << c.length;
        // Finishes the accepted signature over no data, so that the session is free for the next
        // init.
        if (c.expected == CKR_OK)
            EXPECT_EQ(CKR_OK, C_SignFinal(h, out, &outLen));
    }
    CK_ULONG eight = 8;
    // The two eights are different things: the variable is the wanted MAC length, the last field
    // the size of the CK_ULONG that holds it. Both are good, which leaves the key type to be
    // refused.
    CK_MECHANISM ssl3 = {CKM_SSL3_SHA1_MAC, &eight, 8};
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, C_SignInit(h, &ssl3, aes));
}

// A second C_SignInit answers at once, from the session's own thread and
// from another one, and the signature in progress goes on.
TEST_F(OperationTest, SecondSignInitAnswersAtOnce)
{
    ASSERT_EQ(CKR_OK, C_SignInit(h, &sha1Hmac, mac));
    uint8_t data[4] = {1}, out[20];
    CK_ULONG outLen = sizeof(out);
    // Half of the four bytes goes in before the competing inits and half after them, so a
    // restarted or disturbed signature would show in the result.
    ASSERT_EQ(CKR_OK, C_SignUpdate(h, data, 2));
    for (bool otherThread : {false, true}) {
        // Starts with a code that is not expected, so the check cannot pass unless the call has
        // set it.
        CK_RV second = CKR_GENERAL_ERROR;
        const auto start = std::chrono::steady_clock::now();
        // join waits for the thread to end, so second is written before it is read below.
        if (otherThread)
            std::thread([&] { second = C_SignInit(h, &sha1Hmac, mac); }).join();
        else
            second = C_SignInit(h, &sha1Hmac, mac);
        EXPECT_EQ(CKR_OPERATION_ACTIVE, second);
        // The limit is generous; it tells an immediate answer from one that waits for the running
        // signature to finish. steady_clock is not affected by changes of the system time.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    ASSERT_EQ(CKR_OK, C_SignUpdate(h, data + 2, 2));
    ASSERT_EQ(CKR_OK, C_SignFinal(h, out, &outLen));
    uint8_t expected[20];
    unsigned n = 0;
    // The key repeats the bytes of mac from SetUp. The temporary lives until the HMAC call is
    // complete, so its pointer holds for the call.
    HMAC(EVP_sha1(), Bytes(20, 2).data(), 20, data, 4, expected, &n);
    EXPECT_EQ(0, memcmp(expected, out, 20)) << "the first signature went on";
}

// C_Sign, C_Verify, C_Encrypt, C_Decrypt and C_Digest after an update of
// the same operation: CKR_OPERATION_ACTIVE, and the final then gives the
// result of the update's part alone (checked with OpenSSL).
TEST_F(OperationTest, OneShotAfterAnUpdateLeavesTheOperation)
{
    // The refused one-shot gets other, which differs from part, so any byte it let into the
    // operation would change the final result.
    const Buffer part = Bytes(16, 0x61), other = Bytes(16, 0x62), macKey = Bytes(20, 2),
                 aesKey = Bytes(16, 1);
    uint8_t hmacOfPart[20];
    unsigned n = 0;
    HMAC(EVP_sha1(), macKey.data(), 20, part.data(), part.size(), hmacOfPart, &n);
    Buffer sha256OfPart(32);
    EVP_Digest(part.data(), part.size(), sha256OfPart.data(), &n, EVP_sha256(), nullptr);
    // ECB can decrypt any block of 16 bytes, so part serves as ciphertext as well and needs no
    // encryption beforehand.
    const Buffer aesOfPart = OpenSslAes(aesKey, part, true), aesBack = OpenSslAes(aesKey, part, false);
    uint8_t *p = const_cast<uint8_t *>(part.data()), *o = const_cast<uint8_t *>(other.data());
    // The steps run as init, update, oneShot, final. A step that produces output appends it to the
    // buffer it is given, and the others ignore that buffer.
    struct Case {
        const char *what;
        std::function<CK_RV()> init;
        std::function<CK_RV(Buffer *)> update, oneShot, final;
        Buffer expected; // what the update and the final give together
    };
    // The verify row expects an empty buffer, because a verification gives a code and no bytes.
    // The signature in both of its steps is that of part, so the final succeeds only if the
    // refused data was left out.
    const Case cases[] = {
        {"sign", [&] { return C_SignInit(h, &sha1Hmac, mac); },
         [&](Buffer *) { return C_SignUpdate(h, p, 16); },
         [&](Buffer *out) {
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_Sign(h, o, 16, b, l); });
         },
         [&](Buffer *out) { return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_SignFinal(h, b, l); }); },
         Buffer(hmacOfPart, hmacOfPart + 20)},
        {"verify",
         [&] { return C_VerifyInit(h, &sha1Hmac, mac); },
         [&](Buffer *) { return C_VerifyUpdate(h, p, 16); },
         [&](Buffer *) { return C_Verify(h, o, 16, hmacOfPart, 20); },
         [&](Buffer *) { return C_VerifyFinal(h, hmacOfPart, 20); },
         {}},
        {"encrypt", [&] { return C_EncryptInit(h, &aesEcb, aes); },
         [&](Buffer *out) {
             // The length query inside Out comes before the real update and must not take in the
             // data, or the collected output would no longer be the single expected block.
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_EncryptUpdate(h, p, 16, b, l); });
         },
         [&](Buffer *out) {
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_Encrypt(h, o, 16, b, l); });
         },
         [&](Buffer *out) {
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_EncryptFinal(h, b, l); });
         },
         aesOfPart},
        {"decrypt", [&] { return C_DecryptInit(h, &aesEcb, aes); },
         [&](Buffer *out) {
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_DecryptUpdate(h, p, 16, b, l); });
         },
         [&](Buffer *out) {
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_Decrypt(h, o, 16, b, l); });
         },
         [&](Buffer *out) {
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_DecryptFinal(h, b, l); });
         },
         aesBack},
        {"digest", [&] { return C_DigestInit(h, &sha256); },
         [&](Buffer *) { return C_DigestUpdate(h, p, 16); },
         [&](Buffer *out) {
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_Digest(h, o, 16, b, l); });
         },
         [&](Buffer *out) {
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_DigestFinal(h, b, l); });
         },
         sha256OfPart},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Output of the refused call is kept apart from that of the update and the final, so it
        // can be checked to be empty.
        Buffer got, refused;
        ASSERT_EQ(CKR_OK, c.init());
        ASSERT_EQ(CKR_OK, c.update(&got));
        EXPECT_EQ(CKR_OPERATION_ACTIVE, c.oneShot(&refused));
        EXPECT_TRUE(refused.empty());
        EXPECT_EQ(CKR_OK, c.final(&got)) << "the operation is still there";
        EXPECT_EQ(c.expected, got);
        // An operation that was still active would refuse this init, so success shows that the
        // final ended it.
        EXPECT_EQ(CKR_OK, c.init()) << "and ended by its final";
        // Ends the operation just started. The code is not checked, since for the verify row the
        // signature of part does not fit a message of no bytes.
        c.final(&got);
    }
    ExpectLocksBalanced();
}

// Zero bytes are data where the mechanism allows them: digests, MACs,
// padded and unpadded block ciphers and RSA encryption give what OpenSSL
// gives for the empty message; SM2, which has no ciphertext of it, answers
// CKR_DATA_LEN_RANGE.
TEST_F(OperationTest, ZeroLengthInput)
{
    // An address for calls with length 0, so that an empty input and a null pointer can be tested
    // as separate cases.
    uint8_t none[1] = {0};
    const Buffer macKey = Bytes(20, 2), iv = Bytes(16, 0x70);
    uint8_t buffer[64];
    unsigned n = 0;
    Buffer sha256Empty(32), hmacEmpty(20);
    EVP_Digest(none, 0, sha256Empty.data(), &n, EVP_sha256(), nullptr);
    HMAC(EVP_sha1(), macKey.data(), 20, none, 0, hmacEmpty.data(), &n);
    // OpenSSL's AES-128-CBC with padding of no bytes: one block.
    Buffer cbcPadEmpty(16);
    {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int a = 0, b = 0;
        // PKCS#7 padding always adds at least one byte, so an empty message becomes a full block
        // of 16 padding bytes. The update gives nothing and the final gives the 16 bytes, which
        // the assertion on a + b confirms.
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, Bytes(16, 1).data(), iv.data());
        EVP_EncryptUpdate(ctx, cbcPadEmpty.data(), &a, none, 0);
        EVP_EncryptFinal_ex(ctx, cbcPadEmpty.data() + a, &b);
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_EQ(16, a + b);
    }
    // Both CBC mechanisms point into iv, which therefore has to live as long as they are used. The
    // 16 is the AES block size.
    CK_MECHANISM cbcPad = {CKM_AES_CBC_PAD, const_cast<uint8_t *>(iv.data()), 16};
    CK_MECHANISM cbc = {CKM_AES_CBC, const_cast<uint8_t *>(iv.data()), 16};
    struct Case {
        const char *what;
        std::function<CK_RV(Buffer *)> run;
        CK_RV rv;
        Buffer expected;
    };
    // The length is fixed at 0 and the pointer is the caller's, which lets one row pass a null
    // pointer: with no bytes to read it is accepted.
    auto digest = [&](uint8_t *data, Buffer *out) {
        EXPECT_EQ(CKR_OK, C_DigestInit(h, &sha256));
        return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_Digest(h, data, 0, b, l); });
    };
    auto crypt = [&](bool encrypt, CK_MECHANISM *m, const Buffer &in, Buffer *out) {
        EXPECT_EQ(CKR_OK, encrypt ? C_EncryptInit(h, m, aes) : C_DecryptInit(h, m, aes));
        // An empty vector may return null from data(), so the empty input uses the address of none
        // and the row tests the length alone.
        uint8_t *data = in.empty() ? none : const_cast<uint8_t *>(in.data());
        return Out(out, [&](uint8_t *b, CK_ULONG *l) {
            return encrypt ? C_Encrypt(h, data, in.size(), b, l) : C_Decrypt(h, data, in.size(), b, l);
        });
    };
    // Without padding, no input gives no output in both directions. With padding, encryption gives
    // one block, and decrypting that block gives the empty message back. Decrypting nothing with
    // padding is an error, since even the empty message has a ciphertext of 16 bytes.
    const Case cases[] = {
        {"C_Digest", [&](Buffer *out) { return digest(none, out); }, CKR_OK, sha256Empty},
        {"C_Digest without a buffer", [&](Buffer *out) { return digest(nullptr, out); }, CKR_OK, sha256Empty},
        {"C_DigestUpdate",
         [&](Buffer *out) {
             EXPECT_EQ(CKR_OK, C_DigestInit(h, &sha256));
             EXPECT_EQ(CKR_OK, C_DigestUpdate(h, none, 0));
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_DigestFinal(h, b, l); });
         },
         CKR_OK, sha256Empty},
        {"HMAC C_Sign",
         [&](Buffer *out) {
             EXPECT_EQ(CKR_OK, C_SignInit(h, &sha1Hmac, mac));
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_Sign(h, none, 0, b, l); });
         },
         CKR_OK, hmacEmpty},
        {"HMAC C_Verify",
         [&](Buffer *) {
             EXPECT_EQ(CKR_OK, C_VerifyInit(h, &sha1Hmac, mac));
             return C_Verify(h, nullptr, 0, const_cast<uint8_t *>(hmacEmpty.data()), 20);
         },
         CKR_OK,
         {}},
        {"HMAC C_VerifyUpdate",
         [&](Buffer *) {
             EXPECT_EQ(CKR_OK, C_VerifyInit(h, &sha1Hmac, mac));
             EXPECT_EQ(CKR_OK, C_VerifyUpdate(h, none, 0));
             return C_VerifyFinal(h, const_cast<uint8_t *>(hmacEmpty.data()), 20);
         },
         CKR_OK,
         {}},
        {"AES-CBC-PAD encryption", [&](Buffer *out) { return crypt(true, &cbcPad, {}, out); }, CKR_OK,
         cbcPadEmpty},
        {"AES-CBC-PAD decryption",
         [&](Buffer *out) { return crypt(false, &cbcPad, cbcPadEmpty, out); },
         CKR_OK,
         {}},
        {"AES-CBC-PAD in parts",
         [&](Buffer *out) {
             // The update's output goes to out as well, so the comparison also shows that an empty
             // update gives no bytes before the final's block.
             EXPECT_EQ(CKR_OK, C_EncryptInit(h, &cbcPad, aes));
             EXPECT_EQ(CKR_OK,
                       Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_EncryptUpdate(h, none, 0, b, l); }));
             return Out(out, [&](uint8_t *b, CK_ULONG *l) { return C_EncryptFinal(h, b, l); });
         },
         CKR_OK, cbcPadEmpty},
        {"AES-ECB encryption", [&](Buffer *out) { return crypt(true, &aesEcb, {}, out); }, CKR_OK, {}},
        {"AES-CBC decryption", [&](Buffer *out) { return crypt(false, &cbc, {}, out); }, CKR_OK, {}},
        {"AES-CBC-PAD decryption of nothing",
         [&](Buffer *out) { return crypt(false, &cbcPad, {}, out); },
         CKR_ENCRYPTED_DATA_LEN_RANGE,
         {}},
    };
    // The rows start the same kinds of operation on one session, so each run has to end its own.
    // For results of 0 bytes this depends on Out passing a real buffer to its second call.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Buffer out;
        EXPECT_EQ(c.rv, c.run(&out));
        // Compared for the failing row too, where nothing may have been written.
        EXPECT_EQ(c.expected, out);
    }

    // RSA: the empty message encrypted with a public key opens in OpenSSL.
    EVP_PKEY *rsa = EVP_RSA_gen(1024);
    ASSERT_NE(nullptr, rsa);
    CK_OBJECT_HANDLE pub = RsaPublicKey(rsa);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &pkcs, pub));
    Buffer cipher;
    ASSERT_EQ(CKR_OK, Out(&cipher, [&](uint8_t *b, CK_ULONG *l) { return C_Encrypt(h, none, 0, b, l); }));
    // 1024 bits are 128 bytes. PKCS#1 encryption padding is random, so the ciphertext has no fixed
    // expected value and is checked by decrypting it with the private key in OpenSSL.
    ASSERT_EQ(128u, cipher.size());
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa, nullptr);
    uint8_t plain[128];
    size_t plainLen = sizeof(plain);
    // No padding mode is set, as PKCS#1 v1.5, the one CKM_RSA_PKCS uses, is OpenSSL's default for
    // RSA.
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_decrypt(ctx, plain, &plainLen, cipher.data(), cipher.size()));
    // plainLen went in as the capacity of 128 and has to come back as 0.
    EXPECT_EQ(0u, plainLen);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(rsa);

    // SM2 needs a message; the failed C_Encrypt ends the operation.
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE sm2Type = g_p11Vendor.CKK_SM2;
    CK_BBOOL yes = CK_TRUE;
    // The same filler bytes serve as both coordinates: the request is refused for its length, so
    // no encryption is done with this point.
    Buffer coordinate(32, 0x11);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &publicClass, sizeof(publicClass)},
                        {CKA_KEY_TYPE, &sm2Type, sizeof(sm2Type)},
                        {CKA_ENCRYPT, &yes, 1},
                        {g_p11Vendor.CKA_SM2_X, coordinate.data(), 32},
                        {g_p11Vendor.CKA_SM2_Y, coordinate.data(), 32}};
    CK_OBJECT_HANDLE sm2 = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, t, 5, &sm2));
    CK_MECHANISM sm2Encrypt = {g_p11Vendor.CKM_SM2_ENCRYPT, nullptr, 0};
    // The init succeeds, so the refusal below comes from the empty message and not from key or
    // mechanism.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &sm2Encrypt, sm2));
    CK_ULONG outLen = sizeof(buffer);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, C_Encrypt(h, none, 0, buffer, &outLen));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_Encrypt(h, none, 0, buffer, &outLen));
    // The length is judged before the token is asked to encrypt.
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotCntEnc).empty());
    ExpectLocksBalanced();
}

// A length query of a final that reports 0 bytes keeps the operation: the
// real call then completes it (AES-CBC after a block-aligned update).
TEST_F(OperationTest, FinalLengthQueryKeepsTheOperation)
{
    // 32 bytes are two whole AES blocks, so the update leaves nothing waiting for the final.
    const Buffer iv = Bytes(16, 0x70), data = Bytes(32, 5);
    CK_MECHANISM cbc = {CKM_AES_CBC, const_cast<uint8_t *>(iv.data()), 16};
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "encryption" : "decryption");
        ASSERT_EQ(CKR_OK, encrypt ? C_EncryptInit(h, &cbc, aes) : C_DecryptInit(h, &cbc, aes));
        uint8_t out[64], *in = const_cast<uint8_t *>(data.data());
        CK_ULONG outLen = sizeof(out);
        ASSERT_EQ(CKR_OK, encrypt ? C_EncryptUpdate(h, in, 32, out, &outLen)
                                  : C_DecryptUpdate(h, in, 32, out, &outLen));
        // Decryption gives out both blocks at once as well. CBC without padding has no reason to
        // hold back the last block.
        EXPECT_EQ(32u, outLen);
        // A value that cannot be the answer, so the 0 below must come from the query itself.
        outLen = 99;
        EXPECT_EQ(CKR_OK,
                  encrypt ? C_EncryptFinal(h, nullptr, &outLen) : C_DecryptFinal(h, nullptr, &outLen));
        EXPECT_EQ(0u, outLen);
        // A real buffer makes this the completing call, although it also gives 0 bytes. The
        // difference between query and completion lies in the pointer and not in the length.
        outLen = sizeof(out);
        EXPECT_EQ(CKR_OK, encrypt ? C_EncryptFinal(h, out, &outLen) : C_DecryptFinal(h, out, &outLen));
        EXPECT_EQ(0u, outLen);
        // Shows that the real final ended the operation, where the query before it did not.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
                  encrypt ? C_EncryptFinal(h, out, &outLen) : C_DecryptFinal(h, out, &outLen));
    }
}

// C_VerifyRecover with an RSA public key on the host: an OpenSSL SHA-256
// signature gives back its DigestInfo (CKM_RSA_PKCS) or its whole block
// (CKM_RSA_X_509); a changed byte makes the PKCS#1 block invalid.
TEST_F(OperationTest, VerifyRecoverWithAnRsaPublicKey)
{
    EVP_PKEY *rsa = EVP_RSA_gen(2048);
    ASSERT_NE(nullptr, rsa);
    CK_OBJECT_HANDLE pub = RsaPublicKey(rsa);
    const Buffer message = Bytes(100, 9);
    // The hex prefix is 19 bytes long, and with the 32 bytes of the digest appended below info has
    // 51.
    Buffer signature(256), info = FromHex("3031300d060960864801650304020105000420");
    size_t sigLen = signature.size();
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // Signs with OpenSSL's default RSA padding, PKCS#1 v1.5, which is what produces the block
    // built below.
    ASSERT_EQ(1, EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, rsa));
    ASSERT_EQ(1, EVP_DigestSign(md, signature.data(), &sigLen, message.data(), message.size()));
    EVP_MD_CTX_free(md);
    Buffer digest(32);
    unsigned n = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_sha256(), nullptr);
    info.insert(info.end(), digest.begin(), digest.end());
    // The whole block: 00 01, FF filler, 00, the DigestInfo.
    Buffer block = {0, 1};
    // 256 - 3 - 51 gives 202 filler bytes, and 2 + 202 + 1 + 51 makes the full 256 of a 2048-bit
    // key.
    block.insert(block.end(), 256 - 3 - info.size(), 0xFF);
    block.push_back(0);
    block.insert(block.end(), info.begin(), info.end());
    Buffer changed = signature;
    // The length stays at 256, so the signature is not refused for its size but for what comes out
    // of it.
    changed[10] ^= 1;
    struct Case {
        const char *what;
        CK_MECHANISM_TYPE mechanism;
        // A reference, so signature and changed have to outlive the table.
        const Buffer &signature;
        CK_RV rv;
        Buffer recovered;
    };
    // The first two rows recover from the same signature and differ in how much is removed:
    // CKM_RSA_PKCS checks and strips the padding, CKM_RSA_X_509 gives back the block as it is.
    const Case cases[] = {
        {"PKCS#1", CKM_RSA_PKCS, signature, CKR_OK, info},
        {"raw", CKM_RSA_X_509, signature, CKR_OK, block},
        {"PKCS#1, one byte changed", CKM_RSA_PKCS, changed, CKR_SIGNATURE_INVALID, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CK_MECHANISM m = {c.mechanism, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_VerifyRecoverInit(h, &m, pub));
        Buffer out;
        // Out returns the first failing code of its two calls, so the changed signature may be
        // refused at the length query or at the real call. The result stays empty either way.
        EXPECT_EQ(c.rv, Out(&out, [&](uint8_t *b, CK_ULONG *l) {
                      return C_VerifyRecover(h, const_cast<uint8_t *>(c.signature.data()), 256, b, l);
                  }));
        EXPECT_EQ(c.recovered, out);
    }
    EVP_PKEY_free(rsa);
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotVerifySignHash).empty()) << "on the host";
}

TEST_F(OperationTest, RandomNumbers)
{
    uint8_t random[16];
    EXPECT_EQ(CKR_OK, C_GenerateRandom(h, random, 0));
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotGenRand).empty())
        << "an empty request does not reach the token";
    EXPECT_EQ(CKR_OK, C_GenerateRandom(h, random, sizeof(random)));
    auto calls = recslot::CallsOf(recslot::kSlotGenRand);
    // Has to be an ASSERT, because the next line reads the first element.
    ASSERT_EQ(1u, calls.size());
    // The recorded argument is the requested length, so the whole buffer was asked for in one
    // call.
    EXPECT_EQ(16u, calls[0].args[2]);
    ExpectLocksBalanced();
}

} // namespace
