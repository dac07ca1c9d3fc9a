// The hook-block entries and the shared services against a scripted card:
// known cryptograms, the confirmation wait and its dialog-wait steps, the
// driver attribute record, the device-information TLV list and the profile
// entries.
#include "type1_fake_card.h"

#include <openssl/evp.h>

namespace {

using namespace t1;

// The card form of a PIN depends on this serial as well as on the PIN. The fixture puts the serial
// in the cache, so a changed value here changes the expected cryptograms below.
const Bytes kSerial = H("2024123100000001");
const Bytes kChallenge16 = H("000102030405060708090A0B0C0D0E0F");

Bytes Pin(const char *text) { return Bytes(text, text + strlen(text)); }

class HookTest : public FakeCardTest {
public:
    void SetUp() override
    {
        FakeCardTest::SetUp();
        Cache();
        SetSerial(kSerial);
    }
    // Turns a PIN into its card form through the hook entry, which needs no card command once the
    // serial is cached. The result is the 16-byte value the tests pass on as a key to the
    // authentication, change and unblock calls.
    Bytes CardForm(const char *pin)
    {
        Bytes p = Pin(pin);
        uint8_t out[16];
        uint32_t len = sizeof(out);
        EXPECT_EQ(0u, Type1HookEncodePin(slot_, p.data(), (uint32_t)p.size(), out, &len));
        return Bytes(out, out + len);
    }
    // Gives the live product profile, not a copy. A test that changes it has to put the old
    // content back, as ProfileEntries does, or later tests see the change.
    ProductProfile *Profile()
    {
        ProductProfile *p = nullptr;
        EXPECT_EQ(0u, HookGetProductProfile(&p));
        return p;
    }
};

TEST_F(HookTest, KnownCryptograms)
{
    EXPECT_EQ("d4da3aa52f8ad5db66987e72b50296f3", Hex(CardForm("12345678")));
    EXPECT_EQ("dcb617964bd22284eccbba346f67a86c", Hex(CardForm("87654321")));
    EXPECT_EQ("267b0fdab167c1698b387c8a338fa668", Hex(CardForm("Admin1234")));
    EXPECT_TRUE(Sent().empty()); // the serial came from the cache

    // Authentication, 3DES: the challenge through entry 1, then the command.
    Bytes form = CardForm("12345678");
    // Answers are queued before the call that uses them. The challenge is the one answer that
    // matters here: the command after it, 8082000108, carries reference 1 in its last header byte
    // but one and 8 bytes of cryptogram.
    Answer(kChallenge16);
    ASSERT_EQ(0u, FatAuthSend(slot_, 1, form.data(), 16));
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ(H("0084000010"), Sent()[0]);
    EXPECT_EQ(H("8082000108f10f7ec0f108ec88"), Sent()[1]);
    EXPECT_EQ(std::vector<size_t>({0, 1}), SecureIndexes());

    // Change, entry 11 with an 8-byte challenge.
    Clear();
    Bytes next = CardForm("87654321");
    // This time the challenge asked for is 8 bytes long, and the GET CHALLENGE command ends in 08,
    // not 10. The change command then carries 0x14 = 20 bytes: a 16-byte block and 4 more.
    Answer(H("0123456789ABCDEF"));
    ASSERT_EQ(0u, FatChangeKeySend(slot_, 1, form.data(), 16, next.data(), 16));
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ(H("0084000008"), Sent()[0]);
    EXPECT_EQ(H("8024000114"
                "68bafe28ab5e06d69bae8215b937088f"
                "c3375487"),
              Sent()[1]);

    // Unblock: SO key and new-PIN block are card forms.
    Clear();
    Bytes so = CardForm("Admin1234");
    Answer(kChallenge16);
    ASSERT_EQ(0u, FatCmdUnblockPin(slot_, so.data(), next.data()));
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ(H("802C838114"
                "01e8bbcc0308f5cdbd10342e5e3b2c08"
                "a20b5069"),
              Sent()[1]);
    EXPECT_EQ(std::vector<size_t>({0, 1}), SecureIndexes());

    // Authentication, SM4 (reference 2): the data decrypt under the card
    // form to the challenge followed by 16 host bytes.
    Clear();
    Answer(kChallenge16);
    ASSERT_EQ(0u, FatAuthSend(slot_, 2, form.data(), 16));
    ASSERT_EQ(2u, Sent().size());
    // The command is 5 header bytes and 0x20 = 32 data bytes, 37 in all.
    const Bytes &cmd = Sent()[1];
    ASSERT_EQ(37u, cmd.size());
    EXPECT_EQ(H("8082000220"), Bytes(cmd.begin(), cmd.begin() + 5));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, form.data(), nullptr));
    // With padding on, EVP_DecryptUpdate would hold back the last block. The 32 bytes are two
    // whole blocks without padding, so it is switched off. Only the first 16 plain bytes are
    // compared, because the host's half is not known to the test.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    uint8_t plain[48];
    int n = 0;
    ASSERT_TRUE(EVP_DecryptUpdate(ctx, plain, &n, cmd.data() + 5, 32));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(kChallenge16, Bytes(plain, plain + 16));

    // External authentication (reference 4) and the device key (reference 4).
    Clear();
    uint8_t data[3] = {1, 2, 3};
    // Reference 4 sends the caller's bytes as they are, with no challenge before them, so two
    // calls make two commands. In the change command reference 4 appears as 08, and the old key
    // may be null with length 0.
    ASSERT_EQ(0u, FatAuthSend(slot_, 4, data, 3));
    ASSERT_EQ(0u, FatChangeKeySend(slot_, 4, nullptr, 0, data, 3));
    EXPECT_EQ(std::vector<Bytes>({H("0082000403010203"), H("8412000803010203")}), Sent());
}

TEST_F(HookTest, CryptogramFailures)
{
    Bytes form = CardForm("12345678");
    uint8_t cmd[64];
    uint32_t len = sizeof(cmd);
    // A failing challenge is passed through and nothing else is sent.
    Answer(0x6A86);
    // A card status comes back in the low half of the driver's code: 6A86 becomes 0xE0616A86. One
    // command in the list shows that the authentication itself was not tried.
    EXPECT_EQ(0xE0616A86u, FatAuthSend(slot_, 1, form.data(), 16));
    EXPECT_EQ(1u, Sent().size());
    // Entry 20 wants an 8-byte challenge.
    uint8_t c[9] = {};
    EXPECT_EQ(KV_ERR_DATA_LENGTH,
              Type1HookBuildChangeCmd(slot_, 1, form.data(), 16, form.data(), 16, cmd, &len, c, 9));
    EXPECT_EQ(KV_ERR_DATA_LENGTH,
              Type1HookBuildChangeCmd(slot_, 1, form.data(), 16, form.data(), 16, cmd, &len, nullptr, 8));
    // Without entry 3 the cryptograms cannot be built.
    hooks_.Type1HookGetChallenge = nullptr;
    Clear();
    EXPECT_EQ(KV_ERR_INVALID_DATA, FatAuthSend(slot_, 1, form.data(), 16));
    EXPECT_EQ(KV_ERR_INVALID_DATA, FatCmdUnblockPin(slot_, form.data(), form.data()));
    EXPECT_TRUE(Sent().empty());
    // A PIN longer than 64 bytes has no card form.
    Bytes longPin(65, 'a');
    // The room is set again because the failed calls above were given the same length variable. 65
    // bytes is one more than the limit.
    len = sizeof(cmd);
    EXPECT_EQ(KV_ERR_PARAM, Type1HookEncodePin(slot_, longPin.data(), 65, cmd, &len));
}

TEST_F(HookTest, ConfirmationWaitStates)
{
    // The result and the state say different things. A time-out or a cancel is a successful call
    // with its own state; a wrong PIN, 63C2, counts as done but returns the status as an error;
    // any other failure gives both the failed state and an error.
    struct Case {
        const char *what;
        uint16_t sw;
        Bytes data;
        uint32_t state;
        KvResult rc;
    } cases[] = {
        {"no answer in time", 0x90F0, {}, kT1ConfirmNoAnswer, 0},
        {"timed out", 0x6FF9, {}, kT1ConfirmTimedOut, 0},
        {"confirmed", 0x9000, H("5152"), kT1ConfirmDone, 0},
        {"cancelled", 0x6FF8, {}, kT1ConfirmCancelled, 0},
        {"wrong PIN", 0x63C2, {}, kT1ConfirmDone, 0xE06163C2u},
        {"other failure", 0x6A80, {}, kT1ConfirmFailed, 0xE0616A80u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        Answer(c.data, c.sw);
        // 99 is none of the expected states, so a call that leaves the state unset fails the
        // comparison.
        uint32_t state = 99;
        uint8_t reply[8] = {};
        uint32_t replyLen = sizeof(reply);
        EXPECT_EQ(c.rc, FatCmdWaitConfirm(slot_, &state, reply, &replyLen));
        EXPECT_EQ(c.state, state);
        // The reply is compared after a successful call. For a status without data the length must
        // then have become 0, though it went in as 8.
        if (c.rc == 0) {
            EXPECT_EQ(c.data, Bytes(reply, reply + replyLen));
        }
        ASSERT_EQ(1u, Sent().size());
        // One call sends one command, through the secure path. Repeating it while the card has no
        // answer is the caller's part.
        EXPECT_EQ(H("FFFFFFFF14050000"), Sent()[0]);
        EXPECT_TRUE(WasSecure(0));
    }
    // An answer longer than the caller's room is refused, not copied.
    Clear();
    Answer(Bytes(9, 1));
    uint8_t reply[8];
    uint32_t replyLen = sizeof(reply), state = 0;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, FatCmdWaitConfirm(slot_, &state, reply, &replyLen));
}

// Counts the calls of hook entry 25, which this function replaces in the step table test below.
int g_prepared = 0;
KvResult CountPrepare(uint32_t, tagBlkUiParam *)
{
    ++g_prepared;
    return 0;
}

TEST_F(HookTest, ConfirmationPollStepTable)
{
    // With again at 1 and result 0 the caller polls once more; with again at 0 the wait is over
    // and the result says how. 9088 and 9089 also run entry 25 once. A wrong PIN keeps its own
    // code, while 6A80 ends as cancelled.
    struct Case {
        const char *what;
        uint16_t sw;
        Bytes data;
        uint32_t again;
        uint32_t rc;
        int prepared;
    } cases[] = {
        {"no answer yet", 0x90F0, {}, 1, 0, 0},
        {"90B3 keeps waiting", 0x90B3, {}, 1, 0, 0},
        {"9088 restarts the count-down", 0x9088, {}, 1, 0, 1},
        {"9089 restarts the count-down", 0x9089, {}, 1, 0, 1},
        {"other 90xx ends the wait", 0x9012, {}, 0, 0xE0619012u, 0},
        {"confirmed with the result", 0x9000, H("AABBCC"), 0, 0, 0},
        {"wrong PIN on the token", 0x63C2, {}, 0, 0xE06163C2u, 0},
        {"time-out", 0x6FF9, {}, 0, KV_ERR_T1_TIMEOUT, 0},
        {"cancelled", 0x6FF8, {}, 0, KV_ERR_T1_CANCELLED, 0},
        {"other failure", 0x6A80, {}, 0, KV_ERR_T1_CANCELLED, 0},
    };
    hooks_.Type1HookPrepareConfirm = CountPrepare;
    // The second pass leaves entry 25 empty. The results must be the same as before, with no call
    // counted, so a missing entry does not disturb the wait.
    for (bool withEntry : {true, false}) {
        hooks_.Type1HookPrepareConfirm = withEntry ? CountPrepare : nullptr;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (withEntry ? "" : ", entry 25 empty"));
            Clear();
            g_prepared = 0;
            Answer(c.data, c.sw);
            tagBlkUiParam record = {};
            uint8_t reply[16] = {};
            uint32_t len = sizeof(reply), again = 7;
            EXPECT_EQ(c.rc, FatConfirmPollStep(slot_, &record, reply, &len, &again));
            EXPECT_EQ(c.again, again);
            EXPECT_EQ(withEntry ? c.prepared : 0, g_prepared);
            if (c.sw == 0x9000) {
                EXPECT_EQ(c.data, Bytes(reply, reply + len));
            }
        }
    }
}

TEST_F(HookTest, SigningPollAndCancel)
{
    tagBlkUiParam record = {};
    // The count-down travels in P2 of the poll command: 30 seconds is the 1E expected in 80 38 02
    // 1E 00.
    record.payload.confirm.countdownSeconds = 30;
    // The finished case needs two answers and two commands: the poll answers 9000 without data,
    // and 80 38 03 00 00 then fetches the signature. Unlike the confirmation step, 6A80 keeps its
    // own code here.
    struct Case {
        const char *what;
        std::vector<std::pair<Bytes, uint16_t>> answers;
        uint32_t again, rc;
        size_t sends;
    } cases[] = {
        {"still waiting (6FF3)", {{{}, 0x6FF3}}, 1, 0, 1},
        {"still waiting (6FF7)", {{{}, 0x6FF7}}, 1, 0, 1},
        {"time-out", {{{}, 0x6FF9}}, 0, KV_ERR_T1_TIMEOUT, 1},
        {"cancelled", {{{}, 0x6FF8}}, 0, KV_ERR_T1_CANCELLED, 1},
        {"other failure", {{{}, 0x6A80}}, 0, 0xE0616A80u, 1},
        {"signed", {{{}, 0x9000}, {H("0102030405"), 0x9000}}, 0, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        for (const auto &a : c.answers)
            Answer(a.first, a.second);
        uint8_t sig[16];
        uint32_t len = sizeof(sig), again = 7;
        EXPECT_EQ(c.rc, FatPollSignStep(slot_, &record, sig, &len, &again));
        EXPECT_EQ(c.again, again);
        ASSERT_EQ(c.sends, Sent().size());
        EXPECT_EQ(H("803802"
                    "1E"
                    "00"),
                  Sent()[0]);
        if (c.sends == 2) {
            EXPECT_EQ(H("8038030000"), Sent()[1]);
            EXPECT_EQ(H("0102030405"), Bytes(sig, sig + len));
        }
    }
    // Without dialogs the loop passes no record: no count-down in P2.
    Clear();
    Answer(0x6FF3);
    uint32_t again = 0;
    EXPECT_EQ(0u, FatPollSignStep(slot_, nullptr, nullptr, nullptr, &again));
    EXPECT_EQ(1u, again);
    EXPECT_EQ(H("8038020000"), Sent()[0]);

    Clear();
    // The status 6FFA after a cancel counts as success, while 6A80 below is passed on as an error.
    // The first command is the poll with no count-down.
    Answer(0x6FFA);
    Answer(0x6FFA);
    EXPECT_EQ(0u, FatCancelStepResult(slot_));
    EXPECT_EQ(H("8038020000"), Sent()[0]);
    Clear();
    Answer(0x6A80);
    EXPECT_EQ(0xE0616A80u, FatCancelStepResult(slot_));
}

TEST_F(HookTest, DriverAttributeRecordOffsets)
{
    uint8_t block[128];
    // Each byte holds 0x80 plus its own index, so a value copied from the wrong place is
    // recognised. The bytes set after this loop are those whose single bits are tested.
    for (int i = 0; i < 128; ++i)
        block[i] = (uint8_t)(0x80 + i);
    block[4] = 0x05; // bits 0 and 2
    // Read from bit 0 upward, 0xA5 gives 1 0 1 0 0 1 0 1; bits 0 and 1 of the next byte, 0x01,
    // give 1 0. Together they are the ten words of group0 below, one 32-bit word for each bit.
    block[8] = 0xA5; // group 0
    block[9] = 0x01;
    block[23] = 0; // confirmation word
    for (uint8_t devByte4 : {0x02, 0x00}) {
        SCOPED_TRACE(devByte4);
        // The fourth device byte decides the word at 272, inverted: with bit 1 set the word is 0,
        // with it clear the word is 1. Both values are tried.
        FatDevInfoPeek(slot_)->au1DevBytes[3] = devByte4;
        ASSERT_EQ(0u, FatFillDrvAttr(slot_, block));
        void *record = nullptr;
        ASSERT_EQ(0u, SlotGetDrvAttr(slot_, &record));
        const uint8_t *r = static_cast<const uint8_t *>(record);
        auto word = [r](size_t at) {
            uint32_t v;
            memcpy(&v, r + at, 4);
            return v;
        };
        const uint32_t group0[10] = {1, 0, 1, 0, 0, 1, 0, 1, 1, 0};
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(group0[i], word(4 * i)) << i;
        // Worked values: byte 10 is 0x8A, whose bit 0 is 0; byte 30 is 0x9E, whose bit 1 is 1;
        // byte 12 is 0x8C, whose bit 2 is 1.
        EXPECT_EQ((0x80u + 10) & 1, word(64));         // bit 0 of byte 10
        EXPECT_EQ(((0x80u + 30) >> 1) & 1, word(132)); // bit 1 of byte 30
        EXPECT_EQ(((0x80u + 12) >> 2) & 1, word(200)); // bit 2 of byte 12
        // Bytes 15 to 22 and then 24 and 25 are copied side by side into the record. Byte 23
        // between them is left out; it is the confirmation word set above.
        EXPECT_EQ(Bytes(block + 15, block + 23), Bytes(r + 256, r + 264));
        EXPECT_EQ(Bytes(block + 24, block + 26), Bytes(r + 264, r + 266));
        EXPECT_EQ(block[32], r[268]);
        EXPECT_EQ(devByte4 & 2 ? 0u : 1u, word(272));
        EXPECT_EQ(0u, word(284));
        EXPECT_EQ(1u, word(288));
        EXPECT_EQ(1u, word(292));
        EXPECT_EQ(block[1], word(296));
        EXPECT_EQ(block[2], word(300));
        EXPECT_EQ(block[3], word(304));
        uint32_t w26;
        memcpy(&w26, block + 26, 4);
        EXPECT_EQ(w26, word(308));
    }
}

KvResult StandInLabel(uint32_t, char *label, uint32_t *len)
{
    return KvGetReturnData("MyToken", 7, label, len);
}
KvResult StandInPinInfo(uint32_t, uint32_t, uint32_t, uint32_t *maxTries, uint32_t *left, uint32_t *isDefault)
{
    *maxTries = 10;
    *left = 6;
    *isDefault = 0;
    return 0;
}

TEST_F(HookTest, DeviceInformationTlvList)
{
    const BlkT1DrvSourcesTag sources = {StandInLabel, StandInPinInfo, nullptr};
    Type1SetDrvSources(&sources);
    uint8_t block[128] = {};
    block[26] = 0x11;
    block[27] = 0x22;
    ASSERT_EQ(0u, FatFillDrvAttr(slot_, block));
    Answer(H("BD03C1C2C3"));
    // Each entry is a 2-byte tag, a 2-byte length and the value, numbers low byte first. The sizes
    // are 7 + 11 + 8 + 8 = 34 bytes. The identifier comes from the card's answer BD 03 C1 C2 C3,
    // the last value from block bytes 26 and 27.
    const Bytes expected = H("0100 0300 C1C2C3"
                             "0200 0700 4D79546F6B656E"
                             "0300 0400 06000000"
                             "0800 0400 11220000");
    uint16_t len = 0;
    // A null buffer asks for the length alone. A buffer one byte short fails, but the length is
    // again set to the size needed.
    ASSERT_EQ(0u, Type1HookBuildDevInfoTlv(slot_, 0, 1, nullptr, &len));
    EXPECT_EQ(expected.size(), len);
    uint8_t buf[64];
    len = (uint16_t)(expected.size() - 1);
    EXPECT_EQ(KV_ERR_NO_MEMORY, Type1HookBuildDevInfoTlv(slot_, 0, 1, buf, &len));
    EXPECT_EQ(expected.size(), len);
    len = sizeof(buf);
    // Kind 8 gives the same list as kind 1. Kind 3, further down, succeeds with an empty list, so
    // its length must fall from 99 to 0.
    ASSERT_EQ(0u, Type1HookBuildDevInfoTlv(slot_, 0, 8, buf, &len));
    EXPECT_EQ(expected, Bytes(buf, buf + len));
    EXPECT_EQ(1u, Sent().size()); // the identifier is read once
    len = 99;
    EXPECT_EQ(0u, Type1HookBuildDevInfoTlv(slot_, 0, 3, buf, &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(KV_ERR_PARAM, Type1HookBuildDevInfoTlv(slot_, 0, 1, buf, nullptr));
    Type1SetDrvSources(nullptr);
    EXPECT_EQ(KV_ERR_INVALID_DATA, Type1HookBuildDevInfoTlv(slot_, 0, 1, buf, &len));
}

TEST_F(HookTest, ProfileEntries)
{
    ProductProfile *profile = Profile();
    ASSERT_NE(nullptr, profile);
    ProductProfile saved = *profile;
    // Entry i gets the pair 100 + i and 200 + i, so each result below tells which profile entry it
    // was taken from.
    for (uint32_t i = 0; i < KV_CONFIRM_PARAM_COUNT; ++i)
        profile->blkConfirm[i] = {100 + i, 200 + i};
    // Several selectors share one entry: 3 and 9 use entry 2; 4, 8, 10 and 14 use entry 3.
    // Selectors 6 and 13 succeed with zeros, which must overwrite the 9s put in beforehand.
    struct Case {
        uint32_t selector, countdown, word;
    } cases[] = {{2, 101, 201},  {3, 102, 202}, {9, 102, 202},  {4, 103, 203},  {8, 103, 203}, {10, 103, 203},
                 {14, 103, 203}, {5, 104, 204}, {11, 105, 205}, {12, 106, 206}, {6, 0, 0},     {13, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selector);
        uint32_t countdown = 9, word = 9;
        EXPECT_EQ(0u, Type1HookGetKeyParam(slot_, c.selector, &countdown, &word));
        EXPECT_EQ(c.countdown, countdown);
        EXPECT_EQ(c.word, word);
    }
    // Selector 1 takes the card's signing time-out when it can be read.
    Clear();
    // The answer is tag D5, length 2 and the value 003C, high byte first, which is 60 seconds.
    // Only the count-down comes from the card; the word is still entry 0's 200.
    Answer(H("D502003C"));
    uint32_t countdown = 0, word = 0;
    EXPECT_EQ(0u, Type1HookGetKeyParam(slot_, 1, &countdown, &word));
    EXPECT_EQ(60u, countdown);
    EXPECT_EQ(200u, word);
    EXPECT_EQ(std::vector<Bytes>({H("8033000004D5020000")}), Sent());
    // When the card does not give the value the call still succeeds and falls back to the
    // count-down of profile entry 0, which is 100.
    Answer(0x6A82);
    EXPECT_EQ(0u, Type1HookGetKeyParam(slot_, 1, &countdown, &word));
    EXPECT_EQ(100u, countdown);

    // Allocation spec and remote key byte follow the type-1 mode word.
    uint32_t spec = 1;
    // In mode 1 a request for key spec 1 is changed to 2 in place; in mode 0 it is left as it was.
    // The spec is therefore set to 1 again before the second call.
    profile->u4Type1Mode = 1;
    EXPECT_EQ(0u, Type1HookGetMode(slot_, 0, 1, 2048, 0, &spec));
    EXPECT_EQ(2u, spec);
    spec = 1;
    profile->u4Type1Mode = 0;
    EXPECT_EQ(0u, Type1HookGetMode(slot_, 0, 1, 2048, 0, &spec));
    EXPECT_EQ(1u, spec);
    // The same hash id gives another byte in each mode: 0x80000003 is 1 in mode 1 and 7 in mode 2.
    // In mode 1 0x800000FF gives 127. A first field other than 0, mode 3, or an id that mode 2
    // does not know is refused, and the value stays 0.
    struct Remote {
        uint32_t mode, zero, hash;
        KvResult rc;
        uint8_t value;
    } remotes[] = {
        {1, 0, 0x80000003u, 0, 1},
        {1, 0, 0x800000FFu, 0, 127},
        {2, 0, 0x80000006u, 0, 6},
        {2, 0, 0x80000003u, 0, 7},
        {2, 0, 0x80000002u, KV_ERR_SLOT_PARAM, 0},
        {1, 1, 0x80000003u, KV_ERR_SLOT_PARAM, 0},
        {3, 0, 0x80000003u, KV_ERR_SLOT_PARAM, 0},
    };
    for (const Remote &r : remotes) {
        profile->u4Type1Mode = r.mode;
        BlkT1RemoteRecordTag rec = {r.zero, 0, r.hash};
        uint8_t value = 0;
        EXPECT_EQ(r.rc, FatRemoteKeyByte(&rec, &value)) << r.mode << " " << r.hash;
        EXPECT_EQ(r.value, value);
    }

    // The format step's change form: default PIN replaced by the record's.
    Clear();
    profile->u4UseDefaultPin = 1;
    uint8_t record[512] = {};
    const char *userPin = "87654321";
    // The record is raw bytes with the PIN and its 4-byte length at separate offsets, so both have
    // to be written together.
    memcpy(record + KV_T1_INIT_USER_PIN_OFFSET, userPin, 8);
    uint32_t pinLen = 8;
    memcpy(record + KV_T1_INIT_USER_PIN_LEN_OFFSET, &pinLen, 4);
    Answer(H("0123456789ABCDEF"));
    uint8_t reply[16];
    uint32_t replyLen = sizeof(reply);
    ASSERT_EQ(0u, Type1HookGetProfileParam(slot_, reinterpret_cast<BlkInitTokenParamTag *>(record), reply,
                                           &replyLen));
    EXPECT_EQ(0u, replyLen);
    ASSERT_EQ(2u, Sent().size());
    // The expected command is built here by the same hook: old key from the profile's default PIN,
    // new key from the record's PIN, and the challenge queued above. With the same three inputs
    // the two commands must be equal byte for byte.
    Bytes d =
        CardForm(std::string((const char *)profile->au1DefaultUserPin, profile->u4DefaultUserPinLen).c_str());
    Bytes s = CardForm(userPin);
    uint8_t inner[32];
    uint32_t innerLen = sizeof(inner);
    ASSERT_EQ(0u, Type1HookBuildChangeCmd(slot_, 1, d.data(), 16, s.data(), 16, inner, &innerLen,
                                          H("0123456789ABCDEF").data(), 8));
    // The lengths nest. The inner change command is 5 + 20 = 25 = 0x19 bytes; with 3E5D and the
    // 2-byte length 0019 that makes 29 = 0x1D; with 88 and its length byte it makes 31 = 0x1F.
    EXPECT_EQ(Cat(H("803300001F88"
                    "1D"
                    "3E5D"
                    "0019"),
                  Bytes(inner, inner + innerLen)),
              Sent()[1]);
    EXPECT_EQ(std::vector<size_t>({0, 1}), SecureIndexes());
    // The record holding the default PIN sends the plain form.
    Clear();
    // Old and new PIN are now the same, so there is nothing to change: one command without a
    // challenge and with 4 data bytes, 88 02 3E 5D.
    memcpy(record + KV_T1_INIT_USER_PIN_OFFSET, profile->au1DefaultUserPin, profile->u4DefaultUserPinLen);
    memcpy(record + KV_T1_INIT_USER_PIN_LEN_OFFSET, &profile->u4DefaultUserPinLen, 4);
    replyLen = sizeof(reply);
    ASSERT_EQ(0u, Type1HookGetProfileParam(slot_, reinterpret_cast<BlkInitTokenParamTag *>(record), reply,
                                           &replyLen));
    EXPECT_EQ(std::vector<Bytes>({H("803300000488023E5D")}), Sent());

    // Entry 25: NULL refused; a PIN-verification request is left alone.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, g_blkType1Hook.Type1HookPrepareConfirm(slot_, nullptr));
    *profile = saved;
}

} // namespace
