// The object model without a token: reference counts and ids, the factory's
// singletons, the configuration object, and the certificate object's
// questions over fixed certificates (common name, subject, days left).
#include "manager_test_support.h"

#include <string.h>
#include <time.h>

namespace {

using namespace korvane;
using namespace mgrtest;

// Raised by CountingDevice's destructor. A test sets it to 0 first and can then tell which Release
// really ended the object.
int g_devicesDeleted = 0;

// A token object that counts its deletion.
class CountingDevice : public CCryptDevice {
public:
    CountingDevice() : CCryptDevice(5, nullptr, 1) {}

protected:
    // Protected, so a test can neither delete the object directly nor put it on the stack. It ends
    // through Release when the last reference goes.
    ~CountingDevice() override { ++g_devicesDeleted; }
};

// Runs first: no model object exists before it in this process.
TEST(ManagerModel, IdsStartAtOneAndGrow)
{
    IConfig *first = new CConfig();
    IConfig *second = new CConfig();
    EXPECT_EQ(1u, first->GetObjedtId());
    EXPECT_EQ(2u, second->GetObjedtId());
    // An object made with new starts at a count of zero, so the first AddRef gives 1. Without that
    // AddRef there would be no reference for Release to give back.
    EXPECT_EQ(1u, first->AddRef());
    EXPECT_EQ(1u, second->AddRef());
    EXPECT_EQ(0u, first->Release());
    EXPECT_EQ(0u, second->Release());
}

TEST(ManagerModel, ACertificateKeepsItsDeviceAlive)
{
    g_devicesDeleted = 0;
    ICryptDevice *device = new CountingDevice();
    EXPECT_EQ(1u, device->AddRef());
    // What the factory hands out already carries one reference: the single Release on each object
    // further down gives 0.
    ICert *cert = IManagerFactory::GetInstance()->CreateCert(device, 0x10005, 2);
    IApplication *app = IManagerFactory::GetInstance()->CreateApp(device, 0x105);
    ASSERT_NE(nullptr, cert);
    ASSERT_NE(nullptr, app);
    // Ids grow in the order of creation and the device was made first, so its id is the smaller
    // one.
    EXPECT_LT(device->GetObjedtId(), cert->GetObjedtId());
    // The device stood at 3 (the test's own reference, the certificate's and the application's),
    // so giving up the test's leaves 2.
    EXPECT_EQ(2u, device->Release());
    ICryptDevice *fromCert = cert->GetDevice();
    EXPECT_EQ(device, fromCert);
    // GetDevice returned a counted reference. If it were kept, the device would outlive the
    // certificate and the last check would find 0 deletions.
    fromCert->Release();
    // The application's end takes the device from 2 to 1. The certificate holds the last
    // reference, so nothing may be deleted yet.
    EXPECT_EQ(0u, app->Release());
    EXPECT_EQ(0, g_devicesDeleted);
    EXPECT_EQ(0u, cert->Release());
    EXPECT_EQ(1, g_devicesDeleted);
}

TEST(ManagerModel, SingletonsAreSharedAndCounted)
{
    IManagerFactory *factory = IManagerFactory::GetInstance();
    EXPECT_EQ(factory, IManagerFactory::GetInstance());
    // Each call adds a reference to the shared object, so two calls need two releases even though
    // both pointers are equal.
    IDeviceManager *one = factory->GetSingletonDeviceManager(nullptr);
    IDeviceManager *two = factory->GetSingletonDeviceManager(nullptr);
    ASSERT_NE(nullptr, one);
    EXPECT_EQ(one, two);
    // Two references: the third is ours for a moment.
    EXPECT_EQ(3u, one->AddRef());
    EXPECT_EQ(2u, one->Release());
    // Read now, because the object is gone after the last release below.
    uint32_t oldId = one->GetObjedtId();
    one->Release();
    EXPECT_EQ(0u, two->Release());
    // The last release made the factory forget it: a new one comes next.
    IDeviceManager *three = factory->GetSingletonDeviceManager(nullptr);
    // The ids are compared and not the addresses: the allocator may place the new object where the
    // old one was.
    EXPECT_GT(three->GetObjedtId(), oldId);
    EXPECT_EQ(0u, three->Release());
    EXPECT_EQ(nullptr, factory->GetSingletonCertStore(nullptr));
    EXPECT_EQ(nullptr, factory->GetSingletonNotificationManager(nullptr));
}

TEST(ManagerModel, ConfigurationTexts)
{
    IConfig *config = IManagerFactory::GetInstance()->CreateConfig(1);
    ASSERT_NE(nullptr, config);
    const char *fallback = "fallback";
    const char *name = config->GetString(CFG_ID_PRODUCT_NAME, fallback);
    // This compares pointers, not characters. A text that is found lies elsewhere than the
    // caller's fallback, while an unknown id gives back the very pointer that was passed in.
    EXPECT_NE(fallback, name);
    EXPECT_GT(strlen(name), 0u);
    EXPECT_EQ(fallback, config->GetString(0x7F0001u, fallback));
    char small[2];
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, config->GetString(CFG_ID_PRODUCT_NAME, small, sizeof(small)));
    // An unknown id gives the same error here as a text that does not fit, so a caller of the
    // buffer form cannot tell the two apart by the code.
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, config->GetString(0x7F0001u, small, sizeof(small)));
    // The narrow form finds this same id, yet the wide form gives null and not the fallback.
    EXPECT_EQ(nullptr, config->GetString(CFG_ID_PRODUCT_NAME, L"wide"));
    EXPECT_EQ(8u, config->GetU4(0x020010u, 99u));
    EXPECT_EQ(99u, config->GetU4(0x7F0001u, 99u));
    EXPECT_EQ(KV_ERR_GENERAL, config->SaveProductLanguage(1));
    // 77 is a marker: the 0 read afterwards shows that the call wrote the variable.
    uint32_t language = 77;
    EXPECT_EQ(KV_OK, config->GetProductLanguage(&language));
    EXPECT_EQ(0u, language);
    config->Release();

    // A blob that does not parse leaves every read failing.
    const uint8_t junk[] = {1, 2, 3};
    IConfig *broken = new CConfig(junk, sizeof(junk));
    broken->AddRef();
    EXPECT_EQ(fallback, broken->GetString(CFG_ID_PRODUCT_NAME, fallback));
    EXPECT_NE(KV_OK, broken->SaveProductLanguage(0));
    broken->Release();
}

// Makes a certificate object from the spec and takes its first reference. The caller owns that
// reference and must release it.
ICert *Fixed(const CertSpec &spec)
{
    ICert *cert = new FixedCert(MakeCert(spec));
    cert->AddRef();
    return cert;
}

TEST(ManagerModel, CommonNameAndSubject)
{
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> subject;
        KvResult rc;
        std::wstring cn;
    } cases[] = {
        {"attributes after the CN",
         {{"C", "CN"}, {"CN", "Alice Example"}, {"OU", "Unit"}},
         KV_OK,
         L"Alice Example"},
        {"CN last", {{"O", "Org"}, {"CN", "Bob"}}, KV_OK, L"Bob"},
        {"UTF-8 CN", {{"CN", "\xE5\xBC\xA0\xE4\xB8\x89"}, {"O", "Org"}}, KV_OK, L"\u5F20\u4E09"},
        {"no CN", {{"O", "Org"}, {"OU", "Unit"}}, KV_ERR_NOT_FOUND, L""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CertSpec spec;
        spec.subject = c.subject;
        ICert *cert = Fixed(spec);
        wchar_t cn[256] = {};
        EXPECT_EQ(c.rc, cert->GetCn(cn, 256));
        if (c.rc == KV_OK) {
            EXPECT_EQ(c.cn, std::wstring(cn));
            char narrow[256] = {};
            EXPECT_EQ(KV_OK, cert->GetCn(narrow, sizeof(narrow)));
            wchar_t dn[512] = {};
            EXPECT_EQ(KV_OK, cert->GetDn(dn, 512));
            // Only the presence of "CN=" and the name is required, so the order of the attributes
            // and the separators between them stay free.
            EXPECT_NE(std::wstring::npos, std::wstring(dn).find(L"CN=" + c.cn));
        }
        // Four bytes are too few for each subject in the table: "CN=Bob" alone takes seven with
        // its terminator. This also runs for the case without a CN, which still has a subject.
        char narrow[4];
        EXPECT_NE(KV_OK, cert->GetDn(narrow, sizeof(narrow)));
        cert->Release();
    }
}

time_t g_now = 0;
// Has the signature and behaviour of time(): it stores the value when a pointer is given and
// returns it in either case. The time is whatever g_now holds.
time_t FakeClock(time_t *out)
{
    if (out)
        *out = g_now;
    return g_now;
}

TEST(ManagerModel, DaysLeftFollowTheClock)
{
    CertSpec spec;
    spec.subject = {{"CN", "Days"}};
    ICert *cert = Fixed(spec);
    char before[32] = {}, after[32] = {};
    int days = 0;
    ASSERT_EQ(KV_OK, cert->GetDateInfo(&days, before, sizeof(before), after, sizeof(after)));
    // Four digits for the year and two each for month, day, hour, minute and second make 14. The
    // sscanf below relies on this layout.
    ASSERT_EQ(14u, strlen(after));
    EXPECT_EQ(14u, strlen(before));
    // A year left when it was made, read on the real clock a moment later:
    // the second the certificate was made may have passed meanwhile.
    EXPECT_TRUE(days == 365 + 1 || days == 365) << days;
    struct tm when = {};
    sscanf(after, "%4d%2d%2d%2d%2d%2d", &when.tm_year, &when.tm_mon, &when.tm_mday, &when.tm_hour,
           &when.tm_min, &when.tm_sec);
    // struct tm counts years from 1900 and months from 0. With tm_isdst at -1, mktime itself
    // decides on daylight saving, and it reads the fields as local time.
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    when.tm_isdst = -1;
    time_t expiry = mktime(&when);

    // Whole days are rounded up past the count and zero never appears. With time left the result
    // is seconds / 86400 + 1, so 86399 gives 1 and 86400 gives 2. At the expiry second and later
    // it is the negative of the same sum: 0 and -1 give -1, and -86400 gives -2.
    const struct {
        long secondsBeforeExpiry;
        int days;
    } cases[] = {{365L * 86400, 365 + 1},
                 {0, -1},
                 {1, 1},
                 {86399, 1},
                 {86400, 2},
                 {86401, 2},
                 {-1, -1},
                 {-86400, -2},
                 {-86401, -2}};
    CCert::SetClock(FakeClock);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secondsBeforeExpiry);
        g_now = expiry - c.secondsBeforeExpiry;
        // 14 digits and the terminator need 15 characters, so 16 is enough.
        wchar_t wideBefore[16], wideAfter[16];
        EXPECT_EQ(KV_OK, cert->GetDateInfo(&days, wideBefore, 16, wideAfter, 16));
        EXPECT_EQ(c.days, days);
    }
    // The clock is set on the class and not on one certificate, so the fake one must be taken out
    // before other tests ask for days.
    CCert::SetClock(nullptr);
    // One short: 14 characters leave no room for the terminator, although the second buffer is
    // large enough.
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, cert->GetDateInfo(&days, before, 14, after, sizeof(after)));
    cert->Release();
}

// The display name needs room for the name and 20 more characters.
TEST(ManagerModel, CertificateDisplayNames)
{
    CMainToolManager *tool = new CMainToolManager(nullptr);
    tool->AddRef();
    // The limit is checked from both sides: 108 + 20 is exactly the 128 that the buffer holds, and
    // 109 + 20 is one too many. The 20 are two dates of 8, the brackets, the dash and the
    // terminator.
    for (size_t cnLen : {size_t(1), size_t(108), size_t(109)}) {
        SCOPED_TRACE(cnLen);
        CertSpec spec;
        spec.subject = {{"CN", std::string(cnLen, 'n')}};
        ICert *cert = Fixed(spec);
        wchar_t name[128];
        KvResult rc = tool->FormatCertName(cert, name, 128);
        char before[32], after[32];
        // Null for the day count is accepted when only the dates are wanted.
        ASSERT_EQ(KV_OK, cert->GetDateInfo(nullptr, before, 32, after, 32));
        if (cnLen + 20 > 128) {
            EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, rc);
        } else {
            ASSERT_EQ(KV_OK, rc);
            // The first eight characters of each date text are year, month and day; the time of
            // day is left out of the display name.
            std::string expected =
                std::string(cnLen, 'n') + "(" + std::string(before, 8) + "-" + std::string(after, 8) + ")";
            EXPECT_EQ(std::wstring(expected.begin(), expected.end()), std::wstring(name));
            char narrow[128];
            EXPECT_EQ(KV_OK, tool->FormatCertName(cert, narrow, sizeof(narrow)));
            EXPECT_EQ(expected, std::string(narrow));
        }
        cert->Release();
    }
    tool->Release();
}

} // namespace
