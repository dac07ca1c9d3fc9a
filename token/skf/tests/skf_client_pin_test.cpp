// Device authentication and the PINs of an application through the test
// client, on virtual tokens of both types.
#include "client/skf_app_fixture.h"

#include <string.h>

namespace skfclient {
namespace {

const Bytes kDevKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                       0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};

class SkfPins : public SkfAppTest {
protected:
    void SetDevKey(const Token &t, const Bytes &key)
    {
        Card(t.id,
             t.type == 1 ? "set devkey=" + Hex(key) : "set device_key=" + Hex(key) + " device_alg=0x401");
    }
    // The card's rule: SM4-ECB under the device key of the 8-byte challenge
    // followed by 8 zero bytes.
    Bytes Cryptogram(const Token &t, const Bytes &key)
    {
        Bytes challenge(8);
        EXPECT_EQ(0u, Slot().SlotGenRand(t.slot, challenge.data(), 8));
        challenge.resize(16, 0);
        return CipherRun("SM4-ECB", key, {}, challenge);
    }
    ULONG Authenticate(const Token &t, const Bytes &key)
    {
        Bytes c = Cryptogram(t, key);
        return F().DevAuth(t.dev, c.data(), ULONG(c.size()));
    }
    bool Authenticated(const Token &t)
    {
        return StatusLine(t.id, "device_authenticated").find("device_authenticated=1") != std::string::npos;
    }
    // The retry counter of the user or administrator PIN.
    void SetLeft(const Token &t, bool user, int left)
    {
        if (t.type == 1)
            Card(t.id, std::string("set-pin ref=") + (user ? "1" : "3") + " left=" + std::to_string(left));
        else
            Card(t.id, std::string("pin app=") + kType2App + " who=" + (user ? "user" : "so") +
                           " left=" + std::to_string(left));
    }
};

TEST_F(SkfPins, DevAuthWithTheCardsCryptogram)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        SetDevKey(t, kDevKey);
        Bytes wrong = kDevKey;
        wrong[0] ^= 1;
        EXPECT_EQ(SAR_PIN_INCORRECT, Authenticate(t, wrong));
        EXPECT_FALSE(Authenticated(t));
        EXPECT_EQ(SAR_OK, Authenticate(t, kDevKey));
        EXPECT_TRUE(Authenticated(t));
        // Bad arguments come before the handle.
        BYTE data[16] = {};
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().DevAuth(nullptr, nullptr, 16));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().DevAuth(t.dev, data, 0));
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().DevAuth(t.app, data, 16));
        Unplug(t.id);
    }
}

TEST_F(SkfPins, ChangeDevAuthKeyPadsShortKeys)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        SetDevKey(t, kDevKey);
        BYTE key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(SAR_PIN_LEN_RANGE, F().ChangeDevAuthKey(t.dev, key, 5));
        EXPECT_EQ(SAR_PIN_LEN_RANGE, F().ChangeDevAuthKey(t.dev, key, 17));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().ChangeDevAuthKey(t.dev, nullptr, 8));
        ASSERT_EQ(SAR_OK, Authenticate(t, kDevKey));
        ASSERT_EQ(SAR_OK, F().ChangeDevAuthKey(t.dev, key, 8));
        Bytes padded(key, key + 8);
        padded.resize(16, 0);
        EXPECT_EQ(SAR_OK, Authenticate(t, padded));
        EXPECT_EQ(SAR_PIN_INCORRECT, Authenticate(t, kDevKey));
        Unplug(t.id);
    }
}

TEST_F(SkfPins, VendorKeyChangeBuildsTheSecuredCommand)
{
    // The hardware version is read when the token attaches.
    Token t2 = PlugToken(2, "set version_a=1 device_alg=0x401 device_key=" + Hex(kDevKey));
    Bytes next = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                  0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    Bytes old = kDevKey;
    EXPECT_EQ(SAR_PIN_LEN_RANGE, F().Ex_ChangeDevAuthKey(t2.dev, old.data(), 15, next.data(), 16));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().Ex_ChangeDevAuthKey(t2.dev, nullptr, 16, next.data(), 16));
    ClearCommands(t2.id);
    ASSERT_EQ(SAR_OK, F().Ex_ChangeDevAuthKey(t2.dev, old.data(), 16, next.data(), 16)) << [&] {
        std::string all;
        for (const std::string &line : Commands(t2.id))
            all += line + "\n";
        return all;
    }();
    // One key-change command 84 12 00 02 with a 36-byte payload (Lc 0x24).
    bool seen = false;
    for (const std::string &line : Commands(t2.id))
        seen = seen || line.find("84120002") != std::string::npos;
    EXPECT_TRUE(seen) << "no 84 12 00 02 command in the trace";
    EXPECT_EQ(SAR_OK, Authenticate(t2, next));
    EXPECT_EQ(SAR_PIN_INCORRECT, Authenticate(t2, kDevKey));

    Token t1 = PlugToken(1);
    ClearCommands(t1.id);
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, F().Ex_ChangeDevAuthKey(t1.dev, old.data(), 16, next.data(), 16));
    // Reading the token's kind may talk to the card; no key change goes out.
    for (const std::string &line : Commands(t1.id))
        EXPECT_TRUE(line.compare(0, 4, "8012") != 0 && line.compare(0, 4, "8412") != 0) << line;
}

TEST_F(SkfPins, VerifyChangeUnblockAndCounters)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        char user[] = "User1234", wrong[] = "Wrong999", admin[] = "Admin1234", other[] = "Other5678";
        ULONG tries = 77;
        // The PIN type and the retry pointer are checked before the handle.
        EXPECT_EQ(SAR_USER_TYPE_INVALID, F().VerifyPIN(nullptr, 2, user, &tries));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().VerifyPIN(nullptr, USER_TYPE, user, nullptr));
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().VerifyPIN(t.dev, USER_TYPE, user, &tries));
        EXPECT_EQ(77u, tries) << "written on a failure other than a wrong PIN";
        // The handle comes first for the others.
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().ChangePIN(nullptr, 2, user, other, &tries));
        EXPECT_EQ(SAR_USER_TYPE_INVALID, F().ChangePIN(t.app, 2, user, other, &tries));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().ChangePIN(t.app, USER_TYPE, user, other, nullptr));
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().UnblockPIN(nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().UnblockPIN(t.app, admin, nullptr, &tries));

        // Wrong PINs: tries left, then blocked.
        SetLeft(t, true, 4);
        EXPECT_EQ(SAR_PIN_INCORRECT, F().VerifyPIN(t.app, USER_TYPE, wrong, &tries));
        EXPECT_EQ(3u, tries);
        SetLeft(t, true, 1);
        EXPECT_EQ(SAR_PIN_LOCKED, F().VerifyPIN(t.app, USER_TYPE, wrong, &tries));
        EXPECT_EQ(0u, tries);

        // A wrong administrator PIN reports the administrator's tries.
        SetLeft(t, false, 5);
        EXPECT_EQ(SAR_PIN_INCORRECT, F().UnblockPIN(t.app, wrong, other, &tries));
        EXPECT_EQ(4u, tries);
        ASSERT_EQ(SAR_OK, F().UnblockPIN(t.app, admin, other, &tries));
        EXPECT_LT(0u, tries);
        EXPECT_EQ(SAR_OK, F().VerifyPIN(t.app, USER_TYPE, other, &tries));
        EXPECT_LT(0u, tries);
        ASSERT_EQ(SAR_OK, F().ChangePIN(t.app, USER_TYPE, other, user, &tries));
        EXPECT_EQ(SAR_OK, F().VerifyPIN(t.app, USER_TYPE, user, &tries));
        EXPECT_EQ(SAR_OK, F().VerifyPIN(t.app, ADMIN_TYPE, admin, &tries));

        // A null PIN clears the cached PIN and reports the current count.
        tries = 77;
        EXPECT_EQ(SAR_OK, F().VerifyPIN(t.app, USER_TYPE, nullptr, &tries));
        EXPECT_NE(77u, tries);
        EXPECT_LT(0u, tries);
        Unplug(t.id);
    }
}

TEST_F(SkfPins, PinInfoWritesOneByteOfTheDefaultFlag)
{
    // The card's user PIN set before the token is plugged (the type-1 driver
    // keeps what it read at attach): 8 tries, 5 left, default or changed.
    struct Case {
        int type;
        std::string setup;
        uint32_t flag;
    } cases[] = {
        {1, "set-pin ref=1 max=8 left=5 state=0", 0xAAAAAA01u},
        {1, "set-pin ref=1 max=8 left=5 state=1", 0xAAAAAA00u},
        {2, std::string("pin app=") + kType2App + " who=user left=5 max=8 default=1", 0xAAAAAA01u},
        {2, std::string("pin app=") + kType2App + " who=user left=5 max=8 default=0", 0xAAAAAA00u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        Token t = PlugToken(c.type, c.setup);
        ULONG max = 0, left = 0;
        BOOL isDefault = BOOL(0xAAAAAA00u);
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().GetPINInfo(nullptr, 7, &max, &left, &isDefault));
        EXPECT_EQ(SAR_USER_TYPE_INVALID, F().GetPINInfo(t.app, 7, &max, &left, &isDefault));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().GetPINInfo(t.app, USER_TYPE, &max, &left, nullptr));
        ASSERT_EQ(SAR_OK, F().GetPINInfo(t.app, USER_TYPE, &max, &left, &isDefault));
        EXPECT_EQ(8u, max);
        EXPECT_EQ(5u, left);
        EXPECT_EQ(c.flag, uint32_t(isDefault));
        Unplug(t.id);
    }
}

TEST_F(SkfPins, ClearSecureStateLogsTheApplicationOut)
{
    Token t = PlugToken(2);
    ASSERT_EQ(SAR_OK, Login(t.app));
    EXPECT_NE(std::string::npos, StatusLine(t.id, "app id=").find("user_ok=1"));
    ASSERT_EQ(SAR_OK, F().ClearSecureState(t.app));
    EXPECT_NE(std::string::npos, StatusLine(t.id, "app id=").find("user_ok=0"));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().ClearSecureState(t.dev));
    // No slot stays locked: a call from the same process goes on.
    EXPECT_EQ(SAR_OK, Login(t.app));
}

} // namespace
} // namespace skfclient
