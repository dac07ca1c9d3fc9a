// The provider on the virtual token: the fixture shared by the test files of
// pkcs11_vtoken_test. Each test has a token service, a token and a product
// code of its own, and a scripted dialog responder.
#pragma once

#include "cryptoki.h"
#include "kvdialog_protocol.h"
#include "kvpkcs11.h"
#include "kvslot.h"
#include "responder_control.h"
#include "vtoken_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace p11vt {

struct TokenKind {
    const char *name;
    uint32_t tokenType;
    const char *create;
};

const TokenKind kKinds[] = {
    {"type1", 1, "kind=hid1 pid=0xD022 card=type1 ports=1"},
    {"type2", 2, "kind=hid2 pid=0xC10F card=type2 ports=1"},
};

// The suffix a token kind gives the names of its parameterised cases.
inline std::string KindName(const ::testing::TestParamInfo<TokenKind> &info) { return info.param.name; }

const char kUserPin[] = "User1234";
const char kSoPin[] = "Admin1234";

inline CK_UTF8CHAR_PTR Utf8(const char *text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text));
}

class P11VtokenTest : public vt::VtokenTest, public ::testing::WithParamInterface<TokenKind> {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(KV_OK, g_blkProductHook.HookGetProductProfile(&profile_));
        ASSERT_NE(nullptr, profile_);
        saved_ = *profile_;
        // A product code of this test: the slot table, the slot mutexes and
        // the dialog service are its own.
        static uint32_t sequence = 0;
        uint32_t code = (uint32_t(getpid()) << 8) ^ (0x6B000000u + ++sequence);
        profile_->u4ProductCode = code;
        profile_->blkDevSlotInit.productId = code;
        dialog_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(dialog_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, dialog_->Socket().c_str(), 1);

        id_ = Create(GetParam().create);
        if (GetParam().tokenType == 1) {
            Card("set user_pin=" + std::string(kUserPin) + " so_pin=" + kSoPin + " pins_reset=1");
        } else {
            // The provider's application, made before the library first
            // opens the token.
            Card("app name=" + std::string(profile_->szAppName) + " so=" + kSoPin + " user=" + kUserPin +
                 " tries=6");
        }
    }
    void TearDown() override
    {
        C_Finalize(nullptr);
        dialog_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        if (profile_)
            *profile_ = saved_;
        vt::VtokenTest::TearDown();
    }

    std::vector<std::string> Card(const std::string &args)
    {
        return Ok("card id=" + std::to_string(id_) + " op=" + args);
    }
    // Starts the library and finds the token's one slot.
    CK_SLOT_ID Start()
    {
        EXPECT_EQ(CKR_OK, C_Initialize(nullptr));
        return OneSlot();
    }
    CK_SLOT_ID OneSlot()
    {
        CK_SLOT_ID ids[4];
        CK_ULONG count = 4;
        EXPECT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
        EXPECT_EQ(1u, count);
        return count == 1 ? ids[0] : 0;
    }
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(CKR_OK, C_OpenSession(slot, flags, nullptr, nullptr, &session));
        return session;
    }
    static CK_STATE State(CK_SESSION_HANDLE session)
    {
        CK_SESSION_INFO info = {};
        EXPECT_EQ(CKR_OK, C_GetSessionInfo(session, &info));
        return info.state;
    }
    static CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const char *pin)
    {
        return C_Login(session, who, Utf8(pin), strlen(pin));
    }
    // Tries left of the provider's application's user PIN, as the card says.
    std::string UserPinInfo()
    {
        if (GetParam().tokenType != 2)
            return "";
        std::string out;
        for (const std::string &line : Card("pin-info app=" + std::string(profile_->szAppName) + " who=user"))
            out += line + " ";
        return out;
    }
    // The default user PIN of the edition (record: 1, length, PIN).
    std::string DefaultPin() const
    {
        const uint8_t *record = profile_->au1DefaultPinRecord;
        return std::string(reinterpret_cast<const char *>(record + 2), record[1]);
    }

    ProductProfile *profile_ = nullptr;
    ProductProfile saved_;
    std::unique_ptr<dlg::ResponderControl> dialog_;
    uint32_t id_ = 0;
};

} // namespace p11vt
