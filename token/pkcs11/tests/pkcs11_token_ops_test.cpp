// The RSA and SM2 families and the vendor cipher at the Slot boundary: the
// family entries run on a token key record over the recording Slot table,
// which shows the hash ids, hash values and session-key calls the token
// gets.
#include "p11_keys.h"

#include <string.h>

#include <map>

namespace {

using p11test::Bytes;
using p11test::FromHex;
using p11test::ProviderTest;
using Buffer = std::vector<uint8_t>;

// A private key as the token store hands it out.
P11Object *TokenKey(CK_KEY_TYPE type, CK_ULONG modulusLen)
{
    // The caller owns the object. The fixture frees the one stored in its key member in TearDown,
    // so a test that replaces that member has to free the old object first.
    P11Object *key = object_new();
    attr_put_ulong(key, CKA_CLASS, CKO_PRIVATE_KEY);
    attr_put_ulong(key, CKA_KEY_TYPE, type);
    attr_put_bool(key, CKA_TOKEN, true);
    attr_put_bool(key, CKA_SIGN, true);
    if (modulusLen) {
        // Seed 0x80 makes the first modulus byte non-zero, so 128 bytes here stand for a full
        // 1024-bit modulus. A length of 0, as the SM2 tests pass, leaves CKA_MODULUS out.
        Buffer modulus = Bytes(modulusLen, 0x80);
        attr_put_value(key, CKA_MODULUS, modulus.data(), modulus.size());
    }
    return key;
}

// Base for the tests below. SetUp installs Slot hooks that log what the provider sends: hash ids
// go to hashIds and hash values to values, in call order. Tests call the g_p11 tables directly
// with a hand-filled stage instead of going through the C_ functions, then compare the logs. The
// hooks capture this, so they must not be called once the fixture object is gone.
class TokenOpsTest : public ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        h = Open(1);
        // The handle 0x55 given out here is what the signing test later looks for in the third
        // argument of the sign call, which ties the signature to this hash object.
        recslot::OnSlotHashInit([this](uint32_t, uint32_t alg, uint32_t *hash) {
            hashIds.push_back(alg);
            *hash = 0x55;
            return KvResult(0);
        });
        // The hook gets no length, so it works it out from the id logged by the last hash init. A
        // value set before any init would call back() on an empty vector, and an id missing from
        // the switch logs an empty value.
        recslot::OnSlotHashSetValue([this](uint32_t, const void *value) {
            const uint8_t *v = static_cast<const uint8_t *>(value);
            uint32_t length = 0;
            switch (hashIds.back()) {
            case 0x80000002:
                length = 20;
                break;
            case 0x80000003:
            case 0x80000006:
                length = 32;
                break;
            case 0x80000007:
                length = 36;
                break;
            case 0x800000FF:
                // This id carries its own length: a 4-byte count in host order, then that many
                // bytes. A count of 128 therefore logs 132 bytes, prefix included.
                memcpy(&length, v, 4);
                length += 4;
                break;
            }
            values.emplace_back(v, v + length);
            return KvResult(0);
        });
        // Container handle 7 and key spec 2 are arbitrary but distinct, so the sign call's first
        // two arguments show whether they were passed on in the right order.
        recslot::OnSlotObjectGetCntHandle([](uint32_t, uint32_t, uint32_t *cnt, uint32_t *spec) {
            *cnt = 7;
            *spec = 2;
            return KvResult(0);
        });
    }
    void TearDown() override
    {
        // The key stays null in a test that fails before creating one. It is freed before the base
        // class finalizes the provider and resets the recording table.
        if (key)
            attr_list_free(key);
        ProviderTest::TearDown();
    }
    // Runs one signature on a context of its own and ends that context whether or not the signing
    // worked, so no state reaches the next call. The signature lands in the shared buffer, and
    // outLen must hold the room on entry.
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, const Buffer &data, CK_ULONG *outLen)
    {
        P11SignContext context = {};
        context.key = 0x03000005;
        P11Stage stage = {};
        stage.slot = 1;
        stage.kind = P11_OP_SIGN;
        stage.sign = &context;
        stage.key = key;
        stage.mechanism = mechanism;
        stage.in = data.data();
        stage.inLen = data.size();
        stage.out = signature;
        stage.outLen = outLen;
        CK_RV rv = g_p11RsaOps.sign(&stage);
        p11_op_end(&context, P11_OP_SIGN);
        return rv;
    }
    CK_SESSION_HANDLE h = 0;
    P11Object *key = nullptr;
    std::vector<uint32_t> hashIds;
    std::vector<Buffer> values;
    // 512 bytes exceed the largest signature made here, 128 bytes for RSA and 72 for SM2, so the
    // short-buffer cases come from outLen alone and not from the real size.
    uint8_t signature[512];
};

TEST_F(TokenOpsTest, WhatTheTokenSigns)
{
    key = TokenKey(CKK_RSA, 128);
    // The DER prefix is 15 bytes and its last byte, 0x14, announces the 20 digest bytes that
    // follow: 35 in all.
    Buffer sha1Info = FromHex("3021300906052b0e03021a05000414");
    Buffer digest20 = Bytes(20, 1);
    sha1Info.insert(sha1Info.end(), digest20.begin(), digest20.end());
    Buffer sha256Info = FromHex("3031300d060960864801650304020105000420");
    Buffer digest32 = Bytes(32, 2);
    sha256Info.insert(sha256Info.end(), digest32.begin(), digest32.end());
    // A full PKCS#1 type 1 block, built by hand. The DigestInfo is 19 + 32 = 51 bytes and starts
    // at offset 77, the zero separator sits at 76, and 0xFF fills offsets 2 to 75.
    Buffer paddedSha256(128, 0xFF);
    paddedSha256[0] = 0;
    paddedSha256[1] = 1;
    paddedSha256[128 - sha256Info.size() - 1] = 0;
    memcpy(paddedSha256.data() + 128 - sha256Info.size(), sha256Info.data(), sha256Info.size());
    Buffer ten = Bytes(10, 3);
    // The expected value for data with no known hash form: the count 128, then the padded block.
    // Ten data bytes start at block offset 118, after the separator at 117, so 115 filler bytes
    // remain between the 00 01 header and the separator.
    Buffer rawRecord(4 + 128, 0xFF);
    uint32_t k = 128;
    memcpy(rawRecord.data(), &k, 4);
    rawRecord[4] = 0;
    rawRecord[5] = 1;
    rawRecord[4 + 128 - 11] = 0;
    memcpy(rawRecord.data() + 4 + 118, ten.data(), 10);

    struct Case {
        const char *what;
        CK_MECHANISM_TYPE mechanism;
        Buffer data;
        uint32_t hashId;
        Buffer value;
    };
    // Each row pairs the caller's input with the id and value the token must see. A DigestInfo is
    // reduced to its bare digest, even when it arrives already padded for CKM_RSA_X_509, while the
    // ten bytes are padded by the provider and sent as a whole block.
    const Case cases[] = {
        {"35-byte SHA-1 DigestInfo", CKM_RSA_PKCS, sha1Info, 0x80000002, digest20},
        {"36 bytes", CKM_RSA_PKCS, Bytes(36, 4), 0x80000007, Bytes(36, 4)},
        {"10 bytes", CKM_RSA_PKCS, ten, 0x800000FF, rawRecord},
        {"padded SHA-256 DigestInfo", CKM_RSA_X_509, paddedSha256, 0x80000003, digest32},
    };
    for (const Case &c : cases) {
        // The logs are emptied for each row, so the counts below belong to one signature. The
        // ASSERT checks on size stop the test before an index into an empty log.
        hashIds.clear();
        values.clear();
        recslot::ClearCalls();
        CK_ULONG outLen = sizeof(signature);
        EXPECT_EQ(CKR_OK, Sign(c.mechanism, c.data, &outLen)) << c.what;
        ASSERT_EQ(1u, hashIds.size()) << c.what;
        EXPECT_EQ(c.hashId, hashIds[0]) << c.what;
        ASSERT_EQ(1u, values.size()) << c.what;
        EXPECT_EQ(c.value, values[0]) << c.what;
        auto signs = recslot::CallsOf(recslot::kSlotCntSignHash);
        ASSERT_EQ(2u, signs.size()) << c.what << ": length query, then the signature";
        EXPECT_EQ(7u, signs[1].args[0]);
        EXPECT_EQ(2u, signs[1].args[1]);
        EXPECT_EQ(0x55u, signs[1].args[2]);
        EXPECT_EQ(1u, recslot::CallsOf(recslot::kSlotHashRelease).size()) << c.what;
    }

    // MD2 passes init but fails at the first sign, before the token signs.
    hashIds.clear();
    recslot::ClearCalls();
    CK_ULONG outLen = sizeof(signature);
    EXPECT_EQ(CKR_MECHANISM_INVALID, Sign(CKM_MD2_RSA_PKCS, ten, &outLen));
    // The refusal alone would not show when it happened; the empty log proves that no sign command
    // was sent.
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotCntSignHash).empty());
    // Lengths: a null output gives k, k - 1 bytes are too small, k - 10
    // bytes of data do not fit a PKCS#1 block.
    outLen = 0;
    // The direct calls from here on share one stage and one context, and each step changes only
    // the fields it is about. The output pointer starts out null, which makes the first call a
    // length query.
    P11SignContext context = {};
    P11Stage stage = {};
    stage.slot = 1;
    stage.sign = &context;
    stage.key = key;
    stage.mechanism = CKM_RSA_PKCS;
    stage.in = ten.data();
    stage.inLen = ten.size();
    stage.outLen = &outLen;
    EXPECT_EQ(CKR_OK, g_p11RsaOps.sign(&stage));
    EXPECT_EQ(128u, outLen);
    stage.out = signature;
    // The needed length is written back along with the error, so a caller can retry with the right
    // size. Resetting outLen before each call matters because the previous one overwrote it.
    outLen = 127;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, g_p11RsaOps.sign(&stage));
    EXPECT_EQ(128u, outLen);
    // PKCS#1 padding costs at least 11 bytes: 00 01, eight filler bytes and the 00 separator. With
    // k = 128 the limit is 117, so 118 is the first length that fails.
    Buffer tooLong = Bytes(118, 1);
    stage.in = tooLong.data();
    stage.inLen = tooLong.size();
    outLen = sizeof(signature);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, g_p11RsaOps.sign(&stage));
    // Raw data longer than the token signs: refused before any command, for
    // its length (no vendor code).
    stage.in = ten.data();
    stage.inLen = ten.size();
    // The recording table answers the sign call with this code, and the provider has to turn it
    // into the standard length error. The result is set back to 0 afterwards so that the next
    // check does not inherit it.
    recslot::SetResult(recslot::kSlotCntSignHash, 0xE0602000u);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, g_p11RsaOps.sign(&stage));
    recslot::SetResult(recslot::kSlotCntSignHash, 0);
    // A key that is not a token object never signs.
    attr_put_bool(key, CKA_TOKEN, false);
    stage.in = ten.data();
    stage.inLen = ten.size();
    EXPECT_EQ(CKR_GENERAL_ERROR, g_p11RsaOps.sign(&stage));
    // A key without CKA_MODULUS takes its length from CKA_MODULUS_BITS.
    P11Object *bitsOnly = object_new();
    // 2048 bits divided by 8 gives the 256 bytes expected. This object is not the fixture's key,
    // so it is freed here.
    attr_put_ulong(bitsOnly, CKA_MODULUS_BITS, 2048);
    EXPECT_EQ(256u, p11_rsa_modulus_length(bitsOnly));
    attr_list_free(bitsOnly);
    p11_op_end(&context, P11_OP_SIGN);
}

// Covers the order of the SM2 checks, the conversion from raw to DER and the hash id used. The
// first stage is wrong twice, with 71 bytes of room and a 31-byte digest, and the room is reported
// first. That call raises outLen to 72, so the same stage then gets as far as the digest check.
TEST_F(TokenOpsTest, Sm2SignatureCodes)
{
    key = TokenKey(g_p11Vendor.CKK_SM2, 0);
    P11SignContext context = {};
    context.key = 0x03000005;
    Buffer digest = Bytes(31, 1);
    // One below the largest DER signature: 2 header bytes plus two integers of 2 + 33 bytes each
    // make 72.
    CK_ULONG outLen = 71;
    P11Stage stage = {};
    stage.slot = 1;
    stage.sign = &context;
    stage.key = key;
    stage.mechanism = g_p11Vendor.CKM_SM2_SIGN;
    stage.in = digest.data();
    stage.inLen = digest.size();
    stage.out = signature;
    stage.outLen = &outLen;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, g_p11Sm2Ops.sign(&stage));
    EXPECT_EQ(72u, outLen);
    EXPECT_EQ(CKR_DATA_INVALID, g_p11Sm2Ops.sign(&stage)) << "31 bytes";
    EXPECT_EQ(CKR_MECHANISM_INVALID, g_p11Sm2Ops.signRecover(&stage));
    // The token's raw r || s comes back DER-encoded.
    recslot::OnSlotCntSignHash([](uint32_t, uint32_t, uint32_t, void *sig, uint32_t *len) {
        if (sig)
            memset(sig, 0x81, 64); // both halves need a leading zero
        *len = 64;
        return KvResult(0);
    });
    // The extra byte makes the digest 32 long. Appending can move the vector's storage, so
    // stage.in has to be taken again.
    digest.push_back(0);
    stage.inLen = digest.size();
    stage.in = digest.data();
    EXPECT_EQ(CKR_OK, g_p11Sm2Ops.sign(&stage));
    EXPECT_EQ(72u, outLen);
    EXPECT_EQ(0x30, signature[0]);
    EXPECT_EQ(0x80000006u, hashIds.back());
    p11_op_end(&context, P11_OP_SIGN);
}

// Encrypts two blocks and follows the session key from import through init, update and final to
// its destruction, then repeats the call with a failing init. The hooks store copies of the
// structures they are handed, so the fields can be checked after the provider has returned.
TEST_F(TokenOpsTest, VendorCipherRunsAsOneSessionKeyPerCall)
{
    key = object_new();
    attr_put_ulong(key, CKA_CLASS, CKO_SECRET_KEY);
    attr_put_ulong(key, CKA_KEY_TYPE, g_p11Vendor.CKK_VC16);
    Buffer value = Bytes(16, 9), iv = Bytes(16, 0x70);
    attr_put_value(key, CKA_VALUE, value.data(), value.size());
    std::vector<BlkSKeyParamTag> descriptions;
    std::vector<BlkSKeyOpParamTag> params;
    std::vector<uint32_t> finalRoom;
    recslot::OnSlotSKeyImport(
        [&](uint32_t, const BlkSKeyParamTag *p, const void *, uint32_t len, uint64_t *k) {
            descriptions.push_back(*p);
            EXPECT_EQ(16u, len);
            *k = 0x1234;
            return KvResult(0);
        });
    recslot::OnSlotSKeyOperationInit([&](uint64_t, const BlkSKeyOpParamTag *p, void *) {
        params.push_back(*p);
        return KvResult(0);
    });
    // Only 16 of the 32 bytes are reported here and the other 16 by the final, so the total of 32
    // shows that the provider adds the two lengths up.
    recslot::OnSlotSKeyOperationUpdate([](uint64_t, const void *, uint32_t, void *, uint32_t *outLen) {
        *outLen = 16; // holds the last block back for the final
        return KvResult(0);
    });
    recslot::OnSlotSKeyOperationFinal([&](uint64_t, void *, uint32_t *outLen) {
        // The incoming value must be saved before it is overwritten, since it is the room offered:
        // 32 bytes of output less the 16 used by the update leaves 16.
        finalRoom.push_back(*outLen);
        *outLen = 16;
        return KvResult(0);
    });
    P11CipherContext context = {};
    context.mechanism = g_p11Vendor.CKM_VC16_CBC;
    context.param = iv.data();
    context.paramLen = iv.size();
    Buffer in = Bytes(32, 1), out(32);
    CK_ULONG outLen = out.size();
    P11Stage stage = {};
    stage.slot = 1;
    stage.kind = P11_OP_ENCRYPT;
    stage.cipher = &context;
    stage.key = key;
    stage.mechanism = context.mechanism;
    stage.in = in.data();
    stage.inLen = in.size();
    stage.out = out.data();
    stage.outLen = &outLen;
    ASSERT_EQ(CKR_OK, g_p11BlockCipherOps.encrypt(&stage));
    EXPECT_EQ(32u, outLen);
    ASSERT_EQ(1u, descriptions.size());
    const BlkSKeyParamTag &d = descriptions[0];
    EXPECT_EQ(1u, d.u4Reserved);
    EXPECT_EQ(256u, d.u4Size);
    EXPECT_EQ(1u, d.u4Kind);
    EXPECT_EQ(0u, d.u4KeySpec);
    EXPECT_EQ(0x100u, d.u4Alg);
    EXPECT_EQ(1u, d.u4Mode);
    ASSERT_EQ(1u, params.size());
    EXPECT_EQ(0x100u, params[0].u4Alg);
    EXPECT_EQ(1u, params[0].u4Direction);
    EXPECT_EQ(1u, params[0].u4Mode);
    EXPECT_EQ(16u, params[0].u4IvLen);
    EXPECT_EQ(0, memcmp(iv.data(), params[0].au1Iv, 16));
    ASSERT_EQ(1u, finalRoom.size());
    EXPECT_EQ(16u, finalRoom[0]) << "the final gets the room the update left";
    EXPECT_EQ(1u, recslot::CallsOf(recslot::kSlotSKeyDestroy).size());

    // A refused operation still destroys the session key.
    recslot::SetResult(recslot::kSlotSKeyOperationInit, 0xE0600002u);
    // The hook is taken off so that its fixed success cannot answer in place of the scripted
    // failure.
    recslot::OnSlotSKeyOperationInit(nullptr);
    outLen = out.size();
    EXPECT_EQ(CK_RV(0xE0600002u), g_p11BlockCipherOps.encrypt(&stage));
    // The call log was not cleared after the first encryption, so 2 means one destruction for each
    // of the two calls.
    EXPECT_EQ(2u, recslot::CallsOf(recslot::kSlotSKeyDestroy).size());
    EXPECT_EQ(recslot::CallsOf(recslot::kSlotLock).size(), recslot::CallsOf(recslot::kSlotUnlock).size());
    context.param = nullptr; // the test's own buffer
}

// Decryption with a token key: the token answers the raw block and the
// provider takes the PKCS#1 padding off. A bad block, or a ciphertext the
// token refuses for what it holds, is a bad ciphertext; other failures keep
// their codes; a session key is refused without reaching the token.
TEST_F(TokenOpsTest, RsaDecryptionCodes)
{
    key = TokenKey(CKK_RSA, 128);
    Buffer answer;
    KvResult status = 0;
    std::vector<uint32_t> modes;
    // The hook reads answer and status by reference, so a row changes the token's reply by
    // assigning to them. The mode is logged before the status is looked at, which makes refused
    // calls count too.
    recslot::OnSlotCntDec(
        [&](uint32_t, uint32_t, uint32_t mode, const void *, uint32_t, void *out, uint32_t *outLen) {
            modes.push_back(mode);
            if (status != 0)
                return status;
            if (out && *outLen >= answer.size())
                memcpy(out, answer.data(), answer.size());
            *outLen = uint32_t(answer.size());
            return KvResult(0);
        });
    // 00 02, the filler, 00, the message: 128 bytes in all.
    auto block = [](size_t filler, const Buffer &message, uint8_t type = 2) {
        // The block is header, filler, separator and message, forced to 128 bytes. Filler 120 with
        // a 5-byte message gives 2 + 120 + 1 + 5 = 128. Filler 126 gives 129, and the resize cuts
        // off the separator, which is how the "no separator" row is made.
        Buffer b = {0, type};
        b.insert(b.end(), filler, 0x5A);
        b.push_back(0);
        b.insert(b.end(), message.begin(), message.end());
        b.resize(128, 0x33);
        return b;
    };
    const Buffer hello = Bytes(5, 0x41), cipher = Bytes(128, 1);
    struct Case {
        const char *what;
        CK_MECHANISM_TYPE mechanism;
        Buffer answer;
        KvResult status;
        CK_ULONG inLen;
        CK_RV rv;
        Buffer plain;
    };
    // Seven filler bytes fail because PKCS#1 demands at least eight, while an empty message is
    // valid. Of the token's codes, only those ending in 6A80 and 6700 become a bad ciphertext; the
    // other two must come back unchanged.
    const Case cases[] = {
        {"a message", CKM_RSA_PKCS, block(120, hello), 0, 128, CKR_OK, hello},
        {"the empty message", CKM_RSA_PKCS, block(125, {}), 0, 128, CKR_OK, {}},
        {"seven filler bytes", CKM_RSA_PKCS, block(7, Bytes(118, 1)), 0, 128, CKR_ENCRYPTED_DATA_INVALID, {}},
        {"no separator", CKM_RSA_PKCS, block(126, {}), 0, 128, CKR_ENCRYPTED_DATA_INVALID, {}},
        {"block type 1", CKM_RSA_PKCS, block(120, hello, 1), 0, 128, CKR_ENCRYPTED_DATA_INVALID, {}},
        {"raw block", CKM_RSA_X_509, block(120, hello, 1), 0, 128, CKR_OK, block(120, hello, 1)},
        {"card: wrong data", CKM_RSA_PKCS, {}, 0xE0616A80u, 128, CKR_ENCRYPTED_DATA_INVALID, {}},
        {"card: wrong length", CKM_RSA_X_509, {}, 0xE0616700u, 128, CKR_ENCRYPTED_DATA_INVALID, {}},
        {"card: not verified", CKM_RSA_PKCS, {}, 0xE0616982u, 128, 0xE0616982u, {}},
        {"a missing hook", CKM_RSA_PKCS, {}, 0xE0600003u, 128, 0xE0600003u, {}},
        {"127 bytes", CKM_RSA_PKCS, block(120, hello), 0, 127, CKR_ENCRYPTED_DATA_LEN_RANGE, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.answer;
        status = c.status;
        modes.clear();
        P11CipherContext context = {};
        context.key = 0x03000005;
        // The room is twice the block size, so no row can fail for lack of space, and the
        // plaintext is compared only over the length reported.
        Buffer out(256, 0xEE);
        CK_ULONG outLen = out.size();
        P11Stage stage = {};
        stage.slot = 1;
        stage.kind = P11_OP_DECRYPT;
        stage.cipher = &context;
        stage.key = key;
        stage.mechanism = c.mechanism;
        stage.in = cipher.data();
        stage.inLen = c.inLen;
        stage.out = out.data();
        stage.outLen = &outLen;
        EXPECT_EQ(c.rv, g_p11RsaOps.decrypt(&stage));
        if (c.rv == CKR_OK)
            EXPECT_EQ(c.plain, Buffer(out.begin(), out.begin() + long(outLen)));
        // A single entry also rules out a separate length query to the token. The 127-byte row
        // must be turned away on its length alone.
        if (c.inLen == 128)
            EXPECT_EQ(std::vector<uint32_t>{0x80000001u}, modes) << "one raw decryption";
        else
            EXPECT_TRUE(modes.empty()) << "nothing sent";
    }
    // A session key has no token to decrypt with.
    attr_put_bool(key, CKA_TOKEN, false);
    modes.clear();
    P11CipherContext context = {};
    Buffer out(256);
    CK_ULONG outLen = out.size();
    P11Stage stage = {};
    stage.slot = 1;
    stage.kind = P11_OP_DECRYPT;
    stage.cipher = &context;
    stage.key = key;
    stage.mechanism = CKM_RSA_PKCS;
    stage.in = cipher.data();
    stage.inLen = cipher.size();
    stage.out = out.data();
    stage.outLen = &outLen;
    EXPECT_EQ(CKR_FUNCTION_FAILED, g_p11RsaOps.decrypt(&stage));
    // The same RSA key object is used for the SM2 entry; what this checks is the refusal for a key
    // without CKA_TOKEN. The modes log was cleared above, so it covers both refusals.
    stage.mechanism = g_p11Vendor.CKM_SM2_ENCRYPT;
    EXPECT_EQ(CKR_FUNCTION_FAILED, g_p11Sm2Ops.decrypt(&stage));
    EXPECT_TRUE(modes.empty());
}

// SM2 in parts: the updates only keep what they get (a call without an
// output buffer not even that), and the final makes one final-mode call
// over the whole message or ciphertext. Lengths are told without the token.
TEST_F(TokenOpsTest, Sm2PartsMakeOneTokenCall)
{
    key = TokenKey(g_p11Vendor.CKK_SM2, 0);
    struct Sent {
        uint32_t mode;
        Buffer data;
    };
    std::vector<Sent> encrypted, decrypted;
    KvResult decryptStatus = 0;
    // The fake token adds 96 bytes to what it encrypts, and the decryption hook drops the first 96
    // again: 150 bytes become 246 and back. That subtraction is unsigned, so the hook relies on
    // the provider to keep back shorter ciphertexts.
    recslot::OnSlotCntEnc(
        [&](uint32_t, uint32_t, uint32_t mode, const void *data, uint32_t len, void *out, uint32_t *outLen) {
            const uint8_t *d = static_cast<const uint8_t *>(data);
            encrypted.push_back({mode, Buffer(d, d + len)});
            if (out)
                memset(out, 0xC1, len + 96);
            *outLen = len + 96;
            return KvResult(0);
        });
    recslot::OnSlotCntDec(
        [&](uint32_t, uint32_t, uint32_t mode, const void *data, uint32_t len, void *out, uint32_t *outLen) {
            const uint8_t *d = static_cast<const uint8_t *>(data);
            decrypted.push_back({mode, Buffer(d, d + len)});
            if (decryptStatus != 0)
                return decryptStatus;
            if (out)
                memcpy(out, d + 96, len - 96);
            *outLen = len - 96;
            return KvResult(0);
        });
    const Buffer message = Bytes(150, 3);
    for (uint32_t kind : {P11_OP_ENCRYPT, P11_OP_DECRYPT}) {
        const bool encrypt = kind == P11_OP_ENCRYPT;
        SCOPED_TRACE(encrypt ? "encryption" : "decryption");
        const Buffer input = encrypt ? message : Bytes(150 + 96, 5);
        P11CipherContext context = {};
        context.key = 0x03000005;
        context.mechanism = g_p11Vendor.CKM_SM2_ENCRYPT;
        Buffer out(512);
        CK_ULONG outLen = 0;
        P11Stage stage = {};
        stage.slot = 1;
        stage.kind = kind;
        stage.cipher = &context;
        stage.key = key;
        stage.mechanism = context.mechanism;
        stage.outLen = &outLen;
        const P11StageFn update = encrypt ? g_p11Sm2Ops.encryptUpdate : g_p11Sm2Ops.decryptUpdate;
        const P11StageFn final = encrypt ? g_p11Sm2Ops.encryptFinal : g_p11Sm2Ops.decryptFinal;
        // Parts of 100 and the rest, each after a length query.
        for (size_t at : {size_t(0), size_t(100)}) {
            // The second part is what remains after 100 bytes: 50 for the message, 146 for the
            // ciphertext. Starting outLen at 99 shows that the update really writes the 0.
            stage.in = input.data() + at;
            stage.inLen = at ? input.size() - 100 : 100;
            stage.out = nullptr;
            outLen = 99;
            EXPECT_EQ(CKR_OK, update(&stage));
            EXPECT_EQ(0u, outLen);
            stage.out = out.data();
            outLen = out.size();
            EXPECT_EQ(CKR_OK, update(&stage));
            EXPECT_EQ(0u, outLen);
        }
        // If a length query had stored its part, that part would appear twice here and the
        // comparison would fail.
        EXPECT_EQ(input, Buffer(context.sm2Carry, context.sm2Carry + context.sm2CarryLen));
        // The final's length query and a short buffer are answered here.
        const CK_ULONG expected = encrypt ? 150 + 96 : 150;
        stage.in = nullptr;
        stage.inLen = 0;
        stage.out = nullptr;
        EXPECT_EQ(CKR_OK, final(&stage));
        EXPECT_EQ(expected, outLen);
        stage.out = out.data();
        // Neither the length query nor the short buffer may use up the carried data, because the
        // third final still has to send the whole input.
        outLen = expected - 1;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, final(&stage));
        EXPECT_EQ(expected, outLen);
        EXPECT_TRUE(encrypted.empty() && decrypted.empty()) << "nothing sent before the final";
        outLen = out.size();
        EXPECT_EQ(CKR_OK, final(&stage));
        EXPECT_EQ(expected, outLen);
        const std::vector<Sent> &sent = encrypt ? encrypted : decrypted;
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(1u, sent[0].mode) << "the final flag";
        EXPECT_EQ(input, sent[0].data);
        // A successful final leaves no carried data behind in the context.
        EXPECT_EQ(nullptr, context.sm2Carry);
        encrypted.clear();
        decrypted.clear();
    }

    // What SM2 cannot take: an empty message, a ciphertext without one, and
    // a ciphertext the token refuses.
    P11CipherContext context = {};
    context.key = 0x03000005;
    context.mechanism = g_p11Vendor.CKM_SM2_ENCRYPT;
    Buffer in = Bytes(96, 1), out(512);
    CK_ULONG outLen = out.size();
    P11Stage stage = {};
    stage.slot = 1;
    stage.cipher = &context;
    stage.key = key;
    stage.mechanism = context.mechanism;
    stage.in = in.data();
    stage.out = out.data();
    stage.outLen = &outLen;
    stage.kind = P11_OP_ENCRYPT;
    // The input pointer is set but inLen is still 0 from the initializer, so it is the length that
    // gets refused.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, g_p11Sm2Ops.encrypt(&stage)) << "0 bytes";
    EXPECT_EQ(CKR_DATA_LEN_RANGE, g_p11Sm2Ops.encryptFinal(&stage)) << "nothing carried";
    stage.kind = P11_OP_DECRYPT;
    stage.inLen = in.size();
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, g_p11Sm2Ops.decrypt(&stage)) << "96 bytes";
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, g_p11Sm2Ops.decryptFinal(&stage)) << "nothing carried";
    EXPECT_TRUE(encrypted.empty() && decrypted.empty());
    // 97 bytes is the shortest ciphertext that holds a message byte, so this one does reach the
    // token, whose refusal is then translated. The single logged call shows that it is not tried
    // again.
    in.push_back(7);
    stage.in = in.data();
    stage.inLen = in.size();
    decryptStatus = 0xE0616A80u;
    EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, g_p11Sm2Ops.decrypt(&stage));
    EXPECT_EQ(1u, decrypted.size());
}

} // namespace
