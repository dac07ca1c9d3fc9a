#include "RequestSummary.h"

#include <cstring>

namespace kvweb {

namespace {

// Nesting beyond this is not followed (the method service refuses it too).
constexpr int kMaxDepth = 32;

class Scanner {
public:
    Scanner(const char *text, std::size_t length) : m_p(text), m_end(text + length) {}

    bool Summarise(RequestSummary *summary)
    {
        SkipSpace();
        if (!Take('{'))
            return false;
        SkipSpace();
        if (Take('}'))
            return true;
        for (;;) {
            const char *name = nullptr;
            std::size_t nameLength = 0;
            SkipSpace();
            if (!String(nullptr, 0, &name, &nameLength))
                return false;
            SkipSpace();
            if (!Take(':'))
                return false;
            SkipSpace();
            char *out = nullptr;
            if (Named(name, nameLength, "Type"))
                out = summary->type;
            else if (Named(name, nameLength, "TabID"))
                out = summary->tabId;
            if (out && m_p < m_end && *m_p == '"') {
                if (!String(out, sizeof(summary->type), nullptr, nullptr))
                    return false;
            } else {
                if (out)
                    std::strcpy(out, "-");
                if (!Value(1))
                    return false;
            }
            SkipSpace();
            if (Take(','))
                continue;
            return Take('}');
        }
    }

private:
    static bool Named(const char *name, std::size_t length, const char *want)
    {
        return length == std::strlen(want) && std::memcmp(name, want, length) == 0;
    }

    void SkipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\r' || *m_p == '\n'))
            ++m_p;
    }

    bool Take(char c)
    {
        if (m_p >= m_end || *m_p != c)
            return false;
        ++m_p;
        return true;
    }

    // A string at m_p: its printable form into out (when given), its raw
    // text between the quotes into raw (when given).
    bool String(char *out, std::size_t outSize, const char **raw, std::size_t *rawLength)
    {
        if (!Take('"'))
            return false;
        const char *start = m_p;
        std::size_t written = 0;
        for (;;) {
            if (m_p >= m_end)
                return false;
            char c = *m_p++;
            if (c == '"')
                break;
            if (c == '\\') {
                if (m_p >= m_end)
                    return false;
                const char escape = *m_p++;
                if (escape == 'u') {
                    if (m_end - m_p < 4)
                        return false;
                    m_p += 4;
                }
                c = '?';
            } else if (c < 0x20 || c >= 0x7F) {
                c = '?';
            }
            if (out && written + 1 < outSize)
                out[written++] = c;
        }
        if (out)
            out[written] = '\0';
        if (raw) {
            *raw = start;
            *rawLength = static_cast<std::size_t>(m_p - 1 - start);
        }
        return true;
    }

    bool Value(int depth)
    {
        if (depth > kMaxDepth || m_p >= m_end)
            return false;
        const char open = *m_p;
        if (open == '"')
            return String(nullptr, 0, nullptr, nullptr);
        if (open == '{' || open == '[') {
            const char close = open == '{' ? '}' : ']';
            ++m_p;
            SkipSpace();
            if (Take(close))
                return true;
            for (;;) {
                SkipSpace();
                if (open == '{') {
                    if (!String(nullptr, 0, nullptr, nullptr))
                        return false;
                    SkipSpace();
                    if (!Take(':'))
                        return false;
                    SkipSpace();
                }
                if (!Value(depth + 1))
                    return false;
                SkipSpace();
                if (Take(','))
                    continue;
                return Take(close);
            }
        }
        // A number, true, false or null: up to the next delimiter.
        const char *start = m_p;
        while (m_p < m_end && std::strchr(",}] \t\r\n", *m_p) == nullptr)
            ++m_p;
        return m_p != start;
    }

    const char *m_p;
    const char *m_end;
};

} // namespace

RequestSummary SummariseRequest(const char *text, std::size_t length)
{
    RequestSummary summary;
    Scanner scanner(text, length);
    summary.object = scanner.Summarise(&summary);
    return summary;
}

} // namespace kvweb
