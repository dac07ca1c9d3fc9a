// Stand-in SKF functions for the signing server's fuzz target, in place of
// the table bound from the token library: one token with an application and
// two containers, "RSA" (type 1) and "SM2" (type 2), each with a self-signed
// certificate made at the first call, and fixed answers to the rest. Every
// byte a function is handed is read, so that a length that claims more than
// the caller holds shows under AddressSanitizer.
#include "SkfInterface.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <vector>

namespace {

constexpr ULONG kPinIncorrect = 0x0A000024;
constexpr ULONG kBufferTooSmall = 0x0A000020;
// Each name list holds zero-terminated names one after another and ends with an extra zero. The
// written \0 ends the last name and the literal's own zero ends the list, so sizeof gives 10 here
// and 9 for kContainers.
const char kDevices[] = "Standin0\0";
const char kContainers[] = "RSA\0SM2\0";
const char kPin[] = "12345678";

// Only the addresses of g_device and g_application matter, as handles that later calls compare.
// g_hash and g_containerType also carry a value behind their handle: the digest size and the
// container type.
int g_device;
int g_application;
int g_hash;
// The two containers: their types.
ULONG g_containerType[2] = {1, 2};

// volatile makes each access to the sink observable, so the compiler cannot drop ReadAll's loop
// and with it the reads that AddressSanitizer checks.
volatile BYTE g_sink;

void ReadAll(const void *data, std::size_t length)
{
    const BYTE *bytes = static_cast<const BYTE *>(data);
    for (std::size_t i = 0; i < length; ++i)
        g_sink = static_cast<BYTE>(g_sink ^ bytes[i]);
}

// The certificate both containers export: made once, with a subject of
// every component the server prints.
const std::vector<BYTE> &Certificate()
{
    // The local static runs the lambda once, even with several threads calling, and later calls
    // return a reference to the same bytes.
    static const std::vector<BYTE> der = [] {
        std::vector<BYTE> out;
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        X509_NAME *name = X509_NAME_new();
        const char *const parts[][2] = {{"C", "CN"},
                                        {"ST", "Fuzz"},
                                        {"L", "Stand"},
                                        {"O", "Fuzz"},
                                        {"OU", "Signing"},
                                        {"emailAddress", "a@b.c"},
                                        {"CN", "Standin Signer"}};
        for (const auto &part : parts)
            X509_NAME_add_entry_by_txt(name, part[0], MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>(part[1]), -1, -1, 0);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1234567);
        // Both calls copy the name, so it is still owned here and freed once below.
        X509_set_subject_name(cert, name);
        X509_set_issuer_name(cert, name);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
        X509_set_pubkey(cert, key);
        // Signing comes after every field is set, because the signature covers their encoding.
        X509_sign(cert, key, EVP_sha256());
        // The first i2d_X509 call only measures. The second writes and moves its pointer past the
        // end, which is why it gets cursor. If the measuring fails, out stays empty.
        const int length = i2d_X509(cert, nullptr);
        if (length > 0) {
            out.resize(static_cast<std::size_t>(length));
            unsigned char *cursor = out.data();
            i2d_X509(cert, &cursor);
        }
        X509_NAME_free(name);
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }();
    return der;
}

// Serves the two-step call: a null out asks for the size, then a call with a buffer gets the
// bytes. On each path *size ends as the full length: for the 9-byte container list, a 4-byte
// buffer is left untouched, *size becomes 9 and kBufferTooSmall is returned.
ULONG CopyOut(const void *data, ULONG length, void *out, ULONG *size)
{
    if (out == nullptr) {
        *size = length;
        return SAR_OK;
    }
    // The caller's *size is read only from here on, so a size query with a null out may leave it
    // unset.
    if (*size < length) {
        *size = length;
        return kBufferTooSmall;
    }
    std::memcpy(out, data, length);
    *size = length;
    return SAR_OK;
}

ULONG EnumDev(BOOL, LPSTR nameList, ULONG *size)
{
    return CopyOut(kDevices, sizeof kDevices, nameList, size);
}

ULONG ConnectDev(LPSTR name, DEVHANDLE *device)
{
    // The read includes the terminator. The comparison below stops at the first zero, so kDevices
    // counts as "Standin0" there, without the list's end.
    ReadAll(name, std::strlen(name) + 1);
    *device = std::strcmp(name, kDevices) == 0 ? &g_device : nullptr;
    return *device != nullptr ? SAR_OK : SAR_FAIL;
}

// Opening records nothing, so closing only checks the handle: it succeeds however often it is
// called, and the handle keeps working afterwards. CloseApplication and CloseContainer behave the
// same way.
ULONG DisConnectDev(DEVHANDLE device) { return device == &g_device ? SAR_OK : SAR_FAIL; }

ULONG GetDevInfo(DEVHANDLE device, DEVINFO *info)
{
    if (device != &g_device)
        return SAR_FAIL;
    std::memset(info, 0, sizeof *info);
    // A serial number that fills its field, with no terminating zero.
    std::memset(info->SerialNumber, 'S', sizeof info->SerialNumber);
    return SAR_OK;
}

ULONG OpenApplication(DEVHANDLE device, LPSTR name, HAPPLICATION *app)
{
    // The name is read but not compared: with the right device handle, any application name opens.
    ReadAll(name, std::strlen(name) + 1);
    *app = device == &g_device ? &g_application : nullptr;
    return *app != nullptr ? SAR_OK : SAR_FAIL;
}

ULONG CloseApplication(HAPPLICATION app) { return app == &g_application ? SAR_OK : SAR_FAIL; }

ULONG VerifyPIN(HAPPLICATION app, ULONG, LPSTR pin, ULONG *retryCount)
{
    // The PIN is read before the handle is checked, and the retry count is 5 on every path, so
    // wrong PINs never count down or lock anything.
    ReadAll(pin, std::strlen(pin) + 1);
    *retryCount = 5;
    if (app != &g_application)
        return SAR_FAIL;
    return std::strcmp(pin, kPin) == 0 ? SAR_OK : kPinIncorrect;
}

ULONG EnumContainer(HAPPLICATION app, LPSTR nameList, ULONG *size)
{
    if (app != &g_application)
        return SAR_FAIL;
    return CopyOut(kContainers, sizeof kContainers, nameList, size);
}

ULONG OpenContainer(HAPPLICATION app, LPSTR name, HCONTAINER *container)
{
    ReadAll(name, std::strlen(name) + 1);
    *container = nullptr;
    if (app != &g_application)
        return SAR_FAIL;
    if (std::strcmp(name, "RSA") == 0)
        *container = &g_containerType[0];
    else if (std::strcmp(name, "SM2") == 0)
        *container = &g_containerType[1];
    return *container != nullptr ? SAR_OK : SAR_FAIL;
}

// Compares addresses without dereferencing the handle. GetContainerType depends on this check,
// because it then reads the ULONG behind the handle.
bool IsContainer(HCONTAINER container)
{
    return container == &g_containerType[0] || container == &g_containerType[1];
}

ULONG CloseContainer(HCONTAINER container) { return IsContainer(container) ? SAR_OK : SAR_FAIL; }

ULONG GetContainerType(HCONTAINER container, ULONG *type)
{
    if (!IsContainer(container))
        return SAR_FAIL;
    *type = *static_cast<ULONG *>(container);
    return SAR_OK;
}

ULONG ExportCertificate(HCONTAINER container, BOOL, BYTE *cert, ULONG *length)
{
    if (!IsContainer(container))
        return SAR_FAIL;
    // The certificate is built only once a valid container handle asks for it, even if that call
    // is just a size query.
    const std::vector<BYTE> &der = Certificate();
    return CopyOut(der.data(), static_cast<ULONG>(der.size()), cert, length);
}

ULONG ExportPublicKey(HCONTAINER container, BOOL, BYTE *blob, ULONG *length)
{
    if (!IsContainer(container))
        return SAR_FAIL;
    ECCPUBLICKEYBLOB key = {};
    key.BitLen = 256;
    // 256 bits are 32 bytes. They start at offset 32, after bytes the initialiser left zero, and
    // are fixed values unrelated to the key in the certificate.
    std::memset(key.XCoordinate + 32, 0x11, 32);
    std::memset(key.YCoordinate + 32, 0x22, 32);
    return CopyOut(&key, sizeof key, blob, length);
}

ULONG DigestInit(DEVHANDLE device, ULONG algId, ECCPUBLICKEYBLOB *publicKey, BYTE *id, ULONG idLength,
                 HANDLE *hash)
{
    // Both optional inputs are read before the handle and algorithm are checked, so a wrong
    // idLength shows even in a call that is then refused.
    if (publicKey != nullptr)
        ReadAll(publicKey, sizeof *publicKey);
    if (id != nullptr)
        ReadAll(id, idLength);
    if (device != &g_device || (algId != SGD_SM3 && algId != SGD_SHA1))
        return SAR_FAIL;
    // The single hash object keeps the digest size for DigestFinal, 32 for SM3 and 20 for SHA-1.
    // Another DigestInit overwrites it for handles already given out.
    g_hash = algId == SGD_SM3 ? 32 : 20;
    *hash = &g_hash;
    return SAR_OK;
}

ULONG DigestUpdate(HANDLE hash, BYTE *data, ULONG length)
{
    ReadAll(data, length);
    return hash == &g_hash ? SAR_OK : SAR_FAIL;
}

ULONG DigestFinal(HANDLE hash, BYTE *digest, ULONG *length)
{
    if (hash != &g_hash)
        return SAR_FAIL;
    const ULONG size = static_cast<ULONG>(g_hash);
    // Unlike CopyOut, this offers no size query through a null buffer: *length must hold the room
    // available on entry.
    if (*length < size) {
        *length = size;
        return kBufferTooSmall;
    }
    std::memset(digest, 0x5A, size);
    *length = size;
    return SAR_OK;
}

ULONG ECCSignData(HCONTAINER container, BYTE *data, ULONG length, ECCSIGNATUREBLOB *signature)
{
    ReadAll(data, length);
    // Only the "SM2" container signs here, and only the "RSA" one in RSASignData; the data is read
    // first in both.
    if (container != &g_containerType[1])
        return SAR_FAIL;
    std::memset(signature, 0x33, sizeof *signature);
    return SAR_OK;
}

ULONG RSASignData(HCONTAINER container, BYTE *data, ULONG length, BYTE *signature, ULONG *signatureLength)
{
    ReadAll(data, length);
    if (container != &g_containerType[0])
        return SAR_FAIL;
    // Only the first byte is 0x44; the initialiser makes the other 127 zero.
    const BYTE value[128] = {0x44};
    return CopyOut(value, sizeof value, signature, signatureLength);
}

SkfFunctionList g_table;

#define KV_SKF_NAME(name) #name,
// The macro yields one string per function in list order, so SkfFunctionName is right only while
// SkfFunctionIndex numbers the functions in that same order.
const char *const kNames[kSkfFunctionCount] = {KV_SKF_FUNCTIONS(KV_SKF_NAME)};
#undef KV_SKF_NAME

} // namespace

void GetSKFFunList(const char *)
{
    // Entries not assigned below stay null, and until this function has run the whole table that
    // SkfTable returns is null.
    std::memset(&g_table, 0, sizeof g_table);
    g_table.entry[kSKF_EnumDev] = reinterpret_cast<void *>(EnumDev);
    g_table.entry[kSKF_ConnectDev] = reinterpret_cast<void *>(ConnectDev);
    g_table.entry[kSKF_DisConnectDev] = reinterpret_cast<void *>(DisConnectDev);
    g_table.entry[kSKF_GetDevInfo] = reinterpret_cast<void *>(GetDevInfo);
    g_table.entry[kSKF_OpenApplication] = reinterpret_cast<void *>(OpenApplication);
    g_table.entry[kSKF_CloseApplication] = reinterpret_cast<void *>(CloseApplication);
    g_table.entry[kSKF_VerifyPIN] = reinterpret_cast<void *>(VerifyPIN);
    g_table.entry[kSKF_EnumContainer] = reinterpret_cast<void *>(EnumContainer);
    g_table.entry[kSKF_OpenContainer] = reinterpret_cast<void *>(OpenContainer);
    g_table.entry[kSKF_CloseContainer] = reinterpret_cast<void *>(CloseContainer);
    g_table.entry[kSKF_GetContainerType] = reinterpret_cast<void *>(GetContainerType);
    g_table.entry[kSKF_ExportCertificate] = reinterpret_cast<void *>(ExportCertificate);
    g_table.entry[kSKF_ExportPublicKey] = reinterpret_cast<void *>(ExportPublicKey);
    g_table.entry[kSKF_DigestInit] = reinterpret_cast<void *>(DigestInit);
    g_table.entry[kSKF_DigestUpdate] = reinterpret_cast<void *>(DigestUpdate);
    g_table.entry[kSKF_DigestFinal] = reinterpret_cast<void *>(DigestFinal);
    g_table.entry[kSKF_ECCSignData] = reinterpret_cast<void *>(ECCSignData);
    g_table.entry[kSKF_RSASignData] = reinterpret_cast<void *>(RSASignData);
}

const SkfFunctionList &SkfTable() { return g_table; }

const char *SkfFunctionName(SkfFunctionIndex index)
{
    return index >= 0 && index < kSkfFunctionCount ? kNames[index] : "";
}
