// Calls C_Finalize from an exit handler registered before the token library
// is loaded, as a crypto library's cleanup does: the handler runs after the
// library's static objects are gone. The program loads the library by path,
// starts it, lists the slots and leaves main without stopping it.
// usage: exit_finalize <library>
// Prints the C_Finalize result of the handler as "C_Finalize at exit: 0x...";
// exit status 0 when the library started, 1 otherwise.
#include "cryptoki.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

CK_FUNCTION_LIST_PTR gs_functions = nullptr;

void FinalizeAtExit()
{
    if (!gs_functions)
        return;
    CK_RV rv = gs_functions->C_Finalize(nullptr);
    printf("C_Finalize at exit: 0x%lX\n", static_cast<unsigned long>(rv));
    fflush(stdout);
}

int Fail(const char *what, CK_RV rv = 0)
{
    fprintf(stderr, "exit_finalize: %s (0x%lX)\n", what, static_cast<unsigned long>(rv));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return Fail("usage: exit_finalize <library>");
    atexit(FinalizeAtExit);
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return Fail(dlerror());
    using GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
    auto getList = reinterpret_cast<GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (!getList)
        return Fail("no C_GetFunctionList");
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_RV rv = getList(&functions);
    if (rv != CKR_OK)
        return Fail("C_GetFunctionList", rv);
    rv = functions->C_Initialize(nullptr);
    if (rv != CKR_OK)
        return Fail("C_Initialize", rv);
    CK_ULONG count = 0;
    rv = functions->C_GetSlotList(CK_FALSE, nullptr, &count);
    if (rv != CKR_OK)
        return Fail("C_GetSlotList", rv);
    printf("slots: %lu\n", static_cast<unsigned long>(count));
    gs_functions = functions;
    return 0;
}
