// The Slot API shim and the model over the recording stand-in token
// library: the answers before binding, the argument adaptations, the order
// of the shut-down, the names the shim leaves out, the device table's limits
// and the exact arguments of the token object's calls.
#include "TokenHold.h"
#include "manager_test_support.h"

#include <openssl/pkcs12.h>
#include <string.h>
#include <unistd.h>

// ---- Names the shim leaves out: only these probes answer them -----------------------------
// Both namespaces are global, so a call finds the shim's function and the
// probe together and overload resolution picks.
struct Absent {};
namespace probe {
// Defines a catch-all template that accepts whatever arguments a call passes. The return type
// shows who answered: Absent means that no shim function matched as well as the template did.
#define PROBE(name) \
    template <typename... A> Absent name(A...) { return Absent(); }
PROBE(SlotLibInit)
PROBE(SlotCachePinVerifyEx)
PROBE(SlotChangeMediaId)
PROBE(SlotGetEvent)
PROBE(SlotGetIdViaHandle)
PROBE(SlotGetRemoteAuthParamEx)
PROBE(SlotObjectGetHandle)
PROBE(SlotObjectParseHandle)
PROBE(SlotSKeyCreateHandle)
PROBE(SlotGetMediaId)
#undef PROBE
} // namespace probe

namespace lookup {
using namespace korvane;
using namespace probe;
// These serve only as typed operands inside decltype, where nothing is evaluated. The types
// matter: an argument that needs a conversion makes the template the better match even if the shim
// has the function. That is why the check of SlotGetMediaId casts its null to void *.
uint32_t u = 0;
uint64_t w = 0;
// A shim function of the name is an exact match and wins over the probe.
static_assert(std::is_same<decltype(SlotLibInit()), Absent>::value, "SlotLibInit");
static_assert(std::is_same<decltype(SlotCachePinVerifyEx(u, u)), Absent>::value, "SlotCachePinVerifyEx");
static_assert(std::is_same<decltype(SlotChangeMediaId(u, "", u)), Absent>::value, "SlotChangeMediaId");
static_assert(std::is_same<decltype(SlotGetEvent(u, &u)), Absent>::value, "SlotGetEvent");
static_assert(std::is_same<decltype(SlotGetIdViaHandle(u, u, u, &u)), Absent>::value, "SlotGetIdViaHandle");
static_assert(std::is_same<decltype(SlotGetRemoteAuthParamEx(u, u, nullptr, u, &u)), Absent>::value,
              "SlotGetRemoteAuthParamEx");
static_assert(std::is_same<decltype(SlotObjectGetHandle(u, u, u, &u)), Absent>::value, "SlotObjectGetHandle");
static_assert(std::is_same<decltype(SlotObjectParseHandle(u, u, &u, &u, &u)), Absent>::value,
              "SlotObjectParseHandle");
static_assert(std::is_same<decltype(SlotSKeyCreateHandle(u, u, u, u, &w)), Absent>::value,
              "SlotSKeyCreateHandle");
// The probe itself works: a name the shim has is found there.
static_assert(std::is_same<decltype(SlotGetMediaId(u, static_cast<void *>(nullptr), &u)), KvResult>::value,
              "SlotGetMediaId");
} // namespace lookup

namespace {

using namespace korvane;
using namespace mgrtest;

// Deduces the parameter types from the function pointer and passes a value-initialised argument
// for each: 0 for numbers, null for pointers. One helper therefore serves functions of every
// signature in the list.
template <typename R, typename... A> R CallWithZeros(R (*fn)(A...)) { return fn(A{}...); }

// SlotLibInitA is given this callback by the fixture and when the library is bound again; these
// tests do not look at the events.
void NoEvents(uint32_t, uint32_t) {}

// Holds only while no library is bound, so this test must not run inside a fixture that binds one.
// The list of shim functions is expanded into one check per entry, which means that a new entry is
// covered without a change here.
TEST(ManagerShim, EveryForwarderAnswersNotStartedBeforeBinding)
{
    // SlotLibFinal is the unbinding, not a forwarder.
#define CHECK_Plain(name) EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, CallWithZeros(korvane::name)) << #name;
// SlotLibFinal is told apart by its name at run time, because the macro sees only the kind of an
// entry. It answers KV_OK even when nothing is bound, as the last check of the test shows.
#define CHECK_Adapted(name)                                                          \
    if (strcmp(#name, "SlotLibFinal") != 0) {                                        \
        EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, CallWithZeros(korvane::name)) << #name; \
    }
// Entries of this kind expand to nothing and are not called.
#define CHECK_Skip(name)
// Joins CHECK_ with the kind of the entry, so that each row picks one of the three macros above.
// The other columns of the row are not used.
#define CHECK(n, name, ret, params, args, client, state) KV_SHIM_CAT(CHECK_, KV_SHIM_KIND(name))(name)
    KV_SLOT_FUNCTIONS(CHECK)
#undef CHECK
    EXPECT_EQ(KV_OK, SlotLibFinal());
}

class ShimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KV_OK, SlotLibInitA(KV_MANAGER_RECORDING_LIB, NoEvents));
        state_ = ResetStandin();
        ASSERT_NE(nullptr, state_);
        state_->tokenType = 1;
        state_->pinTriesLeft = 6;
        // Comes last, because the binding itself makes calls, such as the registration of the
        // callback, and these would otherwise appear among the calls of the test.
        ClearCalls();
    }
    void TearDown() override { EXPECT_EQ(KV_OK, SlotLibFinal()); }

    RecStandinState *state_ = nullptr;
};

// Each case calls one shim function and compares the recorded call at its place in the library's
// table with the expected arguments. File ids are cut to 16 bits (0x12345 arrives as 0x2345) and
// finger indexes to 8 bits (0x1203 arrives as 0x03). Writing a private and a public key share
// place 127 and differ in the third argument, 0 or 1.
TEST_F(ShimTest, AdaptationsPassTheNewerFormsArguments)
{
    BlkEnvelopedKeyTag envelope = {};
    BlkAsymKeyTag key = {};
    char alias[32];
    uint32_t out = 0, len = 0;
    uint8_t sig[64] = {};
    // Arguments are recorded as 64-bit numbers, so a pointer is compared by its address: the
    // library must get the caller's own buffer and not a copy.
    auto p = [](const void *pointer) { return uint64_t(reinterpret_cast<uintptr_t>(pointer)); };
    const struct {
        const char *what;
        std::function<KvResult()> call;
        uint32_t place;
        std::vector<uint64_t> args;
    } cases[] = {
        {"SlotCachePinVerify", [] { return SlotCachePinVerify(0x105); }, 138, {0x105, 1}},
        {"SlotCntEnvImportAsymKey",
         [&] { return SlotCntEnvImportAsymKey(0x30105, 8, &envelope, &key); },
         129,
         {0x30105, 1, 8, p(&envelope), p(&key)}},
        {"SlotCntEnvImportAsymKeyWithKeySpec",
         [&] { return SlotCntEnvImportAsymKeyWithKeySpec(0x30105, 2, 8, &envelope, &key); },
         129,
         {0x30105, 2, 8, p(&envelope), p(&key)}},
        {"SlotCntReadPubKey",
         [&] { return SlotCntReadPubKey(0x30105, 2, &key); },
         126,
         {0x30105, 2, p(&key)}},
        {"SlotVerifySignHash",
         [&] { return SlotVerifySignHash(3, &key, 9, sig, 64); },
         128,
         {3, p(&key), 9, p(sig), 64}},
        {"SlotGenTempAsymKey",
         [&] { return SlotGenTempAsymKey(3, 2, 256, &key); },
         125,
         {3, 2, 256, p(&key)}},
        {"SlotCntWritePriKey",
         [&] { return SlotCntWritePriKey(0x30105, 1, &key); },
         127,
         {0x30105, 1, 0, p(&key)}},
        {"SlotCntWritePubKey",
         [&] { return SlotCntWritePubKey(0x30105, 2, &key); },
         127,
         {0x30105, 2, 1, p(&key)}},
        {"SlotSelectFile", [] { return SlotSelectFile(3, 0x12345); }, 90, {3, 0x2345}},
        {"SlotFileFind", [&] { return SlotFileFind(3, 0x1ABCD, &out); }, 48, {3, 0xABCD, p(&out)}},
        {"SlotFpGetAlias",
         [&] { return SlotFpGetAlias(0x105, 6, 0x1203, alias, &len); },
         136,
         {0x105, 6, 0x03, p(alias), p(&len)}},
        {"SlotFpRegister",
         [&] { return SlotFpRegister(0x105, 6, 0x207, 1, alias); },
         132,
         {0x105, 6, 0x07, 1, p(alias)}},
        {"SlotFpUnregister", [] { return SlotFpUnregister(0x105, 6, 0x3FF); }, 133, {0x105, 6, 0xFF}},
        {"SlotGetMediaId (plain)",
         [&] { return SlotGetMediaId(3, alias, &len); },
         80,
         {3, p(alias), p(&len)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ClearCalls();
        // An unusual result shows that the shim hands the library's answer back unchanged.
        state_->results[c.place] = 0xE0601234u;
        EXPECT_EQ(0xE0601234u, c.call());
        // Set back because several cases share a place, such as 127 and 129.
        state_->results[c.place] = 0;
        auto calls = CallsOf(c.place);
        ASSERT_EQ(1u, calls.size());
        // Checked with ASSERT before the vector is built, because the number of arguments decides
        // how much of the recorded array is read.
        ASSERT_EQ(c.args.size(), calls[0].u4ArgCount);
        EXPECT_EQ(c.args, std::vector<uint64_t>(calls[0].au8Args, calls[0].au8Args + calls[0].u4ArgCount));
    }
    BlkTokenInfoTag info = {};
    EXPECT_EQ(KV_OK, SlotGetTokenInfo(3, &info));
    // info started as zeros, so the size and the version must have been filled in during the call.
    EXPECT_EQ(588u, info.u4Size);
    EXPECT_EQ(2u, info.u4Version);
}

TEST_F(ShimTest, FinalClearsCallbackFourBeforeTheLastRelease)
{
    // The binding of SetUp registered the callback as number 4.
    EXPECT_EQ(KV_OK, SlotLibFinal());
    auto calls = Calls();
    // clear keeps the first call that sets callback 4 to null, final the last call at place 2.
    // Both start at -1, so a missing call fails one of the comparisons below.
    int clear = -1, final = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].u4Place == 19 && calls[i].au8Args[0] == 4 && calls[i].au8Args[1] == 0 && clear < 0)
            clear = int(i);
        if (calls[i].u4Place == 2)
            final = int(i);
    }
    EXPECT_GE(clear, 0);
    EXPECT_GT(final, clear);
    // After the unbinding the shim answers by itself again, and the null pointers do not matter.
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, SlotGetMediaId(3, nullptr, nullptr));
    // Bound again for TearDown.
    ASSERT_EQ(KV_OK, SlotLibInitA(KV_MANAGER_RECORDING_LIB, NoEvents));
    auto registered = CallsOf(19);
    // Guards back() below, which must not be called on an empty list.
    ASSERT_FALSE(registered.empty());
    EXPECT_EQ(4u, registered.back().au8Args[0]);
    // The recorded value is 1 for a callback that is set, where the clearing call above had 0.
    EXPECT_EQ(1u, registered.back().au8Args[1]);
}

// ---- The model over the stand-in ---------------------------------------------------------------

class StandinModelTest : public ShimTest {
protected:
    // The manager binds the same library a second time, on top of the binding of ShimTest, so two
    // bindings exist while a test runs.
    void SetUp() override
    {
        ShimTest::SetUp();
        manager_ = new CDeviceManager(nullptr);
        manager_->AddRef();
        ASSERT_EQ(KV_OK, manager_->Init(KV_MANAGER_RECORDING_LIB));
    }
    void TearDown() override
    {
        // Final gives up the manager's binding and comes before the release that may end the
        // object.
        EXPECT_EQ(KV_OK, manager_->Final());
        manager_->Release();
        // The manager dropped only its own binding; the test's is still there.
        EXPECT_NE(KV_ERR_CLIENT_NOT_STARTED, SlotGetMediaId(1, nullptr, nullptr));
        // Comes last and drops the test's own binding, which the check above still needs.
        ShimTest::TearDown();
    }
    CDeviceManager *manager_ = nullptr;
};

TEST_F(StandinModelTest, TheTableHoldsThirtyTwoTokensHighestEntryFirst)
{
    // Event 1 is an insertion. Filling the table in slot order puts slot 32 in the highest entry.
    for (uint32_t slot = 1; slot <= 32; ++slot)
        ASSERT_EQ(KV_OK, manager_->OnSlotEvent(slot, 1)) << slot;
    EXPECT_EQ(32u, manager_->GetDeviceCount());
    uint32_t position = 0;
    ICryptDevice *first = manager_->EnumDevice(position);
    ASSERT_NE(nullptr, first);
    // The enumeration runs from the top of the table down: position 0 gives slot 32 and position
    // 31 gives slot 1. Each object found moves the position on by one.
    EXPECT_EQ(32u, first->GetSlotId());
    EXPECT_EQ(1u, position);
    first->Release();
    position = 31;
    ICryptDevice *last = manager_->EnumDevice(position);
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(1u, last->GetSlotId());
    last->Release();
    // Past the end the answer is null and the position stays at 32, so a loop that ends on null
    // ends cleanly.
    EXPECT_EQ(nullptr, manager_->EnumDevice(position));
    EXPECT_EQ(32u, position);

    // A 33rd token is refused and the table stays as it was.
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, manager_->OnSlotEvent(33, 1));
    EXPECT_EQ(32u, manager_->GetDeviceCount());
    // A second insertion of a present slot keeps its object.
    ICryptDevice *before = manager_->GetDevice(7u);
    EXPECT_EQ(KV_OK, manager_->OnSlotEvent(7, 1));
    ICryptDevice *after = manager_->GetDevice(7u);
    EXPECT_EQ(before, after);
    // GetDevice counts a reference on each call, so both are released although they are the same
    // object.
    before->Release();
    after->Release();

    BlkDeviceEventParserTag parsers[11];
    // Room for one fewer than needed: the call fails, but count comes back as the 11 that are
    // required.
    uint32_t count = 10;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, manager_->GetEventParsers(parsers, &count));
    EXPECT_EQ(11u, count);
    // A null array with a count of 0 is the way to ask for the size, and it is no error.
    count = 0;
    EXPECT_EQ(KV_OK, manager_->GetEventParsers(nullptr, &count));
    EXPECT_EQ(11u, count);
    count = 11;
    EXPECT_EQ(KV_OK, manager_->GetEventParsers(parsers, &count));
    // The parsers come back in this fixed order, by rising tag.
    const uint32_t order[] = {1, 2, 3, 4, 6, 11, 13, 14, 15, 16, 18};
    for (uint32_t i = 0; i < 11; ++i)
        EXPECT_EQ(order[i], parsers[i].u4Tag);

    // Events for slots the table does not hold, and a token that stopped answering.
    EXPECT_EQ(KV_ERR_NOT_FOUND, manager_->OnSlotEvent(33, 4));
    EXPECT_EQ(KV_ERR_NOT_FOUND, manager_->RemoveDevice(33));
    // Place 80 is SlotGetMediaId. From here on it fails, and so a slot looks empty to the manager.
    state_->results[80] = 0xE0603000u;
    // Event 2 makes the manager look at the slot again. The token no longer answers, so its object
    // is dropped and 32 devices become 31.
    EXPECT_EQ(KV_OK, manager_->OnSlotEvent(9, 2));
    EXPECT_EQ(31u, manager_->GetDeviceCount());
    // The table has a free entry now, so the refusal comes from the token that does not answer and
    // not from a full table.
    EXPECT_EQ(KV_ERR_NOT_FOUND, manager_->OnSlotEvent(34, 1));
}

TEST_F(StandinModelTest, DefaultApplicationOnlyListsIndexZeroAndClosesTheOthers)
{
    state_->tokenType = 2;
    // A list of names, each with its own terminator, and an empty name at the end. The compiler
    // adds that last zero, and sizeof counts it: 6 + 7 + 6 + 1 = 20 bytes.
    const char names[] = "first\0second\0third\0";
    memcpy(state_->appNames, names, sizeof(names));
    state_->appNamesLen = sizeof(names);
    ASSERT_EQ(KV_OK, manager_->OnSlotEvent(4, 1));
    ICryptDevice *device = manager_->GetDevice(4u);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(1u, device->IsSupportMultiApp());
    EXPECT_EQ(1u, device->GetAppCount());
    uint32_t position = 0;
    IApplication *app = device->EnumApp(position);
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(SlotMakeAppHandle(4, 0), app->GetAppHandle());
    // The token names three applications, but the enumeration ends after the first.
    IApplication *none = device->EnumApp(position);
    EXPECT_EQ(nullptr, none);
    app->Release();
    // Both lists are taken before GetDefaultApp is called, so they show only what the listing did:
    // all three applications opened, and those of index 1 and 2 closed again in that order.
    auto opened = CallsOf(104);
    auto closed = CallsOf(105);
    EXPECT_EQ(3u, opened.size());
    // ASSERT, because the next two lines index into the list.
    ASSERT_EQ(2u, closed.size());
    EXPECT_EQ(SlotMakeAppHandle(4, 1), closed[0].au8Args[0]);
    EXPECT_EQ(SlotMakeAppHandle(4, 2), closed[1].au8Args[0]);
    IApplication *byDefault = device->GetDefaultApp();
    ASSERT_NE(nullptr, byDefault);
    EXPECT_EQ(SlotMakeAppHandle(4, 0), byDefault->GetAppHandle());
    byDefault->Release();
    device->Release();
}

TEST_F(StandinModelTest, DeletionFlagsFollowTheContainersPairs)
{
    ASSERT_EQ(KV_OK, manager_->OnSlotEvent(2, 1));
    ICryptDevice *device = manager_->GetDevice(2u);
    ASSERT_NE(nullptr, device);
    // The pair that is not being deleted decides. If it is empty, the flags are 0x33 and the whole
    // container goes: 7/0 with key spec 2. If it is in use, only the named pair goes: 7/7 gives
    // 0x32 for key spec 2 (signature) and 0x31 for key spec 1 (exchange).
    const struct {
        uint32_t sign, exchange, keySpec, flags;
    } cases[] = {
        {7, 0, 2, 0x33}, {7, 7, 2, 0x32}, {7, 7, 1, 0x31}, {0, 7, 1, 0x33}, {3, 0, 2, 0x33},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sign << "/" << c.exchange << "/" << c.keySpec);
        state_->cntInfo.blkSignKey.u4Flags = c.sign;
        state_->cntInfo.blkExchangeKey.u4Flags = c.exchange;
        // The list must hold only this case's deletion, because exactly one call is expected
        // below.
        ClearCalls();
        EXPECT_EQ(KV_OK, device->DeleteCert(0x10002, c.keySpec, 0));
        auto deleted = CallsOf(22);
        ASSERT_EQ(1u, deleted.size());
        EXPECT_EQ(0x10002u, deleted[0].au8Args[0]);
        EXPECT_EQ(c.flags, deleted[0].au8Args[1]);
    }
    ClearCalls();
    // Deleting the container names no pair and uses the same 0x33.
    EXPECT_EQ(KV_OK, device->DeleteCnt(0x10002, 0));
    ASSERT_EQ(1u, CallsOf(22).size());
    EXPECT_EQ(0x33u, CallsOf(22)[0].au8Args[1]);
    device->Release();
}

// Another token took the slot (the library numbers it anew): the object of
// the one that left changes nothing on it, and the insertion makes the new
// token an object of its own, whose operations reach it.
TEST_F(StandinModelTest, AnotherTokenInTheSlotGetsAnObjectOfItsOwn)
{
    ASSERT_EQ(KV_OK, manager_->OnSlotEvent(3, 1));
    ICryptDevice *left = manager_->GetDevice(3u);
    ASSERT_NE(nullptr, left);
    const uint8_t another[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Changes the token's number without an event, so the manager still holds the object of the
    // token that left.
    memcpy(state_->tokenNumber, another, sizeof(another));
    ClearCalls();
    // The handle would be just as good on the new token, since it is built from the slot and an
    // index. Only the token's identity tells the two apart.
    EXPECT_EQ(KV_STATUS_NO_DEVICE, left->DeleteCnt(SlotMakeCntHandle(3, 1), 0));
    EXPECT_EQ(KV_STATUS_NO_DEVICE, left->Format(0));
    // The result is left open here; what counts is that place 53, the PIN request, is not reached.
    left->VerifyPin(1, nullptr);
    EXPECT_TRUE(CallsOf(22).empty()) << "a container of the other token was deleted";
    EXPECT_TRUE(CallsOf(6).empty()) << "the other token was initialised";
    EXPECT_TRUE(CallsOf(53).empty()) << "the other token was asked for its PIN";

    // The same event that keeps the object of a token still present replaces it here, because the
    // number has changed. The count stays at 1.
    ASSERT_EQ(KV_OK, manager_->OnSlotEvent(3, 1));
    ICryptDevice *taken = manager_->GetDevice(3u);
    ASSERT_NE(nullptr, taken);
    EXPECT_NE(left, taken);
    EXPECT_EQ(1u, manager_->GetDeviceCount());
    EXPECT_EQ(KV_OK, taken->DeleteCnt(SlotMakeCntHandle(3, 1), 0));
    EXPECT_EQ(1u, CallsOf(22).size());
    taken->Release();
    // The manager has let go of this object, but the test's reference kept it usable until here.
    left->Release();
}

// Another token takes the slot while the step before one of the import's PIN
// dialogs runs: the dialog does not open (that token would spend a PIN try on
// the first one's PIN), and nothing is made or deleted on it.
TEST_F(StandinModelTest, NoImportPinDialogForATokenThatTookTheSlotMeanwhile)
{
    CertSpec spec;
    spec.subject = {{"CN", "Pia SM2"}};
    spec.sm2 = true;
    const std::vector<uint8_t> der = MakeCert(spec);
    char path[] = "/tmp/kv-manager-pfx-XXXXXX";
    // mkstemp fills in the X's and creates the file. Only the name is needed, so the descriptor is
    // closed and the file is opened again by its path.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // A separate pointer, because d2i_X509 moves it past the bytes it has read.
        const unsigned char *at = der.data();
        X509 *x = d2i_X509(nullptr, &at, long(der.size()));
        // The key must belong to the certificate, hence the SM2 test key for a spec with sm2 set.
        // It is not freed here, unlike the two objects made in this block.
        PKCS12 *p12 =
            x ? PKCS12_create("secret", nullptr, TestKey(true), x, nullptr, 0, 0, 0, 0, 0) : nullptr;
        FILE *out = fopen(path, "wb");
        // The outcome is stored first and asserted after the cleanup, so a failure here does not
        // leak the file handle or the objects.
        const bool written = p12 && out && i2d_PKCS12_fp(out, p12) == 1;
        if (out)
            fclose(out);
        PKCS12_free(p12);
        X509_free(x);
        ASSERT_TRUE(written);
    }
    // An older container that holds the imported certificate as its signature pair's.
    memcpy(state_->cert, der.data(), der.size());
    state_->certLen = uint32_t(der.size());
    state_->cntCount = 1;
    state_->cntInfo.blkSignKey.u4Flags = KV_CNT_KEY_CERT;
    // The handles are nested: slot 3 gives the handle of application 0, and that gives the handle
    // of container 1.
    const uint32_t slot = 3, older = SlotMakeCntHandle(SlotMakeAppHandle(slot, 0), 1);
    // Read while the first token is still in the slot. The import gets this identity and can
    // notice that another token has taken its place.
    const BlkTokenIdTag first = ReadTokenId(slot);
    const BlkAsymKeyTag noKey = {};
    const struct {
        const char *what;
        uint32_t swapAt; // the place of the call during which the token is swapped
        std::function<KvResult()> run;
    } cases[] = {
        {"the import's dialog; swapped while the application opens", 104,
         [&] { return ImportPfxCert(slot, first, path, "secret", KV_IMPORT_SIGNATURE); }},
        {"the replacement's dialog; swapped while the older container is read", 27,
         [&] { return IsSameDn(slot, older, 2, der.data(), uint32_t(der.size()), &noKey); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The swap in the previous case changed the number, so the first token is put back before
        // each run.
        memset(state_->tokenNumber, 0, sizeof(state_->tokenNumber));
        memset(state_->swapNumber, 9, sizeof(state_->swapNumber));
        // Stored last and with release order, so that a thread that sees the armed place also sees
        // the number to swap in.
        __atomic_store_n(&state_->swapAtPlace, c.swapAt, __ATOMIC_RELEASE);
        ClearCalls();
        EXPECT_EQ(KV_STATUS_NO_DEVICE, c.run());
        EXPECT_EQ(0u, __atomic_load_n(&state_->swapAtPlace, __ATOMIC_ACQUIRE))
            << "the step before the dialog was not reached";
        // Place 53 is the PIN request, 21 makes a container and 22 deletes one. None of them may
        // reach the token that came in.
        EXPECT_TRUE(CallsOf(53).empty()) << "the PIN dialog opened on the other token";
        EXPECT_TRUE(CallsOf(21).empty()) << "a container was made on the other token";
        EXPECT_TRUE(CallsOf(22).empty()) << "a container was deleted on the other token";
    }
    memset(state_->tokenNumber, 0, sizeof(state_->tokenNumber));
    unlink(path);
}

// SEQUENCE { OCTET STRING first, OCTET STRING second }.
std::vector<uint8_t> UnblockCode(const std::vector<uint8_t> &first, const std::vector<uint8_t> &second)
{
    // The lengths used here stay in the short form: 40 and 64 bytes with their headers make 108,
    // so the outer element begins 30 6C.
    auto element = [](uint8_t tag, const std::vector<uint8_t> &content) {
        std::vector<uint8_t> out{tag};
        size_t n = content.size();
        if (n < 0x80) {
            out.push_back(uint8_t(n));
        } else {
            out.push_back(0x82);
            out.push_back(uint8_t(n >> 8));
            out.push_back(uint8_t(n));
        }
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    std::vector<uint8_t> inner = element(0x04, first);
    std::vector<uint8_t> two = element(0x04, second);
    inner.insert(inner.end(), two.begin(), two.end());
    return element(0x30, inner);
}

TEST_F(StandinModelTest, AGoodUnblockCodeReachesTheTokenAsOneRecord)
{
    ASSERT_EQ(KV_OK, manager_->OnSlotEvent(6, 1));
    ICryptDevice *device = manager_->GetDevice(6u);
    ASSERT_NE(nullptr, device);
    // Every byte has its own value within its array, so the comparisons at the end show exactly
    // which part was taken.
    std::vector<uint8_t> first(40), response(64);
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = uint8_t(i);
    for (size_t i = 0; i < response.size(); ++i)
        response[i] = uint8_t(0xA0 + i);
    std::vector<uint8_t> code = UnblockCode(first, response);
    memcpy(state_->code, code.data(), code.size());
    state_->codeLen = uint32_t(code.size());
    memcpy(state_->pin, "24680000", 8);
    state_->pinLen = 8;
    // The token's refusal must come back to the caller unchanged, after the record has been
    // delivered.
    state_->results[91] = 0xE0600013u;
    EXPECT_EQ(0xE0600013u, device->RemoteUnblockUserPin());
    auto calls = CallsOf(91);
    ASSERT_EQ(1u, calls.size());
    // The recorded arguments are the slot, the number of records (one) and the length of the new
    // PIN, 8 as set above.
    EXPECT_EQ(6u, calls[0].au8Args[0]);
    EXPECT_EQ(1u, calls[0].au8Args[2]);
    EXPECT_EQ(8u, calls[0].au8Args[4]);
    const BlkRemoteUnblockTag &record = state_->unblockRecord;
    EXPECT_EQ(0u, record.u4Mode);
    EXPECT_EQ(0x80000006u, record.u4HashAlg);
    // The second element of the code goes into the record whole, as its first data part.
    ASSERT_EQ(64u, record.u4Data1Len);
    EXPECT_EQ(0, memcmp(state_->unblockData1, response.data(), 64));
    ASSERT_EQ(8u, record.u4Data2Len);
    // The other data part is bytes 16 to 23 of the first element, here 0x10 to 0x17. The first
    // element therefore needs at least 16 + 8 = 24 bytes.
    EXPECT_EQ(0, memcmp(state_->unblockData2, first.data() + 16, 8));
    device->Release();
}

} // namespace
