// The GM/T 0016 smart-key interface as an application sees it: the types,
// structures and return codes of the public standard, written for this test
// client on its own (a 64-bit Linux build: ULONG and BOOL 32-bit, handles
// pointer-sized, structures packed). Nothing here comes from the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace gmt {

// Fixed at 32 bits because unsigned long is 64 bits on 64-bit Linux. With that type the blobs
// below would grow, and a length pointer would cover eight bytes where the interface has four.
typedef uint32_t ULONG;
// A plain 32-bit integer, not C++ bool. It takes four bytes as a parameter or behind a pointer, as
// in GetPINInfo's pbDefaultPin.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
// Not const, since the same type serves for names passed in and for list buffers filled by calls
// such as EnumDev. A string literal therefore needs a cast or a writable copy.
typedef char *LPSTR;
// The handle types below are all aliases of this one void pointer, so the compiler accepts an
// HCONTAINER where a DEVHANDLE is due. It also lets CloseHandle take a key, hash or MAC handle
// without a cast.
typedef void *HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

// The trailing underscore keeps the name apart from a TRUE macro, which the preprocessor would
// replace even inside a namespace. Comparing with TRUE_ matches the value 1 alone, while a plain
// if accepts any nonzero BOOL.
constexpr BOOL TRUE_ = 1;
constexpr BOOL FALSE_ = 0;

// Return codes.
constexpr ULONG SAR_OK = 0x00000000;
// From here the standard codes run without a gap from 0x0A000001 to 0x0A000032, which is 50
// values. A gap or a repeat after an edit is a sign of a mistyped constant.
constexpr ULONG SAR_FAIL = 0x0A000001;
constexpr ULONG SAR_UNKNOWNERR = 0x0A000002;
constexpr ULONG SAR_NOTSUPPORTYETERR = 0x0A000003;
constexpr ULONG SAR_FILEERR = 0x0A000004;
constexpr ULONG SAR_INVALIDHANDLEERR = 0x0A000005;
constexpr ULONG SAR_INVALIDPARAMERR = 0x0A000006;
constexpr ULONG SAR_READFILEERR = 0x0A000007;
constexpr ULONG SAR_WRITEFILEERR = 0x0A000008;
constexpr ULONG SAR_NAMELENERR = 0x0A000009;
constexpr ULONG SAR_KEYUSAGEERR = 0x0A00000A;
constexpr ULONG SAR_MODULUSLENERR = 0x0A00000B;
constexpr ULONG SAR_NOTINITIALIZEERR = 0x0A00000C;
constexpr ULONG SAR_OBJERR = 0x0A00000D;
constexpr ULONG SAR_MEMORYERR = 0x0A00000E;
constexpr ULONG SAR_TIMEOUTERR = 0x0A00000F;
constexpr ULONG SAR_INDATALENERR = 0x0A000010;
constexpr ULONG SAR_INDATAERR = 0x0A000011;
constexpr ULONG SAR_GENRANDERR = 0x0A000012;
constexpr ULONG SAR_HASHOBJERR = 0x0A000013;
constexpr ULONG SAR_HASHERR = 0x0A000014;
constexpr ULONG SAR_GENRSAKEYERR = 0x0A000015;
constexpr ULONG SAR_RSAMODULUSLENERR = 0x0A000016;
constexpr ULONG SAR_CSPIMPRTPUBKEYERR = 0x0A000017;
constexpr ULONG SAR_RSAENCERR = 0x0A000018;
constexpr ULONG SAR_RSADECERR = 0x0A000019;
constexpr ULONG SAR_HASHNOTEQUALERR = 0x0A00001A;
constexpr ULONG SAR_KEYNOTFOUNTERR = 0x0A00001B;
constexpr ULONG SAR_CERTNOTFOUNTERR = 0x0A00001C;
constexpr ULONG SAR_NOTEXPORTERR = 0x0A00001D;
constexpr ULONG SAR_DECRYPTPADERR = 0x0A00001E;
constexpr ULONG SAR_MACLENERR = 0x0A00001F;
constexpr ULONG SAR_BUFFER_TOO_SMALL = 0x0A000020;
constexpr ULONG SAR_KEYINFOTYPEERR = 0x0A000021;
constexpr ULONG SAR_NOT_EVENTERR = 0x0A000022;
constexpr ULONG SAR_DEVICE_REMOVED = 0x0A000023;
constexpr ULONG SAR_PIN_INCORRECT = 0x0A000024;
constexpr ULONG SAR_PIN_LOCKED = 0x0A000025;
constexpr ULONG SAR_PIN_INVALID = 0x0A000026;
constexpr ULONG SAR_PIN_LEN_RANGE = 0x0A000027;
constexpr ULONG SAR_USER_ALREADY_LOGGED_IN = 0x0A000028;
constexpr ULONG SAR_USER_PIN_NOT_INITIALIZED = 0x0A000029;
constexpr ULONG SAR_USER_TYPE_INVALID = 0x0A00002A;
constexpr ULONG SAR_APPLICATION_NAME_INVALID = 0x0A00002B;
constexpr ULONG SAR_APPLICATION_EXISTS = 0x0A00002C;
constexpr ULONG SAR_USER_NOT_LOGGED_IN = 0x0A00002D;
constexpr ULONG SAR_APPLICATION_NOT_EXISTS = 0x0A00002E;
constexpr ULONG SAR_FILE_ALREADY_EXIST = 0x0A00002F;
constexpr ULONG SAR_NO_ROOM = 0x0A000030;
constexpr ULONG SAR_FILE_NOT_EXIST = 0x0A000031;
constexpr ULONG SAR_REACH_MAX_CONTAINER_COUNT = 0x0A000032;
// This library's own codes.
constexpr ULONG SAR_KV_NO_SUCH_DEVICE = 0x0A10000D;
// These codes have 0x0A10 in the upper half where the standard ones have 0x0A00, so compare all 32
// bits. The low half alone is ambiguous: 0x0010 here is also the low half of SAR_INDATALENERR.
constexpr ULONG SAR_KV_SM2_VERIFY_FAILED = 0x0A100010;
constexpr ULONG SAR_KV_SECURITY_STATUS = 0x0A100016;

// Algorithm identifiers.
constexpr ULONG SGD_SM1_ECB = 0x00000101;
constexpr ULONG SGD_SSF33_ECB = 0x00000201;
// The block cipher values combine a family and a mode. For SM4 the family part is 0x400, with 0x01
// for ECB, 0x02 for CBC and 0x10 for MAC; the ECB values of SM1 and SSF33 end in the same 0x01.
constexpr ULONG SGD_SM4_ECB = 0x00000401;
constexpr ULONG SGD_SM4_CBC = 0x00000402;
constexpr ULONG SGD_SM4_MAC = 0x00000410;
constexpr ULONG SGD_RSA = 0x00010000;
constexpr ULONG SGD_SM2_1 = 0x00020100;
// The digest values are small single bits that reappear as mode bits in the cipher values:
// SGD_SM4_ECB & SGD_SM3 is 1. Test a complete identifier with ==, not with a mask.
constexpr ULONG SGD_SM3 = 0x00000001;
constexpr ULONG SGD_SHA1 = 0x00000002;
constexpr ULONG SGD_SHA256 = 0x00000004;

// PIN types and device states.
constexpr ULONG ADMIN_TYPE = 0;
// The administrator is 0, so a PIN type left at zero selects ADMIN_TYPE and not the user.
// VerifyPIN, ChangePIN and GetPINInfo take this value as ulPINType.
constexpr ULONG USER_TYPE = 1;
constexpr ULONG DEV_ABSENT_STATE = 0;
constexpr ULONG DEV_PRESENT_STATE = 1;

// File rights.
constexpr ULONG SECURE_NEVER_ACCOUNT = 0x00000000;
// The rights are bits for CreateFile and for the ReadRights and WriteRights of FILEATTRIBUTE.
// Administrator and user together make 0x11. SECURE_NEVER_ACCOUNT is 0, so it can be recognized
// only by equality, as masking with it gives 0 for any value.
constexpr ULONG SECURE_ADM_ACCOUNT = 0x00000001;
constexpr ULONG SECURE_USER_ACCOUNT = 0x00000010;
// Includes the bits of both accounts, since 0xFF & 0x01 and 0xFF & 0x10 are nonzero. Check for
// this value first when telling the rights apart by single bits.
constexpr ULONG SECURE_ANYONE_ACCOUNT = 0x000000FF;

#pragma pack(push, 1)
// Two bytes with an alignment of 1. DEVINFO holds three of these, and their 6 bytes put its first
// ULONG off a 4-byte boundary.
struct VERSION {
    BYTE major;
    BYTE minor;
};

// The packed form, filled by GetDevInfo. GetDevInfoP0 takes DEVINFO_P0 instead, and the two are
// not interchangeable: the numeric fields start two bytes later there, so reading one form as the
// other yields shifted values.
struct DEVINFO {
    VERSION Version;
    // The text fields have a fixed width and no length beside them. Bound a read by the array
    // size, so that a text filling the whole field does not run on into the next one.
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    // Starts at 2 + 64 + 64 + 32 + 32 + 2 + 2 = 198, which is not a multiple of 4. Reading it
    // through the struct works, but a ULONG pointer to it would be misaligned, so copy the value
    // out first.
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
};

// One fixed size for every key length. ExportPublicKey returns either this or ECCPUBLICKEYBLOB
// through a bare BYTE pointer; at 268 against 132 bytes, a buffer of this size has room for both.
struct RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    // Room for 2048 bits. BitLen tells how much of it counts: a 1024-bit modulus has 128
    // significant bytes, so the array size must not be taken for the key size.
    BYTE Modulus[256];
    BYTE PublicExponent[4];
};

// Begins with the same four fields as RSAPUBLICKEYBLOB, so its first 268 bytes have the layout of
// the public blob. The private values follow in the clear, as this is the form GenExtRSAKey hands
// to the caller.
struct RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[256];
    BYTE PublicExponent[4];
    BYTE PrivateExponent[256];
    // The primes and the three values derived from them are half as wide as the modulus: 128 bytes
    // for a 2048-bit key, 64 significant bytes for a 1024-bit one.
    BYTE Prime1[128];
    BYTE Prime2[128];
    BYTE Prime1Exponent[128];
    BYTE Prime2Exponent[128];
    BYTE Coefficient[128];
};

struct ECCPUBLICKEYBLOB {
    ULONG BitLen;
    // Each coordinate has room for 512 bits. A 256-bit SM2 coordinate has 32 significant bytes, so
    // the other 32 are filler and have to be dropped before the value goes to code that expects
    // the bare coordinate.
    BYTE XCoordinate[64];
    BYTE YCoordinate[64];
};

struct ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    // As wide as one coordinate of the public blob, so a 256-bit key fills half of it and BitLen
    // carries the real size.
    BYTE PrivateKey[64];
};

// A header with a tail of variable length. The size to allocate is offsetof(ECCCIPHERBLOB, Cipher)
// + CipherLen, and an SM2 ciphertext part is as long as its plaintext: 16 bytes need 164 + 16 =
// 180. ExtECCEncrypt and ECCExportSessionKey take no buffer size, so the caller has to provide
// enough room beforehand.
struct ECCCIPHERBLOB {
    BYTE XCoordinate[64];
    BYTE YCoordinate[64];
    // Exactly one SM3 digest, with no length field of its own, unlike the ciphertext after it.
    BYTE HASH[32];
    ULONG CipherLen;
    // Only the first byte of the ciphertext lies inside the struct. Assigning or copying by sizeof
    // keeps 165 bytes and loses the rest, so copy by the computed size.
    BYTE Cipher[1];
};

// Has no length or BitLen, so the curve size must be known from the key. For 256-bit SM2, r and s
// have 32 significant bytes each, and the 128-byte struct is not the 64-byte r and s pair that
// other interfaces use.
struct ECCSIGNATUREBLOB {
    BYTE r[64];
    BYTE s[64];
};

// EncryptInit and DecryptInit take this by value, while MacInit takes a pointer. Its size and
// layout are thus part of the calling convention, and a changed field would upset the call itself,
// not just the data read.
struct BLOCKCIPHERPARAM {
    BYTE IV[32];
    // Counts the bytes of IV in use, not the array size: 16 for SM4 in CBC mode, whose block is 16
    // bytes.
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
};

// The argument of ImportECCKeyPair. The private key is encrypted under a symmetric key, and that
// symmetric key travels in ECCCipherBlob encrypted with SM2, so both parts have to belong together
// for the import to recover the key pair.
struct ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    // The same 64-byte width as ECCPRIVATEKEYBLOB's PrivateKey, but encrypted with the cipher
    // named in ulSymmAlgID.
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    // Must stay last, because its ciphertext runs on past the end of the struct. With a 16-byte
    // symmetric key the whole blob takes 208 + 164 + 16 = 388 bytes, against a sizeof of 373.
    ECCCIPHERBLOB ECCCipherBlob;
};

struct FILEATTRIBUTE {
    // Holds 31 characters and a terminator. Since the array has no length field, limit reads to 32
    // bytes.
    CHAR FileName[32];
    ULONG FileSize;
    // Both rights use the SECURE_ values above and are separate, so a file can be readable by
    // anyone yet writable by the user alone.
    ULONG ReadRights;
    ULONG WriteRights;
};
#pragma pack(pop)

// The library's vendor layout of DEVINFO: the same fields, naturally aligned.
struct DEVINFO_P0 {
    // Declared after the pack pop on purpose of layout: inside the packed region this struct would
    // shrink to the 294 bytes of DEVINFO. Keep the field order the same in both when changing
    // either.
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    // The compiler puts two padding bytes before this field, moving it from 198 to 200. The fields
    // after it need no further padding, so each is exactly two bytes later than in DEVINFO.
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
};

static_assert(sizeof(DEVINFO) == 294, "DEVINFO");
// The total alone would not notice two fields of equal size trading places with others around
// them, so the offsets are pinned too. Checking the first and last ULONG fixes the run between
// them: 198 + 7 * 4 = 226.
static_assert(offsetof(DEVINFO, Manufacturer) == 2 && offsetof(DEVINFO, Issuer) == 66 &&
                  offsetof(DEVINFO, Label) == 130 && offsetof(DEVINFO, SerialNumber) == 162 &&
                  offsetof(DEVINFO, HWVersion) == 194 && offsetof(DEVINFO, FirmwareVersion) == 196 &&
                  offsetof(DEVINFO, AlgSymCap) == 198 && offsetof(DEVINFO, MaxBufferSize) == 226 &&
                  offsetof(DEVINFO, Reserved) == 230,
              "DEVINFO layout");
// 294 plus the two padding bytes. The result is already a multiple of 4, so nothing is added at
// the end.
static_assert(sizeof(DEVINFO_P0) == 296, "DEVINFO_P0");
static_assert(offsetof(DEVINFO_P0, AlgSymCap) == 200 && offsetof(DEVINFO_P0, MaxBufferSize) == 228 &&
                  offsetof(DEVINFO_P0, Reserved) == 232,
              "DEVINFO_P0 layout");
// 4 bytes of BitLen and two coordinates of 64 bytes: 4 + 64 + 64 = 132.
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132 && offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4 &&
                  offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68,
              "ECCPUBLICKEYBLOB");
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB");
// The odd size depends on packing. With natural alignment the offsets would stay the same, but
// three bytes of tail padding would raise the size from 165 to 168.
static_assert(sizeof(ECCCIPHERBLOB) == 165 && offsetof(ECCCIPHERBLOB, HASH) == 128 &&
                  offsetof(ECCCIPHERBLOB, CipherLen) == 160 && offsetof(ECCCIPHERBLOB, Cipher) == 164,
              "ECCCIPHERBLOB");
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB");
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB");
// The 268 bytes shared with the public blob, a 256-byte private exponent and five 128-byte values:
// 268 + 256 + 640 = 1164.
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB");
static_assert(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM");
static_assert(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE");
// PubKey follows three ULONGs and the 64-byte key, 12 + 64 = 76, and the cipher blob follows its
// 132 bytes at 208. CipherLen is 160 bytes into that blob, hence 368.
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76 && offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208 &&
                  offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.CipherLen) == 368,
              "ENVELOPEDKEYBLOB");

// The functions this client calls, with their parameters.
// clang-format off
#define GMT_SKF_CALLED(X) \
    X(EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG *pulSize)) \
    X(ConnectDev, (LPSTR szName, DEVHANDLE *phDev)) \
    X(DisConnectDev, (DEVHANDLE hDev)) \
    X(GetDevState, (LPSTR szDevName, ULONG *pulDevState)) \
    X(SetLabel, (DEVHANDLE hDev, LPSTR szLabel)) \
    X(GetDevInfo, (DEVHANDLE hDev, DEVINFO *pDevInfo)) \
    X(GetDevInfoP0, (DEVHANDLE hDev, DEVINFO_P0 *pDevInfo)) \
    X(LockDev, (DEVHANDLE hDev, ULONG ulTimeOut)) \
    X(UnlockDev, (DEVHANDLE hDev)) \
    X(Transmit, (DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen)) \
    X(WaitForDevEvent, (LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent)) \
    X(CancelWaitForDevEvent, (void)) \
    X(CloseHandle, (HANDLE hHandle)) \
    X(DevAuth, (DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen)) \
    X(ChangeDevAuthKey, (DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen)) \
    X(VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount)) \
    X(ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG *pulRetryCount)) \
    X(GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount, BOOL *pbDefaultPin)) \
    X(UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount)) \
    X(ClearSecureState, (HAPPLICATION hApplication)) \
    X(CreateApplication, (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, ULONG dwAdminPinRetryCount, LPSTR szUserPin, ULONG dwUserPinRetryCount, ULONG dwCreateFileRights, HAPPLICATION *phApplication)) \
    X(EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize)) \
    X(DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName)) \
    X(OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication)) \
    X(CloseApplication, (HAPPLICATION hApplication)) \
    X(CreateFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights)) \
    X(DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName)) \
    X(EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize)) \
    X(GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo)) \
    X(ReadFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen)) \
    X(WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize)) \
    X(CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer)) \
    X(DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName)) \
    X(OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer)) \
    X(CloseContainer, (HCONTAINER hContainer)) \
    X(EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize)) \
    X(GetContainerType, (HCONTAINER hContainer, ULONG *pulContainerType)) \
    X(ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen)) \
    X(ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen)) \
    X(GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob)) \
    X(GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob)) \
    X(ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen)) \
    X(RSASignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen)) \
    X(ECCSignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature)) \
    X(RSADecrypt, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen)) \
    X(ECCDecrypt, (HCONTAINER hContainer, BOOL bSignFlag, ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen)) \
    X(Ex_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE *pbOldKey, ULONG ulOldKeyLen, BYTE *pbNewKey, ULONG ulNewKeyLen)) \
    X(Ex_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob)) \
    X(Ex_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob)) \
    X(SignData, (ULONG ulAlgID, HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen)) \
    X(RSAVerify, (DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG ulSignLen)) \
    X(ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature)) \
    X(Ex_RSAPrvKeyDecrypt, (HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen)) \
    X(Ex_PrvKeyDecrypt, (HCONTAINER hContainer, BOOL bSignFlag, ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen))
// clang-format on

// The cipher, digest, MAC, random and external-key functions.
// clang-format off
#define GMT_SKF_CALLED_CRYPTO(X) \
    X(SetSymmKey, (DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey)) \
    X(EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)) \
    X(Encrypt, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen)) \
    X(EncryptUpdate, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen)) \
    X(EncryptFinal, (HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen)) \
    X(DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)) \
    X(Decrypt, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen)) \
    X(DecryptUpdate, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen)) \
    X(DecryptFinal, (HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen)) \
    X(DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, BYTE *pucID, ULONG ulIDLen, HANDLE *phHash)) \
    X(Digest, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen)) \
    X(DigestUpdate, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen)) \
    X(DigestFinal, (HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen)) \
    X(MacInit, (HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac)) \
    X(Mac, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen)) \
    X(MacUpdate, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen)) \
    X(MacFinal, (HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen)) \
    X(GenRandom, (DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen)) \
    X(ImportRSAKeyPair, (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen)) \
    X(ImportECCKeyPair, (HCONTAINER hContainer, ENVELOPEDKEYBLOB *pEnvelopedKeyBlob)) \
    X(RSASignHash, (HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, BYTE *pbSignature, ULONG *pulSignLen)) \
    X(ECCSignHash, (HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, ECCSIGNATUREBLOB *pSignature)) \
    X(GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob)) \
    X(ExtRSAPubKeyOperation, (DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen)) \
    X(ExtRSAPriKeyOperation, (DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen)) \
    X(ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText, ULONG ulPlainTextLen, ECCCIPHERBLOB *pCipherText)) \
    X(ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen)) \
    X(ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature)) \
    X(ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature)) \
    X(ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey)) \
    X(RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey)) \
    X(ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey, ECCCIPHERBLOB *pData, HANDLE *phSessionKey)) \
    X(Ex_GenerateKey, (HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phKey)) \
    X(Ex_RSAExportSessionKeyByHandle, (HANDLE hKey, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen)) \
    X(Ex_ECCExportSessionKeyByHandle, (HANDLE hKey, ECCPUBLICKEYBLOB *pPubKey, ECCCIPHERBLOB *pData)) \
    X(GenerateAgreementDataWithECC, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phAgreementHandle)) \
    X(GenerateKeyWithECC, (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle)) \
    X(GenerateAgreementDataAndKeyWithECC, (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle))
// clang-format on

// Every name the library exports under this interface.
// clang-format off
#define GMT_SKF_ALL_NAMES(X) \
    X(WaitForDevEvent) X(CancelWaitForDevEvent) X(EnumDev) X(ConnectDev) X(DisConnectDev) X(GetDevState) \
    X(SetLabel) X(GetDevInfo) X(GetDevInfoP0) X(LockDev) X(UnlockDev) X(Transmit) X(ChangeDevAuthKey) \
    X(Ex_ChangeDevAuthKey) X(DevAuth) X(ChangePIN) X(GetPINInfo) X(VerifyPIN) X(UnblockPIN) X(ClearSecureState) \
    X(CreateApplication) X(EnumApplication) X(DeleteApplication) X(OpenApplication) X(CloseApplication) \
    X(CreateFile) X(DeleteFile) X(EnumFiles) X(GetFileInfo) X(ReadFile) X(WriteFile) X(CreateContainer) \
    X(DeleteContainer) X(OpenContainer) X(CloseContainer) X(EnumContainer) X(GetContainerType) \
    X(ImportCertificate) X(ExportCertificate) X(GenRSAKeyPair) X(GenECCKeyPair) X(Ex_GenRSAKeyPair) \
    X(Ex_GenECCKeyPair) X(ExportPublicKey) X(ImportRSAKeyPair) X(ImportECCKeyPair) X(SetSymmKey) \
    X(ImportSessionKey) X(RSAExportSessionKey) X(ECCExportSessionKey) X(Ex_GenerateKey) X(Ex_GetSessionKey) \
    X(Ex_RSAExportSessionKeyByHandle) X(Ex_ECCExportSessionKeyByHandle) X(GenerateAgreementDataWithECC) \
    X(GenerateKeyWithECC) X(GenerateAgreementDataAndKeyWithECC) X(EncryptInit) X(Encrypt) X(EncryptUpdate) \
    X(EncryptFinal) X(DecryptInit) X(Decrypt) X(DecryptUpdate) X(DecryptFinal) X(DigestInit) X(Digest) \
    X(DigestUpdate) X(DigestFinal) X(MacInit) X(Mac) X(MacUpdate) X(MacFinal) X(GenRandom) X(SignData) \
    X(RSASignData) X(ECCSignData) X(RSASignHash) X(ECCSignHash) X(RSAVerify) X(ECCVerify) X(RSADecrypt) \
    X(ECCDecrypt) X(Ex_RSAPrvKeyDecrypt) X(Ex_PrvKeyDecrypt) X(GenExtRSAKey) X(ExtRSAPubKeyOperation) \
    X(ExtRSAPriKeyOperation) X(ExtECCEncrypt) X(ExtECCDecrypt) X(ExtECCSign) X(ExtECCVerify) X(CloseHandle)
// clang-format on

#define GMT_SKF_POINTER(name, params) ULONG(*name) params;
// A table of function pointers generated from the two lists above. X(LockDev, (DEVHANDLE hDev,
// ULONG ulTimeOut)) becomes ULONG(*LockDev)(DEVHANDLE hDev, ULONG ulTimeOut); the parentheses
// around the parameters keep their commas inside one macro argument. The members have no
// initializers, so a local table holds indeterminate pointers unless it is created with {}.
// Ex_GetSessionKey appears only in GMT_SKF_ALL_NAMES, which gives no parameters, and so has no
// member here.
struct SkfFunctions {
    // A function added to either list gets its member here without further edits. A name present
    // in both lists would be declared twice and fail to compile, so keep the lists disjoint.
    GMT_SKF_CALLED(GMT_SKF_POINTER)
    GMT_SKF_CALLED_CRYPTO(GMT_SKF_POINTER)
};
#undef GMT_SKF_POINTER

} // namespace gmt
