// The token library as one program of the explorer uses it: loaded by path
// with dlopen in the program (never in the test process), its PKCS#11, SKF
// and Slot API interfaces bound and each started on first use, on the one
// token of the test. A program uses only the interfaces its steps touch.
#pragma once

#include "client/skf_client.h"

#include "slot/kvslotapi.h"

#include <p11-kit/pkcs11.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace explorer {

using Bytes = std::vector<uint8_t>;
using gmt::DEVHANDLE;
using gmt::HAPPLICATION;
using gmt::HCONTAINER;
using gmt::SkfFunctions;
using gmt::ULONG;

// PINs of the tokens the explorer makes, and those its PIN rows change to.
constexpr const char *kUserPin = "User1234";
constexpr const char *kSoPin = "Admin1234";
constexpr const char *kNewUserPin = "User5678";
// The application the library's interfaces open on both token types.
constexpr const char *kAppName = "KorvAppPlexoraV2";

// The vendor constants of the library's PKCS#11 interface.
constexpr CK_KEY_TYPE kCkkSm2 = 0x10001;
constexpr CK_MECHANISM_TYPE kCkmSm2KeyPairGen = 0x10009;
constexpr CK_MECHANISM_TYPE kCkmSm2Encrypt = 0x10001;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2Params = 0x10001;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2X = 0x10002;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2Y = 0x10003;
constexpr CK_ATTRIBUTE_TYPE kCkaSm2PrivateValue = 0x10004;

class Api {
public:
    Api() = default;
    Api(const Api &) = delete;
    Api &operator=(const Api &) = delete;

    // Each returns "" once the interface is started, or what failed; a
    // started interface answers "" again at once.
    // Loads the library.
    std::string Load();
    // PKCS#11: C_Initialize, the one token's slot, an RW session.
    std::string P11();
    // SKF: the one device connected, the default application open.
    std::string Skf();
    // Slot API: the function table, the default application open.
    std::string Slot();

    // PKCS#11 user login on the session (P11 started).
    CK_RV LogIn(const std::string &pin = kUserPin);
    // SKF user PIN verification in the application (Skf started).
    ULONG Verify(const std::string &pin = kUserPin);
    // Slot API user PIN verification in the application (Slot started).
    KvResult SlotVerify(const std::string &pin = kUserPin);

    // The objects of a class (0xFFFFFFFF: every class) whose label is the
    // text (empty: any label).
    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS cls, const std::string &label = "");
    // The one object of the class and label; 0 when there is not exactly one.
    CK_OBJECT_HANDLE FindOne(CK_OBJECT_CLASS cls, const std::string &label);
    // An attribute's value; false when it cannot be read.
    bool Get(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes *value);
    // A container of the application opened through SKF; nullptr when not.
    HCONTAINER Container(const std::string &name);

    // A name the library exports (Load first); nullptr when it does not.
    void *Symbol(const char *name);

    // Ends the interfaces started (C_Finalize, the SKF handles closed).
    void Stop();

    // What a program's prepare step found for its change.
    struct Held {
        CK_OBJECT_HANDLE object = 0;
        HCONTAINER container = nullptr;
        uint32_t id = 0;
        Bytes bytes;
    } held;

    const SkfFunctions &F() const { return library_.fn; }
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    BlkSlotFunTag slotFn = {};
    uint32_t slotId = 0;
    uint32_t slotApp = 0;

private:
    skfclient::Library library_;
    bool loaded_ = false, p11Started_ = false, skfStarted_ = false, slotStarted_ = false;
};

// The names of a list of NUL-terminated names that ends with an empty one.
std::vector<std::string> NameList(const char *list, size_t size);

} // namespace explorer
