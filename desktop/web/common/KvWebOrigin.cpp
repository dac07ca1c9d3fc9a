/*
 * Decides from a request's Host and Origin headers whether a local server may answer it.
 * RequestAllowed checks the Host first, then matches any Origin against the allowed list, and last
 * asks KvWebPeer who serves a loopback Origin. Both headers go through SplitHostPort, so they
 * share one idea of host and port. Nothing is stored between calls, and the parsed parts are views
 * into the caller's text.
 */
#include "KvWebOrigin.h"

#include <cstddef>

#include "KvWebPeer.h"

namespace kvweb {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

// Five digits at most keep the later conversions within unsigned, but values up to 99999 still
// pass, so this is no range check.
bool AllDigits(std::string_view s)
{
    if (s.empty() || s.size() > 5)
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Splits "host[:port]" (host may be a bracketed IPv6 literal). Fails on an
// empty host, an empty or non-numeric port, or text after a bracket.
bool SplitHostPort(std::string_view text, std::string_view &host, std::string_view &port, bool &hasPort)
{
    hasPort = false;
    std::size_t hostEnd;
    if (!text.empty() && text[0] == '[') {
        // The colons inside an IPv6 literal must not be taken for the port separator, so the host
        // runs to the closing bracket, brackets included.
        std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        hostEnd = close + 1;
    } else {
        hostEnd = text.find(':');
        if (hostEnd == std::string_view::npos)
            hostEnd = text.size();
    }
    host = text.substr(0, hostEnd);
    if (host.empty())
        return false;
    std::string_view rest = text.substr(hostEnd);
    if (rest.empty())
        return true;
    if (rest[0] != ':')
        return false;
    // "localhost:8080" gives host "localhost" and port "8080"; "localhost:" fails below on its
    // empty port.
    port = rest.substr(1);
    hasPort = true;
    return !port.empty();
}

bool LoopbackName(std::string_view host)
{
    return EqualNoCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

// The views point into the parsed text, which must outlive this object.
struct Origin {
    std::string_view scheme;
    std::string_view host;
    std::string_view port; // empty when absent
    bool hasPort = false;
};

// "scheme://host[:port]" with nothing after it (browsers send no path).
bool ParseOrigin(std::string_view text, Origin &out, bool allowWildcardPort)
{
    // "null" has no "://" and fails here.
    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return false;
    out.scheme = text.substr(0, sep);
    if (!EqualNoCase(out.scheme, "http") && !EqualNoCase(out.scheme, "https"))
        return false;
    std::string_view hostPort = text.substr(sep + 3);
    if (hostPort.find('/') != std::string_view::npos || hostPort.find('@') != std::string_view::npos)
        return false;
    if (!SplitHostPort(hostPort, out.host, out.port, out.hasPort))
        return false;
    if (out.hasPort && !AllDigits(out.port) && !(allowWildcardPort && out.port == "*"))
        return false;
    return true;
}

bool OriginMatches(const Origin &origin, std::string_view entryText)
{
    Origin entry;
    if (!ParseOrigin(entryText, entry, true))
        return false;
    if (!EqualNoCase(origin.scheme, entry.scheme) || !EqualNoCase(origin.host, entry.host))
        return false;
    if (entry.hasPort && entry.port == "*")
        return true;
    return origin.hasPort == entry.hasPort && origin.port == entry.port;
}

} // namespace

bool HostAllowed(std::string_view host, unsigned port)
{
    std::string_view name, portText;
    bool hasPort = false;
    if (!SplitHostPort(host, name, portText, hasPort))
        return false;
    if (!LoopbackName(name))
        return false;
    if (!hasPort)
        return true;
    if (!AllDigits(portText))
        return false;
    unsigned value = 0;
    // "8080" builds up as 8, 80, 808, 8080.
    for (char c : portText)
        value = value * 10 + static_cast<unsigned>(c - '0');
    return value == port;
}

bool OriginAllowed(std::string_view origin, std::string_view allowedList)
{
    Origin parsed;
    // No wildcard here: "*" as a port is accepted only from the allowed list, not from a request.
    if (!ParseOrigin(origin, parsed, false))
        return false;
    std::size_t at = 0;
    while (at < allowedList.size()) {
        std::size_t end = allowedList.find(' ', at);
        if (end == std::string_view::npos)
            end = allowedList.size();
        std::string_view entry = allowedList.substr(at, end - at);
        // Repeated spaces give empty entries, which are skipped.
        if (!entry.empty() && OriginMatches(parsed, entry))
            return true;
        at = end + 1;
    }
    return false;
}

bool OriginOfOwnAccount(std::string_view origin)
{
    Origin parsed;
    if (!ParseOrigin(origin, parsed, false))
        return false;
    // A page from another host has no listener on this machine to look up.
    if (!LoopbackHost(parsed.host))
        return true;
    unsigned port = EqualNoCase(parsed.scheme, "https") ? 443 : 80;
    if (parsed.hasPort) {
        port = 0;
        for (char c : parsed.port)
            port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return LoopbackPortIsOwnAccount(parsed.host, port);
}

bool RequestAllowed(std::string_view host, bool hasOrigin, std::string_view origin, unsigned port,
                    std::string_view allowedList)
{
    if (!HostAllowed(host, port))
        return false;
    // The order matters for cost: the kernel is asked about a listener only for an Origin already
    // on the list.
    return !hasOrigin || (OriginAllowed(origin, allowedList) && OriginOfOwnAccount(origin));
}

} // namespace kvweb
