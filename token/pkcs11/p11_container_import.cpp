// Private keys written into containers: replacing the stored attributes of
// a private key that the container already holds. Sending new key material
// to the token is not built yet and is refused.
#include "kvpkcs11.h"

KvResult import_private_key(uint32_t, uint32_t app, uint32_t cnt, uint32_t keySpec, const uint8_t *flat,
                            CK_ULONG size, bool replace)
{
    if (replace)
        return replace_private_key_object(app, cnt, keySpec, flat, size);
    return KvResult(CKR_FUNCTION_NOT_SUPPORTED);
}
