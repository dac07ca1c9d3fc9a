// The type-2 card behind a whole virtual token: HID type-2 transport through
// the stand-in library, the card file across a service restart.
#include "host_helpers.h"
#include "type2_host.h"
#include "usb_session.h"
#include "vtoken_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vt {
namespace {

class Type2ServiceTest : public VtokenTest {
protected:
    // Works only on an open handle with its interface claimed, as OpenInterface leaves it. A
    // failed send is recorded with EXPECT, so the collect still runs and the caller's own check on
    // the answer fails as well.
    Bytes Ask(libusb_device_handle *h, const Bytes &apdu)
    {
        EXPECT_EQ(Hid2Send(h, apdu), 0);
        return Hid2Collect(h);
    }
};

// The label is written in one session and read back in a second one after a restart. Nothing
// writes it again in between, so the second read can only be met from the card file.
TEST_F(Type2ServiceTest, CardAnswersOverHid2AndKeepsItsStateAcrossRestarts)
{
    std::string file = service_->Folder() + "/type2.card";
    Create("kind=hid2 card=type2 cardfile=" + file);
    {
        // The inner block closes the handle and the session before the service is stopped.
        UsbSession usb;
        OpenInterface open(usb.Only(), 0);
        ASSERT_TRUE(open.Ready());
        EXPECT_EQ(Ask(open.handle, Ext(0x02, Text("persisted label"))), SwOnly(0x9000));
        Bytes info = Ask(open.handle, {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
        // 290 bytes are 288 of data and the two status bytes. This has to be an ASSERT, because
        // the next lines index into the answer.
        ASSERT_EQ(info.size(), 290u);
        EXPECT_EQ(Bytes(info.end() - 2, info.end()), SwOnly(0x9000));
        // The label starts at offset 132 and is read as a C string, so the check also needs a zero
        // byte right after the text.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info[132])), "persisted label");
        EXPECT_EQ(Ask(open.handle, Tlv(0xD0, Text("serial"))), SwOnly(0x6982)) << "an S command sent plain";
        // The last command byte asks for 8 challenge bytes; with the status word the answer has
        // 10.
        EXPECT_EQ(Ask(open.handle, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08}).size(), 10u);
    }
    service_->Stop();
    ASSERT_TRUE(service_->Start());
    // The token is created anew after the restart; the same cardfile path is what ties it to the
    // earlier card.
    Create("kind=hid2 card=type2 cardfile=" + file);
    UsbSession usb;
    OpenInterface open(usb.Only(), 0);
    ASSERT_TRUE(open.Ready());
    Bytes info = Ask(open.handle, {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(info.size(), 290u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info[132])), "persisted label");
}

// The first session builds up both kinds of state: an application, container, key pair,
// certificate and file that must last, and a login, session key and challenge that must not. After
// the restart each is probed with a command whose answer differs if it was kept.
TEST_F(Type2ServiceTest, ObjectsPinsAndCountersSurviveARestartAndLoginsAndSessionKeysDoNot)
{
    std::string file = service_->Folder() + "/objects.card";
    std::string card = "card id=" + std::to_string(Create("kind=hid2 card=type2 cardfile=" + file));
    // Commands marked S go plain here: the secure channel is not what this test is about.
    Ok(card + " op=set plain_s=1");
    // Declared outside the block because the checks after the restart compare against these
    // values.
    uint16_t app = 0;
    Bytes ids, pub;
    {
        UsbSession usb;
        OpenInterface open(usb.Only(), 0);
        ASSERT_TRUE(open.Ready());
        Bytes ok = SwOnly(0x9000);
        ASSERT_EQ(Ask(open.handle, Ext(0x20, Type2Bench::Description("APP", "admin123", "user1234"))), ok);
        Bytes opened = Ask(open.handle, Ext(0x26, Text("APP")));
        ASSERT_EQ(opened.size(), 12u);
        // The answer is 10 bytes of data and the status word; the application's number is its last
        // two data bytes, high byte first, so 00 01 gives 1.
        app = static_cast<uint16_t>(opened[8] << 8 | opened[9]);
        // Answers a fresh challenge with the PIN as key; who is 1 for the user and 0 for the SO.
        // The block is 08 00, the 8 challenge bytes, 80 and five zeros, 16 bytes in all, so one
        // SM4-ECB step covers it. The length byte 0x12 is 18: two for the application and 16 of
        // cipher text.
        auto verify = [&](const std::string &pin, uint8_t who = 1) {
            Bytes ch = Ask(open.handle, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08});
            Bytes block = Cat({0x08, 0x00}, Bytes(ch.begin(), ch.begin() + 8));
            block.push_back(0x80);
            block.resize(16, 0);
            return Ask(open.handle,
                       Cat({0x80, 0x18, 0x00, who, 0x00, 0x00, 0x12},
                           Cat(U16(app), host::Cipher("SM4-ECB", host::K(pin), {}, block, true))));
        };
        EXPECT_EQ(verify("user1234"), ok);
        Bytes cnt = Ask(open.handle, Ext(0x40, Cat(U16(app), Text("keys"))));
        ASSERT_EQ(cnt.size(), 4u);
        // The application's number followed by the container's, the four bytes with which the key,
        // certificate and agreement commands name their container.
        ids = Cat(U16(app), Bytes(cnt.begin(), cnt.begin() + 2));
        pub = Ask(open.handle, Ext(0x70, Cat(ids, U32(256))));
        ASSERT_EQ(pub.size(), 66u);
        // Drops the status word, so the bare 64 key bytes can be compared after the restart.
        pub.resize(64);
        ASSERT_EQ(Ask(open.handle, Ext(0x4C, Cat(ids, Cat({1}, Cat(U32(4), Text("cert")))))), ok);
        // The name field has a fixed 32 bytes, 4 of text and 28 of zeros. Size 8 and the two 0xFF
        // values after it come back unchanged in the 0x36 answer below. P2 carries just the low
        // byte of the application's number.
        ASSERT_EQ(Ask(open.handle,
                      Ext(0x80, 0x30, 0, static_cast<uint8_t>(app),
                          Cat(Cat(Text("file"), Bytes(28, 0)), Cat(U32(8), Cat(U32(0xFF), U32(0xFF)))))),
                  ok);
        Bytes key = Ask(open.handle, Tlv(0xF7, Cat(Cat(ids, U32(0x401)), Cat(U16(16), Bytes(16, 1)))));
        // The key gets handle 1, which the 0xC4 command asks for again after the restart.
        ASSERT_EQ(key, Cat(U16(1), ok));
        // The low digit of 63C5 is the tries left, so one of six is spent; the same 6 and 5 open
        // the counter answer after the restart.
        EXPECT_EQ(verify("wrong", 0), SwOnly(0x63C5)) << "the SO PIN: the user stays logged in";
        Ask(open.handle, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08}); // a challenge left behind
    }
    Ok(card + " op=finger app=APP who=user index=2 alias=kept left=3");
    service_->Stop();
    struct stat st = {};
    // Looked at while the service is stopped, so this is the file as the service left it.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the card file holds keys: owner only";
    ASSERT_TRUE(service_->Start());
    Create("kind=hid2 card=type2 cardfile=" + file);
    UsbSession usb;
    OpenInterface open(usb.Only(), 0);
    ASSERT_TRUE(open.Ready());
    Bytes ok = SwOnly(0x9000);
    EXPECT_EQ(Ask(open.handle, Ext(0x80, 0x14, 0, 0, U16(app))), Cat({6, 5, 1}, ok)) << "the counter stays";
    EXPECT_EQ(Ask(open.handle, Ext(0x80, 0x88, 0, 0, ids)), Cat(Cat(U32(256), pub), ok));
    EXPECT_EQ(Ask(open.handle, Ext(0x80, 0x4E, 1, 0, ids)), Cat(Cat(U32(4), Text("cert")), ok));
    EXPECT_EQ(Ask(open.handle, Ext(0x80, 0x36, 0, static_cast<uint8_t>(app), Text("file"))),
              Cat(Cat(U32(8), Cat(U32(0xFF), U32(0xFF))), ok));
    EXPECT_EQ(Ask(open.handle, Ext(0x80, 0x57, 0x01, 0x00, Cat(U16(app), {1, 0}))), Cat({0, 5, 0, 3, 0}, ok))
        << "fingers and their tries stay";
    EXPECT_EQ(Ask(open.handle, Ext(0x40, Cat(U16(app), Text("more")))), SwOnly(0x6982)) << "login lost";
    EXPECT_EQ(Ask(open.handle, Ext(0xC4, Cat(ids, U16(1)))), SwOnly(0x6A88)) << "session key lost";
    // No challenge is fetched first, so the cryptogram's content does not matter: 6984 is wanted,
    // where a 63Cx answer would mean that a left-over challenge had been used to judge it.
    EXPECT_EQ(Ask(open.handle, Cat({0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 0x12}, Cat(U16(app), Bytes(16)))),
              SwOnly(0x6984))
        << "challenge lost";
}

// The value of key=... among the lines of a control answer.
std::string Field(const std::vector<std::string> &lines, const std::string &key)
{
    // The key must stand at the start of the line and be followed by the equals sign, so asking
    // for left does not match a longer key that begins with it. The first match wins.
    for (const auto &line : lines)
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    // A marker instead of an empty string, so a failed comparison names the key that was not
    // there.
    return "(" + key + " missing)";
}

// Objects are seeded by control operations, then some are changed by card commands, and both are
// read back after the restart through each of the two routes. The agreement is the
// counter-example: its handle must be unknown afterwards.
TEST_F(Type2ServiceTest, SeededObjectsAndAChangedPinSurviveARestartAndAgreementsDoNot)
{
    std::string file = service_->Folder() + "/seeded.card";
    std::string card = "card id=" + std::to_string(Create("kind=hid2 card=type2 cardfile=" + file));
    std::string keys = Type2Card::DefaultServerKeyFile();
    // Keeps the directory with its slash, so /a/b/server.pem becomes /a/b/. Without a slash rfind
    // gives npos, npos + 1 wraps to 0 and the names stay relative.
    keys.resize(keys.rfind('/') + 1);
    Ok(card + " op=set plain_s=1");
    Ok(card + " op=rsa-pool on=1");
    Ok(card + " op=app name=APP so=so-pin user=old-pin tries=4");
    Ok(card + " op=key app=APP container=keys half=1 pem=" + keys + "vendor_sm2.pem");
    Ok(card + " op=key app=APP container=keys half=2 pem=" + keys + "pool_rsa1024.pem");
    Ok(card + " op=cert app=APP container=keys half=2 der=30030201FF");
    Ok(card + " op=file app=APP name=data size=8 read=0x10 write=0x10");
    Ok(card + " op=store app=APP container=keys kind=6 size=4 rights=0xFF,0x10,0xFF");
    std::string publicXy = Field(Ok(card + " op=container-info app=APP container=keys"), "public1");
    // Relies on the first application and its first container both getting number 1.
    Bytes ids = Cat(U16(1), U16(1)), ok = SwOnly(0x9000);
    Bytes handle;
    {
        UsbSession usb;
        OpenInterface open(usb.Only(), 0);
        ASSERT_TRUE(open.Ready());
        auto challenge = [&] {
            Bytes ch = Ask(open.handle, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08});
            return Bytes(ch.begin(), ch.begin() + 8);
        };
        Bytes block = Cat(Cat({0x08, 0x00}, challenge()), {0x80, 0, 0, 0, 0, 0});
        ASSERT_EQ(
            Ask(open.handle, Cat({0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 0x12},
                                 Cat(U16(1), host::Cipher("SM4-ECB", host::K("old-pin"), {}, block, true)))),
            ok);
        // The user PIN changed by its cryptogram, a file and a store written by their commands.
        Bytes c = host::Cipher("SM4-ECB", host::K("old-pin"), {}, host::PinBlock("new-pin"), true);
        // The length byte counts two bytes of application number, the cryptogram and four more for
        // the MAC appended below; a 16-byte cryptogram gives 22. It must be set now, because the
        // MAC covers this header.
        Bytes change =
            Cat({0x84, 0x16, 0x00, 0x01, 0x00, 0x00, static_cast<uint8_t>(c.size() + 6)}, Cat(U16(1), c));
        // The MAC is keyed with the old PIN, which is still the valid one, and takes a challenge
        // fetched just before the command goes out.
        ASSERT_EQ(Ask(open.handle, Cat(change, host::Mac(host::K("old-pin"), challenge(), change))), ok);
        // Application 1, offset 2, a name of 4 bytes, then 3 bytes of data. In the 8-byte file
        // this leaves 0000A1A2A3000000, the value read back below.
        ASSERT_EQ(Ask(open.handle, Ext(0x80, 0x3A, 0, 0,
                                       Cat(Cat(Cat(U16(1), U16(2)), Cat(U16(4), Text("data"))),
                                           Cat(U16(3), {0xA1, 0xA2, 0xA3})))),
                  ok);
        // Two bytes written to the four-byte store of kind 6, which later reads B1B20000.
        ASSERT_EQ(Ask(open.handle, Tlv(0xE8, Cat(ids, Cat({6}, Cat(U32(2), {0xB1, 0xB2}))))), ok);
        // An agreement started by this token: its context is volatile.
        Bytes start = Ask(open.handle, Ext(0x82, Cat(ids, Cat(U32(0x401), Cat(U32(1), Text("A"))))));
        ASSERT_EQ(start.size(), 4u + 64 + 4 + 2);
        // The handle is the four bytes after the 4-byte length field and the 64-byte key, just
        // before the status word.
        handle.assign(start.begin() + 68, start.begin() + 72);
    }
    service_->Stop();
    ASSERT_TRUE(service_->Start());
    card = "card id=" + std::to_string(Create("kind=hid2 card=type2 cardfile=" + file));

    // What the control operations read back after the restart.
    auto pin = Ok(card + " op=pin-info app=APP who=user");
    EXPECT_EQ(Field(pin, "left"), "4");
    EXPECT_EQ(Field(pin, "default"), "0");
    EXPECT_EQ(Field(pin, "verified"), "0");
    EXPECT_EQ(Field(Ok(card + " op=file-info app=APP name=data"), "data"), "0000A1A2A3000000");
    EXPECT_EQ(Field(Ok(card + " op=store-info app=APP container=keys kind=6"), "data"), "B1B20000");
    auto cnt = Ok(card + " op=container-info app=APP container=keys");
    EXPECT_EQ(Field(cnt, "public1"), publicXy);
    EXPECT_EQ(Field(cnt, "half2"), "rsa");
    EXPECT_EQ(Field(cnt, "cert2"), "30030201FF");
    auto status = Ok(card + " op=status");
    // Field matches only at the start of a line, so this looks for the switch anywhere in the
    // status lines.
    EXPECT_TRUE(std::any_of(status.begin(), status.end(), [](const std::string &l) {
        return l.find("rsa_pool=1") != std::string::npos;
    })) << "the key pool switch stays with the card";

    // And what the card's commands answer.
    UsbSession usb;
    OpenInterface open(usb.Only(), 0);
    ASSERT_TRUE(open.Ready());
    auto verify = [&](const std::string &text) {
        Bytes ch = Ask(open.handle, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08});
        Bytes block = Cat(Cat({0x08, 0x00}, Bytes(ch.begin(), ch.begin() + 8)), {0x80, 0, 0, 0, 0, 0});
        return Ask(open.handle, Cat({0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 0x12},
                                    Cat(U16(1), host::Cipher("SM4-ECB", host::K(text), {}, block, true))));
    };
    // The application was made with four tries, so the first wrong PIN leaves three, and the old
    // PIN now counts as wrong.
    EXPECT_EQ(verify("old-pin"), SwOnly(0x63C3));
    EXPECT_EQ(verify("new-pin"), ok) << "the changed PIN stays";
    // The control answer gives the key as hex text, so it is turned into bytes before the
    // comparison.
    EXPECT_EQ(Ask(open.handle, Ext(0x80, 0x88, 1, 0, ids)), Cat(Cat(U32(256),
                                                                    [&] {
                                                                        Bytes xy;
                                                                        FromHex(publicXy, xy);
                                                                        return xy;
                                                                    }()),
                                                                ok));
    // The handle comes from before the restart. 6A88 says that it is not found, the same answer
    // the lost session key gives above.
    EXPECT_EQ(Ask(open.handle, Ext(0x86, Cat(Cat(ids, handle),
                                             Cat(Cat(U32(256), Bytes(64, 1)),
                                                 Cat(Cat(U32(256), Bytes(64, 1)), Cat(U32(1), Text("B"))))))),
              SwOnly(0x6A88))
        << "the agreement context is gone";
}

} // namespace
} // namespace vt
