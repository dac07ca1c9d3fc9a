// A PKCS#11 library loaded by path for the PKCS#11 cases of the benchmark:
// ours on a type-2 token of the benchmark's token service, for one case, and
// SoftHSM 2 on a token it initialises in a temporary folder, for the program.
#pragma once

#include "bench_service.h"
#include "case_scope.h"
#include "cryptoki.h"
#include "p11_operations.h" // the mechanism values cryptoki.h does not name

#include <dlfcn.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace p11bench {

// The user PIN of the SoftHSM token.
constexpr char kPeerUserPin[] = "benchus1";

inline CK_UTF8CHAR_PTR Utf8(const char *text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text));
}

// A PKCS#11 library loaded by path, initialised for the life of the object,
// with the slot of its first token; unloaded with the object when asked.
struct Module {
    void *handle = nullptr;
    CK_FUNCTION_LIST *f = nullptr;
    CK_SLOT_ID slot = 0;
    bool ready = false;
    bool unload = false;

    explicit Module(const char *path, bool unloadAtEnd = false) : unload(unloadAtEnd)
    {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST **)>(dlsym(handle, "C_GetFunctionList"));
        if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
            return;
        ready = true;
    }
    ~Module()
    {
        if (f)
            f->C_Finalize(nullptr);
        // A module that lives until the program exits stays mapped: its
        // destructors would otherwise run after the service is gone.
        if (unload && handle)
            dlclose(handle);
    }
    bool FirstTokenSlot()
    {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        if (f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n == 0)
            return false;
        slot = ids[0];
        return true;
    }
};

// Our library with one type-2 token of the benchmark's service, for the
// current case: finalised and unloaded, then the token removed, when it ends.
struct OurModule {
    vt::BenchToken token{"kind=hid2 pid=0xC10F card=type2 ports=7"};
    Module module{KV_BENCH_TOKEN_LIB, true};
    OurModule() { module.ready = token.id && module.ready && module.FirstTokenSlot(); }
};
inline Module &Ours()
{
    static std::unique_ptr<OurModule> held;
    return bench::ForThisCase(held).module;
}

inline int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// A temporary folder that goes, with everything in it, when the program ends.
struct TempFolder {
    std::string path;
    ~TempFolder()
    {
        if (!path.empty())
            nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

// SoftHSM with a token initialised in a temporary folder. The folder is made
// before the module, so it is removed after the module is gone.
inline Module &Peer()
{
    static TempFolder folder{[] {
        char dir[] = "/tmp/kv-softhsm-XXXXXX";
        if (!mkdtemp(dir))
            return std::string();
        std::string tokens = std::string(dir) + "/tokens";
        mkdir(tokens.c_str(), 0700);
        std::string conf = std::string(dir) + "/softhsm2.conf";
        FILE *file = fopen(conf.c_str(), "w");
        if (file) {
            fprintf(file, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n",
                    tokens.c_str());
            fclose(file);
        }
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        return std::string(dir);
    }()};
    static Module module(KV_BENCH_SOFTHSM_LIB);
    static bool initialised = [] {
        if (!module.ready)
            return false;
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        if (module.f->C_GetSlotList(CK_FALSE, ids, &n) != CKR_OK || n == 0)
            return false;
        CK_UTF8CHAR label[32];
        memset(label, ' ', sizeof(label));
        memcpy(label, "bench", 5);
        CK_UTF8CHAR so[] = "benchso1";
        if (module.f->C_InitToken(ids[0], so, 8, label) != CKR_OK || !module.FirstTokenSlot())
            return false;
        // The user PIN, for the cases that log in.
        CK_SESSION_HANDLE h = 0;
        bool ok = module.f->C_OpenSession(module.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                          &h) == CKR_OK &&
                  module.f->C_Login(h, CKU_SO, so, 8) == CKR_OK &&
                  module.f->C_InitPIN(h, Utf8(kPeerUserPin), strlen(kPeerUserPin)) == CKR_OK;
        module.f->C_CloseSession(h);
        return ok;
    }();
    module.ready = module.ready && initialised;
    return module;
}

} // namespace p11bench
