// A type-1 card of the token service (user PIN 12345678, SO PIN Admin1234)
// on the slot layer, the product profile given back as it was after the test,
// and the scripted dialog responder as the dialog server with the windows it
// was asked to show.
#pragma once

#include "kvtype1.h"
#include "responder_control.h"
#include "transport_vtoken_slot.h"
#include "type1_profile.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>

namespace t1svc {

inline std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
    return s;
}

inline std::string Text(const uint8_t *p, uint32_t len)
{
    return std::string(reinterpret_cast<const char *>(p), len);
}

// A serial of this process (the token's shared cache is named after it):
// two digits that tell the test programs apart, the process id and n.
inline std::string ProcessSerial(const char *program, uint32_t n)
{
    char serial[17];
    snprintf(serial, sizeof(serial), "%.2s%08X%06X", program, (unsigned)getpid(), n & 0xFFFFFFu);
    return serial;
}

// The scripted responder started by this process's dialog bridge.
class DialogServer {
public:
    ~DialogServer() { Stop(); }
    // code tells the test programs apart in its top byte, n the tests.
    void Start(uint32_t code, uint32_t n)
    {
        KvCommonLibInit();
        common_ = true;
        control_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(control_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
        ASSERT_EQ(1u, UiBridgeStart(UI_MODE_BRIDGE,
                                    code | ((uint32_t(getpid()) & 0xFFFFu) << 8) | (n & 0xFFu), nullptr));
        bridge_ = true;
        ASSERT_TRUE(control_->WaitReady(1, 120000)) << "responder did not start";
    }
    void Stop()
    {
        if (bridge_)
            UiBridgeStop();
        bridge_ = false;
        control_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        if (common_)
            KvCommonLibRelease();
        common_ = false;
    }
    dlg::ResponderControl &operator*() { return *control_; }
    dlg::ResponderControl *operator->() { return control_.get(); }

private:
    std::unique_ptr<dlg::ResponderControl> control_;
    bool bridge_ = false, common_ = false;
};

// The requests of one type the responder got, once n arrived.
inline std::vector<dlg::ControlLine> Requests(dlg::ResponderControl &control, size_t n, uint32_t type)
{
    auto requests = [type](const std::vector<dlg::ControlLine> &log) {
        std::vector<dlg::ControlLine> out;
        for (const dlg::ControlLine &l : log)
            if (l.word == "req" && l.Number("type") == type)
                out.push_back(l);
        return out;
    };
    control.WaitFor([&](const std::vector<dlg::ControlLine> &log) { return requests(log).size() >= n; },
                    n ? 3000 : 300);
    return requests(control.Log());
}
// The confirmation windows shown (one request each), once n arrived.
inline std::vector<dlg::ControlLine> Windows(dlg::ResponderControl &control, size_t n)
{
    return Requests(control, n, UI_REQ_CONFIRM);
}
// Windows ended (also those never shown), once n arrived.
inline size_t Ended(dlg::ResponderControl &control, size_t n)
{
    return Requests(control, n, UI_REQ_TERMINATE).size();
}

// Clears the responder's log once the lines of the steps before have come in:
// its control thread reads a request's line after the client may already have
// the answer, so a line of the last step can otherwise land after the clear.
inline void ClearSettledLog(dlg::ResponderControl &control)
{
    control.WaitFor([](const std::vector<dlg::ControlLine> &) { return false; }, 300);
    control.ClearLog();
}

class Type1CardTest : public vtslot::ServiceSlotTest {
protected:
    void SetUpDevice() override { NewType1Card(); }
    void TearDown() override
    {
        vtslot::ServiceSlotTest::TearDown();
        if (profile_)
            *profile_ = saved_;
    }
    // The card under serial on a slot the transport found with the filter of
    // tag and opened.
    void AttachCard(const std::string &serial, uint32_t tag)
    {
        SetPins(serial);
        UseFilter(tag);
        ASSERT_NO_FATAL_FAILURE(OpenSlot());
    }
    // The product profile, given back as it is now when the test ends.
    void KeepProfile()
    {
        ASSERT_EQ(0u, Type1Profile(&profile_));
        ASSERT_NE(nullptr, profile_);
        saved_ = *profile_;
    }

    ProductProfile *profile_ = nullptr;
    ProductProfile saved_;
};

// The driver's operation table on the slot, closed with the slot.
class Type1TableTest : public Type1CardTest {
protected:
    void SetUpDevice() override
    {
        Type1CardTest::SetUpDevice();
        ASSERT_NO_FATAL_FAILURE(KeepProfile());
        memset(&table_, 0, sizeof(table_));
        ASSERT_EQ(0u, HookGetType1DrvFunList(&table_));
    }
    void CloseSlot() override
    {
        table_.DrvClose(slot_, 0);
        FatSetSelectFunction(nullptr);
        Type1SetDrvSources(nullptr);
    }

    BlkDrvFunTag table_;
};

} // namespace t1svc
