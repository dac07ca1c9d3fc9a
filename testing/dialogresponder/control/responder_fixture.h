// GoogleTest fixture: a control channel of its own for every test, announced
// to the responders the test's processes start; the responders end with it.
#pragma once

#include "kvbase.h"
#include "responder_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace dlg {

class ResponderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KvCommonLibInit();
        control_ = std::make_unique<ResponderControl>();
        ASSERT_TRUE(control_->Listening()) << "control socket";
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
    }
    void TearDown() override
    {
        control_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        KvCommonLibRelease();
    }

    std::unique_ptr<ResponderControl> control_;
};

} // namespace dlg
