// Containers, token files, the object store and the handles of its objects.
#include "slot_storage_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace slottest;

// Adds nothing to the shared fixture; it only gives the tests in this file their own suite name.
class SlotStorage : public SlotStorageTest {};

// A container handle has the container index from bit 16 up, the application number from bit 8 and
// the slot in the lowest bits. Index 1 in application 3 on slot 1 would be 0x00010301.
TEST_F(SlotStorage, ContainerHandlesCarryIndexApplicationAndSlot)
{
    uint32_t slot = Attach(2);
    uint32_t app = 3u << 8 | slot, cnt = 0;
    // A container at index 0 already exists, so the new one gets index 1. With index 0 its handle
    // would equal the application handle, and the test could not show that the index is carried.
    recstore::Of(slot).containers = {{"zero", true, {}}};
    ASSERT_EQ(KV_OK, SlotCntCreate(app, "first", &cnt));
    EXPECT_EQ(1u << 16 | 3u << 8 | slot, cnt);
    // The driver receives the plain application number 3, taken out of the handle, and not the
    // handle itself.
    EXPECT_EQ(3u, recdrv::CallsOf(46)[0].args[1]);
    ASSERT_EQ(KV_OK, SlotCntFind(app, "first", &cnt));
    EXPECT_EQ(1u << 16 | 3u << 8 | slot, cnt);
    // A value that cannot be a result here, to show that a failed search sets the output to 0
    // instead of leaving the old handle in it.
    cnt = 77;
    EXPECT_EQ(KV_ERR_NOT_FOUND, SlotCntFind(app, "none", &cnt));
    EXPECT_EQ(0u, cnt);

    uint32_t handles[4], count = 4;
    ASSERT_EQ(KV_OK, SlotCntList(app, handles, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(3u << 8 | slot, handles[0]);
    EXPECT_EQ(1u << 16 | 3u << 8 | slot, handles[1]);
    // With room for one handle and two containers the call fails, but it still reports the 2
    // places needed so that the caller can try again.
    count = 1;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, SlotCntList(app, handles, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntList(app, handles, nullptr));

    char names[32];
    uint32_t len = sizeof(names);
    ASSERT_EQ(KV_OK, SlotCntListName(app, names, &len));
    // Each name ends with a terminator and one more closes the list: 5 + 6 + 1 = 12 bytes. The
    // explicit length is needed because the text has zero bytes inside.
    EXPECT_EQ(std::string("zero\0first\0\0", 12), std::string(names, len));
    recstore::Of(slot).containers.clear();
    len = sizeof(names);
    ASSERT_EQ(KV_OK, SlotCntListName(app, names, &len));
    // An empty list has length 0; the closing terminator is left out as well.
    EXPECT_EQ(0u, len);

    // The longest name allowed has 64 characters without its terminator; 65 are refused, as are an
    // empty name and a null one.
    std::string name64(64, 'c'), name65(65, 'c');
    EXPECT_EQ(KV_OK, SlotCntCreate(app, name64.c_str(), &cnt));
    for (const char *bad : {name65.c_str(), "", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntCreate(app, bad, &cnt));
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntFind(app, bad, &cnt));
    }
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntCreate(app, "x", nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntGetInfo(cnt, nullptr));
}

// Tries which delete masks are let through to the driver. Masks with 0x1000 or 0x2000 pass
// together with a single 1 or 2, as in 0x1001, but not alone and not with more low bits, as in
// 0x1003 or 0x1011.
TEST_F(SlotStorage, DeleteMasks)
{
    uint32_t slot = Attach(2);
    struct Case {
        uint32_t mask;
        KvResult rc;
    } cases[] = {
        {0x3, KV_OK},
        {0x33, KV_OK},
        {0x1001, KV_OK},
        {0x2002, KV_OK},
        {0x11, KV_OK},
        {0x1002, KV_OK},
        {0x2001, KV_OK},
        {0x40, KV_ERR_SLOT_PARAM},
        {0x1003, KV_ERR_SLOT_PARAM},
        {0x3003, KV_ERR_SLOT_PARAM},
        {0x1000, KV_ERR_SLOT_PARAM},
        {0x1011, KV_ERR_SLOT_PARAM},
        {0, KV_ERR_SLOT_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        // An accepted delete may change the table, so each case starts with the same two
        // containers.
        recstore::Of(slot).containers = {{"a", true, {}}, {"b", true, {}}};
        size_t before = recdrv::CallsOf(47).size();
        EXPECT_EQ(c.rc, SlotCntDelete(1u << 16 | 2u << 8 | slot, c.mask));
        std::vector<recdrv::Call> calls = recdrv::CallsOf(47);
        ASSERT_EQ(before + (c.rc == KV_OK ? 1 : 0), calls.size());
        if (c.rc == KV_OK) {
            EXPECT_EQ(2u, calls.back().args[1]);
            EXPECT_EQ(1u, calls.back().args[2]);
            // The mask reaches the driver unchanged, after the handle has been split into
            // application 2 and container 1.
            EXPECT_EQ(c.mask, calls.back().args[3]);
        }
    }
}

// Writing sends notices around the driver call, and reading compares the caller's room with the
// certificate's length before it fetches any data.
TEST_F(SlotStorage, CertificatesAreReadByTheirLengthAndWrittenWithNotices)
{
    uint32_t slot = Attach(2);
    recstore::Of(slot).containers = {{"a", true, {}}};
    // Container 0 in application 0 has a handle equal to the bare slot.
    uint32_t cnt = slot;
    const std::vector<uint8_t> cert(300, 0xC5);
    uint8_t buffer[400];
    uint32_t len = sizeof(buffer);
    EXPECT_EQ(0xE0603106u, SlotCntReadCert(cnt, 2, buffer, &len));

    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntWriteCert(cnt, 3, cert.data(), 300));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntWriteCert(cnt, 2, cert.data(), 0));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntWriteCert(cnt, 2, nullptr, 300));
    // Refused arguments are caught before the first notice, so nobody is told of a change that is
    // not even tried.
    EXPECT_TRUE(Notices().empty());
    recdrv::OnDrvCntWriteCert([](uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t) {
        return KvResult(0xE0601234u);
    });
    EXPECT_EQ(0xE0601234u, SlotCntWriteCert(cnt, 2, cert.data(), 300));
    // The driver refused the write, yet one notice was sent: 0x80 goes out before the driver is
    // called, and the rest follow only after success.
    EXPECT_EQ(std::vector<uint64_t>{0x80}, Notices());
    // Replaces the failing handler with the storing one. The notices are kept, so the list
    // expected below begins with the 0x80 of the failed write, followed by the three of the
    // successful one.
    recstore::Install();
    recstore::Of(slot).containers = {{"a", true, {}}};
    ASSERT_EQ(KV_OK, SlotCntWriteCert(cnt, 2, cert.data(), 300));
    EXPECT_EQ((std::vector<uint64_t>{0x80, 0x80, 0x100, 0x10}), Notices());

    EXPECT_EQ(0xE0603106u, SlotCntReadCert(cnt, 1, buffer, &len)); // the other key pair has none
    // A null buffer asks for the length only, and the call succeeds.
    ASSERT_EQ(KV_OK, SlotCntReadCert(cnt, 2, nullptr, &len));
    EXPECT_EQ(300u, len);
    len = 299;
    size_t reads = recdrv::CallsOf(50).size();
    EXPECT_EQ(KV_ERR_SLOT_SHORT_BUFFER, SlotCntReadCert(cnt, 2, buffer, &len));
    EXPECT_EQ(300u, len);
    // The short buffer was noticed without a certificate read: the count of operation 50 is the
    // same as before, and the caller got the needed 300 back in the length.
    EXPECT_EQ(reads, recdrv::CallsOf(50).size());
    len = sizeof(buffer);
    ASSERT_EQ(KV_OK, SlotCntReadCert(cnt, 2, buffer, &len));
    EXPECT_EQ(cert, std::vector<uint8_t>(buffer, buffer + len));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntReadCert(cnt, 0, buffer, &len));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotCntReadCert(cnt, 2, buffer, nullptr));

    BlkCntInfoTag info{};
    ASSERT_EQ(KV_OK, SlotCntGetInfo(cnt, &info));
    EXPECT_STREQ("a", info.szName);
    // A certificate written under number 2 shows up in the information of the signing key.
    EXPECT_EQ(300u, info.blkSignKey.u4CertLen);
}

// When the table is full, creating a container first deletes those without a certificate.
// Containers that hold one must survive.
TEST_F(SlotStorage, CreatingInAFullTableMakesRoomFirst)
{
    uint32_t slot = Attach(2);
    recstore::Store &store = recstore::Of(slot);
    store.maxContainers = 4;
    store.containers = {{"a", true, {}}, {"b", true, {}}, {"c", true, {}}, {"d", true, {}}};
    // Only "b" and "d" get a certificate, one under each number, so both numbers must count as a
    // reason to keep a container. "a" and "c" are the ones that may go.
    store.containers[1].cert[2] = {1, 2, 3};
    store.containers[3].cert[1] = {4, 5, 6};
    uint32_t cnt = 0;
    ASSERT_EQ(KV_OK, SlotCntCreate(slot, "e", &cnt));
    // Deleted containers keep their places in the recorder's list, so the new one is appended at
    // index 4 and not put into a gap.
    EXPECT_EQ(4u << 16 | slot, cnt);
    std::vector<bool> live;
    for (const recstore::Container &c : store.containers)
        live.push_back(c.live);
    EXPECT_EQ((std::vector<bool>{false, true, false, true, true}), live);
    // The room was made before the creation.
    std::vector<recdrv::Call> calls = recdrv::Calls();
    size_t lastDelete = 0, create = 0;
    // Finds the positions of the last delete and of the creation in the full call record, because
    // the final state of the table would look the same if the room had been made afterwards.
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == 47)
            lastDelete = i;
        if (calls[i].op == 46)
            create = i;
    }
    EXPECT_LT(lastDelete, create);

    // A failure of the room hook stops the creation.
    recdrv::OnDrvCntList([](uint32_t, uint32_t, uint32_t *, uint32_t *) { return KvResult(0xE0601111u); });
    EXPECT_EQ(0xE0601111u, SlotCntCreate(slot, "f", &cnt));
    EXPECT_EQ(1u, recdrv::CallsOf(46).size());
}

// Files are made in two ways, from a record with a given id or by name with an id chosen for the
// caller. Both kinds are then found through the area they were put in, 1 or 2.
TEST_F(SlotStorage, FilesByAreaAndByName)
{
    uint32_t slot = Attach(1);
    BlkFileCreateTag record = {2, 64, 0xAC10, 0};
    uint32_t id = 0;
    ASSERT_EQ(KV_OK, SlotFileCreate(slot, &record, &id));
    EXPECT_EQ(0xAC10u, id);
    // Only the area changes here, so the refusal of this otherwise accepted record must come from
    // area 3.
    record.u4Area = 3;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileCreate(slot, &record, &id));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileCreate(slot, nullptr, &id));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileCreate(slot, &record, nullptr));

    ASSERT_EQ(KV_OK, SlotFileCreateViaName(slot, "notes", 16, 1, &id));
    EXPECT_EQ(0xAA00u, id);
    // File names may have 32 characters, half the limit for containers, and 33 are refused.
    std::string name32(32, 'f'), name33(33, 'f');
    EXPECT_EQ(KV_OK, SlotFileCreateViaName(slot, name32.c_str(), 8, 1, &id));
    struct Bad {
        const char *name;
        uint32_t size, area;
    } bad[] = {{name33.c_str(), 8, 1}, {"", 8, 1}, {nullptr, 8, 1}, {"x", 0, 1}, {"x", 8, 0}, {"x", 8, 3}};
    for (const Bad &b : bad)
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileCreateViaName(slot, b.name, b.size, b.area, &id));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileCreateViaName(slot, "x", 8, 1, nullptr));

    uint32_t ids[4], count = 4;
    ASSERT_EQ(KV_OK, SlotFileEnum(slot, 1, ids, &count));
    // The two files created by name are in area 1 and the one from the record is in area 2, so
    // neither list may show the files of the other.
    EXPECT_EQ(2u, count);
    count = 4;
    ASSERT_EQ(KV_OK, SlotFileEnum(slot, 2, ids, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(0xAC10u, ids[0]);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileEnum(slot, 0, ids, &count));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileEnum(slot, 1, ids, nullptr));

    char name[40];
    uint32_t len = sizeof(name);
    ASSERT_EQ(KV_OK, SlotFileGetName(slot, 0xAA00, name, &len));
    EXPECT_STREQ("notes", name);
    // The length includes the terminator, so "notes" takes 6. A buffer of 5 is refused and the 6
    // is reported back.
    EXPECT_EQ(6u, len);
    len = 5;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, SlotFileGetName(slot, 0xAA00, name, &len));
    EXPECT_EQ(6u, len);

    const uint8_t data[4] = {1, 2, 3, 4};
    // The last two arguments are the offset and the length: four bytes from offset 2 end at 6,
    // inside the 16 bytes of the file. An offset of 0 is fine, but a length of 0 is refused.
    ASSERT_EQ(KV_OK, SlotFileWrite(slot, 0xAA00, data, 2, 4));
    uint8_t back[4] = {};
    ASSERT_EQ(KV_OK, SlotFileRead(slot, 0xAA00, back, 2, 4));
    EXPECT_EQ(0, memcmp(data, back, 4));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileRead(slot, 0xAA00, back, 0, 0));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileRead(slot, 0xAA00, nullptr, 0, 4));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileWrite(slot, 0xAA00, data, 0, 0));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileWrite(slot, 0xAA00, nullptr, 0, 4));

    ASSERT_EQ(KV_OK, SlotFileFindEx(slot, "notes", &id));
    EXPECT_EQ(0xAA00u, id);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileFindEx(slot, "notes", nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileFindEx(slot, name33.c_str(), &id));
    ASSERT_EQ(KV_OK, SlotFileDelete(slot, 0xAA00));
    // After the delete the driver's own code for a missing file comes through, not one of the slot
    // layer's parameter errors.
    EXPECT_EQ(0xE060310Au, SlotFileFindEx(slot, "notes", &id));

    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileFind(slot, 0xAA00, nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileGetAttr(slot, 0xAA00, nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileGetAttrEx(slot, 0xAA00, nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileGetName(slot, 0xAA00, name, nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileEnumName(slot, name, nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotFileCreateViaNameEx(slot, "x", 0, 1, 1, &id));
    ASSERT_EQ(KV_OK, SlotSelectFile(slot, 0x3F00));
    EXPECT_EQ(0x3F00u, recdrv::CallsOf(28)[0].args[1]);
}

// The lengths a driver reports are not used as they come. Each one is limited to what the slot
// layer's own buffer can hold before anything is copied to the caller.
TEST_F(SlotStorage, NamesFromTheDriverStayWithinTheirBuffers)
{
    uint32_t slot = Attach(1);
    // A driver that fills the whole name buffer without a terminator and
    // claims a longer name.
    recdrv::OnDrvFileGetName([](uint32_t, uint32_t, uint32_t, char *name, uint32_t *len) {
        memset(name, 'n', *len);
        *len = 1000;
        return KvResult(KV_OK);
    });
    char name[64];
    // Marks the whole buffer, so the byte behind the terminator can show whether more than the
    // reported length was written.
    memset(name, 0x7E, sizeof(name));
    uint32_t len = sizeof(name);
    ASSERT_EQ(KV_OK, SlotFileGetName(slot, 0xAA00, name, &len));
    // The claimed 1000 is cut to 32 characters and a terminator. The terminator must be added by
    // the slot layer, as the driver wrote none.
    EXPECT_EQ(33u, len);
    EXPECT_EQ(std::string(32, 'n'), name);
    EXPECT_EQ(0x7E, name[33]);

    recdrv::OnDrvFileEnumName([](uint32_t, uint32_t, char *names, uint32_t *len) {
        memset(names, 'n', *len);
        *len = 0xFFFFFFFFu;
        return KvResult(KV_OK);
    });
    len = 0;
    ASSERT_EQ(KV_OK, SlotFileEnumName(slot, nullptr, &len));
    // A null buffer asks for the length. The claimed 0xFFFFFFFF is cut to 16897, so a caller does
    // not allocate by the driver's number.
    EXPECT_EQ(16897u, len);
}

TEST_F(SlotStorage, ObjectStore)
{
    uint32_t slot = Attach(2);
    uint32_t app = 1u << 8 | slot, obj = 0;
    // Classes 0 to 4 are tried at their edges, and 5 is refused. Bit 0x8000 is accepted with
    // classes 0 and 4 but refused with 1, so it is not a general flag for every class.
    for (uint32_t cls : {5u, 0x8001u, 0x8005u})
        EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectCreate(app, cls, 16, &obj));
    for (uint32_t cls : {0u, 4u, 0x8000u, 0x8004u})
        EXPECT_EQ(KV_OK, SlotObjectCreate(app, cls, 16, &obj));
    ASSERT_EQ(KV_OK, SlotObjectCreate(app, 2, 16, &obj));
    const uint8_t data[3] = {7, 8, 9};
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectWrite(app, obj, nullptr, 3));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectWrite(app, obj, data, 0));
    ASSERT_EQ(KV_OK, SlotObjectWrite(app, obj, data, 3));
    uint8_t back[8];
    uint32_t len = sizeof(back);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectRead(app, obj, back, nullptr));
    ASSERT_EQ(KV_OK, SlotObjectRead(app, obj, back, &len));
    EXPECT_EQ(3u, len);

    uint32_t handles[8], count = 8;
    ASSERT_EQ(KV_OK, SlotObjectList(app, 0, handles, &count));
    // Four objects from the loop and the one of class 2 make 5.
    EXPECT_EQ(5u, count);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectList(app, 0, handles, nullptr));
    // The filter keeps the driver's list and count.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectFilter(app, 2, nullptr, &count));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectFilter(app, 2, handles, nullptr));
    ASSERT_EQ(KV_OK, SlotObjectFilter(app, 2, handles, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(obj, handles[0]);
    EXPECT_EQ(1u, recdrv::CallsOf(106)[0].args[1]);
    // A driver that claims more ids than it was given does not grow the list.
    recdrv::OnDrvObjectFilter([](uint32_t, uint32_t, uint32_t, uint32_t *, uint32_t *n) {
        *n = 1000;
        return KvResult(KV_OK);
    });
    // The count is the room of the caller's list, so the 1000 claimed by the driver must come back
    // as 3 at most.
    count = 3;
    ASSERT_EQ(KV_OK, SlotObjectFilter(app, 2, handles, &count));
    EXPECT_EQ(3u, count);

    ASSERT_EQ(KV_OK, SlotObjectDelete(app, obj));
    // The earlier read left the length at 3. It is set back to the full buffer so that the result
    // can only come from the missing object.
    len = sizeof(back);
    EXPECT_EQ(KV_ERR_NOT_FOUND, SlotObjectRead(app, obj, back, &len));
}

// Checks that driver results are handed on only for outputs the caller asked for, and only after a
// successful call.
TEST_F(SlotStorage, KeyPairIdsAndContainerOfAnObject)
{
    uint32_t slot = Attach(2);
    recdrv::OnDrvObjectGetKeyPairId(
        [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t *a, uint32_t *b, uint32_t *c) {
            *a = 11;
            *b = 22;
            *c = 33;
            return KvResult(KV_OK);
        });
    uint32_t cnt = 5u << 16 | 1u << 8 | slot, a = 0, c = 0;
    // The second output is null: the call must still succeed and fill the other two with their own
    // values, 11 and 33.
    ASSERT_EQ(KV_OK, SlotObjectGetKeyPairId(cnt, 0, &a, nullptr, &c));
    EXPECT_EQ(11u, a);
    EXPECT_EQ(33u, c);
    EXPECT_EQ(5u, recdrv::CallsOf(111)[0].args[2]);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectGetKeyPairId(cnt, 3, &a, nullptr, &c));
    recdrv::OnDrvObjectGetKeyPairId(
        [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t *a, uint32_t *, uint32_t *) {
            *a = 44;
            return KvResult(0xE0605555u);
        });
    a = 0;
    EXPECT_EQ(0xE0605555u, SlotObjectGetKeyPairId(cnt, 1, &a, nullptr, nullptr));
    EXPECT_EQ(0u, a);

    recdrv::OnDrvObjectGetCntHandle([](uint32_t, uint32_t, uint32_t, uint32_t *index, uint32_t *word) {
        *index = 6;
        *word = 0x99;
        return KvResult(KV_OK);
    });
    uint32_t handle = 0, word = 0;
    // The container part 0xAB in the given handle is ignored. The result is built from the
    // application and slot of that handle and the index 6 named by the driver.
    ASSERT_EQ(KV_OK, SlotObjectGetCntHandle(0xAB0000u | 1u << 8 | slot, 0x20000001u, &handle, &word));
    EXPECT_EQ(6u << 16 | 1u << 8 | slot, handle);
    EXPECT_EQ(0x99u, word);
    EXPECT_EQ(KV_OK, SlotObjectGetCntHandle(1u << 8 | slot, 0x20000001u, nullptr, nullptr));
}

// The same calls depend on the token type: selector 0 and the packing and parsing of object
// handles work on type 2 tokens, as the tests around this one show, but are refused on type 1.
TEST_F(SlotStorage, Type1TokensHaveNoSelectorZero)
{
    uint32_t slot = Attach(1);
    uint32_t a = 0;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectGetKeyPairId(slot, 0, &a, nullptr, nullptr));
    EXPECT_EQ(KV_OK, SlotObjectGetKeyPairId(slot, 2, &a, nullptr, nullptr));
    uint32_t obj = 0;
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED, SlotObjectGetHandle(slot, KV_SLOT_OBJ_CLASS_TOKEN, 1, &obj));
    EXPECT_EQ(KV_ERR_SLOT_NOT_SUPPORTED, SlotObjectParseHandle(slot, 0x90300012u, &a, &a, &a));
}

TEST_F(SlotStorage, ObjectHandlesPackAndParse)
{
    uint32_t slot = Attach(2);
    uint32_t obj = 0;
    ASSERT_EQ(KV_OK, SlotObjectGetHandle(3u << 8 | slot, KV_SLOT_OBJ_CLASS_TOKEN, 0x12, &obj));
    // The class gives the top digit, the application sits from bit 20 and the number fills the low
    // bits: 0x90000000 | 3 << 20 | 0x12 = 0x90300012.
    EXPECT_EQ(0x90300012u, obj);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectGetHandle(slot, 4, 0x12, &obj));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotObjectGetHandle(slot, KV_SLOT_OBJ_CLASS_TOKEN, 0x12, nullptr));

    // For a token class handle the number loses the top digit but keeps the application bits; for
    // the others it is the whole handle. 0x40210001 gives application 2 and, through bit 16, class
    // 0x8004, while 0x40200001 gives class 4. In 0x20010005 the same bit does not change class 2.
    struct Case {
        uint32_t handle;
        KvResult rc;
        uint32_t cls, number, app;
    } cases[] = {
        {0x90300012u, KV_OK, KV_SLOT_OBJ_CLASS_TOKEN, 0x300012u, 0x300u | slot},
        {0xA0300012u, KV_ERR_SLOT_PARAM, 0, 0, 0},
        {0x40210001u, KV_OK, 0x8004u, 0x40210001u, 0x200u | slot},
        {0x40200001u, KV_OK, 4u, 0x40200001u, 0x200u | slot},
        {0x00010005u, KV_OK, 0x8000u, 0x00010005u, slot},
        {0x20010005u, KV_OK, 2u, 0x20010005u, slot},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.handle);
        uint32_t cls = 0, number = 0, app = 0;
        EXPECT_EQ(c.rc, SlotObjectParseHandle(slot, c.handle, &cls, &number, &app));
        // For the refused handle the expected values are 0, so a failed parse may not leave
        // partial results in the outputs.
        EXPECT_EQ(c.cls, cls);
        EXPECT_EQ(c.number, number);
        EXPECT_EQ(c.app, app);
    }
    // Each result only when asked for.
    uint32_t number = 0;
    ASSERT_EQ(KV_OK, SlotObjectParseHandle(slot, 0x90300012u, nullptr, &number, nullptr));
    EXPECT_EQ(0x300012u, number);
}

// The fourth argument selects the level of the id: 0 the slot, 1 the application, 2 the container.
// The third argument before it tells what kind of handle was passed.
TEST_F(SlotStorage, IdsBehindHandles)
{
    uint32_t slot = Attach(2);
    // Both handlers build ids from their arguments, so the results show which application and
    // container numbers the driver was given.
    recdrv::OnDrvAppGetId([](uint32_t, uint32_t app, uint32_t *id) {
        *id = 0x100 + app;
        return KvResult(KV_OK);
    });
    recdrv::OnDrvCntGetId([](uint32_t, uint32_t app, uint32_t cnt, uint32_t *id) {
        *id = 0x200 + app * 16 + cnt;
        return KvResult(KV_OK);
    });
    uint32_t id = 0;
    ASSERT_EQ(KV_OK, SlotGetIdViaHandle(1u << 8 | slot, 0, 0, &id));
    // The slot is read from the handle itself, so neither id operation of the driver may be
    // called.
    EXPECT_EQ(slot, id);
    EXPECT_TRUE(recdrv::CallsOf(38).empty());
    EXPECT_TRUE(recdrv::CallsOf(42).empty());
    ASSERT_EQ(KV_OK, SlotGetIdViaHandle(1u << 8 | slot, 0, 1, &id));
    EXPECT_EQ(0x101u, id);
    ASSERT_EQ(KV_OK, SlotGetIdViaHandle(2u << 16 | 1u << 8 | slot, 1, 2, &id));
    // 0x200 + 1 * 16 + 2 = 0x212: application 1 and container 2 were both taken from the right
    // parts of the handle.
    EXPECT_EQ(0x212u, id);
    struct Bad {
        uint32_t kind, wanted;
    } bad[] = {{0, 2}, {2, 0}, {0, 3}};
    for (const Bad &b : bad)
        EXPECT_EQ(KV_ERR_PARAM, SlotGetIdViaHandle(slot, b.kind, b.wanted, &id));
    EXPECT_EQ(KV_ERR_PARAM, SlotGetIdViaHandle(slot, 0, 0, nullptr));
}

} // namespace
