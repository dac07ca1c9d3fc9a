/*
 * Carries out the signing server's requests on a token, through function pointers taken by index
 * from a shared table. A request clears its outputs, binds the table, connects the first listed
 * device in a FirstToken that disconnects on return, and hands the SKF status back as its result.
 * For certificate details and signing, a container is chosen by key type and its signature
 * certificate exported; the certificate is then parsed, or Base64-encoded once the data is signed.
 * The order of calls is fixed, since the device handle is needed for the application, the
 * application for the container, and the device again for a digest.
 */
#include "OstrelCertFunctions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <vector>

#include "CertServerText.h"
#include "SkfInterface.h"
#include "kv_build_settings.h"

namespace {

constexpr char kAppName[] = "KorvAppPlexoraV2";
// The sizes told to the token library. The two list buffers are declared two bytes longer, which
// leaves room for closing NULs behind a full list.
constexpr ULONG kDeviceListSize = 1024;
constexpr ULONG kContainerListSize = 256;
constexpr ULONG kCertInfoBufferSize = 8192;
constexpr ULONG kSignCertBufferSize = 4096;
constexpr ULONG kPublicKeyBufferSize = 4096;
// Enough for the signature of a 2048-bit RSA key.
constexpr ULONG kRsaSignatureSize = 256;
// The default signer id of GM/T 0009 for the SM3 digest with a public key.
const BYTE kSm2DefaultId[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                '1', '2', '3', '4', '5', '6', '7', '8'};
// PKCS #1 DigestInfo prefix of a SHA-1 digest.
const BYTE kSha1DigestInfoPrefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                        0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// The cast is unchecked: F and index must name the same function, and the entry must have been
// tested by BindTable, since a call through a null entry would crash.
template <typename F> F Fn(SkfFunctionIndex index) { return reinterpret_cast<F>(SkfTable().entry[index]); }

// Binds the table and tells whether every function a caller needs is there:
// a missing library or name fails the call instead of calling through NULL.
bool BindTable(std::initializer_list<SkfFunctionIndex> needed)
{
    GetSKFFunList(KV_SKF_LIBRARY);
    // A caller has to list the functions its helpers use as well, because the helpers call through
    // Fn without a test of their own.
    for (SkfFunctionIndex index : needed) {
        if (SkfTable().entry[index] == nullptr)
            return false;
    }
    return true;
}

// The first present token for one function. Ending with SKF_DisConnectDev
// drops every handle made under the device, so the long-running server keeps
// none between requests.
class FirstToken {
public:
    ~FirstToken()
    {
        // Runs on each return path of the owning function. The device is null until Connect is
        // called, so a token that was not connected makes no call here.
        if (device_ != nullptr && SkfTable().entry[kSKF_DisConnectDev] != nullptr)
            Fn<PFN_SKF_DisConnectDev>(kSKF_DisConnectDev)(device_);
    }

    // SKF_EnumDev and SKF_ConnectDev of the first name; the list is kept for
    // the console line of Login.
    ULONG Connect()
    {
        // Goes in as the room in the buffer; the library writes the list's size back.
        ULONG size = kDeviceListSize;
        // The 1 asks for devices that are present, not for all that the library supports.
        ULONG status = Fn<PFN_SKF_EnumDev>(kSKF_EnumDev)(1, names_, &size);
        if (status != SAR_OK)
            return status;
        names_[kDeviceListSize] = '\0';
        // The list is a run of NUL-terminated names, so the start of the buffer is itself the
        // first name.
        return Fn<PFN_SKF_ConnectDev>(kSKF_ConnectDev)(names_, &device_);
    }

    ULONG OpenApplication()
    {
        // The SKF function takes a non-const string, hence the writable copy of the constant.
        char name[sizeof(kAppName)];
        std::memcpy(name, kAppName, sizeof(kAppName));
        return Fn<PFN_SKF_OpenApplication>(kSKF_OpenApplication)(device_, name, &app_);
    }

    const char *Names() const { return names_; }
    DEVHANDLE Device() const { return device_; }
    HAPPLICATION Application() const { return app_; }

private:
    char names_[kDeviceListSize + 2] = {};
    DEVHANDLE device_ = nullptr;
    HAPPLICATION app_ = nullptr;
};

// Opens the container of the key type among the first two of the
// application; 257 when neither has that type.
int32_t ChooseContainer(HAPPLICATION app, int keyType, bool printList, HCONTAINER *container)
{
    // On result 0 the matching container is left open for the caller. On any other result
    // *container must not be used, even though it may hold a handle.
    char list[kContainerListSize + 2] = {};
    ULONG size = kContainerListSize;
    ULONG status = Fn<PFN_SKF_EnumContainer>(kSKF_EnumContainer)(app, list, &size);
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    list[kContainerListSize] = '\0';
    if (printList) {
        std::printf("szContainerName is: %s\n", list);
        std::fflush(stdout);
    }
    // The second name starts behind the first one's NUL. Even a first name of 256 bytes keeps this
    // inside the array: its NUL is at index 256, and names[1] points to index 257, the last byte,
    // which is still zero. With a single container names[1] is an empty string.
    char *names[2] = {list, list + std::strlen(list) + 1};
    for (int i = 0; i < 2; ++i) {
        // The first container is surely open at this point, as a failed open would have returned.
        // It is closed before its handle is overwritten.
        if (i == 1)
            Fn<PFN_SKF_CloseContainer>(kSKF_CloseContainer)(*container);
        *container = nullptr;
        status = Fn<PFN_SKF_OpenContainer>(kSKF_OpenContainer)(app, names[i], container);
        if (status != SAR_OK)
            return static_cast<int32_t>(status);
        ULONG type = 0;
        status = Fn<PFN_SKF_GetContainerType>(kSKF_GetContainerType)(*container, &type);
        if (status != SAR_OK)
            return static_cast<int32_t>(status);
        if (type == static_cast<ULONG>(keyType))
            return 0;
    }
    return kCertUnknownFunction;
}

// The signature certificate of the container, at most `capacity` bytes.
int32_t ExportSignCertificate(HCONTAINER container, ULONG capacity, std::vector<BYTE> *der)
{
    auto exportCertificate = Fn<PFN_SKF_ExportCertificate>(kSKF_ExportCertificate);
    ULONG length = 0;
    // The 1 selects the signature certificate rather than the encryption one. The null buffer
    // makes this call report the length without copying anything.
    ULONG status = exportCertificate(container, 1, nullptr, &length);
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    if (length == 0 || length > capacity)
        return static_cast<int32_t>(SAR_FAIL);
    // Allocates the full capacity instead of the reported length, so any length accepted after the
    // second call lies inside the buffer; the resize then cuts off the unused rest.
    der->assign(capacity, 0);
    status = exportCertificate(container, 1, der->data(), &length);
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    // Tested again because the second call rewrites the length, and the resize below relies on it.
    if (length == 0 || length > capacity)
        return static_cast<int32_t>(SAR_FAIL);
    der->resize(length);
    return 0;
}

// Lets a unique_ptr release the certificate through OpenSSL.
struct X509Free {
    void operator()(X509 *cert) const { X509_free(cert); }
};

// "C=..,S=..,L=..,O=..,OU=..,E=..,CN=..": the present components in this
// order, a comma after each but the common name.
std::string SubjectText(X509_NAME *name)
{
    static const struct {
        int nid;
        const char *label;
    } kComponents[] = {
        {NID_countryName, "C="},      {NID_stateOrProvinceName, "S="},     {NID_localityName, "L="},
        {NID_organizationName, "O="}, {NID_organizationalUnitName, "OU="}, {NID_pkcs9_emailAddress, "E="},
        {NID_commonName, "CN="}};
    std::string text;
    for (const auto &component : kComponents) {
        // A longer value is cut to 255 characters and a NUL.
        char value[256] = {};
        // A negative result means the subject lacks this component, which then leaves no label and
        // no comma. A subject with just a country and a common name reads like "C=CN,CN=Test". If
        // a component occurs several times, the first one is taken.
        if (X509_NAME_get_text_by_NID(name, component.nid, value, sizeof(value)) < 0)
            continue;
        text += component.label;
        text += value;
        if (component.nid != NID_commonName)
            text += ",";
    }
    return text;
}

// An SM2 signature covers the signer's id and public key along with the data. Both are therefore
// given to the digest's start, and the key is exported from the container first. The output is r
// followed by s, 64 bytes, which make 88 Base64 characters.
int32_t SignSm2(const FirstToken &token, HCONTAINER container, const std::string &data,
                std::string *signature)
{
    BYTE blob[kPublicKeyBufferSize] = {};
    ULONG blobLength = sizeof(blob);
    ULONG status = Fn<PFN_SKF_ExportPublicKey>(kSKF_ExportPublicKey)(container, 1, blob, &blobLength);
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    // Fewer bytes would leave part of the key structure below filled with zeros instead of key
    // data.
    if (blobLength < sizeof(ECCPUBLICKEYBLOB))
        return static_cast<int32_t>(SAR_FAIL);
    ECCPUBLICKEYBLOB publicKey;
    // Copied rather than cast, since a byte array need not be aligned for the structure.
    std::memcpy(&publicKey, blob, sizeof(publicKey));
    BYTE id[sizeof(kSm2DefaultId)];
    std::memcpy(id, kSm2DefaultId, sizeof(id));
    HANDLE hash = nullptr;
    status =
        Fn<PFN_SKF_DigestInit>(kSKF_DigestInit)(token.Device(), SGD_SM3, &publicKey, id, sizeof(id), &hash);
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    // The data is hashed as a C string, up to its first NUL; the vector gives the SKF function a
    // writable copy.
    std::vector<BYTE> bytes(data.c_str(), data.c_str() + std::strlen(data.c_str()));
    status =
        Fn<PFN_SKF_DigestUpdate>(kSKF_DigestUpdate)(hash, bytes.data(), static_cast<ULONG>(bytes.size()));
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    BYTE digest[64] = {};
    ULONG digestLength = 32;
    status = Fn<PFN_SKF_DigestFinal>(kSKF_DigestFinal)(hash, digest, &digestLength);
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    ECCSIGNATUREBLOB blobSignature = {};
    status = Fn<PFN_SKF_ECCSignData>(kSKF_ECCSignData)(container, digest, 32, &blobSignature);
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    BYTE rs[64];
    // The blob keeps r and s in 64-byte fields with the number at the right end, so a 256-bit
    // value takes up the last 32 bytes.
    std::memcpy(rs, blobSignature.r + 32, 32);
    std::memcpy(rs + 32, blobSignature.s + 32, 32);
    base64_encode(rs, sizeof(rs), signature);
    return 0;
}

// Signs a SHA-1 digest in PKCS #1 form. The digest needs no key or id here, unlike the SM3 one,
// but the signature has to cover a DigestInfo, so the algorithm prefix is put in front of the
// digest before signing.
int32_t SignRsa(const FirstToken &token, HCONTAINER container, const std::string &data,
                std::string *signature)
{
    HANDLE hash = nullptr;
    ULONG status =
        Fn<PFN_SKF_DigestInit>(kSKF_DigestInit)(token.Device(), SGD_SHA1, nullptr, nullptr, 0, &hash);
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    std::vector<BYTE> bytes(data.c_str(), data.c_str() + std::strlen(data.c_str()));
    status =
        Fn<PFN_SKF_DigestUpdate>(kSKF_DigestUpdate)(hash, bytes.data(), static_cast<ULONG>(bytes.size()));
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    BYTE digestInfo[sizeof(kSha1DigestInfoPrefix) + 64] = {};
    std::memcpy(digestInfo, kSha1DigestInfoPrefix, sizeof(kSha1DigestInfoPrefix));
    ULONG digestLength = 20;
    // The digest is written straight behind the prefix, giving the 15 + 20 = 35 bytes that are
    // signed below.
    status = Fn<PFN_SKF_DigestFinal>(kSKF_DigestFinal)(hash, digestInfo + sizeof(kSha1DigestInfoPrefix),
                                                       &digestLength);
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    BYTE rsaSignature[kRsaSignatureSize] = {};
    ULONG signatureLength = sizeof(rsaSignature);
    status = Fn<PFN_SKF_RSASignData>(kSKF_RSASignData)(
        container, digestInfo, sizeof(kSha1DigestInfoPrefix) + 20, rsaSignature, &signatureLength);
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    // A reported length beyond the array would make the Base64 step read past its end.
    if (signatureLength > sizeof(rsaSignature))
        return static_cast<int32_t>(SAR_FAIL);
    base64_encode(rsaSignature, signatureLength, signature);
    return 0;
}

} // namespace

// Checks the user PIN over a connection that ends with the call. *retryCount takes the count the
// library reports, and stays 0 when an earlier step fails.
int32_t OstrelCert_Login(const std::string &pin, uint32_t *retryCount)
{
    *retryCount = 0;
    if (!BindTable({kSKF_EnumDev, kSKF_ConnectDev, kSKF_DisConnectDev, kSKF_OpenApplication, kSKF_VerifyPIN}))
        return static_cast<int32_t>(SAR_FAIL);
    FirstToken token;
    ULONG status = token.Connect();
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    // %s stops at the first NUL, so this prints the first device name of the list.
    std::printf("szContainerName is: %s\n", token.Names());
    std::fflush(stdout);
    status = token.OpenApplication();
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    // Made whole at once: a grown vector would free its first block unwiped.
    std::vector<char> pinText(pin.size() + 1, '\0');
    std::copy(pin.begin(), pin.end(), pinText.begin());
    ULONG retry = 0;
    status = Fn<PFN_SKF_VerifyPIN>(kSKF_VerifyPIN)(token.Application(), USER_TYPE, pinText.data(), &retry);
    // Wiped before the status is looked at, so a refused PIN leaves no copy here either. Unlike a
    // plain memset, OPENSSL_cleanse is not optimized away.
    OPENSSL_cleanse(pinText.data(), pinText.size());
    *retryCount = retry;
    return static_cast<int32_t>(status);
}

// Needs the device alone: no application is opened and no PIN is checked.
int32_t OstrelCert_GetDeviceInfo(std::string *serial)
{
    serial->clear();
    if (!BindTable({kSKF_EnumDev, kSKF_ConnectDev, kSKF_DisConnectDev, kSKF_GetDevInfo}))
        return static_cast<int32_t>(SAR_FAIL);
    FirstToken token;
    ULONG status = token.Connect();
    if (status == SAR_OK) {
        DEVINFO info = {};
        status = Fn<PFN_SKF_GetDevInfo>(kSKF_GetDevInfo)(token.Device(), &info);
        // The field is of fixed size and may be filled without a NUL, so the search for the end
        // stops at its size.
        if (status == SAR_OK)
            serial->assign(info.SerialNumber, strnlen(info.SerialNumber, sizeof(info.SerialNumber)));
    }
    // Reached after a failed connect or query too; the line then shows an empty serial.
    std::printf("keysn is: %s\n", serial->c_str());
    std::fflush(stdout);
    return static_cast<int32_t>(status);
}

int32_t OstrelSeal_GetCertInfo(int keyType, std::string *serial, std::string *subject, int64_t *notAfter)
{
    serial->clear();
    subject->clear();
    *notAfter = 0;
    if (!BindTable({kSKF_EnumDev, kSKF_ConnectDev, kSKF_DisConnectDev, kSKF_OpenApplication,
                    kSKF_CloseApplication, kSKF_EnumContainer, kSKF_OpenContainer, kSKF_CloseContainer,
                    kSKF_GetContainerType, kSKF_ExportCertificate}))
        return static_cast<int32_t>(SAR_FAIL);
    FirstToken token;
    ULONG status = token.Connect();
    if (status == SAR_OK)
        status = token.OpenApplication();
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    HCONTAINER container = nullptr;
    // From here on failures are carried in result instead of returned at once, so that the
    // application is closed at the end in each case.
    int32_t result = ChooseContainer(token.Application(), keyType, true, &container);
    std::vector<BYTE> der;
    if (result == 0)
        result = ExportSignCertificate(container, kCertInfoBufferSize, &der);
    if (result == 0) {
        // d2i_X509 advances the pointer it is given, so it gets a separate one.
        const unsigned char *cursor = der.data();
        std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        // Each step yields null if the one before did, so a certificate that does not parse and a
        // failed conversion both end in the single test of hex.
        BIGNUM *number = cert ? ASN1_INTEGER_to_BN(X509_get_serialNumber(cert.get()), nullptr) : nullptr;
        char *hex = number ? BN_bn2hex(number) : nullptr;
        if (hex == nullptr) {
            result = static_cast<int32_t>(SAR_FAIL);
        } else {
            *serial = hex;
            // A time that cannot be read leaves *notAfter at 0 without failing the call, as this
            // flag does not enter the result.
            int error = 0;
            *notAfter = ASN1_TIME_get(X509_get0_notAfter(cert.get()), &error);
            *subject = SubjectText(X509_get_subject_name(cert.get()));
        }
        // Both free functions accept null, so this serves the failed case as well.
        OPENSSL_free(hex);
        BN_free(number);
    }
    // Has to come before the return, where the token's destructor disconnects the device the
    // application belongs to.
    Fn<PFN_SKF_CloseApplication>(kSKF_CloseApplication)(token.Application());
    return result;
}

int32_t OstrelCert_SignData(const std::string &data, int keyType, std::string *signature,
                            std::string *certificate, uint32_t *certificateLength)
{
    // The outputs are filled at the very end of their steps, so a failure leaves the certificate
    // empty and its length 0.
    signature->clear();
    certificate->clear();
    *certificateLength = 0;
    if (!BindTable({kSKF_EnumDev, kSKF_ConnectDev, kSKF_DisConnectDev, kSKF_OpenApplication,
                    kSKF_EnumContainer, kSKF_OpenContainer, kSKF_CloseContainer, kSKF_GetContainerType,
                    kSKF_ExportCertificate, kSKF_ExportPublicKey, kSKF_DigestInit, kSKF_DigestUpdate,
                    kSKF_DigestFinal, kSKF_ECCSignData, kSKF_RSASignData}))
        return static_cast<int32_t>(SAR_FAIL);
    FirstToken token;
    ULONG status = token.Connect();
    if (status == SAR_OK)
        status = token.OpenApplication();
    if (status != SAR_OK)
        return static_cast<int32_t>(status);
    HCONTAINER container = nullptr;
    int32_t result = ChooseContainer(token.Application(), keyType, false, &container);
    std::vector<BYTE> der;
    // Exported before signing, so a container without a usable certificate fails before the key is
    // used.
    if (result == 0)
        result = ExportSignCertificate(container, kSignCertBufferSize, &der);
    if (result != 0)
        return result;
    // The container's type equals the key type here; an empty container
    // (type 0) has no key to sign with.
    if (keyType == 2)
        result = SignSm2(token, container, data, signature);
    else if (keyType == 1)
        result = SignRsa(token, container, data, signature);
    else
        result = kCertUnknownFunction;
    if (result != 0)
        return result;
    // The length reported next to the text is that of the DER bytes, not of the Base64: 1000 bytes
    // give a text of 1336 characters but a length of 1000.
    base64_encode(der.data(), der.size(), certificate);
    *certificateLength = static_cast<uint32_t>(der.size());
    return 0;
}

int64_t ASN1_TIME_get(const ASN1_TIME *time, int *error)
{
    *error = 0;
    if (time == nullptr) {
        *error = 1;
        return 0;
    }
    // The bytes are passed with their length, so no closing NUL is relied on. OpenSSL's type
    // numbers for the two time forms, 23 and 24, are the ones CertTimeToSeconds expects; it
    // refuses other types.
    const char *text = reinterpret_cast<const char *>(ASN1_STRING_get0_data(time));
    return CertTimeToSeconds(ASN1_STRING_type(time), text, static_cast<std::size_t>(ASN1_STRING_length(time)),
                             error);
}
