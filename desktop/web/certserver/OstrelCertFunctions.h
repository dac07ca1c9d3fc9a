// The signing server's four functions on the first present token, through
// the SKF functions of the token library (bound by name at run time).
#ifndef KV_OSTREL_CERT_FUNCTIONS_H
#define KV_OSTREL_CERT_FUNCTIONS_H

#include <cstdint>
#include <openssl/asn1.h>
#include <string>

// Result codes of the signing server besides the SKF statuses.
constexpr int32_t kCertUnknownFunction = 257; // also: no container of the key type
constexpr int32_t kCertNotPost = 258;
constexpr int32_t kCertNoBody = 259;
constexpr int32_t kCertBadBody = 260;

int32_t OstrelCert_Login(const std::string &pin, uint32_t *retryCount);
int32_t OstrelCert_GetDeviceInfo(std::string *serial);
int32_t OstrelSeal_GetCertInfo(int keyType, std::string *serial, std::string *subject, int64_t *notAfter);
int32_t OstrelCert_SignData(const std::string &data, int keyType, std::string *signature,
                            std::string *certificate, uint32_t *certificateLength);

// Seconds since 1970 of a certificate time; 0 with *error set when the time
// is not a UTCTime or GeneralizedTime or not valid.
int64_t ASN1_TIME_get(const ASN1_TIME *time, int *error);

#endif
