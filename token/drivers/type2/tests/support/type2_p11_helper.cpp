// A second PKCS#11 application for the object-file tests: loads the token
// library of this build, opens a session on the first token, logs the user
// in with the PIN given as its argument and prints "ready"; at each line
// that arrives it creates one public data object and prints "created" and
// the result in hex.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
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
    char line[64];
    while (fgets(line, sizeof(line), stdin)) {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        char label[] = "from the helper";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, label, sizeof(label) - 1}};
        CK_OBJECT_HANDLE object = 0;
        CK_RV rv = f->C_CreateObject(session, t, 4, &object);
        printf("created %lx\n", static_cast<unsigned long>(rv));
        fflush(stdout);
    }
    f->C_Finalize(nullptr);
    return 0;
}
