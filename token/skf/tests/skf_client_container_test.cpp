// Containers, key-pair generation, public-key export and certificates
// through the test client, on virtual tokens of both types.
#include "client/skf_app_fixture.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace skfclient {
namespace {

// Runs containers through their life on virtual tokens of type 1 and type 2: creation, key pairs,
// public-key export, certificates, deletion and stale handles. A test plugs a token, logs in,
// makes its containers from the application handle and then works through the container handles,
// mostly comparing what a generating or importing call gave with what the matching export returns.
// Some tests also look below the SKF calls, at the log of commands the token received or by
// injecting faults into it. The helpers that return a value record a failure and go on, since a
// fatal gtest assertion needs a void function.
class SkfContainers : public SkfAppTest {
protected:
    HCONTAINER CreateCnt(HAPPLICATION app, const char *name)
    {
        HCONTAINER cnt = nullptr;
        std::string copy = name;
        // The call takes a writable char pointer, so the name is passed from a copy instead of the
        // caller's literal.
        EXPECT_EQ(SAR_OK, F().CreateContainer(app, &copy[0], &cnt)) << name;
        return cnt;
    }
    ULONG TypeOf(HCONTAINER cnt)
    {
        // Starts at 99, which no test expects, so a call that leaves the type unwritten cannot
        // pass for 0 (no key), 1 (RSA) or 2 (ECC).
        ULONG type = 99;
        EXPECT_EQ(SAR_OK, F().GetContainerType(cnt, &type));
        return type;
    }
    // Clears the Slot API's cached user PIN (a null PIN does).
    void ForgetPin(HAPPLICATION app)
    {
        ULONG tries = 0;
        // A failed assertion here returns from this helper only; the calling test goes on.
        ASSERT_EQ(SAR_OK, F().VerifyPIN(app, USER_TYPE, nullptr, &tries));
    }
    // The text as hex digits without its closing NUL, to be searched for in the logged command
    // lines.
    static std::string HexOf(const char *text)
    {
        return Hex(reinterpret_cast<const uint8_t *>(text), strlen(text));
    }
};

// Without a verified PIN, creating, generating, deleting and decrypting are refused, while the
// container's type can still be read. The command log is cleared before each group of refused
// calls, so that it holds their traffic alone.
TEST_F(SkfContainers, NothingWithoutAVerifiedPin)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        ClearCommands(t.id);
        char name[] = "NoLoginContainer";
        HCONTAINER cnt = nullptr;
        EXPECT_EQ(SAR_FAIL, F().CreateContainer(t.app, name, &cnt));
        // The name would have to travel in the create command, so its absence from each logged
        // line shows that the refused create sent none.
        for (const std::string &line : Commands(t.id))
            EXPECT_EQ(std::string::npos, line.find(HexOf(name))) << line;

        ASSERT_EQ(SAR_OK, Login(t.app));
        cnt = CreateCnt(t.app, "KeyLess");
        RSAPUBLICKEYBLOB rsa;
        // An exchange key has to exist before the PIN is dropped, so that the decryption below is
        // not refused merely for want of a key.
        ASSERT_EQ(SAR_OK, F().Ex_GenRSAKeyPair(cnt, 1, 1024, &rsa));
        ForgetPin(t.app);
        // Cleared after the PIN is forgotten, so that login, creation and key generation do not
        // count towards the limit below.
        ClearCommands(t.id);
        EXPECT_EQ(SAR_FAIL, F().GenRSAKeyPair(cnt, 1024, &rsa));
        EXPECT_EQ(SAR_FAIL, F().DeleteContainer(t.app, name));
        BYTE in[128] = {1}, out[128];
        ULONG outLen = sizeof(out);
        EXPECT_EQ(SAR_FAIL, F().RSADecrypt(cnt, FALSE_, in, sizeof(in), out, &outLen));
        EXPECT_EQ(1u, TypeOf(cnt)) << "the exchange key only";
        // On a type-1 token the two calls through the container handle each
        // look the container up on the card's tables first: a select and a
        // read of the volume's tables, a read of the container table.
        const std::vector<std::string> commands = Commands(t.id);
        std::string shown;
        for (const std::string &line : commands) {
            shown += "\n  " + line;
            // Each byte is two hex digits, so position 2 is the second byte, the instruction: A4
            // is a select, B0 a binary read.
            if (type == 1)
                EXPECT_TRUE(line.compare(2, 2, "A4") == 0 || line.compare(2, 2, "B0") == 0)
                    << "not a select or a read: " << line;
        }
        // An upper limit, so fewer commands pass too: 4 + 2 * 3 = 10 on type 1, 4 on type 2, where
        // the instructions themselves are not checked.
        EXPECT_GE(type == 1 ? 4u + 2 * 3 : 4u, commands.size())
            << "only information reads reach the token:" << shown;
        Unplug(t.id);
    }
}

// Follows three containers on one token: one for RSA, one for SM2 and one that stays empty until
// it gets an exchange key. The order matters, as the checks for a missing key and for type 0 must
// run before those keys are made.
TEST_F(SkfContainers, CreateOpenEnumerateTypeAndDelete)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        ASSERT_EQ(SAR_OK, Login(t.app));
        HCONTAINER rsa = CreateCnt(t.app, "rsa"), sm2 = CreateCnt(t.app, "sm2"),
                   empty = CreateCnt(t.app, "empty");
        EXPECT_EQ(0u, TypeOf(empty));

        ULONG size = 0;
        ASSERT_EQ(SAR_OK, F().EnumContainer(t.app, nullptr, &size));
        std::vector<char> list(size);
        ASSERT_EQ(SAR_OK, F().EnumContainer(t.app, list.data(), &size));
        // Built with the explicit size, because the list has a NUL after each name. The searched
        // names carry their length for the same reason: 4 for "rsa" and its NUL.
        std::string joined(list.data(), size);
        EXPECT_NE(std::string::npos, joined.find(std::string("rsa\0", 4)));
        EXPECT_NE(std::string::npos, joined.find(std::string("sm2\0", 4)));
        EXPECT_NE(std::string::npos, joined.find(std::string("empty\0", 6)));
        EXPECT_EQ('\0', list[size - 1]);
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().EnumContainer(t.app, nullptr, nullptr));

        // RSA key pairs: 1024 and 2048 bits; the blob is the exported key.
        RSAPUBLICKEYBLOB blob, exported;
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().GenRSAKeyPair(rsa, 4096, &blob));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().Ex_GenRSAKeyPair(rsa, 3, 1024, &blob));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().GenRSAKeyPair(rsa, 1024, nullptr));
        ASSERT_EQ(SAR_OK, F().GenRSAKeyPair(rsa, 1024, &blob));
        EXPECT_EQ(1024u, blob.BitLen);
        EXPECT_EQ(1u, TypeOf(rsa));
        ULONG len = 0;
        // GenRSAKeyPair fills the signature half only, so the exchange key is still missing at
        // this point.
        EXPECT_EQ(SAR_KEYNOTFOUNTERR, F().ExportPublicKey(rsa, FALSE_, nullptr, &len));
        ASSERT_EQ(SAR_OK, F().ExportPublicKey(rsa, TRUE_, nullptr, &len));
        // The blob has a fixed size whatever the key's length: 4 + 4 + 256 + 4 = 268 bytes, for
        // algorithm, bit length, modulus and exponent. A 1024-bit key needs the same room, and 267
        // is one byte short.
        EXPECT_EQ(268u, len);
        len = 267;
        EXPECT_EQ(SAR_BUFFER_TOO_SMALL,
                  F().ExportPublicKey(rsa, TRUE_, reinterpret_cast<BYTE *>(&exported), &len));
        len = sizeof(exported);
        ASSERT_EQ(SAR_OK, F().ExportPublicKey(rsa, TRUE_, reinterpret_cast<BYTE *>(&exported), &len));
        EXPECT_EQ(0, memcmp(&blob, &exported, sizeof(blob)));
        // The exchange key: bSignFlag 2 is not 1, so it selects it.
        ASSERT_EQ(SAR_OK, F().Ex_GenRSAKeyPair(rsa, 1, 2048, &blob));
        EXPECT_EQ(2048u, blob.BitLen);
        len = sizeof(exported);
        // The container now holds a 1024-bit signature key and a 2048-bit exchange key, so
        // choosing the wrong half would fail the comparison.
        ASSERT_EQ(SAR_OK, F().ExportPublicKey(rsa, 2, reinterpret_cast<BYTE *>(&exported), &len));
        EXPECT_EQ(0, memcmp(&blob, &exported, sizeof(blob)));

        // SM2: the four accepted ids give a 256-bit key and a 132-byte blob.
        ECCPUBLICKEYBLOB ecc, eccOut;
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().GenECCKeyPair(sm2, 0x00020300, &ecc));
        for (ULONG id : {0x00020100u, 0x00020200u, 0x00020400u, 0x00020800u}) {
            // The comparison below covers the whole blob, so a byte the generation leaves
            // unwritten keeps 0xEE and shows up. Each round generates into the same container, and
            // the export must give the newest key.
            memset(&ecc, 0xEE, sizeof(ecc));
            ASSERT_EQ(SAR_OK, F().GenECCKeyPair(sm2, id, &ecc)) << id;
            EXPECT_EQ(256u, ecc.BitLen);
            len = 0;
            ASSERT_EQ(SAR_OK, F().ExportPublicKey(sm2, TRUE_, nullptr, &len));
            // 4 + 64 + 64: the bit length and two 64-byte coordinate fields, of which a 256-bit
            // key uses 32 bytes each.
            EXPECT_EQ(132u, len);
            ASSERT_EQ(SAR_OK, F().ExportPublicKey(sm2, TRUE_, reinterpret_cast<BYTE *>(&eccOut), &len));
            EXPECT_EQ(0, memcmp(&ecc, &eccOut, sizeof(ecc)));
        }
        EXPECT_EQ(2u, TypeOf(sm2));
        // A container holding only an SM2 exchange key is an ECC container.
        ASSERT_EQ(SAR_OK, F().Ex_GenECCKeyPair(empty, 1, 0x00020100, &ecc));
        EXPECT_EQ(2u, TypeOf(empty));

        // Opening twice gives two handles, each closed on its own.
        char rsaName[] = "rsa";
        HCONTAINER again = nullptr, closed = nullptr, third = nullptr;
        ASSERT_EQ(SAR_OK, F().OpenContainer(t.app, rsaName, &again));
        ASSERT_EQ(SAR_OK, F().OpenContainer(t.app, rsaName, &closed));
        EXPECT_NE(rsa, again);
        EXPECT_NE(again, closed);
        ASSERT_EQ(SAR_OK, F().CloseContainer(closed));
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().CloseContainer(closed));
        // Deleting closes every open handle of the container, also once the
        // next container made has taken its place on the token.
        ASSERT_EQ(SAR_OK, F().DeleteContainer(t.app, rsaName));
        ULONG kind = 0;
        for (HCONTAINER gone : {rsa, again})
            EXPECT_EQ(SAR_INVALIDHANDLEERR, F().GetContainerType(gone, &kind));
        EXPECT_NE(SAR_OK, F().OpenContainer(t.app, rsaName, &third));
        HCONTAINER next = CreateCnt(t.app, "next");
        // Gives the new container a signature key. A stale handle that merely remembered a place
        // on the token would now find this key, and the export and signature below would succeed.
        ASSERT_EQ(SAR_OK, F().Ex_GenECCKeyPair(next, 2, 0x00020100, &ecc));
        BYTE digest[32] = {1, 2, 3};
        ECCSIGNATUREBLOB sig;
        for (HCONTAINER gone : {rsa, again}) {
            EXPECT_EQ(SAR_INVALIDHANDLEERR, F().GetContainerType(gone, &kind));
            // Set again in each round, as the export may change it.
            len = sizeof(eccOut);
            EXPECT_EQ(SAR_INVALIDHANDLEERR,
                      F().ExportPublicKey(gone, TRUE_, reinterpret_cast<BYTE *>(&eccOut), &len));
            EXPECT_EQ(SAR_INVALIDHANDLEERR, F().ECCSignData(gone, digest, sizeof(digest), &sig));
            EXPECT_EQ(SAR_INVALIDHANDLEERR, F().CloseContainer(gone));
        }
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().GetContainerType(sm2, nullptr));
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().GetContainerType(t.app, &kind));
        Unplug(t.id);
    }
}

// A 4096-bit modulus takes 512 bytes and the blob has room for 256, so the export must refuse
// instead of overrunning the caller's buffer. Key generation does not accept this size, so the key
// is made with OpenSSL and loaded into the virtual card from a PEM file.
TEST_F(SkfContainers, ExportOfAnRsa4096KeyIsRefused)
{
    Token t = PlugToken(2);
    ASSERT_EQ(SAR_OK, Login(t.app));
    EVP_PKEY *key = EVP_RSA_gen(4096);
    ASSERT_NE(nullptr, key);
    // A writable array, since mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/skf_rsa4096_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_LE(0, fd);
    FILE *f = fdopen(fd, "w");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(1, PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr));
    // Closing flushes the PEM text and closes fd as well; it must come before the card reads the
    // file, and the unlink after.
    fclose(f);
    EVP_PKEY_free(key);
    Card(t.id, std::string("key app=") + kType2App + " container=big half=2 pem=" + path);
    unlink(path);
    char name[] = "big";
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(SAR_OK, F().OpenContainer(t.app, name, &cnt));
    // Larger than a blob with a full 4096-bit modulus would be (4 + 4 + 512 + 4 = 524), so an
    // overrun stays inside the array. Byte 268 is the first one past the real blob.
    BYTE blob[600];
    memset(blob, 0xEE, sizeof(blob));
    ULONG len = sizeof(blob);
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().ExportPublicKey(cnt, TRUE_, blob, &len));
    EXPECT_EQ(0xEE, blob[268]) << "written past the blob";
}

// Imports, exports and replaces a signature certificate on both types, then on type 1 breaks
// single writes of a replacement to see which certificate survives.
TEST_F(SkfContainers, CertificatesOnBothKinds)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        ASSERT_EQ(SAR_OK, Login(t.app));
        HCONTAINER cnt = CreateCnt(t.app, "certs");
        ECCPUBLICKEYBLOB ecc;
        ASSERT_EQ(SAR_OK, F().GenECCKeyPair(cnt, 0x00020100, &ecc));
        // The contents are plain byte patterns, not real certificates. They differ in length and
        // from the first byte on, so a comparison tells which one the container holds.
        Bytes first(300), second(420);
        for (size_t i = 0; i < first.size(); ++i)
            first[i] = BYTE(0x30 + i % 7);
        for (size_t i = 0; i < second.size(); ++i)
            second[i] = BYTE(0x31 + i % 11);
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().ImportCertificate(cnt, TRUE_, first.data(), 0));
        ASSERT_EQ(SAR_OK, F().ImportCertificate(cnt, TRUE_, first.data(), ULONG(first.size())));
        ULONG len = 0;
        EXPECT_EQ(SAR_FAIL, F().ExportCertificate(cnt, FALSE_, nullptr, &len)) << "no exchange certificate";
        ASSERT_EQ(SAR_OK, F().ExportCertificate(cnt, TRUE_, nullptr, &len));
        EXPECT_EQ(first.size(), len);
        // One byte short: the length, and the same call with it succeeds.
        Bytes back(len - 1);
        ULONG shortLen = len - 1;
        EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().ExportCertificate(cnt, TRUE_, back.data(), &shortLen));
        EXPECT_EQ(first.size(), shortLen);
        back.resize(shortLen);
        // 0x101 has the low byte 1 and so selects the signature certificate, as TRUE_ does.
        ASSERT_EQ(SAR_OK, F().ExportCertificate(cnt, 0x100 | TRUE_, back.data(), &shortLen))
            << "low byte counts";
        EXPECT_EQ(first, back);
        // A second import replaces the first.
        ASSERT_EQ(SAR_OK, F().ImportCertificate(cnt, TRUE_, second.data(), ULONG(second.size())));
        len = 1000;
        back.assign(1000, 0);
        ASSERT_EQ(SAR_OK, F().ExportCertificate(cnt, TRUE_, back.data(), &len));
        back.resize(len);
        EXPECT_EQ(second, back);
        if (type == 1) {
            // The record names the certificate: a write before it that fails
            // (the new certificate's 420 bytes, 01A4, in the unit at 0400 the
            // one before left free; the certificate table's, at 0099, 72
            // bytes) keeps the one before, its own write whose answer is lost
            // (in the container table's block at 07xx) has named the new one.
            const struct {
                // Each prefix is the start of a command in hex: 80 D6, a two-byte offset, then 00
                // and a two-byte length. 80D60099000048 is a write at 0099 of 0x48 = 72 bytes.
                const char *what, *fault;
                const Bytes &kept;
            } writes[] = {
                {"new certificate's units write fails", "name=sw value=0x6581 count=1 prefix=80D604000001A4",
                 first},
                {"certificate table write fails", "name=sw value=0x6581 count=1 prefix=80D60099000048",
                 first},
                {"record write's answer lost", "name=lost_answer count=1 prefix=80D607", second},
            };
            Ok("switch immediate_timeouts=1");
            for (const auto &w : writes) {
                SCOPED_TRACE(w.what);
                // Each round puts the first certificate back before the fault is set, so it
                // depends neither on what the round before left nor meets the fault itself.
                ASSERT_EQ(SAR_OK, F().ImportCertificate(cnt, TRUE_, first.data(), ULONG(first.size())));
                Ok("fault id=" + std::to_string(t.id) + " " + w.fault);
                // The import reports an error in all three rounds, also in the last, where the
                // token already holds the new certificate: an error alone does not tell which one
                // is kept.
                EXPECT_NE(SAR_OK, F().ImportCertificate(cnt, TRUE_, second.data(), ULONG(second.size())));
                // Cleared before the export, so that a fault still pending cannot disturb the
                // check or the next round's import.
                Ok("clear-faults id=" + std::to_string(t.id));
                len = 1000;
                back.assign(1000, 0);
                ASSERT_EQ(SAR_OK, F().ExportCertificate(cnt, TRUE_, back.data(), &len));
                back.resize(len);
                EXPECT_EQ(w.kept, back);
            }
        }
        Unplug(t.id);
    }
}

} // namespace
} // namespace skfclient
