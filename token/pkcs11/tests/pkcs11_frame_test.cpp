// The library frame over the recording Slot table: return-code mapping, the
// function list, start and stop, slots and mechanisms.
#include "p11_fixture.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

using p11test::ProviderTest;

// Drives the PKCS#11 C entry points, and a few helpers behind them, against recslot, which gives
// programmed slot answers and records the calls that reach it. A test sets slots, results or
// profile text there, calls the library, then compares return codes, filled structures and
// sometimes the recorded calls. The recslot state and the library's started state outlive a single
// test, so the P11Frame tests that depend on them begin with recslot::Reset and match each
// successful start with C_Finalize. The ProviderTest cases make no start of their own and expect a
// running library with slots 1 and 2.
TEST(P11ReturnCodes, MapsTheSystemStatusesAndPassesTheRest)
{
    // The slot-ID functions keep the slot's answers; a function given a
    // session, whose token went, answers that the device was removed.
    const char *const slotCall = "C_GetSlotInfo";
    // The function name is part of the input because one status can have two answers: 0xE0601002
    // becomes CKR_SLOT_ID_INVALID for C_GetSlotInfo but CKR_DEVICE_REMOVED for C_Sign, whose
    // caller passed a session and no slot ID.
    struct Case {
        const char *function;
        CK_RV status;
        CK_RV expected;
    };
    // Exact matches must win over the family rule. 0xE0603007 has its own answer, CKR_CANCEL,
    // while its neighbour 0xE0603008 has none and becomes 0x80000000 + 0x3008 = 0x80003008. The
    // rule covers statuses whose upper half is 0x6060, 0xE060 or 0xE061; 0xE0620001 lies just
    // outside and comes back unchanged.
    const Case cases[] = {
        {slotCall, 0x60606001, 0x00080000},
        {slotCall, 0xE0600002, CKR_HOST_MEMORY},
        {slotCall, 0xE0601003, CKR_HOST_MEMORY},
        {slotCall, 0xE0600005, CKR_BUFFER_TOO_SMALL},
        {slotCall, 0xE0602000, CKR_ARGUMENTS_BAD},
        {slotCall, 0xE0602002, CKR_BUFFER_TOO_SMALL},
        {slotCall, 0xE0600010, CKR_TOKEN_NOT_PRESENT},
        {slotCall, 0xE0601002, CKR_SLOT_ID_INVALID},
        {slotCall, 0xE0603000, CKR_SLOT_ID_INVALID},
        {slotCall, 0xE0603007, CKR_CANCEL},
        {slotCall, 0xE060300D, CKR_USER_NOT_LOGGED_IN},
        {slotCall, 0xE0616982, CKR_USER_NOT_LOGGED_IN},
        {slotCall, 0xE060300E, CKR_SIGNATURE_INVALID},
        {slotCall, 0xE060300F, CKR_PIN_LOCKED},
        {slotCall, 0xE0616983, CKR_PIN_LOCKED},
        {slotCall, 0xE0603108, CKR_DEVICE_MEMORY},
        {slotCall, 0xE060310B, CKR_DEVICE_MEMORY},
        // The transport's "no device" and "open failed" name a token that went.
        {"C_GetTokenInfo", 0xE0601001, CKR_DEVICE_REMOVED},
        {"C_Sign", 0xE060100A, CKR_DEVICE_REMOVED},
        {"C_GetTokenInfo", 0xE0600010, CKR_TOKEN_NOT_PRESENT},
        {"C_OpenSession", 0xE0603000, CKR_SLOT_ID_INVALID},
        {"C_CloseAllSessions", CKR_SLOT_ID_INVALID, CKR_SLOT_ID_INVALID},
        {"C_FindObjectsInit", 0xE0603000, CKR_DEVICE_REMOVED},
        {"C_Sign", 0xE0601002, CKR_DEVICE_REMOVED},
        {"C_SignInit", CKR_SLOT_ID_INVALID, CKR_DEVICE_REMOVED},
        {"C_Digest", 0xE0600010, CKR_DEVICE_REMOVED},
        {"C_GetAttributeValue", CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_REMOVED},
        // The family rule: vendor-defined plus the low 16 bits.
        {slotCall, 0xE0603008, CKR_VENDOR_DEFINED + 0x3008},
        {slotCall, 0xE0603FFF, CKR_VENDOR_DEFINED + 0x3FFF},
        {slotCall, 0xE0616A82, CKR_VENDOR_DEFINED + 0x6A82},
        {slotCall, 0x60600001, CKR_VENDOR_DEFINED + 0x0001},
        // No code above 32 bits leaves the library.
        {slotCall, ~CK_RV(0), CKR_GENERAL_ERROR},
        {slotCall, 0x100000000ul, CKR_GENERAL_ERROR},
        // CK_RV values pass unchanged.
        {slotCall, CKR_OK, CKR_OK},
        {slotCall, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        {slotCall, 0x80000001, 0x80000001},
        {slotCall, 0xE0620001, 0xE0620001},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, map_return_code(c.function, c.status))
            << c.function << std::hex << " 0x" << c.status;
}

// The helper folds the wrong-PIN statuses into one CKR code, which loses their differing last
// digit, so the full status is stored in the session's deviceError first-hand for later reading.
TEST(P11ReturnCodes, WrongPinStatusesBecomePinIncorrectWithTheCardStatusKept)
{
    P11Session session{};
    EXPECT_EQ(CKR_PIN_INCORRECT, pin_retry_to_ckr(&session, 0xE06163C3));
    EXPECT_EQ(0xE06163C3ul, session.deviceError);
    EXPECT_EQ(CKR_PIN_INCORRECT, pin_retry_to_ckr(&session, 0xE06163C0));
    EXPECT_EQ(0xE06163C0ul, session.deviceError);
    // A status outside the wrong-PIN group is returned untranslated, so it still needs
    // map_return_code, which turns 0xE0616983 into CKR_PIN_LOCKED. Here and on the next line the
    // session is null, which the helper must accept by skipping the store.
    EXPECT_EQ(0xE0616983ul, pin_retry_to_ckr(nullptr, 0xE0616983));
    EXPECT_EQ(CKR_PIN_INCORRECT, pin_retry_to_ckr(nullptr, 0xE06163C1));
}

// Fixes the order of the checks as well as their answers. A null output pointer is reported before
// the missing start, so C_GetInfo gives CKR_ARGUMENTS_BAD for null and
// CKR_CRYPTOKI_NOT_INITIALIZED for a real buffer. The function list must be reachable in this
// state, since a client uses it to find C_Initialize.
TEST(P11Frame, BeforeInitialisation)
{
    recslot::Reset();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetFunctionList(nullptr));
    EXPECT_EQ(CKR_FUNCTION_NOT_PARALLEL, C_GetFunctionStatus(1));
    EXPECT_EQ(CKR_FUNCTION_NOT_PARALLEL, C_CancelFunction(1));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_GetOperationState(1, nullptr, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetInfo(nullptr));
    CK_INFO info;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(&info));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetTokenInfo(1, nullptr));
    CK_MECHANISM_INFO mech;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetMechanismInfo(1, 1, nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetMechanismInfo(1, 1, &mech));
    CK_SESSION_HANDLE h;
    // CKF_SERIAL_SESSION is missing here, and that is reported ahead of the missing start; the
    // next call sets the flag and so gets as far as the start check.
    EXPECT_EQ(CKR_SESSION_PARALLEL_NOT_SUPPORTED, C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Finalize(nullptr));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_CloseSession(1));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_Login(1, CKU_USER, nullptr, 0));
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetSlotList(CK_FALSE, nullptr, &n));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_SignInit(1, nullptr, 0));
    // None of the refusals above may touch the slot layer, which has not been started.
    EXPECT_TRUE(recslot::Calls().empty());
}

TEST(P11Frame, FunctionListHoldsThe68EntriesInOrder)
{
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(CKR_OK, C_GetFunctionList(&list));
    EXPECT_EQ(2, list->version.major);
    EXPECT_EQ(20, list->version.minor);
    std::vector<void *> expected;
// P11_FUNCTIONS applies this macro to each entry point in turn, so the expected addresses come out
// in the order of that list; params and args are unused here.
#define P11TEST_ADDRESS(name, params, args) expected.push_back(reinterpret_cast<void *>(name));
    P11_FUNCTIONS(P11TEST_ADDRESS)
#undef P11TEST_ADDRESS
    ASSERT_EQ(68u, expected.size());
    // The members of CK_FUNCTION_LIST have differing pointer types, so their bytes are copied from
    // C_Initialize onward into a plain array that can be indexed. This relies on the 68 pointers
    // lying side by side, with the version and any padding before them.
    void *places[68];
    memcpy(places, reinterpret_cast<const uint8_t *>(list) + offsetof(CK_FUNCTION_LIST, C_Initialize),
           sizeof(places));
    for (size_t i = 0; i < 68; ++i) {
        EXPECT_NE(nullptr, places[i]) << i;
        EXPECT_EQ(expected[i], places[i]) << i;
    }
    // Names the last entry directly, as a check that does not depend on the order of
    // P11_FUNCTIONS.
    EXPECT_EQ(reinterpret_cast<void *>(C_WaitForSlotEvent), places[67]);
}

// Returns success without writing a mutex through the pointer, so these callbacks only test which
// combinations C_Initialize accepts, not any locking.
CK_RV FakeCreate(CK_VOID_PTR_PTR) { return CKR_OK; }
// Serves as destroy, lock and unlock alike, because the three callbacks share one signature.
CK_RV FakeMutex(CK_VOID_PTR) { return CKR_OK; }

TEST(P11Frame, InitialiseArgumentsAndRepeatedStarts)
{
    recslot::Reset();
    recslot::SetSlots({1});
    struct Case {
        const char *what;
        CK_C_INITIALIZE_ARGS args;
        CK_RV expected;
    };
    int reserved = 0;
    const Case cases[] = {
        {"no callbacks", {nullptr, nullptr, nullptr, nullptr, 0, nullptr}, CKR_OK},
        {"os locking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
        {"all four callbacks", {FakeCreate, FakeMutex, FakeMutex, FakeMutex, 0, nullptr}, CKR_OK},
        {"create and lock only", {FakeCreate, nullptr, FakeMutex, nullptr, 0, nullptr}, CKR_ARGUMENTS_BAD},
        {"reserved set", {nullptr, nullptr, nullptr, nullptr, 0, &reserved}, CKR_ARGUMENTS_BAD},
        {"no threads",
         {nullptr, nullptr, nullptr, nullptr, CKF_LIBRARY_CANT_CREATE_OS_THREADS, nullptr},
         CKR_NEED_TO_CREATE_THREADS},
        {"no threads but os locking",
         {nullptr, nullptr, nullptr, nullptr, CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK,
          nullptr},
         CKR_OK},
    };
    for (const Case &c : cases) {
        // The cases are const while C_Initialize takes a non-const pointer, so each start gets its
        // own copy.
        CK_C_INITIALIZE_ARGS args = c.args;
        EXPECT_EQ(c.expected, C_Initialize(&args)) << c.what;
        // An accepted start must be ended before the next case, or that case would get
        // CKR_CRYPTOKI_ALREADY_INITIALIZED instead of its own answer. A refused start must leave
        // the library stopped, which C_GetInfo shows.
        if (c.expected == CKR_OK) {
            EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, C_Initialize(nullptr)) << c.what;
            EXPECT_EQ(CKR_OK, C_Finalize(nullptr)) << c.what;
        } else {
            CK_INFO info;
            EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(&info)) << c.what;
        }
    }
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr)) << i;
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h)) << i;
        // Handle numbering begins again with each start: the session of the previous round was
        // never closed, yet the new one is 1 again.
        EXPECT_EQ(1u, h);
        int reservedArg = 0;
        // A non-null argument is refused without stopping the library, which is why the C_Finalize
        // after it can still succeed.
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_Finalize(&reservedArg));
        ASSERT_EQ(CKR_OK, C_Finalize(nullptr)) << i;
    }
    // Every start started the Slot API once and every stop ended it.
    EXPECT_EQ(24u, recslot::CallsOf(recslot::kSlotLibInit).size());
    EXPECT_EQ(24u, recslot::CallsOf(recslot::kSlotLibFinal).size());
    recslot::Reset();
}

// C_Initialize asks for the slot list as part of the start, so an error there must undo the start
// rather than leave it half done. Once the programmed error is cleared, a new start has to work.
TEST(P11Frame, AFailedSlotListFailsTheStart)
{
    recslot::Reset();
    recslot::SetResult(recslot::kSlotList, 0xE0603004);
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_Initialize(nullptr));
    CK_INFO info;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(&info));
    recslot::Reset();
    EXPECT_EQ(CKR_OK, C_Initialize(nullptr));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

TEST_F(ProviderTest, LibraryInformationComesFromTheProfile)
{
    CK_INFO info;
    ASSERT_EQ(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(20, info.cryptokiVersion.minor);
    EXPECT_EQ(1, info.libraryVersion.major);
    EXPECT_EQ(2, info.libraryVersion.minor);
    EXPECT_EQ(std::string("Test Maker") + std::string(22, ' '), std::string((char *)info.manufacturerID, 32));
    EXPECT_EQ(std::string("Test Library") + std::string(20, ' '),
              std::string((char *)info.libraryDescription, 32));
    EXPECT_EQ(0u, info.flags);
    // A text longer than its field leaves the field zero.
    memset(recslot::Profile().szManufacturer, 'M', 32);
    // The terminator at index 32 makes the text exactly 32 characters, the longest that fits. The
    // field has no room for a terminator of its own and is filled completely.
    recslot::Profile().szManufacturer[32] = 0;
    ASSERT_EQ(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(std::string("M") + std::string(31, 'M'), std::string((char *)info.manufacturerID, 32));
    // Fills the array to its last byte. As index 32 exists, the text is now at least 33
    // characters, too long for the 32-byte field. The new text shows without a restart, so
    // C_GetInfo must look at the profile on each call.
    memset(recslot::Profile().szManufacturer, 'M', sizeof(recslot::Profile().szManufacturer));
    ASSERT_EQ(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(std::string(32, '\0'), std::string((char *)info.manufacturerID, 32));
}

TEST_F(ProviderTest, SlotListAlwaysGivesTheSlotLayerRoomFor32)
{
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, nullptr, &n));
    EXPECT_EQ(2u, n);
    CK_SLOT_ID one[1] = {};
    n = 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetSlotList(CK_FALSE, one, &n));
    // The count is written on failure too, so the caller learns that it needs room for 2.
    EXPECT_EQ(2u, n);
    CK_SLOT_ID ids[4] = {};
    n = 4;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(1u, ids[0]);
    EXPECT_EQ(2u, ids[1]);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetSlotList(CK_FALSE, ids, nullptr));
    auto calls = recslot::CallsOf(recslot::kSlotList);
    ASSERT_EQ(3u, calls.size());
    for (const auto &c : calls) {
        // Arguments 1 and 2 are the list and count pointers. They must be set even for the size
        // query, where the client itself passed no list.
        EXPECT_NE(0u, c.args[1]);
        EXPECT_NE(0u, c.args[2]);
    }
    // The last recorded call is the CK_TRUE one, so its flag arrives as 1 and the later call with
    // a null count never reached the slot layer.
    EXPECT_EQ(1u, calls[2].args[0]);
    // Ids outside 1..32 from below are not handed on.
    recslot::OnSlotList([](uint32_t, uint32_t *list, uint32_t *count) {
        // Of 0, 40 and 7 only 7 lies in 1..32, so the client sees a count of 1 and the 7 moved to
        // the front.
        list[0] = 0;
        list[1] = 40;
        list[2] = 7;
        *count = 3;
        return KvResult(KV_OK);
    });
    n = 4;
    ASSERT_EQ(CKR_OK, C_GetSlotList(CK_FALSE, ids, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(7u, ids[0]);
}

TEST_F(ProviderTest, SlotAndTokenInformation)
{
    CK_SLOT_INFO slot;
    // Slot IDs run from 1 to 32, so 33 and 0 are the nearest values outside on either side.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetSlotInfo(33, &slot));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetSlotInfo(0, &slot));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetSlotInfo(1, nullptr));
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(1, &slot));
    EXPECT_EQ(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, slot.flags);
    EXPECT_EQ(std::string("Test Token") + std::string(54, ' '),
              std::string((char *)slot.slotDescription, 64));
    CK_TOKEN_INFO token;
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetTokenInfo(0, &token));
    recslot::TokenInfo(1).u4Flags = 0x400;
    Open(1);
    // Adds a read-only session to the first one, hence the 2 sessions and 1 read-write session
    // expected below.
    Open(1, CKF_SERIAL_SESSION);
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(1, &token));
    EXPECT_EQ(std::string("token1") + std::string(26, ' '), std::string((char *)token.label, 32));
    EXPECT_EQ(std::string("SN0001") + std::string(10, ' '), std::string((char *)token.serialNumber, 16));
    EXPECT_EQ(std::string("Test Maker      "), std::string((char *)token.model, 16));
    // The token's own 0x400 is kept and the library adds its two flags by OR.
    EXPECT_EQ(0x400u | CKF_RNG | CKF_LOGIN_REQUIRED, token.flags);
    EXPECT_EQ(0xFFFFu, token.ulMaxSessionCount);
    EXPECT_EQ(2u, token.ulSessionCount);
    EXPECT_EQ(1u, token.ulRwSessionCount);
    EXPECT_EQ(16u, token.ulMaxPinLen);
    EXPECT_EQ(8u, token.ulMinPinLen);
    EXPECT_EQ(0, token.hardwareVersion.major);
    EXPECT_EQ(1, token.hardwareVersion.minor);
    EXPECT_EQ(1, token.firmwareVersion.minor);
    // A driver's length beyond its field is clipped, not copied past it.
    recslot::TokenInfo(1).u4LabelLen = 1000;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(1, &token));
    // A listed slot without a device (the full list names all 32): a slot
    // without a token, as clients that walk the list expect.
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(5, &slot));
    EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, slot.flags);
    EXPECT_EQ(std::string("Test Token") + std::string(54, ' '),
              std::string((char *)slot.slotDescription, 64));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(5, &token));
    ExpectLocksBalanced();
}

TEST_F(ProviderTest, Mechanisms)
{
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, C_GetMechanismList(1, nullptr, &n));
    EXPECT_EQ(61u, n);
    std::vector<CK_MECHANISM_TYPE> types(61);
    // A short list learns the count it needs, as C_GetSlotList tells it.
    for (CK_ULONG room : {10ul, 60ul}) {
        n = room;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetMechanismList(1, types.data(), &n));
        EXPECT_EQ(61u, n) << "room for " << room;
    }
    n = 61;
    ASSERT_EQ(CKR_OK, C_GetMechanismList(1, types.data(), &n));
    const CK_MECHANISM_TYPE head[] = {0x0, 0x350, 0x120, 0x131, 0x130, 0x1};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(head[i], types[i]) << i;
    EXPECT_EQ(0x1085u, types[45]);
    // These 15 entries fill places 46 to 60, the end of the list. The order is fixed by the table
    // and not numeric, as 0x8FFFFFFF comes before 0x80000003.
    const CK_MECHANISM_TYPE vendor[] = {0x80000000, 0x80000001, 0x80000002, 0x8FFFFFFF, 0x80000003,
                                        0x80000010, 0x80000011, 0x80000012, 0x80000013, 0x10005,
                                        0x10009,    0x10004,    0x10002,    0x10001,    0x10003};
    for (size_t i = 0; i < 15; ++i)
        EXPECT_EQ(vendor[i], types[46 + i]) << i;
    struct Case {
        CK_SLOT_ID slot;
        CK_MECHANISM_TYPE type;
        CK_RV rv;
        CK_MECHANISM_INFO info;
    };
    // The answer depends on the type and on the slot ID being in range, not on a device: slot 9
    // has none and still answers, while slot 40 is refused. In the refused cases the info is left
    // empty because it is not compared.
    const Case cases[] = {
        {1, 0x1, CKR_OK, {1024, 4096, 0x67B01}},    {1, 0x10004, CKR_OK, {256, 256, 0x2801}},
        {1, 0x8FFFFFFF, CKR_OK, {16, 16, 0x60301}}, {2, 0x370, CKR_OK, {48, 48, 0x8001}},
        {1, 0x1087, CKR_MECHANISM_INVALID, {}},     {1, 0, CKR_OK, {1024, 4096, 0x10001}},
        {40, 0x1, CKR_SLOT_ID_INVALID, {}},         {9, 0x1, CKR_OK, {1024, 4096, 0x67B01}},
    };
    for (const Case &c : cases) {
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(c.rv, C_GetMechanismInfo(c.slot, c.type, &info)) << std::hex << c.type;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(c.info.ulMinKeySize, info.ulMinKeySize);
            EXPECT_EQ(c.info.ulMaxKeySize, info.ulMaxKeySize);
            EXPECT_EQ(c.info.flags, info.flags) << std::hex << c.type;
        }
    }
    // 0x10009 counts as vendor although it lacks the 0x80000000 bit, so a test of that bit alone
    // would not do.
    EXPECT_TRUE(mechanism_is_vendor(0x10009));
    EXPECT_FALSE(mechanism_is_vendor(0));
    EXPECT_FALSE(mechanism_is_vendor(0x1));
}

TEST_F(ProviderTest, StubsAndRandomNumbers)
{
    CK_SESSION_HANDLE h = Open(1);
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_DigestEncryptUpdate(h, nullptr, 0, nullptr, nullptr));
    // A null seed with length 8 succeeds, so the seed is not read, but the session handle is still
    // checked, as the next call with handle 0 shows.
    EXPECT_EQ(CKR_OK, C_SeedRandom(h, nullptr, 8));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, C_SeedRandom(0, nullptr, 8));
    uint8_t random[16];
    EXPECT_EQ(CKR_OK, C_GenerateRandom(h, random, sizeof(random)));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GenerateRandom(h, nullptr, 4));
    // One call for two requests: the null buffer is refused before the slot layer is asked for
    // random bytes.
    EXPECT_EQ(1u, recslot::CallsOf(recslot::kSlotGenRand).size());
    ExpectLocksBalanced();
}

} // namespace
