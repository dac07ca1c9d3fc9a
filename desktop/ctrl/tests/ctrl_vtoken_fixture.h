// The control library of this build, which loads the token library of this
// build, against the shared virtual token service. The program starts the
// API once, with a dialog responder control of its own, so the dialog server
// that the token library starts answers from this program's scripts
// (unscripted dialogs are cancelled). Every test begins and ends with an
// empty service; tokens get serials of this process.
#pragma once

#include "KvStdCtrlCAPI.h"
#include "client/control_client.h"
#include "kvdialog_protocol.h"
#include "kv_build_settings.h"
#include "kvslotapi.h"
#include "responder_control.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ctrltest {

// The product's default application on a type-2 token.
inline const char *kType2App = "KorvAppPlexoraV2";
// PINs every token of these tests starts with.
inline const char *kUserPin = "User1234";
inline const char *kSoPin = "Admin1234";

// The strings of a list of zero-terminated texts ended by an empty one.
inline std::vector<std::string> SplitList(const char *list, uint32_t len)
{
    std::vector<std::string> out;
    uint32_t at = 0;
    while (at < len && list[at] != '\0') {
        std::string item(list + at);
        at += uint32_t(item.size()) + 1;
        out.push_back(item);
    }
    return out;
}

class CtrlTokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        KvCommonLibInit();
        control_ = new dlg::ResponderControl();
        ASSERT_TRUE(control_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
        const char *socket = getenv("KV_VTOKEN_SOCKET");
        ASSERT_NE(nullptr, socket) << "run under the virtual token service fixture";
        service_ = new vt::ControlClient(socket);
        ASSERT_TRUE(service_->Command("reset"));
        std::string left;
        ASSERT_TRUE(dlg::WaitNoMainSessionServer(30000, &left))
            << "a dialog server of another program still runs (pid " << left
            << "): this program's dialogs would go there";
        ASSERT_EQ(KV_OK, KvCtrlInit(nullptr, 0));
        ASSERT_TRUE(control_->WaitReady(1, 120000)) << "the dialog responder did not start";
        // The token library the control library loaded, for the Slot API's
        // own view (slot order, unchanged statuses).
        void *module = dlopen(KV_PATH_TOKEN_LIB, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, module);
        auto get = reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(dlsym(module, "SlotGetFunctionList"));
        ASSERT_NE(nullptr, get);
        slot_ = new BlkSlotFunTag();
        slot_->u4Size = sizeof(*slot_);
        ASSERT_EQ(KV_OK, get(slot_));
        dlclose(module);
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(KV_OK, KvCtrlRelease(nullptr, 0));
        if (service_)
            service_->Command("reset");
        delete service_;
        service_ = nullptr;
        delete control_;
        control_ = nullptr;
        delete slot_;
        slot_ = nullptr;
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        KvCommonLibRelease();
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, slot_);
        ASSERT_TRUE(service_->Command("reset"));
        ASSERT_TRUE(control_->Command("clear"));
        control_->ClearLog();
        // The token library forgets the devices of the test before.
        WaitForSerials({});
    }
    void TearDown() override { service_->Command("reset"); }

    // A control command that must succeed; its answer lines.
    std::vector<std::string> Ok(const std::string &line)
    {
        std::vector<std::string> lines;
        std::string error;
        EXPECT_TRUE(service_->Command(line, &lines, &error)) << line << ": " << error;
        return lines;
    }
    std::vector<std::string> Card(uint32_t id, const std::string &args)
    {
        return Ok("card id=" + std::to_string(id) + " op=" + args);
    }
    // The commands the token received since the last clear.
    std::vector<std::string> Commands(uint32_t id) { return service_->Trace(id, "commands"); }
    void ClearCommands(uint32_t id) { Ok("clear-trace id=" + std::to_string(id)); }

    // A serial of this process, 16 characters: a two-character prefix (two
    // hexadecimal digits for a type-1 token), the process id and a number.
    static std::string Serial(const char *prefix)
    {
        static uint32_t n = 0;
        char text[33];
        snprintf(text, sizeof(text), "%.2s%08X%06X", prefix, unsigned(getpid()), unsigned(++n & 0xFFFFFF));
        return text;
    }

    // A type-1 token with the serial (16 hexadecimal digits), plugged in and
    // listed. Its chip serial has the same digits; the serial the token
    // library reports is the device identifier.
    uint32_t AddType1(const std::string &serial)
    {
        uint32_t id = service_->Create("kind=hid1 pid=0xD022 card=type1 plug=0" + NextPorts());
        EXPECT_NE(0u, id);
        Card(id, "set serial=" + serial + " identifier=" + serial + " user_pin=" + kUserPin +
                     " so_pin=" + kSoPin + " pins_reset=1");
        Plug(id, serial);
        return id;
    }
    // A type-2 token with the serial whose default application holds the
    // test PINs; prepare (given the device id) seeds the card before the
    // token library first sees it. Plugged in and listed.
    uint32_t AddType2(const std::string &serial, const std::function<void(uint32_t)> &prepare = {})
    {
        uint32_t id = service_->Create("kind=hid2 pid=0xC10F card=type2 plug=0" + NextPorts());
        EXPECT_NE(0u, id);
        Card(id, "set serial=" + serial);
        Card(id, std::string("app name=") + kType2App + " so=" + kSoPin + " user=" + kUserPin);
        if (prepare)
            prepare(id);
        Plug(id, serial);
        return id;
    }
    // A port of its own for every device of a test.
    static std::string NextPorts()
    {
        static uint32_t n = 0;
        return " ports=1." + std::to_string(1 + n++ % 7);
    }
    void Plug(uint32_t id, const std::string &serial)
    {
        std::vector<std::string> before = Serials();
        Ok("plug id=" + std::to_string(id));
        before.push_back(serial);
        WaitForSerials(before);
    }

    // The serials the control library lists.
    static std::vector<std::string> Serials()
    {
        char list[2048];
        uint32_t len = sizeof(list);
        if (KvCtrlListUsbKey(list, &len) != KV_OK)
            return {"<failed>"};
        return SplitList(list, len);
    }
    // Waits until the listed serials are these (a device appears once the
    // token library's rescan has opened it).
    static void WaitForSerials(const std::vector<std::string> &expected)
    {
        std::vector<std::string> seen;
        for (int i = 0; i < 200; ++i) {
            seen = Serials();
            if (seen == expected)
                return;
            usleep(50 * 1000);
        }
        std::string text;
        for (const std::string &serial : seen)
            text += " " + serial;
        ADD_FAILURE() << "listed" << text << ", not the " << expected.size() << " token(s) expected";
    }
    // The slot ids of the present tokens, in the Slot API's order.
    static std::vector<uint32_t> Slots()
    {
        uint32_t ids[32], count = 32;
        if (slot_->SlotList(1, ids, &count) != KV_OK)
            return {};
        return std::vector<uint32_t>(ids, ids + count);
    }

    // The requests of a dialog kind the responder got, once n of them arrived.
    std::vector<dlg::ControlLine> Dialogs(uint32_t kind, size_t n)
    {
        auto of = [kind](const std::vector<dlg::ControlLine> &log) {
            std::vector<dlg::ControlLine> out;
            for (const dlg::ControlLine &line : log)
                if (line.word == "req" && line.Number("type") == UI_REQ_KIND_BASE + kind)
                    out.push_back(line);
            return out;
        };
        control_->WaitFor([&](const std::vector<dlg::ControlLine> &log) { return of(log).size() >= n; },
                          n ? 5000 : 300);
        return of(control_->Log());
    }
    void Script(const dlg::Answer &answer) { ASSERT_TRUE(control_->Script(answer)) << answer.Command(); }

    static dlg::ResponderControl *control_;
    static vt::ControlClient *service_;
    static BlkSlotFunTag *slot_;
};

inline dlg::ResponderControl *CtrlTokenTest::control_ = nullptr;
inline vt::ControlClient *CtrlTokenTest::service_ = nullptr;
inline BlkSlotFunTag *CtrlTokenTest::slot_ = nullptr;

} // namespace ctrltest
