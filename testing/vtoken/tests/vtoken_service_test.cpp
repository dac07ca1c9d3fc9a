// Whole virtual tokens through the stand-in library: a command on every
// transport, every injectable fault reached through the control interface,
// deferred answers completed by the test, card state across restarts, and
// hostile clients.
#include "host_helpers.h"
#include "host_rsa_key.h"
#include "model/hid1_model.h"
#include "model/token_crypto.h"
#include "usb_session.h"
#include "vtoken_fixture.h"
#include "wire/wire.h"

#include <chrono>
#include <csignal>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <functional>
#include <future>
#include <openssl/core_names.h>
#include "kv_build_settings.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

namespace vt {
namespace {

// Four header bytes, a length of 2 and the data 41 42. The Rig's 80EE rule sends the data back
// followed by 9000, which gives the four bytes of kEchoAnswer.
const Bytes kEcho = {0x80, 0xEE, 0x00, 0x00, 0x02, 0x41, 0x42};
const Bytes kEchoAnswer = {0x41, 0x42, 0x90, 0x00};

// One device with an echo rule, opened and claimed by this process.
class Rig {
public:
    // The rules go in through the control interface before the USB session is created, so the card
    // can already answer when the interface is claimed. The ok parameter has been moved from by
    // the time the body runs, so the body must call ok_.
    Rig(VtokenTest &t, std::function<std::vector<std::string>(const std::string &)> ok, uint32_t id)
        : ok_(std::move(ok)), id_(id)
    {
        (void)t;
        ok_(Dev("rule") + " prefix=80EE echo=1");
        // This rule gives the long answer that Hid2First needs to see several reports and that the
        // oversize case needs to overflow a read.
        ok_(Dev("rule") + " prefix=8010 pattern=4101");
        usb_ = std::make_unique<UsbSession>();
        open_ = std::make_unique<OpenInterface>(usb_->Only(), 0);
    }
    // The interface is closed first, then the session that found it, and the device is removed
    // last, when this process no longer holds anything on it. Tests that make several rigs depend
    // on this, because each new Rig asks its session for the only device.
    ~Rig()
    {
        open_.reset();
        usb_.reset();
        ok_(Dev("remove"));
    }
    // The id comes directly after the command word, so callers append further arguments to the
    // result, as in Dev("rule") + " prefix=80EE echo=1".
    std::string Dev(const std::string &command) const { return command + " id=" + std::to_string(id_); }
    // Runs a control command that must succeed.
    std::vector<std::string> Control(const std::string &command) { return ok_(command); }
    libusb_device_handle *H() const { return open_->handle; }
    libusb_device *Device() const { return usb_->Only(); }
    bool Ready() const { return open_->Ready(); }

private:
    std::function<std::vector<std::string>(const std::string &)> ok_;
    uint32_t id_;
    std::unique_ptr<UsbSession> usb_;
    std::unique_ptr<OpenInterface> open_;
};

class ServiceTest : public VtokenTest {
protected:
    // The lambda captures the fixture, so a rig must not outlive its test. A rig that did not open
    // is reported here but still returned; a test that cannot go on without it has to check
    // Ready() itself.
    std::unique_ptr<Rig> MakeRig(const std::string &kind)
    {
        uint32_t id = Create("kind=" + kind);
        auto rig = std::make_unique<Rig>(
            *this, [this](const std::string &c) { return Ok(c); }, id);
        EXPECT_TRUE(rig->Ready());
        return rig;
    }
};

// Each transport has a scope of its own, so its device is gone before the next kind is created and
// two devices never exist side by side here.
TEST_F(ServiceTest, EveryTransportCarriesACommand)
{
    {
        auto rig = MakeRig("hid1");
        uint8_t type = 0;
        // Type 4 is passed in with the plain command and must come back with the answer. The
        // hid1_ident case uses types 32 and 36 for the key setup and the wrapped command.
        EXPECT_EQ(Hid1Exchange(rig->H(), 4, kEcho, type), kEchoAnswer);
        EXPECT_EQ(type, 4);
    }
    {
        auto rig = MakeRig("hid2");
        ASSERT_EQ(Hid2Send(rig->H(), kEcho), 0);
        EXPECT_EQ(Hid2Collect(rig->H()), kEchoAnswer);
    }
    {
        auto rig = MakeRig("ccid");
        ASSERT_EQ(CcidSend(rig->H(), kEcho), 0);
        EXPECT_EQ(CcidRead(rig->H()), kEchoAnswer);
    }
    {
        auto rig = MakeRig("msd1");
        EXPECT_EQ(MsdWrite(rig->H(), 1, Type1Block(0x04, 7), kEcho), 0);
        // The read asks for up to 4096 bytes but gets six: the two-byte length 00 04, high byte
        // first, and the four answer bytes it counts. Write and read carry different tags, 1 and
        // 2.
        EXPECT_EQ(MsdRead(rig->H(), 2, Type1Block(0xC0, 0x1000), 4096),
                  (Bytes{0, 4, 0x41, 0x42, 0x90, 0x00}));
    }
    {
        auto rig = MakeRig("msd2");
        // Here the data phase has its own frame: 0x12, a two-byte length and the command. The
        // length 0, 7 matches the seven bytes of kEcho, and the answer uses the same frame with 0,
        // 4.
        Bytes data{0x12, 0, 7};
        data.insert(data.end(), kEcho.begin(), kEcho.end());
        EXPECT_EQ(MsdWrite(rig->H(), 1, Type2Block(0x01), data), 0);
        EXPECT_EQ(MsdRead(rig->H(), 2, Type2Block(0x02), 65536), (Bytes{0x12, 0, 4, 0x41, 0x42, 0x90, 0x00}));
    }
    {
        auto rig = MakeRig("hidpair");
        // The pair is driven with the same helpers as hid2, on interface 0, which is the one the
        // Rig claims.
        ASSERT_EQ(Hid2Send(rig->H(), kEcho), 0);
        EXPECT_EQ(Hid2Collect(rig->H()), kEchoAnswer);
    }
}

// ---- every fault, reached through the control interface -----------------

Bytes CcidAsk(Rig &r, const Bytes &apdu)
{
    // The result of the send is dropped, so a failed send shows up only as a wrong or empty
    // answer. Callers therefore check the size or content of what comes back.
    CcidSend(r.H(), apdu);
    return CcidRead(r.H());
}

// First exchange of the two-exchange RSA key agreement.
const Bytes kAgreeFirst = {0x80, 0x33, 0x4B, 0x4E, 0x0C, 0, 0, 0, 1, 0, 3, 0, 3, 1, 2, 3, 4};

// One-exchange RSA key agreement: B1 || B2 || B3 || SW.
Bytes AgreeOnce(Rig &r, const HostRsaKey &key)
{
    // The length field 00 00 84 announces 132 bytes: the four fixed bytes 02 00 00 00 and 128
    // bytes of key. The key comes from the setup payload without its first byte.
    Bytes command = {0x80, 0x33, 0x4B, 0x4E, 0x00, 0x00, 0x84, 0x02, 0x00, 0x00, 0x00};
    Bytes n = key.SetupPayload();
    command.insert(command.end(), n.begin() + 1, n.end());
    return CcidAsk(r, command);
}

Bytes Block(const Bytes &answer, size_t index)
{
    // A short answer gives 128 zero bytes instead of a read past its end, so callers can decrypt
    // or compare the block at once. Block 1, for instance, needs at least 256 bytes of answer.
    if (answer.size() < 128 * (index + 1))
        return Bytes(128, 0);
    return Bytes(answer.begin() + 128 * (long)index, answer.begin() + 128 * (long)(index + 1));
}

// Session identifier and key (20 bytes) from a one-exchange agreement.
Bytes SessionOf(const HostRsaKey &key, const Bytes &answer)
{
    // The last 20 of the 128 decrypted bytes hold the session, from offset 108 on: four bytes of
    // identifier, then a 16-byte key. If decryption fails, 20 zeros keep Wrapped() within its
    // bounds, and the service then decides about an identifier that was never agreed.
    Bytes plain = key.RawDecrypt(Block(answer, 1));
    return plain.size() == 128 ? Bytes(plain.begin() + 108, plain.end()) : Bytes(20, 0);
}

// The echo command wrapped under a 3DES session.
Bytes Wrapped(const Bytes &session)
{
    // The echo command has seven bytes; the closing 0x80 pads it to eight, exactly one 3DES block.
    // The key starts at session offset 4, after the identifier.
    Bytes plain = {0x80, 0xEE, 0x00, 0x00, 0x02, 0x41, 0x42, 0x80}, cipher;
    Des3Ecb(Bytes(session.begin() + 4, session.end()), plain, true, cipher);
    // The length byte 0x10 counts 16 bytes: the fixed 00 00 00 01, the four-byte identifier and
    // one eight-byte cipher block. A longer inner command would need another value here.
    Bytes w = {0x80, 0x33, 0x53, 0x4D, 0x10, 0x00, 0x00, 0x00, 0x01};
    w.insert(w.end(), session.begin(), session.begin() + 4);
    w.insert(w.end(), cipher.begin(), cipher.end());
    return w;
}

size_t Differences(const Bytes &a, const Bytes &b)
{
    // Unequal sizes count as one difference, and after that only the common part is compared.
    size_t n = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        n += a[i] != b[i];
    return n;
}

// Runs exchange on a thread of its own: the service holds its transfer, it
// stays unanswered meanwhile, and it gets the echo's answer once the faults
// are cleared.
bool HeldUntilCleared(Rig &r, std::function<Bytes()> exchange);

// One row per fault: the kind of device that can show it, and the value sent as text with the
// fault command. The check gets a rig that was opened before the fault was armed, so it must
// itself cause the transfer that the fault is to hit.
struct FaultCase {
    const char *fault;
    const char *kind;
    const char *value;
    // Runs after the fault is armed; true when its effect was seen.
    std::function<bool(ServiceTest &, Rig &)> seen;
};

// Sends the echo as a class request SET_REPORT (9) for a feature report, with the report number
// from the frame's first byte in the low byte of the value. The predicate sees the raw frame,
// since these faults sit in its header. Frames under three bytes are turned away first, so f[0] to
// f[2] exist and f.size() - 3 cannot wrap round.
bool Hid1Header(Rig &rig, const std::function<bool(const Bytes &)> &check)
{
    uint8_t type = 0;
    Bytes out = Hid1Frame(4, kEcho);
    libusb_control_transfer(rig.H(), 0x21, 9, 0x0300 | out[0], 0, out.data(),
                            static_cast<uint16_t>(out.size()), 100);
    Bytes raw;
    Hid1Read(rig.H(), type, &raw);
    return raw.size() >= 3 && check(raw);
}

// Only the first report is examined, and only if it has the full 64 bytes. Bytes 0 to 2 are a
// header, with the length in byte 2, which leaves room for 61 data bytes; the hid2_length case
// looks for 62, one more than fits.
bool Hid2First(Rig &rig, const std::function<bool(const Bytes &)> &check)
{
    Hid2Send(rig.H(), {0x80, 0x10, 0x00, 0x00}); // a long answer: several pieces
    Bytes first = Hid2Report(rig.H());
    return first.size() == 64 && check(first);
}

const FaultCase kFaultCases[] = {
    {"open_fail", "hid2", "0",
     [](ServiceTest &, Rig &r) {
         // The rig's own handle was opened before the fault was armed, so a second open is needed
         // to meet it.
         libusb_device_handle *h = nullptr;
         return libusb_open(r.Device(), &h) != 0;
     }},
    {"claim_held", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         OpenInterface other(r.Device(), 0);
         return other.claimResult == LIBUSB_ERROR_BUSY;
     }},
    {"xfer_timeout", "ccid", "0",
     [](ServiceTest &, Rig &r) { return CcidSend(r.H(), kEcho) == LIBUSB_ERROR_TIMEOUT; }},
    {"xfer_pipe", "hid2", "0",
     [](ServiceTest &, Rig &r) { return Hid2Send(r.H(), kEcho) == LIBUSB_ERROR_PIPE; }},
    {"xfer_no_device", "hid2", "0",
     [](ServiceTest &, Rig &r) { return Hid2Send(r.H(), kEcho) == LIBUSB_ERROR_NO_DEVICE; }},
    {"xfer_overflow", "ccid", "0",
     [](ServiceTest &, Rig &r) { return CcidSend(r.H(), kEcho) == LIBUSB_ERROR_OVERFLOW; }},
    {"control_zero", "hid2", "0",
     [](ServiceTest &, Rig &r) {
         Bytes report(64, 0);
         // The first byte repeats the report number that is in the low byte of the value 0x0321.
         // The device is expected to report zero bytes moved, which differs from a negative libusb
         // error.
         report[0] = 0x21;
         return libusb_control_transfer(r.H(), 0x21, 9, 0x0321, 0, report.data(), 64, 100) == 0;
     }},
    {"stall", "ccid", "130",
     [](ServiceTest &, Rig &r) {
         CcidSend(r.H(), kEcho);
         int result = 0;
         CcidRead(r.H(), &result);
         bool stalled = result == LIBUSB_ERROR_PIPE;
         // The value 130 is endpoint 0x82. The stall must not eat the answer: once the halt is
         // cleared, the next read delivers the echo without the command being sent again.
         return stalled && libusb_clear_halt(r.H(), 0x82) == 0 && CcidRead(r.H()) == kEchoAnswer;
     }},
    {"ccid_length_off", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         CcidSend(r.H(), kEcho);
         Bytes raw;
         CcidRead(r.H(), nullptr, &raw);
         // A CCID message has a ten-byte header whose byte 1 is the low byte of the data length.
         // The plain echo answer would have 4 there and 14 bytes in all, so 4 + 10 matches; the
         // fault must break that equation.
         return raw.size() >= 10 && raw[1] + 10u != raw.size();
     }},
    {"csw_tag", "msd2", "0",
     [](ServiceTest &, Rig &r) {
         Bytes csw;
         MsdRead(r.H(), 0x1234, Type2Block(0xFF), 65536, &csw);
         // The status block must still have its full 13 bytes, so that the tag alone is wrong and
         // not the whole block missing.
         return CswTag(csw) != 0x1234 && csw.size() == 13;
     }},
    {"msd1_extra", "msd1", "9",
     [](ServiceTest &, Rig &r) {
         MsdWrite(r.H(), 1, Type1Block(0x04, 7), kEcho);
         // Without the fault the read gives six bytes, the two-byte length and the four answer
         // bytes; the value 9 adds nine more behind them.
         return MsdRead(r.H(), 2, Type1Block(0xC0, 0x1000), 4096).size() == 6u + 9u;
     }},
    {"hid1_padding", "hid1", "0",
     [](ServiceTest &, Rig &r) { return Hid1Header(r, [](const Bytes &f) { return f[1] > f.size() - 3; }); }},
    {"hid1_id0", "hid1", "0",
     [](ServiceTest &, Rig &r) { return Hid1Header(r, [](const Bytes &f) { return f[0] == 0; }); }},
    {"hid1_id_big", "hid1", "0",
     [](ServiceTest &, Rig &r) { return Hid1Header(r, [](const Bytes &f) { return f[0] == 52; }); }},
    {"hid1_frame_type", "hid1", "0",
     [](ServiceTest &, Rig &r) { return Hid1Header(r, [](const Bytes &f) { return f[2] == 0x55; }); }},
    {"hid1_ident", "hid1", "0",
     [](ServiceTest &, Rig &r) {
         HostRsaKey rsa;
         uint8_t type = 0;
         // Needs a full key setup first, because the identifier is only found in wrapped traffic.
         // The 129 answer bytes are one leading byte and a 128-byte RSA block whose last 20 bytes
         // are the identifier and the 3DES key.
         Bytes answer = Hid1Exchange(r.H(), 32, rsa.SetupPayload(), type);
         if (type != 32 || answer.size() != 129)
             return false;
         Bytes x = rsa.RawDecrypt(Bytes(answer.begin() + 1, answer.end()));
         Bytes id(x.begin() + 108, x.begin() + 112), key(x.begin() + 112, x.end());
         Bytes plain = kEcho;
         plain.push_back(0x80);
         Bytes cipher;
         Des3Ecb(key, plain, true, cipher);
         // The wrapped command is 13 bytes: a 1, the four-byte identifier and one cipher block.
         // The reply carries the identifier at the same place, bytes 1 to 4, and the fault is seen
         // when it differs from the agreed one.
         Bytes payload{1};
         payload.insert(payload.end(), id.begin(), id.end());
         payload.insert(payload.end(), cipher.begin(), cipher.end());
         Bytes reply = Hid1Exchange(r.H(), 36, payload, type);
         return type == 36 && reply.size() > 5 && Bytes(reply.begin() + 1, reply.begin() + 5) != id;
     }},
    {"hid2_counter", "hid2", "0",
     [](ServiceTest &, Rig &r) {
         // The first piece of a long answer normally has control byte 0x20, with the piece counter
         // in the low half. The high half must still be 2, so that a wrong counter is not mixed up
         // with another kind of report.
         return Hid2First(r, [](const Bytes &p) { return p[1] != 0x20 && (p[1] & 0xF0) == 0x20; });
     }},
    {"hid2_length", "hid2", "0",
     [](ServiceTest &, Rig &r) { return Hid2First(r, [](const Bytes &p) { return p[2] == 62; }); }},
    {"hid2_control", "hid2", "0",
     [](ServiceTest &, Rig &r) {
         return Hid2First(r, [](const Bytes &p) { return (p[1] & 0xF0) == 0x40; });
     }},
    {"oversize", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         CcidSend(r.H(), {0x80, 0x10, 0x00, 0x00});
         int result = 0;
         CcidRead(r.H(), &result);
         return result == LIBUSB_ERROR_OVERFLOW;
     }},
    {"busy", "hid2", "0",
     [](ServiceTest &, Rig &r) {
         Hid2Send(r.H(), kEcho);
         Bytes first = Hid2Report(r.H());
         // The first report is a bare status, 0xC3 with length 0. The real answer must follow
         // without a second send.
         return first[1] == 0xC3 && first[2] == 0 && Hid2Collect(r.H()) == kEchoAnswer;
     }},
    {"still_working", "hid1", "0",
     [](ServiceTest &, Rig &r) {
         uint8_t type = 0;
         // The five-byte frame with 0x86 comes first, and a further read then gets the echo's
         // answer. The left operand has to run first, which && guarantees.
         return Hid1Exchange(r.H(), 4, kEcho, type) == Bytes{0, 0, 0, 0x86, 0} &&
                Hid1Read(r.H(), type) == kEchoAnswer;
     }},
    {"answer_ready", "hid1", "0",
     [](ServiceTest &, Rig &r) {
         uint8_t type = 0;
         // Here the answer has to be fetched with the command 00 C0, unlike still_working, where
         // reading again is enough.
         return Hid1Exchange(r.H(), 4, kEcho, type) == Bytes{0, 0, 0, 0, 0xC0} &&
                Hid1Exchange(r.H(), 4, {0x00, 0xC0, 0x00, 0x00, 0x00}, type) == kEchoAnswer;
     }},
    {"repeat", "hid2", "0",
     [](ServiceTest &, Rig &r) {
         Hid2Send(r.H(), kEcho);
         Bytes first = Hid2Report(r.H());
         Hid2Send(r.H(), kEcho);
         // After 0xC4 the host has to send the same command once more; the second send is the one
         // that gets the answer.
         return first[1] == 0xC4 && Hid2Collect(r.H()) == kEchoAnswer;
     }},
    {"ccid_9060", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         CcidSend(r.H(), kEcho);
         Bytes first = CcidRead(r.H());
         CcidSend(r.H(), {0x00, 0xC0, 0x00, 0x00, 0x00});
         // Both reads must be in this order: the first takes the 9060 status before the 00 C0
         // command goes out, the second takes the answer that this command fetches.
         return first == SwOnly(0x9060) && CcidRead(r.H()) == kEchoAnswer;
     }},
    {"split61", "ccid", "1",
     [](ServiceTest &, Rig &r) {
         CcidSend(r.H(), kEcho);
         Bytes first = CcidRead(r.H());
         CcidSend(r.H(), {0x00, 0xC0, 0x00, 0x00, 0x01});
         // With value 1 the answer is cut after one byte: 41 comes with 61 01, meaning one byte is
         // left, and the fetch for one byte returns 42 with the final 9000. The split6aa6 case
         // cuts at the same place but announces it with 6AA6 and is continued with 00 A6.
         return first == Bytes{0x41, 0x61, 0x01} && CcidRead(r.H()) == Bytes{0x42, 0x90, 0x00};
     }},
    {"split6aa6", "ccid", "1",
     [](ServiceTest &, Rig &r) {
         CcidSend(r.H(), kEcho);
         Bytes first = CcidRead(r.H());
         CcidSend(r.H(), {0x00, 0xA6, 0x00, 0x00, 0x08});
         return first == Bytes{0x41, 0x6A, 0xA6} && CcidRead(r.H()) == Bytes{0x42, 0x90, 0x00};
     }},
    {"sw", "hid2", "0x6FF2",
     [](ServiceTest &, Rig &r) {
         Hid2Send(r.H(), kEcho);
         return Hid2Collect(r.H()) == SwOnly(0x6FF2);
     }},
    {"lost_answer", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         // The command goes out; its answer never comes.
         int result = 0;
         return CcidSend(r.H(), kEcho) == 0 && CcidRead(r.H(), &result).empty() &&
                result == LIBUSB_ERROR_TIMEOUT;
     }},
    {"held_answer", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         // The command goes out; its answer comes once the faults are cleared.
         return CcidSend(r.H(), kEcho) == 0 && HeldUntilCleared(r, [&r] { return CcidRead(r.H()); });
     }},
    {"xfer_held", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         // Even the command waits.
         return HeldUntilCleared(r, [&r] { return CcidSend(r.H(), kEcho) == 0 ? CcidRead(r.H()) : Bytes(); });
     }},
    {"sc_vendor_block", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         // The same request is sent twice. The two variables are initialised from left to right,
         // so the first answer meets the fault and the second is the reference. Of its 173 bytes,
         // just the one at index 139 may differ.
         Bytes faulted = CcidAsk(r, kAgreeFirst), clean = CcidAsk(r, kAgreeFirst);
         return clean.size() == 173 && Differences(faulted, clean) == 1 && faulted[139] != clean[139];
     }},
    {"sc_digest", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         Bytes faulted = CcidAsk(r, kAgreeFirst), clean = CcidAsk(r, kAgreeFirst);
         return clean.size() == 173 && faulted.size() == 173 && faulted != clean;
     }},
    {"sc_rsa2048", "ccid", "0", [](ServiceTest &, Rig &r) { return CcidAsk(r, kAgreeFirst).size() == 270; }},
    {"sc_length", "ccid", "0", [](ServiceTest &, Rig &r) { return CcidAsk(r, kAgreeFirst).size() == 172; }},
    {"sc_vendor_padding", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         HostRsaKey key;
         Bytes faulted = AgreeOnce(r, key), clean = AgreeOnce(r, key);
         // A whole answer has 386 bytes: three blocks of 128 and the status word. The fault must
         // show in block 0, which comes first.
         return clean.size() == 386 && Block(faulted, 0) != Block(clean, 0);
     }},
    {"sc_block_type", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         HostRsaKey key;
         Bytes plain = key.RawDecrypt(Block(AgreeOnce(r, key), 1));
         // The decrypted block starts with 00 and the block type. PKCS #1 uses type 1 for
         // signatures and type 2 for encryption, so a 1 in this encrypted block is the injected
         // error.
         return plain.size() == 128 && plain[0] == 0 && plain[1] == 1;
     }},
    {"sc_token_sig", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         // The token's modulus: its start from the vendor block, the rest from the key block.
         HostRsaKey key;
         Bytes answer = AgreeOnce(r, key), vendor, opened, signature;
         if (!FromHex(KV_VENDOR_RSA1024_N, vendor) || !RsaRawPublic(vendor, 65537, Block(answer, 0), opened))
             return false;
         Bytes plain = key.RawDecrypt(Block(answer, 1));
         if (plain.size() != 128)
             return false;
         // The modulus is put together from 82 bytes of the opened vendor block (46 to 127) and 46
         // bytes of the key block (62 to 107), 128 in all. With it, block 2 must not open to the
         // 00 01 start of a signature.
         Bytes m(opened.begin() + 46, opened.end());
         m.insert(m.end(), plain.begin() + 62, plain.begin() + 108);
         return RsaRawPublic(m, 65537, Block(answer, 2), signature) &&
                !(signature[0] == 0 && signature[1] == 1);
     }},
    {"sc_channels", "ccid", "1",
     [](ServiceTest &, Rig &r) {
         HostRsaKey key;
         Bytes first = SessionOf(key, AgreeOnce(r, key)), second = SessionOf(key, AgreeOnce(r, key));
         // With room for one session, the second agreement pushes out the first, whose identifier
         // then gets 6FFB. The second still works: ten bytes are one cipher block of eight and the
         // status word.
         return CcidAsk(r, Wrapped(first)) == SwOnly(0x6FFB) && CcidAsk(r, Wrapped(second)).size() == 10;
     }},
    {"sc_forget", "ccid", "0",
     [](ServiceTest &, Rig &r) {
         HostRsaKey key;
         Bytes session = SessionOf(key, AgreeOnce(r, key));
         return CcidAsk(r, Wrapped(session)) == SwOnly(0x6FFB);
     }},
    {"sc_wrapped_answer", "ccid", "1",
     [](ServiceTest &, Rig &r) {
         HostRsaKey key;
         Bytes session = SessionOf(key, AgreeOnce(r, key));
         // One byte less than the ten that an unfaulted wrapped echo returns.
         return CcidAsk(r, Wrapped(session)).size() == 9;
     }},
    {"refuse_keysetup", "hid1", "0",
     [](ServiceTest &, Rig &r) {
         HostRsaKey rsa;
         uint8_t type = 0;
         // The refusal comes as a plain answer of type 4, not as type 32, so a host has to look at
         // the type before it reads the bytes as key material.
         return Hid1Exchange(r.H(), 32, rsa.SetupPayload(), type) == SwOnly(0x6D00) && type == 4;
     }},
    {"lost_keysetup", "hid1", "0",
     [](ServiceTest &, Rig &r) {
         // The key setup goes out; its answer never comes.
         HostRsaKey rsa;
         uint8_t type = 0;
         int sent = 0;
         Bytes answer = Hid1Exchange(r.H(), 32, rsa.SetupPayload(), type, &sent);
         return sent > 0 && answer.empty() && type == 0xFF;
     }},
};

bool HeldUntilCleared(Rig &r, std::function<Bytes()> exchange)
{
    // The exchange blocks in a libusb call until its answer comes, so it needs its own thread
    // while this one talks to the control interface.
    std::future<Bytes> answer = std::async(std::launch::async, exchange);
    auto holds = [&r] {
        for (const std::string &line : r.Control("counters"))
            if (line == "held=1")
                return true;
        return false;
    };
    // Ends when the service counts one held transfer or when the exchange returns early. Without
    // the second condition a fault that holds nothing would keep the test here for good.
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready && !holds()) {
    }
    const bool held = answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    // The faults are cleared whatever was seen: both answer.get() and the destructor of a future
    // from std::async wait for the thread, which cannot finish while its transfer is held.
    r.Control(r.Dev("clear-faults"));
    return held && answer.get() == kEchoAnswer;
}

TEST_F(ServiceTest, EveryInjectableFaultIsReachableThroughTheControlInterface)
{
    // Lets the cases that expect a timeout, such as lost_answer, finish at once instead of waiting
    // out their time.
    Ok("switch immediate_timeouts=1");
    std::set<std::string> covered;
    for (const auto &c : kFaultCases) {
        SCOPED_TRACE(c.fault);
        covered.insert(c.fault);
        auto rig = MakeRig(c.kind);
        ASSERT_TRUE(rig->Ready());
        // Armed after the open and the claim, so faults such as open_fail and claim_held cannot
        // hit the rig's own set-up. Each case has a new device, so nothing armed here carries over
        // to the next.
        Ok(rig->Dev("fault") + " name=" + c.fault + " value=" + c.value);
        EXPECT_TRUE(c.seen(*this, *rig));
    }
    // Walks through the Fault enumeration itself, so a new fault without a row in kFaultCases
    // fails here by name.
    for (int f = 0; f < static_cast<int>(Fault::Count); ++f)
        EXPECT_TRUE(covered.count(FaultName(static_cast<Fault>(f))))
            << FaultName(static_cast<Fault>(f)) << " untested";
}

TEST_F(ServiceTest, ZeroByteControlTransferAndRefusedControlCommands)
{
    auto rig = MakeRig("hid2");
    Ok(rig->Dev("fault") + " name=control_zero");
    Bytes r(64, 0);
    r[0] = 0x21;
    EXPECT_EQ(libusb_control_transfer(rig->H(), 0x21, 9, 0x0321, 0, r.data(), 64, 100), 0);
    // Sent without a count, the fault hits one transfer; the next identical one moves all 64 bytes
    // again.
    EXPECT_EQ(libusb_control_transfer(rig->H(), 0x21, 9, 0x0321, 0, r.data(), 64, 100), 64);
    // Unknown words, values out of form and commands that do not suit the moment: complete id=1,
    // for example, is sent while no answer is deferred. Each must fail with a text that starts
    // with "error: ".
    const char *refused[] = {
        "",
        "frobnicate",
        "plug id=99",
        "create kind=tape",
        "create kind=hid2 ports=1.0",
        "create kind=hid2 ports=1.2.3.4.5.6.7.8",
        "create kind=hid2 vid=zz",
        "create kind=hid2 card=no_such_card",
        "fault id=1 name=busy count=-5",
        "rule id=1 sw=123",
        "complete id=1",
        "interim id=1 code=1234",
        "trace id=1 what=everything",
    };
    for (const char *c : refused) {
        std::string error;
        EXPECT_FALSE(control_->Command(c, nullptr, &error)) << c;
        EXPECT_EQ(error.rfind("error: ", 0), 0u) << c;
    }
}

TEST_F(ServiceTest, DeferredAnswerIsCompletedOrCancelledFromTheControlInterface)
{
    auto rig = MakeRig("hid2");
    Ok(rig->Dev("rule") + " prefix=8020 defer=1 interim=E0");
    ASSERT_EQ(Hid2Send(rig->H(), {0x80, 0x20, 0x00, 0x00}), 0);
    Bytes r = Hid2Report(rig->H());
    // While the answer is deferred, the first report carries the rule's interim code, 0xC3 with
    // length 1 and E0. Later polls give the bare 0xC3 with length 0 until the interim command
    // supplies a new code.
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0x21, 0xC3, 1, 0xE0}));
    r = Hid2Report(rig->H());
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 3), (Bytes{0x21, 0xC3, 0}));
    Ok(rig->Dev("interim") + " code=E5");
    r = Hid2Report(rig->H());
    EXPECT_EQ(r[3], 0xE5);
    Ok(rig->Dev("complete") + " data=0102");
    EXPECT_EQ(Hid2Collect(rig->H()), (Bytes{1, 2, 0x90, 0x00}));

    ASSERT_EQ(Hid2Send(rig->H(), {0x80, 0x20, 0x00, 0x00}), 0);
    // Takes the interim report, so that the collect after the cancel begins with what the cancel
    // produced.
    Hid2Report(rig->H());
    Ok(rig->Dev("cancel"));
    EXPECT_EQ(Hid2Collect(rig->H()), SwOnly(0x6FF8));
    std::string error;
    EXPECT_FALSE(control_->Command(rig->Dev("expire"), nullptr, &error)) << "nothing waits any more";
}

TEST_F(ServiceTest, HeldBulkTransferEndsWhenTheAnswerIsCompleted)
{
    auto rig = MakeRig("msd2");
    Ok(rig->Dev("rule") + " prefix=8020 defer=1");
    ASSERT_EQ(MsdWrite(rig->H(), 1, Type2Block(0x01), {0x12, 0, 4, 0x80, 0x20, 0, 0}), 0);
    // The read below blocks, so the answer is ended from another thread over a control connection
    // of its own.
    std::thread completer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ControlClient(service_->Socket()).Command(rig->Dev("expire"));
    });
    auto start = std::chrono::steady_clock::now();
    Bytes csw;
    Bytes data = MsdRead(rig->H(), 2, Type2Block(0x02), 65536, &csw);
    completer.join();
    // The start is taken after the thread was launched, so the measured wait can fall a little
    // under the 50 ms sleep; 40 leaves room for that and still shows the read was held. The expiry
    // is answered as 6FF9 in the usual 0x12 frame.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(data, (Bytes{0x12, 0, 2, 0x6F, 0xF9}));
    EXPECT_EQ(CswTag(csw), 2u);
}

TEST_F(ServiceTest, TimeoutsWaitOrComeAtOnceBySwitch)
{
    auto rig = MakeRig("ccid");
    auto start = std::chrono::steady_clock::now();
    int result = 0;
    CcidRead(rig->H(), &result, nullptr, 60);
    EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
    Ok("switch immediate_timeouts=1");
    start = std::chrono::steady_clock::now();
    // A limit of 5000 ms with less than 1000 ms measured shows that the timeout was reported
    // without the wait.
    CcidRead(rig->H(), &result, nullptr, 5000);
    EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(ServiceTest, CardRulesPersistAcrossServiceRestarts)
{
    std::string file = service_->Folder() + "/card.bin";
    uint32_t id = Create("kind=ccid cardfile=" + file);
    Ok("rule id=" + std::to_string(id) + " prefix=00A4 data=CAFE sw=6283");
    service_->Stop();
    ASSERT_TRUE(service_->Start());
    // The device does not survive the restart and is created again; the rule comes back from the
    // card file. The USB session is opened only after this, when the new device is there to be
    // found.
    Create("kind=ccid cardfile=" + file);
    UsbSession usb;
    OpenInterface open(usb.Only(), 0);
    ASSERT_TRUE(open.Ready());
    CcidSend(open.handle, {0x00, 0xA4, 0x04, 0x00});
    EXPECT_EQ(CcidRead(open.handle), (Bytes{0xCA, 0xFE, 0x62, 0x83}));
}

TEST_F(ServiceTest, KeySetupIsReproducibleFromTheSeed)
{
    HostRsaKey rsa;
    Bytes answers[2];
    for (auto &answer : answers) {
        // The seed is set again before each device is created, so both draw the same random
        // numbers. The host key stays outside the loop, since the answer is encrypted to it and
        // would change with another key.
        Ok("seed value=42");
        auto rig = MakeRig("hid1");
        uint8_t type = 0;
        answer = Hid1Exchange(rig->H(), 32, rsa.SetupPayload(), type);
        EXPECT_EQ(type, 32);
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0].size(), 129u);
}

TEST_F(ServiceTest, RandomRequestsNeverStopTheService)
{
    auto rig = MakeRig("ccid");
    Random random(2024);
    for (int round = 0; round < 300; ++round) {
        int fd = ConnectService(service_->Socket());
        ASSERT_GE(fd, 0) << "service gone after round " << round;
        // Odd rounds open device 1 first, so their random messages arrive on a handle connection;
        // even rounds send them on a fresh one.
        if (round % 2) {
            Writer open;
            open.U8(static_cast<uint8_t>(Op::Open)).U32(1);
            Bytes answer;
            SendMessage(fd, open.Body());
            ReceiveMessage(fd, answer);
        }
        for (int k = 0; k < 4; ++k) {
            Bytes body = random.Fill(1 + random.Byte() % 40);
            // Gives operation codes from 0 up to and including Op::Count, so one code beyond the
            // last operation is tried too. Control and Open are turned into ClearHalt, which keeps
            // random text out of the control interface that the test itself uses.
            body[0] = static_cast<uint8_t>(body[0] % (static_cast<int>(Op::Count) + 1));
            if (body[0] == static_cast<uint8_t>(Op::Control) || body[0] == static_cast<uint8_t>(Op::Open))
                body[0] = static_cast<uint8_t>(Op::ClearHalt);
            SendMessage(fd, body);
        }
        close(fd); // mostly without reading the answers
    }
    EXPECT_TRUE(control_->Command("list"));
    CcidSend(rig->H(), kEcho);
    EXPECT_EQ(CcidRead(rig->H()), kEchoAnswer);
}

TEST_F(ServiceTest, CommandsAndExecutionsAreTraced)
{
    auto rig = MakeRig("ccid");
    for (int i = 0; i < 2; ++i) {
        CcidSend(rig->H(), kEcho);
        CcidRead(rig->H());
    }
    EXPECT_EQ(control_->Trace(1, "commands"), (std::vector<std::string>{ToHex(kEcho), ToHex(kEcho)}));
    // Executions are listed once with their count, whereas commands are listed each time: two
    // echoes give two command lines but a single execution line ending in 2. The four frames are
    // one out and one in for each echo.
    EXPECT_EQ(control_->Trace(1, "executions"), (std::vector<std::string>{ToHex(kEcho) + " 2"}));
    EXPECT_EQ(control_->Trace(1, "frames").size(), 4u);
    Ok("clear-trace id=1");
    EXPECT_TRUE(control_->Trace(1, "commands").empty());
}

// ---- hostile clients ------------------------------------------------------

TEST_F(ServiceTest, MalformedRequestsGetErrorsAndTheServiceStaysUp)
{
    auto rig = MakeRig("ccid");
    // Each request has its own connection and so no opened handle. If no answer comes, or it is
    // too short for a result, 12345 is returned, which is no libusb code and so fails any
    // comparison.
    auto raw = [&](const Bytes &body) {
        int fd = ConnectService(service_->Socket());
        Bytes answer;
        bool answered = SendMessage(fd, body) && ReceiveMessage(fd, answer);
        close(fd);
        Reader r(answer);
        int32_t result = r.I32();
        return answered && r.Ok() ? result : 12345;
    };
    EXPECT_EQ(raw({0xEE}), LIBUSB_ERROR_NOT_SUPPORTED) << "unknown operation";
    EXPECT_EQ(raw({static_cast<uint8_t>(Op::Open)}), LIBUSB_ERROR_INVALID_PARAM) << "missing instance";
    EXPECT_EQ(raw({static_cast<uint8_t>(Op::Open), 9, 9, 9, 9}), LIBUSB_ERROR_NO_DEVICE) << "unknown device";
    EXPECT_EQ(raw({static_cast<uint8_t>(Op::ClaimInterface), 0}), LIBUSB_ERROR_INVALID_PARAM)
        << "not a handle";
    EXPECT_EQ(raw({static_cast<uint8_t>(Op::Note), 200}), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(raw({static_cast<uint8_t>(Op::Ref), 1, 0, 0, 0, 5, 0, 0, 0}), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(raw({static_cast<uint8_t>(Op::Control), 0xFF, 0xFF, 0xFF, 0x7F}), LIBUSB_ERROR_INVALID_PARAM);

    // A handle connection sending a transfer with lying lengths.
    int fd = ConnectService(service_->Socket());
    Bytes answer;
    Writer open;
    open.U8(static_cast<uint8_t>(Op::Open)).U32(1);
    ASSERT_TRUE(SendMessage(fd, open.Body()) && ReceiveMessage(fd, answer));
    Writer bulk;
    // The fields contradict each other: one speaks of 100 bytes, while the buffer that follows has
    // three. The connection must survive this, because the next check still uses it.
    bulk.U8(static_cast<uint8_t>(Op::BulkTransfer)).U8(0x01).U32(100).U32(0).U32(3).U8(1).U8(2).U8(3);
    ASSERT_TRUE(SendMessage(fd, bulk.Body()) && ReceiveMessage(fd, answer));
    EXPECT_EQ(Reader(answer).I32(), LIBUSB_ERROR_INVALID_PARAM);
    // An announced length beyond the limit drops the connection.
    const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 1};
    ASSERT_EQ(write(fd, huge, sizeof huge), static_cast<ssize_t>(sizeof huge));
    EXPECT_FALSE(ReceiveMessage(fd, answer));
    close(fd);

    // Garbage, then a client vanishing in the middle of a held transfer.
    fd = ConnectService(service_->Socket());
    // Announces three bytes, sends two and closes, which leaves the service with an unfinished
    // message.
    const uint8_t junk[] = {3, 0, 0, 0, 1, 2};
    ASSERT_EQ(write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    close(fd);
    {
        OpenInterface other(rig->Device(), 0);
        EXPECT_EQ(other.claimResult, LIBUSB_ERROR_BUSY);
    }
    // Giving up the claim prepares two things: the transfer checks just below, and the child
    // process, which needs the interface free to claim it.
    libusb_release_interface(rig->H(), 0);
    Bytes m(10, 0);
    int moved = 0;
    EXPECT_EQ(libusb_bulk_transfer(rig->H(), 0x01, m.data(), 10, &moved, 100), LIBUSB_ERROR_IO)
        << "transfer on a released interface";
    EXPECT_EQ(libusb_bulk_transfer(rig->H(), 0x05, m.data(), 10, &moved, 100), LIBUSB_ERROR_NOT_FOUND);

    // A client killed while the service holds its bulk transfer.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens a session of its own rather than using the one inherited through the
        // fork. It leaves with _exit, so that it never runs the parent's test clean-up.
        UsbSession usb;
        OpenInterface held(usb.Only(), 0);
        Bytes in(64);
        int n = 0;
        libusb_bulk_transfer(held.handle, 0x82, in.data(), 64, &n, 0); // nothing queued: held for ever
        _exit(0);
    }
    // Waits up to about a second (500 times 2 ms) for the child's claim. The rig released its own,
    // so a count of one can only be the child's.
    for (int i = 0; i < 500 && Counter("claims") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(Counter("claims"), 1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The service learns of the death from the closed connection, so the count falls with some
    // delay. It must reach zero before the rig can claim the interface again.
    for (int i = 0; i < 500 && Counter("claims") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(Counter("claims"), 0);
    EXPECT_EQ(libusb_claim_interface(rig->H(), 0), 0);
    EXPECT_TRUE(control_->Command("list"));
    EXPECT_GT(Counter("malformed"), 0);
}

} // namespace
} // namespace vt
