// The remote PIN unblock and the server key change through the control
// library against virtual type-2 tokens of both generations: the operation
// text, the server's texts, the encrypted unblock text (opened with OpenSSL),
// the signature (checked with OpenSSL) and the unblock, then the token's PIN
// state; the key change and the held key it leaves; and what the token
// refuses (tampered signatures, a wrong MAC, a used challenge) or answers
// unexpectedly, passed through or mapped as the operations specify.
#include "ctrl_sm2_key.h"
#include "ctrl_vtoken_fixture.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace {

using ctrltest::kType2App;
using dlg::Answer;

// Passed with the PIN text when a new-PIN dialog answer is scripted.
constexpr uint32_t kPinOffset = 320;

// The PIN role that the PIN state and PIN check calls take; it reaches the PIN that
// AddBlockedToken blocks with "who=user".
constexpr uint32_t kUser = 1;

// EVP_EncodeBlock writes four characters for each three bytes begun and then a NUL, which its
// return value leaves out. Sixteen bytes need 4 * 6 + 1 = 25 places and give 24 characters, so the
// final resize drops the NUL.
std::string Base64(const std::string &data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                        reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// EVP_DecodeBlock counts the padding as decoded zero bytes, so one byte is taken off for each
// trailing "=". "AA==" decodes to three bytes, has two pads and leaves the single byte 00. Text it
// can't decode gives an empty vector, which the callers' size checks catch.
std::vector<uint8_t> Unbase64(const std::string &text)
{
    std::vector<uint8_t> out(text.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return {};
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

using Bytes = std::vector<uint8_t>;

// The first operand is taken by value: the caller's vector stays as it was, and calls can be
// nested to join three or more pieces.
Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Base64(const Bytes &data) { return Base64(std::string(data.begin(), data.end())); }

using ctrltest::Sm2Key;

// Expected when a text does not fit the caller's buffer, and also when the card reports success
// for a read but returns no bytes.
constexpr KvResult kTooLarge = 0xE0600016u;
// The card's two-byte status sits in the low 16 bits under the base, so 0x6984 from the card
// arrives as KV_ERR_CARD_SW_BASE | 0x6984.
KvResult CardStatus(uint16_t sw) { return KV_ERR_CARD_SW_BASE | sw; }

// Plays the server's side with test keys while the library talks to virtual tokens. The order
// matters to callers: a signature from SignedUnblock belongs to the challenge the token gave
// during that call, so it has to be used before another one is requested.
class CtrlRemoteUnblock : public ctrltest::CtrlTokenTest {
protected:
    // A type-2 token of a generation whose user PIN is blocked.
    std::string AddBlockedToken(uint32_t *id, bool newer = false)
    {
        std::string serial = Serial("VT2");
        *id = AddType2(serial, [this, newer](uint32_t dev) {
            if (newer)
                Card(dev, "set generation=newer");
        });
        // No tries left is what makes the PIN blocked; the maximum of 5 is the count a successful
        // unblock must bring back.
        Card(*id, std::string("pin app=") + kType2App + " who=user max=5 left=0");
        return serial;
    }

    // The server's signature for the token, through the C functions; the
    // message the token's text carried, opened with the server's key, goes to
    // *message.
    Bytes SignedUnblock(const std::string &serial, Bytes *message = nullptr)
    {
        // The value is handed on with its length of 24, so no room is kept for a terminator.
        char server[24];
        EXPECT_EQ(KV_OK, KvCtrlGenSrvUnblockInfo(server));
        char enc[1024];
        uint32_t encLen = sizeof(enc);
        EXPECT_EQ(KV_OK, KvCtrlGetEncUnblockInfo(serial.c_str(), server, 24, enc, &encLen));
        EXPECT_EQ(encLen, strlen(enc)) << "terminated after the text";
        // Opened independently with OpenSSL, so a test can compare the message with what the token
        // should have sent and check the signature over it.
        if (message)
            *message = server_.Decrypt(Unbase64(std::string(enc, encLen)));
        // The signing call gets only the encrypted text and the 32-byte private key, so it has to
        // open the text itself to reach the message it signs.
        Bytes d = server_.Private();
        char sig[128];
        uint32_t sigLen = sizeof(sig);
        EXPECT_EQ(KV_OK, KvCtrlAuthInfoSignature(enc, encLen, d.data(), 32, sig, &sigLen));
        // The signature comes as text, while KvCtrlRemoteOperation takes the raw 64 bytes, r then
        // s.
        return Unbase64(std::string(sig, sigLen));
    }

    // A failed query also returns 0, the same as a blocked PIN, but the expectation has then
    // already failed the test.
    uint32_t UserTriesLeft(const std::string &serial)
    {
        uint32_t max = 0, left = 0, def = 0;
        EXPECT_EQ(KV_OK, KvCtrlGetPinInfo(serial.c_str(), kUser, &max, &left, &def));
        return left;
    }

    // Gives an empty string on failure, so a comparison of two texts should include one known to
    // be good.
    std::string OperationText()
    {
        char text[512];
        uint32_t len = sizeof(text);
        KvResult rv = KvCtrlGetOperationAndSn(text, &len);
        EXPECT_EQ(KV_OK, rv);
        return rv == KV_OK ? std::string(text, len) : std::string();
    }

    // The key-change text for a new key, signed by the server's and the
    // countersigning test keys over the token's challenge text.
    std::string KeyChangeText(const std::string &challenge, const Bytes &version, const Bytes &xy)
    {
        // The key argument packs 64 bytes of new public key, the server's 32-byte private key and
        // the countersigning 32-byte private key, 128 bytes before Base64. Their order decides
        // which signature comes first in the record.
        const std::string ver = Base64(version),
                          key = Base64(Cat(Cat(xy, server_.Private()), countersign_.Private()));
        char out[300];
        uint32_t len = sizeof(out);
        EXPECT_EQ(KV_OK, KvCtrlGenSrvChangePubKeyInfo(challenge.data(), uint32_t(challenge.size()),
                                                      ver.data(), uint32_t(ver.size()), key.data(),
                                                      uint32_t(key.size()), out, &len));
        return std::string(out, len);
    }
    // The buffer is filled with "#" beforehand so that a terminator written behind the text would
    // show. The call names no token, so the tests that use it add just one.
    std::string DeviceChallengeText()
    {
        char out[64];
        memset(out, '#', sizeof(out));
        uint32_t len = sizeof(out);
        EXPECT_EQ(KV_OK, KvCtrlGenDevRandInfo(out, &len));
        EXPECT_EQ('#', out[len]) << "no terminator";
        return std::string(out, len);
    }

    // Its public half is the key a newer token holds at the start, as the five-piece operation
    // text shows.
    Sm2Key server_{"unblock_server_sm2.pem"};
    Sm2Key countersign_{"unblock_countersign_sm2.pem"};

    // Returns the trace's size when no command starts with the head. A test therefore proves a
    // command was sent with "less than size", and that it was not sent with "equal to size".
    static size_t IndexOf(const std::vector<std::string> &trace, const std::string &head)
    {
        for (size_t i = 0; i < trace.size(); ++i)
            if (trace[i].compare(0, head.size(), head) == 0)
                return i;
        return trace.size();
    }
};

// "AA==" is the single byte 00: first the operation, last the flag that is 01 on a newer token. No
// key version or key follows.
TEST_F(CtrlRemoteUnblock, OperationTextOfAnOlderTokenHasThreePieces)
{
    uint32_t id = 0;
    std::string serial = AddBlockedToken(&id);
    char text[256];
    uint32_t len = sizeof(text);
    ASSERT_EQ(KV_OK, KvCtrlGetOperationAndSn(text, &len));
    EXPECT_EQ("AA==||" + Base64(serial) + "||AA==", std::string(text));
    EXPECT_EQ(strlen(text), len);
    len = 10;
    EXPECT_EQ(0xE0600016u, KvCtrlGetOperationAndSn(text, &len)) << "the text does not fit";
}

TEST_F(CtrlRemoteUnblock, OlderTokenUnblocksWithTheServersSignature)
{
    uint32_t id = 0;
    std::string serial = AddBlockedToken(&id);
    ClearCommands(id);
    Bytes message;
    Bytes signature = SignedUnblock(serial, &message);
    ASSERT_EQ(64u, signature.size());
    // Only this part can be predicted; the server value and the token's parameter behind it are
    // covered by the signature check over the whole message.
    const Bytes head = Cat({0x00}, Bytes(serial.begin(), serial.end()));
    ASSERT_GT(message.size(), head.size());
    EXPECT_EQ(head, Bytes(message.begin(), message.begin() + long(head.size())))
        << "00, the serial, then the server value and the token's parameter";
    EXPECT_TRUE(server_.Verifies(message, signature));
    // The new PIN from the user, through the new-PIN dialog, without a terminator.
    Script(Answer(2, UI_STATUS_DONE).Pin(kPinOffset, "Fresh123"));
    char pin[32];
    memset(pin, '#', sizeof(pin));
    uint32_t pinLen = sizeof(pin);
    ASSERT_EQ(KV_OK, KvCtrlGetNewPin(serial.c_str(), 0, pin, &pinLen));
    ASSERT_EQ("Fresh123", std::string(pin, pinLen));
    EXPECT_EQ('#', pin[pinLen]);
    EXPECT_EQ(1u, Dialogs(2, 1).size()) << "one new-PIN request";
    // The PIN buffer has no terminator, so its length must go along.
    ASSERT_EQ(KV_OK, KvCtrlRemoteOperation(serial.c_str(), signature.data(), 64, pin, pinLen));
    std::vector<std::string> trace = Commands(id);
    // If the server value were never sent, its index would be the trace's size and the first
    // comparison would fail, so the two checks prove both presence and order.
    size_t value = IndexOf(trace, "803B02"), unblock = IndexOf(trace, "803B03");
    EXPECT_LT(value, unblock) << "the server value, then the unblock";
    EXPECT_LT(unblock, trace.size());
    uint32_t max = 0, left = 0, def = 0;
    ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(serial.c_str(), kUser, &max, &left, &def));
    EXPECT_EQ(max, left) << "tries reset to the maximum";
    // The reset counter alone would not show that the new PIN was stored; logging in with it does.
    EXPECT_EQ(KV_OK, KvCtrlVerifyPin(serial.c_str(), kUser, "Fresh123"));
}

TEST_F(CtrlRemoteUnblock, TamperedSignatureIsRefusedAndThePinKept)
{
    uint32_t id = 0;
    std::string serial = AddBlockedToken(&id);
    Bytes signature = SignedUnblock(serial);
    ASSERT_EQ(64u, signature.size());
    // Byte 10 lies in r, the first 32 bytes, so the signature keeps its length and form but no
    // longer verifies.
    signature[10] ^= 0x01;
    KvResult rv = KvCtrlRemoteOperation(serial.c_str(), signature.data(), 64, "Fresh123", 8);
    // The mask drops the status word: any card status passes here, but an error raised by the
    // library itself does not.
    EXPECT_EQ(KV_ERR_CARD_SW_BASE, rv & 0xFFFF0000u) << std::hex << rv << ": the card's status unchanged";
    uint32_t max = 0, left = 0, def = 0;
    ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(serial.c_str(), kUser, &max, &left, &def));
    EXPECT_EQ(0u, left) << "still blocked";
}

TEST_F(CtrlRemoteUnblock, OperationTextOfANewerTokenHasFivePieces)
{
    uint32_t id = 0;
    std::string serial = AddBlockedToken(&id, true);
    EXPECT_EQ("AA==||" + Base64(serial) + "||AQ==||" + Base64(Bytes{0, 0, 0, 1}) + "||" +
                  Base64(server_.PublicXy()),
              OperationText())
        << "operation, serial, flag 01, key version, the key the token holds";
    char text[256];
    // The key alone takes 88 characters (64 bytes in Base64), so 60 can't hold the text whatever
    // the serial's length.
    uint32_t len = 60;
    EXPECT_EQ(kTooLarge, KvCtrlGetOperationAndSn(text, &len)) << "the key does not fit";
}

TEST_F(CtrlRemoteUnblock, NewerTokenUnblocksWithTheServersSignatureOnce)
{
    uint32_t id = 0;
    std::string serial = AddBlockedToken(&id, true);
    ClearCommands(id);
    Bytes message;
    Bytes signature = SignedUnblock(serial, &message);
    ASSERT_EQ(64u, signature.size());
    // The serial, 00 00 00, 00 (unblock) and the token's 8-byte challenge.
    ASSERT_EQ(serial.size() + 12, message.size());
    EXPECT_EQ(Cat(Bytes(serial.begin(), serial.end()), Bytes(4, 0)),
              Bytes(message.begin(), message.begin() + long(serial.size() + 4)));
    EXPECT_TRUE(server_.Verifies(message, signature));

    // The answer is queued before KvCtrlGetNewPin, which opens the dialog that consumes it.
    Script(Answer(2, UI_STATUS_DONE).Pin(kPinOffset, "Newer987"));
    char pin[32];
    uint32_t pinLen = sizeof(pin);
    ASSERT_EQ(KV_OK, KvCtrlGetNewPin(serial.c_str(), 0, pin, &pinLen));
    ASSERT_EQ(KV_OK, KvCtrlRemoteOperation(serial.c_str(), signature.data(), 64, pin, pinLen));
    std::vector<std::string> trace = Commands(id);
    size_t challenge = IndexOf(trace, "803B00"), unblock = IndexOf(trace, "803B0106");
    EXPECT_LT(challenge, unblock) << "the device challenge, then the authorised unblock";
    EXPECT_LT(unblock, trace.size());
    // An index equal to the trace's size means the command was not sent.
    EXPECT_EQ(trace.size(), IndexOf(trace, "803B02")) << "not the older path";
    EXPECT_EQ(5u, UserTriesLeft(serial)) << "tries reset to the maximum";
    EXPECT_EQ(KV_OK, KvCtrlVerifyPin(serial.c_str(), kUser, "Newer987"));

    // The same signature again: the token's challenge is used up.
    EXPECT_EQ(CardStatus(0x6984), KvCtrlRemoteOperation(serial.c_str(), signature.data(), 64, "Other654", 8));
    EXPECT_EQ(KV_OK, KvCtrlVerifyPin(serial.c_str(), kUser, "Newer987")) << "the PIN is unchanged";
}

TEST_F(CtrlRemoteUnblock, NewerTokenRefusesATamperedSignatureAndAWrongMac)
{
    uint32_t first = 0, second = 0;
    std::string serial = AddBlockedToken(&first, true);
    std::string other = AddBlockedToken(&second, true);
    Bytes signature = SignedUnblock(serial);
    ASSERT_EQ(64u, signature.size());
    signature[10] ^= 0x01;
    // The altered signature gives 6982; the wrong MAC further down gives 6988, so the two refusals
    // can be told apart.
    EXPECT_EQ(CardStatus(0x6982), KvCtrlRemoteOperation(serial.c_str(), signature.data(), 64, "Fresh123", 8));
    EXPECT_EQ(0u, UserTriesLeft(serial)) << "still blocked";

    // A signature of this token, but the challenge kept for the MAC is
    // another token's, read in between by the same process.
    signature = SignedUnblock(serial);
    // Called for its side effect only: it replaces the challenge the process keeps, while the
    // signature in hand still belongs to the first token.
    SignedUnblock(other);
    EXPECT_EQ(CardStatus(0x6988), KvCtrlRemoteOperation(serial.c_str(), signature.data(), 64, "Fresh123", 8));
    EXPECT_EQ(0u, UserTriesLeft(serial)) << "still blocked";
    EXPECT_EQ(0u, UserTriesLeft(other));
}

TEST_F(CtrlRemoteUnblock, ServerKeyChangeReplacesTheHeldKeyWhenBothSignaturesVerify)
{
    uint32_t id = 0;
    std::string serial = AddBlockedToken(&id, true);
    const std::string before = OperationText();
    // A fresh pair made by OpenSSL, so the private half is at hand to open and sign the unblock
    // after the change.
    Sm2Key next;
    ASSERT_NE(nullptr, next.key);
    const Bytes version{0x00, 0x00, 0x00, 0x02}, xy = next.PublicXy();

    const std::string challenge = DeviceChallengeText();
    ASSERT_EQ(24u, challenge.size());
    EXPECT_EQ(16u, Unbase64(challenge).size());
    EXPECT_NE(challenge, DeviceChallengeText()) << "a fresh challenge each time";

    // Either signature altered: refused, the held key stays.
    for (size_t at : {4u + 64 + 7, 4u + 64 + 64 + 7}) {
        // Each attempt takes a new challenge, so the refusal comes from the altered signature and
        // not from a used challenge, which would give 6984.
        Bytes record = Unbase64(KeyChangeText(DeviceChallengeText(), version, xy));
        ASSERT_EQ(196u, record.size());
        record[at] ^= 0x01;
        const std::string text = Base64(record);
        EXPECT_EQ(CardStatus(0x6982), KvCtrlClientChangePubKey(text.data(), uint32_t(text.size()))) << at;
        EXPECT_EQ(before, OperationText());
    }

    const std::string text = KeyChangeText(DeviceChallengeText(), version, xy);
    ASSERT_EQ(264u, text.size());
    ASSERT_EQ(KV_OK, KvCtrlClientChangePubKey(text.data(), uint32_t(text.size())));
    EXPECT_EQ("AA==||" + Base64(serial) + "||AQ==||" + Base64(version) + "||" + Base64(xy), OperationText());
    // The very text that was just accepted is refused with 6984, not 6982: its signatures are good
    // but its challenge is spent.
    EXPECT_EQ(CardStatus(0x6984), KvCtrlClientChangePubKey(text.data(), uint32_t(text.size())))
        << "the challenge served once";

    // The next unblock is encrypted to the new key; the old key can no longer
    // open it, the new one signs it.
    char server[24];
    ASSERT_EQ(KV_OK, KvCtrlGenSrvUnblockInfo(server));
    char enc[1024];
    uint32_t encLen = sizeof(enc);
    ASSERT_EQ(KV_OK, KvCtrlGetEncUnblockInfo(serial.c_str(), server, 24, enc, &encLen));
    // Decrypt returns an empty vector when the text does not open.
    EXPECT_TRUE(server_.Decrypt(Unbase64(std::string(enc, encLen))).empty());
    ASSERT_FALSE(next.Decrypt(Unbase64(std::string(enc, encLen))).empty());
    // SignedUnblock signs with the old server key, so the steps are written out here with the new
    // one.
    Bytes d = next.Private();
    char sig[128];
    uint32_t sigLen = sizeof(sig);
    ASSERT_EQ(KV_OK, KvCtrlAuthInfoSignature(enc, encLen, d.data(), 32, sig, &sigLen));
    Bytes signature = Unbase64(std::string(sig, sigLen));
    ASSERT_EQ(KV_OK, KvCtrlRemoteOperation(serial.c_str(), signature.data(), 64, "Rotated1", 8));
    EXPECT_EQ(KV_OK, KvCtrlVerifyPin(serial.c_str(), kUser, "Rotated1"));
}

TEST_F(CtrlRemoteUnblock, OlderTokenRefusesTheKeyChangeWithItsStatus)
{
    uint32_t id = 0;
    AddBlockedToken(&id);
    // The challenge is still given by an older token; only the change itself is refused.
    const std::string text = KeyChangeText(DeviceChallengeText(), {0, 0, 0, 2}, server_.PublicXy());
    EXPECT_EQ(CardStatus(0x6A86), KvCtrlClientChangePubKey(text.data(), uint32_t(text.size())));
}

// Statuses the reads of a newer token should not give: mapped as specified,
// nothing further sent.
TEST_F(CtrlRemoteUnblock, UnexpectedAnswersOfTheReadsAreRefused)
{
    // A row forces one status on the first command with the given prefix. A status of 9000 stands
    // for success with no data, which has to be refused as well.
    struct Case {
        const char *name;
        const char *prefix;
        uint16_t sw;
        KvResult encrypted; // KvCtrlGetEncUnblockInfo
        KvResult operation; // KvCtrlGetOperationAndSn (0: not affected)
    } cases[] = {
        {"device challenge refused", "803B00", 0x6F00, KV_ERR_PARAM, 0},
        {"device challenge without bytes", "803B00", 0x9000, kTooLarge, 0},
        {"server key refused", "803B05", 0x6F00, KV_ERR_PARAM, kTooLarge},
        {"server key without bytes", "803B05", 0x9000, kTooLarge, kTooLarge},
        {"prepare refused by the card", "805000", 0x6A82, CardStatus(0x6A82), 0},
    };
    uint32_t id = 0;
    std::string serial = AddBlockedToken(&id, true);
    char server[24];
    ASSERT_EQ(KV_OK, KvCtrlGenSrvUnblockInfo(server));
    for (const Case &c : cases) {
        // The status is written in decimal, so 0x6F00 goes out as 28416. With count=1 the fault
        // spoils one answer only.
        const std::string fault = "fault id=" + std::to_string(id) +
                                  " name=sw count=1 value=" + std::to_string(c.sw) + " prefix=" + c.prefix;
        Ok(fault);
        ClearCommands(id);
        char out[1024];
        uint32_t len = sizeof(out);
        EXPECT_EQ(c.encrypted, KvCtrlGetEncUnblockInfo(serial.c_str(), server, 24, out, &len)) << c.name;
        std::vector<std::string> trace = Commands(id);
        size_t at = IndexOf(trace, c.prefix);
        // Without this check a command that was never sent would leave nothing behind it, and the
        // row would pass without testing anything.
        ASSERT_LT(at, trace.size()) << c.name;
        std::string rest, all;
        for (const std::string &t : trace)
            all += " " + t.substr(0, 16);
        SCOPED_TRACE("trace:" + all);
        // Collects whatever follows the spoiled command except the secure-channel wrappers, so a
        // call that carries on after a refused read shows up here.
        for (size_t i = at + 1; i < trace.size(); ++i)
            if (trace[i].compare(0, 4, "8033") != 0) // secure-channel wrappers
                rest += " " + trace[i];
        EXPECT_EQ("", rest) << c.name << ": nothing sent after the refused answer";
        if (c.operation != 0) {
            // Set again because the first call used up the single fault.
            Ok(fault);
            len = sizeof(out);
            EXPECT_EQ(c.operation, KvCtrlGetOperationAndSn(out, &len)) << c.name;
        }
        // Drops a fault that is still pending, so it can't spoil an answer in the next row.
        Ok("clear-faults id=" + std::to_string(id));
    }
}

} // namespace
