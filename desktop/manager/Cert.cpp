/*
 * Answers questions about the certificate of one key in a container, reading it from the token
 * anew at each call instead of caching it. The subject path runs from ParsedCert through
 * ReadSubject to the wide GetDn and GetCn, and the narrow forms convert the wide results. Dates go
 * the other way: the narrow GetDateInfo does the work and the wide one converts. Results are
 * copied into the caller's buffers.
 */
#include "Cert.h"

#include "SlotApi.h"
#include "kvbase/kv_x509.h"

#include <string.h>

#include <new>

namespace korvane {

namespace {

constexpr uint32_t kCertRoom = 10240;
constexpr uint32_t kDnRoom = 4096;
constexpr uint32_t kDateRoom = 15;
constexpr uint32_t kCntNameRoom = 65;
constexpr uint32_t kParseWithSignature = 2;
constexpr int kSecondsPerDay = 86400;

// Replaceable through SetClock, where null brings back time; one clock serves all CCert objects.
CCert::PFN_Clock g_pfnClock = time;

// Fixed-width digits of a date text.
int Digits(const char *text, int from, int count)
{
    int value = 0;
    for (int i = from; i < from + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

int DaysLeft(const char *notAfter)
{
    struct tm when;
    memset(&when, 0, sizeof(when));
    // struct tm counts years from 1900 and months from 0, so 20250301 gives 125, 2 and 1.
    when.tm_year = Digits(notAfter, 0, 4) - 1900;
    when.tm_mon = Digits(notAfter, 4, 2) - 1;
    when.tm_mday = Digits(notAfter, 6, 2);
    when.tm_hour = Digits(notAfter, 8, 2);
    when.tm_min = Digits(notAfter, 10, 2);
    when.tm_sec = Digits(notAfter, 12, 2);
    when.tm_isdst = -1;
    // Division truncates toward zero, so the added or subtracted day keeps 0 from appearing: 90000
    // seconds left give 1 + 1 = 2, 3600 left give 0 + 1 = 1, and 3600 past give 0 - 1 = -1. A
    // difference of exactly 0 counts as expired.
    long long difference = (long long)mktime(&when) - (long long)g_pfnClock(nullptr);
    // A valid certificate has at least one day left, an expired one at most -1.
    return difference > 0 ? int(difference / kSecondsPerDay + 1) : int(difference / kSecondsPerDay - 1);
}

// A text of exactly len characters into a caller's buffer of size characters.
KvResult CopyText(const char *text, uint32_t len, char *out, uint32_t size)
{
    // A null buffer means the caller does not want this text.
    if (!out)
        return KV_OK;
    // The terminator needs room too: 14 digits take a buffer of 15.
    if (size < len + 1)
        return KV_ERR_BUFFER_TOO_SMALL;
    memcpy(out, text, len);
    out[len] = '\0';
    return KV_OK;
}

KvResult Widen(const char *text, EnCodePage page, wchar_t *out, uint32_t size)
{
    // Size is this function's own copy, so a length written back does not reach the caller.
    return KvMultiByteToWideChar(text, page, out, &size);
}

// A certificate read from its container and parsed; the parsed positions
// point into the DER held here.
struct ParsedCert {
    uint8_t *der = nullptr;
    BlkCertInfoTag info;
    ~ParsedCert() { delete[] der; }
    KvResult Read(ICert *cert)
    {
        der = new (std::nothrow) uint8_t[kCertRoom];
        if (!der)
            return KV_ERR_NO_MEMORY;
        uint32_t len = kCertRoom;
        KvResult rc = cert->GetCertData(der, &len);
        memset(&info, 0, sizeof(info));
        // Set after the clearing, which would otherwise wipe the level before the parser reads it.
        info.u4ParseLevel = kParseWithSignature;
        if (rc == KV_OK)
            rc = KvCertParse(der, len, nullptr, 0, &info);
        return rc;
    }
};

} // namespace

void CCert::SetClock(PFN_Clock clock) { g_pfnClock = clock ? clock : time; }

CCert::CCert(ICryptDevice *device, uint32_t cnt, uint32_t keySpec)
    : m_pDevice(device), m_u4CntHandle(cnt), m_u4KeySpec(keySpec)
{
    if (m_pDevice)
        m_pDevice->AddRef();
}

CCert::~CCert() { SafeRelease(m_pDevice); }

uint32_t CCert::GetCntHandle() { return m_u4CntHandle; }

uint32_t CCert::GetKeySpec() { return m_u4KeySpec; }

ICryptDevice *CCert::GetDevice()
{
    if (m_pDevice)
        m_pDevice->AddRef();
    return m_pDevice;
}

KvResult CCert::GetCertData(uint8_t *buffer, uint32_t *length)
{
    return SlotCntReadCert(m_u4CntHandle, m_u4KeySpec, buffer, length);
}

KvResult CCert::ReadCntInfo(BlkCntInfoTag *info)
{
    memset(info, 0, sizeof(*info));
    return SlotCntGetInfo(m_u4CntHandle, info);
}

EnBool CCert::IsSm2()
{
    BlkCntInfoTag info;
    // An unreadable container answers the same 0 as another algorithm.
    if (ReadCntInfo(&info) != KV_OK)
        return 0;
    // Key spec 2 selects the signing key; any other value falls to the exchange key.
    const BlkCntKeyInfoTag &pair = m_u4KeySpec == 2 ? info.blkSignKey : info.blkExchangeKey;
    return pair.u4Alg == 1 ? 1 : 0;
}

KvResult CCert::GetCntName(char *name, uint32_t size)
{
    BlkCntInfoTag info;
    KvResult rc = ReadCntInfo(&info);
    if (rc != KV_OK)
        return rc;
    uint32_t len = uint32_t(strnlen(info.szName, sizeof(info.szName)));
    // Takes the shorter of the terminated text and the reported length, so a u4NameLen that is too
    // large has no effect.
    if (info.u4NameLen < len)
        len = info.u4NameLen;
    return KvGetReturnString(info.szName, len, name, &size);
}

KvResult CCert::GetCntName(wchar_t *name, uint32_t size)
{
    char text[kCntNameRoom];
    KvResult rc = GetCntName(text, sizeof(text));
    if (rc != KV_OK)
        return rc;
    return Widen(text, KV_CP_DEFAULT, name, size);
}

KvResult CCert::ReadSubject(char *dn, uint32_t size)
{
    ParsedCert cert;
    KvResult rc = cert.Read(this);
    if (rc == KV_OK)
        rc = KvCertParseDn(cert.info.pu1Subject, cert.info.u4SubjectLen, dn, &size);
    return rc;
}

KvResult CCert::GetDn(wchar_t *dn, uint32_t size)
{
    char *text = new (std::nothrow) char[kDnRoom];
    if (!text)
        return KV_ERR_NO_MEMORY;
    KvResult rc = ReadSubject(text, kDnRoom);
    if (rc == KV_OK)
        rc = Widen(text, KV_CP_UTF8, dn, size);
    delete[] text;
    return rc;
}

KvResult CCert::GetCn(wchar_t *cn, uint32_t size)
{
    char *text = new (std::nothrow) char[kDnRoom];
    if (!text)
        return KV_ERR_NO_MEMORY;
    KvResult rc = ReadSubject(text, kDnRoom);
    if (rc == KV_OK) {
        // The value runs from behind CN= to the next comma or the end: C=XX,CN=Test,O=Org gives
        // Test. Without CN= the answer is KV_ERR_NOT_FOUND.
        char *start = strstr(text, "CN=");
        if (!start) {
            rc = KV_ERR_NOT_FOUND;
        } else {
            start += 3;
            char *end = strchr(start, ',');
            if (end)
                *end = '\0';
            rc = Widen(start, KV_CP_UTF8, cn, size);
        }
    }
    // start points into text, so the buffer goes only after the conversion.
    delete[] text;
    return rc;
}

namespace {
// A text form through the wide form of the same question.
template <typename Fn> KvResult Narrowed(Fn wide, char *out, uint32_t size)
{
    wchar_t *text = new (std::nothrow) wchar_t[kDnRoom];
    if (!text)
        return KV_ERR_NO_MEMORY;
    KvResult rc = wide(text, kDnRoom);
    if (rc == KV_OK)
        rc = KvWideCharToMultiByte(text, KV_CP_DEFAULT, out, &size);
    delete[] text;
    return rc;
}
} // namespace

KvResult CCert::GetDn(char *dn, uint32_t size)
{
    // The wchar_t argument selects the wide overload, so this does not call itself.
    return Narrowed([this](wchar_t *text, uint32_t room) { return GetDn(text, room); }, dn, size);
}

KvResult CCert::GetCn(char *cn, uint32_t size)
{
    return Narrowed([this](wchar_t *text, uint32_t room) { return GetCn(text, room); }, cn, size);
}

KvResult CCert::GetDateInfo(int *daysLeft, char *notBefore, uint32_t beforeSize, char *notAfter,
                            uint32_t afterSize)
{
    ParsedCert cert;
    KvResult rc = cert.Read(this);
    char before[32] = {}, after[32] = {};
    uint32_t beforeLen = sizeof(before), afterLen = sizeof(after);
    if (rc == KV_OK)
        rc = KvCertParseValidity(cert.info.pu1Validity, cert.info.u4ValidityLen, before, &beforeLen, after,
                                 &afterLen);
    if (rc != KV_OK)
        return rc;
    // The dates are 14 digits, YYYYMMDDhhmmss.
    uint32_t beforeChars = uint32_t(strnlen(before, sizeof(before) - 1));
    uint32_t afterChars = uint32_t(strnlen(after, sizeof(after) - 1));
    // DaysLeft reads 14 positions without checking, so a shorter end date is refused before.
    if (afterChars < 14)
        return KV_ERR_INVALID_DATA;
    rc = CopyText(before, beforeChars, notBefore, beforeSize);
    if (rc == KV_OK)
        rc = CopyText(after, afterChars, notAfter, afterSize);
    // Written last, so daysLeft stays untouched when a buffer was too small.
    if (rc == KV_OK && daysLeft)
        *daysLeft = DaysLeft(after);
    return rc;
}

KvResult CCert::GetDateInfo(int *daysLeft, wchar_t *notBefore, uint32_t beforeSize, wchar_t *notAfter,
                            uint32_t afterSize)
{
    // Room for 14 digits and the terminator; a longer date makes the narrow form answer
    // KV_ERR_BUFFER_TOO_SMALL.
    char before[kDateRoom], after[kDateRoom];
    KvResult rc = GetDateInfo(daysLeft, before, sizeof(before), after, sizeof(after));
    if (rc == KV_OK && notBefore)
        rc = Widen(before, KV_CP_DEFAULT, notBefore, beforeSize);
    if (rc == KV_OK && notAfter)
        rc = Widen(after, KV_CP_DEFAULT, notAfter, afterSize);
    return rc;
}

} // namespace korvane
