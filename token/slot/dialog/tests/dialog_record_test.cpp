// The request record on the wire: the header the builders write, the payload
// protection checked against OpenSSL, the seed and authentication blob of each
// exchange, and replies that must not be deciphered or copied.
#include "dialog_fixture.h"
#include "ui_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using dlg::Answer;
using dlgtest::DialogTest;

// Encrypts without padding, so length has to be a multiple of the 8-byte DES block. On failure the
// result is an empty vector, which callers can notice by its size.
std::vector<uint8_t> OpenSslEde3Ecb(const uint8_t key[24], const uint8_t *in, size_t length)
{
    std::vector<uint8_t> out(length + 8);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    // The chain stops at the first failing call, and the final step runs only after the update has
    // set n, the offset it writes at.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n, in, static_cast<int>(length)) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(n + tail) : 0);
    return out;
}

// Stretches a 16-byte seed to the 24 bytes that three-key DES takes. A failed derivation marks the
// test as failed, but the buffer is still returned.
std::vector<uint8_t> KeyOf(const uint8_t seed[16])
{
    std::vector<uint8_t> key(24);
    int32_t length = 24;
    EXPECT_EQ(1, SafeCommunication::TripleDes168GenKey(seed, 16, key.data(), &length));
    return key;
}

// Clearing the whole record first lets the tests compare records with memcmp. The payload pattern
// runs 1, 8, 15 and so on modulo 256, so neighbouring 8-byte blocks differ; a seedByte of 0x31
// gives the seed 0x31, 0x32, 0x33 onwards.
void FillRecord(tagBlkUiParam *record, uint8_t seedByte)
{
    memset(record, 0, sizeof *record);
    for (uint32_t i = 0; i < UI_PAYLOAD_SIZE; ++i)
        record->payload.raw[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint32_t i = 0; i < UI_SEED_SIZE; ++i)
        record->seed[i] = static_cast<uint8_t>(seedByte + i);
}

TEST(DialogRecord, PayloadProtectionIsThreeKeyTripleDesEcbUnderTheSeedKey)
{
    tagBlkUiParam record;
    FillRecord(&record, 0x31);
    const tagBlkUiParam plain = record;
    std::vector<uint8_t> expected =
        OpenSslEde3Ecb(KeyOf(record.seed).data(), plain.payload.raw, UI_PAYLOAD_SIZE);
    // Stops here if OpenSSL failed, since the memcmp below would otherwise read past an empty
    // vector.
    ASSERT_EQ(UI_PAYLOAD_SIZE, expected.size());

    ASSERT_EQ(KV_OK, UiPayloadEncipher(&record));
    EXPECT_EQ(1u, record.enciphered);
    EXPECT_EQ(0, memcmp(expected.data(), record.payload.raw, UI_PAYLOAD_SIZE));
    // Nothing outside the payload changes but the flag.
    EXPECT_EQ(0, memcmp(&plain, &record, offsetof(tagBlkUiParam, enciphered)));
    // The two comparisons skip everything from enciphered up to reserved3. The changed payload has
    // to lie in that gap for both to match.
    EXPECT_EQ(0,
              memcmp(plain.reserved3, record.reserved3, UI_RECORD_SIZE - offsetof(tagBlkUiParam, reserved3)));

    ASSERT_EQ(KV_OK, UiPayloadDecipher(&record));
    EXPECT_EQ(0u, record.enciphered);
    EXPECT_EQ(0, memcmp(&plain, &record, sizeof record));
}

TEST(DialogRecord, HeaderMarksSecureInputOnlyForKindsThatTakeSecrets)
{
    // Flag 7 is tried as well as 1 because any nonzero permission must come out as exactly 1. Kind
    // 5 with flag 7 gives 1, kind 3 with flag 7 gives 0, and flag 0 gives 0 for every kind.
    const uint32_t secretKinds[] = {1, 2, 5, 6, 7, 8, 12};
    for (uint32_t allowed : {0u, 1u, 7u}) {
        for (uint32_t kind = UI_KIND_FIRST; kind <= UI_KIND_LAST; ++kind) {
            SCOPED_TRACE(testing::Message() << "flag " << allowed << " kind " << kind);
            BlkUiRequestCtxTag ctx = {};
            ctx.secureInput = allowed;
            ctx.async = kind % 2;
            tagBlkUiParam record = {};
            ASSERT_EQ(0u, UiDlgBuildHeader(kind, &ctx, &record));
            const bool secret =
                std::find(std::begin(secretKinds), std::end(secretKinds), kind) != std::end(secretKinds);
            EXPECT_EQ(allowed != 0 && secret ? 1u : 0u, record.secureInput);
            EXPECT_EQ(UI_REQ_KIND_BASE + kind, record.type);
            EXPECT_EQ(kind % 2, record.async);
            EXPECT_EQ(dlgtest::Tid(), record.sessionKey);
            EXPECT_EQ(dlgtest::Tid(), record.threadId);
        }
    }
    BlkUiRequestCtxTag ctx = {};
    tagBlkUiParam record = {};
    // Kind 3 takes no secret and the context does not allow secure input, so the builder has no
    // reason to set the mark itself. It may add the mark but must not clear it.
    record.secureInput = 1;
    EXPECT_EQ(0u, UiDlgBuildHeader(3, &ctx, &record));
    EXPECT_EQ(1u, record.secureInput) << "an existing mark stays";
    EXPECT_EQ(KV_ERR_UI_EXCHANGE, UiDlgBuildHeader(0, &ctx, &record));
    EXPECT_EQ(KV_ERR_UI_EXCHANGE, UiDlgBuildHeader(13, &ctx, &record));
}

TEST(DialogRecord, BeforeTheBridgeStartsOpenSucceedsUntouchedAndEverythingElseFails)
{
    tagBlkUiParam record;
    FillRecord(&record, 0x41);
    const tagBlkUiParam before = record;
    EXPECT_EQ(1u, UiOpen(&record));
    EXPECT_EQ(0, memcmp(&before, &record, sizeof record));
    EXPECT_EQ(0u, UiOpen(nullptr));
    EXPECT_EQ(0u, UiRequest(&record));
    EXPECT_EQ(0u, UiQueryStatus(&record, 200));
    EXPECT_EQ(0u, UiUpdate(&record));
    EXPECT_EQ(0u, UiTerminate(&record));
    uint32_t out = 0;
    // Each call leaves out one required pointer: the record, the callback, then the result. The
    // third argument is null in all three, so these lines say nothing about it.
    EXPECT_EQ(KV_ERR_UI_PARAM, UiRunCallback(nullptr, UiDlgWaitLoop, nullptr, &out));
    EXPECT_EQ(KV_ERR_UI_PARAM, UiRunCallback(&record, nullptr, nullptr, &out));
    EXPECT_EQ(KV_ERR_UI_PARAM, UiRunCallback(&record, UiDlgWaitLoop, nullptr, nullptr));
    BlkUiPinAnswerTag pin = {};
    BlkUiRequestCtxTag ctx = {};
    EXPECT_EQ(KV_ERR_UI_EXCHANGE, UiDlgVerifyPin(&ctx, 1, 0, &pin));
}

TEST(DialogRecord, TheClientTakesMainSessionNamesOfUpTo128Characters)
{
    CUIManagementClient client;
    EXPECT_TRUE(client.Setup(std::string(128, 'A').c_str(), nullptr));
    EXPECT_FALSE(client.Setup(std::string(129, 'A').c_str(), nullptr));
    EXPECT_FALSE(client.Setup(nullptr, nullptr));
    tagBlkUiParam record = {};
    // The first Setup was accepted, so a later refusal must also leave the client unusable.
    EXPECT_FALSE(client.Request(&record)) << "a refused name leaves the client not ready";
    EXPECT_FALSE(client.Open(&record));
}

class ExchangeTest : public DialogTest {
protected:
    // Despite the name, this returns the request at position count, starting from 1, and not the
    // newest. It waits because the line may not be logged yet when the call under test returns. If
    // too few arrive in time, the result is a default line.
    dlg::ControlLine LastRequest(size_t count)
    {
        control_->WaitFor(
            [&](const std::vector<dlg::ControlLine> &log) {
                size_t n = 0;
                for (auto &l : log)
                    n += l.word == "req";
                return n >= count;
            },
            dlgtest::kReadyMs);
        auto all = Requests();
        return all.size() >= count ? all[count - 1] : dlg::ControlLine();
    }
    // A synchronous verify-PIN record with the test's payload pattern.
    tagBlkUiParam Record(uint8_t seedByte)
    {
        tagBlkUiParam record;
        // The fill must come before the header, because it zeroes the whole record.
        FillRecord(&record, seedByte);
        BlkUiRequestCtxTag ctx = {};
        EXPECT_EQ(0u, UiDlgBuildHeader(1, &ctx, &record));
        return record;
    }
};

TEST_F(ExchangeTest, AFixedSeedIsSentUnchangedAndTheWireCarriesTheOpenSslCiphertext)
{
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "42"));
    tagBlkUiParam record = Record(0x51);
    // UiRequest writes the reply into the same record, so the seed and payload as sent must be
    // saved first.
    const tagBlkUiParam plain = record;
    ASSERT_EQ(1u, UiRequest(&record));
    dlg::ControlLine sent = LastRequest(1);
    EXPECT_EQ(dlg::ToHex(plain.seed, 16), sent.Text("seed"));
    std::vector<uint8_t> expected =
        OpenSslEde3Ecb(KeyOf(plain.seed).data(), plain.payload.raw, UI_PAYLOAD_SIZE);
    EXPECT_EQ(dlg::ToHex(expected.data(), expected.size()), sent.Text("raw"));
    std::vector<uint8_t> blob;
    ASSERT_TRUE(dlg::FromHex(sent.Text("auth"), &blob));
    EXPECT_TRUE(SafeCommunication::VerifyAuthenticationParam(blob.data(), static_cast<int32_t>(blob.size())));

    // The reply came back enciphered and was deciphered under the same seed.
    EXPECT_EQ(1u, sent.Number("replyenc"));
    EXPECT_EQ(0u, record.enciphered);
    EXPECT_EQ(UI_STATUS_DONE, record.status);
    EXPECT_EQ(0, memcmp(plain.seed, record.seed, 16));
    EXPECT_STREQ("42", record.payload.verify.pin.text);
    // The short PIN answer leaves the bytes from 100 on alone, so the request's pattern must come
    // back there. Deciphering under a wrong key would scramble it.
    EXPECT_EQ(0, memcmp(plain.payload.raw + 100, record.payload.raw + 100, UI_PAYLOAD_SIZE - 100));
}

TEST_F(ExchangeTest, AnAllZeroSeedIsReplacedByAFreshOneForEveryRecord)
{
    Script(Answer(1, UI_STATUS_DONE).Times(2));
    std::string seeds[2];
    for (int i = 0; i < 2; ++i) {
        tagBlkUiParam record = Record(0);
        // Record(0) yields the seed 0, 1, 2 up to 15, which is not all zero, so it has to be
        // cleared explicitly.
        memset(record.seed, 0, 16);
        ASSERT_EQ(1u, UiRequest(&record));
        seeds[i] = LastRequest(i + 1).Text("seed");
        EXPECT_EQ(dlg::ToHex(record.seed, 16), seeds[i]) << "the reply carries the seed sent";
    }
    // Sixteen bytes print as 32 hex digits. A missing request line would pass this check, but the
    // comparison with record.seed in the loop catches it.
    EXPECT_NE(std::string(32, '0'), seeds[0]);
    EXPECT_NE(std::string(32, '0'), seeds[1]);
    EXPECT_NE(seeds[0], seeds[1]);
}

TEST_F(ExchangeTest, RepliesInClearAreNotDecipheredAndStatusZeroLeavesTheRecordAsBuilt)
{
    // An asynchronous start that fails is answered in clear.
    Script(Answer(1, UI_STATUS_DONE).FailStart());
    tagBlkUiParam record = Record(0x61);
    record.async = 1;
    ASSERT_EQ(1u, UiOpen(&record));
    EXPECT_EQ(UI_STATUS_OPENED, record.status);
    tagBlkUiParam sent = record;
    ASSERT_EQ(1u, UiRequest(&record));
    // The call returns 1 although the start failed: the return value reports that a reply was
    // taken, and the status carries the outcome.
    EXPECT_EQ(UI_STATUS_FAILED, record.status);
    EXPECT_EQ(0u, LastRequest(1).Number("replyenc"));
    EXPECT_EQ(0u, record.enciphered);
    // The payload was never enciphered on the way back, so running the decipher step on it would
    // have garbled this pattern.
    EXPECT_EQ(0, memcmp(sent.payload.raw, record.payload.raw, UI_PAYLOAD_SIZE));

    // A synchronous answer sent in clear is read as it is.
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "8642").Plain());
    BlkUiRequestCtxTag ctx = {};
    BlkUiPinAnswerTag pin = {};
    EXPECT_EQ(0u, UiDlgVerifyPin(&ctx, 1, 0, &pin));
    EXPECT_STREQ("8642", pin.text);

    Script(Answer(1, UI_STATUS_NONE).Pin(320, "1"));
    record = Record(0x71);
    const tagBlkUiParam built = record;
    EXPECT_EQ(0u, UiRequest(&record));
    // The whole record is compared, so the scripted PIN must not be copied in, and the payload,
    // seed and enciphered flag must read as they did before the call.
    EXPECT_EQ(0, memcmp(&built, &record, sizeof record));
}

} // namespace
