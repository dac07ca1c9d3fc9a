// The model under concurrent use: tokens plugged and unplugged in a loop
// (events on the monitor thread) while one thread walks the tree nodes under
// the lock and another runs token operations. Also run by scripts/tsan; the
// virtual token shows no open handle after Final.
#include "library_fixture.h"

#include <atomic>

namespace {

using namespace korvane;
using namespace mgrtest;

class ThreadsTest : public LibraryTest {};

TEST_F(ThreadsTest, PlugUnplugWalkAndOperate)
{
    uint32_t first = NewType2(), second = NewType2();
    CertSpec spec;
    spec.subject = {{"CN", "Walker"}};
    PutCert(first, "c1", 2, spec);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> walks{0}, operations{0};

    std::thread walker([&] {
        while (!stop) {
            ASSERT_EQ(KV_OK, handler_->Lock(KV_WAIT_INFINITE));
            for (int32_t i = 0; i < handler_->NodeCount(); ++i) {
                const BlkDeviceNodeTag &node = handler_->Nodes()[i];
                EXPECT_NE(nullptr, node.pDevice);
                for (const BlkCertNodeTag &cert : node.blkCerts) {
                    if (cert.pCert) {
                        EXPECT_NE(0u, cert.pCert->GetKeySpec());
                    }
                }
            }
            handler_->Unlock();
            ++walks;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread worker([&] {
        while (!stop) {
            uint32_t position = 0;
            while (ICryptDevice *device = manager_->EnumDevice(position)) {
                char sn[65];
                device->GetSn(sn, sizeof(sn));
                device->GetCertCount();
                device->RefreshData();
                uint32_t at = 0;
                while (ICert *cert = device->EnumCert(at)) {
                    wchar_t cn[64];
                    cert->GetCn(cn, 64);
                    cert->Release();
                }
                device->Release();
                ++operations;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    uint32_t slotA = Plug(first);
    for (int round = 0; round < 4; ++round) {
        uint32_t slotB = Plug(second);
        Unplug(second, slotB);
    }
    Unplug(first, slotA);
    stop = true;
    walker.join();
    worker.join();
    EXPECT_GT(walks.load(), 0u);
    EXPECT_GT(operations.load(), 0u);

    EXPECT_EQ(KV_OK, manager_->Final());
    EXPECT_EQ(0, handler_->NodeCount());
    EXPECT_EQ(0, Counter("handles"));
}

} // namespace
