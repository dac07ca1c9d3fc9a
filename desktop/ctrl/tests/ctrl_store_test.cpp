// Certificates and token files through the control library, the token library
// and virtual tokens: certificates found by subject DN (usage, key spec order,
// first listed token), listed per key pair and the serial of their token;
// files created with the administrator PIN, listed, written, read and deleted,
// each found and used within one hold of the token.
#include "ctrl_vtoken_fixture.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

namespace {

using ctrltest::kSoPin;
using ctrltest::kType2App;
using ctrltest::kUserPin;

constexpr KvResult kWrongPin = 0xE06163C0u;
using Bytes = std::vector<uint8_t>;
using Subject = std::vector<std::pair<std::string, std::string>>;

// A self-signed certificate with the subject's attributes in the given order.
Bytes MakeCert(const Subject &subject, long serial)
{
    static EVP_PKEY *key = EVP_RSA_gen(1024);
    Bytes der;
    X509 *cert = X509_new();
    X509_NAME *name = X509_NAME_new();
    bool ok = key && cert && name && X509_set_version(cert, 2) &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) &&
              X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    for (const auto &attribute : subject)
        ok = ok && X509_NAME_add_entry_by_txt(
                       name, attribute.first.c_str(), MBSTRING_UTF8,
                       reinterpret_cast<const unsigned char *>(attribute.second.c_str()), -1, -1, 0);
    ok = ok && X509_set_subject_name(cert, name) && X509_set_issuer_name(cert, name) &&
         X509_set_pubkey(cert, key) && X509_sign(cert, key, EVP_sha256()) > 0;
    unsigned char *out = nullptr;
    int len = ok ? i2d_X509(cert, &out) : -1;
    if (len > 0)
        der.assign(out, out + len);
    OPENSSL_free(out);
    X509_NAME_free(name);
    X509_free(cert);
    EXPECT_FALSE(der.empty()) << "test certificate";
    return der;
}

class CtrlStore : public ctrltest::CtrlTokenTest {
protected:
    // The certificate into the container's half (1 exchange, 2 signature).
    void PutCert(uint32_t id, const std::string &container, int half, const Bytes &der)
    {
        Card(id, std::string("container app=") + kType2App + " container=" + container);
        Card(id, std::string("cert app=") + kType2App + " container=" + container +
                     " half=" + std::to_string(half) + " der=" + dlg::ToHex(der.data(), der.size()));
    }
    static Bytes ReadCert(const char *dn, uint32_t usage, KvResult *rv)
    {
        Bytes out(4096);
        uint32_t len = uint32_t(out.size());
        *rv = KvCtrlReadCert(dn, usage, out.data(), &len);
        out.resize(*rv == KV_OK ? len : 0);
        return out;
    }
    static std::string SnByCert(const char *dn, KvResult *rv)
    {
        char sn[64];
        uint32_t len = sizeof(sn);
        *rv = KvCtrlGetSnByCert(dn, sn, &len);
        if (*rv != KV_OK)
            return "";
        EXPECT_EQ('\0', sn[len - 1]) << "the terminator is counted";
        return std::string(sn, len - 1);
    }
};

TEST_F(CtrlStore, UsageZeroReadsTheEncryptionCertificateOfTheContainer)
{
    const Subject alice = {{"C", "CN"}, {"O", "Org"}, {"CN", "Alice"}};
    const Bytes sign = MakeCert(alice, 1), exchange = MakeCert(alice, 2);
    const Bytes bob = MakeCert({{"CN", "Bob"}}, 3);
    std::string serial = Serial("VT2");
    AddType2(serial, [&](uint32_t id) {
        PutCert(id, "c1", 2, sign);
        PutCert(id, "c1", 1, exchange);
        PutCert(id, "c2", 2, bob);
    });
    KvResult rv = 0;
    // Spacing around "=", order and further attributes do not matter.
    EXPECT_EQ(exchange, ReadCert("CN = Alice,O=Org", 0, &rv));
    EXPECT_EQ(KV_OK, rv);
    EXPECT_EQ(sign, ReadCert("CN = Alice,O=Org", 1, &rv));
    EXPECT_EQ(KV_OK, rv);
    EXPECT_EQ(bob, ReadCert("CN=Bob", 0, &rv)) << "no exchange certificate: the signature one";
    EXPECT_EQ(KV_OK, rv);
    ReadCert("CN=Alice, O=Org", 0, &rv);
    EXPECT_EQ(KV_ERR_NOT_FOUND, rv) << "the space after the comma stays";
    ReadCert("CN=Al", 0, &rv);
    EXPECT_EQ(KV_ERR_NOT_FOUND, rv);

    // The certificate under the token library's buffer convention.
    uint32_t len = 0;
    ASSERT_EQ(KV_OK, KvCtrlReadCert("CN=Bob", 1, nullptr, &len));
    EXPECT_EQ(bob.size(), len);
    Bytes small(bob.size() + 4, 0xEE);
    len = uint32_t(bob.size() - 1);
    EXPECT_NE(KV_OK, KvCtrlReadCert("CN=Bob", 1, small.data(), &len));
    EXPECT_EQ(bob.size(), len);
    EXPECT_EQ(0xEE, small[bob.size() - 1]);
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlReadCert(nullptr, 0, small.data(), &len));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlReadCert("CN=Bob", 0, small.data(), nullptr));
}

TEST_F(CtrlStore, EveryKeyPairListsItsSubject)
{
    const Subject alice = {{"CN", "Alice"}, {"O", "Org"}};
    std::string serial = Serial("VT2");
    AddType2(serial, [&](uint32_t id) {
        PutCert(id, "c1", 2, MakeCert(alice, 1));
        PutCert(id, "c1", 1, MakeCert(alice, 2));
        PutCert(id, "c2", 1, MakeCert({{"CN", "Carol"}, {"1.2.3.4", "x"}}, 3));
        Card(id, std::string("container app=") + kType2App + " container=empty");
    });
    uint32_t needed = 0;
    ASSERT_EQ(KV_OK, KvCtrlListCert(nullptr, &needed));
    std::vector<char> list(needed + 1, 'x');
    uint32_t len = needed - 1;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvCtrlListCert(list.data(), &len));
    EXPECT_EQ(needed, len);
    len = needed;
    ASSERT_EQ(KV_OK, KvCtrlListCert(list.data(), &len));
    EXPECT_EQ(needed, len);
    EXPECT_EQ('x', list[needed]);
    std::vector<std::string> expected = {"CN=Alice,O=Org", "CN=Alice,O=Org", "CN=Carol,OID.1.2.3.4=x"};
    EXPECT_EQ(expected, ctrltest::SplitList(list.data(), len));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlListCert(list.data(), nullptr));
    // The unknown attribute matches with either prefix.
    KvResult rv = 0;
    EXPECT_EQ(serial, SnByCert("oid.1.2.3.4=x", &rv));
    EXPECT_EQ(KV_OK, rv);
    EXPECT_EQ(serial, SnByCert("OID.1.2.3.4=x,CN=Carol", &rv));
    EXPECT_EQ(KV_OK, rv);
}

TEST_F(CtrlStore, TheFirstListedTokenHoldingTheSubjectGivesItsSerial)
{
    const Bytes shared = MakeCert({{"CN", "Shared"}}, 7);
    std::string serialA = Serial("VT2"), serialB = Serial("VT2");
    AddType2(serialA, [&](uint32_t id) { PutCert(id, "c1", 2, shared); });
    AddType2(serialB, [&](uint32_t id) {
        PutCert(id, "c1", 2, shared);
        PutCert(id, "c2", 2, MakeCert({{"CN", "OnlyB"}}, 8));
    });
    std::vector<uint32_t> slots = Slots();
    ASSERT_EQ(2u, slots.size());
    char first[64];
    uint32_t firstLen = sizeof(first);
    ASSERT_EQ(KV_OK, slot_->SlotGetMediaId(slots[0], first, &firstLen));
    KvResult rv = 0;
    EXPECT_EQ(std::string(first, firstLen), SnByCert("CN=Shared", &rv));
    EXPECT_EQ(KV_OK, rv);
    EXPECT_EQ(serialB, SnByCert("CN=OnlyB", &rv));
    EXPECT_EQ(KV_OK, rv);
    SnByCert("CN=Nobody", &rv);
    EXPECT_EQ(KV_ERR_NOT_FOUND, rv);

    // Sizes: a query, a given length of 0 and a buffer one byte short.
    uint32_t len = 0;
    ASSERT_EQ(KV_OK, KvCtrlGetSnByCert("CN=OnlyB", nullptr, &len));
    EXPECT_EQ(serialB.size() + 1, len);
    char sn[64];
    memset(sn, 0x5A, sizeof(sn));
    len = 0;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvCtrlGetSnByCert("CN=OnlyB", sn, &len));
    EXPECT_EQ(serialB.size() + 1, len);
    len = uint32_t(serialB.size());
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvCtrlGetSnByCert("CN=OnlyB", sn, &len));
    EXPECT_EQ(0x5A, sn[0]);
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlGetSnByCert(nullptr, sn, &len));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlGetSnByCert("CN=OnlyB", sn, nullptr));
}

struct FileCase {
    const char *name;
    bool type2;
};
const FileCase kFileKinds[] = {{"type1", false}, {"type2", true}};

class CtrlFiles : public CtrlStore, public ::testing::WithParamInterface<FileCase> {
protected:
    std::string AddToken()
    {
        if (!GetParam().type2) {
            std::string serial = Serial("1F");
            AddType1(serial);
            return serial;
        }
        std::string serial = Serial("VT2");
        AddType2(serial);
        return serial;
    }
    static std::set<std::string> Files(const char *sn)
    {
        char list[512];
        uint32_t len = sizeof(list);
        EXPECT_EQ(KV_OK, KvCtrlFileList(sn, list, &len));
        std::vector<std::string> names = ctrltest::SplitList(list, len);
        return std::set<std::string>(names.begin(), names.end());
    }
};

TEST_P(CtrlFiles, CreateListWriteReadAndDelete)
{
    std::string serial = AddToken();
    const char *sn = serial.c_str();
    if (!GetParam().type2) {
        // The volume's files are written under the user's login.
        ASSERT_EQ(KV_OK, KvCtrlVerifyPin(sn, 1, kUserPin));
    }
    std::set<std::string> before = Files(sn);
    ASSERT_EQ(KV_OK, KvCtrlFileCreate(sn, "a", 32, kSoPin));
    ASSERT_EQ(KV_OK, KvCtrlFileCreate(sn, "b", 16, kSoPin));
    std::set<std::string> after = before;
    after.insert("a");
    after.insert("b");
    EXPECT_EQ(after, Files(sn));

    // New files are written by the administrator, who is still logged in.
    const uint8_t data[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(KV_OK, KvCtrlFileWrite(sn, "a", 4, sizeof(data), data));
    ASSERT_EQ(KV_OK, KvCtrlFileDelete(sn, "b"));
    after.erase("b");
    EXPECT_EQ(after, Files(sn));
    // ... and read by the user.
    ASSERT_EQ(KV_OK, KvCtrlVerifyPin(sn, 1, kUserPin));
    uint8_t back[sizeof(data) + 2];
    memset(back, 0x5A, sizeof(back));
    ASSERT_EQ(KV_OK, KvCtrlFileRead(sn, "a", 4, sizeof(data), back));
    EXPECT_EQ(0, memcmp(back, data, sizeof(data)));
    EXPECT_EQ(0x5A, back[sizeof(data)]);

    // Failures are the token library's statuses, unchanged.
    std::vector<uint32_t> slots = Slots();
    ASSERT_EQ(1u, slots.size());
    uint32_t fileId = 0;
    ASSERT_EQ(KV_OK, slot_->SlotFileFindEx(slots[0], "a", &fileId));
    KvResult pastEnd = slot_->SlotFileRead(slots[0], fileId, back, 40, sizeof(data));
    EXPECT_NE(KV_OK, pastEnd);
    EXPECT_EQ(pastEnd, KvCtrlFileRead(sn, "a", 40, sizeof(data), back));
    KvResult missing = slot_->SlotFileFindEx(slots[0], "zz", &fileId);
    EXPECT_NE(KV_OK, missing);
    EXPECT_EQ(missing, KvCtrlFileDelete(sn, "zz"));
    EXPECT_EQ(missing, KvCtrlFileRead(sn, "zz", 0, 1, back));

    // The user PIN is not the administrator PIN: nothing is created.
    KvResult rv = KvCtrlFileCreate(sn, "c", 16, kUserPin);
    EXPECT_EQ(kWrongPin, rv & 0xFFFFFFF0u) << std::hex << rv;
    EXPECT_EQ(after, Files(sn));

    EXPECT_EQ(KV_ERR_PARAM, KvCtrlFileCreate(sn, nullptr, 16, kSoPin));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlFileCreate(sn, "d", 16, nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlFileCreate(nullptr, "d", 16, kSoPin));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlFileRead(sn, "a", 0, 4, nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlFileWrite(sn, "a", 0, 4, nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlFileDelete(sn, nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlFileList(sn, nullptr, nullptr));
    EXPECT_EQ(KV_ERR_NOT_FOUND, KvCtrlFileList("NOSUCHTOKEN", nullptr, &fileId));
}

// A file is found by name and read, written or deleted by its id within one
// hold of the token: the token is claimed once, so no other program's
// command can come between the lookup and the use (another program could
// delete the file there and make one that takes its id).
TEST_P(CtrlFiles, AFileIsFoundAndUsedWithinOneHoldOfTheToken)
{
    std::string serial = AddToken();
    const char *sn = serial.c_str();
    ASSERT_EQ(KV_OK, KvCtrlVerifyPin(sn, 1, kUserPin));
    ASSERT_EQ(KV_OK, KvCtrlFileCreate(sn, "held", 32, kSoPin));
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        const char *what;
        std::function<KvResult()> call;
    } rows[] = {
        {"KvCtrlFileWrite", [&] { return KvCtrlFileWrite(sn, "held", 0, sizeof(data), data); }},
        {"KvCtrlFileRead", [&] { return KvCtrlFileRead(sn, "held", 0, sizeof(data), data); }},
        {"KvCtrlFileDelete", [&] { return KvCtrlFileDelete(sn, "held"); }},
    };
    std::vector<uint32_t> slots = Slots();
    ASSERT_EQ(1u, slots.size());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The token is found by its serial before: its information, which
        // the change before may have dropped, is read first.
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof(info));
        info.u4Size = KV_TOKEN_INFO_SIZE;
        info.u4Version = KV_TOKEN_INFO_VERSION;
        ASSERT_EQ(KV_OK, slot_->SlotGetTokenInfo(slots[0], &info));
        const long long before = service_->Counters()["calls.claim_interface"];
        EXPECT_EQ(KV_OK, row.call());
        EXPECT_EQ(1, service_->Counters()["calls.claim_interface"] - before) << "claims of the token";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CtrlFiles, ::testing::ValuesIn(kFileKinds),
                         [](const ::testing::TestParamInfo<FileCase> &info) { return info.param.name; });

} // namespace
