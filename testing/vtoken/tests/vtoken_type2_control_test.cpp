// Type-2 card: the control operations that seed and read the card for the
// driver tests, checked against what the card's own commands then answer; the
// RSA key pool; the unblock server key the product is built with.
#include "type2_host_keys.h"

#include "kv_build_settings.h"

#include <gtest/gtest.h>
#include <map>
#include <openssl/pem.h>

namespace vt {
namespace {

// Searching backwards from position 0 can only match at the very start, so this is a prefix test.
bool IsError(const std::string &answer) { return answer.rfind("error:", 0) == 0; }

// The key=value lines of an answer.
std::map<std::string, std::string> Fields(const std::string &answer)
{
    std::map<std::string, std::string> out;
    // Parsing starts at the first line break, which skips the leading "ok". From
    // "ok\nmax=5\nleft=4" come max and left; a bare "ok" gives an empty map. Each line is split at
    // its first '=', so a value may contain more of them.
    size_t at = answer.find('\n');
    while (at != std::string::npos) {
        size_t end = answer.find('\n', at + 1);
        std::string line = answer.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
        at = end;
    }
    return out;
}

std::string KeyFile(const std::string &name)
{
    std::string dir = Type2Card::DefaultServerKeyFile();
    // The test keys lie next to the default server key. If that path has no slash, npos + 1 wraps
    // to 0 and the name is used alone.
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

// Gives null when the file cannot be opened or holds no readable private key, so callers check the
// key before using it.
EVP_PKEY *ReadKey(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    return key;
}

// Every test starts from one application, id 1, with five tries per PIN. That is the U16(1) in the
// raw commands and the 5 in the counter checks. The constructor uses EXPECT because ASSERT returns
// from the function, which a constructor does not allow.
struct SeededBench : Type2Bench {
    SeededBench()
    {
        EXPECT_EQ(
            card.Control("app", {{"name", "APP"}, {"so", "so-pin"}, {"user", "user-pin"}, {"tries", "5"}}),
            "ok\nid=1");
    }
    std::string Do(const std::string &op, const ControlArgs &args) { return card.Control(op, args); }
    // For operations that must succeed: a refusal is reported with its operation and text, and the
    // fields missing from it then read as empty strings. Do hands back the raw answer instead, for
    // tests that expect an exact text or an error.
    std::map<std::string, std::string> Read(const std::string &op, const ControlArgs &args)
    {
        std::string answer = card.Control(op, args);
        EXPECT_EQ(answer.substr(0, 2), "ok") << op << ": " << answer;
        return Fields(answer);
    }
};

TEST(Type2Control, PinsCountersAndTheBlockedStateAreSeededAndReadBack)
{
    SeededBench b;
    // Each call asks the card again, so the checks see the state at that moment and not an earlier
    // copy.
    auto pin = [&](const char *who) { return b.Read("pin-info", {{"app", "APP"}, {"who", who}}); };
    EXPECT_EQ(pin("user")["max"], "5");
    EXPECT_EQ(pin("user")["default"], "1");
    // The second argument picks the PIN: 1 is the user, 0 the SO, the same numbers as P2 in the
    // 8014 commands below.
    EXPECT_EQ(b.Verify(1, 1, "user-pin"), 0x9000);
    EXPECT_EQ(pin("user")["verified"], "1");
    EXPECT_EQ(pin("so")["verified"], "0");

    // A PIN set by text replaces the one the application was made with.
    EXPECT_EQ(b.Do("pin", {{"app", "APP"}, {"who", "user"}, {"pin", "seeded"}}), "ok");
    EXPECT_EQ(pin("user")["default"], "0");
    // The old PIN now counts as a wrong try: five less one leaves 4, hence 63C4.
    EXPECT_EQ(b.Verify(1, 1, "user-pin"), 0x63C4);
    EXPECT_EQ(b.Verify(1, 1, "seeded"), 0x9000);
    EXPECT_EQ(b.Do("pin", {{"app", "APP"}, {"who", "user"}, {"default", "1"}}), "ok");
    // The three bytes are the maximum, the tries left and the default flag. The 5 in the middle
    // shows that the wrong try above no longer counts.
    EXPECT_EQ(b.P(Ext(0x80, 0x14, 0, 1, U16(1))).data, (Bytes{5, 5, 1})) << "the default flag as seeded";

    // Blocked, then unblocked: the card answers 6983 in between and the full count after.
    EXPECT_EQ(b.Do("pin", {{"app", "APP"}, {"who", "so"}, {"blocked", "1"}}), "ok");
    EXPECT_EQ(pin("so")["blocked"], "1");
    EXPECT_EQ(b.Verify(1, 0, "so-pin"), 0x6983);
    EXPECT_EQ(b.Do("pin", {{"app", "APP"}, {"who", "so"}, {"blocked", "0"}}), "ok");
    EXPECT_EQ(pin("so")["left"], "5");
    // Maximum and count are set apart from each other, so the next blocked=0 can be told from a
    // refill: a refill would give 3, not 2.
    EXPECT_EQ(b.Do("pin", {{"app", "APP"}, {"who", "so"}, {"left", "2"}, {"max", "3"}}), "ok");
    EXPECT_EQ(b.P(Ext(0x80, 0x14, 0, 0, U16(1))).data, (Bytes{3, 2, 1}));
    EXPECT_EQ(b.Do("pin", {{"app", "APP"}, {"who", "so"}, {"blocked", "0"}}), "ok");
    EXPECT_EQ(pin("so")["left"], "2") << "a PIN that is not blocked keeps its count";

    // The device PIN and the device key's counter.
    EXPECT_EQ(b.Do("pin", {{"who", "device"}, {"left", "1"}}), "ok");
    // Behind tag E3 and length 3 come the maximum 10, the one try just seeded, and the default
    // flag.
    EXPECT_EQ(b.S(Tlv(0xE3, U32(0))).data, (Bytes{0xE3, 0x03, 10, 1, 1}));
    EXPECT_EQ(b.Do("pin", {{"who", "device-key"}, {"blocked", "1"}}), "ok");
    EXPECT_EQ(b.Read("pin-info", {{"who", "device-key"}})["left"], "0");
    // The sixteen zero bytes are no valid response, yet the answer is 6983: the blocked state
    // decides, not the value.
    EXPECT_EQ(b.S(Ext(0x80, 0x10, 0, 0, Bytes(16))).sw, 0x6983) << "device authentication blocked";
    EXPECT_EQ(b.Do("pin", {{"who", "device-key"}, {"max", "4"}, {"left", "4"}}), "ok");
    Bytes block = b.Challenge();
    // SM4 works on 16-byte blocks, so the challenge is filled up with zeros before it is encrypted
    // under the device key. The card accepts the result only if it builds the same block.
    block.resize(16, 0);
    Bytes value = host::Cipher("SM4-ECB", b.card.deviceKey, {}, block, true);
    EXPECT_EQ(b.S(Ext(0x80, 0x10, 0, 0, value)).sw, 0x9000);
    EXPECT_EQ(b.Read("pin-info", {{"who", "device-key"}})["verified"], "1");
    EXPECT_EQ(b.Read("pin-info", {{"who", "device-key"}})["max"], "4");
}

TEST(Type2Control, ObjectsSeededByControlAreWhatTheCommandsSee)
{
    SeededBench b;
    // Containers, a test key and a certificate.
    EXPECT_EQ(b.Do("container", {{"app", "APP"}, {"container", "first"}}), "ok\nid=1");
    EXPECT_EQ(b.Do("container", {{"app", "APP"}, {"container", "first"}}), "ok\nid=1") << "found, not made";
    // The card's own command finds the container by name and gives the id that the control
    // operation reported.
    EXPECT_EQ(b.P(Ext(0x42, Cat(U16(1), Text("first")))).data, U16(1));
    EXPECT_EQ(
        b.Do("key",
             {{"app", "APP"}, {"container", "first"}, {"half", "1"}, {"pem", KeyFile("vendor_sm2.pem")}}),
        "ok\nid=1");
    EXPECT_EQ(b.Do("cert", {{"app", "APP"}, {"container", "first"}, {"half", "1"}, {"der", "3082AABB"}}),
              "ok");
    // The answer carries a four-byte length before the certificate: 4, then 30 82 AA BB.
    EXPECT_EQ(b.P(Ext(0x80, 0x4E, 0, 0, Cat(U16(1), U16(1)))).data, Cat(U32(4), {0x30, 0x82, 0xAA, 0xBB}))
        << "P1 0 reads the key type 1 certificate";
    auto info = b.Read("container-info", {{"app", "APP"}, {"container", "first"}});
    EXPECT_EQ(info["half1"], "sm2");
    EXPECT_EQ(info["private1"], "1");
    EXPECT_EQ(info["half2"], "none");
    EXPECT_EQ(info["cert1"], "3082AABB");
    // The same PEM file is read here on the host side, so the public key reported by the card is
    // compared with one derived independently.
    host::Key vendor(ReadKey(KeyFile("vendor_sm2.pem")));
    ASSERT_NE(vendor.pkey, nullptr);
    EXPECT_EQ(info["public1"], ToHex(host::Sm2Xy(vendor.pkey)));
    EXPECT_EQ(b.Read("cert", {{"app", "APP"}, {"container", "first"}, {"half", "1"}})["der"], "3082AABB");

    // A file with read rights 0x11: the card refuses it before login and shows the seeded bytes after.
    EXPECT_EQ(b.Do("file", {{"app", "APP"},
                            {"name", "f"},
                            {"size", "16"},
                            {"read", "0x11"},
                            {"offset", "2"},
                            {"data", "CAFE"}}),
              "ok");
    // Application 1, two zero fields, the name length 1 and the name. With both fields zero the
    // whole file comes back, all 16 bytes.
    Bytes read = Ext(0x80, 0x38, 0, 0, Cat(Cat(U16(1), U16(0)), Cat(Cat(U16(0), U16(1)), Text("f"))));
    EXPECT_EQ(b.P(read).sw, 0x6982);
    EXPECT_EQ(b.Verify(1, 1, "user-pin"), 0x9000);
    // Data seeded at offset 2 leaves the bytes around it zero: 2 zeros, CA FE, 12 zeros.
    EXPECT_EQ(b.P(read).data, Cat(Cat(Bytes(2, 0), {0xCA, 0xFE}), Bytes(12, 0)));
    // Size, read rights, write rights. The write rights were not given, so they show the default
    // 0xFF; file g below shows it for both.
    EXPECT_EQ(b.P(Ext(0x80, 0x36, 0, 1, Text("f"))).data, Cat(Cat(U32(16), U32(0x11)), U32(0xFF)));
    // Writes 12 34 at offset 4, right behind the seeded CA FE. Reading four bytes from offset 2
    // must therefore give CAFE1234, half from the control operation and half from the card
    // command.
    Bytes write = Cat(Cat(U16(1), U16(4)), Cat(U16(1), Text("f")));
    EXPECT_EQ(b.P(Ext(0x80, 0x3A, 0, 0, Cat(write, Cat(U16(2), {0x12, 0x34})))).sw, 0x9000);
    auto file = b.Read("file-info", {{"app", "APP"}, {"name", "f"}, {"offset", "2"}, {"length", "4"}});
    EXPECT_EQ(file["data"], "CAFE1234") << "what the card wrote";
    EXPECT_EQ(file["size"], "16");
    // Rights are given in hex but reported in decimal: 0x11 reads back as 17. The store rights
    // below do the same.
    EXPECT_EQ(file["read"], "17");
    EXPECT_EQ(b.Do("file", {{"app", "APP"}, {"name", "g"}, {"data", "0102"}}), "ok") << "sized by its data";
    EXPECT_EQ(b.P(Ext(0x80, 0x36, 0, 1, Text("g"))).data, Cat(Cat(U32(2), U32(0xFF)), U32(0xFF)));

    // A key-object store.
    EXPECT_EQ(b.Do("store", {{"app", "APP"},
                             {"container", "first"},
                             {"kind", "4"},
                             {"size", "8"},
                             {"rights", "0xFF,0x10,0xFF"},
                             {"data", "AABBCC"}}),
              "ok");
    Bytes ids = Cat(U16(1), U16(1));
    // The three seeded bytes are filled up with zeros to the store's size of 8, which also stands
    // in front as the length.
    EXPECT_EQ(b.P(Tlv(0xE7, Cat(ids, Cat({4}, U32(0))))).data,
              Cat(U32(8), {0xAA, 0xBB, 0xCC, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b.P(Tlv(0xE8, Cat(ids, Cat({4}, Cat(U32(2), {0x01, 0x02}))))).sw, 0x9000);
    auto store = b.Read("store-info", {{"app", "APP"}, {"container", "first"}, {"kind", "4"}});
    // A write replaces the whole content: after 01 02 is written over AA BB CC, the third byte is
    // 00 and not CC.
    EXPECT_EQ(store["data"], "0102000000000000");
    EXPECT_EQ(store["rights"], "255,16,255");
    // Each store is listed as kind:size.
    EXPECT_EQ(b.Read("container-info", {{"app", "APP"}, {"container", "first"}})["stores"], "4:8");

    // The application and its fingers.
    auto app = b.Read("app-info", {{"name", "APP"}});
    EXPECT_EQ(app["files"], "f,g");
    EXPECT_EQ(app["containers"], "1:first");
    // The login made for the file read above still holds, which is why user_ok is 1.
    EXPECT_EQ(app["user_ok"], "1");
    EXPECT_EQ(
        b.Do("finger", {{"app", "APP"}, {"who", "user"}, {"index", "3"}, {"alias", "thumb"}, {"left", "2"}}),
        "ok");
    // This second call gives only the text; the finger and the count from the first call must
    // stay, as the checks below show.
    EXPECT_EQ(b.Do("finger", {{"app", "APP"}, {"who", "user"}, {"text", "right hand"}}), "ok");
    // The leading 18 counts what follows it: 1, the index 3 and the alias padded with zeros to 16
    // bytes.
    EXPECT_EQ(b.S(Ext(0x80, 0x57, 0x00, 0x81, Cat(U16(1), {1}))).data,
              Cat({18, 1, 3}, Cat(Text("thumb"), Bytes(11, 0))))
        << "the finger as the card lists it";
    auto fingers = b.Read("finger-info", {{"app", "APP"}, {"who", "user"}});
    // The text is padded to 17 bytes, one more than the alias: 10 characters and 7 zeros.
    EXPECT_EQ(fingers["text"], ToHex(Cat(Text("right hand"), Bytes(7, 0))));
    EXPECT_EQ(fingers["fingers"], "3:" + ToHex(Cat(Text("thumb"), Bytes(11, 0))));
    EXPECT_EQ(fingers["left"], "2");
    EXPECT_EQ(b.S(Ext(0x80, 0x57, 0x01, 0x00, Cat(U16(1), {1, 0}))).data, (Bytes{0, 5, 0, 2, 0}));
}

TEST(Type2Control, RefusedArgumentsLeaveTheCardAsItWas)
{
    // Each case is one refused call. The names "c" and "kept" refer to what the loop below creates
    // first. Several cases sit just past a limit: left 6 with a maximum of 5, or 4 bytes from
    // offset 1 of the four-byte file "kept". Others join a good argument to a bad one, such as
    // left 1 with a text of 17 characters, or a container "new" with an unreadable key file, so a
    // change made before the refusal would show. The last one misspells an argument name, which
    // must be refused and not ignored.
    struct Case {
        const char *op;
        ControlArgs args;
    } cases[] = {
        {"pin", {{"app", "APP"}, {"who", "nobody"}}},
        {"pin", {{"app", "NONE"}, {"who", "user"}}},
        {"pin", {{"app", "APP"}, {"who", "user"}, {"left", "1"}, {"blocked", "1"}}},
        {"pin", {{"who", "device-key"}, {"pin", "text"}}},
        {"pin", {{"app", "APP"}, {"who", "user"}, {"left", "6"}}},
        {"pin-info", {{"app", "APP"}}},
        {"container", {{"app", "APP"}, {"container", std::string(65, 'c')}}},
        {"container-info", {{"app", "APP"}, {"container", "missing"}}},
        {"cert", {{"app", "APP"}, {"container", "c"}, {"half", "3"}, {"der", "00"}}},
        {"cert", {{"app", "APP"}, {"container", "c"}, {"half", "1"}, {"der", "0G"}}},
        {"file", {{"app", "APP"}, {"name", "f"}, {"size", "2"}, {"data", "010203"}}},
        {"file", {{"app", "APP"}, {"name", std::string(33, 'f')}}},
        {"file", {{"app", "APP"}, {"name", "f"}, {"size", "0x200000"}}},
        {"file-info", {{"app", "APP"}, {"name", "kept"}, {"offset", "5"}}},
        {"file-info", {{"app", "APP"}, {"name", "kept"}, {"offset", "1"}, {"length", "4"}}},
        {"store", {{"app", "APP"}, {"container", "c"}, {"kind", "7"}}},
        {"store", {{"app", "APP"}, {"container", "c"}, {"kind", "1"}, {"rights", "1,2"}}},
        {"store", {{"app", "APP"}, {"container", "c"}, {"kind", "1"}, {"size", "1"}, {"data", "0102"}}},
        {"store-info", {{"app", "APP"}, {"container", "c"}, {"kind", "2"}}},
        {"finger-info", {{"app", "APP"}, {"who", "device"}}},
        {"finger", {{"app", "APP"}, {"who", "user"}, {"max", "3"}, {"index", "10"}}},
        {"finger", {{"app", "APP"}, {"who", "user"}, {"left", "1"}, {"text", std::string(17, 't')}}},
        {"app-info", {{"name", "NONE"}}},
        {"rsa-pool", {{"on", "yes"}}},
        {"key", {{"app", "APP"}, {"container", "new"}, {"half", "1"}, {"pem", "/nonexistent.pem"}}},
        {"unknown", {}},
        {"pin", {{"app", "APP"}, {"who", "user"}, {"lef", "0"}}},
    };
    for (const auto &c : cases) {
        // A new card for each case, so a change left behind by one cannot hide or cause a failure
        // in the next.
        SeededBench b;
        ASSERT_EQ(b.Do("container", {{"app", "APP"}, {"container", "c"}}), "ok\nid=1");
        ASSERT_EQ(b.Do("file", {{"app", "APP"}, {"name", "kept"}, {"data", "00112233"}}), "ok");
        // Taken after the seeding, so any difference later comes from the refused call. Comparing
        // the saved state covers everything that it holds, not just the object named in the case.
        Bytes before = b.card.SaveState();
        EXPECT_TRUE(IsError(b.Do(c.op, c.args))) << c.op;
        EXPECT_EQ(b.card.SaveState(), before) << c.op;
    }
}

TEST(Type2Control, RsaKeyPoolGivesTheTestKeysAndStaysInTheCardFile)
{
    host::Key pooled(ReadKey(KeyFile("pool_rsa1024.pem")));
    ASSERT_NE(pooled.pkey, nullptr);
    // A 1024-bit modulus is 128 bytes, the same length as the data the generate command returns.
    Bytes poolModulus = host::BnBytes(pooled.pkey, OSSL_PKEY_PARAM_RSA_N, 128);
    SeededBench b;
    // The user logs in before the container and the key are made.
    EXPECT_EQ(b.Verify(1, 1, "user-pin"), 0x9000);
    uint16_t cnt = b.NewContainer(1, "keys");
    // Application, container and key length in bits. The same command is sent again once the pool
    // is off, so the switch is the only thing that differs.
    Bytes generate = Ext(0x54, Cat(Cat(U16(1), U16(cnt)), U16(1024)));
    EXPECT_EQ(b.P(generate).data, poolModulus) << "the bench takes keys from the pool";
    EXPECT_NE(b.Do("status", {}).find("rsa_pool=1"), std::string::npos);

    Type2Card copy{Type2Card::Blank()};
    // The state is loaded into a separate card, so the switch seen there can only come from the
    // saved bytes.
    ASSERT_TRUE(copy.LoadState(b.card.SaveState()));
    EXPECT_TRUE(copy.settings.rsaPool) << "the switch is kept with the card";

    EXPECT_EQ(b.Do("rsa-pool", {{"on", "0"}}), "ok");
    CardReply fresh = b.P(generate);
    // An error answer without data would also differ from the pool modulus. Checking the SW and
    // the length first makes the inequality below mean a different key.
    ASSERT_EQ(fresh.sw, 0x9000);
    EXPECT_EQ(fresh.data.size(), 128u);
    EXPECT_NE(fresh.data, poolModulus) << "a key generated for real";
    // A card made directly starts with the pool off; the bench is what has it on.
    EXPECT_FALSE(Type2Card().settings.rsaPool) << "a card outside the fixtures generates";
}

TEST(Type2Control, DefaultServerKeyIsTheBuildSettingAndTheTestKeysPublicHalf)
{
    host::Key server(ReadKey(Type2Card::DefaultServerKeyFile()));
    ASSERT_NE(server.pkey, nullptr);
    // The public point is derived from the private key file and compared as hex text, so the
    // setting must use the same letter case as ToHex.
    EXPECT_EQ(ToHex(host::Sm2Xy(server.pkey)), std::string(KV_UNBLOCK_SERVER_SM2_XY))
        << "the build setting's default is the public half of the test server key";
    // Together with the check above this ties three things to one key: the test key file, the
    // build setting and the key a new card starts with. Changing one of them means changing the
    // others.
    EXPECT_EQ(ToHex(Type2Card().serverKey), std::string(KV_UNBLOCK_SERVER_SM2_XY));
}

} // namespace
} // namespace vt
