// DN texts given by callers and read from certificates: the limits of a given
// DN, the normalisation that makes spacing, "OID." prefixes and attribute
// order irrelevant, and the whole-attribute match.
#include "ctrl_internal.h"

#include <string.h>

#include <new>
#include <string>
#include <vector>

namespace {

// Drops every run of spaces that stands directly before or after an "=".
std::string WithoutSpacesAroundEquals(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] != ' ') {
            out.push_back(text[i++]);
            continue;
        }
        size_t end = text.find_first_not_of(' ', i);
        bool beforeEquals = end != std::string::npos && text[end] == '=';
        bool afterEquals = !out.empty() && out.back() == '=';
        if (!beforeEquals && !afterEquals)
            out.append(text, i, (end == std::string::npos ? text.size() : end) - i);
        i = end == std::string::npos ? text.size() : end;
    }
    return out;
}

void EraseAll(std::string *text, const char *what)
{
    size_t len = strlen(what);
    for (size_t at = text->find(what); at != std::string::npos; at = text->find(what, at))
        text->erase(at, len);
}

// Splits at ","; with a limit, the last part keeps any further commas.
std::vector<std::string> SplitParts(const std::string &text, size_t limit)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos || (limit != 0 && parts.size() + 1 == limit)) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// FormatDn's work; throws only when memory is short.
void FormatDnText(char *szDn)
{
    std::string text = WithoutSpacesAroundEquals(szDn);
    EraseAll(&text, "OID.");
    EraseAll(&text, "oid.");
    std::vector<std::string> parts = SplitParts(text, KV_CTRL_DN_MAX_PARTS);
    // Selection sort, largest first.
    for (size_t i = 0; i < parts.size(); ++i) {
        size_t largest = i;
        for (size_t j = i + 1; j < parts.size(); ++j)
            if (strcmp(parts[j].c_str(), parts[largest].c_str()) > 0)
                largest = j;
        if (largest != i)
            parts[i].swap(parts[largest]);
    }
    std::string joined;
    joined.reserve(text.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            joined.push_back(',');
        joined += parts[i];
    }
    // Only characters were removed, so the result fits where the text stood.
    memcpy(szDn, joined.c_str(), joined.size() + 1);
}

// Whether every part of the normalised given DN is a part of the normalised
// certificate DN; throws only when memory is short.
bool EveryPartFound(const char *given, const char *cert)
{
    std::vector<std::string> certParts = SplitParts(cert, 0);
    for (const std::string &part : SplitParts(given, 0)) {
        bool found = false;
        for (const std::string &candidate : certParts)
            found = found || candidate == part;
        if (!found)
            return false;
    }
    return true;
}

} // namespace

KvResult CtrlCheckDn(const char *szDn)
{
    if (szDn == nullptr)
        return KV_ERR_PARAM;
    size_t len = strnlen(szDn, KV_CTRL_DN_SIZE);
    if (len >= KV_CTRL_DN_SIZE)
        return KV_ERR_PARAM;
    uint32_t parts = 1;
    for (size_t i = 0; i < len; ++i)
        parts += szDn[i] == ',';
    return parts > KV_CTRL_DN_MAX_PARTS ? KV_ERR_PARAM : KV_OK;
}

void FormatDn(char *szDn)
{
    if (szDn == nullptr)
        return;
    try {
        FormatDnText(szDn);
    } catch (const std::bad_alloc &) {
        // Memory is short: the text stays as it was.
    }
}

KvResult CtrlDnMatch(const char *szGivenDn, const char *szCertDn)
{
    if (szGivenDn == nullptr || szCertDn == nullptr)
        return KV_ERR_PARAM;
    size_t givenLen = strnlen(szGivenDn, KV_CTRL_DN_SIZE);
    size_t certLen = strnlen(szCertDn, KV_CTRL_DN_SIZE);
    if (givenLen >= KV_CTRL_DN_SIZE || certLen >= KV_CTRL_DN_SIZE)
        return KV_ERR_PARAM;
    char given[KV_CTRL_DN_SIZE];
    char cert[KV_CTRL_DN_SIZE];
    memcpy(given, szGivenDn, givenLen + 1);
    memcpy(cert, szCertDn, certLen + 1);
    // Every given attribute must be one of the certificate's attributes as a
    // whole, wherever it stands: "CN=Al" is not the start of "CN=Alice".
    try {
        FormatDnText(given);
        FormatDnText(cert);
        return EveryPartFound(given, cert) ? KV_OK : KV_ERR_NOT_FOUND;
    } catch (const std::bad_alloc &) {
        return KV_ERR_NO_MEMORY;
    }
}

namespace {
const char kEncSuffix[] = " enc";
}

KvResult CtrlEncCertDn(const char *szDn, char *szOut, uint32_t u4Size)
{
    const size_t len = strlen(szDn);
    if (len + sizeof(kEncSuffix) > u4Size)
        return KV_ERR_DATA_LENGTH;
    size_t at = len;
    for (size_t i = 0; i + 3 <= len; ++i) {
        if ((i == 0 || szDn[i - 1] == ',') && strncmp(szDn + i, "CN=", 3) == 0) {
            const char *end = strchr(szDn + i, ',');
            at = end != nullptr ? static_cast<size_t>(end - szDn) : len;
            break;
        }
    }
    memcpy(szOut, szDn, at);
    memcpy(szOut + at, kEncSuffix, sizeof(kEncSuffix) - 1);
    memcpy(szOut + at + sizeof(kEncSuffix) - 1, szDn + at, len - at + 1);
    return KV_OK;
}
