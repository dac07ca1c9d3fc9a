// The driver's device and PIN operations end to end against the virtual
// token's type-2 card over HID type-2, with the secure channel of the
// installed hook block; reference values computed with OpenSSL.
#include "drivers/type2/type2_ops.h"
#include "kv_build_settings.h"
#include "type2_host.h"
#include "type2_host_keys.h"
#include "type2_unblock_server.h"
#include "type2_vtoken_driver.h"
#include "vtoken_fixture.h"

#include <fstream>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vt::Bytes;
using vt::Cat;
using vt::Text;
namespace host = vt::host;

using vt::UnblockServer;

// Runs PIN, remote unblock, device authentication and information calls against a virtual card
// that keeps real state, so a result shows what the card holds and not a scripted reply. SetUp
// puts one application with its PINs on the card, and the tests reach it through handle 0. Steps
// within a test build on each other: changed PINs, tries left and drawn challenges carry over.
// RemoteRecord is cast to the driver's own record type, so its field order and widths must match
// that type.
struct RemoteRecord { // the remote-unblock record as the caller lays it out
    uint32_t mode, hashAlg;
    const uint8_t *value;
    uint32_t valueLen;
    const uint8_t *second;
    uint32_t secondLen;
};

const uint8_t *P(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

class DrvVtokenTest : public Type2DriverVtokenTest {
protected:
    void SetUp() override
    {
        // Names vt::VtokenTest and so bypasses any SetUp of the direct base class; the card is
        // started below from the bench built here.
        vt::VtokenTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it has to be
        // looked for here.
        if (HasFatalFailure())
            return;
        // The card comes with its default application (user PIN with 3 tries)
        // and refuses to unblock a PIN that is not blocked.
        vt::Type2Bench bench;
        bench.card.settings.strictUnblock = true;
        bench.NewApp("DEFAULT", "admin123", "user1234", 3);
        serial_ = bench.card.serial;
        StartCard(bench, 0x73000000u, 2);
    }
    uint32_t TriesLeft(uint32_t pinType = 1)
    {
        // Starts at 99, a count no test expects, so an output left unwritten cannot pass.
        uint32_t maxTries = 0, left = 99, isDefault = 0;
        EXPECT_EQ(0u, ops_.DrvGetPinInfo(slot_, 0, pinType, &maxTries, &left, &isDefault));
        return left;
    }
    BlkTokenInfoTag Info()
    {
        BlkTokenInfoTag info = {};
        info.u4Size = KV_TOKEN_INFO_SIZE;
        EXPECT_EQ(0u, ops_.DrvGetTokenInfo(slot_, &info));
        return info;
    }

    std::string serial_;
};

TEST_F(DrvVtokenTest, PinLifecycle)
{
    BlkTokenInfoTag info = Info();
    EXPECT_EQ(0x408u | 0x80000u | 0x5u, info.u4Flags & ~0x100u) << std::hex << info.u4Flags;
    EXPECT_EQ(3u, info.u4MaxPinTries);
    EXPECT_EQ(std::string(serial_), std::string((const char *)info.au1Serial, info.u4SerialLen));
    info.u4Size = 391;
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvGetTokenInfo(slot_, &info));

    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, P("user1234"), 8));
    // The low half is the card's status word 63Cx, where x is the tries left: one wrong PIN out of
    // 3 tries gives 63C2.
    EXPECT_EQ(0xE06163C2u, ops_.DrvVerifyPin(slot_, 0, 1, P("wrong"), 5));
    size_t before = Commands();
    EXPECT_EQ(2u, TriesLeft());
    EXPECT_EQ(before, Commands()) << "the tries left come from the cache";

    // Change; the default flag goes.
    EXPECT_EQ(0u, ops_.DrvChangePin(slot_, 0, 1, P("user1234"), 8, P("abcdefghijklmn"), 14));
    EXPECT_EQ(3u, TriesLeft());
    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, P("abcdefghijklmn"), 14));
    EXPECT_EQ(0u, Info().u4Flags & 0x80000u);
    EXPECT_EQ(0u, ops_.DrvChangePin(slot_, 0, 1, P("abcdefghijklmn"), 14, P("abcdefghijklm"), 13));
    EXPECT_EQ(0u, ops_.DrvChangePin(slot_, 0, 2, P("admin123"), 8, P("admin456"), 8));

    // Not blocked yet: the strict card refuses the unblock.
    EXPECT_EQ(0xE0603015u, ops_.DrvUnblockPin(slot_, 0, P("admin456"), 8, P("fresh-pin"), 9));
    // Three wrong PINs count 2, 1, 0 and block the PIN. The unblock refused above then succeeds
    // with the same arguments, and the count is back at 3.
    EXPECT_EQ(0xE06163C2u, ops_.DrvVerifyPin(slot_, 0, 1, P("x"), 1));
    EXPECT_EQ(0xE06163C1u, ops_.DrvVerifyPin(slot_, 0, 1, P("x"), 1));
    EXPECT_EQ(0xE06163C0u, ops_.DrvVerifyPin(slot_, 0, 1, P("x"), 1));
    EXPECT_EQ(0u, TriesLeft());
    EXPECT_EQ(0u, ops_.DrvUnblockPin(slot_, 0, P("admin456"), 8, P("fresh-pin"), 9));
    EXPECT_EQ(3u, TriesLeft());
    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, P("fresh-pin"), 9));

    // The device PIN needs no application.
    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 5, P("12345678"), 8));
    EXPECT_EQ(0u, ops_.DrvChangePin(slot_, 0, 5, P("12345678"), 8, P("87654321"), 8));
    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 5, P("87654321"), 8));
    // The old PIN now counts as wrong, which shows that the change took hold; 63C9 leaves nine
    // tries.
    EXPECT_EQ(0xE06163C9u, ops_.DrvVerifyPin(slot_, 0, 5, P("12345678"), 8));
}

TEST_F(DrvVtokenTest, RemoteUnblockUnderTheServersSignature)
{
    UnblockServer server;
    ASSERT_NE(nullptr, server.key);
    Bytes serverValue(16, 0x5E);
    uint8_t parameter[64];
    uint32_t len = sizeof(parameter);
    // Has to come before the unblock: it returns the 16 bytes the server signs and leaves the
    // driver holding the value that the unblock uses up.
    ASSERT_EQ(0u, ops_.DrvGetRemoteAuthParam(slot_, 0, 0, serverValue.data(), 16, parameter, &len));
    ASSERT_EQ(16u, len);
    // Signed bytes in order: 00, the serial, C1 with the server's value, C0 with the token's. Each
    // value follows a two-byte length, 00 10 for 16, so the message is the serial plus 39 bytes.
    Bytes message = Cat(Cat({0x00}, Text(serial_)), Cat({0xC1, 0x00, 0x10}, serverValue));
    message = Cat(message, Cat({0xC0, 0x00, 0x10}, Bytes(parameter, parameter + 16)));
    Bytes signature = server.Sign(message);
    RemoteRecord rec = {1, KV_HASH_SM3, signature.data(), 64, nullptr, 0};
    auto *r = reinterpret_cast<const BlkRemoteUnblockTag *>(&rec);
    EXPECT_EQ(0u, ops_.DrvUnblockPinRemote(slot_, 0, r, nullptr, 0, P("remote-pin"), 10));
    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, P("remote-pin"), 10));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvUnblockPinRemote(slot_, 0, r, nullptr, 0, P("again"), 5))
        << "the held value served once";
}

TEST_F(DrvVtokenTest, DeviceAuthenticationAndKeyChange)
{
    Bytes key(Text("1234567812345678"));
    // Draws a new challenge on each call, fills its 8 bytes with zeros to one 16-byte block and
    // encrypts that under k. The result matches only if the card holds the same key.
    auto authenticate = [&](const Bytes &k) {
        uint8_t challenge[8];
        EXPECT_EQ(0u, Type2GetRandom(slot_, 0, challenge, 8));
        Bytes block(challenge, challenge + 8);
        block.resize(16, 0);
        Bytes value = host::Cipher("SM4-ECB", k, {}, block, true);
        return ops_.DrvDevAuth(slot_, value.data(), 16);
    };
    EXPECT_EQ(0u, authenticate(key));

    // The secured form: C = the new key in its block under the old key, then the MAC.
    Bytes fresh(16, 0x6B);
    uint8_t challenge[8];
    ASSERT_EQ(0u, Type2GetRandom(slot_, 0, challenge, 8));
    // Length 16 with the low byte first, the key, then 80: 19 bytes, filled with zeros to two
    // cipher blocks, 32 bytes.
    Bytes block = Cat(Cat({0x10, 0x00}, fresh), {0x80});
    block.resize(32, 0);
    Bytes cipher = host::Cipher("SM4-ECB", key, {}, block, true);
    Bytes head = {0x84, 0x12, 0x00, 0x02, 0x00, 0x00, 0x24};
    Type2DevInfo info;
    ASSERT_EQ(0u, Type2CopyDevInfo(slot_, &info));
    // P2 depends on the version and must be settled before the MAC, which covers the head. Its
    // length 24 hex is 32 bytes of cipher and 4 of MAC.
    if (info.versionA >= 2)
        head[3] = 0x00;
    Bytes payload = Cat(cipher, host::Mac(key, Bytes(challenge, challenge + 8), Cat(head, cipher)));
    ASSERT_EQ(36u, payload.size());
    EXPECT_EQ(0u, ops_.DrvChangeDevAuthKey(slot_, payload.data(), 36));
    EXPECT_NE(0u, authenticate(key));
    EXPECT_EQ(0u, authenticate(fresh));
}

TEST_F(DrvVtokenTest, DeviceOperations)
{
    uint8_t random[300];
    EXPECT_EQ(0u, ops_.DrvGenRandom(slot_, random, sizeof(random)));
    EXPECT_EQ(0u, ops_.DrvChangeLabel(slot_, "new label", 9));
    BlkTokenInfoTag info = Info();
    EXPECT_EQ(std::string("new label"), std::string((const char *)info.au1Label, info.u4LabelLen));
    Bytes ext(20, 0x11);
    EXPECT_EQ(0u, ops_.DrvSetExtData(slot_, ext.data(), 20));
    EXPECT_EQ(0u, ops_.DrvClearExtData(slot_));
    uint16_t vid = 0, pid = 0;
    EXPECT_EQ(0u, ops_.DrvGetVidPid(slot_, &vid, &pid));
    EXPECT_EQ(uint16_t(KV_MAKER_VENDOR_ID), vid);
    EXPECT_EQ(0u, ops_.DrvClearSecureState(slot_, 0));
    EXPECT_EQ(0xE06163C0u | 2, ops_.DrvVerifyPin(slot_, 0, 1, P("wrong"), 5));
    EXPECT_EQ(2u, TriesLeft());
    // Drops the cached count but gives no try back: the card still reports 2.
    EXPECT_EQ(0u, ops_.DrvResetLoginState(slot_, 0, 1));
    EXPECT_EQ(2u, TriesLeft()) << "read from the card again";
}

TEST_F(DrvVtokenTest, AnotherProcessSeesThePinChange)
{
    int toChild[2], toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    pid_t pid = fork();
    if (pid == 0) {
        // The child's copy of our context is not its own: it opens afresh from
        // the cached device information, without a command.
        char c = 0;
        uint8_t identity[16], dev[112];
        uint32_t flags = 0;
        // A failed open is kept in code and not acted on yet, so the child still writes its byte
        // and the parent's read does not hang.
        int code = ops_.DrvOpen(slot_, identity, dev) != 0 ? 200 : 0;
        if (write(toParent[1], "r", 1) != 1 || read(toChild[0], &c, 1) != 1)
            _exit(201);
        if (code == 0 && ops_.DrvGetEvent(slot_, 0, &flags) != 0)
            code = 202;
        // The event flags travel as the exit status, which has 8 bits; 0x30 cannot be mistaken for
        // the failure codes 200 to 202.
        _exit(code ? code : int(flags));
    }
    char c = 0;
    // The PIN may change only after the child has opened its context, and the child asks for
    // events only after the change; the two pipes enforce this order.
    ASSERT_EQ(1, read(toParent[0], &c, 1));
    EXPECT_EQ(0u, ops_.DrvChangePin(slot_, 0, 1, P("user1234"), 8, P("changed1"), 8));
    ASSERT_EQ(1, write(toChild[1], "g", 1));
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0x30, WEXITSTATUS(status));
    Type2DrvContext *ctx = nullptr;
    ASSERT_EQ(0u, Type2CtxGet(slot_, &ctx));
    Type2AppRecord *rec = nullptr;
    ASSERT_EQ(0u, Type2AppGet(ctx, 0, 0, nullptr, &rec));
    EXPECT_EQ(0u, uint32_t(rec->state) & KV_T2_APP_PIN_INFO) << "the next reader reloads the PIN information";
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
}

} // namespace
