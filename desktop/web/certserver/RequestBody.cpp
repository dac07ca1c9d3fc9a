#include "RequestBody.h"

#include <cstring>
#include <exception>
#include <json/reader.h>
#include <memory>
#include <openssl/crypto.h>
#include <vector>

namespace {

// The reader's bound on nesting, which the walk keeps as well.
constexpr unsigned kDepthLimit = 32;
const char kPinMember[] = "pin";
// A \u escape is the longest way of writing one byte of a name.
constexpr std::size_t kLongestPinNameWritten = (sizeof(kPinMember) - 1) * 6;

// The four hexadecimal digits of a \u escape at p.
bool Hex4(const char *&p, const char *end, unsigned *value)
{
    if (end - p < 4)
        return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *p++;
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
    }
    *value = v;
    return true;
}

template <typename Put> void PutUtf8(unsigned cp, Put &put)
{
    if (cp <= 0x7F) {
        put(static_cast<char>(cp));
    } else if (cp <= 0x7FF) {
        put(static_cast<char>(0xC0 | (cp >> 6)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        put(static_cast<char>(0xE0 | (cp >> 12)));
        put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        put(static_cast<char>(0xF0 | (cp >> 18)));
        put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the text between a string's quotes as the reader does, handing each
// byte to put: its escapes, a \u escape as UTF-8 and a high surrogate with the
// \u escape after it as one character. No character takes more bytes decoded
// than written. False where the reader refuses the string.
template <typename Put> bool DecodeString(const char *p, const char *end, Put put)
{
    while (p != end) {
        const char c = *p++;
        if (c != '\\') {
            put(c);
            continue;
        }
        if (p == end)
            return false;
        switch (*p++) {
        case '"':
            put('"');
            break;
        case '/':
            put('/');
            break;
        case '\\':
            put('\\');
            break;
        case 'b':
            put('\b');
            break;
        case 'f':
            put('\f');
            break;
        case 'n':
            put('\n');
            break;
        case 'r':
            put('\r');
            break;
        case 't':
            put('\t');
            break;
        case 'u': {
            unsigned cp = 0;
            if (!Hex4(p, end, &cp))
                return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                unsigned low = 0;
                if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
                    return false;
                p += 2;
                if (!Hex4(p, end, &low))
                    return false;
                cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
            }
            PutUtf8(cp, put);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Walks a body written as standard JSON, with comments where the reader takes
// them, noting where the text of the top-level "pin" member lies (the last
// one counts, as in the reader's value) and blanking every such text when
// asked. Such a body the reader reads the same way, member for member. False
// for anything else, which the reader may read differently (a trailing comma,
// a root that is no object, a number outside JSON's form) or refuse only after
// it decoded the PIN into a temporary of its own.
class BodyWalk {
public:
    BodyWalk(char *text, char *end) : p_(text), end_(end) {}

    bool Run(bool blank)
    {
        // The reader skips a UTF-8 byte-order mark.
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
            p_ += 3;
        blank_ = blank;
        // What follows the body's object the reader reads no further.
        return SkipSpaceAndComments() && Take('{') && Object(1);
    }

    bool PinFound() const { return pinBegin_ != nullptr; }
    const char *PinBegin() const { return pinBegin_; }
    const char *PinEnd() const { return pinEnd_; }

private:
    bool Take(char c)
    {
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }
    bool At(char c) const { return p_ != end_ && *p_ == c; }
    void SkipSpace()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n'))
            ++p_;
    }
    // Comments as the reader allows them: /* to */, and // to a line end.
    bool SkipSpaceAndComments()
    {
        for (;;) {
            SkipSpace();
            if (p_ == end_ || *p_ != '/')
                return true;
            if (end_ - p_ < 2)
                return false;
            if (p_[1] == '*') {
                char *close = nullptr;
                for (char *q = p_ + 2; q + 1 < end_; ++q) {
                    if (q[0] == '*' && q[1] == '/') {
                        close = q;
                        break;
                    }
                }
                if (close == nullptr)
                    return false;
                p_ = close + 2;
            } else if (p_[1] == '/') {
                p_ += 2;
                while (p_ != end_ && *p_ != '\n' && *p_ != '\r')
                    ++p_;
            } else {
                return false;
            }
        }
    }
    // A string the reader decodes: its text lies between *begin and *end.
    bool String(char **begin, char **end)
    {
        if (!Take('"'))
            return false;
        *begin = p_;
        while (p_ != end_ && *p_ != '"')
            p_ += (*p_ == '\\' && p_ + 1 != end_) ? 2 : 1;
        if (p_ == end_)
            return false;
        *end = p_++;
        return DecodeString(*begin, *end, [](char) {});
    }
    bool AtDigit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }
    bool Digits()
    {
        if (!AtDigit())
            return false;
        while (AtDigit())
            ++p_;
        return true;
    }
    // A number in JSON's form; the reader's number ends where it does.
    bool Number()
    {
        Take('-');
        if (!Take('0') && !Digits())
            return false;
        if (Take('.') && !Digits())
            return false;
        if (Take('e') || Take('E')) {
            if (!Take('+'))
                Take('-');
            if (!Digits())
                return false;
        }
        return true;
    }
    bool Word(const char *word)
    {
        const std::size_t length = std::strlen(word);
        if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0)
            return false;
        p_ += length;
        return true;
    }
    // A value at the depth (the body's object is 1).
    bool Value(unsigned depth)
    {
        if (depth > kDepthLimit || p_ == end_)
            return false;
        char *begin = nullptr, *end = nullptr;
        switch (*p_) {
        case '"':
            return String(&begin, &end);
        case '{':
            ++p_;
            return Object(depth);
        case '[':
            ++p_;
            return Array(depth);
        case 't':
            return Word("true");
        case 'f':
            return Word("false");
        case 'n':
            return Word("null");
        default:
            return Number();
        }
    }
    // The members of an object after its brace, up to its closing brace.
    bool Object(unsigned depth)
    {
        if (!SkipSpaceAndComments())
            return false;
        if (Take('}'))
            return true;
        for (;;) {
            char *nameBegin = nullptr, *nameEnd = nullptr;
            if (!String(&nameBegin, &nameEnd))
                return false;
            // No comment may stand before the colon.
            SkipSpace();
            if (!Take(':') || !SkipSpaceAndComments())
                return false;
            const bool pin = depth == 1 && IsPinName(nameBegin, nameEnd);
            if (pin && At('"')) {
                char *valueBegin = nullptr, *valueEnd = nullptr;
                if (!String(&valueBegin, &valueEnd))
                    return false;
                pinBegin_ = valueBegin;
                pinEnd_ = valueEnd;
                // Same length, and no quote or backslash: the walk and the
                // reader find the same body around it.
                if (blank_)
                    std::memset(valueBegin, '*', static_cast<std::size_t>(valueEnd - valueBegin));
            } else {
                if (!Value(depth + 1))
                    return false;
                if (pin)
                    pinBegin_ = pinEnd_ = nullptr;
            }
            if (!SkipSpaceAndComments())
                return false;
            if (Take('}'))
                return true;
            if (!Take(',') || !SkipSpaceAndComments())
                return false;
        }
    }
    // The values of an array after its bracket, up to its closing bracket.
    bool Array(unsigned depth)
    {
        // As for the reader, an empty array holds no comment.
        SkipSpace();
        if (Take(']'))
            return true;
        for (;;) {
            if (!SkipSpaceAndComments() || !Value(depth + 1) || !SkipSpaceAndComments())
                return false;
            if (Take(']'))
                return true;
            if (!Take(','))
                return false;
        }
    }
    // Whether the name (a decodable string) is "pin".
    static bool IsPinName(const char *begin, const char *end)
    {
        if (static_cast<std::size_t>(end - begin) > kLongestPinNameWritten)
            return false;
        std::string name;
        DecodeString(begin, end, [&name](char c) { name.push_back(c); });
        return name == kPinMember;
    }

    char *p_;
    char *const end_;
    bool blank_ = false;
    char *pinBegin_ = nullptr;
    char *pinEnd_ = nullptr;
};

// A heap block for the PIN, wiped before it is freed.
struct WipedText {
    std::vector<char> bytes;
    ~WipedText()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

} // namespace

void WipeStringMember(const Json::Value &value, const char *name)
{
    const Json::Value *member = value.isObject() ? value.find(name, name + std::strlen(name)) : nullptr;
    const char *begin = nullptr;
    const char *end = nullptr;
    if (member != nullptr && member->isString() && member->getString(&begin, &end))
        OPENSSL_cleanse(const_cast<char *>(begin), static_cast<std::size_t>(end - begin));
}

bool ReadRequestBody(const std::string &body, Json::Value *value)
{
    *value = Json::Value();
    // The body as the reader gets it: the PIN's text blanked.
    WipedText work;
    work.bytes.assign(body.begin(), body.end());
    char *const begin = work.bytes.data();
    char *const end = begin + work.bytes.size();
    BodyWalk find(begin, end);
    if (!find.Run(false))
        return false;
    WipedText pin;
    if (find.PinFound()) {
        pin.bytes.reserve(static_cast<std::size_t>(find.PinEnd() - find.PinBegin()));
        DecodeString(find.PinBegin(), find.PinEnd(), [&pin](char c) { pin.bytes.push_back(c); });
    }
    BodyWalk(begin, end).Run(true);

    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["stackLimit"] = kDepthLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool ok = false;
    try {
        // The reader throws when the nesting goes beyond its bound.
        ok = reader->parse(begin, end, value, &errors);
    } catch (const std::exception &) {
        ok = false;
    }
    if (ok && find.PinFound()) {
        // Moved in, so that the value's own block is the only copy.
        const char *text = pin.bytes.empty() ? "" : pin.bytes.data();
        Json::Value member(text, text + pin.bytes.size());
        (*value)[kPinMember] = std::move(member);
    }
    if (!ok)
        *value = Json::Value();
    return ok;
}
