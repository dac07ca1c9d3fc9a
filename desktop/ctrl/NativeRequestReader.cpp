// Reads a request of the method service into a JSON tree. The JSON library's
// reader decodes every string into a temporary of its own that it frees
// without wiping, so a PIN or a key would stay behind in freed memory: the
// texts of the members that carry them are read here instead, into blocks
// that are wiped, and the reader is given the request with those texts
// blanked out. A request this walk cannot follow to the end of its object
// never reaches the reader: it is refused, as the reader might decode a
// secret of it first. Every other request gets the tree the reader alone
// would build.
#include "ctrl_secret.h"
#include "ctrl_service.h"

#include <string.h>

namespace {

// The top-level members whose texts are PINs or keys.
const char *const kSecretMembers[] = {"Pin", "NewPin", "SoPin", "PriKey", "PubKeyPrivateKey"};
constexpr size_t kSecretCount = sizeof(kSecretMembers) / sizeof(kSecretMembers[0]);
// A member name is compared after decoding; one whose decoded text would be
// longer than every secret member's name is no secret member.
constexpr size_t kLongestSecretName = 16;
// A \u escape is the longest way of writing one byte of a name.
constexpr size_t kLongestSecretNameWritten = kLongestSecretName * 6;

// The four hexadecimal digits of a \u escape at p.
bool Hex4(const char *&p, const char *end, unsigned *value)
{
    uint8_t bytes[2];
    uint32_t length = sizeof(bytes);
    if (end - p < 4 || KvAscToHexA(p, 4, bytes, &length) != KV_OK || length != sizeof(bytes))
        return false;
    p += 4;
    *value = unsigned(bytes[0]) << 8 | bytes[1];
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

// Decodes the text between a string's quotes as the JSON reader does, handing
// each byte to put: its escapes, a \u escape as UTF-8 and a high surrogate
// with the \u escape after it as one character. No character takes more
// bytes decoded than written. False where the reader refuses the string.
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

// The decoded text in out, which has room for the written length and a
// terminator; its length (a \u0000 may stand inside) in *length.
bool DecodeStringTo(const char *begin, const char *end, char *out, size_t *length = nullptr)
{
    char *const start = out;
    const bool ok = DecodeString(begin, end, [&out](char c) { *out++ = c; });
    *out = '\0';
    if (length != nullptr)
        *length = static_cast<size_t>(out - start);
    return ok;
}

bool Decodable(const char *begin, const char *end)
{
    return DecodeString(begin, end, [](char) {});
}

// Where a top-level member named as a secret has its text: the last such
// member of each name counts, as in the reader's tree.
struct SecretText {
    bool text = false; // the value is a string, between begin and end
    char *begin = nullptr;
    char *end = nullptr;
};

// Walks a request written as standard JSON, with comments where the JSON
// reader takes them, noting where the top-level secret members' texts lie and
// blanking each of them when asked. Such a request the reader reads the same
// way, member for member. False for anything else, which the reader may read
// differently (a trailing comma, a token after a comment standing for a
// comma, a number outside JSON's form, a root that is no object) or refuse
// only after it has decoded a secret into a temporary of its own: the service
// refuses such a request before the reader sees it.
class RequestWalk {
public:
    RequestWalk(char *text, char *end) : p_(text), end_(end) {}

    bool Run(SecretText *secrets, bool blank)
    {
        // The reader skips a UTF-8 byte-order mark.
        if (end_ - p_ >= 3 && memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
            p_ += 3;
        secrets_ = secrets;
        blank_ = blank;
        // What follows the request's object the reader reads no further.
        return SkipSpaceAndComments() && Take('{') && Object(1);
    }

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
        return Decodable(*begin, *end);
    }
    bool AtDigit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }
    // One digit or more.
    bool Digits()
    {
        if (!AtDigit())
            return false;
        while (AtDigit())
            ++p_;
        return true;
    }
    // A number in JSON's form (no sign but a minus, no leading zero, digits
    // on both sides of a point); the reader's number ends where it does.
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
        const size_t length = strlen(word);
        if (static_cast<size_t>(end_ - p_) < length || memcmp(p_, word, length) != 0)
            return false;
        p_ += length;
        return true;
    }
    // A value at the depth (the request's object is 1), after which the
    // container around it must go on; the reader's depth limit holds here.
    bool Value(unsigned depth)
    {
        if (depth > KV_JSON_MAX_DEPTH || p_ == end_)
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
            const int secret = depth == 1 ? SecretIndex(nameBegin, nameEnd) : -1;
            if (secret >= 0 && At('"')) {
                char *valueBegin = nullptr, *valueEnd = nullptr;
                if (!String(&valueBegin, &valueEnd))
                    return false;
                secrets_[secret] = {true, valueBegin, valueEnd};
                // Same length, and no quote or backslash: the walk and the
                // reader find the same request around it.
                if (blank_)
                    memset(valueBegin, '*', static_cast<size_t>(valueEnd - valueBegin));
            } else {
                if (!Value(depth + 1))
                    return false;
                if (secret >= 0)
                    secrets_[secret] = SecretText();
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
    // Which secret member the name (a decodable string) is, or -1.
    static int SecretIndex(const char *begin, const char *end)
    {
        if (static_cast<size_t>(end - begin) > kLongestSecretNameWritten)
            return -1;
        char name[kLongestSecretNameWritten + 1];
        size_t length = 0;
        DecodeStringTo(begin, end, name, &length);
        int index = -1;
        for (size_t i = 0; i < kSecretCount; ++i) {
            if (length == strlen(kSecretMembers[i]) && memcmp(name, kSecretMembers[i], length) == 0)
                index = static_cast<int>(i);
        }
        return index;
    }

    char *p_;
    char *const end_;
    SecretText *secrets_ = nullptr;
    bool blank_ = false;
};

} // namespace

KvResult CtrlLoadRequest(const char *szText, KvJsonValue *phRequest)
{
    if (phRequest == nullptr)
        return KV_ERR_PARAM;
    *phRequest = nullptr;
    if (szText == nullptr)
        return KV_ERR_PARAM;
    const size_t length = strlen(szText);
    if (length >= 0xFFFFFFFFu)
        return KV_ERR_DATA_LENGTH;
    // The request as the reader gets it: the secret members' texts blanked.
    Secret<char> work;
    if (work.Alloc(static_cast<uint32_t>(length + 1)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    memcpy(work.p, szText, length);
    // The texts of the last member of each secret name go into the tree;
    // every one is blanked, earlier ones of the same name as well.
    SecretText secrets[kSecretCount];
    if (!RequestWalk(work.p, work.p + length).Run(secrets, false))
        return KV_ERR_PARAM;
    Secret<char> decoded[kSecretCount];
    for (size_t i = 0; i < kSecretCount; ++i) {
        if (!secrets[i].text)
            continue;
        const size_t written = static_cast<size_t>(secrets[i].end - secrets[i].begin);
        if (decoded[i].Alloc(static_cast<uint32_t>(written + 1)) != KV_OK)
            return KV_ERR_NO_MEMORY;
        DecodeStringTo(secrets[i].begin, secrets[i].end, decoded[i].p);
    }
    SecretText blanked[kSecretCount];
    RequestWalk(work.p, work.p + length).Run(blanked, true);
    KvResult rv = KvJsonLoadFromMemory(work.p, 0, phRequest);
    for (size_t i = 0; rv == KV_OK && i < kSecretCount; ++i) {
        if (secrets[i].text)
            rv = KvJsonSetAttrString(*phRequest, kSecretMembers[i], decoded[i].p);
    }
    if (rv != KV_OK)
        KvJsonFree(phRequest);
    return rv;
}
