// A test on the virtual token whose dialogs a responder control answers: the
// dialog server the library starts reaches it through the socket named in
// the environment.
#pragma once

#include "responder_control.h"
#include "vtoken_fixture.h"

#include <stdlib.h>

#include <memory>

namespace dlg {

class VtokenDialogTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        dialogs_ = std::make_unique<ResponderControl>(true);
        ASSERT_TRUE(dialogs_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, dialogs_->Socket().c_str(), 1);
    }
    void TearDown() override
    {
        dialogs_->EndResponders();
        dialogs_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        vt::VtokenTest::TearDown();
    }
    std::unique_ptr<ResponderControl> dialogs_;
};

} // namespace dlg
