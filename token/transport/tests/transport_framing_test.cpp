// What each transport puts on the wire and how it reads the answers, with
// the virtual token recording the frames and injecting faults.
#include "transport_fixture.h"

#include <chrono>

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

const Bytes kRead255 = {0x00, 0xB0, 0x00, 0x00, 0xFF};

// Device creates the token and stores its id and transport; Fault, Send and ExpectNoProblems then
// work on that token. It therefore has to run first, and a second call redirects the helpers to
// the new token.
class TransportFramingTest : public TransportTest {
protected:
    // A device of that kind answering 00 B0 with 255 pattern bytes.
    void *Device(const char *kind, uint32_t transport, uint32_t tokenType)
    {
        id_ = Create(std::string("kind=") + kind);
        Ok("rule id=" + std::to_string(id_) + " prefix=00B0 pattern=255 sw=9000");
        Ok("rule id=" + std::to_string(id_) + " prefix=80EE echo=1 sw=9000");
        transport_ = transport;
        return OpenOnly(transport, tokenType);
    }
    // Arms a fault on the current token. The default count lets it strike once; tests pass -1 when
    // it has to last through retries.
    void Fault(const std::string &name, long long count = 1, uint32_t value = 0)
    {
        Ok("fault id=" + std::to_string(id_) + " name=" + name + " count=" + std::to_string(count) +
           " value=" + std::to_string(value));
    }
    Answer Send(void *h, const Bytes &command, uint32_t mode = 0, uint32_t capacity = 4096)
    {
        return Transmit(transport_, h, command, mode, capacity);
    }
    void ExpectNoProblems()
    {
        // The message is built only when the check fails, so the index never touches an empty
        // list.
        EXPECT_TRUE(control_->Trace(id_, "problems").empty()) << control_->Trace(id_, "problems")[0];
    }
    static Bytes Pattern(size_t n)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(i);
        return b;
    }
    // A command whose data the token sends back, so the expected answer is Pattern(dataLen). The
    // length field is a single byte, which limits dataLen to 255. Echo(1) is 80 EE 00 00 01 00.
    static Bytes Echo(size_t dataLen)
    {
        Bytes c = {0x80, 0xEE, 0x00, 0x00, static_cast<uint8_t>(dataLen)};
        Bytes data = Pattern(dataLen);
        c.insert(c.end(), data.begin(), data.end());
        return c;
    }
    uint32_t id_ = 0;
    uint32_t transport_ = 0;
};

// ---- type-1 HID ----

TEST(TransportHid1Geometry, ReportSizeClasses)
{
    // A report holds 3 header bytes, the payload and padding up to the next size class. Sizes grow
    // in steps of 8 up to 272, 64 up to 528, 128 up to 1040 and 256 after that. Payload 6 needs 9
    // bytes, so 16 with 7 of padding; payload 270 needs 273, so 336 with 63; payload 1038 needs
    // 1041, so 1296 with 255. No padding in the table goes beyond what its single byte can hold.
    const struct {
        uint32_t payload;
        uint8_t id;
        uint32_t length, padding;
    } cases[] = {
        {0, 1, 8, 5},          {5, 1, 8, 0},        {6, 2, 16, 7},       {269, 34, 272, 0},
        {270, 35, 336, 63},    {525, 38, 528, 0},   {526, 39, 656, 127}, {1037, 42, 1040, 0},
        {1038, 43, 1296, 255}, {3341, 51, 3344, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        kv::transport::Hid1Geometry g;
        ASSERT_TRUE(kv::transport::Hid1GeometryFor(c.payload, &g));
        EXPECT_EQ(g.reportId, c.id);
        EXPECT_EQ(g.length, c.length);
        EXPECT_EQ(g.padding, c.padding);
        // The way back from id to length has to agree, as the report id alone tells a reader how
        // long the report is.
        EXPECT_EQ(kv::transport::Hid1LengthOfId(c.id), c.length);
    }
}

TEST_F(TransportFramingTest, Hid1PlainReportsAndAnswers)
{
    void *h = Device("hid1", KV_TRANSPORT_HID, 1);
    ASSERT_NE(h, nullptr);
    Answer a = Send(h, kRead255);
    EXPECT_EQ(a.rc, KV_OK);
    EXPECT_EQ(a.data, Pattern(255));
    a = Send(h, Echo(1)); // 6 bytes: report id 2, 16 bytes, p = 7
    EXPECT_EQ(a.rc, KV_OK);
    auto out = Frames(id_, 'o');
    ASSERT_EQ(out.size(), 2u);
    // The first three bytes are report id, padding count and frame type. The 5-byte command fills
    // the 8-byte report exactly.
    EXPECT_EQ(out[0], "010004" + vt::ToHex(kRead255));
    EXPECT_EQ(out[1], "020704" + vt::ToHex(Echo(1)) + "00000000000000");
    ExpectNoProblems();

    a = Send(h, {}); // status: frame type 8 without payload
    EXPECT_EQ(a.rc, KV_OK);
    // With no payload, all five bytes after the header are padding, hence the count 05.
    EXPECT_EQ(Frames(id_, 'o').back(), "0105080000000000");
}

TEST_F(TransportFramingTest, Hid1SessionOpensOncePerHandleAndAgainAfter6FFB)
{
    void *h = Device("hid1", KV_TRANSPORT_HID, 1);
    ASSERT_NE(h, nullptr);
    // Counts session requests by the third byte of each written frame, type 20.
    auto sessionRequests = [&] {
        int n = 0;
        for (const auto &f : Frames(id_, 'o'))
            n += f.substr(4, 2) == "20";
        return n;
    };
    // 5 + 11 = 16 bytes, exactly one cipher block. This length would show a needless padding
    // block, because the report would then grow.
    Bytes sixteen = Echo(11);
    for (int i = 0; i < 2; ++i) {
        Answer a = Send(h, sixteen, 1);
        EXPECT_EQ(a.rc, KV_OK);
        EXPECT_EQ(a.data, Pattern(11));
    }
    EXPECT_EQ(sessionRequests(), 1);
    // 16 bytes of ciphertext, no padding block: payload 21 bytes, report 24.
    std::string last = Frames(id_, 'o').back();
    // 3 header bytes and 21 of payload make 24, which is report id 3 with no padding; frame type
    // 24 carries the session data.
    EXPECT_EQ(last.substr(0, 8), "03002400");
    EXPECT_EQ(last.size(), 48u);

    EXPECT_EQ(Send(h, kRead255, 1).data, Pattern(255));
    Fault("sw", 1, 0x6FFB);
    // At this level 6FFB goes straight to the caller and the command is not repeated. It does drop
    // the session, so the next send asks for a new one and the count rises to 2.
    EXPECT_EQ(Send(h, kRead255, 1).rc, KV_ERR_CARD_SW_BASE | 0x6FFB);
    EXPECT_EQ(Send(h, kRead255, 1).rc, KV_OK);
    EXPECT_EQ(sessionRequests(), 2);
    ExpectNoProblems();
}

TEST_F(TransportFramingTest, Hid1RefusedSessionFallsBackToPlain)
{
    void *h = Device("hid1", KV_TRANSPORT_HID, 1);
    ASSERT_NE(h, nullptr);
    Fault("refuse_keysetup");
    EXPECT_EQ(Send(h, kRead255, 1).data, Pattern(255));
    EXPECT_EQ(Send(h, kRead255, 1).rc, KV_OK);
    auto out = Frames(id_, 'o');
    // One refused request and two plain commands. A fourth frame would mean that the second send
    // had asked for a session again, although the refusal is meant to hold for the handle.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].substr(4, 2), "04");
    EXPECT_EQ(out[2].substr(4, 2), "04");
}

TEST_F(TransportFramingTest, Hid1StatusFramesAndMalformedAnswers)
{
    void *h = Device("hid1", KV_TRANSPORT_HID, 1);
    ASSERT_NE(h, nullptr);
    // The busy value packs unit and count: 0x0304 is 4 units of 5 ms. Waits and the ready notice
    // are handled inside the exchange, in both modes for "answer_ready", while damaged frames end
    // it with an error.
    const struct {
        const char *fault;
        uint32_t value;
        uint32_t mode;
        KvResult rc;
    } cases[] = {
        {"busy", 0x0304, 0, KV_OK},
        {"still_working", 0, 0, KV_OK},
        {"answer_ready", 0, 0, KV_OK},
        {"answer_ready", 0, 1, KV_OK},
        {"hid1_id0", 0, 0, KV_ERR_DEV_BAD_FRAME},
        {"hid1_id_big", 0, 0, KV_ERR_DEV_BAD_FRAME},
        {"hid1_padding", 0, 0, KV_ERR_DEV_BAD_FRAME},
        {"hid1_frame_type", 0, 0, KV_ERR_DEV_FRAME_TYPE},
        {"hid1_ident", 0, 1, KV_ERR_DEV_BAD_FRAME},
        {"sw", 0x6A82, 0, KV_ERR_CARD_SW_BASE | 0x6A82},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " mode " + std::to_string(c.mode));
        // The names are compared as strings, since comparing two char pointers would test
        // addresses. Busy strikes three times to show that waits can follow one another.
        Fault(c.fault, c.fault == std::string("busy") ? 3 : 1, c.value);
        // A short answer, so that a bad padding count cannot look valid.
        Answer a = Send(h, Echo(1), c.mode);
        EXPECT_EQ(a.rc, c.rc);
        if (c.rc == KV_OK) {
            EXPECT_EQ(a.data, Pattern(1));
        }
        // Removes a fault that the exchange did not use up, so that it cannot strike in the next
        // case.
        Ok("clear-faults id=" + std::to_string(id_));
    }
}

TEST_F(TransportFramingTest, WaitCommandTimesOutWhileTheTokenStaysBusy)
{
    const struct {
        const char *kind;
        uint32_t transport, tokenType;
    } cases[] = {{"hid1", KV_TRANSPORT_HID, 1}, {"hid2", KV_TRANSPORT_HID, 2}, {"msd1", KV_TRANSPORT_MSD, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        void *h = Device(c.kind, c.transport, c.tokenType);
        ASSERT_NE(h, nullptr);
        // The fault has to last: if the token became ready within the 100 ms, the wait would end
        // with an answer instead of the time-out.
        Fault("busy", -1, 0x0301); // 5 ms unit
        auto start = Clock::now();
        EXPECT_EQ(Send(h, WaitCommand(100)).rc, KV_ERR_DEV_BUSY_TIMEOUT);
        // The lower bound proves that the time was really spent and not cut short after a few busy
        // frames. The steady clock cannot jump while it is measured.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
        // The next Device call insists on a single interface per transport, and hid1 and hid2
        // share one. The handles are closed by hand, so the list is emptied to keep TearDown from
        // closing them again.
        Ok("remove id=" + std::to_string(id_));
        for (auto &[handle, ops] : open_)
            ops->Close(handle);
        open_.clear();
    }
}

// ---- type-2 HID ----

TEST_F(TransportFramingTest, Hid2PiecesAndAnswers)
{
    void *h = Device("hid2", KV_TRANSPORT_HID, 2);
    ASSERT_NE(h, nullptr);
    // A 64-byte report has room for 61 bytes after its 3-byte header. 56 data bytes make a 61-byte
    // command and fit in one report; 57 need two. 200 make 205 = 3 x 61 + 22, so four. Control
    // 0x20 says that more follows, the low bits count from 0, and the last report drops the 0x20.
    const struct {
        size_t dataLen;
        std::vector<std::string> controls;
    } cases[] = {{56, {"00"}}, {57, {"20", "01"}}, {200, {"20", "21", "22", "03"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dataLen);
        Ok("clear-trace id=" + std::to_string(id_));
        Answer a = Send(h, Echo(c.dataLen), 1); // mode 1 goes plain on type 2
        EXPECT_EQ(a.rc, KV_OK);
        EXPECT_EQ(a.data, Pattern(c.dataLen));
        std::vector<std::string> controls;
        for (const auto &f : Frames(id_, 'o')) {
            // 128 hex digits are 64 bytes: short last pieces are also sent as full reports.
            EXPECT_EQ(f.size(), 128u);
            controls.push_back(f.substr(2, 2));
        }
        EXPECT_EQ(controls, c.controls);
    }
    EXPECT_EQ(Send(h, kRead255).data, Pattern(255));
    Answer status = Send(h, {});
    EXPECT_EQ(status.rc, KV_OK);
    EXPECT_FALSE(status.data.empty());
    ExpectNoProblems();
}

TEST_F(TransportFramingTest, Hid2BusyRepeatAndMalformedReports)
{
    void *h = Device("hid2", KV_TRANSPORT_HID, 2);
    ASSERT_NE(h, nullptr);
    // Each fault strikes once. Busy and repeat are absorbed and still deliver the full answer,
    // while a wrong counter, length or control byte ends the exchange without another try.
    const struct {
        const char *fault;
        uint32_t value;
        KvResult rc;
    } cases[] = {
        {"busy", 3, KV_OK},
        {"repeat", 0, KV_OK},
        {"hid2_counter", 0, KV_ERR_DEV_BAD_FRAME},
        {"hid2_length", 0, KV_ERR_DEV_BAD_FRAME},
        {"hid2_control", 0, KV_ERR_DEV_BAD_FRAME},
        {"sw", 0x6982, KV_ERR_CARD_SW_BASE | 0x6982},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        Fault(c.fault, 1, c.value);
        Answer a = Send(h, kRead255);
        EXPECT_EQ(a.rc, c.rc);
        if (c.rc == KV_OK) {
            EXPECT_EQ(a.data, Pattern(255));
        }
        Ok("clear-faults id=" + std::to_string(id_));
    }
}

// ---- CCID ----

TEST_F(TransportFramingTest, CcidMessagesAndMoreTime)
{
    void *h = Device("ccid", KV_TRANSPORT_CCID, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Send(h, kRead255).data, Pattern(255));
    Answer atr = Send(h, {});
    EXPECT_EQ(atr.rc, KV_OK);
    EXPECT_GE(atr.data.size(), 2u);
    auto out = Frames(id_, 'o');
    ASSERT_EQ(out.size(), 2u);
    // The 10-byte header holds the message type 6F and the length 5, low byte first; the command
    // follows unchanged.
    EXPECT_EQ(out[0], "6F050000000000000000" + vt::ToHex(kRead255));
    // A status request goes out as message 62 with no data, and its answer is the ATR.
    EXPECT_EQ(out[1], "62000000000000010000");

    Fault("ccid_9060", 3);
    Ok("clear-trace id=" + std::to_string(id_));
    Answer a = Send(h, kRead255);
    EXPECT_EQ(a.rc, KV_OK);
    EXPECT_EQ(a.data, Pattern(255));
    out = Frames(id_, 'o');
    // Three 9060 answers cost three more messages. The follow-ups are GET RESPONSE, as the last
    // one shows, and the command itself is not sent again.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3], "6F050000000000000000"
                      "00C0000000");

    // The fault has to last because a failed read is tried again, and a good message after one bad
    // one would hide the error.
    Fault("ccid_length_off", -1);
    EXPECT_EQ(Send(h, kRead255).rc, KV_ERR_DEV_READ);
    ExpectNoProblems();
}

// ---- mass storage ----

TEST_F(TransportFramingTest, MassStorageProtocolsRoundTrip)
{
    // All exchanges of a kind share one handle, so the status request at the end also shows that a
    // command that failed with an error word leaves the handle usable.
    const struct {
        const char *kind;
        uint32_t tokenType;
    } cases[] = {{"msd1", 1}, {"msd2", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        void *h = Device(c.kind, KV_TRANSPORT_MSD, c.tokenType);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Send(h, kRead255).data, Pattern(255));
        EXPECT_EQ(Send(h, Echo(200)).data, Pattern(200));
        Fault("sw", 1, 0x6A88);
        EXPECT_EQ(Send(h, kRead255).rc, KV_ERR_CARD_SW_BASE | 0x6A88);
        EXPECT_EQ(Send(h, {}).rc, KV_OK);
        ExpectNoProblems();
        Ok("remove id=" + std::to_string(id_));
        for (auto &[handle, ops] : open_)
            ops->Close(handle);
        open_.clear();
    }
}

TEST_F(TransportFramingTest, MassStorageAnswerLengthTolerance)
{
    void *h = Device("msd1", KV_TRANSPORT_MSD, 1);
    ASSERT_NE(h, nullptr);
    Ok("rule id=" + std::to_string(id_) + " prefix=00B1 data=010203 sw=9000");
    const Bytes read3 = {0x00, 0xB1, 0x00, 0x00, 0x03};
    // e = 5: 12 bytes are within the slack, 16 bytes are fetched again.
    const struct {
        uint32_t extra;
        int sends;
    } cases[] = {{5, 1}, {9, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra);
        Ok("clear-trace id=" + std::to_string(id_));
        // The longer answer comes once, so when it is rejected the second fetch gets the proper
        // length and the exchange can still succeed.
        Fault("msd1_extra", 1, c.extra);
        Answer a = Send(h, read3);
        EXPECT_EQ(a.rc, KV_OK);
        EXPECT_EQ(a.data, (Bytes{1, 2, 3}));
        // The caller sees the same three bytes either way. Only the token's command count tells
        // whether the answer was accepted at once or fetched again.
        EXPECT_EQ(control_->Trace(id_, "commands").size(), static_cast<size_t>(c.sends));
    }
}

TEST_F(TransportFramingTest, MassStorageTypeFiveIsRefused)
{
    // Opening with token type 5 works; the refusal comes from the exchange and from the status
    // request.
    void *h = Device("msd1", KV_TRANSPORT_MSD, 5);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Send(h, kRead255).rc, KV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Send(h, {}).rc, KV_ERR_NOT_SUPPORTED);
}

// ---- device objects ----

TEST_F(TransportFramingTest, TransferResultsAndHaltClearing)
{
    // Called to create the token and start from an open transport handle; that handle is not used.
    // The test talks to a device object from the manager, which has to be opened on its own.
    Device("msd1", KV_TRANSPORT_MSD, 1);
    KvUsb::IKvUsbDeviceManager *manager = KvUsb::DevUsbManagerAcquire();
    ASSERT_NE(manager, nullptr);
    KvUsb::IKvUsbDevice *device = manager->FindByName(Names(KV_TRANSPORT_MSD)[0].c_str());
    ASSERT_NE(device, nullptr);
    // 31 bytes that start with USBC, the size and signature of a bulk-only command wrapper, with
    // zeros for the rest.
    const uint8_t junk[31] = {'U', 'S', 'B', 'C'};
    EXPECT_EQ(device->Write(junk, sizeof(junk), 100), KV_ERR_DEV_NO_DEVICE); // not open
    ASSERT_EQ(device->Open(), KV_OK);
    EXPECT_EQ(device->Write(nullptr, 0, 100), KV_ERR_DEV_PARAM);
    // Pipe, time-out and missing device keep their own codes in both directions. An overflow has
    // none and becomes the general write or read error, depending on the direction.
    const struct {
        const char *fault;
        bool write;
        KvResult rc;
    } cases[] = {
        {"xfer_pipe", true, KV_ERR_DEV_PIPE},           {"xfer_pipe", false, KV_ERR_DEV_PIPE},
        {"xfer_timeout", true, KV_ERR_DEV_USB_TIMEOUT}, {"xfer_timeout", false, KV_ERR_DEV_USB_TIMEOUT},
        {"xfer_no_device", true, KV_ERR_DEV_NO_DEVICE}, {"xfer_no_device", false, KV_ERR_DEV_NO_DEVICE},
        {"xfer_overflow", true, KV_ERR_DEV_WRITE},      {"xfer_overflow", false, KV_ERR_DEV_READ},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.write ? " write" : " read"));
        Fault(c.fault);
        // The counter keeps running for the whole service, so the difference is compared: one
        // failed transfer clears the halt once, whatever its cause.
        long long halts = Counter("calls.clear_halt");
        uint8_t buffer[64];
        uint32_t length = sizeof(buffer);
        KvResult rc = c.write ? device->Write(junk, sizeof(junk), 100) : device->Read(buffer, &length, 100);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(Counter("calls.clear_halt") - halts, 1);
        Ok("clear-faults id=" + std::to_string(id_));
    }
    // Close, release the device, then release the manager. TearDown expects the counts of
    // references and handles to be back at 0, so a forgotten call fails the test there.
    device->Close();
    device->Release();
    KvUsb::DevUsbManagerRelease(manager);
}

TEST_F(TransportFramingTest, ControlTransferResults)
{
    Device("hid2", KV_TRANSPORT_HID, 2);
    KvUsb::IKvUsbDeviceManager *manager = KvUsb::DevUsbManagerAcquire();
    ASSERT_NE(manager, nullptr);
    KvUsb::IKvUsbDevice *device = manager->FindByName(Names(KV_TRANSPORT_HID)[0].c_str());
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->Open(), KV_OK);
    // A control transfer that moves nothing is reported as KV_ERR_DEV_WRITE even for a read,
    // unlike an overflow, whose code follows the direction.
    const struct {
        const char *fault;
        bool write;
        KvResult rc;
    } cases[] = {
        {"control_zero", true, KV_ERR_DEV_WRITE},  {"control_zero", false, KV_ERR_DEV_WRITE},
        {"xfer_pipe", true, KV_ERR_DEV_PIPE},      {"xfer_no_device", false, KV_ERR_DEV_NO_DEVICE},
        {"xfer_overflow", false, KV_ERR_DEV_READ}, {"xfer_overflow", true, KV_ERR_DEV_WRITE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.write ? " write" : " read"));
        Fault(c.fault);
        uint8_t report[64] = {0x21};
        uint32_t length = sizeof(report);
        EXPECT_EQ(c.write ? device->Write(report, sizeof(report), 100) : device->Read(report, &length, 100),
                  c.rc);
        Ok("clear-faults id=" + std::to_string(id_));
    }
    // The buffer is valid here, so it is the zero length alone that makes both calls parameter
    // errors.
    uint8_t empty[1] = {0x21};
    uint32_t zero = 0;
    EXPECT_EQ(device->Write(empty, 0, 100), KV_ERR_DEV_PARAM);
    EXPECT_EQ(device->Read(empty, &zero, 100), KV_ERR_DEV_PARAM);
    ExpectNoProblems();
    device->Close();
    device->Release();
    KvUsb::DevUsbManagerRelease(manager);
}

TEST_F(TransportFramingTest, StatusWrapperWithAnotherTagIsAPipeError)
{
    void *h = Device("msd1", KV_TRANSPORT_MSD, 1);
    ASSERT_NE(h, nullptr);
    auto *handle = static_cast<kv::transport::ScsiTransportHandle *>(h);
    // The wrapped write is called directly instead of through Transmit, so the test opens and
    // closes the device itself.
    ASSERT_EQ(handle->device->Open(), KV_OK);
    uint8_t block[16] = {0xFF, 'K', 'V', 'K', 'E', 'Y', 0x04, 0x00, 0x05};
    Fault("csw_tag");
    EXPECT_EQ(kv::transport::ScsiWrappedWrite(handle, 5, block, 16, kRead255.data(), 5), KV_ERR_DEV_PIPE);
    // Differs from the call before only in the block length, 15 instead of 16, which is refused as
    // a parameter error.
    EXPECT_EQ(kv::transport::ScsiWrappedWrite(handle, 5, block, 15, kRead255.data(), 5), KV_ERR_DEV_PARAM);
    handle->device->Close();
}

TEST_F(TransportFramingTest, AnswersLargerThanTheBufferAreRefused)
{
    // The code depends on the protocol: type-2 HID reports an oversized answer as a bad frame, the
    // others as a buffer that is too small.
    const struct {
        const char *kind;
        uint32_t transport, tokenType;
        KvResult rc;
    } cases[] = {
        {"hid1", KV_TRANSPORT_HID, 1, KV_ERR_BUFFER_TOO_SMALL},
        {"hid2", KV_TRANSPORT_HID, 2, KV_ERR_DEV_BAD_FRAME},
        {"ccid", KV_TRANSPORT_CCID, 0, KV_ERR_BUFFER_TOO_SMALL},
        {"msd1", KV_TRANSPORT_MSD, 1, KV_ERR_BUFFER_TOO_SMALL},
        {"msd2", KV_TRANSPORT_MSD, 2, KV_ERR_BUFFER_TOO_SMALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        void *h = Device(c.kind, c.transport, c.tokenType);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Send(h, kRead255, 0, 254).rc, c.rc); // the helper checks the guard bytes
        // The exact fit has to work on the same handle right after the refusal. 255 is enough
        // although the token also sends a 2-byte status word, so callers need no extra room for
        // it.
        EXPECT_EQ(Send(h, kRead255, 0, 255).data, Pattern(255));
        Ok("remove id=" + std::to_string(id_));
        for (auto &[handle, ops] : open_)
            ops->Close(handle);
        open_.clear();
    }
}

} // namespace
} // namespace kvtest
