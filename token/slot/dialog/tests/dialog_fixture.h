// Tests of the dialog client against the scripted responder: every test has
// a dialog service of its own (a product code of its own names it) and a
// responder that the bridge starts.
#pragma once

#include "kvslotdialog.h"
#include "responder_fixture.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace dlgtest {

inline uint32_t Tid() { return static_cast<uint32_t>(KvOsGetCurrentTid()); }

// How long a test waits for the responder to be ready or to log what it was
// asked: minutes, so that a loaded machine makes a test slow, never failed.
constexpr int kReadyMs = 120000;

// A product code no other test process uses at the same time.
inline uint32_t FreshProductCode()
{
    static uint32_t counter = 0;
    return 0x50000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFFu) << 8) | (counter++ & 0xFFu);
}

inline std::string ServiceName(uint32_t productCode)
{
    char name[64];
    snprintf(name, sizeof name, "%X_%u", productCode, static_cast<unsigned>(getuid()));
    return name;
}

class DialogTest : public dlg::ResponderTest {
protected:
    void SetUp() override
    {
        dlg::ResponderTest::SetUp();
        productCode_ = FreshProductCode();
        ASSERT_EQ(1u, UiBridgeStart(UI_MODE_BRIDGE, productCode_, nullptr));
        ASSERT_TRUE(control_->WaitReady(1, kReadyMs)) << "responder did not start";
    }
    void TearDown() override
    {
        UiBridgeStop();
        dlg::ResponderTest::TearDown();
    }

    void Script(const dlg::Answer &answer) { ASSERT_TRUE(control_->Script(answer)) << answer.Command(); }
    std::vector<dlg::ControlLine> Requests() { return control_->Log("req"); }

    uint32_t productCode_ = 0;
};

} // namespace dlgtest
