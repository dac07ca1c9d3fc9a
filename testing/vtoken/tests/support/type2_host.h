// The host side of type-2 card tests: commands built byte by byte from the
// command layouts and the host's cryptography written directly on OpenSSL,
// independent of the card's own helpers.
#pragma once

#include "model/type2_card.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>

namespace vt {

inline Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes U16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes U32(uint32_t v) { return Cat(U16(v >> 16), U16(v)); }
inline Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }
inline uint16_t SwOf(const CardReply &r) { return r.sw; }

// CLA INS P1 P2 00 Lh Ll data (data may be empty: a 7-byte command).
inline Bytes Ext(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data)
{
    return Cat(Cat({cla, ins, p1, p2, 0x00}, U16(static_cast<uint32_t>(data.size()))), data);
}
inline Bytes Ext(uint8_t ins, const Bytes &data) { return Ext(0x80, ins, 0, 0, data); }
// CLA INS P1 P2 Lc data.
inline Bytes Short(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data)
{
    return Cat({cla, ins, p1, p2, static_cast<uint8_t>(data.size())}, data);
}
// 80 33 with one TLV; the two-byte-length tags are E8, ED, EF and F7.
inline Bytes Tlv(uint8_t tag, const Bytes &value)
{
    bool wide = tag == 0xE8 || tag == 0xED || tag == 0xEF || tag == 0xF7;
    Bytes tlv = Cat({tag}, wide ? U16(static_cast<uint32_t>(value.size()))
                                : Bytes{static_cast<uint8_t>(value.size())});
    tlv = Cat(tlv, value);
    return tlv.size() <= 255 ? Short(0x80, 0x33, 0, 0, tlv) : Ext(0x80, 0x33, 0, 0, tlv);
}

namespace host {

inline Bytes Cipher(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt,
                    bool pad = false)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    bool ok = c && ctx &&
              EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt, nullptr) &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    EXPECT_TRUE(ok) << name;
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return out;
}

inline Bytes Sha1(const Bytes &in)
{
    Bytes out(20);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

// K(PIN): the first 16 bytes of SHA-1 of the PIN text.
inline Bytes K(const std::string &pin)
{
    Bytes d = Sha1(Text(pin));
    d.resize(16);
    return d;
}

// MAC of the PIN commands: SM4-CBC from challenge || 0, always padded with 80 00..., first 4 bytes of the
// last block.
inline Bytes Mac(const Bytes &key, const Bytes &challenge, Bytes data)
{
    Bytes iv(challenge.begin(), challenge.begin() + 8);
    iv.resize(16, 0);
    data.push_back(0x80);
    while (data.size() % 16)
        data.push_back(0);
    Bytes c = Cipher("SM4-CBC", key, iv, data, true);
    return Bytes(c.end() - 16, c.end() - 12);
}

// The PIN block of the change and unblock commands.
inline Bytes PinBlock(const std::string &pin)
{
    Bytes b{static_cast<uint8_t>(pin.size()), static_cast<uint8_t>(pin.size() >> 8)};
    b = Cat(b, Text(pin));
    b.push_back(0x80);
    while (b.size() % 16)
        b.push_back(0);
    return b;
}

} // namespace host

// A card on the bench, with the host steps most tests share. RSA key pairs
// come from the test key pool; a test that needs real generation turns it off.
struct Type2Bench {
    Type2Card card;
    Type2Bench() { card.settings.rsaPool = true; }

    CardReply S(const Bytes &apdu) { return card.ProcessWrapped(apdu); }
    CardReply P(const Bytes &apdu) { return card.Process(apdu); }
    Bytes Challenge()
    {
        CardReply r = P({0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08});
        EXPECT_EQ(r.sw, 0x9000);
        return r.data;
    }
    // The 80-byte application description.
    static Bytes Description(const std::string &name, const std::string &so, const std::string &user,
                             uint32_t tries = 6, uint32_t rights = 0xFF)
    {
        Bytes d = Text(name);
        d.resize(32, 0);
        Bytes s = Text(so), u = Text(user);
        s.resize(16, 0);
        u.resize(16, 0);
        d = Cat(Cat(Cat(Cat(d, s), U32(tries)), Cat(u, U32(tries))), U32(rights));
        return Cat(d, {0x01, 0x02, 0x00, 0x03});
    }
    uint16_t NewApp(const std::string &name = "APP", const std::string &so = "admin123",
                    const std::string &user = "user1234", uint32_t tries = 6, uint32_t rights = 0xFF)
    {
        EXPECT_EQ(S(Ext(0x20, Description(name, so, user, tries, rights))).sw, 0x9000);
        CardReply open = P(Ext(0x26, Text(name)));
        EXPECT_EQ(open.sw, 0x9000);
        return open.data.size() >= 10 ? static_cast<uint16_t>(open.data[8] << 8 | open.data[9]) : 0;
    }
    Bytes VerifyCommand(uint16_t app, uint8_t who, const std::string &pin)
    {
        Bytes block = Cat({0x08, 0x00}, Challenge());
        block.push_back(0x80);
        block.resize(16, 0);
        return Cat({0x80, 0x18, 0x00, who, 0x00, 0x00, 0x12},
                   Cat(U16(app), host::Cipher("SM4-ECB", host::K(pin), {}, block, true)));
    }
    uint16_t Verify(uint16_t app, uint8_t who, const std::string &pin)
    {
        return S(VerifyCommand(app, who, pin)).sw;
    }
    Bytes ChangeCommand(uint16_t app, uint8_t who, const std::string &old, const std::string &fresh)
    {
        Bytes c = host::Cipher("SM4-ECB", host::K(old), {}, host::PinBlock(fresh), true);
        Bytes cmd =
            Cat(Cat({0x84, 0x16, 0x00, who, 0x00, 0x00, static_cast<uint8_t>(c.size() + 6)}, U16(app)), c);
        return Cat(cmd, host::Mac(host::K(old), Challenge(), cmd));
    }
    Bytes UnblockCommand(uint16_t app, const std::string &so, const std::string &fresh)
    {
        Bytes c = host::Cipher("SM4-ECB", host::K(so), {}, host::PinBlock(fresh), true);
        Bytes cmd =
            Cat(Cat({0x84, 0x1A, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(c.size() + 6)}, U16(app)), c);
        return Cat(cmd, host::Mac(host::K(so), Challenge(), cmd));
    }
    uint16_t NewContainer(uint16_t app, const std::string &name)
    {
        CardReply r = P(Ext(0x40, Cat(U16(app), Text(name))));
        EXPECT_EQ(r.sw, 0x9000);
        return r.data.size() == 2 ? static_cast<uint16_t>(r.data[0] << 8 | r.data[1]) : 0;
    }
};

} // namespace vt
