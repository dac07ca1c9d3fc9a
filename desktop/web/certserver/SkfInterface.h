// The smart-key (SKF) interface as the signing server calls it: the GM/T 0016
// types it passes (a 64-bit Linux build: ULONG and BOOL 32-bit, handles
// pointer-sized, structures packed) and the table of 79 functions bound by
// name from the token library at run time.
#ifndef KV_SKF_INTERFACE_H
#define KV_SKF_INTERFACE_H

#include <cstdint>

// Fixed at 32 bits because unsigned long has 64 on 64-bit Linux. The structure layouts and the
// ULONG pointers handed to the library depend on this width.
typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char *LPSTR;
// The device, application and container handles below are all this same void pointer, so the
// compiler does not notice when one is passed for another.
typedef void *HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

// The SKF functions return a ULONG status: zero is success, any other value an error code.
constexpr ULONG SAR_OK = 0;
constexpr ULONG SAR_FAIL = 0x0A000001;
// The digest identifiers are values for the algId argument of SKF_DigestInit.
constexpr ULONG SGD_SM3 = 1;
constexpr ULONG SGD_SHA1 = 2;
// Goes into the pinType argument of SKF_VerifyPIN and selects the user's PIN, not the
// administrator's.
constexpr ULONG USER_TYPE = 1;

#pragma pack(push, 1)
struct VERSION {
    BYTE major;
    BYTE minor;
};
// The library fills this structure through a pointer, so each offset must match its own. Without
// packing, AlgSymCap would move from offset 198 to 200 and the size would grow from 294 to 296.
struct DEVINFO {
    VERSION Version;
    // The type does not promise a terminating NUL in this and the next three text fields, so a
    // reader should stop at the field's width.
    char Manufacturer[64];
    char Issuer[64];
    char Label[32];
    char SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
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
// The arrays have room for 512-bit coordinates; a 256-bit curve such as SM2 needs only 32 of the
// 64 bytes, so BitLen has to be considered when reading them.
struct ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[64];
    BYTE YCoordinate[64];
};
// Holds the two raw numbers of a signature at fixed width, not a DER encoding; a caller that needs
// DER has to convert them.
struct ECCSIGNATUREBLOB {
    BYTE r[64];
    BYTE s[64];
};
#pragma pack(pop)
// The sum is 2 for Version, 192 for the four texts, 4 for the two other versions, 32 for eight
// ULONGs and 64 reserved.
static_assert(sizeof(DEVINFO) == 294, "DEVINFO layout");
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB layout");

// The table's names in table order (one list for the names and the indexes).
#define KV_SKF_FUNCTIONS(X)                   \
    X(SKF_WaitForDevEvent)                    \
    X(SKF_CancelWaitForDevEvent)              \
    X(SKF_EnumDev)                            \
    X(SKF_ConnectDev)                         \
    X(SKF_DisConnectDev)                      \
    X(SKF_GetDevState)                        \
    X(SKF_SetLabel)                           \
    X(SKF_GetDevInfo)                         \
    X(SKF_LockDev)                            \
    X(SKF_UnlockDev)                          \
    X(SKF_Transmit)                           \
    X(SKF_ChangeDevAuthKey)                   \
    X(SKF_DevAuth)                            \
    X(SKF_ChangePIN)                          \
    X(SKF_GetPINInfo)                         \
    X(SKF_VerifyPIN)                          \
    X(SKF_UnblockPIN)                         \
    X(SKF_ClearSecureState)                   \
    X(SKF_CreateApplication)                  \
    X(SKF_EnumApplication)                    \
    X(SKF_DeleteApplication)                  \
    X(SKF_OpenApplication)                    \
    X(SKF_CloseApplication)                   \
    X(SKF_CreateFile)                         \
    X(SKF_DeleteFile)                         \
    X(SKF_EnumFiles)                          \
    X(SKF_GetFileInfo)                        \
    X(SKF_ReadFile)                           \
    X(SKF_WriteFile)                          \
    X(SKF_CreateContainer)                    \
    X(SKF_DeleteContainer)                    \
    X(SKF_OpenContainer)                      \
    X(SKF_CloseContainer)                     \
    X(SKF_EnumContainer)                      \
    X(SKF_GetContainerType)                   \
    X(SKF_ImportCertificate)                  \
    X(SKF_ExportCertificate)                  \
    X(SKF_GenRandom)                          \
    X(SKF_GenExtRSAKey)                       \
    X(SKF_GenRSAKeyPair)                      \
    X(SKF_ImportRSAKeyPair)                   \
    X(SKF_RSASignData)                        \
    X(SKF_RSAVerify)                          \
    X(SKF_RSAExportSessionKey)                \
    X(SKF_ExtRSAPubKeyOperation)              \
    X(SKF_GenECCKeyPair)                      \
    X(SKF_ImportECCKeyPair)                   \
    X(SKF_ECCSignData)                        \
    X(SKF_ECCSignHash)                        \
    X(SKF_ECCVerify)                          \
    X(SKF_ECCExportSessionKey)                \
    X(SKF_ExtECCEncrypt)                      \
    X(SKF_ExtECCVerify)                       \
    X(SKF_GenerateAgreementDataWithECC)       \
    X(SKF_GenerateKeyWithECC)                 \
    X(SKF_GenerateAgreementDataAndKeyWithECC) \
    X(SKF_ExportPublicKey)                    \
    X(SKF_ImportSessionKey)                   \
    X(SKF_SetSymmKey)                         \
    X(SKF_EncryptInit)                        \
    X(SKF_Encrypt)                            \
    X(SKF_EncryptUpdate)                      \
    X(SKF_EncryptFinal)                       \
    X(SKF_DecryptInit)                        \
    X(SKF_Decrypt)                            \
    X(SKF_DecryptUpdate)                      \
    X(SKF_DecryptFinal)                       \
    X(SKF_DigestInit)                         \
    X(SKF_Digest)                             \
    X(SKF_DigestUpdate)                       \
    X(SKF_DigestFinal)                        \
    X(SKF_MacInit)                            \
    X(SKF_Mac)                                \
    X(SKF_MacUpdate)                          \
    X(SKF_MacFinal)                           \
    X(SKF_CloseHandle)                        \
    X(SKF_ECCDecrypt)                         \
    X(SKF_RSADecrypt)                         \
    X(SKF_RSASignHash)

// Makes an enumerator of each name, so SKF_EnumDev, third in the list, becomes kSKF_EnumDev with
// value 2. SkfFunctionList.cpp expands the same list into strings, which keeps index and name in
// step when the list changes.
#define KV_SKF_INDEX(name) k##name,
// The count comes after the last name, so it equals the number of entries and is itself not a
// valid index.
enum SkfFunctionIndex { KV_SKF_FUNCTIONS(KV_SKF_INDEX) kSkfFunctionCount };
#undef KV_SKF_INDEX
// Stops the build when a name is added to or lost from the list without this number being changed
// too.
static_assert(kSkfFunctionCount == 79, "the SKF table has 79 entries");

// The signatures of the functions the server calls.
typedef ULONG (*PFN_SKF_EnumDev)(BOOL present, LPSTR nameList, ULONG *size);
// The handle received here is what the application and digest functions take as device; it is
// given back with SKF_DisConnectDev.
typedef ULONG (*PFN_SKF_ConnectDev)(LPSTR name, DEVHANDLE *device);
typedef ULONG (*PFN_SKF_DisConnectDev)(DEVHANDLE device);
typedef ULONG (*PFN_SKF_GetDevInfo)(DEVHANDLE device, DEVINFO *info);
// The PIN is checked for an opened application, so SKF_OpenApplication comes first. The last
// argument receives the number of tries left.
typedef ULONG (*PFN_SKF_VerifyPIN)(HAPPLICATION app, ULONG pinType, LPSTR pin, ULONG *retryCount);
typedef ULONG (*PFN_SKF_OpenApplication)(DEVHANDLE device, LPSTR name, HAPPLICATION *app);
typedef ULONG (*PFN_SKF_CloseApplication)(HAPPLICATION app);
// Needs an open application, and the container handle is closed before the application's.
typedef ULONG (*PFN_SKF_OpenContainer)(HAPPLICATION app, LPSTR name, HCONTAINER *container);
typedef ULONG (*PFN_SKF_CloseContainer)(HCONTAINER container);
// The names come back one after another, each ended by a NUL, with an extra NUL after the last.
// The size is the buffer's on entry and the list's on return.
typedef ULONG (*PFN_SKF_EnumContainer)(HAPPLICATION app, LPSTR nameList, ULONG *size);
// Tells RSA from ECC containers, which decides between the two signing functions below.
typedef ULONG (*PFN_SKF_GetContainerType)(HCONTAINER container, ULONG *type);
// A true signFlag asks for the signing certificate, false for the encryption one. The length is
// the buffer's on entry and the certificate's on return.
typedef ULONG (*PFN_SKF_ExportCertificate)(HCONTAINER container, BOOL signFlag, BYTE *cert, ULONG *length);
// The blob is untyped because its structure depends on the key: for an ECC container it is an
// ECCPUBLICKEYBLOB.
typedef ULONG (*PFN_SKF_ExportPublicKey)(HCONTAINER container, BOOL signFlag, BYTE *blob, ULONG *length);
typedef ULONG (*PFN_SKF_RSASignData)(HCONTAINER container, BYTE *data, ULONG length, BYTE *signature,
                                     ULONG *signatureLength);
// Takes no signature length, unlike the RSA function, because the result is a structure of fixed
// size. The data is the digest to sign, not the message.
typedef ULONG (*PFN_SKF_ECCSignData)(HCONTAINER container, BYTE *data, ULONG length,
                                     ECCSIGNATUREBLOB *signature);
// The public key and the signer's id matter for SM3 ahead of an SM2 signature, where they are
// hashed in before the message. The handle received goes to the update and final calls.
typedef ULONG (*PFN_SKF_DigestInit)(DEVHANDLE device, ULONG algId, ECCPUBLICKEYBLOB *publicKey, BYTE *id,
                                    ULONG idLength, HANDLE *hash);
// May be called repeatedly to hash data in pieces, between the init and the final call.
typedef ULONG (*PFN_SKF_DigestUpdate)(HANDLE hash, BYTE *data, ULONG length);
typedef ULONG (*PFN_SKF_DigestFinal)(HANDLE hash, BYTE *digest, ULONG *length);

// m_blkSkfFunList: one entry per name, NULL when the name is missing.
struct SkfFunctionList {
    // An entry has no type of its own: test it for NULL, then cast it to the PFN type of the same
    // name. A wrong pairing would compile and call the function with the wrong arguments.
    void *entry[kSkfFunctionCount];
};

// Loads the library once (immediate binding) and resolves the whole table
// again; a missing library leaves every entry NULL.
void GetSKFFunList(const char *libraryPath);

// The table as last resolved.
const SkfFunctionList &SkfTable();

// The name of a table entry (for tests and messages).
const char *SkfFunctionName(SkfFunctionIndex index);

#endif
