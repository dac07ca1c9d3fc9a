// Puts an RSA or SM2 key pair and optionally its certificate into a container of a
// type-1 token through the Slot function list of a token library loaded by
// path, as the outside tests need before PKCS#11 key generation exists.
// usage: seed_type1 <library> <user PIN> <container> <key spec> <key.pem> [cert.der]
// Exit status 0 on success; a message on standard error otherwise.
#include "kvslotapi.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Returns 1 so that main can end with return Fail(...); a failure that has no library result
// prints the code as zero.
int Fail(const char *what, KvResult rc = 0)
{
    fprintf(stderr, "seed_type1: %s (0x%08X)\n", what, unsigned(rc));
    return 1;
}

// A key parameter big-endian into width bytes.
bool Number(EVP_PKEY *key, const char *name, uint8_t *to, size_t width)
{
    // Has to start as null: OpenSSL then allocates the number, and this function owns it and frees
    // it below.
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return false;
    // BN_bn2binpad fills with leading zeros and fails when the number needs more than width bytes.
    // The exponent 65537 in four bytes becomes 00 01 00 01.
    bool ok = BN_bn2binpad(bn, to, int(width)) == int(width);
    BN_free(bn);
    return ok;
}

bool RsaRecord(EVP_PKEY *key, BlkAsymKeyTag *r)
{
    // n is the modulus length in bytes and h the length of each prime and CRT value: a 2048-bit
    // key gives n = 256 and h = 128.
    const size_t n = size_t(EVP_PKEY_get_size(key)), h = n / 2;
    // Number writes exactly the width it is given, so both widths are held against the record's
    // fields before anything is copied.
    if (n > sizeof(r->body.rsa.modulus) || h > sizeof(r->body.rsa.prime1))
        return false;
    r->algorithm = KV_ASYM_ALG_RSA;
    r->byteLen = uint32_t(n);
    r->body.rsa.pubExpLen = 4;
    // The chain stops at the first number that is absent or too long, so a key without its CRT
    // values gives no record.
    return Number(key, OSSL_PKEY_PARAM_RSA_E, r->body.rsa.pubExp, 4) &&
           Number(key, OSSL_PKEY_PARAM_RSA_N, r->body.rsa.modulus, n) &&
           Number(key, OSSL_PKEY_PARAM_RSA_D, r->body.rsa.privExp, n) &&
           Number(key, OSSL_PKEY_PARAM_RSA_FACTOR1, r->body.rsa.prime1, h) &&
           Number(key, OSSL_PKEY_PARAM_RSA_FACTOR2, r->body.rsa.prime2, h) &&
           Number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, r->body.rsa.exponent1, h) &&
           Number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, r->body.rsa.exponent2, h) &&
           Number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r->body.rsa.coefficient, h);
}

bool Sm2Record(EVP_PKEY *key, BlkAsymKeyTag *r)
{
    // An uncompressed point: one format byte, then X and Y of 32 bytes each. The length test below
    // refuses the 33-byte compressed form.
    uint8_t point[65];
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &length) != 1 ||
        length != 65)
        return false;
    r->algorithm = KV_ASYM_ALG_SM2;
    r->byteLen = 32;
    memcpy(r->body.sm2.x, point + 1, 32);
    memcpy(r->body.sm2.y, point + 33, 32);
    return Number(key, OSSL_PKEY_PARAM_PRIV_KEY, r->body.sm2.d, 32);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6)
        return Fail("usage: seed_type1 <library> <user PIN> <container> <key spec> <key.pem> [cert.der]");
    const char *pin = argv[2], *container = argv[3];
    const uint32_t keySpec = uint32_t(atoi(argv[4]));
    FILE *f = fopen(argv[5], "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    BlkAsymKeyTag record;
    memset(&record, 0, sizeof(record));
    // The null test has to come first, as the key is then asked for its type; a key of another
    // type ends here too.
    if (!key || !(EVP_PKEY_is_a(key, "RSA") ? RsaRecord(key, &record)
                                            : EVP_PKEY_is_a(key, "SM2") && Sm2Record(key, &record)))
        return Fail("the key file holds no RSA or SM2 key");
    EVP_PKEY_free(key);
    // The certificate is read before the library is loaded, so a bad file stops the run while the
    // token is still untouched.
    std::vector<uint8_t> cert;
    if (argc > 6) {
        std::ifstream in(argv[6], std::ios::binary);
        cert.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A file that cannot be opened also leaves the vector empty and ends here.
        if (cert.empty())
            return Fail("the certificate file is empty");
    }

    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto get = library
                   ? reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(dlsym(library, "SlotGetFunctionList"))
                   : nullptr;
    // get is null when either dlopen or dlsym failed; dlerror gives the text of the one that did.
    if (!get)
        return Fail(dlerror());
    BlkSlotFunTag t;
    memset(&t, 0, sizeof(t));
    t.u4Size = sizeof(t);
    KvResult rc = get(&t);
    if (rc != KV_OK || (rc = t.SlotLibInit()) != KV_OK)
        return Fail("the Slot API did not start", rc);
    // Slot 0 stands for "none found", both in the loop condition and in the test after it.
    uint32_t slots[32] = {}, count = 32, slot = 0;
    rc = t.SlotList(1, slots, &count);
    // Takes the first type-1 token. The bound of 32 keeps the index inside the array even if the
    // returned count is larger; a slot whose token information cannot be read is passed over.
    for (uint32_t i = 0; rc == KV_OK && i < count && i < 32 && !slot; ++i) {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof(info));
        info.u4Size = KV_TOKEN_INFO_SIZE;
        info.u4Version = KV_TOKEN_INFO_VERSION;
        if (t.SlotGetTokenInfo(slots[i], &info) == KV_OK && info.u4TokenType == 1)
            slot = slots[i];
    }
    if (!slot)
        return Fail("no type-1 token", rc);
    uint32_t cnt = 0;
    if ((rc = t.SlotVerifyPin(slot, 1, pin, uint32_t(strlen(pin)))) != KV_OK)
        return Fail("PIN", rc);
    // A container that is already there is reused and a new one is made only when the search does
    // not succeed, so the program can run again with the same name.
    if (t.SlotCntFind(slot, container, &cnt) != KV_OK &&
        (rc = t.SlotCntCreate(slot, container, &cnt)) != KV_OK)
        return Fail("container", rc);
    // The public half (kind 1), then the private one (kind 0).
    if ((rc = t.SlotCntWriteAsymKey(cnt, keySpec, 1, &record)) != KV_OK ||
        (rc = t.SlotCntWriteAsymKey(cnt, keySpec, 0, &record)) != KV_OK)
        return Fail("key", rc);
    // OPENSSL_cleanse rather than memset, which a compiler may drop for a variable that is not
    // read again.
    OPENSSL_cleanse(&record, sizeof(record));
    if (!cert.empty() && (rc = t.SlotCntWriteCert(cnt, keySpec, cert.data(), uint32_t(cert.size()))) != KV_OK)
        return Fail("certificate", rc);
    t.SlotLibFinal();
    return 0;
}
