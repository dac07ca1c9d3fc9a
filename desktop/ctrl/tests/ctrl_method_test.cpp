// The JSON method service of the control library of this build against
// virtual tokens: answers (members, echoed texts, statuses), every method of
// the table against the direct control call, hostile requests and the files
// a page may read.
#include "ctrl_sm2_key.h"
#include "ctrl_vtoken_fixture.h"

#include <json/json.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <map>

namespace {

using ctrltest::kSoPin;
using ctrltest::kUserPin;
using ctrltest::Sm2Key;
using Bytes = std::vector<uint8_t>;

// The numeric form of the hash the JSON requests name as the text "0x80000006". The direct
// KvCtrlConstructP10 call takes this one, so both calls ask for the same algorithm and their
// results can be compared as equal texts.
constexpr uint32_t kHashSm3 = 0x80000006u;
// Both scripted new-PIN answers hand this offset to Pin(), so the two tests that let a dialog
// answer must agree with the reply layout through this single value.
constexpr uint32_t kPinOffset = 320;

// One answer of the service as the tests compare it. A refused request still yields a complete
// answer: its status stands in StringResult, while "failed" holds what KvStdDataStreamIn itself
// returned and is expected to be 0 even for malformed input.
struct Reply {
    uint32_t failed = 0;
    std::map<std::string, std::string> members; // every member, all texts
    std::string Result() const
    {
        auto it = members.find("StringResult");
        return it == members.end() ? "<none>" : it->second;
    }
};

// One request through KvStdDataStreamIn and KvStdDataStreamOut; the request
// is passed with its bytes as given (zero bytes included).
Reply Ask(const std::string &request)
{
    // Runs in two steps that must keep their order: KvStdDataStreamIn handles the request and sets
    // the answer size, then KvStdDataStreamOut copies that answer into a buffer of exactly the
    // announced size. The checks are EXPECTs, so a bad answer is reported and the caller still
    // gets whatever members were read.
    Reply reply;
    uint32_t size = 0;
    reply.failed = KvStdDataStreamIn(request.c_str(), uint32_t(request.size()), &size);
    // Sixteen spare bytes of '#' follow the announced size. The first of them is checked after the
    // copy, and they also keep out[size] a valid element when the size is 0.
    std::vector<char> out(size + 16, '#');
    EXPECT_EQ(KV_OK, KvStdDataStreamOut(out.data(), size));
    EXPECT_EQ('#', out[size]) << "no byte past the answer size";
    // Without this return, out[size - 1] below would wrap around to an index far outside the
    // vector for a size of 0.
    if (size == 0)
        return reply;
    EXPECT_EQ('\0', out[size - 1]) << "the size counts the terminator";
    EXPECT_EQ(size - 1, strlen(out.data()));
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The parser gets size - 1 bytes because the size includes the terminator: an answer of 40
    // bytes is 39 bytes of JSON and a zero.
    EXPECT_TRUE(reader->parse(out.data(), out.data() + size - 1, &value, &errors)) << out.data();
    EXPECT_TRUE(value.isObject());
    if (value.isObject()) {
        for (const std::string &name : value.getMemberNames()) {
            // The type is checked before asString(), which would turn a number or a boolean into
            // text and hide that the service had answered with something other than a string.
            EXPECT_TRUE(value[name].isString()) << name;
            reply.members[name] = value[name].asString();
        }
    }
    return reply;
}

// A request object from name/text pairs.
std::string Json(const std::vector<std::pair<std::string, std::string>> &members)
{
    // Starts as an object, so an empty list gives {} and not null. Json::Value keeps members
    // sorted by name, so the text sent has "KeySn" before "Type" whatever the order of the pairs,
    // and a name given twice keeps its last text.
    Json::Value value(Json::objectValue);
    for (const auto &m : members)
        value[m.first] = m.second;
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put the whole request on one line.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Base64 as the service expects it in its text members. An empty input never reaches the encoder
// and gives an empty text, which stands for an absent value in several requests.
std::string B64(const Bytes &bytes)
{
    char *text = nullptr;
    // Four characters for each started group of three bytes, plus the terminator: 5 bytes give (5
    // + 2) / 3 = 2 groups, so 8 characters and 9 bytes of room.
    std::vector<char> out((bytes.size() + 2) / 3 * 4 + 1);
    if (bytes.empty())
        return "";
    KvBase64Encode(bytes.data(), uint32_t(bytes.size()), out.data(), uint32_t(out.size()));
    (void)text;
    return out.data();
}
Bytes UnB64(const std::string &text)
{
    // Room for three bytes from each four characters, cut afterwards to the count the decoder
    // returns. "AA==" reserves 4 / 4 * 3 + 1 = 4 bytes and ends as one byte; the extra byte keeps
    // the buffer non-empty for an empty text.
    Bytes out(text.size() / 4 * 3 + 1);
    uint32_t n = KvBase64Decode(text.c_str(), uint32_t(text.size()), out.data());
    out.resize(n);
    return out;
}
Bytes ToBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }
// Takes the first part by value, so appending leaves the caller's bytes unchanged and calls can be
// nested to join three parts.
Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The result text of a direct control call.
std::string Expect(KvResult status, const std::string &payload = "")
{
    // A status is eight upper-case hex digits. Success adds "---" and the payload even if that is
    // empty, so KV_OK alone gives "00000000---"; any other status stands without the dashes and
    // its payload is ignored.
    char text[16];
    snprintf(text, sizeof(text), "%08X", status);
    return status == KV_OK ? std::string(text) + "---" + payload : std::string(text);
}

// The items after the "00000000---" of a successful result, split at "||".
std::vector<std::string> Items(const std::string &result)
{
    // A result that is not a success gives an empty list, so the callers' checks on the number of
    // items also catch a refusal.
    std::vector<std::string> out;
    if (result.compare(0, 11, "00000000---") != 0)
        return out;
    std::string rest = result.substr(11);
    size_t at = 0;
    // Empty items are kept, since their places carry meaning: "K||" gives "K" and an empty item,
    // three separators give four items, and an empty payload gives one empty item.
    for (;;) {
        size_t sep = rest.find("||", at);
        out.push_back(rest.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
        if (sep == std::string::npos)
            break;
        at = sep + 2;
    }
    return out;
}

// Puts a list of the control API into the form the service answers with, items joined by "||", so
// that a direct call and a JSON answer can be compared as one text.
std::string JoinList(const char *list, uint32_t len)
{
    std::string out;
    for (const std::string &item : ctrltest::SplitList(list, len))
        out += (out.empty() ? "" : "||") + item;
    return out;
}

// DER of a PEM file of the test key folder: the public key (RSAPublicKey) of
// a private key, or a certificate.
Bytes KeyFolderPublicKey(const char *file)
{
    // A file that cannot be opened or parsed leaves the key null, which skips the encoding and
    // returns empty bytes. The caller has to check for that, or a missing test file would look
    // like a refused request.
    FILE *f = fopen((std::string(CTRL_TEST_KEYS_DIR) + "/" + file).c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    unsigned char *der = nullptr;
    // With a null output pointer OpenSSL allocates the DER itself, hence the OPENSSL_free below.
    // An error gives a length of 0 or less, which the next step turns into an empty range.
    const int len = key ? i2d_PublicKey(key, &der) : 0;
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
}
Bytes KeyFolderCertificate(const char *file)
{
    // Follows the same path as the public key reader: any failure ends in empty bytes, and the
    // free calls accept the null pointers that are left then.
    FILE *f = fopen((std::string(CTRL_TEST_KEYS_DIR) + "/" + file).c_str(), "r");
    X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    unsigned char *der = nullptr;
    const int len = cert ? i2d_X509(cert, &der) : 0;
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// Adds to the token fixture what the remote exchanges need: a blocked token of the newer
// generation, the test server's keys and the three requests that lead to a signed unblock. The
// token's server key is the public half of server_, as the kvGetOperationAndSn answer confirms, so
// signatures made with it are the ones the card accepts.
class CtrlMethod : public ctrltest::CtrlTokenTest {
protected:
    static void TearDownTestSuite()
    {
        // The service started the API once more, for the life of the process;
        // its start is matched here so that the token library is let go.
        KvCtrlRelease(nullptr, 0);
        ctrltest::CtrlTokenTest::TearDownTestSuite();
    }

    // A type-2 token of the newer generation whose user PIN is blocked.
    std::string AddBlockedNewerToken()
    {
        // The generation is set in the callback passed to AddType2, while the PIN counter needs
        // the id that AddType2 returns. "left=0" out of a maximum of 5 is what makes the user PIN
        // blocked; callers get only the serial, which is what the requests name the token by.
        const std::string sn = Serial("N2");
        const uint32_t id = AddType2(sn, [this](uint32_t dev) { Card(dev, "set generation=newer"); });
        Card(id, std::string("pin app=") + ctrltest::kType2App + " who=user max=5 left=0");
        return sn;
    }
    // The server's signature (Base64) for the token's encrypted unblock text,
    // both through JSON; the message the text carried, opened by OpenSSL with
    // the server's key, goes to *message.
    std::string SignedUnblock(const std::string &sn, Bytes *message = nullptr)
    {
        // Each request feeds the next: the server's challenge goes into the token's encrypted
        // text, and that text into the signature. EXPECT does not stop the helper, so at(0) is
        // used, which throws on an empty list and ends the test there instead of reading past it.
        std::vector<std::string> challenge = Items(Ask(Json({{"Type", "kvGenSrvUnblockInfo"}})).Result());
        EXPECT_EQ(1u, challenge.size());
        std::vector<std::string> enc = Items(
            Ask(Json({{"Type", "kvGetEncUnblockInfo"}, {"KeySn", sn}, {"SrvUnblockInfo", challenge.at(0)}}))
                .Result());
        EXPECT_EQ(1u, enc.size());
        if (message != nullptr)
            *message = server_.Decrypt(UnB64(enc.at(0)));
        // The signing method receives the encrypted text together with the server's private key,
        // so it can open the text itself; the signature covers the opened message, as the callers
        // verify with OpenSSL.
        std::vector<std::string> sig = Items(Ask(Json({{"Type", "kvAuthInfoSignature"},
                                                       {"AuthBase64Info", enc.at(0)},
                                                       {"PriKey", B64(server_.Private())}}))
                                                 .Result());
        EXPECT_EQ(1u, sig.size());
        return sig.empty() ? std::string() : sig[0];
    }

    // The server key opens the unblock text and signs; the countersigning key is needed solely for
    // replacing a server key, which takes two signatures.
    const Sm2Key server_{"unblock_server_sm2.pem"};
    const Sm2Key countersign_{"unblock_countersign_sm2.pem"};
};

// The table fixes when a TabID comes back. A known method echoes it, even when an argument is
// missing, and leaves the member out if the request had none. A request refused before a method is
// found, and kvNativeHostQuit, answer with an empty TabID. An unknown method name is still echoed
// in Type.
TEST_F(CtrlMethod, AnswersCarryTypeTabIdAndResult)
{
    using Members = std::map<std::string, std::string>;
    // Long enough to show that an echoed TabID is neither cut nor refused for its length.
    const std::string tab5000(5000, 't');
    const struct {
        std::string request;
        Members answer;
    } cases[] = {
        {R"({"Type":"kvKeyEnum","TabID":"7"})",
         {{"StringResult", "00000000---"}, {"TabID", "7"}, {"Type", "kvKeyEnum"}}},
        {R"({"Type":"kvKeyEnum"})", {{"StringResult", "00000000---"}, {"Type", "kvKeyEnum"}}},
        {R"({"Type":"kvNativeHostQuit","TabID":"4"})",
         {{"StringResult", "00000001"}, {"TabID", ""}, {"Type", "kvNativeHostQuit"}}},
        {R"({"Type":"KvKeyEnum","TabID":"4"})",
         {{"StringResult", "E0600008"}, {"TabID", ""}, {"Type", "KvKeyEnum"}}},
        {"not json", {{"StringResult", "E0600007"}, {"TabID", ""}, {"Type", ""}}},
        // JSON's reader takes a trailing comma; the service's own does not.
        {R"({"Type":"kvKeyNew","KeySn":"A1",})", {{"StringResult", "E0600007"}, {"TabID", ""}, {"Type", ""}}},
        {R"({"TabID":"4"})", {{"StringResult", "E0600007"}, {"TabID", ""}}},
        {std::string(R"({"Type":"kvKeyNew","KeySn":"A1"})") + '\0' + "trailing",
         {{"StringResult", "00000000---A1"}, {"Type", "kvKeyNew"}}},
        {std::string(R"({"Type":"kvKeyNew",)") + '\0' + R"("KeySn":"A1"})",
         {{"StringResult", "E0600007"}, {"TabID", ""}, {"Type", ""}}},
        {R"({"Type":"kvLongDataTrans","TabID":"2","InputMsg":"a \"quoted\" text"})",
         {{"StringResult", "00000000---a \"quoted\" text"}, {"TabID", "2"}, {"Type", "kvLongDataTrans"}}},
        {R"({"Type":"kvKeyNew","KeySn":"SN-1"})",
         {{"StringResult", "00000000---SN-1"}, {"Type", "kvKeyNew"}}},
        {R"({"Type":"kvKeyNew","TabID":"1"})",
         {{"StringResult", "E0600007"}, {"TabID", "1"}, {"Type", "kvKeyNew"}}},
        {R"({"Type":"kvKeySelectCertByDlg","TabID":"1"})",
         {{"StringResult", "E060800B"}, {"TabID", "1"}, {"Type", "kvKeySelectCertByDlg"}}},
        {Json({{"Type", "kvKeyEnum"}, {"TabID", tab5000}}),
         {{"StringResult", "00000000---"}, {"TabID", tab5000}, {"Type", "kvKeyEnum"}}},
    };
    for (const auto &c : cases) {
        Reply reply = Ask(c.request);
        EXPECT_EQ(0u, reply.failed) << c.request.substr(0, 80);
        // Compares the complete member map, so an additional member fails a case just as a missing
        // or a different one does.
        EXPECT_EQ(c.answer, reply.members) << c.request.substr(0, 80);
    }
}

TEST_F(CtrlMethod, HostileRequestsGetCompleteAnswers)
{
    // A reader that calls itself for each bracket would go 100000 levels deep here. The text is
    // used alone and as the value of an unused member, and both must end in the ordinary refusal
    // E0600007.
    const std::string nested(100000, '[');
    const std::string foreignCert = B64(KeyFolderCertificate("test_ca.crt"));
    const struct {
        std::string request;
        std::string result;
    } cases[] = {
        {"[1,2,3]", "E0600007"},
        {R"({"Type":5})", "E0600007"},
        {R"({"Type":{"a":"b"}})", "E0600007"},
        {R"({"Type":null})", "E0600007"},
        {R"({"Type":["kvKeyEnum"]})", "E0600007"},
        {R"({"Type":"kvKeyNew","KeySn":{"a":"b"}})", "E0600007"},
        {R"({"Type":"kvKeyNew","KeySn":7})", "E0600007"},
        {R"({"Type":"kvKeySign","HashAlg":"0x80000006","InputMsg":["YWJj"]})", "E0600007"},
        {nested, "E0600007"},
        {R"({"Type":"kvKeyEnum","x":)" + nested, "E0600007"},
        {"{\"Type\":\"kvLongDataTrans\",\"InputMsg\":\"\xff\xfe\xc3(\"}", ""},
        {"{\"Type\":\"kv\xc3\"}", "E0600008"},
        {"", "E0600007"},
        {R"({"Type":"kvKeyImportCert","SignCert":"AAAA","EncPriKey":"AAA"})", "E0600003"},
        {R"({"Type":"kvKeyReadCert","CertDn":"CN=x","CertUsage":"1","Extra":{"deep":[1,2]}})", "E0600008"},
        // A null optional member is a missing one: the certificate alone, whose key is on no token.
        {R"({"Type":"kvKeyImportCert","SignCert":")" + foreignCert + R"(","EncPriKey":null})", "E0600008"},
    };
    for (const auto &c : cases) {
        Reply reply = Ask(c.request);
        EXPECT_EQ(0u, reply.failed) << c.request.substr(0, 60);
        // An empty expected result marks the echo of bytes that are not valid UTF-8. There the
        // test asks for success and for an answer Ask() can parse, and leaves open how the bytes
        // are written.
        if (!c.result.empty()) {
            EXPECT_EQ(c.result, reply.Result()) << c.request.substr(0, 60);
        } else {
            EXPECT_EQ(0u, reply.Result().find("00000000---")) << c.request.substr(0, 60);
        }
    }
    // A TabID that is not a text is no TabID.
    Reply reply = Ask(R"({"Type":"kvKeyEnum","TabID":7})");
    EXPECT_EQ(0u, reply.members.count("TabID"));
    // An answer nobody fetched is dropped by the next request.
    uint32_t size = 0;
    EXPECT_EQ(0u, KvStdDataStreamIn(R"({"Type":"kvKeyNew","KeySn":"lost"})", 0, &size));
    // Its answer has to be the one for "kept": the size and the text must belong to the latest
    // request, not to the unfetched one before it.
    reply = Ask(R"({"Type":"kvKeyNew","KeySn":"kept"})");
    EXPECT_EQ("00000000---kept", reply.Result());
}

TEST_F(CtrlMethod, ArgumentChecksNeedNoTokenCommand)
{
    // The token is present so that its command log can prove the refusals below happen before
    // anything is sent to it.
    const std::string serial = Serial("T2");
    const uint32_t id = AddType2(serial);
    // A request info around an RSA-2048 key made with openssl, and a
    // certificate whose key is on no token.
    const Bytes rsaKey = KeyFolderPublicKey("pool_rsa2048.pem");
    // An empty key would make the request info, and with it the signature length cases, fail for
    // an unrelated reason.
    ASSERT_FALSE(rsaKey.empty());
    uint8_t info[2048];
    // In and out: the room of the buffer before the call, the bytes used after it. The RSA-2048
    // modulus takes 2048 / 8 = 256 bytes, so signatures of 0, 3, 255 and 257 bytes must all be
    // refused for this request.
    uint32_t infoLen = sizeof(info);
    ASSERT_EQ(KV_OK, KvCtrlConstructCertRequestInfo(1, "CN=Mallory,O=Org", rsaKey.data(),
                                                    uint32_t(rsaKey.size()), nullptr, 0, info, &infoLen));
    const std::string reqInfo = B64(Bytes(info, info + infoLen));
    const std::string foreignCert = B64(KeyFolderCertificate("test_ca.crt"));
    ASSERT_FALSE(foreignCert.empty());
    // A missing member outweighs a bad one: kvConstructP10 with the broken Base64 "YWJ" and no
    // HashAlg gives E0600007, while kvKeySign with the same text and its required members gives
    // E0600003.
    const struct {
        std::string request;
        std::string result;
    } cases[] = {
        // A missing member ends the reading; a bad Base64 member is refused.
        {Json({{"Type", "kvKeyVerifyPin"}, {"KeySn", serial}, {"Pin", "x"}}), "E0600007"},
        {Json({{"Type", "kvKeyChangePin"}, {"KeySn", serial}, {"PinType", "1"}, {"Pin", "x"}}), "E0600007"},
        {Json({{"Type", "kvKeySign"}, {"HashAlg", "0x80000006"}, {"InputMsg", "YWJ"}}), "E0600003"},
        {Json({{"Type", "kvConstructP10"}, {"CertReqInfo", "YWJ"}, {"Signature", "AA=="}}), "E0600007"},
        {Json({{"Type", "kvConstructCertReqInfo"},
               {"CertType", "0"},
               {"CertDn", "CN=a"},
               {"PubKeySign", "AA=="}}),
         "E0600007"},
        {Json({{"Type", "kvKeyFileRead"},
               {"KeySn", serial},
               {"FileName", "f"},
               {"FileDataSize", "20481"},
               {"FileOffset", "0"},
               {"DataEncode", "1"}}),
         "E0600007"},
        {Json({{"Type", "kvKeyFileWrite"},
               {"KeySn", serial},
               {"FileName", "f"},
               {"FileOffset", "0"},
               {"DataEncode", "1"},
               {"FileData", "A"}}),
         "E0600003"},
        {Json({{"Type", "kvIssueCert"}, {"P10", "!!!!"}}), "E0600003"},
        {Json({{"Type", "kvRemoteOperation"}, {"KeySn", serial}, {"Signature", "AAA"}}), "E0600003"},
        {Json({{"Type", "kvKeyGenKeyPair"}, {"KeySn", serial}, {"CertType", "2"}}), "E0600007"},
        {Json({{"Type", "kvReadFile"}, {"FileName", ""}}), "E0600007"},
        // Old and new PIN equal: refused by the operation before the token.
        {Json({{"Type", "kvKeyChangePin"},
               {"KeySn", serial},
               {"PinType", "1"},
               {"Pin", "x"},
               {"NewPin", "x"}}),
         "E0600003"},
        // A signature shorter or longer than the request's key (256 bytes), or none.
        {Json({{"Type", "kvConstructP10"},
               {"CertReqInfo", reqInfo},
               {"Signature", "AAAA"},
               {"HashAlg", "0x80000003"}}),
         "E0600007"},
        {Json({{"Type", "kvConstructP10"},
               {"CertReqInfo", reqInfo},
               {"Signature", B64(Bytes(255, 0x5A))},
               {"HashAlg", "0x80000003"}}),
         "E0600007"},
        {Json({{"Type", "kvConstructP10"},
               {"CertReqInfo", reqInfo},
               {"Signature", B64(Bytes(257, 0x5A))},
               {"HashAlg", "0x80000003"}}),
         "E0600007"},
        {Json({{"Type", "kvConstructP10"},
               {"CertReqInfo", reqInfo},
               {"Signature", ""},
               {"HashAlg", "0x80000003"}}),
         "E0600007"},
        // An optional member present with another type than a text is refused,
        // not taken as missing; a null one is missing.
        {R"({"Type":"kvKeySign","CertDn":5,"HashAlg":"0x80000006","InputMsg":"YWJj"})", "E0600007"},
        {R"({"Type":"kvKeySign","CertDn":true,"HashAlg":"0x80000006","InputMsg":"YWJj"})", "E0600007"},
        {R"({"Type":"kvKeySign","CertDn":["CN=a"],"HashAlg":"0x80000006","InputMsg":"YWJj"})", "E0600007"},
        {R"({"Type":"kvKeySign","CertDn":{"CN":"a"},"HashAlg":"0x80000006","InputMsg":"YWJj"})", "E0600007"},
        {R"({"Type":"kvKeyImportCert","SignCert":")" + foreignCert + R"(","EncPriKey":7})", "E0600007"},
        {R"({"Type":"kvKeyImportCert","SignCert":")" + foreignCert + R"(","EncSymmKey":false})", "E0600007"},
        {R"({"Type":"kvKeyImportCert","SignCert":")" + foreignCert + R"(","EncCert":{}})", "E0600007"},
    };
    for (const auto &c : cases) {
        // Clears what adding the token or the previous case logged, so the check for an empty log
        // speaks of this request alone.
        ClearCommands(id);
        EXPECT_EQ(c.result, Ask(c.request).Result()) << c.request;
        EXPECT_TRUE(Commands(id).empty()) << c.request << ": no token command";
    }
}

// Every method of the table against the direct control call on the same token.
TEST_F(CtrlMethod, EveryMethodAnswersAsTheControlCall)
{
    const std::string sn = Serial("T2");
    const uint32_t id = AddType2(sn);
    std::set<std::string> covered;
    // Sends one request and records its method as covered. The name is taken from the first pair,
    // so "Type" has to stand first in each list; the answer must name the same method.
    auto Call = [&](const std::vector<std::pair<std::string, std::string>> &members) {
        covered.insert(members[0].second);
        Reply reply = Ask(Json(members));
        EXPECT_EQ(0u, reply.failed);
        EXPECT_EQ(members[0].second, reply.members["Type"]);
        return reply.Result();
    };

    // Tokens and PINs.
    EXPECT_EQ(Expect(KV_OK, sn), Call({{"Type", "kvKeyEnum"}}));
    uint32_t max = 0, left = 0, def = 0;
    // Read before the wrong PIN further down, because the expected status there is worked out from
    // the tries left at this point.
    ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(sn.c_str(), 1, &max, &left, &def));
    EXPECT_EQ(Expect(KV_OK, std::to_string(def)),
              Call({{"Type", "kvKeyCheckDefaultPin"}, {"KeySn", sn}, {"PinType", "1"}}));
    EXPECT_EQ(Expect(KV_OK, std::to_string(left)),
              Call({{"Type", "kvKeyGetPinRetry"}, {"KeySn", sn}, {"PinType", "1"}}));
    EXPECT_EQ(Expect(KV_OK, std::to_string(max)),
              Call({{"Type", "kvKeyGetPinMaxRetry"}, {"KeySn", sn}, {"PinType", "1"}}));
    // "1a" converts to 0xFFFFFFFF, which the operation refuses as it would directly.
    EXPECT_EQ(Expect(KvCtrlGetPinInfo(sn.c_str(), 0xFFFFFFFFu, &max, &left, &def)),
              Call({{"Type", "kvKeyGetPinMaxRetry"}, {"KeySn", sn}, {"PinType", "1a"}}));
    EXPECT_EQ(Expect(KV_OK), Call({{"Type", "kvKeyChangePin"},
                                   {"KeySn", sn},
                                   {"PinType", "1"},
                                   {"Pin", kUserPin},
                                   {"NewPin", "Other987"}}));
    // Undoes the change to "Other987" with the administrator PIN, so the user PIN checks that
    // follow can use the fixture's PIN again.
    EXPECT_EQ(Expect(KV_OK),
              Call({{"Type", "kvKeyUnblockPin"}, {"KeySn", sn}, {"SoPin", kSoPin}, {"NewPin", kUserPin}}));
    EXPECT_EQ(Expect(KV_OK),
              Call({{"Type", "kvKeyVerifyPin"}, {"KeySn", sn}, {"PinType", "1"}, {"Pin", kUserPin}}));
    // The last digit is the number of tries after this failure: with 5 left before, index 4 gives
    // "E06163C4". The mask keeps the index inside the sixteen digits.
    EXPECT_EQ("E06163C" + std::string(1, "0123456789ABCDEF"[(left - 1) & 15]),
              Call({{"Type", "kvKeyVerifyPin"}, {"KeySn", sn}, {"PinType", "1"}, {"Pin", "Wrong000"}}))
        << "the card's status with the tries left";
    // A right PIN follows the wrong one, so the key steps below do not start from a failed
    // verification.
    EXPECT_EQ(Expect(KV_OK),
              Call({{"Type", "kvKeyVerifyPin"}, {"KeySn", sn}, {"PinType", "1"}, {"Pin", kUserPin}}));

    // Key pair, request, signature, authority, import.
    std::string result =
        Call({{"Type", "kvKeyGenKeyPair"}, {"KeySn", sn}, {"CertType", "2"}, {"KeyLimit", "1"}});
    ASSERT_EQ(0u, result.find("00000000---")) << result;
    EXPECT_EQ("||", result.substr(result.size() - 2)) << "a single type ends in the separator";
    std::vector<std::string> keys = Items(result);
    // The separator at the end makes two items, of which the second, the place of a wrapping key,
    // is empty for type 2.
    ASSERT_EQ(2u, keys.size());
    const Bytes signKey = UnB64(keys[0]);
    // An uncompressed curve point: the byte 04, then 32 bytes each for x and y, so 1 + 64 = 65.
    // The size is asserted first because the next line reads the first byte.
    ASSERT_EQ(65u, signKey.size());
    EXPECT_EQ(0x04, signKey[0]);
    // Contains the serial, so the lookups by DN further down lead to the certificate of this
    // token.
    const std::string dn = "CN=Service " + sn + ",O=Org";
    uint8_t info[4096];
    uint32_t infoLen = sizeof(info);
    ASSERT_EQ(KV_OK,
              KvCtrlConstructCertRequestInfo(2, dn.c_str(), signKey.data(), 65, nullptr, 0, info, &infoLen));
    // Both calls get the same DN and key, and the empty "PubKeyWrap" stands for the null pointer
    // and length 0 of the direct call, so the encodings must be identical.
    EXPECT_EQ(Expect(KV_OK, B64(Bytes(info, info + infoLen))), Call({{"Type", "kvConstructCertReqInfo"},
                                                                     {"CertType", "2"},
                                                                     {"CertDn", dn},
                                                                     {"PubKeySign", keys[0]},
                                                                     {"PubKeyWrap", ""}}));
    // Without "CertDn" the key generated last signs.
    result = Call(
        {{"Type", "kvKeySign"}, {"HashAlg", "0x80000006"}, {"InputMsg", B64(Bytes(info, info + infoLen))}});
    std::vector<std::string> sig = Items(result);
    ASSERT_EQ(1u, sig.size()) << result;
    // An SM2 signature contains a fresh random number, so signing twice gives different bytes. The
    // test therefore signs once and gives this same signature to the direct call and to the JSON
    // one.
    const Bytes signature = UnB64(sig[0]);
    EXPECT_EQ(64u, signature.size());
    uint8_t p10[8192];
    uint32_t p10Len = sizeof(p10);
    ASSERT_EQ(KV_OK, KvCtrlConstructP10(info, infoLen, signature.data(), 64, kHashSm3, p10, &p10Len));
    EXPECT_EQ(Expect(KV_OK, B64(Bytes(p10, p10 + p10Len))),
              Call({{"Type", "kvConstructP10"},
                    {"CertReqInfo", B64(Bytes(info, info + infoLen))},
                    {"Signature", sig[0]},
                    {"HashAlg", "0x80000006"}}));
    result = Call({{"Type", "kvIssueCert"}, {"P10", B64(Bytes(p10, p10 + p10Len))}});
    std::vector<std::string> issued = Items(result);
    // The places are fixed whether filled or not. A request with a signing key alone fills the
    // first, the certificate that is imported and read back below.
    ASSERT_EQ(4u, issued.size()) << "always three separators: " << result;
    EXPECT_FALSE(issued[0].empty());
    EXPECT_TRUE(issued[1].empty() && issued[2].empty() && issued[3].empty());
    EXPECT_EQ(Expect(KV_OK), Call({{"Type", "kvKeyImportCert"}, {"SignCert", issued[0]}}));

    // Certificates.
    char list[10240];
    uint32_t listLen = sizeof(list);
    ASSERT_EQ(KV_OK, KvCtrlListCert(list, &listLen));
    EXPECT_EQ(Expect(KV_OK, JoinList(list, listLen)), Call({{"Type", "kvKeyEnumCert"}}));
    // Equality alone would also hold for two empty lists; this shows that the imported certificate
    // is really listed.
    EXPECT_NE(std::string::npos, JoinList(list, listLen).find("CN=Service"));
    EXPECT_EQ(Expect(KV_OK, sn), Call({{"Type", "kvKeyGetSnByCert"}, {"CertDn", dn}}));
    EXPECT_EQ(Expect(KV_OK, issued[0]),
              Call({{"Type", "kvKeyReadCert"}, {"CertDn", dn}, {"CertUsage", "7"}}));
    EXPECT_EQ(Expect(KV_OK, issued[0]), Call({{"Type", "kvKeyReadCert"}, {"CertDn", dn}, {"CertUsage", ""}}));
    uint8_t cert[4096];
    uint32_t certLen = sizeof(cert);
    // Compares the first eight characters, the status, and leaves out any payload, since Expect()
    // is given none for the direct call.
    EXPECT_EQ(Expect(KvCtrlReadCert(dn.c_str(), 0, cert, &certLen)).substr(0, 8),
              Call({{"Type", "kvKeyReadCert"}, {"CertDn", dn}, {"CertUsage", "0"}}).substr(0, 8));
    EXPECT_EQ("E060800B", Call({{"Type", "kvKeySelectCertByDlg"}}));
    const std::string msg = B64(ToBytes("signed text"));
    // With "CertDn" present the key is chosen by the imported certificate, unlike the request
    // signature above, which relied on the key generated last.
    result = Call({{"Type", "kvKeySign"}, {"CertDn", dn}, {"HashAlg", "0x80000006"}, {"InputMsg", msg}});
    sig = Items(result);
    ASSERT_EQ(1u, sig.size()) << result;
    EXPECT_EQ(Expect(KV_OK), Call({{"Type", "kvVerifySignature"},
                                   {"CertDn", dn},
                                   {"CertData", ""},
                                   {"InputMsg", msg},
                                   {"Signature", sig[0]},
                                   {"HashAlg", "0x80000006"}}));
    // Certificate data given in the request takes the place of the DN lookup: the DN here belongs
    // to no certificate of the test, and the signature still verifies.
    EXPECT_EQ(Expect(KV_OK), Call({{"Type", "kvVerifySignature"},
                                   {"CertDn", "CN=unused"},
                                   {"CertData", issued[0]},
                                   {"InputMsg", msg},
                                   {"Signature", sig[0]},
                                   {"HashAlg", "0x80000006"}}));
    EXPECT_EQ("E0600006", Call({{"Type", "kvVerifySignature"},
                                {"CertDn", dn},
                                {"CertData", ""},
                                {"InputMsg", B64(ToBytes("other text"))},
                                {"Signature", sig[0]},
                                {"HashAlg", "0x80000006"}}));

    // Token files.
    const std::string name = "svcfile";
    EXPECT_EQ(Expect(KV_OK), Call({{"Type", "kvKeyFileCreate"},
                                   {"KeySn", sn},
                                   {"FileName", name},
                                   {"Pin", kSoPin},
                                   {"FileSize", "16"}}));
    // Five bytes with a zero in the middle, sent as Base64 (DataEncode 1). The plain text write
    // that follows starts at offset 5, so the file then holds a, b, 0, c, d, x, y, z: eight of its
    // sixteen bytes.
    EXPECT_EQ(Expect(KV_OK), Call({{"Type", "kvKeyFileWrite"},
                                   {"KeySn", sn},
                                   {"FileName", name},
                                   {"FileOffset", "0"},
                                   {"DataEncode", "1"},
                                   {"FileData", B64(Bytes{'a', 'b', 0, 'c', 'd'})}}));
    EXPECT_EQ(Expect(KV_OK), Call({{"Type", "kvKeyFileWrite"},
                                   {"KeySn", sn},
                                   {"FileName", name},
                                   {"FileOffset", "5"},
                                   {"DataEncode", "0"},
                                   {"FileData", "xyz"}}));
    EXPECT_EQ(Expect(KV_OK, B64(Bytes{'a', 'b', 0, 'c', 'd', 'x', 'y', 'z'})),
              Call({{"Type", "kvKeyFileRead"},
                    {"KeySn", sn},
                    {"FileName", name},
                    {"FileDataSize", "8"},
                    {"FileOffset", "0"},
                    {"DataEncode", "1"}}));
    // Eight bytes are asked for as plain text, but the text ends at the zero byte at offset 2,
    // which leaves "ab".
    EXPECT_EQ(Expect(KV_OK, "ab"), Call({{"Type", "kvKeyFileRead"},
                                         {"KeySn", sn},
                                         {"FileName", name},
                                         {"FileDataSize", "8"},
                                         {"FileOffset", "0"},
                                         {"DataEncode", "0"}}));
    // Offsets 4 to 7 hold d, x, y and z, a range that starts after the zero byte and so comes back
    // in full.
    EXPECT_EQ(Expect(KV_OK, "dxyz"), Call({{"Type", "kvKeyFileRead"},
                                           {"KeySn", sn},
                                           {"FileName", name},
                                           {"FileDataSize", "4"},
                                           {"FileOffset", "4"},
                                           {"DataEncode", "2"}}));
    // The earlier list call left its result length here, so the room has to be set again before
    // the buffer is reused.
    listLen = sizeof(list);
    ASSERT_EQ(KV_OK, KvCtrlFileList(sn.c_str(), list, &listLen));
    EXPECT_EQ(Expect(KV_OK, JoinList(list, listLen)), Call({{"Type", "kvKeyFileList"}, {"KeySn", sn}}));
    EXPECT_NE(std::string::npos, JoinList(list, listLen).find(name));
    EXPECT_EQ(Expect(KV_OK), Call({{"Type", "kvKeyFileDelete"}, {"KeySn", sn}, {"FileName", name}}));
    // The file is already gone, so the direct call and the JSON one meet the same state and must
    // report the same status, whichever of them runs first.
    EXPECT_EQ(Expect(KvCtrlFileDelete(sn.c_str(), name.c_str())),
              Call({{"Type", "kvKeyFileDelete"}, {"KeySn", sn}, {"FileName", name}}));

    // Remote unblock and server key on this token of the older generation,
    // each through JSON on inputs where it succeeds; the texts are checked
    // with OpenSSL and the test server keys (a newer token's exchanges run in
    // their own test below).
    const Sm2Key server("unblock_server_sm2.pem"), countersign("unblock_countersign_sm2.pem");
    char text[2048];
    uint32_t textLen = sizeof(text);
    ASSERT_EQ(KV_OK, KvCtrlGetOperationAndSn(text, &textLen));
    EXPECT_EQ(Expect(KV_OK, std::string(text)), Call({{"Type", "kvGetOperationAndSn"}}));
    result = Call({{"Type", "kvGenSrvUnblockInfo"}});
    std::vector<std::string> challenge = Items(result);
    ASSERT_EQ(1u, challenge.size()) << result;
    EXPECT_EQ(16u, UnB64(challenge[0]).size());
    result = Call({{"Type", "kvGetEncUnblockInfo"}, {"KeySn", sn}, {"SrvUnblockInfo", challenge[0]}});
    std::vector<std::string> enc = Items(result);
    ASSERT_EQ(1u, enc.size()) << result;
    const Bytes message = server.Decrypt(UnB64(enc[0]));
    // On this older token the opened text begins with one zero byte and the serial. The size is
    // asserted before the comparison, which would otherwise build a range past the end of a short
    // message.
    const Bytes head = Cat({0x00}, ToBytes(sn));
    ASSERT_GT(message.size(), head.size()) << "the text opens with the server's key";
    EXPECT_EQ(head, Bytes(message.begin(), message.begin() + long(head.size())));
    result = Call(
        {{"Type", "kvAuthInfoSignature"}, {"AuthBase64Info", enc[0]}, {"PriKey", B64(server.Private())}});
    std::vector<std::string> authSig = Items(result);
    ASSERT_EQ(1u, authSig.size()) << result;
    EXPECT_TRUE(server.Verifies(message, UnB64(authSig[0])));
    EXPECT_EQ("E0600007", Call({{"Type", "kvAuthInfoSignature"},
                                {"AuthBase64Info", enc[0]},
                                {"PriKey", B64(Bytes(31, 0x11))}}));
    result = Call({{"Type", "kvGetDevRandInfo"}});
    std::vector<std::string> devRand = Items(result);
    ASSERT_EQ(1u, devRand.size()) << result;
    EXPECT_EQ(16u, UnB64(devRand[0]).size());
    const Sm2Key next;
    const Bytes version{0, 0, 0, 2};
    // The last member packs three keys without separators, so their order matters: the new public
    // key, the current server's private key, then the countersigning private key.
    result =
        Call({{"Type", "kvGetSrvChangePubKeyInfo"},
              {"DevRandInfo", devRand[0]},
              {"SrvPubKeyVersion", B64(version)},
              {"PubKeyPrivateKey", B64(Cat(Cat(next.PublicXy(), server.Private()), countersign.Private()))}});
    std::vector<std::string> change = Items(result);
    ASSERT_EQ(1u, change.size()) << result;
    const Bytes record = UnB64(change[0]);
    // The record is 68 bytes followed by two signatures of 64 bytes: 68 + 64 + 64 = 196. The
    // ranges cut below rely on this size.
    ASSERT_EQ(196u, record.size());
    const Bytes data = Cat(Cat(UnB64(devRand[0]), version), next.PublicXy());
    const Bytes firstSig(record.begin() + 68, record.begin() + 132),
        secondSig(record.begin() + 132, record.end());
    EXPECT_TRUE(server.Verifies(data, firstSig));
    // The countersignature covers the signed data and the first signature together, so it can be
    // made only after that one. The device's random bytes are part of the data but come from their
    // own answer, not from the record.
    EXPECT_TRUE(countersign.Verifies(Cat(data, firstSig), secondSig));
    // The older token holds no server key to replace: its card status.
    EXPECT_EQ("E0616A86", Call({{"Type", "kvClientChangePubKey"}, {"ChangePubKeyInfo", change[0]}}));
    EXPECT_EQ(0xE0616A86u, KvCtrlClientChangePubKey(change[0].c_str(), uint32_t(change[0].size())));
    // Echoes and the rest.
    EXPECT_EQ(Expect(KV_OK, "any text"), Call({{"Type", "kvLongDataTrans"}, {"InputMsg", "any text"}}));
    EXPECT_EQ(Expect(KV_OK, "K1"), Call({{"Type", "kvKeyNew"}, {"KeySn", "K1"}}));
    EXPECT_EQ("00000001", Call({{"Type", "kvNativeHostQuit"}}));
    EXPECT_EQ("E0600007", Call({{"Type", "kvReadFile"}, {"FileName", "/etc/passwd"}}));
    // Formatting a type-2 token asks for the administrator PIN; no script cancels it.
    EXPECT_EQ("E0603007", Call({{"Type", "kvKeyInit"}, {"KeySn", sn}}));
    // A set counts a method once however often it was called. A method added to the table needs a
    // call in this test and a new number here.
    EXPECT_EQ(35u, covered.size()) << "every method of the table but the remote operation (below)";
    (void)id;
}

// Both exchanges of a token of the newer generation through JSON alone: the
// unblock with the server's signature and the dialog's new PIN, then the
// replacement of the server key the token holds.
TEST_F(CtrlMethod, RemoteUnblockAndKeyChangeOfANewerToken)
{
    const std::string sn = AddBlockedNewerToken();
    std::vector<std::string> operation = Items(Ask(Json({{"Type", "kvGetOperationAndSn"}})).Result());
    // Asserted before items 2, 3 and 4 are read: the generation flag, the version of the server
    // key and the key itself. "AQ==" is the single byte 01.
    ASSERT_EQ(5u, operation.size());
    EXPECT_EQ("AQ==", operation[2]) << "the flag of a newer token";
    EXPECT_EQ(B64(server_.PublicXy()), operation[4]) << "the key the token holds";

    Bytes message;
    const std::string signature = SignedUnblock(sn, &message);
    ASSERT_EQ(sn.size() + 12, message.size()) << "the serial, 00 00 00 00 and the challenge";
    EXPECT_TRUE(server_.Verifies(message, UnB64(signature))) << "the signature verifies with OpenSSL";
    // The answer has to be scripted before the request, because the request itself opens the
    // dialog and waits for the new PIN.
    Script(dlg::Answer(2, UI_STATUS_DONE).Pin(kPinOffset, "Json4567"));
    EXPECT_EQ("00000000---",
              Ask(Json({{"Type", "kvRemoteOperation"}, {"KeySn", sn}, {"Signature", signature}})).Result());
    EXPECT_EQ(1u, Dialogs(2, 1).size()) << "one new-PIN request";
    // Proves through the direct API that the token took the PIN typed in the dialog, not just that
    // the service reported success.
    EXPECT_EQ(KV_OK, KvCtrlVerifyPin(sn.c_str(), KV_CTRL_PIN_USER, "Json4567"));

    std::vector<std::string> devRand = Items(Ask(Json({{"Type", "kvGetDevRandInfo"}})).Result());
    ASSERT_EQ(1u, devRand.size());
    const Sm2Key next;
    const Bytes version{0, 0, 0, 2};
    std::vector<std::string> change =
        Items(Ask(Json({{"Type", "kvGetSrvChangePubKeyInfo"},
                        {"DevRandInfo", devRand[0]},
                        {"SrvPubKeyVersion", B64(version)},
                        {"PubKeyPrivateKey",
                         B64(Cat(Cat(next.PublicXy(), server_.Private()), countersign_.Private()))}}))
                  .Result());
    ASSERT_EQ(1u, change.size());
    // The record of 196 bytes makes 66 started groups of three, so 66 * 4 = 264 characters of
    // Base64.
    EXPECT_EQ(264u, change[0].size());
    EXPECT_EQ("00000000---",
              Ask(Json({{"Type", "kvClientChangePubKey"}, {"ChangePubKeyInfo", change[0]}})).Result());
    // Asked again after the change, since the version and the key in the answer must now be the
    // ones just sent to the token.
    operation = Items(Ask(Json({{"Type", "kvGetOperationAndSn"}})).Result());
    ASSERT_EQ(5u, operation.size());
    EXPECT_EQ(B64(version), operation[3]);
    EXPECT_EQ(B64(next.PublicXy()), operation[4]) << "the new key";
}

TEST_F(CtrlMethod, RemoteOperationAsksForTheNewPin)
{
    const std::string sn = AddBlockedNewerToken();
    Bytes signature = UnB64(SignedUnblock(sn));
    ASSERT_EQ(64u, signature.size());
    // One bit is flipped after decoding, so the signature keeps its 64 bytes and its valid Base64.
    // It passes the checks of form and is refused by the card itself.
    signature[10] ^= 0x01;
    // The new PIN comes from the dialog; the card refuses the altered signature.
    Script(dlg::Answer(2, UI_STATUS_DONE).Pin(kPinOffset, "Fresh123"));
    EXPECT_EQ(
        "E0616982",
        Ask(Json({{"Type", "kvRemoteOperation"}, {"KeySn", sn}, {"Signature", B64(signature)}})).Result());
    EXPECT_EQ(1u, Dialogs(2, 1).size()) << "one new-PIN request";
    uint32_t max = 0, left = 0, def = 0;
    ASSERT_EQ(KV_OK, KvCtrlGetPinInfo(sn.c_str(), KV_CTRL_PIN_USER, &max, &left, &def));
    // A refused signature must not lift the block, even though a new PIN had already been entered
    // in the dialog.
    EXPECT_EQ(0u, left) << "still blocked";
}

TEST_F(CtrlMethod, DoubleKeyPairsCarryTheWrappingKey)
{
    const std::string sn = Serial("T2");
    AddType2(sn);
    ASSERT_EQ(KV_OK, KvCtrlVerifyPin(sn.c_str(), KV_CTRL_PIN_USER, kUserPin));
    Reply reply =
        Ask(Json({{"Type", "kvKeyGenKeyPair"}, {"KeySn", sn}, {"CertType", "5"}, {"KeyLimit", "1"}}));
    std::vector<std::string> keys = Items(reply.Result());
    ASSERT_EQ(2u, keys.size()) << reply.Result();
    EXPECT_EQ(65u, UnB64(keys[0]).size());
    // For type 5 the second place is filled, and with the same point as the signing key; a type 2
    // answer leaves that place empty.
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ("E0600007",
              Ask(Json({{"Type", "kvKeyGenKeyPair"}, {"KeySn", sn}, {"CertType", "2"}, {"KeyLimit", "0"}}))
                  .Result());
}

TEST_F(CtrlMethod, ReadFileDropsByteOrderMarksAndStaysConfined)
{
    // The result is ignored because the folder may exist from an earlier run. The folder below it
    // carries the process id and must be new, which is why that call is asserted.
    mkdir(KV_CTRL_READ_FILE_DIRS, 0700);
    const std::string dir = std::string(KV_CTRL_READ_FILE_DIRS) + "/method-" + std::to_string(getpid());
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    // Returns the path, so a table row can create its file and name it at once. The whole table is
    // built before the first request, so each file exists by then.
    auto Write = [&](const std::string &name, const std::string &bytes) {
        const std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return path;
    };
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so the
    // service has to refuse it without blocking.
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
    // The link stands inside the permitted folder but leads out of it, to a device that never
    // reaches an end of file.
    ASSERT_EQ(0, symlink("/dev/zero", (dir + "/zero").c_str()));
    // Just a complete mark is dropped: EF BB followed by "x" comes back unchanged, and a file
    // holding nothing but a mark succeeds with an empty payload. The large file has 9 * 1048576 =
    // 9437184 bytes and is refused, not cut.
    const struct {
        std::string path;
        std::string result;
    } cases[] = {
        {Write("bom8", "\xEF\xBB\xBFhi"), Expect(KV_OK, B64(ToBytes("hi")))},
        {Write("bom16", "\xFE\xFFhi"), Expect(KV_OK, B64(ToBytes("hi")))},
        {Write("onlybom", "\xEF\xBB\xBF"), "00000000---"},
        {Write("plain", "\xEF\xBBx"), Expect(KV_OK, B64(ToBytes("\xEF\xBBx")))},
        {Write(".hidden", "secret"), "E0600007"},
        {dir + "/fifo", "E0600007"},
        {dir + "/zero", "E0600007"},
        {Write("big", std::string(9u << 20, 'b')), "E0600007"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, Ask(Json({{"Type", "kvReadFile"}, {"FileName", c.path}})).Result()) << c.path;
    // Removes the link and the pipe along with the files; rm deletes the link itself and does not
    // follow it. The parent folder stays.
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

} // namespace
