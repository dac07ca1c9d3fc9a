// The one list of the SKF exports: name, parameters, the arguments the
// export forwards to its KvSKF_ implementation, and whether that
// implementation is built (Done) or still answers "not supported" (Todo).
#pragma once

#include "skf/skf_types.h"

// clang-format off
#define KV_SKF_FUNCTIONS(X) \
    X(WaitForDevEvent, (LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent), (szDevName, pulDevNameLen, pulEvent), Done) \
    X(CancelWaitForDevEvent, (void), (), Done) \
    X(EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG *pulSize), (SkfBool(bPresent), szNameList, pulSize), Done) \
    X(ConnectDev, (LPSTR szName, DEVHANDLE *phDev), (szName, phDev), Done) \
    X(DisConnectDev, (DEVHANDLE hDev), (hDev), Done) \
    X(GetDevState, (LPSTR szDevName, ULONG *pulDevState), (szDevName, pulDevState), Done) \
    X(SetLabel, (DEVHANDLE hDev, LPSTR szLabel), (hDev, szLabel), Done) \
    X(GetDevInfo, (DEVHANDLE hDev, SkfDevInfo *pDevInfo), (hDev, pDevInfo), Done) \
    X(GetDevInfoP0, (DEVHANDLE hDev, SkfDevInfoP0 *pDevInfo), (hDev, pDevInfo), Done) \
    X(LockDev, (DEVHANDLE hDev, ULONG ulTimeOut), (hDev, ulTimeOut), Done) \
    X(UnlockDev, (DEVHANDLE hDev), (hDev), Done) \
    X(Transmit, (DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen), (hDev, pbCommand, ulCommandLen, pbData, pulDataLen), Done) \
    X(ChangeDevAuthKey, (DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen), (hDev, pbKeyValue, ulKeyLen), Done) \
    X(Ex_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE *pbOldKey, ULONG ulOldKeyLen, BYTE *pbNewKey, ULONG ulNewKeyLen), (hDev, pbOldKey, ulOldKeyLen, pbNewKey, ulNewKeyLen), Done) \
    X(DevAuth, (DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen), (hDev, pbAuthData, ulLen), Done) \
    X(ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG *pulRetryCount), (hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount), Done) \
    X(GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount, BOOL *pbDefaultPin), (hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin), Done) \
    X(VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount), (hApplication, ulPINType, szPIN, pulRetryCount), Done) \
    X(UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount), (hApplication, szAdminPIN, szNewUserPIN, pulRetryCount), Done) \
    X(ClearSecureState, (HAPPLICATION hApplication), (hApplication), Done) \
    X(CreateApplication, (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, ULONG dwAdminPinRetryCount, LPSTR szUserPin, ULONG dwUserPinRetryCount, ULONG dwCreateFileRights, HAPPLICATION *phApplication), (hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights, phApplication), Done) \
    X(EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize), (hDev, szAppName, pulSize), Done) \
    X(DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName), (hDev, szAppName), Done) \
    X(OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication), (hDev, szAppName, phApplication), Done) \
    X(CloseApplication, (HAPPLICATION hApplication), (hApplication), Done) \
    X(CreateFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights), (hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights), Done) \
    X(DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName), (hApplication, szFileName), Done) \
    X(EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize), (hApplication, szFileList, pulSize), Done) \
    X(GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, SkfFileAttribute *pFileInfo), (hApplication, szFileName, pFileInfo), Done) \
    X(ReadFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen), (hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen), Done) \
    X(WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize), (hApplication, szFileName, ulOffset, pbData, ulSize), Done) \
    X(CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer), (hApplication, szContainerName, phContainer), Done) \
    X(DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName), (hApplication, szContainerName), Done) \
    X(OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer), (hApplication, szContainerName, phContainer), Done) \
    X(CloseContainer, (HCONTAINER hContainer), (hContainer), Done) \
    X(EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize), (hApplication, szContainerName, pulSize), Done) \
    X(GetContainerType, (HCONTAINER hContainer, ULONG *pulContainerType), (hContainer, pulContainerType), Done) \
    X(ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen), (hContainer, SkfBool(bSignFlag), pbCert, ulCertLen), Done) \
    X(ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen), (hContainer, SkfBool(bSignFlag), pbCert, pulCertLen), Done) \
    X(GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, SkfRsaPublicBlob *pBlob), (hContainer, ulBitsLen, pBlob), Done) \
    X(GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, SkfEccPublicBlob *pBlob), (hContainer, ulAlgId, pBlob), Done) \
    X(Ex_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen, SkfRsaPublicBlob *pBlob), (hContainer, ulKeySpec, ulBitsLen, pBlob), Done) \
    X(Ex_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId, SkfEccPublicBlob *pBlob), (hContainer, ulKeySpec, ulAlgId, pBlob), Done) \
    X(ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen), (hContainer, SkfBool(bSignFlag), pbBlob, pulBlobLen), Done) \
    X(ImportRSAKeyPair, (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen), (hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen), Done) \
    X(ImportECCKeyPair, (HCONTAINER hContainer, SkfEnvelopedKeyBlob *pEnvelopedKeyBlob), (hContainer, pEnvelopedKeyBlob), Done) \
    X(SetSymmKey, (DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey), (hDev, pbKey, ulAlgID, phKey), Done) \
    X(ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey), (hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey), Done) \
    X(RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, SkfRsaPublicBlob *pPubKey, BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey), (hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey), Done) \
    X(ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, SkfEccPublicBlob *pPubKey, SkfEccCipherBlob *pData, HANDLE *phSessionKey), (hContainer, ulAlgId, pPubKey, pData, phSessionKey), Done) \
    X(Ex_GenerateKey, (HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phKey), (hContainer, ulAlgId, phKey), Done) \
    X(Ex_GetSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phKey), (hContainer, ulAlgId, phKey), Done) \
    X(Ex_RSAExportSessionKeyByHandle, (HANDLE hKey, SkfRsaPublicBlob *pPubKey, BYTE *pbData, ULONG *pulDataLen), (hKey, pPubKey, pbData, pulDataLen), Done) \
    X(Ex_ECCExportSessionKeyByHandle, (HANDLE hKey, SkfEccPublicBlob *pPubKey, SkfEccCipherBlob *pData), (hKey, pPubKey, pData), Done) \
    X(GenerateAgreementDataWithECC, (HCONTAINER hContainer, ULONG ulAlgId, SkfEccPublicBlob *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phAgreementHandle), (hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle), Done) \
    X(GenerateKeyWithECC, (HANDLE hAgreementHandle, SkfEccPublicBlob *pECCPubKeyBlob, SkfEccPublicBlob *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle), (hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle), Done) \
    X(GenerateAgreementDataAndKeyWithECC, (HANDLE hContainer, ULONG ulAlgId, SkfEccPublicBlob *pSponsorECCPubKeyBlob, SkfEccPublicBlob *pSponsorTempECCPubKeyBlob, SkfEccPublicBlob *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle), (hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle), Done) \
    X(EncryptInit, (HANDLE hKey, SkfBlockCipherParam EncryptParam), (hKey, EncryptParam), Done) \
    X(Encrypt, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen), (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen), Done) \
    X(EncryptUpdate, (HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen), (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen), Done) \
    X(EncryptFinal, (HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen), (hKey, pbEncryptedData, pulEncryptedDataLen), Done) \
    X(DecryptInit, (HANDLE hKey, SkfBlockCipherParam DecryptParam), (hKey, DecryptParam), Done) \
    X(Decrypt, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen), (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen), Done) \
    X(DecryptUpdate, (HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen), (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen), Done) \
    X(DecryptFinal, (HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen), (hKey, pbDecryptedData, pulDecryptedDataLen), Done) \
    X(DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, SkfEccPublicBlob *pPubKey, BYTE *pucID, ULONG ulIDLen, HANDLE *phHash), (hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash), Done) \
    X(Digest, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen), (hHash, pbData, ulDataLen, pbHashData, pulHashLen), Done) \
    X(DigestUpdate, (HANDLE hHash, BYTE *pbData, ULONG ulDataLen), (hHash, pbData, ulDataLen), Done) \
    X(DigestFinal, (HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen), (hHash, pHashData, pulHashLen), Done) \
    X(MacInit, (HANDLE hKey, SkfBlockCipherParam *pMacParam, HANDLE *phMac), (hKey, pMacParam, phMac), Done) \
    X(Mac, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen), (hMac, pbData, ulDataLen, pbMacData, pulMacLen), Done) \
    X(MacUpdate, (HANDLE hMac, BYTE *pbData, ULONG ulDataLen), (hMac, pbData, ulDataLen), Done) \
    X(MacFinal, (HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen), (hMac, pbMacData, pulMacDataLen), Done) \
    X(GenRandom, (DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen), (hDev, pbRandom, ulRandomLen), Done) \
    X(SignData, (ULONG ulAlgID, HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen), (ulAlgID, hContainer, pbData, ulDataLen, pbSignature, pulSignLen), Done) \
    X(RSASignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen), (hContainer, pbData, ulDataLen, pbSignature, pulSignLen), Done) \
    X(ECCSignData, (HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, SkfEccSignatureBlob *pSignature), (hContainer, pbData, ulDataLen, pSignature), Done) \
    X(RSASignHash, (HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, BYTE *pbSignature, ULONG *pulSignLen), (hContainer, SkfBool(bSignFlag), hHash, pbSignature, pulSignLen), Done) \
    X(ECCSignHash, (HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, SkfEccSignatureBlob *pSignature), (hContainer, SkfBool(bSignFlag), hHash, pSignature), Done) \
    X(RSAVerify, (DEVHANDLE hDev, SkfRsaPublicBlob *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG ulSignLen), (hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen), Done) \
    X(ECCVerify, (DEVHANDLE hDev, SkfEccPublicBlob *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, SkfEccSignatureBlob *pSignature), (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature), Done) \
    X(RSADecrypt, (HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen), (hContainer, SkfBool(bSignFlag), pbIn, ulInLen, pbOut, pulOutLen), Done) \
    X(ECCDecrypt, (HCONTAINER hContainer, BOOL bSignFlag, SkfEccCipherBlob *pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen), (hContainer, SkfBool(bSignFlag), pCipherText, pbPlainText, pulPlainTextLen), Done) \
    X(Ex_RSAPrvKeyDecrypt, (HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen), (hContainer, pbIn, ulInLen, pbOut, pulOutLen), Done) \
    X(Ex_PrvKeyDecrypt, (HCONTAINER hContainer, BOOL bSignFlag, SkfEccCipherBlob *pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen), (hContainer, SkfBool(bSignFlag), pCipherText, pbPlainText, pulPlainTextLen), Done) \
    X(GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, SkfRsaPrivateBlob *pBlob), (hDev, ulBitsLen, pBlob), Done) \
    X(ExtRSAPubKeyOperation, (DEVHANDLE hDev, SkfRsaPublicBlob *pRSAPubKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen), (hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen), Done) \
    X(ExtRSAPriKeyOperation, (DEVHANDLE hDev, SkfRsaPrivateBlob *pRSAPriKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen), (hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen), Done) \
    X(ExtECCEncrypt, (DEVHANDLE hDev, SkfEccPublicBlob *pECCPubKeyBlob, BYTE *pbPlainText, ULONG ulPlainTextLen, SkfEccCipherBlob *pCipherText), (hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText), Done) \
    X(ExtECCDecrypt, (DEVHANDLE hDev, SkfEccPrivateBlob *pECCPriKeyBlob, SkfEccCipherBlob *pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen), (hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen), Done) \
    X(ExtECCSign, (DEVHANDLE hDev, SkfEccPrivateBlob *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen, SkfEccSignatureBlob *pSignature), (hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature), Done) \
    X(ExtECCVerify, (DEVHANDLE hDev, SkfEccPublicBlob *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, SkfEccSignatureBlob *pSignature), (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature), Done) \
    X(CloseHandle, (HANDLE hHandle), (hHandle), Done)
// clang-format on

#define KV_SKF_DECLARE(name, params, args, state) ULONG KvSKF_##name params;
KV_SKF_FUNCTIONS(KV_SKF_DECLARE)
#undef KV_SKF_DECLARE

// Names of the functions that still answer "not supported", NULL-terminated.
const char *const *SkfPlaceholderNames(void);
// Every export name of the list, NULL-terminated.
const char *const *SkfExportNames(void);
