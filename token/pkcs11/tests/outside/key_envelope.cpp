// Writes the base library's key-pair envelope of a key pair for a
// recipient's public key, as the issuer of a key for a token builds it: the
// outside tests hand it to C_UnwrapKey on type-1 tokens.
// usage: key_envelope <recipient public key PEM> <key pair PEM> <envelope out>
// Exit status 0 on success; a message on standard error otherwise.
#include "key_records.h"
#include "kvbase.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <stdio.h>

namespace {

int Fail(const char *what, KvResult rc = 0)
{
    fprintf(stderr, "key_envelope: %s (0x%08X)\n", what, unsigned(rc));
    return 1;
}

EVP_PKEY *ReadKey(const char *path, bool isPrivate)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return nullptr;
    EVP_PKEY *key = isPrivate ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                              : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    return key;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return Fail("usage: key_envelope <recipient public key PEM> <key pair PEM> <envelope out>");
    EVP_PKEY *recipientKey = ReadKey(argv[1], false), *pairKey = ReadKey(argv[2], true);
    BlkAsymKeyTag recipient, pair;
    bool ok = KeyRecord(recipientKey, &recipient, false) && KeyRecord(pairKey, &pair);
    EVP_PKEY_free(recipientKey);
    EVP_PKEY_free(pairKey);
    if (!ok)
        return Fail("a key file holds no RSA or SM2 key");
    uint8_t *envelope = nullptr;
    uint32_t length = 0;
    KvResult rc = KvCfcaEnvelopData(&recipient, KV_SYMM_3DES_3KEY, &pair, &envelope, &length);
    OPENSSL_cleanse(&pair, sizeof(pair));
    if (rc != KV_OK)
        return Fail("envelope", rc);
    FILE *out = fopen(argv[3], "wb");
    ok = out && fwrite(envelope, 1, length, out) == length;
    if (out)
        ok = fclose(out) == 0 && ok;
    KvMemFree(reinterpret_cast<void **>(&envelope));
    return ok ? 0 : Fail("cannot write the envelope");
}
