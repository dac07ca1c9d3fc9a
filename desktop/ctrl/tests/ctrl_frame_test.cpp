// The control API without a token: the DN normalisation and match, the limits
// of a given DN, the published function list, a release without a start and
// the library's dynamic symbols.
#include "ctrl_internal.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

namespace {

// The function pointer at place n of a list (the places are not aligned).
const void *Place(const BlkCtrlFunTag &list, size_t n)
{
    void *place;
    memcpy(&place, reinterpret_cast<const uint8_t *>(&list) + 4 + 8 * n, sizeof(place));
    return place;
}

struct DnCase {
    const char *given;
    const char *cert;
    KvResult expected;
};

TEST(CtrlDnTest, GivenDnMatchesWholeAttributesOfTheSubject)
{
    const DnCase cases[] = {
        {"CN = Alice,O=Org", "C=CN,O=Org,CN=Alice", KV_OK},
        {"CN=Alice,O=Org", "CN=Alice,O=Org", KV_OK},
        // The space after a comma stays part of the attribute.
        {"CN=Alice, O=Org", "C=CN,O=Org,CN=Alice", KV_ERR_NOT_FOUND},
        // A prefix of an attribute is not the attribute, wherever it stands.
        {"CN=Al", "CN=Alice", KV_ERR_NOT_FOUND},
        {"CN=Al", "CN=Al,CN=Alice", KV_OK},
        {"CN=Al", "CN=Alice,CN=Al", KV_OK},
        {"CN=Alice", "CN=Al", KV_ERR_NOT_FOUND},
        // Unknown attribute types with either prefix.
        {"OID.1.2.3.4=x,CN=Alice", "CN=Alice,OID.1.2.3.4=x", KV_OK},
        {"oid.1.2.3.4=x", "CN=Alice,OID.1.2.3.4=x", KV_OK},
        {"1.2.3.4=x", "OID.1.2.3.4=x", KV_OK},
        {"oid.1.2.3.4=y", "OID.1.2.3.4=x", KV_ERR_NOT_FOUND},
        // An empty DN matches only an empty subject.
        {"", "", KV_OK},
        {"", "CN=Alice", KV_ERR_NOT_FOUND},
        {"CN=Alice", "", KV_ERR_NOT_FOUND},
        // Values compare exactly.
        {"CN=alice", "CN=Alice", KV_ERR_NOT_FOUND},
        {"CN=Alice Smith", "CN = Alice Smith", KV_OK},
    };
    for (const DnCase &c : cases)
        EXPECT_EQ(c.expected, CtrlDnMatch(c.given, c.cert))
            << "\"" << c.given << "\" against \"" << c.cert << "\"";
    EXPECT_EQ(KV_ERR_PARAM, CtrlDnMatch(nullptr, "CN=A"));
    EXPECT_EQ(KV_ERR_PARAM, CtrlDnMatch("CN=A", nullptr));
}

TEST(CtrlDnTest, FormatDnNormalisesInPlace)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"CN = Alice,O=Org", "O=Org,CN=Alice"}, {"C=CN,O=Org,CN=Alice", "O=Org,CN=Alice,C=CN"},
        {"CN=Alice, O=Org", "CN=Alice, O=Org"}, {"OID.2.5.4.3  =  x,oid.1.2=y", "2.5.4.3=x,1.2=y"},
        {"CN=a b ,O=c", "O=c,CN=a b "},         {"", ""},
    };
    for (const auto &c : cases) {
        char text[KV_CTRL_DN_SIZE];
        snprintf(text, sizeof(text), "%s", c.in);
        FormatDn(text);
        EXPECT_STREQ(c.out, text) << c.in;
    }
}

TEST(CtrlDnTest, OverlongAndManyPartDnsAreRefused)
{
    std::string parts128 = "CN=0";
    for (int i = 1; i < 128; ++i)
        parts128 += ",CN=" + std::to_string(i);
    EXPECT_EQ(KV_OK, CtrlCheckDn(parts128.c_str()));
    EXPECT_EQ(KV_ERR_PARAM, CtrlCheckDn((parts128 + ",CN=128").c_str()));
    std::string longest(KV_CTRL_DN_SIZE - 1, 'a');
    EXPECT_EQ(KV_OK, CtrlCheckDn(longest.c_str()));
    EXPECT_EQ(KV_ERR_PARAM, CtrlCheckDn((longest + "a").c_str()));
    EXPECT_EQ(KV_ERR_PARAM, CtrlCheckDn(nullptr));
    // Through the API, before any token is looked for (none is bound here).
    uint32_t len = 64;
    char sn[64];
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlGetSnByCert((longest + "a").c_str(), sn, &len));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlReadCert((parts128 + ",CN=128").c_str(), 0, nullptr, &len));
    // A DN that fits the buffer exactly still matches: no write past it.
    EXPECT_EQ(KV_OK, CtrlDnMatch(longest.c_str(), longest.c_str()));
    EXPECT_EQ(KV_ERR_PARAM, CtrlDnMatch((longest + "a").c_str(), longest.c_str()));
}

TEST(CtrlDnTest, EncryptionCertificateDnMarksTheFirstCommonName)
{
    const struct {
        const char *subject;
        const char *expected;
    } cases[] = {
        {"CN=Alice,O=Org", "CN=Alice enc,O=Org"},
        {"O=Org,CN=Alice", "O=Org,CN=Alice enc"},
        {"O=Org,OU=Unit", "O=Org,OU=Unit enc"},
        {"CN=Alice,CN=Bob", "CN=Alice enc,CN=Bob"},
        // Only a whole attribute type counts: "OCN=" is not a CN.
        {"OCN=x,CN=Alice,O=Org", "OCN=x,CN=Alice enc,O=Org"},
        {"", " enc"},
    };
    for (const auto &c : cases) {
        char out[64];
        memset(out, 'x', sizeof(out));
        ASSERT_EQ(KV_OK, CtrlEncCertDn(c.subject, out, sizeof(out))) << c.subject;
        EXPECT_STREQ(c.expected, out) << c.subject;
    }
    // The room must take the DN, the mark and the terminator; nothing is written past it.
    char exact[19];
    EXPECT_EQ(KV_OK, CtrlEncCertDn("CN=Alice,O=Org", exact, 19));
    EXPECT_STREQ("CN=Alice enc,O=Org", exact);
    char small[19];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(KV_ERR_DATA_LENGTH, CtrlEncCertDn("CN=Alice,O=Org", small, 18));
    EXPECT_EQ('x', small[0]);
}

TEST(CtrlFrameTest, FunctionListIsCutToTheGivenSize)
{
    BlkCtrlFunTag list;
    memset(&list, 0xA5, sizeof(list));
    list.u4Size = 100;
    ASSERT_EQ(KV_OK, KvCtrlGetFuncList(&list));
    EXPECT_EQ(100u, list.u4Size);
    EXPECT_EQ((const void *)&KvCtrlInit, Place(list, 0));
    EXPECT_EQ((const void *)&KvCtrlReadCert, Place(list, 11)) << "entry 11 ends at byte 100";
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&list);
    for (size_t i = 100; i < sizeof(list); ++i)
        ASSERT_EQ(0xA5, bytes[i]) << "byte " << i << " was written";

    memset(&list, 0xA5, sizeof(list));
    list.u4Size = sizeof(list);
    ASSERT_EQ(KV_OK, KvCtrlGetFuncList(&list));
    EXPECT_EQ(268u, list.u4Size);
    const void *expected[] = {
        (void *)&KvCtrlInit,         (void *)&KvCtrlRelease,         (void *)&KvCtrlListUsbKey,
        (void *)&KvCtrlFormatUsbKey, (void *)&KvCtrlGetPinInfo,      (void *)&KvCtrlVerifyPin,
        (void *)&KvCtrlChangePin,    (void *)&KvCtrlUnblockPin,      (void *)&KvCtrlGetSnByCert,
        (void *)&KvCtrlListCert,     (void *)&KvCtrlSelectCertByDlg, (void *)&KvCtrlReadCert,
    };
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i)
        EXPECT_EQ(expected[i], Place(list, i)) << "entry " << i;
    const void *files[] = {(void *)&KvCtrlFileCreate, (void *)&KvCtrlFileRead, (void *)&KvCtrlFileWrite,
                           (void *)&KvCtrlFileDelete, (void *)&KvCtrlFileList};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(files[i], Place(list, 20 + i)) << "entry " << 20 + i;
    const void *enrolment[] = {
        (void *)&KvCtrlSignData,       (void *)&KvCtrlGenKeyPair, (void *)&KvCtrlConstructCertRequestInfo,
        (void *)&KvCtrlConstructP10,   (void *)&KvCtrlImportCert, (void *)&KvCtrlIssueCert,
        (void *)&KvCtrlVerifySignature};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(enrolment[i], Place(list, 12 + i)) << "entry " << 12 + i;
    // The remote-unblock functions and the server signature.
    const void *unblock[] = {(void *)&KvCtrlGetEncUnblockInfo,  (void *)&KvCtrlGenSrvUnblockInfo,
                             (void *)&KvCtrlRemoteOperation,    (void *)&KvCtrlGetOperationAndSn,
                             (void *)&KvCtrlGenDevRandInfo,     (void *)&KvCtrlGenSrvChangePubKeyInfo,
                             (void *)&KvCtrlClientChangePubKey, (void *)&KvCtrlGetNewPin};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(unblock[i], Place(list, 25 + i)) << "entry " << 25 + i;
    EXPECT_EQ((const void *)&KvCtrlAuthInfoSignature, Place(list, 19));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlGetFuncList(nullptr));
}

TEST(CtrlFrameTest, ReleaseWithoutStartAndCallsWithoutABoundLibrary)
{
    EXPECT_EQ(KV_OK, KvCtrlRelease(nullptr, 0));
    EXPECT_EQ(KV_OK, KvCtrlRelease(nullptr, 0));
    // Not started: the list is empty, the rest is the client's status.
    char list[8];
    uint32_t len = sizeof(list);
    ASSERT_EQ(KV_OK, KvCtrlListUsbKey(list, &len));
    EXPECT_EQ(1u, len);
    EXPECT_EQ('\0', list[0]);
    EXPECT_EQ(KV_ERR_NOT_INITIALISED, KvCtrlVerifyPin("SN", 1, "1234"));
    EXPECT_EQ(KV_CTRL_ERR_NO_DIALOG, KvCtrlSelectCertByDlg(list, &len));
}

TEST(CtrlFrameTest, LibraryExportsExactlyTheDocumentedNames)
{
    std::string command = std::string("nm -D --defined-only ") + CTRL_LIB_PATH;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        char address[64], kind[8], name[256];
        if (sscanf(line, "%63s %7s %255s", address, kind, name) == 3)
            names.insert(name);
    }
    ASSERT_EQ(0, pclose(pipe));
    std::set<std::string> expected = {"KvCtrlGetFuncList", "SRV_PUBKEY", "CUSTOMER_SRV_PUBKEY"};
    // The JSON method service and native messaging.
    expected.insert({"KvStdDataStreamIn", "KvStdDataStreamOut", "KvGetMethodByName", "PlatformGetRetData",
                     "pszOutputMsg", "CustomSendMsg", "PlatformRecvMsg", "PlatformGetBlockMsg",
                     "PlatformSendData"});
#define CTRL_EXPECT_Done(name) expected.insert(#name);
#define CTRL_EXPECT_Todo(name)
#define CTRL_EXPECT(n, name, params, state) CTRL_EXPECT_##state(name)
    KV_CTRL_FUNCTIONS(CTRL_EXPECT)
#undef CTRL_EXPECT
    EXPECT_EQ(expected, names);
}

} // namespace
