// The device manager, the token objects and the tree model on the test
// build's token library and the virtual token: plug and unplug events, the
// parser table, identity and content lists, and the nodes of the tree.
#include "library_fixture.h"

#include <string.h>

namespace {

using namespace korvane;
using namespace mgrtest;

using Tags = std::vector<uint32_t>;

class DeviceTest : public LibraryTest {};

TEST_F(DeviceTest, PlugAndUnplugFillTheTableFromTheTop)
{
    uint32_t first = NewType2("MGRFIRST01"), second = NewType2("MGRSECOND2");
    // The first token's user PIN was changed; the second still has its issued one.
    Ok("card id=" + std::to_string(first) + " op=pin app=" MGR_APP " who=user default=0");
    uint32_t slotA = Plug(first);
    ASSERT_NE(0u, slotA);
    EXPECT_TRUE(WaitUntil([&] { return LockedNodeCount() == 1; }));
    EXPECT_EQ(Tags{DEVICE_EVENT_INSERT}, TagsOf(slotA));
    uint32_t position = 0;
    ICryptDevice *device = manager_->EnumDevice(position);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(slotA, device->GetSlotId());
    EXPECT_EQ(32u, position); // entry 31
    device->Release();

    uint32_t slotB = Plug(second);
    ASSERT_NE(0u, slotB);
    EXPECT_TRUE(WaitUntil([&] { return TagsOf(slotB).size() >= 2; }));
    EXPECT_EQ((Tags{DEVICE_EVENT_INSERT, DEVICE_EVENT_DEFAULT_PIN}), TagsOf(slotB));
    position = 0;
    device = manager_->EnumDevice(position);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(slotB, device->GetSlotId());
    EXPECT_EQ(31u, position); // entry 30
    device->Release();
    EXPECT_EQ(2, LockedNodeCount());

    ICryptDevice *bySerial = manager_->GetDevice("MGRSECOND2");
    ASSERT_NE(nullptr, bySerial);
    EXPECT_EQ(slotB, bySerial->GetSlotId());
    bySerial->Release();
    EXPECT_EQ(nullptr, manager_->GetDevice("NOSUCHTOKEN"));

    handler_->ClearTags();
    Unplug(second, slotB);
    EXPECT_TRUE(WaitUntil([&] { return !TagsOf(slotB).empty(); }));
    EXPECT_EQ(Tags{DEVICE_EVENT_REMOVE}, TagsOf(slotB));
    // The node goes after the handler recorded the event.
    EXPECT_TRUE(WaitUntil([&] { return LockedNodeCount() == 1; }));
    Unplug(first, slotA);
    EXPECT_TRUE(WaitUntil([&] { return TagsOf(slotA).size() >= 2; }));
    EXPECT_EQ((Tags{DEVICE_EVENT_REMOVE, DEVICE_EVENT_LAST_REMOVED}), TagsOf(slotA));
    EXPECT_EQ(0u, manager_->GetDeviceCount());
    EXPECT_EQ(0, LockedNodeCount());
}

TEST_F(DeviceTest, TheParserTableOverEveryRawValue)
{
    uint32_t id = NewType2();
    Ok("card id=" + std::to_string(id) + " op=pin app=" MGR_APP " who=user default=0");
    uint32_t slot = Plug(id);
    ASSERT_NE(0u, slot);
    ICryptDevice *device = manager_->GetDevice(slot);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(0u, device->IsUserPinOriginal());
    const struct {
        uint32_t flags;
        Tags tags;
    } cases[] = {
        {0x1, {1}},   {0x80000001, {2}}, {0x2, {4}},   {0x4, {3}},       {0x8, {11}},
        {0x10, {16}}, {0x20, {}},        {0x40, {13}}, {0x80, {14}},     {0x100, {15}},
        {0x200, {}},  {0x400, {}},       {0x800, {}},  {0x80000000, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        handler_->ClearTags();
        EXPECT_EQ(KV_OK, manager_->OnSlotEvent(slot, c.flags));
        EXPECT_EQ(c.tags, TagsOf(slot));
        // A removal event for a token that still answers keeps it.
        ICryptDevice *still = manager_->GetDevice(slot);
        EXPECT_EQ(device, still);
        if (still)
            still->Release();
    }
    // A certificate written behind the library stays unseen until a change
    // is published; then it is listed, and a raw 0x400 refreshes the device
    // without a broadcast.
    CertSpec spec;
    spec.subject = {{"CN", "Refreshed"}};
    PutCert(id, "c1", 2, spec);
    EXPECT_EQ(KV_OK, device->RefreshData());
    uint32_t position = 0;
    ICert *cert = device->EnumCert(position);
    EXPECT_EQ(nullptr, cert);
    PublishChange(slot);
    handler_->ClearTags();
    EXPECT_EQ(KV_OK, manager_->OnSlotEvent(slot, 0x400));
    // Only the slot's own events: the marker token of PublishChange is gone
    // from the table before its removal is announced.
    EXPECT_TRUE(TagsOf(slot).empty()) << ::testing::PrintToString(handler_->Tags());
    position = 0;
    cert = device->EnumCert(position);
    ASSERT_NE(nullptr, cert);
    cert->Release();

    // Events for a slot the table does not hold change nothing.
    EXPECT_EQ(KV_ERR_NOT_FOUND, manager_->OnSlotEvent(slot == 32 ? 31 : 32, 4));
    EXPECT_EQ(KV_ERR_NOT_FOUND, manager_->OnSlotEvent(slot == 32 ? 31 : 32, 1));
    EXPECT_EQ(1u, manager_->GetDeviceCount());
    device->Release();
}

TEST_F(DeviceTest, IdentityMatchesTheToken)
{
    uint32_t id = NewType2("MGRIDENT77");
    Ok("card id=" + std::to_string(id) + " op=set label=Office");
    Ok("card id=" + std::to_string(id) + " op=pin app=" MGR_APP " who=user left=4 default=1");
    uint32_t slot = Plug(id);
    ICryptDevice *device = manager_->GetDevice(slot);
    ASSERT_NE(nullptr, device);
    char sn[65];
    EXPECT_EQ(KV_OK, device->GetSn(sn, sizeof(sn)));
    EXPECT_STREQ("MGRIDENT77", sn);
    char small[4];
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, device->GetSn(small, sizeof(small)));
    wchar_t wideSn[65];
    EXPECT_EQ(KV_OK, device->GetSn(wideSn, 65));
    EXPECT_EQ(std::wstring(L"MGRIDENT77"), std::wstring(wideSn));
    char label[65];
    EXPECT_EQ(KV_OK, device->GetLabel(label, sizeof(label)));
    EXPECT_STREQ("Office", label);
    wchar_t wideLabel[65];
    EXPECT_EQ(KV_OK, device->GetLabel(wideLabel, 65));
    EXPECT_EQ(std::wstring(L"Office"), std::wstring(wideLabel));

    BlkTokenInfoTag info;
    ASSERT_EQ(KV_OK, device->GetTokenInfo(&info));
    EXPECT_EQ(2u, info.u4TokenType);
    EXPECT_EQ(1u, device->IsSupportMultiApp());
    EXPECT_EQ((info.u4Flags & (1u << 28)) ? 0u : 1u, device->IsActivated());
    EXPECT_EQ(1u, device->GetAppCount());

    IApplication *app = device->GetDefaultApp();
    ASSERT_NE(nullptr, app);
    uint8_t name[40] = {};
    uint32_t len = sizeof(name);
    EXPECT_EQ(KV_OK, app->GetAppName(name, &len));
    EXPECT_EQ(std::string(MGR_APP), std::string(reinterpret_cast<char *>(name), len));

    // The PIN counters as the card keeps them.
    uint32_t maxTries = 0, left = 0;
    EnBool unchanged = 0;
    EXPECT_EQ(KV_OK, device->GetPinInfo(app->GetAppHandle(), 1, &maxTries, &left, &unchanged));
    EXPECT_EQ(6u, maxTries);
    EXPECT_EQ(4u, left);
    EXPECT_EQ(1u, unchanged);
    EXPECT_EQ(1u, device->IsUserPinOriginal());
    EXPECT_EQ(KV_OK, device->VerifyPin(app->GetAppHandle(), 1, MGR_USER_PIN));
    EXPECT_EQ(KV_OK, device->GetPinInfo(app->GetAppHandle(), 1, &maxTries, &left, &unchanged));
    EXPECT_EQ(6u, left);
    EXPECT_EQ(0xE06163C5u, device->VerifyPin(app->GetAppHandle(), 1, "00000000"));
    app->Release();
    EXPECT_EQ(KV_ERR_NOT_FOUND, device->GetUserProfile(nullptr, nullptr));

    // A token that is gone answers with the library's status.
    Unplug(id, slot);
    EXPECT_NE(KV_OK, device->GetSn(sn, sizeof(sn)));
    EXPECT_EQ(1u, device->IsActivated());
    EXPECT_EQ(0u, device->IsUserPinOriginal());
    device->Release();
}

TEST_F(DeviceTest, AType1TokenHasOneApplication)
{
    uint32_t id = NewType1();
    uint32_t slot = Plug(id);
    ASSERT_NE(0u, slot);
    ICryptDevice *device = manager_->GetDevice(slot);
    ASSERT_NE(nullptr, device);
    BlkTokenInfoTag info;
    ASSERT_EQ(KV_OK, device->GetTokenInfo(&info));
    EXPECT_EQ(1u, info.u4TokenType);
    EXPECT_EQ(0u, device->IsSupportMultiApp());
    EXPECT_EQ(0u, device->GetAppCount());
    uint32_t position = 0;
    EXPECT_EQ(nullptr, device->EnumApp(position));
    EXPECT_EQ(nullptr, device->GetDefaultApp());
    EXPECT_EQ(0u, device->GetCertCount());
    // The application of a kind-1 token names the token's whole list.
    IApplication *app = IManagerFactory::GetInstance()->CreateApp(device, slot);
    char list[256] = {}, expected[256] = {};
    uint32_t len = sizeof(list), expectedLen = sizeof(expected);
    EXPECT_EQ(KV_OK, app->GetAppName(reinterpret_cast<uint8_t *>(list), &len));
    ASSERT_EQ(KV_OK, SlotAppEnum(slot, expected, &expectedLen));
    EXPECT_EQ(expectedLen, len);
    EXPECT_EQ(0, memcmp(expected, list, len));
    app->Release();
    ASSERT_EQ(1, handler_->NodeCount());
    EXPECT_EQ(1u, handler_->Nodes()[0].u4Listed);
    EXPECT_EQ(nullptr, handler_->Nodes()[0].blkApps[0].pApp);
    device->Release();
}

TEST_F(DeviceTest, TheCertificateListFollowsTheToken)
{
    uint32_t id = NewType2();
    uint32_t slot = Plug(id);
    ICryptDevice *device = manager_->GetDevice(slot);
    ASSERT_NE(nullptr, device);
    CertSpec spec;
    spec.subject = {{"CN", "First"}};
    PutCert(id, "c1", 2, spec);
    spec.subject = {{"CN", "Second"}};
    PutCert(id, "c2", 1, spec);
    PublishChange(slot);
    auto listed = [&] {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        uint32_t position = 0;
        while (ICert *cert = device->EnumCert(position)) {
            out.push_back({cert->GetCntHandle(), cert->GetKeySpec()});
            cert->Release();
        }
        return out;
    };
    ASSERT_EQ(KV_OK, device->RefreshData());
    ASSERT_EQ(KV_OK, device->RefreshData());
    auto both = listed();
    ASSERT_EQ(2u, both.size());
    EXPECT_EQ(2u, device->GetCertCount(SlotMakeAppHandle(slot, 0)));

    // Deleted by another caller: gone at the next refresh, the other stays.
    ICert *kept = device->GetCert(both[0].first, both[0].second);
    ASSERT_NE(nullptr, kept);
    uint32_t gone = both[1].first;
    ASSERT_EQ(KV_OK, device->VerifyPin(SlotMakeAppHandle(slot, 0), 1, MGR_USER_PIN));
    ASSERT_EQ(KV_OK, SlotCntDelete(gone, 0x33));
    ASSERT_EQ(KV_OK, device->RefreshData());
    auto after = listed();
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(both[0], after[0]);
    ICert *same = device->GetCert(both[0].first, both[0].second);
    EXPECT_EQ(kept, same);
    same->Release();
    wchar_t cn[64];
    EXPECT_EQ(KV_OK, kept->GetCn(cn, 64));
    kept->Release();

    // Only the application's certificates, and the position after the last looked at.
    uint32_t position = 0;
    ICert *ofApp = device->EnumCert(SlotMakeAppHandle(slot, 0), position);
    ASSERT_NE(nullptr, ofApp);
    ofApp->Release();
    EXPECT_EQ(nullptr, device->EnumCert(SlotMakeAppHandle(slot, 1), position));
    EXPECT_EQ(KV_DEVICE_CERT_ROOM, position);
    device->Release();
}

TEST_F(DeviceTest, TreeNodes)
{
    uint32_t first = NewType2(), second = NewType2();
    CertSpec rsa, sm2, longName;
    rsa.subject = {{"CN", "Rsa Holder"}};
    sm2.subject = {{"CN", "Sm2 Holder"}};
    sm2.sm2 = true;
    longName.subject = {{"CN", std::string(109, 'L')}};
    PutCert(first, "rsa", 2, rsa);
    PutCert(first, "sm2", 2, sm2);
    PutCert(first, "long", 1, longName);
    uint32_t slotA = Plug(first), slotB = Plug(second);
    ASSERT_EQ(2, handler_->NodeCount());

    auto nodeOf = [&](uint32_t slot) -> const BlkDeviceNodeTag * {
        for (int32_t i = 0; i < handler_->NodeCount(); ++i)
            if (handler_->Nodes()[i].pDevice->GetSlotId() == slot)
                return &handler_->Nodes()[i];
        return nullptr;
    };
    const BlkDeviceNodeTag *node = nodeOf(slotA);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(1u, node->u4Listed);
    EXPECT_STREQ(L"Virtual token", node->wszName);
    EXPECT_STREQ(L"" MGR_APP, node->blkApps[0].wszName);
    int rsaAt = -1, sm2At = -1, longAt = -1;
    for (int i = 0; i < int(KV_NODE_CERT_ROOM) && node->blkCerts[i].pCert; ++i) {
        std::wstring name = node->blkCerts[i].wszName;
        if (name.rfind(L"Rsa Holder(", 0) == 0)
            rsaAt = i;
        else if (name.rfind(L"Sm2 Holder(", 0) == 0)
            sm2At = i;
        else if (name.empty())
            longAt = i;
    }
    ASSERT_GE(rsaAt, 0);
    ASSERT_GE(sm2At, 0);
    ASSERT_GE(longAt, 0);

    // Hiding SM2 certificates twice restores every flag; RSA is never hidden.
    for (EnBool hidden : {1u, 0u}) {
        EXPECT_EQ(KV_OK, handler_->ReverseSM2ShowState());
        node = nodeOf(slotA);
        EXPECT_EQ(hidden, node->blkCerts[sm2At].bHidden);
        EXPECT_EQ(0u, node->blkCerts[rsaAt].bHidden);
        EXPECT_EQ(0u, node->blkCerts[longAt].bHidden);
    }

    // Inserting a slot that is in the tree replaces its node, now last.
    ICryptDevice *device = manager_->GetDevice(slotA);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(slotA, handler_->Nodes()[0].pDevice->GetSlotId());
    EXPECT_EQ(KV_OK, handler_->OnInsertDevice(device));
    ASSERT_EQ(2, handler_->NodeCount());
    EXPECT_EQ(slotB, handler_->Nodes()[0].pDevice->GetSlotId());
    EXPECT_EQ(slotA, handler_->Nodes()[1].pDevice->GetSlotId());
    EXPECT_EQ(KV_OK, handler_->RemoveDevice(device));
    EXPECT_EQ(1, handler_->NodeCount());
    EXPECT_EQ(KV_OK, handler_->RemoveDevice(device));
    device->Release();
}

} // namespace

namespace {

// A refresh while the token does not answer (an answer lost on its way
// back) cannot read the label: the node keeps the name it had, and a refresh
// after the token answers again shows the label and the certificate.
TEST_F(DeviceTest, ARefreshThatCannotReadTheLabelKeepsTheName)
{
    uint32_t id = NewType2();
    CertSpec spec;
    spec.subject = {{"CN", "Kept Holder"}};
    PutCert(id, "c1", 2, spec);
    const uint32_t slot = Plug(id);
    ICryptDevice *device = manager_->GetDevice(slot);
    ASSERT_NE(nullptr, device);
    auto node = [&] {
        handler_->Lock(KV_WAIT_INFINITE);
        std::pair<std::wstring, size_t> out{L"", 0};
        for (int32_t i = 0; i < handler_->NodeCount(); ++i)
            if (handler_->Nodes()[i].pDevice->GetSlotId() == slot) {
                out.first = handler_->Nodes()[i].wszName;
                for (const BlkCertNodeTag &cert : handler_->Nodes()[i].blkCerts)
                    out.second += cert.pCert ? 1 : 0;
            }
        handler_->Unlock();
        return out;
    };
    ASSERT_EQ((std::pair<std::wstring, size_t>{L"Virtual token", 1}), node());

    // A change published while the token does not answer: the monitor's
    // refresh cannot read the token information.
    Ok("switch immediate_timeouts=1");
    Ok("fault id=" + std::to_string(id) + " name=lost_answer");
    ASSERT_NO_FATAL_FAILURE(PublishChange(slot));
    wchar_t label[KV_NODE_NAME_ROOM] = {};
    ASSERT_NE(KV_OK, device->GetLabel(label, KV_NODE_NAME_ROOM)) << "the label was read without the token";
    EXPECT_EQ(L"Virtual token", node().first);

    // The next refresh after the token answers again shows the label.
    Ok("clear-faults id=" + std::to_string(id));
    ASSERT_NO_FATAL_FAILURE(PublishChange(slot));
    EXPECT_EQ((std::pair<std::wstring, size_t>{L"Virtual token", 1}), node());
    device->Release();
    Unplug(id, slot);
}

} // namespace
