// The SKF device functions through the test client: names, connections,
// state, device information, labels, replaced tokens and closing handles.
#include "client/skf_client.h"
#include "client/skf_openssl.h"

#include <dlfcn.h>
#include <string.h>

namespace skfclient {
namespace {

// Drives the device functions of the library against simulated tokens that the tests create, plug
// and unplug themselves. A token's name follows from its slot, a connection is opened by that
// name, and the tests then check both the result codes and the exact bytes written to the caller's
// buffers. The longest test follows handles across the removal of their token and shows that
// closing them leaves a successor in the same slot alone. Each test relies on the slots filling
// from 1 in plug order.
class SkfDevices : public SkfClientTest {};

TEST_F(SkfDevices, EveryExportResolves)
{
    // Missing names are collected rather than asserted one at a time, so a single failure lists
    // them all.
    std::string missing;
#define GMT_SKF_LOOK_UP(name)                   \
    if (!dlsym(library_->module, "SKF_" #name)) \
        missing += " SKF_" #name;
    // The list macro applies the lookup to each name it holds, so a function added to that list is
    // covered here without further change.
    GMT_SKF_ALL_NAMES(GMT_SKF_LOOK_UP)
#undef GMT_SKF_LOOK_UP
    for (const char *vendor : {"KvClearCachePin", "KvGmEnvelopData", "KvCertReq"})
        if (!dlsym(library_->module, vendor))
            missing += std::string(" ") + vendor;
    EXPECT_EQ("", missing);
}

TEST_F(SkfDevices, EnumDevListsPresentTokensBySlot)
{
    // Without a token the size is 0 and the list stays as it was.
    char untouched[8];
    // The fill byte shows whether the call wrote anything, here and in the larger list below.
    memset(untouched, 'x', sizeof(untouched));
    ULONG size = sizeof(untouched);
    ASSERT_EQ(SAR_OK, F().EnumDev(TRUE_, untouched, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ('x', untouched[0]);

    // Slots 1, 2 and 3, then the second goes: slots 1 and 3 remain.
    uint32_t a = CreateType1(), b = CreateType2(), c = CreateType2();
    Plug(a);
    Plug(b);
    Plug(c);
    ASSERT_EQ((std::vector<std::string>{UpperName(1), UpperName(2), UpperName(3)}), DeviceNames());
    Unplug(b);
    size = 0;
    ASSERT_EQ(SAR_OK, F().EnumDev(TRUE_, nullptr, &size));
    // Two names of 15 characters with their terminators and one closing zero: 2 * 16 + 1 = 33.
    EXPECT_EQ(33u, size);
    char list[64];
    memset(list, 'x', sizeof(list));
    // One byte short of the need. The failing call puts 33 into size, and the next call then runs
    // with exactly that much room.
    size = 32;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().EnumDev(TRUE_, list, &size));
    EXPECT_EQ(33u, size);
    ASSERT_EQ(SAR_OK, F().EnumDev(0x100 | TRUE_, list, &size)) << "the flag counts by its low byte";
    EXPECT_EQ(0, memcmp(list, "KVTOKEN00000001\0KVTOKEN00000003\0\0", 33));
    // The first byte after the 33 must still hold the fill value, which proves that the list did
    // not run over.
    EXPECT_EQ('x', list[33]);
}

TEST_F(SkfDevices, NamesAreCheckedBeforeAnyToken)
{
    uint32_t a = CreateType1();
    Plug(a);
    // The state column counts just for names that ConnectDev does not reject as malformed; the
    // zeros in the other rows are never compared. The name ending in a is well formed, because the
    // slot number is hexadecimal and may use lower case, but its slot is empty.
    struct Case {
        const char *name;
        ULONG connect;
        ULONG state;
    } cases[] = {
        {"KVTOKEN00000001", SAR_OK, DEV_PRESENT_STATE},
        {"kvtoken00000001", SAR_INVALIDPARAMERR, 0},
        {"KVTOKEN0000001", SAR_INVALIDPARAMERR, 0},
        {"KVTOKEN000000001", SAR_INVALIDPARAMERR, 0},
        {"KVTOKEN0000000g", SAR_INVALIDPARAMERR, 0},
        {"KVTOKEN0000000a", SAR_KV_NO_SUCH_DEVICE, DEV_ABSENT_STATE},
        {"KVTOKEN00000002", SAR_KV_NO_SUCH_DEVICE, DEV_ABSENT_STATE},
    };
    for (const Case &c : cases) {
        // The functions take a non-const char pointer, so each name goes in as a writable copy.
        std::string name = c.name;
        DEVHANDLE dev = nullptr;
        EXPECT_EQ(c.connect, F().ConnectDev(&name[0], &dev)) << c.name;
        if (dev) {
            EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
        }
        ULONG state = 0xFF;
        ULONG rc = F().GetDevState(&name[0], &state);
        // Of the cases above, the sixteen-character name alone gets in here. ConnectDev refuses it
        // for its length, while GetDevState reads KVTOKEN00000000 and answers without an error.
        if (c.connect == SAR_INVALIDPARAMERR && strlen(c.name) >= 15 && strncmp(c.name, "KVTOKEN", 7) == 0 &&
            c.name[14] != 'g' && strlen(c.name) > 15) {
            // Characters after the fifteenth are not looked at.
            EXPECT_EQ(SAR_OK, rc) << c.name;
            continue;
        }
        // This takes the name in lower case and the one ending in g, which both functions refuse.
        // The fourteen-character name passes all three branches with no expectation on its state.
        if (c.connect == SAR_INVALIDPARAMERR && strlen(c.name) != 14) {
            EXPECT_EQ(SAR_INVALIDPARAMERR, rc) << c.name;
            continue;
        }
        if (c.connect != SAR_INVALIDPARAMERR) {
            EXPECT_EQ(SAR_OK, rc) << c.name;
            EXPECT_EQ(c.state, state) << c.name;
        }
    }
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ConnectDev(nullptr, &dev));
    std::string name = UpperName(1);
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ConnectDev(&name[0], nullptr));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().GetDevState(&name[0], nullptr));
    // Two connections of one name are two handles.
    DEVHANDLE one = Connect(name), two = Connect(name);
    EXPECT_NE(one, two);
    // Closing one connection must leave the other usable, and a second close of the same handle
    // must be noticed.
    EXPECT_EQ(SAR_OK, F().DisConnectDev(one));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().DisConnectDev(one));
    EXPECT_EQ(SAR_OK, F().DisConnectDev(two));
}

TEST_F(SkfDevices, DeviceInformationOfBothTokenKinds)
{
    uint32_t t1 = CreateType1(), t2 = CreateType2();
    // The attributes are set before the token is plugged in, so the library meets them when it
    // first reads the card.
    Card(t1, "set serial=0123456789ABCDEF identifier=0123456789ABCDEF attr0201=0x0305");
    Card(t2, "set serial=T2SERIAL0001 label=TwoLabel manufacturer=TwoMaker issuer=TwoIssuer");
    Plug(t1);
    Plug(t2);
    DEVHANDLE d1 = Connect(UpperName(1)), d2 = Connect(UpperName(2));

    DEVINFO info;
    // A fill other than zero makes fields the library leaves unwritten visible; the check of the
    // reserved bytes depends on it.
    memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(SAR_OK, F().GetDevInfo(d2, &info));
    EXPECT_EQ(2, info.Version.major);
    EXPECT_EQ(0, info.Version.minor);
    EXPECT_STREQ("TwoMaker", info.Manufacturer);
    EXPECT_STREQ("TwoIssuer", info.Issuer);
    EXPECT_STREQ("TwoLabel", info.Label);
    EXPECT_STREQ("T2SERIAL0001", info.SerialNumber);
    EXPECT_EQ(2, info.HWVersion.major) << "type-2 card default hardware 2.0";
    EXPECT_EQ(0, info.HWVersion.minor);
    EXPECT_EQ(1, info.FirmwareVersion.major) << "type-2 card default firmware 1.0";
    EXPECT_EQ(0, info.FirmwareVersion.minor);
    // Either of the two bits in the mask is enough to pass.
    EXPECT_NE(0u, ULONG(info.AlgSymCap) & 0x401) << std::hex << ULONG(info.AlgSymCap);
    EXPECT_NE(0u, ULONG(info.AlgHashCap));
    for (BYTE b : info.Reserved)
        ASSERT_EQ(0, b);

    DEVINFO_P0 p0;
    memset(&p0, 0xEE, sizeof(p0));
    ASSERT_EQ(SAR_OK, F().GetDevInfoP0(d2, &p0));
    // Both structures agree byte for byte up to the first capability word. From there on their
    // offsets differ, so the remaining fields are compared one by one.
    EXPECT_EQ(0, memcmp(&p0, &info, offsetof(DEVINFO, AlgSymCap)));
    // The second operand turns a layout check into a value: it is 0 when the first word lies at
    // offset 200 and 1 otherwise, which fails the comparison.
    EXPECT_EQ(0, p0.Reserved[0] | uint8_t(offsetof(DEVINFO_P0, AlgSymCap) == 200 ? 0 : 1));
    // The cast hands EXPECT_EQ a copy of the field in place of a reference to it.
    EXPECT_EQ(ULONG(info.AlgSymCap), p0.AlgSymCap);
    EXPECT_EQ(ULONG(info.AlgAsymCap), p0.AlgAsymCap);
    EXPECT_EQ(ULONG(info.AlgHashCap), p0.AlgHashCap);
    EXPECT_EQ(ULONG(info.DevAuthAlgId), p0.DevAuthAlgId);
    EXPECT_EQ(ULONG(info.TotalSpace), p0.TotalSpace);
    EXPECT_EQ(ULONG(info.FreeSpace), p0.FreeSpace);
    EXPECT_EQ(ULONG(info.MaxECCBufferSize), p0.MaxECCBufferSize);
    EXPECT_EQ(ULONG(info.MaxBufferSize), p0.MaxBufferSize);
    const BYTE *raw = reinterpret_cast<const BYTE *>(&p0);
    // The text and version fields end at byte 198, and the words start at 200. Because of the 0xEE
    // fill, zeros here mean that the library cleared the gap itself.
    EXPECT_EQ(0, raw[198] | raw[199]) << "two zero bytes before the aligned words";
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().GetDevInfoP0(nullptr, &p0));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().GetDevInfoP0(d2, nullptr));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().GetDevInfo(d2, nullptr));

    ASSERT_EQ(SAR_OK, F().GetDevInfo(d1, &info));
    EXPECT_STREQ("0123456789ABCDEF", info.SerialNumber);
    // The high byte is the major and the low byte the minor number, so 0x0305 reads as 3.5. This
    // token kind reports the one word for both hardware and firmware.
    EXPECT_EQ(3, info.HWVersion.major) << "type-1 version word 0x0305";
    EXPECT_EQ(5, info.HWVersion.minor);
    EXPECT_EQ(3, info.FirmwareVersion.major);
    EXPECT_EQ(5, info.FirmwareVersion.minor);
    EXPECT_EQ(SAR_OK, F().DisConnectDev(d1));
    EXPECT_EQ(SAR_OK, F().DisConnectDev(d2));
}

TEST_F(SkfDevices, LabelIsWrittenAndReadByAnotherConnection)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    DEVHANDLE one = Connect(UpperName(1)), two = Connect(UpperName(1));
    // One character more than the longest label, which is 32. A null label gives the same length
    // error, not a parameter error.
    std::string tooLong(33, 'L');
    EXPECT_EQ(SAR_NAMELENERR, F().SetLabel(one, &tooLong[0]));
    EXPECT_EQ(SAR_NAMELENERR, F().SetLabel(one, nullptr));
    std::string label = "Label one";
    ASSERT_EQ(SAR_OK, F().SetLabel(one, &label[0]));
    DEVINFO info;
    ASSERT_EQ(SAR_OK, F().GetDevInfo(two, &info));
    EXPECT_STREQ("Label one", info.Label);
    std::string shorter = "Short label";
    // The second write goes the other way round, so neither connection may answer from a label it
    // remembered earlier.
    ASSERT_EQ(SAR_OK, F().SetLabel(two, &shorter[0]));
    ASSERT_EQ(SAR_OK, F().GetDevInfo(one, &info));
    EXPECT_STREQ("Short label", info.Label);
    F().DisConnectDev(one);
    F().DisConnectDev(two);
}

// Handles of a token that was unplugged, and plugged again or not: every
// call on them answers "device removed"; the device handle and a hash,
// session-key, MAC, application or container handle close on the host alone,
// so a key the new token made with the same number stays.
TEST_F(SkfDevices, RemovedOrReplacedTokenMakesOldHandlesFail)
{
    // Two different keys let the final encryption show which of them the token really used.
    const Bytes oldKey(16, 0x11), newKey(16, 0x22), block(16, 0x5A);
    for (int type : {1, 2}) {
        for (bool back : {true, false}) {
            SCOPED_TRACE(testing::Message() << "type " << type << (back ? ", replaced" : ", removed"));
            uint32_t id = type == 1 ? CreateType1() : CreateType2();
            Plug(id);
            // Each round leaves its token unplugged, so the list holds just the new one.
            const std::string name = DeviceNames().back();
            DEVHANDLE old = Connect(name);
            DEVINFO info;
            ASSERT_EQ(SAR_OK, F().GetDevInfo(old, &info));
            // The token's first session key, then a MAC key with a MAC and a
            // hash; an application with a container and one without.
            Bytes bytes = oldKey;
            HANDLE key = nullptr, macKey = nullptr, mac = nullptr, hash = nullptr;
            ASSERT_EQ(SAR_OK, F().SetSymmKey(old, bytes.data(), SGD_SM4_ECB, &key));
            ASSERT_EQ(SAR_OK, F().SetSymmKey(old, bytes.data(), SGD_SM4_MAC, &macKey));
            BLOCKCIPHERPARAM param = {}, macParam = {};
            macParam.IVLen = 16;
            ASSERT_EQ(SAR_OK, F().MacInit(macKey, &macParam, &mac));
            ASSERT_EQ(SAR_OK, F().DigestInit(old, SGD_SM3, nullptr, nullptr, 0, &hash));
            HAPPLICATION app = nullptr, bare = nullptr;
            ASSERT_EQ(SAR_OK, F().OpenApplication(old, const_cast<char *>(kType2App), &app));
            // The second handle to the same application exists to be closed by itself later. The
            // first stays open with its container, to show what disconnecting the device does to
            // it.
            ASSERT_EQ(SAR_OK, F().OpenApplication(old, const_cast<char *>(kType2App), &bare));
            ULONG tries = 0;
            ASSERT_EQ(SAR_OK, F().VerifyPIN(app, USER_TYPE, const_cast<char *>(kUserPin), &tries));
            char cntName[] = "old";
            HCONTAINER cnt = nullptr;
            ASSERT_EQ(SAR_OK, F().CreateContainer(app, cntName, &cnt));

            // Pulled, and the same device again in the same slot: a new
            // instance.
            Unplug(id);
            if (back) {
                Plug(id);
                ASSERT_EQ(std::vector<std::string>{name}, DeviceNames());
            }
            std::string label = "x";
            EXPECT_EQ(SAR_DEVICE_REMOVED, F().GetDevInfo(old, &info));
            DEVINFO_P0 p0;
            EXPECT_EQ(SAR_DEVICE_REMOVED, F().GetDevInfoP0(old, &p0));
            EXPECT_EQ(SAR_DEVICE_REMOVED, F().SetLabel(old, &label[0]));
            EXPECT_EQ(SAR_DEVICE_REMOVED, F().LockDev(old, 100));
            BYTE abc[] = {'a', 'b', 'c'}, digest[32];
            ULONG len = sizeof(digest);
            EXPECT_EQ(SAR_DEVICE_REMOVED, F().DigestUpdate(hash, abc, 3));
            EXPECT_EQ(SAR_DEVICE_REMOVED, F().Digest(hash, abc, 3, digest, &len));
            EXPECT_EQ(SAR_DEVICE_REMOVED, F().DigestFinal(hash, digest, &len));
            EXPECT_EQ(SAR_DEVICE_REMOVED, F().EncryptInit(key, param));
            EXPECT_EQ(SAR_DEVICE_REMOVED, F().ClearSecureState(app));
            ULONG cntType = 0;
            EXPECT_EQ(SAR_DEVICE_REMOVED, F().GetContainerType(cnt, &cntType));
            // A raw command goes to the token in the slot, when there is one.
            if (!back) {
                BYTE command[] = {0x80, 0x50, 0x00, 0x00, 0x08}, answer[64];
                len = sizeof(answer);
                EXPECT_EQ(SAR_DEVICE_REMOVED, F().Transmit(old, command, sizeof(command), answer, &len));
            }

            // The new connection's first key.
            DEVHANDLE fresh = nullptr;
            HANDLE kept = nullptr;
            if (back) {
                fresh = Connect(name);
                EXPECT_EQ(SAR_OK, F().GetDevInfo(fresh, &info));
                bytes = newKey;
                // This key may get the same number on the new token as the old session key had,
                // which is the clash the closes below must not act on.
                ASSERT_EQ(SAR_OK, F().SetSymmKey(fresh, bytes.data(), SGD_SM4_ECB, &kept));
            }

            const struct {
                const char *what;
                HANDLE handle;
                ULONG (*close)(HANDLE);
            } closes[] = {
                {"hash", hash, F().CloseHandle},        {"MAC", mac, F().CloseHandle},
                {"session key", key, F().CloseHandle},  {"MAC key", macKey, F().CloseHandle},
                {"container", cnt, F().CloseContainer}, {"application", bare, F().CloseApplication}};
            // Each handle must close once although its token is gone, and the second try must find
            // it unknown. The hash and the MAC go before the keys.
            for (const auto &c : closes) {
                EXPECT_EQ(SAR_OK, c.close(c.handle)) << c.what;
                EXPECT_EQ(SAR_INVALIDHANDLEERR, c.close(c.handle)) << c.what << ", closed twice";
            }
            if (back) {
                ASSERT_EQ(SAR_OK, F().EncryptInit(kept, param));
                Bytes in = block, out(16);
                len = ULONG(out.size());
                ASSERT_EQ(SAR_OK, F().Encrypt(kept, in.data(), ULONG(in.size()), out.data(), &len))
                    << "the new token's key survives the close of the old one's";
                // OpenSSL computes the expected block with the new key. Had closing the old handle
                // destroyed or replaced the key on the token, the call would fail or the bytes
                // would differ.
                EXPECT_EQ(CipherEncrypt("SM4-ECB", newKey, {}, block, false), out);
            }

            EXPECT_EQ(SAR_OK, F().DisConnectDev(old));
            EXPECT_EQ(SAR_INVALIDHANDLEERR, F().GetDevInfo(old, &info));
            // The first application handle was never closed, so an invalid-handle answer in place
            // of "device removed" shows that the disconnect released it.
            EXPECT_EQ(SAR_INVALIDHANDLEERR, F().ClearSecureState(app))
                << "the application went with its device";
            EXPECT_EQ(SAR_INVALIDHANDLEERR, F().DisConnectDev(old));
            if (back) {
                EXPECT_EQ(SAR_OK, F().GetDevInfo(fresh, &info));
                EXPECT_EQ(SAR_OK, F().DisConnectDev(fresh));
                Unplug(id);
            }
        }
    }
}

TEST_F(SkfDevices, CloseHandleRefusesDevicesAndUnknownHandles)
{
    uint32_t t1 = CreateType1();
    Plug(t1);
    DEVHANDLE dev = Connect(UpperName(1));
    const uintptr_t id = reinterpret_cast<uintptr_t>(dev);
    // The list holds zero, two made-up values, the live device handle itself and two variants of
    // it with extra high bits set. The shift by 32 needs a 64-bit uintptr_t.
    for (uintptr_t bad : {uintptr_t(0), uintptr_t(7) << 24 | 1, uintptr_t(0xFF) << 24 | 1, id,
                          uintptr_t(1) << 32 | id, uintptr_t(3) << 24 | id})
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().CloseHandle(reinterpret_cast<HANDLE>(bad))) << std::hex << bad;
    DEVINFO info;
    // A refused close must have no side effect on the connection, which DisConnectDev has to end.
    EXPECT_EQ(SAR_OK, F().GetDevInfo(dev, &info)) << "the device stays connected";
    for (uintptr_t bad : {uintptr_t(0), uintptr_t(7) << 24 | 1, uintptr_t(1) << 24 | 1})
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().GetDevInfo(reinterpret_cast<HANDLE>(bad), &info));
    EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

} // namespace
} // namespace skfclient
