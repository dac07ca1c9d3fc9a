// A fixture with a virtual token service, the scripted dialog responder and
// a device manager bound to the test build's token library, whose monitor
// thread delivers the slot events to a recording handler.
#pragma once

#include "manager_test_support.h"
#include "responder_control.h"
#include "vtoken_fixture.h"

#include <stdio.h>
#include <unistd.h>

namespace mgrtest {

#define MGR_APP "KorvAppPlexoraV2"
#define MGR_USER_PIN "12345678"
#define MGR_SO_PIN "87654321"

class LibraryTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        KvCommonLibInit();
        dialogs_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(dialogs_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, dialogs_->Socket().c_str(), 1);
        // A dialog server left by an earlier program would take this test's dialogs.
        std::string left;
        ASSERT_TRUE(dlg::WaitNoMainSessionServer(30000, &left)) << "dialog servers still run: " << left;
        handler_ = new RecordingHandler();
        handler_->AddRef();
        manager_ = new CDeviceManager(nullptr);
        manager_->AddRef();
        ASSERT_EQ(KV_OK, manager_->RegisterEventHandler(handler_));
        ASSERT_EQ(KV_OK, manager_->Init(KV_PATH_TOKEN_LIB));
    }

    void TearDown() override
    {
        if (manager_) {
            EXPECT_EQ(KV_OK, manager_->Final());
            // The library is unbound again, so the next test starts it afresh.
            EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotGetEvent(1, nullptr));
            manager_->UnregisterAllHandler();
            manager_->Release();
        }
        if (handler_) {
            handler_->selectedDevice = nullptr;
            handler_->selectedCert = nullptr;
            handler_->Release();
        }
        dialogs_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        KvCommonLibRelease();
        vt::VtokenTest::TearDown();
    }

    // A type-2 token whose application has known PINs; plugged in.
    uint32_t NewType2(const std::string &serial = "")
    {
        uint32_t id = Create("kind=hid2 pid=0xC10F card=type2 plug=0 ports=" + std::to_string(++ports_));
        Ok("card id=" + std::to_string(id) +
           " op=app name=" MGR_APP " so=" MGR_SO_PIN " user=" MGR_USER_PIN " tries=6");
        if (!serial.empty())
            Ok("card id=" + std::to_string(id) + " op=set serial=" + serial);
        return id;
    }
    // A formatted type-1 token; plugged in.
    uint32_t NewType1()
    {
        uint32_t id = Create("kind=hid1 pid=0xD022 card=type1 plug=0 ports=" + std::to_string(++ports_));
        Ok("card id=" + std::to_string(id) + " op=fixture name=formatted");
        return id;
    }

    // Plugs the token in and waits until the model holds it; its slot.
    uint32_t Plug(uint32_t id)
    {
        uint32_t before = manager_->GetDeviceCount();
        handler_->ClearTags();
        Ok("plug id=" + std::to_string(id));
        EXPECT_TRUE(WaitUntil([&] { return manager_->GetDeviceCount() > before; })) << "no insertion";
        EXPECT_TRUE(WaitUntil([&] {
            for (auto &tag : handler_->Tags())
                if (tag.first == DEVICE_EVENT_INSERT)
                    return true;
            return false;
        }));
        uint32_t slot = 0;
        for (auto &tag : handler_->Tags())
            if (tag.first == DEVICE_EVENT_INSERT)
                slot = tag.second;
        // The handler fills the tree node after it saw the event.
        EXPECT_TRUE(WaitUntil([&] {
            bool listed = false;
            handler_->Lock(KV_WAIT_INFINITE);
            for (int32_t i = 0; i < handler_->NodeCount(); ++i)
                listed = listed ||
                         (handler_->Nodes()[i].pDevice->GetSlotId() == slot && handler_->Nodes()[i].u4Listed);
            handler_->Unlock();
            return listed;
        })) << "no tree node";
        return slot;
    }

    // The handler's count of tree nodes, read under its lock: the monitor
    // thread changes the tree after the handler has recorded the event.
    int32_t LockedNodeCount()
    {
        handler_->Lock(KV_WAIT_INFINITE);
        int32_t count = handler_->NodeCount();
        handler_->Unlock();
        return count;
    }

    // Unplugs the token and waits until the model has dropped it.
    void Unplug(uint32_t id, uint32_t slot)
    {
        Ok("unplug id=" + std::to_string(id));
        EXPECT_TRUE(WaitUntil([&] {
            ICryptDevice *device = manager_->GetDevice(slot);
            if (device)
                device->Release();
            return device == nullptr;
        })) << "no removal";
    }

    // Waits until the monitor thread has handled every change the library
    // published so far. A PIN operation publishes a change that the monitor
    // picks up on a later pass and answers with refreshes that read the card;
    // a marker token plugged in is seen at the start of a pass, that pass's
    // change events follow it, and the marker's removal is seen only at the
    // start of a later pass.
    void WaitForMonitorPasses()
    {
        uint32_t marker = NewType2();
        Unplug(marker, Plug(marker));
    }

    // Writes a key pair and a certificate into a container of the application.
    void PutCert(uint32_t id, const std::string &container, int half, const CertSpec &spec)
    {
        std::string pem = KeyPem(spec.sm2);
        std::string card = "card id=" + std::to_string(id);
        Ok(card + " op=key app=" MGR_APP " container=" + container + " half=" + std::to_string(half) +
           " pem=" + pem);
        Ok(card + " op=cert app=" MGR_APP " container=" + container + " half=" + std::to_string(half) +
           " der=" + Hex(MakeCert(spec)));
    }

    // Publishes a content change of the token in the slot, as a program that
    // wrote it through the library does, and waits until the monitor has
    // answered it. The card writes of PutCert bypass the library, which keeps
    // the token's container lists until some process publishes a change.
    void PublishChange(uint32_t slot)
    {
        ASSERT_EQ(KV_OK, XSlotSetParamEx(slot, kSlotParamNotifyChange, nullptr, 0, 0));
        WaitForMonitorPasses();
    }

    // The test key as a PEM file in the service's folder.
    std::string KeyPem(bool sm2)
    {
        std::string path = service_->Folder() + (sm2 ? "/sm2.pem" : "/rsa.pem");
        if (access(path.c_str(), R_OK) != 0) {
            FILE *f = fopen(path.c_str(), "w");
            EXPECT_NE(nullptr, f);
            if (f) {
                PEM_write_PrivateKey(f, TestKey(sm2), nullptr, nullptr, 0, nullptr, nullptr);
                fclose(f);
            }
        }
        return path;
    }

    // Commands the card has received so far.
    size_t CommandCount(uint32_t id)
    {
        return Ok("trace id=" + std::to_string(id) + " what=commands").size();
    }

    std::vector<dlg::ControlLine> Messages()
    {
        std::vector<dlg::ControlLine> out;
        for (const auto &line : dialogs_->Log("req"))
            if (line.Number("kind") == 3)
                out.push_back(line);
        return out;
    }
    std::vector<uint64_t> DialogKinds()
    {
        std::vector<uint64_t> out;
        for (const auto &line : dialogs_->Log("req"))
            if (line.Number("type") > 0x10000)
                out.push_back(line.Number("kind"));
        return out;
    }

    // Tag lists the handler received for a slot.
    std::vector<uint32_t> TagsOf(uint32_t slot)
    {
        std::vector<uint32_t> out;
        for (auto &tag : handler_->Tags())
            if (tag.second == slot)
                out.push_back(tag.first);
        return out;
    }

    uint32_t ports_ = 0;
    std::unique_ptr<dlg::ResponderControl> dialogs_;
    RecordingHandler *handler_ = nullptr;
    CDeviceManager *manager_ = nullptr;
};

} // namespace mgrtest
