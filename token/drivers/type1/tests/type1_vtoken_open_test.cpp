// The type-1 driver's operation table end to end against the virtual token
// service, on a slot the device transport opened: the attach with its token
// information, and two processes that share the token's cache (change
// notices, the reload, and the two places of the cached PIN).
#include "type1_vtoken_card_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

using t1svc::Text;

class Type1OpenServiceTest : public t1svc::Type1TableTest {
protected:
    void SetUpTest() override { UseFilter(0x74000000u); }
    // The card under a serial, then the slot the transport opens and DrvOpen.
    void Attach(const std::string &serial)
    {
        SetPins(serial);
        ASSERT_NO_FATAL_FAILURE(OpenSlot());
        ASSERT_EQ(0u, table_.DrvOpen(slot_, lead_, dev_));
    }
    // A serial of this process: the token's shared cache is named after it.
    static std::string OwnSerial() { return t1svc::ProcessSerial("22", 1); }
    // Runs body in a child process that opens the token as its own; the
    // child's exit code is body's result.
    uint32_t InChild(const std::function<uint32_t()> &body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            uint8_t lead[16], dev[112];
            uint32_t rc = table_.DrvOpen(slot_, lead, dev) == 0 ? body() : 0xEE;
            table_.DrvClose(slot_, 0);
            _exit((int)(rc & 0xFF));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? (uint32_t)WEXITSTATUS(status) : 0xFF;
    }

    uint8_t lead_[16], dev_[112];
};

TEST_F(Type1OpenServiceTest, AttachAndTokenInformation)
{
    ASSERT_NO_FATAL_FAILURE(Attach("2024123100000001"));
    EXPECT_EQ(1u, vt::Bytes(lead_, lead_ + 16)[4]) << "token type word";
    BlkSlotDevInfoTag d;
    memcpy(&d, dev_, sizeof(d));
    EXPECT_EQ(0x0205u, d.u4DriverWord1);
    EXPECT_EQ("2024123100000001", vt::ToHex(vt::Bytes(d.au1Serial, d.au1Serial + d.u4SerialLen)));
    char ident[16];
    snprintf(ident, sizeof(ident), "VT1000%02u", id_ % 100);
    EXPECT_EQ(ident, Text(d.au1DevId, d.u4DevIdLen));

    // What the Slot layer does after a good open.
    uint32_t flags = 0xFF;
    ASSERT_EQ(0u, table_.DrvGetEvent(slot_, 1, &flags));
    EXPECT_EQ(0u, flags);
    ASSERT_EQ(0u, table_.DrvEndAccess(slot_));

    struct Case {
        uint32_t size, serialFlag;
        std::string serial;
    } cases[] = {{588, 1, ident}, {588, 0, "2024123100000001"}, {392, 1, ident}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " flag " + std::to_string(c.serialFlag));
        profile_->u4TokenInfoFlag = c.serialFlag;
        BlkTokenInfoTag t;
        memset(&t, 0xEE, sizeof(t));
        t.u4Size = c.size;
        ASSERT_EQ(0u, table_.DrvGetTokenInfo(slot_, &t));
        EXPECT_EQ(c.size, t.u4Size);
        EXPECT_EQ(c.size == 588 ? 2u : 0u, t.u4Version);
        EXPECT_EQ(c.serial, Text(t.au1Serial, t.u4SerialLen));
        EXPECT_EQ(0x00010001u, t.u4CosVersion);
        EXPECT_EQ(8u, t.u4MinPinLen);
        EXPECT_EQ(16u, t.u4MaxPinLen);
        EXPECT_EQ(10u, t.u4MaxPinTries);
        EXPECT_EQ(10u, t.u4PinTriesLeft);
        EXPECT_EQ(131072u, t.u4TotalSpace);
        EXPECT_EQ(64384u, t.u4FreeSpace);
        EXPECT_EQ(65536u, t.u4TotalPublicMem);
        EXPECT_EQ(32768u, t.u4TotalPrivateMem);
        EXPECT_EQ(8u, t.u4MaxContainers);
        EXPECT_EQ(0x0008050Du, t.u4Flags);
        if (c.size == 588) {
            EXPECT_EQ(8u, t.u4CertSlots);
            EXPECT_EQ(0xD022, t.u2Pid);
            EXPECT_EQ(1u, t.u4TokenType);
        } else {
            EXPECT_EQ(0xEEEEEEEEu, t.u4FirstAppExists) << "nothing past the version-0 form";
        }
    }

    // The card form of a PIN under this serial.
    uint8_t out[64];
    uint32_t len = sizeof(out), type = 1;
    ASSERT_EQ(0u, table_.DrvPreparePin(slot_, &type, "12345678", 8, out, &len));
    EXPECT_EQ("D4DA3AA52F8AD5DB66987E72B50296F3", vt::ToHex(vt::Bytes(out, out + len)));
}

TEST_F(Type1OpenServiceTest, TwoProcessesSeeEachOthersChanges)
{
    ASSERT_NO_FATAL_FAILURE(Attach(OwnSerial()));
    uint32_t flags = 0;
    ASSERT_EQ(0u, table_.DrvGetEvent(slot_, 0, &flags));

    // A container created by another process.
    EXPECT_EQ(0u, InChild([&] {
                  uint32_t cnt = 0;
                  return table_.DrvCntCreate(slot_, 0, "other", &cnt);
              }));
    ASSERT_EQ(0u, table_.DrvGetEvent(slot_, 1, &flags));
    EXPECT_EQ(0u, flags) << "the quick poll never raises";
    ASSERT_EQ(0u, table_.DrvGetEvent(slot_, 0, &flags));
    EXPECT_EQ(0x10u, flags);
    ASSERT_EQ(0u, table_.DrvRefreshCache(slot_, flags));
    char names[64] = {0};
    uint32_t len = sizeof(names);
    ASSERT_EQ(0u, table_.DrvCntListName(slot_, 0, names, &len));
    EXPECT_STREQ("other", names);
    ASSERT_EQ(0u, table_.DrvGetEvent(slot_, 0, &flags));
    EXPECT_EQ(0u, flags) << "raised once";

    // A single counter that moved without the total raises nothing.
    EXPECT_EQ(0u, InChild([&] {
                  BlkZuzEvaroCtxTag *ctx = nullptr;
                  if (Type1GetMountedCtx(slot_, &ctx) != 0)
                      return 1u;
                  ZuzEvaroCache(ctx)->u4Count200 = ZuzEvaroCache(ctx)->u4Count200 + 1;
                  return 0u;
              }));
    ASSERT_EQ(0u, table_.DrvGetEvent(slot_, 0, &flags));
    EXPECT_EQ(0u, flags);
}

// The child attaches to the cache only while its stamp is fresh; a clock that
// stands still keeps it fresh however long a loaded machine takes to fork.
struct StillClock {
    StillClock()
    {
        DrvStampSetClock([] { return uint64_t(60000); });
    }
    ~StillClock() { DrvStampSetClock(nullptr); }
};

TEST_F(Type1OpenServiceTest, CachedPinInPlaceTwoIsSharedInPlaceOneNot)
{
    StillClock still;
    ASSERT_NO_FATAL_FAILURE(Attach(OwnSerial()));
    struct Case {
        uint32_t place;
        bool shared;
    } cases[] = {{1, false}, {2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.place);
        profile_->u4PinCacheMode = c.place;
        uint8_t record[72];
        for (uint32_t i = 0; i < sizeof(record); ++i)
            record[i] = (uint8_t)(0x30 + c.place + i);
        ASSERT_EQ(0u, table_.DrvCachePinSet(slot_, 0, 1, record));
        uint8_t got[72];
        ASSERT_EQ(0u, table_.DrvCachePinGet(slot_, 0, 1, c.place, got));
        EXPECT_EQ(0, memcmp(record, got, sizeof(got)));
        EXPECT_EQ(c.shared ? 0u : 1u, InChild([&] {
                      uint8_t seen[72];
                      if (table_.DrvCachePinGet(slot_, 0, 1, c.place, seen) != 0)
                          return 2u;
                      return memcmp(record, seen, sizeof(seen)) == 0 ? 0u : 1u;
                  }));
        ASSERT_EQ(0u, table_.DrvCachePinClr(slot_, 0, 1));
    }
}

// The token parameter (the secure-input switch of every dialog) written by
// another process is what this one reads after its next acquire.
TEST_F(Type1OpenServiceTest, ATokenParameterWrittenByAnotherProcessIsReadAgain)
{
    ASSERT_NO_FATAL_FAILURE(Attach(OwnSerial()));
    uint32_t flags = 0;
    ASSERT_EQ(0u, table_.DrvGetEvent(slot_, 0, &flags));
    uint8_t param[12] = {0};
    ASSERT_EQ(0u, table_.DrvGetParam(slot_, param));
    EXPECT_EQ(0, param[8]);
    BlkUiRequestCtxTag ui;
    ASSERT_EQ(0u, table_.DrvGetUiContext(slot_, 0, 4, &ui));
    EXPECT_EQ(0u, ui.secureInput);

    // The writer keeps the value it wrote, after its own acquire too.
    EXPECT_EQ(0u, InChild([&] {
                  uint8_t value[12] = {0}, seen[12] = {0};
                  value[8] = 1;
                  uint32_t events = 0;
                  if (table_.DrvSetParam(slot_, value) != 0 || table_.DrvGetParam(slot_, seen) != 0 ||
                      seen[8] != 1)
                      return 1u;
                  memset(seen, 0, sizeof(seen));
                  if (table_.DrvGetEvent(slot_, 0, &events) != 0 || table_.DrvGetParam(slot_, seen) != 0)
                      return 2u;
                  return seen[8] == 1 ? 0u : 3u;
              }));
    EXPECT_EQ("1", Status("param"));
    ASSERT_EQ(0u, table_.DrvGetEvent(slot_, 0, &flags));
    EXPECT_EQ(0x10u, flags & 0x10u);
    memset(param, 0, sizeof(param));
    ASSERT_EQ(0u, table_.DrvGetParam(slot_, param));
    EXPECT_EQ(1, param[8]);
    ASSERT_EQ(0u, table_.DrvGetUiContext(slot_, 0, 4, &ui));
    EXPECT_EQ(1u, ui.secureInput);
}

} // namespace
