/*
 * Starts the token library's PKCS#11, SKF and Slot interfaces on demand and wraps the calls made
 * through them. P11, Skf and Slot each go through Load first and set their started flag after
 * their last step, so a start that failed part way begins again on the next call. The handles they
 * obtain sit in members that LogIn, Verify, Find and the others use without a check, so the
 * matching start must have succeeded before. Stop goes by the same flags to choose what it closes.
 */
#include "explorer_api.h"

#include "client/skf_cryptoki.h"

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

namespace explorer {

namespace {

// How long a program waits for the library to list the token.
constexpr int kListPolls = 400;
// With 400 polls of 25 ms the waits add up to 10 seconds at most, not counting the time the list
// calls take themselves.
constexpr useconds_t kListPollUs = 25 * 1000;
constexpr uint32_t kSlotUserPin = 1;

std::string Failed(const char *what, unsigned long code)
{
    char text[96];
    snprintf(text, sizeof(text), "%s failed: 0x%lX", what, code);
    return text;
}

} // namespace

// The six bytes "ab", NUL, "c", NUL, NUL give "ab" at 0 and "c" at 3, and the NUL at 5 ends the
// walk. A list that starts with a NUL, or has size 0, gives no names.
std::vector<std::string> NameList(const char *list, size_t size)
{
    std::vector<std::string> names;
    for (size_t at = 0; at < size && list[at] != '\0';) {
        // strnlen stops at the end of the buffer, so a last name without its NUL is taken as far
        // as the buffer goes.
        names.emplace_back(list + at, strnlen(list + at, size - at));
        at += names.back().size() + 1;
    }
    return names;
}

std::string Api::Load()
{
    if (loaded_)
        return "";
    std::string missing;
    if (!library_.Load(&missing))
        return "the library did not load:" + missing;
    loaded_ = true;
    return "";
}

std::string Api::P11()
{
    std::string loaded = Load();
    if (!loaded.empty() || p11Started_)
        return loaded;
    CK_RV rv = skfclient::StartCryptoki(library_.module, &p11, &slot);
    if (rv != CKR_OK)
        return Failed("the PKCS#11 start", rv);
    // PKCS#11 demands the serial flag on every open, and without the RW flag the session could not
    // change token objects.
    rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        return Failed("C_OpenSession", rv);
    p11Started_ = true;
    return "";
}

std::string Api::Skf()
{
    std::string loaded = Load();
    if (!loaded.empty() || skfStarted_)
        return loaded;
    std::vector<char> names(4096);
    ULONG rv = gmt::SAR_FAIL;
    for (int i = 0; i < kListPolls; ++i) {
        // The size goes in as the buffer's room and can come back as the list's length, so it is
        // set afresh for each round.
        ULONG size = ULONG(names.size());
        rv = F().EnumDev(gmt::TRUE_, names.data(), &size);
        // Success with an empty first name means that no device is listed yet, so the polling goes
        // on.
        if (rv == gmt::SAR_OK && names[0])
            break;
        usleep(kListPollUs);
    }
    if (rv != gmt::SAR_OK || !names[0])
        return Failed("SKF_EnumDev", rv);
    // The list read as one C string ends at the first NUL, so this connects the first device
    // listed.
    if ((rv = F().ConnectDev(names.data(), &dev)) != gmt::SAR_OK)
        return Failed("SKF_ConnectDev", rv);
    if ((rv = F().OpenApplication(dev, const_cast<char *>(kAppName), &app)) != gmt::SAR_OK)
        return Failed("SKF_OpenApplication", rv);
    skfStarted_ = true;
    return "";
}

std::string Api::Slot()
{
    std::string loaded = Load();
    if (!loaded.empty() || slotStarted_)
        return loaded;
    auto get = reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(dlsym(library_.module, "SlotGetFunctionList"));
    slotFn.u4Size = sizeof(slotFn);
    if (!get || get(&slotFn) != KV_OK)
        return "no Slot function table";
    KvResult rc = slotFn.SlotLibInit();
    if (rc != KV_OK)
        return Failed("SlotLibInit", rc);
    // Zero lets the loop start; in each round 1 is the room offered, for a single slot id. A
    // failing call that leaves the 1 in place ends the loop too, which is why rc is tested again
    // after it.
    uint32_t count = 0;
    for (int i = 0; i < kListPolls && count != 1; ++i) {
        count = 1;
        rc = slotFn.SlotList(1, &slotId, &count);
        if (rc == KV_OK && count != 1)
            usleep(kListPollUs);
    }
    if (rc != KV_OK || count != 1)
        return Failed("SlotList", rc);
    if ((rc = slotFn.SlotAppOpen(slotId, kAppName, &slotApp)) != KV_OK)
        return Failed("SlotAppOpen", rc);
    slotStarted_ = true;
    return "";
}

CK_RV Api::LogIn(const std::string &pin)
{
    return p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())),
                        pin.size());
}

ULONG Api::Verify(const std::string &pin)
{
    ULONG tries = 0;
    return F().VerifyPIN(app, gmt::USER_TYPE, const_cast<char *>(pin.c_str()), &tries);
}

KvResult Api::SlotVerify(const std::string &pin)
{
    return slotFn.SlotVerifyPin(slotApp, kSlotUserPin, pin.data(), uint32_t(pin.size()));
}

// The template holds just the conditions asked for, and with none of them PKCS#11 matches every
// object the session can see. One call fetches at most 512 handles, and further matches are left
// out.
std::vector<CK_OBJECT_HANDLE> Api::Find(CK_OBJECT_CLASS cls, const std::string &label)
{
    CK_ATTRIBUTE search[2];
    CK_ULONG n = 0;
    if (cls != 0xFFFFFFFF)
        search[n++] = {CKA_CLASS, &cls, sizeof(cls)};
    if (!label.empty())
        search[n++] = {CKA_LABEL, const_cast<char *>(label.data()), label.size()};
    std::vector<CK_OBJECT_HANDLE> found(512);
    CK_ULONG count = 0;
    if (p11->C_FindObjectsInit(session, n ? search : nullptr, n) != CKR_OK)
        return {};
    if (p11->C_FindObjects(session, found.data(), found.size(), &count) != CKR_OK)
        count = 0;
    // The search must be closed even when fetching failed, since a session with a search still
    // active refuses the next C_FindObjectsInit.
    p11->C_FindObjectsFinal(session);
    found.resize(count);
    return found;
}

CK_OBJECT_HANDLE Api::FindOne(CK_OBJECT_CLASS cls, const std::string &label)
{
    const std::vector<CK_OBJECT_HANDLE> found = Find(cls, label);
    // Zero is never a valid object handle in PKCS#11, so it can stand for both no match and
    // several.
    return found.size() == 1 ? found[0] : 0;
}

bool Api::Get(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes *value)
{
    CK_ATTRIBUTE a = {type, nullptr, 0};
    // A null pValue asks for the length alone. A value the token will not reveal reports its
    // length as unavailable, and that must not reach assign as a size.
    if (p11->C_GetAttributeValue(session, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    value->assign(a.ulValueLen, 0);
    a.pValue = value->data();
    return p11->C_GetAttributeValue(session, h, &a, 1) == CKR_OK;
}

HCONTAINER Api::Container(const std::string &name)
{
    HCONTAINER cnt = nullptr;
    return F().OpenContainer(app, const_cast<char *>(name.c_str()), &cnt) == gmt::SAR_OK ? cnt : nullptr;
}

void *Api::Symbol(const char *name) { return library_.module ? dlsym(library_.module, name) : nullptr; }

// The application is closed before the device it was opened on. Clearing the flags makes a second
// Stop do nothing and lets an interface be started again, while the library itself stays loaded.
void Api::Stop()
{
    if (slotStarted_) {
        slotFn.SlotAppClose(slotApp);
        slotFn.SlotLibFinal();
    }
    if (skfStarted_) {
        F().CloseApplication(app);
        F().DisConnectDev(dev);
    }
    if (p11Started_)
        p11->C_Finalize(nullptr);
    slotStarted_ = skfStarted_ = p11Started_ = false;
}

} // namespace explorer
