// Text helpers of the HTTP signing server: certificate times as seconds since
// 1970, Base64 and the HTTP answer. No base library: the server carries none.
#ifndef KV_CERT_SERVER_TEXT_H
#define KV_CERT_SERVER_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Reads `digits` decimal digits at *cursor into a number within [min, max],
// advancing the cursor; a non-digit or a value out of range sets *error to 1.
int mypint(const char **cursor, const char *end, int digits, int min, int max, int *error);

// Seconds since 1970-01-01 00:00 UTC of an ASN.1 UTCTime (type 23) or
// GeneralizedTime (type 24) text; 0 with *error 1 (bad text) or 2 (out of range).
int64_t CertTimeToSeconds(int type, const char *text, std::size_t length, int *error);

// RFC 4648 Base64 with padding and no line breaks; returns the text length.
std::size_t base64_encode(const unsigned char *data, std::size_t length, std::string *out);

// The whole HTTP answer: the status line ("200 OK", or the code, " Else Error = "
// and the code again), the fixed headers, CORS for an allowed Origin only, and
// the body for result 0 only.
std::string Response(const std::string &body, int32_t result, const std::string &allowedOrigin);

#endif
