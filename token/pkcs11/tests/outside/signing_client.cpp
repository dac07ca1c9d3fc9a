// A PKCS#11 client built on the public header alone: it initialises a
// module, logs in and forks; parent and child (which initialises afresh)
// each sign with several threads at once, every thread in a session of its
// own, and check every SHA256-RSA-PKCS signature with the public key.
// usage: signing_client <module> <slot> <user PIN> <key ID in hex> <public key PEM> <threads> <signatures>
// Prints "ok <signatures>" and exits with 0 when parent and child signed
// and every signature verified.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Run {
    CK_FUNCTION_LIST *p11 = nullptr;
    CK_SLOT_ID slot = 0;
    std::string pin;
    std::vector<unsigned char> id;
    EVP_PKEY *pub = nullptr;
    int threads = 0, signatures = 0;
    std::atomic<int> signed_{0}, failed{0};
};

void Report(const char *who, const char *what, CK_RV rv)
{
    fprintf(stderr, "%s: %s: 0x%lX\n", who, what, static_cast<unsigned long>(rv));
}

bool Verifies(EVP_PKEY *pub, const unsigned char *data, size_t length, const unsigned char *sig,
              size_t sigLen)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
              EVP_DigestVerify(ctx, sig, sigLen, data, length) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The private key with the run's CKA_ID, found in the given session.
CK_OBJECT_HANDLE FindKey(Run &run, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE want[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, run.id.data(), run.id.size()}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    if (run.p11->C_FindObjectsInit(session, want, 2) != CKR_OK)
        return CK_INVALID_HANDLE;
    if (run.p11->C_FindObjects(session, &key, 1, &found) != CKR_OK || found != 1)
        key = CK_INVALID_HANDLE;
    run.p11->C_FindObjectsFinal(session);
    return key;
}

void Signer(Run &run, const char *who)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = run.p11->C_OpenSession(run.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        Report(who, "C_OpenSession", rv);
        ++run.failed;
        return;
    }
    CK_OBJECT_HANDLE key = FindKey(run, session);
    if (key == CK_INVALID_HANDLE) {
        Report(who, "no private key with the ID", 0);
        ++run.failed;
    }
    for (int n = 0; key != CK_INVALID_HANDLE && n < run.signatures; ++n) {
        unsigned char data[64], sig[512];
        CK_ULONG sigLen = sizeof(sig);
        RAND_bytes(data, sizeof(data));
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        if ((rv = run.p11->C_SignInit(session, &mechanism, key)) != CKR_OK ||
            (rv = run.p11->C_Sign(session, data, sizeof(data), sig, &sigLen)) != CKR_OK) {
            Report(who, "C_SignInit/C_Sign", rv);
            ++run.failed;
            break;
        }
        if (!Verifies(run.pub, data, sizeof(data), sig, sigLen)) {
            Report(who, "a signature does not verify", 0);
            ++run.failed;
            break;
        }
        ++run.signed_;
    }
    run.p11->C_CloseSession(session);
}

// Signs with the run's threads at once; true when all of them verified.
bool SignInThreads(Run &run, const char *who)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < run.threads; ++t)
        threads.emplace_back(Signer, std::ref(run), who);
    for (std::thread &t : threads)
        t.join();
    return run.failed == 0 && run.signed_ == run.threads * run.signatures;
}

CK_RV Initialize(CK_FUNCTION_LIST *p11)
{
    CK_C_INITIALIZE_ARGS args;
    memset(&args, 0, sizeof(args));
    args.flags = CKF_OS_LOCKING_OK;
    return p11->C_Initialize(&args);
}

CK_RV Login(Run &run)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = run.p11->C_OpenSession(run.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        return rv;
    rv = run.p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(&run.pin[0]), run.pin.size());
    // The login belongs to the token: the session stays open to hold it.
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 8) {
        fprintf(stderr,
                "usage: signing_client <module> <slot> <PIN> <ID hex> <public.pem> <threads> <signatures>\n");
        return 2;
    }
    Run run;
    run.slot = strtoul(argv[2], nullptr, 0);
    run.pin = argv[3];
    for (const char *h = argv[4]; h[0] && h[1]; h += 2)
        run.id.push_back(static_cast<unsigned char>(strtoul(std::string(h, 2).c_str(), nullptr, 16)));
    FILE *f = fopen(argv[5], "r");
    run.pub = f ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    run.threads = atoi(argv[6]);
    run.signatures = atoi(argv[7]);
    if (!run.pub || run.id.empty() || run.threads < 1 || run.signatures < 1) {
        fprintf(stderr, "signing_client: bad arguments\n");
        return 2;
    }
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto getList =
        module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
    if (!getList || getList(&run.p11) != CKR_OK) {
        fprintf(stderr, "signing_client: %s\n", module ? "no function list" : dlerror());
        return 1;
    }
    CK_RV rv = Initialize(run.p11);
    if (rv != CKR_OK || (rv = Login(run)) != CKR_OK) {
        Report("parent", "C_Initialize/C_Login", rv);
        return 1;
    }

    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        // The child starts the library afresh, as the standard asks of it.
        if ((rv = Initialize(run.p11)) != CKR_OK || (rv = Login(run)) != CKR_OK) {
            Report("child", "C_Initialize/C_Login", rv);
            _exit(1);
        }
        bool ok = SignInThreads(run, "child");
        run.p11->C_Finalize(nullptr);
        _exit(ok ? 0 : 1);
    }
    bool ok = SignInThreads(run, "parent");
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "parent: the child failed (status 0x%X)\n", status);
        ok = false;
    }
    run.p11->C_Finalize(nullptr);
    EVP_PKEY_free(run.pub);
    if (!ok)
        return 1;
    printf("ok %d\n", 2 * run.signed_.load());
    return 0;
}
