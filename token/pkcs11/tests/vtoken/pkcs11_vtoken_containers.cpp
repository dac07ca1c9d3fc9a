// Container keys and certificates as PKCS#11 objects on both token types:
// the search order, every object against its attribute table byte for byte,
// key usage from the certificates, stored public-key objects, certificates
// created into containers, the last key's destroy removing its container,
// eight type-1 containers, a two-file certificate and a search over more
// than 256 objects. Type-2 tokens are seeded with the
// card's own operations before the library opens them, type-1 tokens
// through the Slot API after the login.
#include "kv_registration_cleanup.h"
#include "kv_step_child.h"
#include "p11_vtoken_containers.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace {

using namespace p11vt;

class P11ContainerTest : public P11SeededTest {
protected:
    std::vector<std::string> Trace() { return Ok("trace id=" + std::to_string(id_) + " what=commands"); }
    void ClearTrace() { Ok("clear-trace id=" + std::to_string(id_)); }
    // The class and instruction bytes of each command sent ("8046").
    static std::vector<std::string> Instructions(const std::vector<std::string> &trace)
    {
        std::vector<std::string> out;
        for (const std::string &line : trace)
            out.push_back(line.substr(0, 4));
        return out;
    }
    // Runs fn in a child process that starts the library afresh; fn's
    // result is the child's exit status (0: done).
    void InAnotherProcess(const std::function<int()> &fn)
    {
        pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0)
            _exit(fn());
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        kvtest::RemoveRegistrationOf(pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    // In a child: a logged-in read/write session of the token's one slot.
    static CK_SESSION_HANDLE ChildSession()
    {
        CK_SLOT_ID ids[4];
        CK_ULONG count = 4;
        CK_SESSION_HANDLE s = 0;
        if (C_Initialize(nullptr) != CKR_OK || C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK || count != 1 ||
            C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK ||
            Login(s, CKU_USER, kUserPin) != CKR_OK)
            return 0;
        return s;
    }
    // In a child: a certificate of the key spec 2 in the container named by
    // the label, which is made when missing.
    static int CreateCertificate(const std::string &label, const Cert &cert)
    {
        CK_SESSION_HANDLE s = ChildSession();
        if (!s)
            return 10;
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_BBOOL yes = 1;
        std::string id = label + "#1";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                            {CKA_ID, &id[0], id.size()},
                            {CKA_SUBJECT, const_cast<uint8_t *>(cert.subject.data()), cert.subject.size()},
                            {CKA_VALUE, const_cast<uint8_t *>(cert.der.data()), cert.der.size()}};
        CK_OBJECT_HANDLE h = 0;
        if (C_CreateObject(s, t, 6, &h) != CKR_OK)
            return 11;
        return C_Finalize(nullptr) == CKR_OK ? 0 : 12;
    }
    // In a child: destroys the one certificate of that label.
    static int DestroyCertificate(const std::string &label)
    {
        CK_SESSION_HANDLE s = ChildSession();
        if (!s)
            return 10;
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                            {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
        CK_OBJECT_HANDLE found[2];
        CK_ULONG count = 0;
        if (C_FindObjectsInit(s, t, 2) != CKR_OK || C_FindObjects(s, found, 2, &count) != CKR_OK ||
            C_FindObjectsFinal(s) != CKR_OK || count != 1)
            return 11;
        if (C_DestroyObject(s, found[0]) != CKR_OK)
            return 12;
        return C_Finalize(nullptr) == CKR_OK ? 0 : 13;
    }

    // The attribute tables of container objects made up from the container.
    Flat RsaPublic(const std::string &name, uint32_t keySpec, const BlkAsymKeyTag &k, bool sign, bool cipher)
    {
        Flat f;
        f.Num(CKA_CLASS, CKO_PUBLIC_KEY)
            .Num(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false);
        f.Bool(CKA_VERIFY, sign).Text(CKA_ID, name + (keySpec == 2 ? "#1" : "#2")).Text(CKA_LABEL, name);
        f.Add(CKA_MODULUS, Bytes(k.body.rsa.modulus, k.body.rsa.modulus + k.byteLen));
        f.Add(CKA_PUBLIC_EXPONENT, Bytes(k.body.rsa.pubExp, k.body.rsa.pubExp + k.body.rsa.pubExpLen));
        return f.Bool(CKA_ENCRYPT, cipher).Bool(CKA_WRAP, cipher).Num(CKA_MODULUS_BITS, k.byteLen * 8);
    }
    Flat RsaPrivate(const std::string &name, uint32_t keySpec, const BlkAsymKeyTag &k, bool sign, bool cipher)
    {
        Flat f;
        f.Num(CKA_CLASS, CKO_PRIVATE_KEY)
            .Num(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, true);
        f.Bool(CKA_DECRYPT, cipher).Bool(CKA_SIGN, sign);
        f.Text(CKA_ID, name + (keySpec == 2 ? "#1" : "#2")).Text(CKA_LABEL, name);
        f.Add(CKA_MODULUS, Bytes(k.body.rsa.modulus, k.body.rsa.modulus + k.byteLen));
        f.Add(CKA_PUBLIC_EXPONENT, Bytes(k.body.rsa.pubExp, k.body.rsa.pubExp + k.body.rsa.pubExpLen));
        return f.Bool(CKA_SENSITIVE, true).Bool(CKA_UNWRAP, cipher);
    }
    Flat Sm2Public(const std::string &name, uint32_t keySpec, const BlkAsymKeyTag &k, bool sign, bool cipher)
    {
        Flat f;
        f.Num(CKA_CLASS, CKO_PUBLIC_KEY)
            .Num(CKA_KEY_TYPE, kCkkSm2)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false);
        f.Bool(CKA_VERIFY, sign).Text(CKA_ID, name + (keySpec == 2 ? "#1" : "#2")).Text(CKA_LABEL, name);
        f.Bool(CKA_ENCRYPT, cipher).Bool(CKA_WRAP, cipher).Text(kSm2Params, "ChinaSM2Curve");
        return f.Add(kSm2X, Bytes(k.body.sm2.x, k.body.sm2.x + 32))
            .Add(kSm2Y, Bytes(k.body.sm2.y, k.body.sm2.y + 32));
    }
    Flat Sm2Private(const std::string &name, uint32_t keySpec, const BlkAsymKeyTag &k, bool sign, bool cipher)
    {
        Flat f;
        f.Num(CKA_CLASS, CKO_PRIVATE_KEY)
            .Num(CKA_KEY_TYPE, kCkkSm2)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, true);
        f.Bool(CKA_DECRYPT, cipher).Bool(CKA_SIGN, sign);
        f.Text(CKA_ID, name + (keySpec == 2 ? "#1" : "#2")).Text(CKA_LABEL, name);
        f.Bool(CKA_SENSITIVE, true).Bool(CKA_UNWRAP, cipher);
        return f.Add(kSm2X, Bytes(k.body.sm2.x, k.body.sm2.x + 32))
            .Add(kSm2Y, Bytes(k.body.sm2.y, k.body.sm2.y + 32));
    }
    Flat Certificate(const std::string &name, uint32_t keySpec, const Cert &c)
    {
        Flat f;
        f.Num(CKA_CLASS, CKO_CERTIFICATE).Num(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
        f.Bool(CKA_PRIVATE, false).Text(CKA_ID, name + (keySpec == 2 ? "#1" : "#2")).Text(CKA_LABEL, name);
        return f.Add(CKA_SERIAL_NUMBER, c.serial)
            .Add(CKA_SUBJECT, c.subject)
            .Add(CKA_ISSUER, c.issuer)
            .Add(CKA_VALUE, c.der);
    }
};

// A signature pair with certificate and an exchange pair without: the order
// of the search and every object equal to its table, byte for byte.
TEST_P(P11ContainerTest, ContainerObjectsListInOrderAndMatchTheirTables)
{
    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "digitalSignature", 0x1234);
    CK_SESSION_HANDLE session = StartWith(
        {{"C1", 2, rsa_.get(), nullptr}, {"C1", 2, nullptr, &cert.der}, {"C1", 1, sm2_.get(), nullptr}});
    const std::vector<CK_OBJECT_HANDLE> all = Find(session, nullptr, 0);
    ASSERT_EQ(5u, all.size());
    const CK_ULONG order[] = {CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY,
                              CKO_PRIVATE_KEY};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(order[i], Ulong(session, all[i], CKA_CLASS)) << i;
        if (Type1())
            EXPECT_EQ(order[i], all[i] >> 24) << std::hex << all[i];
    }
    const BlkAsymKeyTag signKey = PublicKey("C1", 2), exchangeKey = PublicKey("C1", 1);
    BlkAsymKeyTag reference = Record(rsa_.get());
    EXPECT_EQ(0, memcmp(reference.body.rsa.modulus, signKey.body.rsa.modulus, 256));
    // One certificate only: both keys may sign and encrypt.
    EXPECT_EQ(RsaPublic("C1", 2, signKey, true, true).bytes, Stored(all[0]));
    EXPECT_EQ(Certificate("C1", 2, cert).bytes, Stored(all[1]));
    EXPECT_EQ(Sm2Public("C1", 1, exchangeKey, true, true).bytes, Stored(all[2]));
    EXPECT_EQ(RsaPrivate("C1", 2, signKey, true, true).bytes, Stored(all[3]));
    EXPECT_EQ(Sm2Private("C1", 1, exchangeKey, true, true).bytes, Stored(all[4]));
    EXPECT_EQ(2048u, Ulong(session, all[0], CKA_MODULUS_BITS));

    // Class filters: data lists no container object, certificates list the
    // certificate only after the matching.
    CK_OBJECT_CLASS data = CKO_DATA, certificate = CKO_CERTIFICATE;
    CK_ATTRIBUTE byData = {CKA_CLASS, &data, sizeof(data)},
                 byCert = {CKA_CLASS, &certificate, sizeof(certificate)};
    EXPECT_TRUE(Find(session, &byData, 1).empty());
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{all[1]}, Find(session, &byCert, 1));
    std::string id = "C1#1";
    CK_ATTRIBUTE byId = {CKA_ID, &id[0], id.size()};
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{all[0], all[1], all[3]}), Find(session, &byId, 1));
    // A short buffer gets the size.
    CK_ULONG size = 10;
    Bytes small(10);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, token_read_object(deviceSlot_, all[1], small.data(), &size));
    EXPECT_EQ(Certificate("C1", 2, cert).bytes.size(), size);
}

// Both certificates present: a signature-only certificate takes the
// cipher rights from its keys, an encryption-only one the signing rights.
TEST_P(P11ContainerTest, KeyUsageComesFromBothCertificates)
{
    const Cert signCert = MakeCert(rsa_.get(), rsa_.get(), "digitalSignature", 7);
    const Cert cipherCert = MakeCert(sm2_.get(), rsa_.get(), "keyEncipherment", 8);
    CK_SESSION_HANDLE session = StartWith({{"U1", 2, rsa_.get(), nullptr},
                                           {"U1", 2, nullptr, &signCert.der},
                                           {"U1", 1, sm2_.get(), nullptr},
                                           {"U1", 1, nullptr, &cipherCert.der}});
    const std::vector<CK_OBJECT_HANDLE> all = Find(session, nullptr, 0);
    ASSERT_EQ(6u, all.size());
    const BlkAsymKeyTag signKey = PublicKey("U1", 2), exchangeKey = PublicKey("U1", 1);
    // Order: public 2, certificate 2, public 1, certificate 1, private 2, private 1.
    EXPECT_EQ(RsaPublic("U1", 2, signKey, true, false).bytes, Stored(all[0]));
    EXPECT_EQ(Certificate("U1", 1, cipherCert).bytes, Stored(all[3]));
    EXPECT_EQ(Sm2Public("U1", 1, exchangeKey, false, true).bytes, Stored(all[2]));
    EXPECT_EQ(RsaPrivate("U1", 2, signKey, true, false).bytes, Stored(all[4]));
    EXPECT_EQ(Sm2Private("U1", 1, exchangeKey, false, true).bytes, Stored(all[5]));
}

// A version-1 certificate (no version field, no extensions) lists with its
// key pair; without KeyUsage the keys keep every right.
TEST_P(P11ContainerTest, VersionOneCertificateListsWithItsKeys)
{
    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "", 0x51, 0);
    ASSERT_GT(cert.der.size(), 8u);
    ASSERT_EQ(0x02, cert.der[8]); // the serial number opens the signed part
    CK_SESSION_HANDLE session = StartWith({{"V1", 2, rsa_.get(), nullptr}, {"V1", 2, nullptr, &cert.der}});
    const std::vector<CK_OBJECT_HANDLE> all = Find(session, nullptr, 0);
    ASSERT_EQ(3u, all.size());
    const BlkAsymKeyTag key = PublicKey("V1", 2);
    EXPECT_EQ(RsaPublic("V1", 2, key, true, true).bytes, Stored(all[0]));
    EXPECT_EQ(Certificate("V1", 2, cert).bytes, Stored(all[1]));
    EXPECT_EQ(RsaPrivate("V1", 2, key, true, true).bytes, Stored(all[2]));
}

// A certificate that does not parse (a 40-byte DER SEQUENCE) hides
// nothing but itself: its container's key pair lists with every right, as
// without a certificate, and signs.
TEST_P(P11ContainerTest, UnparsableCertificateLeavesTheKeysListed)
{
    Bytes notACertificate = {0x30, 0x26, 0x02, 0x01, 0x01, 0x04, 0x21};
    notACertificate.resize(40, 0x5C);
    CK_SESSION_HANDLE session = StartWith({{"GOOD", 2, rsa_.get(), nullptr},
                                           {"BAD", 2, rsa_.get(), nullptr},
                                           {"BAD", 2, nullptr, &notACertificate}});
    for (const std::string label : {"GOOD", "BAD"}) {
        SCOPED_TRACE(label);
        CK_ATTRIBUTE byLabel = {CKA_LABEL, const_cast<char *>(label.data()), label.size()};
        const std::vector<CK_OBJECT_HANDLE> found = Find(session, &byLabel, 1);
        ASSERT_EQ(2u, found.size());
        const BlkAsymKeyTag key = PublicKey(label, 2);
        EXPECT_EQ(RsaPublic(label, 2, key, true, true).bytes, Stored(found[0]));
        EXPECT_EQ(RsaPrivate(label, 2, key, true, true).bytes, Stored(found[1]));
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes data(64, 0x17), signature(256);
        CK_ULONG length = signature.size();
        ASSERT_EQ(CKR_OK, C_SignInit(session, &m, found[1]));
        ASSERT_EQ(CKR_OK, C_Sign(session, data.data(), data.size(), signature.data(), &length));
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ASSERT_EQ(1, EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, rsa_.get()));
        EXPECT_EQ(1, EVP_DigestVerify(md.get(), signature.data(), length, data.data(), data.size()));
    }
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &certificate, sizeof(certificate)};
    EXPECT_TRUE(Find(session, &byClass, 1).empty());
}

// Objects made with C_CreateObject: a public-key object over a key that
// has none stored, stored lists read back with the key material, a
// certificate into a new container, refusals, and destroying the last key.
TEST_P(P11ContainerTest, CreatedObjectsAreStoredBesideTheContainer)
{
    CK_SESSION_HANDLE session = StartWith({{"P1", 2, rsa_.get(), nullptr}});
    const BlkAsymKeyTag key = PublicKey("P1", 2);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, certClass = CKO_CERTIFICATE;
    CK_KEY_TYPE rsaType = CKK_RSA;
    CK_BBOOL yes = 1;
    std::string label = "P1", id = "P1#1";
    CK_ATTRIBUTE pub[] = {
        {CKA_CLASS, &pubClass, sizeof(pubClass)},
        {CKA_KEY_TYPE, &rsaType, sizeof(rsaType)},
        {CKA_TOKEN, &yes, 1},
        {CKA_LABEL, &label[0], label.size()},
        {CKA_ID, &id[0], id.size()},
        {CKA_MODULUS, const_cast<uint8_t *>(key.body.rsa.modulus), key.byteLen},
        {CKA_PUBLIC_EXPONENT, const_cast<uint8_t *>(key.body.rsa.pubExp), key.body.rsa.pubExpLen}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, pub, 7, &h));
    EXPECT_EQ(Find(session, nullptr, 0).front(), h);
    // The stored list, then the key material and the size in bits.
    const Bytes stored = Stored(h);
    const size_t material = 16 + 256 + key.body.rsa.pubExpLen;
    ASSERT_GT(stored.size(), material + 12);
    EXPECT_EQ(Flat()
                  .Add(CKA_MODULUS, Bytes(key.body.rsa.modulus, key.body.rsa.modulus + 256))
                  .Add(CKA_PUBLIC_EXPONENT,
                       Bytes(key.body.rsa.pubExp, key.body.rsa.pubExp + key.body.rsa.pubExpLen))
                  .Num(CKA_MODULUS_BITS, 2048)
                  .bytes,
              Bytes(stored.end() - material - 12, stored.end()));
    EXPECT_EQ(2048u, Ulong(session, h, CKA_MODULUS_BITS));
    // Both present and stored now: a second one is refused.
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_CreateObject(session, pub, 7, &h));
    // A rename goes to the stored object; the key stays where it is.
    std::string renamed = "renamed";
    CK_ATTRIBUTE rename = {CKA_LABEL, &renamed[0], renamed.size()};
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(session, h, &rename, 1));
    Bytes newLabel = Value(session, h, CKA_LABEL);
    EXPECT_EQ(renamed, std::string(newLabel.begin(), newLabel.end()));
    EXPECT_EQ(Bytes(key.body.rsa.modulus, key.body.rsa.modulus + 256), Value(session, h, CKA_MODULUS));

    // A certificate names its container by CKA_LABEL and its key spec by the
    // end of CKA_ID; the container is made when missing.
    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "", 99);
    std::string certLabel = "C2", certId = "C2#1";
    CK_ATTRIBUTE certTemplate[] = {
        {CKA_CLASS, &certClass, sizeof(certClass)},
        {CKA_TOKEN, &yes, 1},
        {CKA_LABEL, &certLabel[0], certLabel.size()},
        {CKA_ID, &certId[0], certId.size()},
        {CKA_SUBJECT, const_cast<uint8_t *>(cert.subject.data()), cert.subject.size()},
        {CKA_VALUE, const_cast<uint8_t *>(cert.der.data()), cert.der.size()}};
    const size_t containers = ContainerCount();
    CK_OBJECT_HANDLE c2 = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, certTemplate, 6, &c2));
    EXPECT_EQ(containers + 1, ContainerCount());
    EXPECT_EQ(cert.der, Value(session, c2, CKA_VALUE));
    Bytes readId = Value(session, c2, CKA_ID);
    EXPECT_EQ(certId, std::string(readId.begin(), readId.end()));
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_CreateObject(session, certTemplate, 6, &h)); // the slot is taken
    certId = "C2#3";
    certTemplate[3].ulValueLen = certId.size();
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_CreateObject(session, certTemplate, 6, &h));
    EXPECT_EQ(containers + 1, ContainerCount());
    // Private keys with key material are not sent to the token yet.
    // Destroying the last object of a container removes the container.
    EXPECT_EQ(CKR_OK, C_DestroyObject(session, c2));
    EXPECT_EQ(containers, ContainerCount());
    std::vector<CK_OBJECT_HANDLE> left = Find(session, nullptr, 0);
    ASSERT_EQ(2u, left.size()); // P1: public and private key
    EXPECT_EQ(CKR_OK, C_DestroyObject(session, left[1]));
    if (GetParam().tokenType == 2) {
        // The type-2 card keeps a key pair whole: its private key goes with
        // the public one, and so does the emptied container.
        EXPECT_EQ(containers - 1, ContainerCount());
        EXPECT_NE(CKR_OK, C_DestroyObject(session, left[0]));
    } else {
        EXPECT_EQ(containers, ContainerCount());
        EXPECT_EQ(CKR_OK, C_DestroyObject(session, left[0]));
        EXPECT_EQ(containers - 1, ContainerCount());
    }
    EXPECT_TRUE(Find(session, nullptr, 0).empty());
}

// Cases about one token type's own limits or storage run on that type only.
class P11Type1ContainerTest : public P11ContainerTest {};
class P11Type2ContainerTest : public P11ContainerTest {};

// A certificate created into a container is named there with its stored
// object, in the record write after both, and a container made for it is
// written with them: a create whose answers are lost from the stored
// object's second write on (the fifth card write: the volume's marks, the
// certificate's units and table entry, then the object's), so that it takes
// nothing back, leaves neither certificate nor container, and the next
// create makes them whole.
TEST_P(P11Type1ContainerTest, ACertificateWhoseStoredObjectFailsIsNotMade)
{
    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "", 7);
    CK_SESSION_HANDLE session = StartWith({{"K0", 2, rsa_.get(), nullptr}});
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE byCert = {CKA_CLASS, &certClass, sizeof(certClass)};
    const struct {
        const char *what;
        std::string label;
        size_t made; // containers
    } rows[] = {{"into the key's container", "K0", 0}, {"into a new container", "N0", 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::string label = row.label, id = row.label + "#1";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, &label[0], label.size()},
                            {CKA_ID, &id[0], id.size()},
                            {CKA_SUBJECT, const_cast<uint8_t *>(cert.subject.data()), cert.subject.size()},
                            {CKA_VALUE, const_cast<uint8_t *>(cert.der.data()), cert.der.size()}};
        CK_ATTRIBUTE byLabel = {CKA_LABEL, &label[0], label.size()};
        const size_t containers = ContainerCount();
        Ok("switch immediate_timeouts=1");
        Ok("fault id=" + std::to_string(id_) + " name=lost_answer prefix=80D6 skip=4");
        CK_OBJECT_HANDLE h = 0;
        EXPECT_NE(CKR_OK, C_CreateObject(session, t, 6, &h));
        Ok("clear-faults id=" + std::to_string(id_));
        EXPECT_EQ(containers, ContainerCount());
        CK_ATTRIBUTE both[] = {byCert, byLabel};
        EXPECT_TRUE(Find(session, both, 2).empty());
        ASSERT_EQ(CKR_OK, C_CreateObject(session, t, 6, &h));
        EXPECT_EQ(containers + row.made, ContainerCount());
        EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{h}, Find(session, both, 2));
        EXPECT_EQ(cert.der, Value(session, h, CKA_VALUE));
        EXPECT_EQ(Bytes(id.begin(), id.end()), Value(session, h, CKA_ID));
    }
}

// A key pair generated into a container is named by the container's record
// only with its private key's stored object, in one write after it: an
// answer lost at any card write of the generation, in turn, leaves the pair
// whole or nothing of it (no key found by the container's label, no
// container the generation made), and the next generation makes it whole.
TEST_P(P11Type1ContainerTest, AKeyPairGeneratedIsWholeOrNoneAtEveryWrite)
{
    CK_SESSION_HANDLE session = StartWith({{"K0", 2, rsa_.get(), nullptr}});
    const auto generate = [&](const std::string &label, int half) {
        CK_MECHANISM mechanism = {g_p11Vendor.CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        CK_KEY_TYPE sm2 = g_p11Vendor.CKK_SM2;
        CK_BBOOL yes = 1;
        const std::string id = label + "#" + std::to_string(half);
        CK_ATTRIBUTE t[] = {{CKA_KEY_TYPE, &sm2, sizeof(sm2)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                            {CKA_ID, const_cast<char *>(id.data()), id.size()},
                            {CKA_PRIVATE, &yes, 1}};
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        return C_GenerateKeyPair(session, &mechanism, t, 4, t, 5, &pub, &pri);
    };
    const auto keys = [&](const std::string &label) {
        CK_ATTRIBUTE byLabel = {CKA_LABEL, const_cast<char *>(label.data()), label.size()};
        return Find(session, &byLabel, 1);
    };
    // The pair of a half, its private key first, as a pair's public key does
    // not go alone; the container's last key takes the container.
    const auto destroy = [&](const std::string &label, int half) {
        const std::string id = label + "#" + std::to_string(half);
        CK_ATTRIBUTE byId = {CKA_ID, const_cast<char *>(id.data()), id.size()};
        const std::vector<CK_OBJECT_HANDLE> made = Find(session, &byId, 1);
        EXPECT_EQ(2u, made.size());
        for (auto h = made.rbegin(); h != made.rend(); ++h)
            EXPECT_EQ(CKR_OK, C_DestroyObject(session, *h));
    };
    // "#1" names the signature half, where K0's key is.
    const struct {
        const char *what;
        bool newContainer;
        int half;
        size_t keysBefore;
    } rows[] = {{"into a new container", true, 1, 0}, {"into the other half of a container", false, 2, 2}};
    for (const auto &row : rows) {
        for (int skip = 0;; ++skip) {
            SCOPED_TRACE(std::string(row.what) + ", the answer of write " + std::to_string(skip) + " lost");
            ASSERT_LT(skip, 40) << "a generation that never ends";
            const std::string label = row.newContainer ? "N" + std::to_string(skip) : "K0";
            const size_t containers = ContainerCount();
            ASSERT_EQ(row.keysBefore, keys(label).size());
            Ok("switch immediate_timeouts=1");
            Ok("fault id=" + std::to_string(id_) +
               " name=lost_answer prefix=80D6 skip=" + std::to_string(skip));
            const CK_RV rv = generate(label, row.half);
            Ok("clear-faults id=" + std::to_string(id_));
            // Whole: both keys and the container made for them, also when
            // the answer of the write that made them was lost.
            const size_t found = keys(label).size();
            const bool whole = found == row.keysBefore + 2;
            EXPECT_TRUE(whole || found == row.keysBefore) << found << " keys";
            EXPECT_EQ(containers + (whole && row.newContainer ? 1 : 0), ContainerCount());
            if (rv == CKR_OK) {
                // Past the generation's last write.
                EXPECT_TRUE(whole);
                break;
            }
            if (!whole)
                ASSERT_EQ(CKR_OK, generate(label, row.half));
            EXPECT_EQ(row.keysBefore + 2, keys(label).size());
            destroy(label, row.half);
        }
    }
}

// Eight containers on a type-1 token (its most): every key and certificate
// resolves to its own container.
TEST_P(P11Type1ContainerTest, EightContainersEachResolveToTheirOwn)
{
    std::vector<Pkey> keys;
    std::vector<Cert> certs;
    std::vector<Seed> seeds;
    for (int i = 0; i < 8; ++i) {
        keys.push_back(Own(vt::GenerateSm2()));
        certs.push_back(MakeCert(keys.back().get(), rsa_.get(), "", 100 + i));
    }
    for (int i = 0; i < 8; ++i) {
        std::string name = "K" + std::to_string(i);
        seeds.push_back({name, 2, keys[i].get(), nullptr});
        seeds.push_back({name, 2, nullptr, &certs[i].der});
    }
    CK_SESSION_HANDLE session = StartWith(seeds);
    const std::vector<CK_OBJECT_HANDLE> all = Find(session, nullptr, 0);
    ASSERT_EQ(24u, all.size());
    for (int i = 0; i < 8; ++i) {
        std::string name = "K" + std::to_string(i);
        const BlkAsymKeyTag record = Record(keys[i].get());
        // Per container: public key, certificate, private key (after all
        // public objects of the container).
        const CK_OBJECT_HANDLE pub = all[i * 3], cert = all[i * 3 + 1], pri = all[i * 3 + 2];
        SCOPED_TRACE(name);
        EXPECT_EQ(Sm2Public(name, 2, record, true, true).bytes, Stored(pub));
        EXPECT_EQ(Sm2Private(name, 2, record, true, true).bytes, Stored(pri));
        EXPECT_EQ(Certificate(name, 2, certs[i]).bytes, Stored(cert));
    }
}

// A generation into a half that holds a key pair is refused before the card
// makes one (a type-2 card puts the new pair in place of the old, which
// nothing could take back): the old key stays.
TEST_P(P11ContainerTest, AGenerationOverAKeyPairLeavesIt)
{
    CK_SESSION_HANDLE session = StartWith({{"K0", 2, rsa_.get(), nullptr}});
    const BlkAsymKeyTag before = PublicKey("K0", 2);
    CK_MECHANISM mechanism = {g_p11Vendor.CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_KEY_TYPE sm2 = g_p11Vendor.CKK_SM2;
    CK_BBOOL yes = 1;
    std::string label = "K0", id = "K0#1";
    CK_ATTRIBUTE t[] = {{CKA_KEY_TYPE, &sm2, sizeof(sm2)},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_LABEL, &label[0], label.size()},
                        {CKA_ID, &id[0], id.size()},
                        {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    EXPECT_EQ(CKR_FUNCTION_FAILED, C_GenerateKeyPair(session, &mechanism, t, 4, t, 5, &pub, &pri));
    const BlkAsymKeyTag after = PublicKey("K0", 2);
    EXPECT_EQ(0, memcmp(&before, &after, sizeof(before))) << "the old key pair was replaced";
    EXPECT_EQ(2u, Find(session, nullptr, 0).size());
}

// A certificate kept in two files of a container is found and read as its
// attribute file followed by the certificate (type-2 tokens). The name is
// the longest whose "CertA0" file fits the driver's 32-character file names.
TEST_P(P11Type2ContainerTest, TwoFileCertificateIsFound)
{
    const std::string name(26, 'L');
    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "", 5);
    const Bytes attributes = Flat().Num(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_LABEL, "two files").bytes;
    const std::string app = " app=" + std::string(profile_->szAppName);
    Card("container" + app + " container=" + name);
    Card("file" + app + " name=" + name + "Cert0 data=" + Hex(cert.der));
    Card("file" + app + " name=" + name + "CertA0 data=" + Hex(attributes));
    CK_SESSION_HANDLE session = StartWith({});
    const std::vector<CK_OBJECT_HANDLE> all = Find(session, nullptr, 0);
    ASSERT_EQ(1u, all.size());
    Flat expected;
    expected.bytes = attributes;
    EXPECT_EQ(expected.Add(CKA_VALUE, cert.der).bytes, Stored(all[0]));
    Bytes label = Value(session, all[0], CKA_LABEL);
    EXPECT_EQ("two files", std::string(label.begin(), label.end()));
    // Destroying it deletes both files.
    EXPECT_EQ(CKR_OK, C_DestroyObject(session, all[0]));
    EXPECT_TRUE(Find(session, nullptr, 0).empty());
}

// The attributes a key object stores beside its container key go to the
// card in one command: a public-key object whose stored attributes need
// more is refused with CKR_DEVICE_MEMORY, and nothing of it is found.
TEST_P(P11Type2ContainerTest, KeyObjectBeyondOneCardCommandAnswersDeviceMemory)
{
    CK_SESSION_HANDLE session = StartWith({{"P1", 2, rsa_.get(), nullptr}});
    const BlkAsymKeyTag key = PublicKey("P1", 2);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    CK_BBOOL yes = 1;
    std::string label = "P1", id = "P1#1";
    // The refused size first: once the fitting row has stored its object,
    // the public key's slot is taken.
    for (const size_t size : {5000u, 3000u}) {
        SCOPED_TRACE(size);
        std::string subject(size, 's');
        CK_ATTRIBUTE pub[] = {
            {CKA_CLASS, &pubClass, sizeof(pubClass)},
            {CKA_KEY_TYPE, &rsaType, sizeof(rsaType)},
            {CKA_TOKEN, &yes, 1},
            {CKA_LABEL, &label[0], label.size()},
            {CKA_ID, &id[0], id.size()},
            {CKA_SUBJECT, &subject[0], subject.size()},
            {CKA_MODULUS, const_cast<uint8_t *>(key.body.rsa.modulus), key.byteLen},
            {CKA_PUBLIC_EXPONENT, const_cast<uint8_t *>(key.body.rsa.pubExp), key.body.rsa.pubExpLen}};
        CK_OBJECT_HANDLE h = 0;
        CK_ATTRIBUTE byId = {CKA_ID, &id[0], id.size()};
        if (size > 4000) {
            EXPECT_EQ(CKR_DEVICE_MEMORY, C_CreateObject(session, pub, 8, &h));
            // The container's own key is listed; nothing of the refused object is.
            for (CK_OBJECT_HANDLE found : Find(session, &byId, 1)) {
                const Bytes kept = Value(session, found, CKA_SUBJECT);
                EXPECT_NE(subject, std::string(kept.begin(), kept.end()));
            }
            continue;
        }
        ASSERT_EQ(CKR_OK, C_CreateObject(session, pub, 8, &h));
        const Bytes stored = Value(session, h, CKA_SUBJECT);
        EXPECT_EQ(subject, std::string(stored.begin(), stored.end()));
        // The card keeps its key pair whole: the public half is not
        // destroyed beside its private key, and stays as it was.
        EXPECT_EQ(CKR_FUNCTION_FAILED, C_DestroyObject(session, h));
        const Bytes kept = Value(session, h, CKA_SUBJECT);
        EXPECT_EQ(subject, std::string(kept.begin(), kept.end()));
    }
}

// A destroyed part of a container is gone for a program started afresh, and
// one that stays was not answered as destroyed. The public half beside its
// private key is refused on either card (a type-2 card keeps its key pairs
// whole; a type-1 private key is read through its public half); a type-2
// private key takes its public half along. A container's last part goes
// with the container, on a type-2 card in the container's own deletion
// once the card names it by the id this process knows (the device
// information and the application's file list read first, for an
// initialisation or a change another program left half made): no empty
// container between the two.
TEST_P(P11ContainerTest, DestroyingAContainerPartDoesWhatItAnswers)
{
    struct Case {
        const char *container;
        CK_OBJECT_CLASS destroyed;
        CK_RV answer;
        CK_ULONG left[2];     // the container's objects a fresh program finds, type 1 and 2
        size_t containers[2]; // containers that go
    };
    const Case cases[] = {
        {"K1", CKO_PUBLIC_KEY, CKR_FUNCTION_FAILED, {2, 2}, {0, 0}},
        {"K2", CKO_PRIVATE_KEY, CKR_OK, {1, 0}, {0, 1}},
        {"K3", CKO_CERTIFICATE, CKR_OK, {0, 0}, {1, 1}},
    };
    CK_SESSION_HANDLE session = StartWith({{"K1", 2, rsa_.get(), nullptr}, {"K2", 2, rsa_.get(), nullptr}});
    // K3 holds a certificate alone.
    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "", 5);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_BBOOL yes = 1;
    std::string certLabel = "K3", certId = "K3#1";
    CK_ATTRIBUTE certTemplate[] = {
        {CKA_CLASS, &certClass, sizeof(certClass)},
        {CKA_TOKEN, &yes, 1},
        {CKA_LABEL, &certLabel[0], certLabel.size()},
        {CKA_ID, &certId[0], certId.size()},
        {CKA_SUBJECT, const_cast<uint8_t *>(cert.subject.data()), cert.subject.size()},
        {CKA_VALUE, const_cast<uint8_t *>(cert.der.data()), cert.der.size()}};
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, certTemplate, 6, &made));
    const int type = Type1() ? 0 : 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.container);
        const std::string label = c.container;
        CK_OBJECT_CLASS cls = c.destroyed;
        const CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                                  {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
        const std::vector<CK_OBJECT_HANDLE> found = Find(session, t, 2);
        ASSERT_EQ(1u, found.size());
        const size_t containers = ContainerCount();
        ClearTrace();
        EXPECT_EQ(c.answer, C_DestroyObject(session, found[0]));
        if (!Type1() && c.containers[type])
            EXPECT_EQ((std::vector<std::string>{"8004", "8034", "8042", "8048"}), Instructions(Trace()));
        EXPECT_EQ(containers - c.containers[type], ContainerCount());
        const CK_ULONG left = c.left[type];
        InAnotherProcess([&] {
            CK_SESSION_HANDLE s = ChildSession();
            CK_ATTRIBUTE byLabel = {CKA_LABEL, const_cast<char *>(label.data()), label.size()};
            CK_OBJECT_HANDLE h[4];
            CK_ULONG n = 0;
            if (!s || C_FindObjectsInit(s, &byLabel, 1) != CKR_OK || C_FindObjects(s, h, 4, &n) != CKR_OK)
                return 10;
            return n == left ? 0 : 20 + int(n);
        });
    }
}

// A copy of a container key or certificate is an object of its own or is
// refused and changes nothing: a public key on the token names the key its
// container holds and a private key's secret value never leaves the card,
// so only their copies into the session are made; a certificate copy lands
// only in a free certificate place. Whatever handle comes back is destroyed,
// and then the token reads as before, to this program and to one started
// afterwards. Type 1 also keeps a public key alone once its private key is
// gone (a type-2 card keeps its pairs whole).
TEST_P(P11ContainerTest, CopiesOfContainerObjectsAreNewOrChangeNothing)
{
    enum Given { kOwnLabel, kOneAttribute, kNewLabel, kOtherContainer, kIntoSession, kGivens };
    const char *const givens[kGivens] = {"its own label", "an attribute set", "a label no container has",
                                         "the label of another container's key", "CKA_TOKEN false"};
    const CK_RV inconsistent = CKR_TEMPLATE_INCONSISTENT, taken = CKR_FUNCTION_FAILED, made = CKR_OK;
    struct Case {
        const char *container;
        CK_OBJECT_CLASS cls;
        bool type1Only;
        CK_RV answers[kGivens];
    };
    const Case cases[] = {
        {"CC1", CKO_PUBLIC_KEY, false, {inconsistent, inconsistent, inconsistent, inconsistent, made}},
        {"CC1", CKO_PRIVATE_KEY, false, {inconsistent, inconsistent, inconsistent, inconsistent, made}},
        {"CC1", CKO_CERTIFICATE, false, {taken, taken, made, made, made}},
        {"CC3", CKO_PUBLIC_KEY, true, {inconsistent, inconsistent, inconsistent, inconsistent, made}},
    };
    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "", 77);
    CK_SESSION_HANDLE session = StartWith({{"CC1", 2, rsa_.get(), nullptr},
                                           {"CC1", 2, nullptr, &cert.der},
                                           {"CC2", 2, sm2_.get(), nullptr},
                                           {"CC3", 2, rsa_.get(), nullptr}});
    auto source = [](CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string &name) {
        const std::string id = name + "#1";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_LABEL, const_cast<char *>(name.data()), name.size()},
                            {CKA_ID, const_cast<char *>(id.data()), id.size()}};
        CK_OBJECT_HANDLE found[2];
        CK_ULONG n = 0;
        if (C_FindObjectsInit(s, t, 3) != CKR_OK || C_FindObjects(s, found, 2, &n) != CKR_OK ||
            C_FindObjectsFinal(s) != CKR_OK || n != 1)
            return CK_OBJECT_HANDLE(0);
        return found[0];
    };
    // Every object, one line each in order: its class, label and ID, and a
    // digest of these and the other attributes read.
    auto snapshot = [](CK_SESSION_HANDLE s) {
        static const CK_ATTRIBUTE_TYPE shown[] = {
            CKA_CLASS,  CKA_LABEL, CKA_ID,      CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE, CKA_SUBJECT,
            CKA_ISSUER, CKA_VALUE, CKA_MODULUS, kSm2X,        kSm2Y,     CKA_VERIFY,  CKA_SERIAL_NUMBER};
        std::vector<std::string> lines;
        CK_OBJECT_HANDLE all[64];
        CK_ULONG n = 0;
        if (C_FindObjectsInit(s, nullptr, 0) != CKR_OK || C_FindObjects(s, all, 64, &n) != CKR_OK ||
            C_FindObjectsFinal(s) != CKR_OK)
            return std::vector<std::string>{"no search"};
        for (CK_ULONG i = 0; i < n; ++i) {
            std::string line, read;
            for (CK_ATTRIBUTE_TYPE type : shown) {
                CK_ATTRIBUTE a = {type, nullptr, 0};
                Bytes value;
                const bool readable = C_GetAttributeValue(s, all[i], &a, 1) == CKR_OK;
                if (readable) {
                    value.resize(a.ulValueLen);
                    a.pValue = value.data();
                    C_GetAttributeValue(s, all[i], &a, 1);
                }
                if (type == CKA_CLASS)
                    line += std::to_string(value.empty() ? 0 : value[0]);
                else if (type == CKA_LABEL || type == CKA_ID)
                    line += " " + std::string(value.begin(), value.end());
                read += (readable ? Hex(value) : "-") + " ";
            }
            uint64_t digest = 14695981039346656037ull;
            for (char ch : read)
                digest = (digest ^ uint8_t(ch)) * 1099511628211ull;
            char tail[24];
            snprintf(tail, sizeof(tail), " %016llx", static_cast<unsigned long long>(digest));
            lines.push_back(line + tail);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    if (Type1())
        ASSERT_EQ(CKR_OK, C_DestroyObject(session, source(session, CKO_PRIVATE_KEY, "CC3")));
    for (const Case &c : cases) {
        if (c.type1Only && !Type1())
            continue;
        for (int g = 0; g < kGivens; ++g) {
            SCOPED_TRACE(::testing::Message()
                         << c.container << " class " << c.cls << ", copied with " << givens[g]);
            // The token as this copy finds it: a case that changes it
            // fails alone, not every case after it.
            const std::vector<std::string> before = snapshot(session);
            const size_t containers = ContainerCount();
            const CK_OBJECT_HANDLE from = source(session, c.cls, c.container);
            ASSERT_NE(0u, from);
            std::string label = g == kNewLabel ? "CC9" : g == kOtherContainer ? "CC2" : c.container;
            std::string value = "copy-value";
            CK_BBOOL no = CK_FALSE;
            CK_ATTRIBUTE given = {CKA_LABEL, &label[0], label.size()};
            if (g == kOneAttribute)
                given = {c.cls == CKO_CERTIFICATE ? CKA_ISSUER : CKA_SUBJECT, &value[0], value.size()};
            else if (g == kIntoSession)
                given = {CKA_TOKEN, &no, 1};
            CK_OBJECT_HANDLE copy = 0;
            const CK_RV answer = C_CopyObject(session, from, &given, 1, &copy);
            EXPECT_EQ(c.answers[g], answer);
            if (answer == CKR_OK) {
                const std::vector<std::string> now = snapshot(session);
                EXPECT_EQ(before.size() + 1, now.size()) << "the copy is no new object";
                EXPECT_TRUE(std::includes(now.begin(), now.end(), before.begin(), before.end()))
                    << "the copy changed what was there";
                EXPECT_NE(from, copy) << "the copy answers its source's handle";
                EXPECT_EQ(CKR_OK, C_DestroyObject(session, copy));
            }
            EXPECT_EQ(before, snapshot(session));
            EXPECT_EQ(containers, ContainerCount());
            InAnotherProcess([&] {
                CK_SESSION_HANDLE s = ChildSession();
                return s && snapshot(s) == before ? 0 : 1;
            });
        }
    }
}

// One search finds more than 256 objects (no cap of 256): 200 small data
// objects and 40 containers of two keys each. (The type-2 driver's list of
// object-file names ends at one card answer of 4096 bytes, which 228 object
// files fill, so containers make up the rest.)
TEST_P(P11Type2ContainerTest, OneSearchFindsMoreThan256Objects)
{
    std::vector<Seed> seeds;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i)
        names.push_back("M" + std::to_string(i));
    for (const std::string &name : names)
        seeds.push_back({name, 2, sm2_.get(), nullptr});
    Card("set max_containers=64");
    CK_SESSION_HANDLE session = StartWith(seeds);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = 1;
    std::set<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < 200; ++i) {
        std::string label = "d" + std::to_string(i);
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &data, sizeof(data)}, {CKA_TOKEN, &yes, 1}, {CKA_LABEL, &label[0], label.size()}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, C_CreateObject(session, t, 3, &h)) << i;
        made.insert(h);
    }
    const std::vector<CK_OBJECT_HANDLE> all = Find(session, nullptr, 0);
    EXPECT_EQ(280u, all.size());
    CK_ATTRIBUTE byData = {CKA_CLASS, &data, sizeof(data)};
    const std::vector<CK_OBJECT_HANDLE> found = Find(session, &byData, 1);
    EXPECT_EQ(made, std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()));
}

// Card commands of searches on both token types, with containers and with
// data objects (a public and a private one): a warm search sends none;
// after another process made a container through the library, the next
// search reads what changed once and finds it, and the one after it sends
// none again.
TEST_P(P11ContainerTest, WarmSearchesSendNoCardCommand)
{
    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "digitalSignature", 7);
    std::vector<Seed> seeds;
    for (const char *name : {"C0", "C1", "C2"}) {
        seeds.push_back({name, 2, rsa_.get(), nullptr});
        seeds.push_back({name, 2, nullptr, &cert.der});
    }
    CK_SESSION_HANDLE session = StartWith(seeds);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    for (CK_BBOOL isPrivate : {CK_FALSE, CK_TRUE}) {
        std::string label = isPrivate ? "private data" : "public data", value(40, 'v');
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &isPrivate, 1},
                            {CKA_LABEL, &label[0], label.size()},
                            {CKA_VALUE, &value[0], value.size()}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, C_CreateObject(session, t, 5, &h));
    }
    const std::vector<CK_OBJECT_HANDLE> warm = Find(session, nullptr, 0);
    ASSERT_EQ(11u, warm.size());
    ClearTrace();
    EXPECT_EQ(warm, Find(session, nullptr, 0));
    EXPECT_EQ(std::vector<std::string>(), Trace());

    InAnotherProcess([&] { return CreateCertificate("NEW", cert); });
    ClearTrace();
    const std::vector<CK_OBJECT_HANDLE> after = Find(session, nullptr, 0);
    EXPECT_EQ(warm.size() + 1, after.size());
    // Type 2: the device information (a content change drops it), the file
    // list (for a change left unfinished) and the container list, then each
    // data object's file record and content, once each. Type 1: the shared
    // volume image already holds what the other process wrote.
    const std::vector<std::string> reread =
        Type1() ? std::vector<std::string>()
                : std::vector<std::string>{"8004", "8034", "8046", "8036", "8036", "8038", "8038"};
    EXPECT_EQ(reread, Instructions(Trace()));
    ClearTrace();
    EXPECT_EQ(after, Find(session, nullptr, 0));
    EXPECT_EQ(std::vector<std::string>(), Trace());
}

// What another process creates and deletes through the library is seen by
// this process's next search: a certificate in a container of its own.
TEST_P(P11ContainerTest, AnotherProcessesChangesAreSeenByTheNextSearch)
{
    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "digitalSignature", 8);
    CK_SESSION_HANDLE session = StartWith({{"C0", 2, rsa_.get(), nullptr}});
    const size_t containers = ContainerCount();
    const std::vector<CK_OBJECT_HANDLE> before = Find(session, nullptr, 0);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    const std::string label = "NEW";
    CK_ATTRIBUTE byLabel[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                              {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
    ASSERT_TRUE(Find(session, byLabel, 2).empty());

    InAnotherProcess([&] { return CreateCertificate(label, cert); });
    const std::vector<CK_OBJECT_HANDLE> made = Find(session, byLabel, 2);
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(cert.der, Value(session, made[0], CKA_VALUE));
    EXPECT_EQ(before.size() + 1, Find(session, nullptr, 0).size());
    EXPECT_EQ(containers + 1, ContainerCount());

    InAnotherProcess([&] { return DestroyCertificate(label); });
    EXPECT_TRUE(Find(session, byLabel, 2).empty());
    EXPECT_EQ(before, Find(session, nullptr, 0));
    EXPECT_EQ(containers, ContainerCount());
}

// A change whose answer is lost on its way back after the card made it (a
// transport time-out), or whose process is killed while it waits for the
// answer: this process lists what the card holds afterwards, in the Slot
// API's container list and in its searches, which answer CKR_OK. A search
// never answers a card status.
TEST_P(P11ContainerTest, ChangesWhoseAnswerIsLostAreListedAsTheCardHoldsThem)
{
    const Cert cert = MakeCert(rsa_.get(), rsa_.get(), "digitalSignature", 9);
    CK_SESSION_HANDLE session = StartWith({{"K0", 2, rsa_.get(), nullptr}, {"K0", 2, nullptr, &cert.der}});
    auto names = [&] {
        std::vector<char> list(4096, '\0');
        uint32_t length = uint32_t(list.size()) - 1;
        EXPECT_EQ(KV_OK, XSlotCntListName(app_, list.data(), &length));
        std::set<std::string> out;
        for (uint32_t at = 0; at < length && list[at]; at += uint32_t(strlen(&list[at])) + 1)
            out.insert(&list[at]);
        return out;
    };
    auto create = [](const char *name) {
        return [name](uint32_t app) {
            uint32_t cnt = 0;
            return XSlotCntCreate(app, name, &cnt);
        };
    };
    auto remove = [](const char *name) {
        return [name](uint32_t app) {
            uint32_t cnt = 0;
            KvResult rc = XSlotCntFind(app, name, &cnt);
            return rc == KV_OK ? XSlotCntDelete(cnt, 0x33) : rc;
        };
    };
    // The command whose answer is lost: its instruction and how many such
    // commands go before it. A type-1 record write follows the write that
    // moves the container table's generation on.
    struct Lost {
        const char *prefix; // none: no case on that token type
        size_t skip;
    };
    const struct {
        const char *what;
        Lost lose[2]; // by token type
        std::function<KvResult(uint32_t app)> run;
        std::string name;
        bool listed;
        bool dies; // sent by another process, killed while it waits for the answer
    } rows[] = {
        {"an empty container made", {{"80D6", 1}, {"8040", 0}}, create("K2"), "K2", true, false},
        {"a container whose generation write is lost",
         {{"80D6", 0}, {nullptr, 0}},
         create("K5"),
         "K5",
         false,
         false},
        {"the empty container deleted", {{"80D6", 1}, {"8048", 0}}, remove("K2"), "K2", false, false},
        {"a container with a key pair and a certificate deleted",
         {{nullptr, 0}, {"8048", 0}},
         remove("K0"),
         "K0",
         false,
         false},
        {"a container made by a process that dies",
         {{"80D6", 1}, {"8040", 0}},
         create("K3"),
         "K3",
         true,
         true},
        {"a container deleted by a process that dies",
         {{"80D6", 1}, {"8048", 0}},
         remove("K3"),
         "K3",
         false,
         true},
    };
    // In a child: the change through the Slot API of a library started
    // afresh, killed once the card has the command.
    auto inDyingProcess = [&](const std::function<KvResult(uint32_t app)> &run, const Lost &lost) {
        ClearTrace();
        pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            CK_SLOT_ID ids[4];
            CK_ULONG count = 4;
            char name[64] = {};
            uint32_t app = 0;
            if (C_Initialize(nullptr) == CKR_OK && C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK &&
                count == 1 && p11_application_name(name, sizeof(name)) == KV_OK &&
                open_token_application(uint32_t(p11_slot_table()[ids[0] - 1].deviceSlot), name, &app) ==
                    KV_OK)
                run(app);
            _exit(1);
        }
        const std::string command = lost.prefix;
        auto sent = [&] {
            size_t n = 0;
            for (const std::string &line : Trace())
                n += line.compare(0, command.size(), command) == 0;
            return n > lost.skip;
        };
        for (int polls = 0; polls < 3000 && !sent(); ++polls)
            usleep(10000);
        EXPECT_TRUE(sent());
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        kvtest::RemoveRegistrationOf(pid);
    };
    CK_ATTRIBUTE byLabel = {CKA_LABEL, const_cast<char *>("K0"), 2};
    ASSERT_EQ(3u, Find(session, &byLabel, 1).size());
    for (const auto &row : rows) {
        const Lost &lose = row.lose[GetParam().tokenType - 1];
        if (!lose.prefix)
            continue;
        SCOPED_TRACE(row.what);
        names(); // the list as kept before the change
        // Time-outs come at once, unless a process is to wait for its answer.
        Ok(std::string("switch immediate_timeouts=") + (row.dies ? "0" : "1"));
        Ok("fault id=" + std::to_string(id_) + " name=lost_answer prefix=" + lose.prefix +
           " skip=" + std::to_string(lose.skip));
        if (row.dies)
            inDyingProcess(row.run, lose);
        else
            EXPECT_NE(KV_OK, row.run(app_));
        Ok("clear-faults id=" + std::to_string(id_));
        EXPECT_EQ(row.listed, names().count(row.name) == 1);
        byLabel.pValue = const_cast<char *>(row.name.data()), byLabel.ulValueLen = row.name.size();
        if (!row.listed)
            EXPECT_TRUE(Find(session, &byLabel, 1).empty());
    }
    // A card status is no answer of a search: the type-2 card refuses to
    // list the containers once the kept list went with a change.
    if (!Type1()) {
        uint32_t cnt = 0;
        ASSERT_EQ(KV_OK, XSlotCntCreate(app_, "K4", &cnt));
        Ok("fault id=" + std::to_string(id_) + " name=sw value=0x6A88 prefix=8046");
        EXPECT_EQ(CKR_DEVICE_ERROR, C_FindObjectsInit(session, nullptr, 0));
        Ok("clear-faults id=" + std::to_string(id_));
    }
}

// Key pairs generated on the token: the container named by the label, the
// key spec by the end of CKA_ID, the stored objects with the new public key
// behind the private template; refusals of the templates.
TEST_P(P11ContainerTest, GeneratedKeyPairGoesIntoTheNamedContainer)
{
    Card("rsa-pool on=1");
    CK_SESSION_HANDLE session = StartWith({});
    auto pubTemplate = [](const std::string &label, const std::string &id, bool bits) {
        Flat f;
        f.Num(CKA_CLASS, CKO_PUBLIC_KEY).Num(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
        f.Text(CKA_LABEL, label).Text(CKA_ID, id).Bool(CKA_VERIFY, true);
        if (bits)
            f.Num(CKA_MODULUS_BITS, 2048);
        return f.bytes;
    };
    const Bytes pri = Flat()
                          .Num(CKA_CLASS, CKO_PRIVATE_KEY)
                          .Num(CKA_KEY_TYPE, CKK_RSA)
                          .Bool(CKA_TOKEN, true)
                          .Bool(CKA_PRIVATE, true)
                          .Text(CKA_LABEL, "G1")
                          .Text(CKA_ID, "G1#2")
                          .Bool(CKA_SIGN, true)
                          .bytes;
    CK_OBJECT_HANDLE pubHandle = 0, priHandle = 0;
    struct Refusal {
        CK_ULONG keyType;
        Bytes pub;
        KvResult status;
    } refusals[] = {
        {CKK_AES, pubTemplate("G1", "G1#2", true), KvResult(CKR_ARGUMENTS_BAD)},
        {CKK_RSA, pubTemplate("G2", "G1#2", true), KvResult(CKR_TEMPLATE_INCONSISTENT)},
        {CKK_RSA, pubTemplate("G1", "G1#1", true), KvResult(CKR_TEMPLATE_INCONSISTENT)},
        // The container is made before the size is looked for.
        {CKK_RSA, pubTemplate("G1", "G1#2", false), KvResult(CKR_TEMPLATE_INCOMPLETE)},
    };
    for (const Refusal &r : refusals)
        EXPECT_EQ(r.status, generate_token_key_pair(r.keyType, deviceSlot_, r.pub.data(), r.pub.size(),
                                                    pri.data(), pri.size(), &pubHandle, &priHandle));
    // The container the refused generation made is not left behind.
    EXPECT_EQ(0u, ContainerCount());
    const Bytes pub = pubTemplate("G1", "G1#2", true);
    ASSERT_EQ(KV_OK, generate_token_key_pair(CKK_RSA, deviceSlot_, pub.data(), pub.size(), pri.data(),
                                             pri.size(), &pubHandle, &priHandle));
    if (Type1()) {
        EXPECT_EQ(2u, pubHandle >> 24);
        EXPECT_EQ(3u, priHandle >> 24);
    }
    // Key spec 1, the exchange pair of G1.
    const BlkAsymKeyTag key = PublicKey("G1", 1);
    EXPECT_EQ(256u, key.byteLen);
    const Bytes material = Flat()
                               .Add(CKA_MODULUS, Bytes(key.body.rsa.modulus, key.body.rsa.modulus + 256))
                               .Add(CKA_PUBLIC_EXPONENT,
                                    Bytes(key.body.rsa.pubExp, key.body.rsa.pubExp + key.body.rsa.pubExpLen))
                               .bytes;
    Bytes expectedPub = pub, expectedPri = pri;
    expectedPub.insert(expectedPub.end(), material.begin(), material.end());
    expectedPri.insert(expectedPri.end(), material.begin(), material.end());
    EXPECT_EQ(expectedPub, Stored(pubHandle));
    EXPECT_EQ(expectedPri, Stored(priHandle));
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{pubHandle, priHandle}), Find(session, nullptr, 0));
}

// Every key answers the attributes the standard gives its class and key
// type, true to how it came onto the token, and a search for a value it
// reads finds it while one for the other flag value does not; an attribute
// only other classes have reads as absent and no search for it finds the
// key: a pair made up from a container, a private key imported into a
// container with its public key made up, generated pairs, public keys
// created in the session and over a container's key, one whose stored list
// carries a private key's flags, a private key created in the session, and
// AES keys generated and created.
TEST_P(P11ContainerTest, KeysOfEveryOriginAnswerTheStandardsAttributes)
{
    Card("rsa-pool on=1");
    CK_SESSION_HANDLE session = StartWith(
        {{"M1", 2, rsa_.get(), nullptr}, {"S1", 1, sm2_.get(), nullptr}, {"E1", 2, rsa_.get(), nullptr}});
    auto one = [&](CK_OBJECT_CLASS cls, const std::string &id) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_ID, const_cast<char *>(id.data()), id.size()}};
        const std::vector<CK_OBJECT_HANDLE> found = Find(session, t, 2);
        EXPECT_EQ(1u, found.size()) << id;
        return found.empty() ? CK_OBJECT_HANDLE(0) : found[0];
    };
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA, aesType = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG bits = 1024, len16 = 16, len32 = 32;
    // An RSA key of OpenSSL imported into I1's exchange half.
    Pkey imported = Own(vt::PoolRsaKey(2048));
    ASSERT_NE(nullptr, imported);
    BlkAsymKeyTag r = Record(imported.get());
    std::string label = "I1", id = "I1#2";
    CK_ATTRIBUTE importTemplate[] = {{CKA_CLASS, &privateClass, sizeof(privateClass)},
                                     {CKA_KEY_TYPE, &rsaType, sizeof(rsaType)},
                                     {CKA_TOKEN, &yes, 1},
                                     {CKA_PRIVATE, &yes, 1},
                                     {CKA_SIGN, &yes, 1},
                                     {CKA_LABEL, &label[0], label.size()},
                                     {CKA_ID, &id[0], id.size()},
                                     {CKA_MODULUS, r.body.rsa.modulus, 256},
                                     {CKA_PUBLIC_EXPONENT, r.body.rsa.pubExp, r.body.rsa.pubExpLen},
                                     {CKA_PRIVATE_EXPONENT, r.body.rsa.privExp, 256},
                                     {CKA_PRIME_1, r.body.rsa.prime1, 128},
                                     {CKA_PRIME_2, r.body.rsa.prime2, 128},
                                     {CKA_EXPONENT_1, r.body.rsa.exponent1, 128},
                                     {CKA_EXPONENT_2, r.body.rsa.exponent2, 128},
                                     {CKA_COEFFICIENT, r.body.rsa.coefficient, 128}};
    CK_OBJECT_HANDLE importedKey = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, importTemplate, 15, &importedKey));
    // A pair generated into G1.
    std::string genLabel = "G1", genId = "G1#1";
    CK_ATTRIBUTE pubTemplate[] = {{CKA_TOKEN, &yes, 1},
                                  {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                                  {CKA_LABEL, &genLabel[0], genLabel.size()},
                                  {CKA_ID, &genId[0], genId.size()}};
    CK_ATTRIBUTE priTemplate[] = {{CKA_TOKEN, &yes, 1},
                                  {CKA_PRIVATE, &yes, 1},
                                  {CKA_LABEL, &genLabel[0], genLabel.size()},
                                  {CKA_ID, &genId[0], genId.size()}};
    const CK_MECHANISM_TYPE kRsaPairGen = 0x0, kAesGen = 0x1080;
    CK_MECHANISM pairGen = {kRsaPairGen, nullptr, 0}, aesGen = {kAesGen, nullptr, 0};
    CK_OBJECT_HANDLE genPub = 0, genPri = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &pairGen, pubTemplate, 4, priTemplate, 4, &genPub, &genPri));
    CK_KEY_TYPE sm2Type = g_p11Vendor.CKK_SM2;
    std::string sm2Label = "G2", sm2Id = "G2#1";
    CK_ATTRIBUTE sm2Template[] = {{CKA_KEY_TYPE, &sm2Type, sizeof(sm2Type)},
                                  {CKA_TOKEN, &yes, 1},
                                  {CKA_LABEL, &sm2Label[0], sm2Label.size()},
                                  {CKA_ID, &sm2Id[0], sm2Id.size()}};
    CK_MECHANISM sm2Gen = {g_p11Vendor.CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE sm2Pub = 0, sm2Pri = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(session, &sm2Gen, sm2Template, 4, sm2Template, 4, &sm2Pub, &sm2Pri));
    // Public keys created: in the session, and on the token over S1's
    // exchange key (its stored attributes).
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const BlkAsymKeyTag s1 = PublicKey("S1", 1);
    std::string s1Label = "S1", s1Id = "S1#2";
    CK_ATTRIBUTE sm2Public[] = {{CKA_CLASS, &publicClass, sizeof(publicClass)},
                                {CKA_KEY_TYPE, &sm2Type, sizeof(sm2Type)},
                                {g_p11Vendor.CKA_SM2_X, const_cast<uint8_t *>(s1.body.sm2.x), 32},
                                {g_p11Vendor.CKA_SM2_Y, const_cast<uint8_t *>(s1.body.sm2.y), 32},
                                {CKA_LABEL, &s1Label[0], s1Label.size()},
                                {CKA_ID, &s1Id[0], s1Id.size()},
                                {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE sessionPub = 0, storedPub = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, sm2Public, 4, &sessionPub));
    ASSERT_EQ(CKR_OK, C_CreateObject(session, sm2Public, 7, &storedPub));
    // E1's public key with the stored list a generation of an earlier
    // version wrote: a private key's flags on it.
    const CK_OBJECT_HANDLE e1Pub = one(CKO_PUBLIC_KEY, "E1#1");
    const Bytes earlier = Flat()
                              .Num(CKA_CLASS, CKO_PUBLIC_KEY)
                              .Num(CKA_KEY_TYPE, CKK_RSA)
                              .Bool(CKA_TOKEN, true)
                              .Text(CKA_LABEL, "E1")
                              .Text(CKA_ID, "E1#1")
                              .Bool(CKA_SENSITIVE, true)
                              .Bool(CKA_EXTRACTABLE, false)
                              .Bool(CKA_SIGN, true)
                              .bytes;
    ASSERT_EQ(CKR_OK, token_write_object(deviceSlot_, e1Pub, earlier.data(), earlier.size()));
    // An RSA private key created in the session.
    CK_ATTRIBUTE sessionPrivate[15];
    std::copy(importTemplate, importTemplate + 15, sessionPrivate);
    sessionPrivate[2] = {CKA_TOKEN, &no, 1};
    CK_OBJECT_HANDLE sessionPri = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(session, sessionPrivate, 15, &sessionPri));
    // AES keys: generated sensitive in the session, generated readable on
    // the token, and created in the session.
    CK_ATTRIBUTE hiddenAes[] = {
        {CKA_VALUE_LEN, &len16, sizeof(len16)}, {CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}};
    CK_ATTRIBUTE tokenAes[] = {{CKA_VALUE_LEN, &len32, sizeof(len32)}, {CKA_TOKEN, &yes, 1}};
    uint8_t aesValue[16] = {1, 2, 3};
    CK_ATTRIBUTE createdAes[] = {{CKA_CLASS, &secretClass, sizeof(secretClass)},
                                 {CKA_KEY_TYPE, &aesType, sizeof(aesType)},
                                 {CKA_VALUE, aesValue, sizeof(aesValue)}};
    CK_OBJECT_HANDLE sessionAes = 0, storedAes = 0, madeAes = 0;
    ASSERT_EQ(CKR_OK, C_GenerateKey(session, &aesGen, hiddenAes, 3, &sessionAes));
    ASSERT_EQ(CKR_OK, C_GenerateKey(session, &aesGen, tokenAes, 2, &storedAes));
    ASSERT_EQ(CKR_OK, C_CreateObject(session, createdAes, 3, &madeAes));

    auto number = [](CK_ULONG v) {
        Bytes b(sizeof(v));
        memcpy(b.data(), &v, sizeof(v));
        return b;
    };
    const Bytes t{1}, f{0}, empty, unknown = number(CK_UNAVAILABLE_INFORMATION);
    const Bytes pairMechanism = number(kRsaPairGen), aesMechanism = number(kAesGen);
    const BlkAsymKeyTag m1 = PublicKey("M1", 2);
    const Bytes m1Modulus(m1.body.rsa.modulus, m1.body.rsa.modulus + 256);
    const Bytes m1Exponent(m1.body.rsa.pubExp, m1.body.rsa.pubExp + m1.body.rsa.pubExpLen);
    struct Read {
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
    };
    // What every private key of the token reads: it never leaves the card.
    const std::vector<Read> onCard = {{CKA_SENSITIVE, t},         {CKA_EXTRACTABLE, f},
                                      {CKA_NEVER_EXTRACTABLE, t}, {CKA_SUBJECT, empty},
                                      {CKA_WRAP_WITH_TRUSTED, f}, {CKA_ALWAYS_AUTHENTICATE, f}};
    const std::vector<Read> publicKey = {{CKA_SUBJECT, empty}, {CKA_TRUSTED, f}};
    const std::vector<Read> secretKey = {{CKA_TRUSTED, f}, {CKA_WRAP_WITH_TRUSTED, f}};
    struct Case {
        const char *what;
        CK_OBJECT_HANDLE key;
        std::vector<Read> kind;  // of the class
        std::vector<Read> reads; // of the origin
        std::vector<CK_ATTRIBUTE_TYPE> hidden;
    };
    const Case cases[] = {
        {"public key made up from M1",
         one(CKO_PUBLIC_KEY, "M1#1"),
         publicKey,
         {{CKA_LOCAL, f},
          {CKA_KEY_GEN_MECHANISM, unknown},
          {CKA_VERIFY_RECOVER, t},
          {CKA_MODULUS_BITS, number(2048)}},
         {}},
        {"private key made up from M1",
         one(CKO_PRIVATE_KEY, "M1#1"),
         onCard,
         {{CKA_LOCAL, f},
          {CKA_KEY_GEN_MECHANISM, unknown},
          {CKA_ALWAYS_SENSITIVE, f},
          {CKA_SIGN_RECOVER, t},
          {CKA_MODULUS, m1Modulus},
          {CKA_PUBLIC_EXPONENT, m1Exponent}},
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT}},
        {"private key imported into I1",
         importedKey,
         onCard,
         {{CKA_LOCAL, f},
          {CKA_KEY_GEN_MECHANISM, unknown},
          {CKA_ALWAYS_SENSITIVE, f},
          {CKA_MODULUS, Bytes(r.body.rsa.modulus, r.body.rsa.modulus + 256)}},
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_2}},
        {"public key of the import, made up",
         one(CKO_PUBLIC_KEY, "I1#2"),
         publicKey,
         {{CKA_LOCAL, f}, {CKA_KEY_GEN_MECHANISM, unknown}},
         {}},
        {"public key generated into G1",
         genPub,
         publicKey,
         {{CKA_LOCAL, t}, {CKA_KEY_GEN_MECHANISM, pairMechanism}, {CKA_MODULUS_BITS, number(1024)}},
         {}},
        {"private key generated into G1",
         genPri,
         onCard,
         {{CKA_LOCAL, t}, {CKA_KEY_GEN_MECHANISM, pairMechanism}, {CKA_ALWAYS_SENSITIVE, t}},
         {CKA_PRIVATE_EXPONENT}},
        {"SM2 public key generated into G2",
         sm2Pub,
         publicKey,
         {{CKA_LOCAL, t}, {CKA_KEY_GEN_MECHANISM, number(g_p11Vendor.CKM_SM2_KEY_PAIR_GEN)}},
         {}},
        {"SM2 private key generated into G2",
         sm2Pri,
         onCard,
         {{CKA_LOCAL, t}, {CKA_ALWAYS_SENSITIVE, t}},
         {}},
        {"public key created in the session", sessionPub, publicKey, {{CKA_LOCAL, f}}, {}},
        {"public key created over S1's key", storedPub, publicKey, {{CKA_LOCAL, f}}, {}},
        {"public key stored with a private key's flags", e1Pub, publicKey, {{CKA_LOCAL, f}}, {}},
        {"private key created in the session",
         sessionPri,
         {{CKA_SUBJECT, empty}, {CKA_ALWAYS_AUTHENTICATE, f}},
         {{CKA_LOCAL, f},
          {CKA_SENSITIVE, f},
          {CKA_MODULUS, Bytes(r.body.rsa.modulus, r.body.rsa.modulus + 256)}},
         {}},
        {"sensitive AES key generated in the session",
         sessionAes,
         secretKey,
         {{CKA_LOCAL, t},
          {CKA_KEY_GEN_MECHANISM, aesMechanism},
          {CKA_ALWAYS_SENSITIVE, t},
          {CKA_NEVER_EXTRACTABLE, t},
          {CKA_EXTRACTABLE, f},
          {CKA_VALUE_LEN, number(16)}},
         {CKA_VALUE}},
        {"AES key generated on the token",
         storedAes,
         secretKey,
         {{CKA_LOCAL, t},
          {CKA_KEY_GEN_MECHANISM, aesMechanism},
          {CKA_ALWAYS_SENSITIVE, f},
          {CKA_NEVER_EXTRACTABLE, f},
          {CKA_VALUE_LEN, number(32)}},
         {}},
        {"AES key created in the session",
         madeAes,
         secretKey,
         {{CKA_LOCAL, f},
          {CKA_KEY_GEN_MECHANISM, unknown},
          {CKA_ALWAYS_SENSITIVE, f},
          {CKA_NEVER_EXTRACTABLE, f},
          {CKA_VALUE, Bytes(aesValue, aesValue + 16)}},
         {}},
    };
    const std::vector<Read> everyKey = {{CKA_DERIVE, f}, {CKA_START_DATE, empty}, {CKA_END_DATE, empty}};
    // The attributes the standard gives only other classes of key.
    const std::map<CK_OBJECT_CLASS, std::vector<CK_ATTRIBUTE_TYPE>> notOfClass = {
        {CKO_PUBLIC_KEY,
         {CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
          CKA_ALWAYS_AUTHENTICATE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_WRAP_WITH_TRUSTED,
          CKA_PRIVATE_EXPONENT}},
        {CKO_PRIVATE_KEY, {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED}},
        {CKO_SECRET_KEY, {CKA_SUBJECT, CKA_SIGN_RECOVER, CKA_VERIFY_RECOVER, CKA_ALWAYS_AUTHENTICATE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(0u, c.key);
        // Read with a readable attribute before it: that one is given, the
        // absent one answers its length unavailable, and so does the call.
        for (CK_ATTRIBUTE_TYPE type : notOfClass.at(Ulong(session, c.key, CKA_CLASS))) {
            SCOPED_TRACE(::testing::Message() << "attribute 0x" << std::hex << type << " of another class");
            CK_BBOOL flag = 7;
            CK_ATTRIBUTE entries[] = {{CKA_DERIVE, &flag, 1}, {type, nullptr, 0}};
            EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, C_GetAttributeValue(session, c.key, entries, 2));
            EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, entries[1].ulValueLen);
            EXPECT_EQ(CK_FALSE, flag);
            for (CK_BBOOL value : {CK_FALSE, CK_TRUE}) {
                CK_ATTRIBUTE entry = {type, &value, 1};
                std::vector<CK_OBJECT_HANDLE> found = Find(session, &entry, 1);
                EXPECT_EQ(found.end(), std::find(found.begin(), found.end(), c.key)) << "found by it";
            }
        }
        std::vector<Read> reads = everyKey;
        reads.insert(reads.end(), c.kind.begin(), c.kind.end());
        reads.insert(reads.end(), c.reads.begin(), c.reads.end());
        for (const Read &read : reads) {
            SCOPED_TRACE(::testing::Message() << "attribute 0x" << std::hex << read.type);
            EXPECT_EQ(read.value, Value(session, c.key, read.type));
            CK_ATTRIBUTE entry = {read.type, const_cast<uint8_t *>(read.value.data()), read.value.size()};
            std::vector<CK_OBJECT_HANDLE> found = Find(session, &entry, 1);
            EXPECT_NE(found.end(), std::find(found.begin(), found.end(), c.key)) << "not found by its value";
            if (read.value.size() != 1)
                continue;
            CK_BBOOL other = read.value[0] ? CK_FALSE : CK_TRUE;
            entry.pValue = &other;
            found = Find(session, &entry, 1);
            EXPECT_EQ(found.end(), std::find(found.begin(), found.end(), c.key))
                << "found by the other value";
        }
        for (CK_ATTRIBUTE_TYPE type : c.hidden) {
            CK_ATTRIBUTE entry = {type, nullptr, 0};
            EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, C_GetAttributeValue(session, c.key, &entry, 1)) << type;
            EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, entry.ulValueLen);
        }
    }
}

// Two programs, each with caches of its own (shared memory and IPC folder of
// its own) and a session kept open, store and destroy certificates in turn,
// each while it still keeps what it read before the other's last change:
// every certificate a program stored and did not destroy is found with its
// value, by that program and by a program started afterwards, and every
// destroy finds the certificate it names.
TEST_P(P11ContainerTest, CertificatesOfTwoProgramsStoredAndDestroyedInTurnAllStay)
{
    const struct {
        char who;
        bool store;
        const char *label;
    } steps[] = {
        {'A', true, "a1"},  {'B', true, "b1"},  {'A', true, "a2"}, {'B', true, "b2"},
        {'A', false, "a1"}, {'B', false, "b1"}, {'A', true, "a3"}, {'B', true, "b3"},
        {'B', false, "b2"}, {'A', false, "a2"}, {'A', true, "a4"}, {'B', true, "b4"},
    };
    const std::set<std::string> kept = {"a3", "a4", "b3", "b4"};
    std::map<std::string, Cert> certs;
    for (const auto &s : steps)
        if (s.store)
            certs[s.label] = MakeCert(rsa_.get(), rsa_.get(), "", 100 + long(certs.size()));
    // The certificates a session finds, as label=DER lines; and one step.
    auto found = [](CK_SESSION_HANDLE s, char who) {
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE byClass = {CKA_CLASS, &certClass, sizeof(certClass)};
        CK_OBJECT_HANDLE all[64];
        CK_ULONG n = 0;
        if (C_FindObjectsInit(s, &byClass, 1) != CKR_OK || C_FindObjects(s, all, 64, &n) != CKR_OK ||
            C_FindObjectsFinal(s) != CKR_OK)
            return std::string("no search");
        std::set<std::string> lines;
        for (CK_ULONG i = 0; i < n; ++i) {
            char label[64] = {};
            std::vector<uint8_t> value(4096);
            CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof(label)}, {CKA_VALUE, value.data(), value.size()}};
            if (C_GetAttributeValue(s, all[i], t, 2) != CKR_OK) {
                lines.insert("unreadable");
                continue;
            }
            value.resize(t[1].ulValueLen);
            if (!who || label[0] == who)
                lines.insert(std::string(label, t[0].ulValueLen) + "=" + Hex(value));
        }
        std::string out;
        for (const std::string &line : lines)
            out += line + "\n";
        return out;
    };
    auto step = [&certs](CK_SESSION_HANDLE s, bool store, const std::string &label) -> CK_RV {
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        if (!store) {
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                                {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
            CK_OBJECT_HANDLE h[2];
            CK_ULONG n = 0;
            CK_RV rv = C_FindObjectsInit(s, t, 2);
            if (rv == CKR_OK && (rv = C_FindObjects(s, h, 2, &n)) == CKR_OK)
                rv = C_FindObjectsFinal(s);
            if (rv != CKR_OK || n != 1)
                return rv != CKR_OK ? rv : CKR_OBJECT_HANDLE_INVALID;
            return C_DestroyObject(s, h[0]);
        }
        const Cert &cert = certs.at(label);
        CK_BBOOL yes = 1;
        std::string id = label + "#1";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                            {CKA_ID, &id[0], id.size()},
                            {CKA_SUBJECT, const_cast<uint8_t *>(cert.subject.data()), cert.subject.size()},
                            {CKA_VALUE, const_cast<uint8_t *>(cert.der.data()), cert.der.size()}};
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(s, t, 6, &h);
    };
    // Type 1: destroys that change only the records (no window: another
    // program's dialog server would take this one's windows).
    if (Type1())
        Card("set attr0201=0x201");
    CK_SESSION_HANDLE theirs = 0;
    std::vector<kvtest::StepChild::Step> program = {[&theirs] {
        theirs = ChildSession();
        return std::string(theirs ? "ready" : "no session");
    }};
    for (const auto &s : steps)
        program.push_back([&, s] { return std::to_string(step(theirs, s.store, s.label)); });
    program.push_back([&] { return found(theirs, 'b'); });
    kvtest::StepChild other(program, true);
    // A program that starts once the others are done.
    kvtest::StepChild later({[&] {
                                CK_SESSION_HANDLE s = ChildSession();
                                return s ? found(s, 0) : std::string("no session");
                            }},
                            true);
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(later.Started());
    ASSERT_EQ("ready", other.Run(0));
    CK_SESSION_HANDLE session = StartWith({});
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const auto &s = steps[i];
        SCOPED_TRACE(std::string(1, s.who) + (s.store ? " stores " : " destroys ") + s.label);
        EXPECT_EQ("0", s.who == 'A' ? std::to_string(step(session, s.store, s.label)) : other.Run(i + 1));
    }
    std::string mine, theirsWanted;
    for (const std::string &label : kept)
        (label[0] == 'a' ? mine : theirsWanted) += label + "=" + Hex(certs.at(label).der) + "\n";
    EXPECT_EQ(mine, found(session, 'a'));
    EXPECT_EQ(theirsWanted, other.Run(sizeof(steps) / sizeof(steps[0]) + 1));
    EXPECT_EQ(mine + theirsWanted, later.Run(0));
    EXPECT_EQ(0, other.End());
    EXPECT_EQ(0, later.End());
}

INSTANTIATE_TEST_SUITE_P(Tokens, P11ContainerTest, ::testing::ValuesIn(kKinds), KindName);
INSTANTIATE_TEST_SUITE_P(Tokens, P11Type1ContainerTest, ::testing::Values(kKinds[0]), KindName);
INSTANTIATE_TEST_SUITE_P(Tokens, P11Type2ContainerTest, ::testing::Values(kKinds[1]), KindName);

} // namespace
