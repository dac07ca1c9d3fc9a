// Another program that holds a token, for the listing tests: with an IPC
// folder of its own (it shares only the token with the clients), it loads the
// token library, connects the one token it finds and locks it through the
// library's GM/T 0016 interface, says "locked", keeps the lock until a line
// arrives on its standard input, then says "unlocked".
// usage: token_holder <libKvTOLVEN>
#include "kv_own_ipc.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

// The interface's types as an application declares them on 64-bit Linux.
typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef void *DEVHANDLE;
typedef ULONG (*EnumDevFn)(BOOL present, char *names, ULONG *size);
typedef ULONG (*ConnectDevFn)(char *name, DEVHANDLE *dev);
typedef ULONG (*DeviceFn)(DEVHANDLE dev);
typedef ULONG (*LockDevFn)(DEVHANDLE dev, ULONG timeoutMs);

constexpr ULONG kLockTimeoutMs = 10000;

template <typename Fn> Fn Bind(void *module, const char *name)
{
    return reinterpret_cast<Fn>(dlsym(module, name));
}

int Say(const char *what, ULONG rc = 0)
{
    printf("%s %08X\n", what, rc);
    fflush(stdout);
    return rc == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return Say("usage: token_holder <library>", 1);
    // Made before the library is loaded: the process has one thread.
    if (!kvtest::EnterOwnIpc())
        return Say("no IPC folder of its own", 1);
    void *module = dlopen(argv[1], RTLD_NOW);
    if (!module)
        return Say("no library", 1);
    auto enumDev = Bind<EnumDevFn>(module, "SKF_EnumDev");
    auto connectDev = Bind<ConnectDevFn>(module, "SKF_ConnectDev");
    auto lockDev = Bind<LockDevFn>(module, "SKF_LockDev");
    auto unlockDev = Bind<DeviceFn>(module, "SKF_UnlockDev");
    auto disconnectDev = Bind<DeviceFn>(module, "SKF_DisConnectDev");
    if (!enumDev || !connectDev || !lockDev || !unlockDev || !disconnectDev)
        return Say("missing functions", 1);
    char names[1024] = {};
    ULONG size = sizeof(names);
    ULONG rc = enumDev(1, names, &size);
    if (rc != 0)
        return Say("SKF_EnumDev", rc);
    if (names[0] == '\0' || names[strlen(names) + 1] != '\0')
        return Say("not one token", 1);
    DEVHANDLE dev = nullptr;
    if ((rc = connectDev(names, &dev)) != 0)
        return Say("SKF_ConnectDev", rc);
    // A lock with a time-out claims the token against every program at once.
    if ((rc = lockDev(dev, kLockTimeoutMs)) != 0)
        return Say("SKF_LockDev", rc);
    Say("locked");
    char line[16];
    if (!fgets(line, sizeof(line), stdin))
        Say("no line");
    rc = unlockDev(dev);
    disconnectDev(dev);
    return Say("unlocked", rc);
}
