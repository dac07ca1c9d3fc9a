// Device operations on the made-up transport: what is sent, on which path,
// and what is refused before anything is sent.
#include "kvdialog_protocol.h"
#include "type2_drv_fake.h"

#include <sys/wait.h>

namespace {

using namespace t2;

// Calls the driver's operation table over a scripted transport and compares command bytes, path
// letters and result codes. UseDevice stores the device information in the slot, opens a context
// into ctx_ and clears the record of that opening. A test then queues card replies with Script,
// calls an operation and reads Sent() and Paths(). Some tests look into or damage the shared cache
// behind ctx_, and the PIN cache test forks to get a second process.
class DevOpsTest : public DrvFakeTest {
protected:
    void UseDevice(uint8_t version, uint32_t devAuthAlg, uint8_t kind = 0)
    {
        Type2DevInfo d = DevInfo(version);
        // The serial is 12 characters as long as the process id fits 7 digits and the counter 4:
        // process 4321 and counter 7 give V00043210007. Later tests count on that length and on
        // the leading V.
        snprintf(d.serial, sizeof(d.serial), "V%07d%04d", (int)getpid(), sequence_++);
        d.devAuthAlg = devAuthAlg;
        d.value228 = kind;
        ASSERT_EQ(0u, DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, &d, sizeof(d)));
        ctx_ = Open();
        Clear();
    }
    Type2DrvContext *ctx_ = nullptr;
    static int sequence_;
};
int DevOpsTest::sequence_ = 0;

TEST_F(DevOpsTest, DeviceAuthenticationCodeFollowsTheVersionByte)
{
    // Under flag 0x400 P2 is 2 for version 1 and 0 for version 2; under flag 0x01 it is 0 for
    // version 1 and 2 for version 3. Neither value settles P2 alone.
    struct Case {
        uint8_t version;
        uint32_t alg; // the card's algorithm flags
        uint8_t p2;
    } cases[] = {{1, 0x400, 2}, {2, 0x400, 0}, {1, 0x01, 0}, {3, 0x01, 2}};
    for (const Case &c : cases) {
        // Ends the context of the round before, so that UseDevice opens a new one for the next
        // version and flags.
        ops_.DrvClose(slot_, 1);
        UseDevice(c.version, c.alg);
        Script({{{}, 0x9000}});
        Bytes value = Fill(16, 0x5A);
        EXPECT_EQ(0u, ops_.DrvDevAuth(slot_, value.data(), 16));
        ASSERT_EQ(1u, Sent().size());
        EXPECT_EQ(Hex(Cat({0x80, 0x10, 0x00, c.p2, 0x00, 0x00, 0x10}, value)), Hex(Sent()[0]));
        EXPECT_EQ("S", Paths());
    }
}

TEST_F(DevOpsTest, DeviceKeyChangeForms)
{
    UseDevice(2, 0x400);
    // A 16-byte key goes out in class 80 with P2 FF; the other accepted lengths use class 84, with
    // P2 02 for 8 bytes and 00 for 20 and 36. The last head byte is the length, so 36 shows as 24
    // hex.
    struct Case {
        uint32_t len;
        KvResult rc;
        std::string head; // empty: nothing sent
    } cases[] = {
        {16, 0, "80 12 00 FF 00 00 10"}, {8, 0, "84 12 00 02 00 00 08"},  {36, 0, "84 12 00 00 00 00 24"},
        {37, KV_T2_ERR_ARG, ""},         {20, 0, "84 12 00 00 00 00 14"},
    };
    for (const Case &c : cases) {
        Clear();
        Script({{{}, 0x9000}});
        Bytes key = Fill(c.len, 0x33);
        EXPECT_EQ(c.rc, ops_.DrvChangeDevAuthKey(slot_, key.data(), c.len)) << c.len;
        if (c.head.empty()) {
            EXPECT_TRUE(Sent().empty()) << c.len;
            continue;
        }
        ASSERT_EQ(1u, Sent().size()) << c.len;
        EXPECT_EQ(c.head, Hex(Bytes(Sent()[0].begin(), Sent()[0].begin() + 7))) << c.len;
    }
}

TEST_F(DevOpsTest, RefusedBeforeAnythingIsSent)
{
    UseDevice(2, 0x400);
    // The next test has 20 bytes of extension data accepted, so 21 is one too many. 260 would turn
    // into 4 if cut to the single length byte that follows E0 in the command.
    Bytes d21 = Fill(21, 1), d260 = Fill(260, 1), d3 = Fill(3, 1);
    std::string label33(33, 'L');
    uint8_t out[64];
    uint32_t outLen = sizeof(out);
    BlkUiRequestCtxTag ui;
    // The lambdas hold references, so the buffers above must outlive the loop. In the remote
    // authentication rows 255 is the device, 256 is outside the handle range and 9 is in range but
    // not open.
    struct Case {
        const char *what;
        KvResult expected;
        std::function<KvResult()> call;
    } cases[] = {
        {"extension data of 21 bytes", KV_T2_ERR_ARG,
         [&] { return ops_.DrvSetExtData(slot_, d21.data(), 21); }},
        {"extension data of 3 bytes", KV_T2_ERR_ARG, [&] { return ops_.DrvSetExtData(slot_, d3.data(), 3); }},
        {"extension data of 260 bytes", KV_T2_ERR_ARG,
         [&] { return ops_.DrvSetExtData(slot_, d260.data(), 260); }},
        {"label of 33 bytes", KV_T2_ERR_ARG, [&] { return ops_.DrvChangeLabel(slot_, label33.c_str(), 33); }},
        {"remote authentication of the device", KV_T2_ERR_ARG,
         [&] { return ops_.DrvGetRemoteAuthParam(slot_, 255, 0, d3.data(), 3, out, &outLen); }},
        {"remote authentication, handle 256", KV_T2_ERR_BAD_HANDLE,
         [&] { return ops_.DrvGetRemoteAuthParam(slot_, 256, 0, d3.data(), 3, out, &outLen); }},
        {"remote authentication, handle not open", KV_T2_ERR_NOT_OPEN,
         [&] { return ops_.DrvGetRemoteAuthParam(slot_, 9, 0, d3.data(), 3, out, &outLen); }},
        {"dialog context, handle 256", KV_T2_ERR_BAD_HANDLE,
         [&] { return ops_.DrvGetUiContext(slot_, 256, 4, &ui); }},
        {"login state of PIN type 2", KV_T2_ERR_ARG, [&] { return ops_.DrvResetLoginState(slot_, 255, 2); }},
        {"PIN information of type 3", KV_T2_ERR_ARG,
         [&] {
             uint32_t a, b, c;
             return ops_.DrvGetPinInfo(slot_, 255, 3, &a, &b, &c);
         }},
    };
    for (const Case &c : cases) {
        Clear();
        EXPECT_EQ(c.expected, c.call()) << c.what;
        EXPECT_TRUE(Sent().empty()) << c.what;
    }
}

TEST_F(DevOpsTest, ExtensionDataLabelAndMediaId)
{
    UseDevice(2, 0x400);
    Script({{{}, 0x9000}});
    Bytes d20 = Fill(20, 7);
    EXPECT_EQ(0u, ops_.DrvSetExtData(slot_, d20.data(), 20));
    ASSERT_EQ(1u, Sent().size());
    // The length 16 hex is 22: the two bytes E0 14 plus the 20 data bytes that 14 hex counts.
    EXPECT_EQ(Hex(Cat(H("80 33 00 00 00 00 16 E0 14"), d20)), Hex(Sent()[0]));
    EXPECT_EQ("S", Paths());

    uint8_t id[64];
    uint32_t len = sizeof(id);
    ASSERT_EQ(0u, ops_.DrvGetMediaId(slot_, id, &len));
    EXPECT_EQ('V', id[0]);
    EXPECT_EQ(12u, len);

    Clear();
    Script({{{}, 0x9000}});
    // Bit 0 has to be set here, or finding it clear after the label change would prove nothing.
    ASSERT_EQ(1u, ctx_->cache->summaryFlags & 1);
    EXPECT_EQ(0u, ops_.DrvChangeLabel(slot_, "fresh", 5));
    EXPECT_EQ(Hex(H("80 02 00 00 00 00 05 66 72 65 73 68")), Hex(Sent().at(0)));
    EXPECT_EQ(0u, ctx_->cache->summaryFlags & 1) << "the label is read back";

    Clear();
    Script({{{}, 0x9000}});
    EXPECT_EQ(0u, ops_.DrvChangeMediaId(slot_, (const uint8_t *)"NEWID", 5));
    EXPECT_EQ("S", Paths());
    EXPECT_EQ(0u, ctx_->cache->summaryFlags & 1);
}

TEST_F(DevOpsTest, RawCommandsTakeThePathAsked)
{
    UseDevice(2, 0x400);
    Script({{H("01 02"), 0x9000}, {H("03 04"), 0x9000}});
    uint8_t reply[16];
    uint32_t len = sizeof(reply);
    Bytes apdu = H("80 50 00 00 00 00 02");
    EXPECT_EQ(0u, ops_.DrvSendApdu(slot_, 0, apdu.data(), 7, reply, &len));
    // len carries the buffer size in and the reply length out, so it is set again for the second
    // call.
    len = sizeof(reply);
    EXPECT_EQ(0u, ops_.DrvSendApdu(slot_, 1, apdu.data(), 7, reply, &len));
    EXPECT_EQ("PS", Paths());
    EXPECT_EQ(Hex(apdu), Hex(Sent()[1])) << "sent unchanged";
}

TEST_F(DevOpsTest, RemoteUnblockNeedsAHeldValueAndARecordOfMode1)
{
    UseDevice(2, 0x400);
    // Cast to BlkRemoteUnblockTag below, so the order and width of these fields must match what
    // the driver reads.
    struct Record {
        uint32_t mode, hash;
        const uint8_t *value;
        uint32_t valueLen;
        const uint8_t *second;
        uint32_t secondLen;
    } rec1 = {1, KV_HASH_SM3, (const uint8_t *)"sig", 3, nullptr, 0}, rec0 = rec1;
    rec0.mode = 0;
    auto *r1 = reinterpret_cast<const BlkRemoteUnblockTag *>(&rec1);
    auto *r0 = reinterpret_cast<const BlkRemoteUnblockTag *>(&rec0);
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN,
              ops_.DrvUnblockPinRemote(slot_, 255, r1, nullptr, 0, (const uint8_t *)"n", 1));
    // No value is held yet, but mode 0 gets its own code and not the one for the missing value:
    // the mode is judged first.
    EXPECT_EQ(0xE0600013u, ops_.DrvUnblockPinRemote(slot_, 255, r0, nullptr, 0, (const uint8_t *)"n", 1));
    // A held value is used once, also by a refused attempt.
    ctx_->remoteLen = 64;
    memset(ctx_->remote, 0x42, 64);
    EXPECT_EQ(0xE0600013u, ops_.DrvUnblockPinRemote(slot_, 255, r0, nullptr, 0, (const uint8_t *)"n", 1));
    EXPECT_EQ(0u, ctx_->remoteLen);
    EXPECT_EQ(0, ctx_->remote[0]);
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN,
              ops_.DrvUnblockPinRemote(slot_, 255, r1, nullptr, 0, (const uint8_t *)"n", 1));
    EXPECT_TRUE(Sent().empty());
}

// The fourth argument of DrvCachePinGet picks the place: 1 is this process's own record, 2 the one
// shared between processes, 3 is refused. The cache mode decides where a set goes: nowhere in mode
// 0, to the own record in mode 1, to the shared one in mode 2. An empty record still reads with
// result 0, and only its zero first byte tells.
TEST_F(DevOpsTest, PinCachePlaces)
{
    UseDevice(2, 0x400);
    uint32_t app = OpenApp(ctx_, "APP", 3);
    uint8_t record[72], back[72];
    memset(record, 0x5C, sizeof(record));

    profile_->u4PinCacheMode = 0;
    EXPECT_EQ(0u, ops_.DrvCachePinSet(slot_, app, 1, record));
    EXPECT_EQ(0u, ops_.DrvCachePinGet(slot_, app, 1, 1, back));
    EXPECT_EQ(0, back[0]);
    EXPECT_EQ(0u, ops_.DrvCachePinGet(slot_, app, 1, 2, back));
    EXPECT_EQ(0, back[0]) << "mode 0 stores nothing";
    EXPECT_EQ(0xE060300Du, ops_.DrvCachePinGet(slot_, app, 1, 3, back));
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvCachePinSet(slot_, app, 2, record));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvCachePinSet(slot_, 17, 1, record));

    profile_->u4PinCacheMode = 1;
    EXPECT_EQ(0u, ops_.DrvCachePinSet(slot_, app, 6, record));
    EXPECT_EQ(0u, ops_.DrvCachePinGet(slot_, app, 6, 1, back));
    EXPECT_EQ(0, memcmp(record, back, 72));
    EXPECT_EQ(0u, ops_.DrvRefreshInfo(slot_, 6, 1));
    EXPECT_EQ(0u, ops_.DrvCachePinGet(slot_, app, 6, 1, back));
    EXPECT_EQ(0, back[0]);

    // Mode 2: a record stored by another process is read here.
    profile_->u4PinCacheMode = 2;
    // Queued before the fork, so that the child's copy of the transport has the reply. It ends in
    // id 3, as in OpenApp above, so both processes mean the same application.
    Script({{Bytes{0, 0, 0, 1, 2, 3, 0, 4, 0, 3}, 0x9000}});
    pid_t pid = fork();
    // The child leaves through _exit on each path and so never runs TearDown or further tests.
    // Exit code 10 means the open failed, 11 the context or application, 1 the set.
    if (pid == 0) {
        uint8_t identity[16], dev[112];
        if (ops_.DrvOpen(slot_, identity, dev) != 0)
            _exit(10);
        Type2DrvContext *ctx = nullptr;
        Type2AppEntry *e = nullptr;
        if (Type2CtxGet(slot_, &ctx) != 0 || Type2AppOpenByName(ctx, "APP", &e, nullptr) != 0)
            _exit(11);
        // Reduced to 0 or 1 because an exit status keeps only 8 bits, and a result ending in 00
        // would pass for success.
        _exit(int(ops_.DrvCachePinSet(slot_, e->handle, 1, record) != 0));
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0u, ops_.DrvCachePinGet(slot_, app, 1, 2, back));
    EXPECT_EQ(0, memcmp(record, back, 72));
    EXPECT_EQ(0u, ops_.DrvCachePinGet(slot_, app, 1, 1, back));
    EXPECT_EQ(0, back[0]) << "this process's own record is untouched";
    EXPECT_EQ(0u, ops_.DrvCachePinClr(slot_, app, 1));
    EXPECT_EQ(0u, ops_.DrvCachePinGet(slot_, app, 1, 2, back));
    EXPECT_EQ(0, back[0]);
}

TEST_F(DevOpsTest, TokenInformationFlagsAndSizes)
{
    profile_->u4FixedAppMode = 1;
    char saved[sizeof(profile_->szAppName)];
    memcpy(saved, profile_->szAppName, sizeof(saved));
    strcpy(profile_->szAppName, "DEFAULT");
    // Queued before UseDevice, which opens the context with the fixed application mode on and may
    // need the reply then.
    Script({{Bytes{0, 0, 0, 1, 2, 3, 0, 4, 0, 1}, 0x9000}});
    UseDevice(2, 0x400, 5);
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = 391;
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvGetTokenInfo(slot_, &info));

    // Six tries at most, five left, and 01 for a PIN that is still the default, shown below as
    // flag 0x80000.
    Script({{H("06 05 01"), 0x9000}});
    info.u4Size = KV_TOKEN_INFO_SIZE;
    ASSERT_EQ(0u, ops_.DrvGetTokenInfo(slot_, &info));
    EXPECT_EQ(0x408u | 0x80000u | 0x100u | 0x5u, info.u4Flags);
    EXPECT_EQ(5u, info.u4DevKind) << "device kind: the u16 at 228";
    EXPECT_EQ(0xFFFFFFFFu, info.u4MaxContainers) << "byte 230 of 0: no container limit";
    EXPECT_EQ(2u, info.u4Version);
    EXPECT_EQ(6u, info.u4MaxPinTries);
    EXPECT_EQ(5u, info.u4PinTriesLeft);
    EXPECT_EQ(1u, info.u4FirstAppExists);
    EXPECT_EQ(2u, info.u4TokenType);
    EXPECT_EQ(5u, info.u4DevKind);

    // The version-0 form: 392 bytes written, nothing after.
    uint8_t raw[KV_TOKEN_INFO_SIZE];
    memset(raw, 0xEE, sizeof(raw));
    // 500 bytes hold the version-0 form but are not the full size, so the driver answers in the
    // old form and sets the size field to 392.
    uint32_t size = 500;
    memcpy(raw, &size, 4);
    ASSERT_EQ(0u, ops_.DrvGetTokenInfo(slot_, reinterpret_cast<BlkTokenInfoTag *>(raw)));
    uint32_t version = 9;
    memcpy(&size, raw, 4), memcpy(&version, raw + 4, 4);
    EXPECT_EQ(KV_TOKEN_INFO_V0_SIZE, size);
    EXPECT_EQ(0u, version);
    EXPECT_EQ(0xEE, raw[KV_TOKEN_INFO_V0_SIZE]);
    memcpy(profile_->szAppName, saved, sizeof(saved));

    // Without a fixed application, bits 0x8 and 0x80000 go: 0x8050D becomes 0x505.
    profile_->u4FixedAppMode = 0;
    ASSERT_EQ(0u, ops_.DrvGetTokenInfo(slot_, &info));
    EXPECT_EQ(0x400u | 0x100u | 0x5u, info.u4Flags);
}

// Another process of the user can write the shared block at any time: a
// length read from it never reaches past its field.
TEST_F(DevOpsTest, SummaryLengthsFromTheSharedCacheAreCheckedBeforeUse)
{
    struct Case {
        const char *what;
        void (*damage)(Type2DevSummary *s);
    } cases[] = {
        {"serial length 2,000", [](Type2DevSummary *s) { s->serialLen = 2000; }},
        {"serial length 33", [](Type2DevSummary *s) { s->serialLen = 33; }},
        {"label length 33", [](Type2DevSummary *s) { s->labelLen = 33; }},
        {"manufacturer length 65", [](Type2DevSummary *s) { s->manufacturerLen = 65; }},
        {"issuer length 0xFFFFFFFF", [](Type2DevSummary *s) { s->issuerLen = 0xFFFFFFFFu; }},
    };
    UseDevice(2, 0x400);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Type2SharedCache *shared = ctx_->cache;
        memset(shared->apps[3].userPin, 0x5A, sizeof(shared->apps[3].userPin));
        c.damage(&shared->summary);
        // With room for 4,000 bytes, the buffer size is not what stops a length of 2,000.
        std::vector<uint8_t> id(4000, 0xEE);
        uint32_t len = uint32_t(id.size());
        ASSERT_EQ(0u, ops_.DrvGetMediaId(slot_, id.data(), &len));
        ASSERT_EQ(12u, len) << "the serial read afresh";
        EXPECT_EQ('V', id[0]);
        EXPECT_EQ(0xEE, id[12]);

        // Damaged a second time, because DrvGetMediaId may have reloaded the summary and removed
        // the first damage.
        c.damage(&shared->summary);
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof(info));
        info.u4Size = KV_TOKEN_INFO_SIZE;
        ASSERT_EQ(0u, ops_.DrvGetTokenInfo(slot_, &info));
        EXPECT_EQ(12u, info.u4SerialLen);
        EXPECT_LE(info.u4LabelLen, sizeof(info.au1Label));
        EXPECT_LE(info.u4ManufacturerLen, 64u);
        EXPECT_LE(info.u4IssuerLen, 64u);
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(DevOpsTest, DialogContextFromTheProfile)
{
    UseDevice(2, 0x400);
    BlkUiRequestCtxTag ui;
    // The fill makes the zeros in secureInput and trailerLength prove that the driver wrote them.
    memset(&ui, 0xEE, sizeof(ui));
    ASSERT_EQ(0u, ops_.DrvGetUiContext(slot_, 255, 4, &ui));
    EXPECT_EQ(slot_, ui.slotId);
    EXPECT_EQ(0u, ui.secureInput);
    EXPECT_EQ(0u, ui.trailerLength) << "no trailer hook is installed";
    EXPECT_EQ(profile_->u4UserPinMaxLen, ui.userMax);
    EXPECT_EQ(profile_->u4LabelMaxLen, ui.labelMax);
}

} // namespace
