// The type-1 card of the virtual token through the product's transport over
// HID type-1: commands plain (mode 0) and wrapped (mode 4), on-token
// confirmation collected with the wait command (its statuses and final
// answers as the host sees them), the prefixed status-word fault inside the
// enciphered answer, the inner commands in the token's trace, and the HID
// transport session of mode 1 beside a token that fails or refuses it.
#include "transport/secure_channel.h"
#include "transport_vtoken_slot.h"

#include <chrono>
#include <thread>

namespace {

using vt::Bytes;

using vtslot::H;

// The wait command: FF FF FF FF and 1300 ms, little-endian.
const Bytes kWait = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};
const char kFormat[] = "803300000488023E5D";
const char kVerify[] = "8082000108f10f7ec0f108ec88"; // user PIN "12345678", challenge 00..0F
const char kChallenge16[] = "000102030405060708090A0B0C0D0E0F";

class Type1CardTransportTest : public vtslot::ServiceSlotTest {
protected:
    void SetUpTest() override
    {
        NewType1Card();
        SetPins();
        UseFilter(0x71000000u);
        ASSERT_NO_FATAL_FAILURE(FindSlot());
    }

    KvResult Transmit(uint32_t mode, const Bytes &command, Bytes *answer = nullptr)
    {
        Bytes buffer(4096, 0xEE);
        uint32_t len = 4096;
        KvResult rc =
            DevSlotTransmit(slot_, mode, command.data(), (uint32_t)command.size(), buffer.data(), &len);
        if (answer)
            answer->assign(buffer.begin(), buffer.begin() + (rc == 0 ? len : 0));
        return rc;
    }
    KvResult Transmit(uint32_t mode, const std::string &hex, Bytes *answer = nullptr)
    {
        return Transmit(mode, H(hex), answer);
    }
    void Challenge(const std::string &hex)
    {
        Card("challenge value=" + hex);
        Bytes answer;
        ASSERT_EQ(0u, Transmit(4, "00840000" + vt::ToHex(Bytes{(uint8_t)(hex.size() / 2)}), &answer));
        ASSERT_EQ(H(hex), answer);
    }
    void Script(const std::string &what, const std::string &script)
    {
        Card("confirm what=" + what + " script=" + script);
    }
    // Whether a frame to the token carried the command as it is: a sealed
    // frame carries only its ciphertext.
    bool SentInTheClear(const std::string &hex)
    {
        const std::string command = vt::ToHex(H(hex));
        for (const std::string &line : Trace("frames"))
            if (line.compare(0, 2, "o ") == 0 && line.find(command) != std::string::npos)
                return true;
        return false;
    }
    // Session requests of the HID transport (frame type 20).
    int SessionRequests()
    {
        int n = 0;
        for (const std::string &line : Trace("frames"))
            n += line.compare(0, 2, "o ") == 0 && line.compare(6, 2, "20") == 0;
        return n;
    }
    // The primary EF's magic: the card is formatted.
    bool Formatted()
    {
        Bytes answer;
        EXPECT_EQ(0u, Transmit(0, "00A40000020010"));
        EXPECT_EQ(0u, Transmit(0, "80B00097000002", &answer));
        return answer == Bytes({0xAA, 0x55});
    }
};

TEST_F(Type1CardTransportTest, WrappedAndPlainCommandsAnswerAlike)
{
    for (uint32_t mode : {0u, 4u}) {
        SCOPED_TRACE(mode);
        Bytes answer;
        EXPECT_EQ(0u, Transmit(mode, "8033000004BD020201", &answer));
        EXPECT_EQ(H("BD020205"), answer);
        EXPECT_EQ(0xE0616A82u, Transmit(mode, "00A40000027777"));
        Card("challenge value=" + std::string(kChallenge16));
        ASSERT_EQ(0u, Transmit(mode, "0084000010", &answer));
        EXPECT_EQ(0xE06163C9u, Transmit(mode, "8082000108f10f7ec0f108ec89"));
        EXPECT_EQ(0xE0616984u, Transmit(mode, kVerify)); // the challenge was used
        Challenge(kChallenge16);
        EXPECT_EQ(0u, Transmit(mode, kVerify));
        EXPECT_EQ("10/10 state=0 verified=1", Status("pin.1"));
    }
}

TEST_F(Type1CardTransportTest, ConfirmationOnTheTokenAsTheHostSeesIt)
{
    // Format: waiting status, two still-waiting statuses, then the answer, read plain.
    Card("fixture name=unformatted");
    Script("format", "wait,wait,confirm");
    EXPECT_EQ(0xE0619083u, Transmit(4, kFormat));
    EXPECT_EQ(0xE06190B3u, Transmit(4, kWait));
    EXPECT_EQ(0xE06190B3u, Transmit(4, kWait));
    Bytes answer = {1};
    EXPECT_EQ(0u, Transmit(4, kWait, &answer));
    EXPECT_TRUE(answer.empty());
    EXPECT_TRUE(Formatted());

    struct Case {
        const char *script;
        KvResult final;
        bool applied;
    } cases[] = {
        {"cancel", 0xE0616FF8u, false},
        {"timeout", 0xE0616FF9u, false},
        {"wait,confirm", 0u, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Card("fixture name=unformatted");
        Script("format", c.script);
        EXPECT_EQ(0xE0619083u, Transmit(4, kFormat));
        KvResult rc;
        while ((rc = Transmit(4, kWait)) == 0xE06190B3u) {
        }
        EXPECT_EQ(c.final, rc);
        EXPECT_EQ(c.applied, Formatted());
    }
}

TEST_F(Type1CardTransportTest, VerificationOnTheTokenWrongPinAndBusyTime)
{
    Script("verify", "wrong");
    Challenge(kChallenge16);
    EXPECT_EQ(0xE061909Au, Transmit(4, kVerify)); // 10 tries left
    EXPECT_EQ(0xE06163C9u, Transmit(4, kWait));
    EXPECT_EQ("9/10 state=0 verified=0", Status("pin.1"));

    // Busy for 1.5 s: the wait command gives up at its 1300 ms, the next one gets the answer.
    Script("verify", "busy:1500,confirm");
    Challenge(kChallenge16);
    EXPECT_EQ(0xE0619099u, Transmit(4, kVerify));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0xE06190F0u, Transmit(4, kWait));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1250));
    EXPECT_EQ(0u, Transmit(4, kWait));
    EXPECT_EQ("10/10 state=0 verified=1", Status("pin.1"));
}

TEST_F(Type1CardTransportTest, CancelCommandEndsThePendingOperation)
{
    EXPECT_EQ(0xE0616FFAu, Transmit(0, "8038020000")); // nothing pending
    Script("param", "wait");
    EXPECT_EQ(0xE061908Eu, Transmit(4, "8033000003E00105"));
    EXPECT_EQ(0u, Transmit(0, "8038020000"));
    Bytes answer;
    EXPECT_EQ(0u, Transmit(4, "8033000003E10100", &answer));
    EXPECT_EQ(H("E10100"), answer); // nothing applied
    EXPECT_EQ("none", Status("pending"));
    // The control commands end it too; complete applies the operation.
    EXPECT_EQ(0xE061908Eu, Transmit(4, "8033000003E00105"));
    Ok("complete id=" + Id());
    EXPECT_EQ(0u, Transmit(4, kWait));
    EXPECT_EQ(0u, Transmit(4, "8033000003E10100", &answer));
    EXPECT_EQ(H("E10105"), answer);
}

TEST_F(Type1CardTransportTest, KeyGenerationAndEraseConfirmOnTheToken)
{
    Challenge(kChallenge16);
    ASSERT_EQ(0u, Transmit(4, kVerify));
    Script("genkey", "wait,confirm");
    EXPECT_EQ(0xE061908Bu, Transmit(4, "80460001048000"
                                       "9000"));
    EXPECT_EQ(0xE06190B3u, Transmit(4, kWait));
    Bytes record;
    ASSERT_EQ(0u, Transmit(4, kWait, &record));
    ASSERT_EQ(68u, record.size()); // the SM2 public record, read plain
    EXPECT_EQ(H("00010001"), Bytes(record.begin(), record.begin() + 4));
    EXPECT_EQ("public=" + vt::ToHex(record), Card("key slot=0").front());
    // Erase: cancelled on the token it changes nothing.
    ASSERT_EQ(0u, Transmit(0, "00A40000025555"));
    Script("erase", "cancel");
    EXPECT_EQ(0xE0619083u, Transmit(4, "8039000004"
                                       "8000"
                                       "9000"));
    EXPECT_EQ(0xE0616FF8u, Transmit(4, kWait));
    EXPECT_EQ("private=1", Card("key slot=0").back());
    Script("erase", "confirm");
    EXPECT_EQ(0xE0619083u, Transmit(4, "8039000004"
                                       "8000"
                                       "9000"));
    EXPECT_EQ(0u, Transmit(4, kWait));
    EXPECT_EQ("private=0", Card("key slot=0").back());
}

TEST_F(Type1CardTransportTest, StatusWordFaultAtTheThirdUpdateAlsoWrapped)
{
    for (uint32_t mode : {0u, 4u}) {
        SCOPED_TRACE(mode);
        ClearTrace();
        Ok("fault id=" + Id() + " name=sw value=0x6581 prefix=80D6 skip=2");
        ASSERT_EQ(0u, Transmit(mode, "00A40000025555"));
        std::vector<KvResult> results;
        for (int i = 0; i < 4; ++i) {
            results.push_back(Transmit(mode, "80B00000000001"));
            results.push_back(Transmit(mode, "80D60000000001" + vt::ToHex(Bytes{(uint8_t)i})));
        }
        EXPECT_EQ((std::vector<KvResult>{0, 0, 0, 0, 0, 0xE0616581u, 0, 0}), results);
        // Wrapped commands appear as the wrapper followed by the inner command.
        size_t inner = 0;
        for (const auto &line : control_->Trace(id_, "commands"))
            if (line.find(" unwrapped") != std::string::npos && line.compare(0, 4, "80D6") == 0)
                ++inner;
        EXPECT_EQ(mode == 4 ? 4u : 0u, inner);
    }
}

// ---- HID transport session (mode 1) ----

// What the token does with the session request ahead of a PIN verification
// in mode 1, and what becomes of the verification.
struct SessionRequestCase {
    const char *name;
    const char *fault;
    KvResult verify;       // the verification's result
    bool offersNone;       // the token said it offers no session: the verification goes plain
    bool afterSessionLost; // the handle had a session, which the token lost (6FFB) at the verification
};

const SessionRequestCase kSessionRequestCases[] = {
    {"LostAnswer", "name=lost_keysetup", KV_ERR_DEV_USB_TIMEOUT, false, false},
    {"TimeOut", "name=xfer_timeout count=-1", KV_ERR_DEV_USB_TIMEOUT, false, false},
    {"UsbError", "name=xfer_pipe count=-1", KV_ERR_DEV_PIPE, false, false},
    {"DeviceGone", "name=xfer_no_device count=-1", KV_ERR_DEV_NO_DEVICE, false, false},
    {"MalformedAnswer", "name=hid1_padding", KV_ERR_DEV_BAD_FRAME, false, false},
    {"AnswerOfAnUnknownFrameType", "name=hid1_frame_type", KV_ERR_DEV_BAD_FRAME, false, false},
    {"LostAnswerWhenALostSessionIsAskedAgain", "name=lost_keysetup", KV_ERR_DEV_USB_TIMEOUT, false, true},
    {"RefusedAsAnUnknownInstruction", "name=refuse_keysetup value=0", 0, true, false},
    {"RefusedAsAnUnknownFrameType", "name=refuse_keysetup value=1", 0, true, false},
};

void PrintTo(const SessionRequestCase &c, std::ostream *os) { *os << c.name; }

class Type1SessionRequestTest : public Type1CardTransportTest,
                                public ::testing::WithParamInterface<SessionRequestCase> {};

TEST_P(Type1SessionRequestTest, APinVerificationGoesPlainOnlyToATokenThatOffersNoSession)
{
    const SessionRequestCase &c = GetParam();
    Ok("switch immediate_timeouts=1");
    Card("challenge value=" + std::string(kChallenge16));
    ASSERT_EQ(0u, Transmit(c.afterSessionLost ? kTransmitPlainSession : kTransmitPlain, "0084000010"));
    ClearTrace();
    if (c.afterSessionLost)
        Ok("fault " + IdArg() + " name=sw value=0x6FFB count=1");
    Ok("fault " + IdArg() + " " + c.fault);
    EXPECT_EQ(c.verify, Transmit(kTransmitPlainSession, kVerify));
    EXPECT_EQ(c.offersNone, SentInTheClear(kVerify));
    Ok("clear-faults " + IdArg());
    if (c.offersNone) {
        // The handle stays plain: no second session request.
        Challenge(kChallenge16);
        EXPECT_EQ(0u, Transmit(kTransmitPlainSession, kVerify));
        EXPECT_EQ(1, SessionRequests());
    } else {
        // Nothing of the verification went out; the next exchange asks for a
        // session again and seals it.
        EXPECT_EQ("10/10 state=0 verified=0", Status("pin.1"));
        EXPECT_EQ(0u, Transmit(kTransmitPlainSession, kVerify));
        EXPECT_FALSE(SentInTheClear(kVerify));
    }
    EXPECT_EQ("10/10 state=0 verified=1", Status("pin.1"));
}

INSTANTIATE_TEST_SUITE_P(SessionRequest, Type1SessionRequestTest, ::testing::ValuesIn(kSessionRequestCases),
                         [](const ::testing::TestParamInfo<SessionRequestCase> &info) {
                             return info.param.name;
                         });

// A stop while the session request waits for a token that stopped answering
// ends with that card read: no plain exchange follows it.
TEST_F(Type1CardTransportTest, StopBesideASilentSessionRequestWaitsForOneCardRead)
{
    constexpr int64_t kBoundMs = 3000 + 1000;
    Ok("fault " + IdArg() + " name=lost_keysetup");
    KvResult rc = 0;
    std::thread caller([&] { rc = Transmit(kTransmitPlainSession, kVerify); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Counter("timing_out") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(Counter("timing_out"), 0) << "the session request waits for no card read";
    const auto start = std::chrono::steady_clock::now();
    DevSlotStopping(1);
    caller.join();
    const int64_t tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    DevSlotStopping(0);
    EXPECT_EQ(KV_ERR_DEV_USB_TIMEOUT, rc);
    EXPECT_LT(tookMs, kBoundMs);
    EXPECT_FALSE(SentInTheClear(kVerify));
    Ok("clear-faults " + IdArg());
}

} // namespace
