// The fixture of the application-level client tests: a connected token with
// its default application open, the card's state lines, the library's Slot
// function table for what the SKF interface cannot do yet, and OpenSSL
// helpers for the other side of the cryptography.
#pragma once

#include "client/skf_client.h"

#include "slot/kvslotapi.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace skfclient {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUiStatusDone = 2;
constexpr uint32_t kUiStatusCancelled = 5;
constexpr uint32_t kPinOffset = 320;
// Request types from this value up open a dialog (lower ones poll one).
constexpr uint64_t kDialogOpenBase = 0x10000;
constexpr uint64_t kVerifyPinKind = 1;

class SkfAppTest : public SkfClientTest {
protected:
    // A token of the kind plugged and connected, its default application
    // open; setup is a card operation run before the token is plugged.
    struct Token {
        uint32_t id = 0;
        uint32_t slot = 0;
        int type = 0;
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
    };
    Token PlugToken(int type, const std::string &setup = "")
    {
        Token t;
        t.type = type;
        t.id = type == 1 ? CreateType1() : CreateType2();
        if (!setup.empty())
            Card(t.id, setup);
        Plug(t.id);
        std::vector<std::string> names = DeviceNames();
        EXPECT_FALSE(names.empty());
        if (names.empty())
            return t;
        t.slot = uint32_t(std::stoul(names.back().substr(7), nullptr, 16));
        t.dev = Connect(names.back());
        EXPECT_EQ(SAR_OK, F().OpenApplication(t.dev, const_cast<char *>(kType2App), &t.app));
        return t;
    }
    ULONG Login(HAPPLICATION app)
    {
        ULONG tries = 0;
        return F().VerifyPIN(app, USER_TYPE, const_cast<char *>(kUserPin), &tries);
    }
    // The card's status line that contains key (for a type-2 card the line of
    // the application).
    std::string StatusLine(uint32_t id, const std::string &key)
    {
        for (const std::string &line : Card(id, "status"))
            if (line.find(key) != std::string::npos)
                return line;
        return "";
    }
    // Whether a command of the trace begins with the hex prefix.
    bool Sent(uint32_t id, const std::string &prefix)
    {
        for (const std::string &line : Commands(id))
            if (line.find(prefix) != std::string::npos)
                return true;
        return false;
    }
    // The verify-PIN dialogs opened since the log was cleared.
    size_t PinDialogs()
    {
        size_t n = 0;
        for (const auto &line : dialogs_->Log("req"))
            n += line.Number("type") >= kDialogOpenBase && line.Number("kind") == kVerifyPinKind;
        return n;
    }
    // The answer to the next dialog.
    void Answer(uint32_t status, const char *pin)
    {
        dlg::Answer a(1, status);
        if (pin)
            a.Pin(kPinOffset, pin);
        ASSERT_TRUE(dialogs_->Script(a));
    }
    // The library's Slot function table.
    static const BlkSlotFunTag &Slot()
    {
        static BlkSlotFunTag table = [] {
            BlkSlotFunTag t = {};
            t.u4Size = sizeof(t);
            auto get = reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(
                dlsym(library_->module, "SlotGetFunctionList"));
            if (get)
                get(&t);
            return t;
        }();
        return table;
    }
};

// Hex text of bytes (upper case) and back.
inline std::string Hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const Bytes &b) { return Hex(b.data(), b.size()); }

// One pass of a cipher of OpenSSL without padding (encryption).
inline Bytes CipherRun(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    Bytes out(in.size() + 32);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    bool ok = cipher && ctx &&
              EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), nullptr) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) &&
              EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) &&
              EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    out.resize(ok ? size_t(n1 + n2) : 0);
    return out;
}

} // namespace skfclient
