// SKF through the token library as an application loads it: SKF_LockDev and
// SKF_UnlockDev on one device handle while 10,000 device handles of the token
// are registered, next to the same pair with one handle (peer one_handle: the
// ratio is the cost of the handle lists), and the CPU time (utime + stime of
// its thread, from /proc) of one caller idle in SKF_WaitForDevEvent with two
// tokens attached (KV_BENCH_SKF_WAIT_SECONDS, default 60).
#include "bench_service.h"
#include "case_scope.h"
#include "kvbase.h"
#include "skf_gmt0016.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace gmt;

// The bench build's token library on two tokens of the service, made for
// one case: the library is unloaded and the tokens removed when it ends.
struct SkfLibrary {
    // Removed last, after the library's tear-down.
    std::vector<std::unique_ptr<vt::BenchToken>> made;
    // Stays null until dlopen succeeds, and the destructor reads it to decide whether there is a
    // library to unload.
    void *module = nullptr;
    SkfFunctions fn = {};
    std::string name; // the first token's device name
    // The device names listed at start, in list order. PlugType1 takes their number as the
    // baseline for spotting a newly listed token.
    std::vector<std::string> names;
    unsigned tokens = 0;
    // Set as the constructor's last step. An early return leaves it false while the object still
    // exists, so a case has to test it before calling through fn.
    bool ready = false;
    DEVHANDLE type1 = nullptr; // the connection Type1Device keeps

    SkfLibrary()
    {
        std::string error;
        // Both tokens exist before the library is loaded, so its first scan can already find them.
        for (const char *token :
             {"kind=hid2 pid=0xC10F card=type2 ports=8", "kind=hid1 pid=0xD022 card=type1 ports=9"}) {
            made.push_back(std::make_unique<vt::BenchToken>(token, &error));
            if (!made.back()->id) {
                fprintf(stderr, "skf bench: %s\n", error.c_str());
                return;
            }
        }
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a timed loop.
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so the calls go through
        // the fn table.
        module = dlopen(KV_BENCH_TOKEN_LIB, RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            fprintf(stderr, "skf bench: %s\n", dlerror());
            return;
        }
// Expanded once for each name in the lists below: LockDev looks up "SKF_LockDev" and casts it to
// the type of fn.LockDev. The return leaves the constructor itself, so one absent symbol keeps
// ready false.
#define SKF_BENCH_BIND(n, params)                                      \
    fn.n = reinterpret_cast<decltype(fn.n)>(dlsym(module, "SKF_" #n)); \
    if (!fn.n) {                                                       \
        fprintf(stderr, "skf bench: no SKF_%s\n", #n);                 \
        return;                                                        \
    }
        GMT_SKF_CALLED(SKF_BENCH_BIND)
        GMT_SKF_CALLED_CRYPTO(SKF_BENCH_BIND)
#undef SKF_BENCH_BIND
        char list[256];
        ULONG size = sizeof(list);
        // The tokens appear once the library's rescan has opened them.
        for (int i = 0; i < 400; ++i) {
            // The size is capacity on the way in and list length on the way out, so it has to be
            // restored before each call.
            size = sizeof(list);
            if (fn.EnumDev(TRUE_, list, &size) != SAR_OK)
                size = 0;
            // Two names of 16 bytes, NUL included, plus the NUL that closes the list make 33. The
            // wait is at most 400 sleeps of 25 ms, about 10 seconds.
            if (size >= 33)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // The same arithmetic backwards: 33 bytes give 2 tokens and 17 give 1. One token after the
        // full wait is accepted; an empty list is not.
        tokens = size >= 17 ? (size - 1) / 16 : 0;
        if (tokens == 0) {
            fprintf(stderr, "skf bench: the library lists %u bytes of device names\n", unsigned(size));
            return;
        }
        name = list;
        // The names lie end to end, each closed by a NUL, and an empty name ends the list. strlen
        // + 1 steps over one name and its NUL.
        for (size_t at = 0; at + 1 < size && list[at]; at += strlen(list + at) + 1)
            names.push_back(list + at);
        ready = true;
    }
    ~SkfLibrary()
    {
        // The disconnect goes through a pointer into the library, so it has to come before
        // dlclose.
        if (type1)
            fn.DisConnectDev(type1);
        if (module)
            dlclose(module);
    }
    // Opens one more handle on the first token at each call, or gives null on failure. The caller
    // disconnects it. &name[0] provides the writable string the call takes.
    DEVHANDLE Connect()
    {
        DEVHANDLE dev = nullptr;
        return fn.ConnectDev(&name[0], &dev) == SAR_OK ? dev : nullptr;
    }
};

// The static holder lets separate helpers of one case reach the same object. Sm4Ours and
// Type1Device both call this, and the device handle one stores has to be valid for the other.
SkfLibrary &Library()
{
    static std::unique_ptr<SkfLibrary> library;
    return bench::ForThisCase(library);
}

// Opens the handles before the timed loop and closes them after it, so the time covers the lock
// pairs alone. The two registered cases differ only in the number of handles.
void LockUnlock(benchmark::State &state, size_t handles)
{
    SkfLibrary &lib = Library();
    if (!lib.ready) {
        state.SkipWithError("library or tokens not available");
        return;
    }
    std::vector<DEVHANDLE> devices;
    for (size_t i = 0; i < handles; ++i) {
        DEVHANDLE dev = lib.Connect();
        if (!dev) {
            // After SkipWithError the timed loop below runs no iteration, but control still
            // reaches the cleanup, which closes the handles opened so far.
            state.SkipWithError("SKF_ConnectDev failed");
            break;
        }
        devices.push_back(dev);
    }
    // The middle handle, index 5000 of 10,000, so that a walk through a handle list from either
    // end would pass about half of it. With one handle it is index 0.
    DEVHANDLE dev = devices.empty() ? nullptr : devices[devices.size() / 2];
    for (auto _ : state) {
        // A failed lock short-circuits the test, so the unlock is not tried on a device that was
        // not locked.
        if (lib.fn.LockDev(dev, 0xFFFFFFFF) != SAR_OK || lib.fn.UnlockDev(dev) != SAR_OK) {
            state.SkipWithError("lock pair failed");
            break;
        }
    }
    for (DEVHANDLE d : devices)
        lib.fn.DisConnectDev(d);
    state.SetItemsProcessed(state.iterations());
}

void LockUnlockMany(benchmark::State &state) { LockUnlock(state, 10000); }
void LockUnlockOne(benchmark::State &state) { LockUnlock(state, 1); }
BENCHMARK(LockUnlockMany)->Name("skf_lock_unlock/ours");
BENCHMARK(LockUnlockOne)->Name("skf_lock_unlock/one_handle");

// utime + stime of one thread of this process, in seconds.
double ThreadCpu(pid_t tid)
{
    // The task directory gives the figures of a single thread; /proc/self/stat would add up the
    // whole process, including any threads the library runs.
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", int(tid));
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char text[1024];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    // fread does not terminate the text; the buffer keeps one byte free for this.
    text[n] = '\0';
    // The fields after the command name's closing parenthesis: state is the
    // third field, utime the fourteenth and stime the fifteenth.
    const char *at = strrchr(text, ')');
    // The last parenthesis is searched for because the command name may itself contain spaces or
    // parentheses.
    unsigned long utime = 0, stime = 0;
    // at + 2 skips the parenthesis and a space and lands on the state field. The eleven suppressed
    // conversions consume fields 3 to 13, so the two stored values are 14 and 15. Suppressed
    // fields do not count in the result, hence the comparison with 2.
    if (!at || sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    // The kernel counts in clock ticks: at 100 ticks a second, 30 user and 12 system ticks give
    // 0.42 seconds. Use below one tick does not show, which is why WaitCpu measures over a long
    // interval.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void WaitCpu(benchmark::State &state)
{
    SkfLibrary &lib = Library();
    if (!lib.ready) {
        state.SkipWithError("library or tokens not available");
        return;
    }
    const char *text = getenv("KV_BENCH_SKF_WAIT_SECONDS");
    int seconds = text ? atoi(text) : 60;
    double share = 0;
    for (auto _ : state) {
        // Events of the start are taken first, so the caller below stays idle.
        std::atomic<pid_t> tid{0};
        std::atomic<bool> stop{false};
        std::thread waiter([&] {
            // /proc names threads by kernel id, which std::thread does not provide. Storing it
            // also tells the main thread that the waiter is running.
            tid = pid_t(syscall(SYS_gettid));
            while (!stop.load()) {
                char name[32];
                // Both the name length and the event are set afresh for each wait, since the call
                // writes to them.
                ULONG len = sizeof(name), event = 0;
                if (lib.fn.WaitForDevEvent(name, &len, &event) != SAR_OK)
                    break;
            }
        });
        // Zero is no valid thread id, so it can mean "not started yet".
        while (tid.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Sampled after the half second of settling, so that the CPU time of thread start and
        // early events is subtracted below.
        double before = ThreadCpu(tid.load());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        // CPU seconds per second of waiting: 0.03 seconds over 60 give 0.0005, reported as 0.05
        // percent of a core.
        share = (ThreadCpu(tid.load()) - before) / seconds;
        // The flag is set before the wait is cancelled. The other way round, a caller whose wait
        // returned SAR_OK could still read false, enter another wait and leave join hanging.
        stop = true;
        lib.fn.CancelWaitForDevEvent();
        waiter.join();
    }
    state.counters["core_percent"] = share * 100;
    state.counters["tokens"] = lib.tokens;
}
// One iteration already lasts the configured time, so repeating it is pointless. Real time is used
// because the benchmark's own thread mostly sleeps and its CPU time would say nothing.
BENCHMARK(WaitCpu)->Name("skf_wait_cpu")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- Host-side SKF operations next to OpenSSL and the base library ----------
// SKF_Encrypt on the host ECB path (a type-1 token, SM4-ECB being the test
// edition's device-authentication algorithm), SKF_ExtECCSign and
// SKF_ExtRSAPriKeyOperation, each next to the same computation by OpenSSL
// (peer openssl) and by the base library call the SKF function makes (peer
// base): the difference is what the SKF layer adds (slot lock, handle and
// instance-id check, argument checks).

namespace hostcrypto {

// A type-1 token plugged in after the library started, as the client tests
// do it; its connection once the library lists it.
DEVHANDLE PlugType1()
{
    SkfLibrary &lib = Library();
    vt::ControlClient control(vt::TheBenchService().socket);
    // Stored in the library object, so the token outlives this function and is removed with the
    // case. It is created unplugged, to be set up before the library can see it.
    lib.made.push_back(
        std::make_unique<vt::BenchToken>("kind=hid1 pid=0xD022 card=type1 plug=0 ports=1.6.6"));
    uint32_t id = lib.made.back()->id;
    std::string n = std::to_string(id);
    // The order matters: the card gets its PINs first and is plugged in afterwards. An id of zero,
    // a failed creation, stops the chain before any command is sent.
    if (!id || !control.Command("card id=" + n + " op=set user_pin=User1234 so_pin=Admin1234 pins_reset=1") ||
        !control.Command("plug id=" + n))
        return nullptr;
    size_t before = lib.names.size();
    for (int i = 0; i < 400; ++i) {
        char list[256];
        ULONG size = sizeof(list);
        // With two names known at start the limit is 33 bytes; a third name makes the list 49 and
        // passes. The last name in the list is then taken as the new token's.
        if (lib.fn.EnumDev(TRUE_, list, &size) == SAR_OK && size > 16 * before + 1) {
            std::string last;
            for (size_t at = 0; at + 1 < size && list[at]; at += strlen(list + at) + 1)
                last = list + at;
            DEVHANDLE d = nullptr;
            return lib.fn.ConnectDev(&last[0], &d) == SAR_OK ? d : nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    fprintf(stderr, "skf bench: the type-1 token was not listed\n");
    return nullptr;
}

// A connection to the type-1 token (its hardware version is not the type-2
// card's 2.x), kept for the case.
DEVHANDLE Type1Device()
{
    SkfLibrary &lib = Library();
    // A connection found earlier in the case is reused. Callers must not disconnect it, since the
    // library object does so at its end.
    if (lib.type1 || !lib.ready)
        return lib.type1;
    // The loop copies each name because ConnectDev takes a writable string, and the stored names
    // should stay as listed.
    for (std::string n : lib.names) {
        DEVHANDLE d = nullptr;
        DEVINFO info;
        if (lib.fn.ConnectDev(&n[0], &d) != SAR_OK)
            continue;
        if (lib.fn.GetDevInfo(d, &info) == SAR_OK && info.HWVersion.major != 2) {
            lib.type1 = d;
            break;
        }
        // Reached for a type-2 card and also when GetDevInfo fails, so a rejected device leaves no
        // open handle behind.
        lib.fn.DisConnectDev(d);
    }
    if (!lib.type1)
        lib.type1 = PlugType1();
    return lib.type1;
}

// Shared by the three SM4 cases, so that they encrypt under the same key.
const uint8_t kSm4Key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// Sets the session key and starts the encryption once, outside the timing; the loop then measures
// SKF_Encrypt alone. Both sizes used, 1024 and 65536, are multiples of the 16-byte SM4 block, so
// the output is as long as the input and needs no padding.
template <int64_t Size> void Sm4Ours(benchmark::State &state)
{
    SkfLibrary &lib = Library();
    DEVHANDLE dev = Type1Device();
    HANDLE key = nullptr;
    uint8_t keyBytes[16];
    // The call gets a copy on the stack and so cannot touch the shared constant.
    memcpy(keyBytes, kSm4Key, 16);
    BLOCKCIPHERPARAM param = {};
    if (!dev || lib.fn.SetSymmKey(dev, keyBytes, SGD_SM4_ECB, &key) != SAR_OK ||
        lib.fn.EncryptInit(key, param) != SAR_OK) {
        state.SkipWithError("no type-1 token or session key");
        return;
    }
    std::vector<uint8_t> in(static_cast<size_t>(Size), 0x5A), out(in.size());
    for (auto _ : state) {
        // In: the room in the buffer. Out: the bytes written. It is therefore reset in each
        // iteration.
        ULONG len = ULONG(out.size());
        if (lib.fn.Encrypt(key, in.data(), ULONG(in.size()), out.data(), &len) != SAR_OK) {
            state.SkipWithError("SKF_Encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Closes the key alone; the device handle belongs to the library object and stays open.
    lib.fn.CloseHandle(key);
    state.SetBytesProcessed(int64_t(state.iterations()) * Size);
}

template <int64_t Size> void Sm4OpenSsl(benchmark::State &state)
{
    // One spare block, because EVP_EncryptUpdate may in general write up to a block more than its
    // input.
    std::vector<uint8_t> in(static_cast<size_t>(Size), 0x5A), out(in.size() + 16);
    // The algorithm lookup and the context allocation are done once, so the loop does not pay for
    // them.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        // The key is set in each iteration, as the base call also takes the raw key each time.
        // Without padding the output stays at Size bytes; with it, a full extra block would be
        // encrypted.
        if (EVP_EncryptInit_ex2(ctx, cipher, kSm4Key, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx, out.data() + len, &len) != 1) {
            state.SkipWithError("OpenSSL SM4 failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(int64_t(state.iterations()) * Size);
}

// The bare computation: no token, handle or session, and the key passed with each call.
template <int64_t Size> void Sm4Base(benchmark::State &state)
{
    std::vector<uint8_t> in(static_cast<size_t>(Size), 0x5A), out(in.size());
    for (auto _ : state) {
        uint32_t len = uint32_t(out.size());
        if (KvSymmEncEcb(KV_SYMM_SM4, kSm4Key, in.data(), uint32_t(in.size()), out.data(), &len) != KV_OK) {
            state.SkipWithError("KvSymmEncEcb failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Size);
}

BENCHMARK(Sm4Ours<1024>)->Name("skf_encrypt_sm4_ecb_1k/ours");
BENCHMARK(Sm4OpenSsl<1024>)->Name("skf_encrypt_sm4_ecb_1k/openssl");
BENCHMARK(Sm4Base<1024>)->Name("skf_encrypt_sm4_ecb_1k/base");
// The same functions on 64 times the data. A fixed cost per call weighs heavily at 1 KiB and
// nearly vanishes here, so the two sizes tell it apart from a cost per byte.
BENCHMARK(Sm4Ours<65536>)->Name("skf_encrypt_sm4_ecb_64k/ours");
BENCHMARK(Sm4OpenSsl<65536>)->Name("skf_encrypt_sm4_ecb_64k/openssl");
BENCHMARK(Sm4Base<65536>)->Name("skf_encrypt_sm4_ecb_64k/base");

// One SM2 key and one RSA-2048 key, made once by the base library.
struct Keys {
    // The same SM2 key is kept in three forms: this blob for the SKF call, the raw scalar d for
    // the base library and an EVP_PKEY for OpenSSL. The peers thus sign with one key.
    ECCPRIVATEKEYBLOB sm2 = {};
    uint8_t d[32], x[32], y[32];
    RSAPRIVATEKEYBLOB rsa = {};
    EVP_PKEY *sm2Key = nullptr;
    EVP_PKEY *rsaKey = nullptr;
    uint8_t digest[32];
    Keys()
    {
        // A fixed pattern cut to a byte: index 0 gives 1, and index 31 gives 280, stored as 24.
        for (int i = 0; i < 32; ++i)
            digest[i] = uint8_t(i * 9 + 1);
        // Has to run before the blob and the OpenSSL key are filled, as both are built from d, x
        // and y.
        KvSm2GenKey(d, x, y);
        sm2.BitLen = 256;
        // The scalar is right-aligned in the blob's longer field; the 32 bytes before it keep the
        // zeros of the initialiser.
        memcpy(sm2.PrivateKey + 32, d, 32);
        rsa.AlgID = SGD_RSA;
        rsa.BitLen = 2048;
        KvRsaGen(2048, rsa.Modulus, rsa.PublicExponent, rsa.PrivateExponent, rsa.Prime1, rsa.Prime2,
                 rsa.Prime1Exponent, rsa.Prime2Exponent, rsa.Coefficient);
        sm2Key = OpenSslSm2(d);
        rsaKey = OpenSslRsa(rsa);
    }
    // Builds a key from a parameter list that stays the caller's to free. The result is null if
    // any step fails, and otherwise belongs to the caller.
    static EVP_PKEY *FromData(const char *type, int selection, OSSL_PARAM *params)
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
        EVP_PKEY *key = nullptr;
        if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
            EVP_PKEY_fromdata(ctx, &key, selection, params);
        EVP_PKEY_CTX_free(ctx);
        return key;
    }
    EVP_PKEY *OpenSslSm2(const uint8_t *scalar)
    {
        // The uncompressed point form: the byte 0x04, then x and y of 32 bytes each, 65 in all.
        uint8_t point[65] = {0x04};
        memcpy(point + 1, x, 32);
        memcpy(point + 33, y, 32);
        BIGNUM *priv = BN_bin2bn(scalar, 32, nullptr);
        OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point));
        OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY *key = FromData("SM2", EVP_PKEY_KEYPAIR, params);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        // The builder holds the number by reference until OSSL_PARAM_BLD_to_param, so it may not
        // be freed earlier. BN_clear_free also wipes the private scalar.
        BN_clear_free(priv);
        return key;
    }
    static EVP_PKEY *OpenSslRsa(const RSAPRIVATEKEYBLOB &b)
    {
        // Maps the blob's big-endian fields to OpenSSL's parameter names. Lengths follow from 2048
        // bits: 256 bytes for modulus and private exponent, 128 for each prime and CRT value.
        // Prime1 has to stay paired with Prime1Exponent, and Prime2 with Prime2Exponent.
        struct {
            const char *name;
            const uint8_t *bytes;
            int len;
        } fields[] = {
            {OSSL_PKEY_PARAM_RSA_N, b.Modulus, 256},
            {OSSL_PKEY_PARAM_RSA_E, b.PublicExponent, 4},
            {OSSL_PKEY_PARAM_RSA_D, b.PrivateExponent, 256},
            {OSSL_PKEY_PARAM_RSA_FACTOR1, b.Prime1, 128},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, b.Prime2, 128},
            {OSSL_PKEY_PARAM_RSA_EXPONENT1, b.Prime1Exponent, 128},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, b.Prime2Exponent, 128},
            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b.Coefficient, 128},
        };
        OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
        // Keeps the numbers alive until the parameter list has been made from them; they are wiped
        // and freed afterwards.
        std::vector<BIGNUM *> numbers;
        for (const auto &f : fields) {
            numbers.push_back(BN_bin2bn(f.bytes, f.len, nullptr));
            OSSL_PARAM_BLD_push_BN(bld, f.name, numbers.back());
        }
        OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY *key = FromData("RSA", EVP_PKEY_KEYPAIR, params);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        for (BIGNUM *n : numbers)
            BN_clear_free(n);
        return key;
    }
};

Keys &TheKeys()
{
    // Built on the first call, which the cases make before their timed loop, so key generation is
    // not measured. The keys then last for the process, across the libraries loaded for single
    // cases.
    static Keys keys;
    return keys;
}

void EccSignOurs(benchmark::State &state)
{
    SkfLibrary &lib = Library();
    DEVHANDLE dev = Type1Device();
    Keys &k = TheKeys();
    if (!dev) {
        state.SkipWithError("no token");
        return;
    }
    ECCSIGNATUREBLOB sig;
    for (auto _ : state) {
        // The private key travels with each call, so the token's own keys play no part; the device
        // is needed for its handle.
        if (lib.fn.ExtECCSign(dev, &k.sm2, k.digest, 32, &sig) != SAR_OK) {
            state.SkipWithError("SKF_ExtECCSign failed");
            break;
        }
        benchmark::DoNotOptimize(&sig);
    }
    state.SetItemsProcessed(state.iterations());
}

void EccSignOpenSsl(benchmark::State &state)
{
    Keys &k = TheKeys();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.sm2Key, nullptr);
    // Room for the longest DER form: two integers of up to 33 bytes with 2 bytes of header each,
    // plus 2 for the sequence, make 72.
    uint8_t der[80];
    for (auto _ : state) {
        size_t len = sizeof(der);
        // EVP_PKEY_sign takes the 32 bytes as a finished digest and hashes nothing, which matches
        // what the other two peers are given.
        if (!ctx || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, der, &len, k.digest, 32) != 1) {
            state.SkipWithError("OpenSSL SM2 signature failed");
            break;
        }
        benchmark::DoNotOptimize(der);
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void EccSignBase(benchmark::State &state)
{
    Keys &k = TheKeys();
    // The base library returns the two halves raw, without the DER encoding that is part of
    // OpenSSL's time.
    uint8_t r[32], s[32];
    for (auto _ : state) {
        if (KvSm2Sign(k.d, k.digest, r, s) != KV_OK) {
            state.SkipWithError("KvSm2Sign failed");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(EccSignOurs)->Name("skf_ext_ecc_sign/ours");
BENCHMARK(EccSignOpenSsl)->Name("skf_ext_ecc_sign/openssl");
BENCHMARK(EccSignBase)->Name("skf_ext_ecc_sign/base");

void RsaPriOurs(benchmark::State &state)
{
    SkfLibrary &lib = Library();
    DEVHANDLE dev = Type1Device();
    Keys &k = TheKeys();
    if (!dev) {
        state.SkipWithError("no token");
        return;
    }
    uint8_t in[256], out[256];
    // The input read as a number must be below the modulus. A 2048-bit modulus starts with a byte
    // of at least 0x80, so a leading 0x33 is in range for any key.
    memset(in, 0x33, sizeof(in));
    for (auto _ : state) {
        ULONG len = sizeof(out);
        if (lib.fn.ExtRSAPriKeyOperation(dev, &k.rsa, in, 256, out, &len) != SAR_OK) {
            state.SkipWithError("SKF_ExtRSAPriKeyOperation failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void RsaPriOpenSsl(benchmark::State &state)
{
    Keys &k = TheKeys();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.rsaKey, nullptr);
    uint8_t in[256], out[256];
    memset(in, 0x33, sizeof(in));
    for (auto _ : state) {
        size_t len = sizeof(out);
        // Decryption without padding is the plain private-key operation: 256 bytes in, 256 bytes
        // out, and no padding check that could reject the arbitrary input.
        if (!ctx || EVP_PKEY_decrypt_init(ctx) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1 ||
            EVP_PKEY_decrypt(ctx, out, &len, in, sizeof(in)) != 1) {
            state.SkipWithError("OpenSSL RSA failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void RsaPriBase(benchmark::State &state)
{
    Keys &k = TheKeys();
    const RSAPRIVATEKEYBLOB &b = k.rsa;
    uint8_t in[256], out[256];
    memset(in, 0x33, sizeof(in));
    for (auto _ : state) {
        // Works from the primes and CRT values alone, without modulus or private exponent. The 256
        // is the length in bytes.
        if (KvRsaDec(256, b.Prime1, b.Prime2, b.Prime1Exponent, b.Prime2Exponent, b.Coefficient, in, out) !=
            KV_OK) {
            state.SkipWithError("KvRsaDec failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(RsaPriOurs)->Name("skf_ext_rsa_pri_2048/ours");
BENCHMARK(RsaPriOpenSsl)->Name("skf_ext_rsa_pri_2048/openssl");
BENCHMARK(RsaPriBase)->Name("skf_ext_rsa_pri_2048/base");

} // namespace hostcrypto
} // namespace
