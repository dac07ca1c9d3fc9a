// The flat attribute list parser on arbitrary bytes: an accepted list is
// written again and read back to the same size.
#include "kvpkcs11.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    P11Object *object = nullptr;
    if (flat_to_list(size ? data : nullptr, CK_ULONG(size), &object) != CKR_OK)
        return 0;
    uint8_t *flat = nullptr;
    CK_ULONG flatSize = 0;
    if (list_to_flat(object, &flat, &flatSize) == CKR_OK) {
        P11Object *again = nullptr;
        if (flat_to_list(flat, flatSize, &again) != CKR_OK || attr_list_size(again) != attr_list_size(object))
            abort();
        attr_list_free(again);
        KvMemFree(reinterpret_cast<void **>(&flat));
    }
    attr_list_free(object);
    return 0;
}
