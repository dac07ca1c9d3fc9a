// A second PKCS#11 application for the object-file tests: loads the token
// library of this build, opens a session on the first token, logs the user
// in with the PIN given as its first argument and prints "ready". With
// "own-ipc" as its second argument it first leaves the test's named IPC
// objects and shared memory, as a program in a sandbox would; with
// "own-ipc-pids" it also runs with process ids of its own and a /proc
// mounted for them, as a program in a container would (in a child of the
// process the test started): no other program can look it up. At each line
// that arrives it creates one public data object ("created" and the result
// in hex), or at "replace" gives the first data object it finds a new value
// ("replaced" and the result). Through the library's Slot API, as a program
// that makes an object in one call and writes it in another: at
// "slot-create <application>" it makes one ("slot-created" and the result),
// at "slot-write" it writes each it made, in order ("slot-written" and each
// result).
#include "kv_own_ipc.h"
#include "kvslotapi.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <sys/mount.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// A data object's flat attribute list: class, token and the label "slot".
const uint8_t kSlotContent[] = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1,   0,   0,   0,  1,
                                0, 0, 0, 1, 3, 0, 0, 0, 4, 0, 0, 0, 's', 'l', 'o', 't'};

struct SlotObjects {
    BlkSlotFunTag f = {};
    uint32_t app = 0;
    std::vector<uint32_t> made;

    // The application of that name on the first token that has it.
    KvResult Open(void *module, const char *name)
    {
        if (app)
            return 0;
        auto get = reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(dlsym(module, "SlotGetFunctionList"));
        f.u4Size = sizeof(f);
        if (!get || get(&f) != 0)
            return KV_ERR_NOT_SUPPORTED;
        uint32_t slots[8], count = 8;
        KvResult rc = f.SlotList(1, slots, &count);
        for (uint32_t i = 0; rc == 0 && i < count && !app; ++i)
            if (f.SlotAppOpen(slots[i], name, &app) != 0)
                app = 0;
        return rc != 0 ? rc : app ? 0 : KV_ERR_NOT_FOUND;
    }
    KvResult Create()
    {
        uint32_t object = 0;
        KvResult rc = f.SlotObjectCreate(app, 0, sizeof(kSlotContent), &object);
        if (rc == 0)
            made.push_back(object);
        return rc;
    }
    std::string WriteAll()
    {
        std::string results;
        for (uint32_t object : made) {
            char one[16];
            snprintf(one, sizeof(one), " %x",
                     unsigned(f.SlotObjectWrite(app, object, kSlotContent, sizeof(kSlotContent))));
            results += one;
        }
        made.clear();
        return results;
    }
};

CK_RV Create(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char label[] = "from the helper";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, label, sizeof(label) - 1}};
    CK_OBJECT_HANDLE object = 0;
    return f->C_CreateObject(session, t, 4, &object);
}

CK_RV Replace(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &data, sizeof(data)}};
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG n = 0;
    CK_RV rv = f->C_FindObjectsInit(session, find, 1);
    if (rv == CKR_OK)
        rv = f->C_FindObjects(session, &object, 1, &n);
    f->C_FindObjectsFinal(session);
    if (rv != CKR_OK || n != 1)
        return rv != CKR_OK ? rv : CKR_OBJECT_HANDLE_INVALID;
    char value[] = "a new value";
    CK_ATTRIBUTE t[] = {{CKA_VALUE, value, sizeof(value) - 1}};
    return f->C_SetAttributeValue(session, object, t, 1);
}

} // namespace

int main(int argc, char **argv)
{
    const bool ownPids = argc == 3 && strcmp(argv[2], "own-ipc-pids") == 0;
    if (argc < 2 || argc > 3 || (argc == 3 && !ownPids && strcmp(argv[2], "own-ipc") != 0))
        return 2;
    if (argc == 3 && !(ownPids ? kvtest::EnterOwnIpcAndPids() : kvtest::EnterOwnIpc())) {
        printf("no own IPC: %s\n", strerror(errno));
        return 5;
    }
    if (ownPids && mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        printf("no /proc of its own: %s\n", strerror(errno));
        return 5;
    }
    void *module = dlopen(KV_T2_TOKEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto get = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
        return 3;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    if (f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK ||
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(argv[1]), strlen(argv[1])) != CKR_OK)
        return 4;
    printf("ready\n");
    fflush(stdout);
    SlotObjects slotApi;
    char line[128];
    while (fgets(line, sizeof(line), stdin)) {
        line[strcspn(line, "\n")] = '\0';
        if (strncmp(line, "slot-create ", 12) == 0) {
            KvResult rc = slotApi.Open(module, line + 12);
            printf("slot-created %x\n", unsigned(rc != 0 ? rc : slotApi.Create()));
        } else if (strcmp(line, "slot-write") == 0)
            printf("slot-written%s\n", slotApi.WriteAll().c_str());
        else if (strncmp(line, "replace", 7) == 0)
            printf("replaced %lx\n", static_cast<unsigned long>(Replace(f, session)));
        else
            printf("created %lx\n", static_cast<unsigned long>(Create(f, session)));
        fflush(stdout);
    }
    f->C_Finalize(nullptr);
    return 0;
}
