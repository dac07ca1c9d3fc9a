// A type-1 token of the virtual token service behind the Slot API, with the
// product hook block of this build, the test edition and the scripted dialog
// responder that the library starts as its dialog server.
#pragma once

#include "kv_build_settings.h"
#include "kvtype1.h"
#include "model/bytes.h"
#include "responder_control.h"
#include "vtoken_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace t1slot {

inline std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
    return s;
}

class SlotTokenTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(KV_OK, g_blkProductHook.HookGetProductProfile(&profile_));
        ASSERT_NE(nullptr, profile_);
        saved_ = *profile_;
        // A product code of this test: names of locks and tables are private.
        static uint32_t sequence = 0;
        ++sequence;
        uint32_t code = (uint32_t(getpid()) << 8) ^ (0x77000000u + sequence);
        profile_->u4ProductCode = code;
        profile_->blkDevSlotInit.productId = code;
        // Asynchronous confirmation windows, kept open while the token waits.
        profile_->u4DialogMode = 1;
        control_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(control_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
        ASSERT_TRUE(control_->Script(dlg::Answer(4, UI_STATUS_DONE).Running(100000).Times(-1)));
        id_ = Create("kind=hid1 pid=0xD022 card=type1");
        char serial[17];
        snprintf(serial, sizeof(serial), "25%08X%06X", (unsigned)getpid(), sequence & 0xFFFFFFu);
        serial_ = serial;
        Card("set user_pin=12345678 so_pin=Admin1234 pins_reset=1 serial=" + serial_);
    }
    void TearDown() override
    {
        while (SlotLibRefCount())
            SlotLibFinal();
        control_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        Type1SetDrvSources(nullptr);
        FatSetSelectFunction(nullptr);
        if (profile_)
            *profile_ = saved_;
        vt::VtokenTest::TearDown();
    }

    std::vector<std::string> Card(const std::string &args)
    {
        return Ok("card id=" + std::to_string(id_) + " op=" + args);
    }
    std::string IdArg() const { return "id=" + std::to_string(id_); }
    // The library started and the token's slot.
    uint32_t Start()
    {
        EXPECT_EQ(KV_OK, SlotLibInit());
        uint32_t ids[32], count = 32;
        EXPECT_EQ(KV_OK, SlotList(1, ids, &count));
        EXPECT_EQ(1u, count);
        return count == 1 ? ids[0] : 0;
    }
    uint32_t TokenFlags(uint32_t slot)
    {
        BlkTokenInfoTag t;
        memset(&t, 0, sizeof(t));
        t.u4Size = sizeof(t);
        EXPECT_EQ(KV_OK, SlotGetTokenInfo(slot, &t));
        return t.u4Flags;
    }
    // The commands as the card saw them (inner commands of wrapped ones included).
    std::vector<vt::Bytes> Sent()
    {
        std::vector<vt::Bytes> out;
        for (const std::string &line : Ok("trace " + IdArg() + " what=commands")) {
            vt::Bytes b;
            if (vt::FromHex(line.substr(0, line.find(' ')), b))
                out.push_back(b);
        }
        return out;
    }
    std::vector<vt::Bytes> SentWithHead(const vt::Bytes &head)
    {
        std::vector<vt::Bytes> out;
        for (const vt::Bytes &c : Sent())
            if (c.size() >= head.size() && std::equal(head.begin(), head.end(), c.begin()))
                out.push_back(c);
        return out;
    }
    // The confirmation windows shown, once n arrived.
    std::vector<dlg::ControlLine> Windows(size_t n)
    {
        auto shown = [](const std::vector<dlg::ControlLine> &log) {
            std::vector<dlg::ControlLine> out;
            for (const dlg::ControlLine &l : log)
                if (l.word == "req" && l.Number("type") == UI_REQ_CONFIRM)
                    out.push_back(l);
            return out;
        };
        control_->WaitFor([&](const std::vector<dlg::ControlLine> &log) { return shown(log).size() >= n; },
                          n ? 3000 : 300);
        return shown(control_->Log());
    }
    // Windows ended (also those never shown), once n arrived.
    size_t Ended(size_t n)
    {
        auto ended = [](const std::vector<dlg::ControlLine> &log) {
            size_t count = 0;
            for (const dlg::ControlLine &l : log)
                count += l.word == "req" && l.Number("type") == UI_REQ_TERMINATE;
            return count;
        };
        control_->WaitFor([&](const std::vector<dlg::ControlLine> &log) { return ended(log) >= n; },
                          n ? 3000 : 300);
        return ended(control_->Log());
    }

    ProductProfile *profile_ = nullptr;
    ProductProfile saved_;
    std::unique_ptr<dlg::ResponderControl> control_;
    uint32_t id_ = 0;
    std::string serial_;
};

} // namespace t1slot
