// C interface over jsoncpp values. JSON arrives from web pages: parsing
// bounds the nesting, and no jsoncpp exception leaves these functions.
// Requests and answers carry PINs and keys: every string value is wiped
// before the tree that holds it is freed, and written texts are built in a
// buffer of our own that is wiped whenever it moves or goes.
#include <limits.h>
#include <string.h>

#include <json/json.h>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "kvbase.h"

namespace {

Json::Value *Value(KvJsonValue h) { return static_cast<Json::Value *>(h); }

template <typename Body> KvResult Guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return KV_ERR_NO_MEMORY;
    } catch (...) {
        return KV_ERR_PARAM;
    }
}

// The member when the value is an object holding it; never adds one.
const Json::Value *Member(const Json::Value *v, const char *name)
{
    if (v == nullptr || name == nullptr || !v->isObject())
        return nullptr;
    return v->find(name, name + strlen(name));
}

// Zeroes the bytes of every string value, in arrays and objects at any depth
// (parsing bounds the depth).
void WipeStrings(Json::Value &v)
{
    if (v.isString()) {
        const char *begin = nullptr;
        const char *end = nullptr;
        if (v.getString(&begin, &end) && begin != nullptr && end > begin)
            KvMemSafeClear(const_cast<char *>(begin), static_cast<uint32_t>(end - begin));
        return;
    }
    if (v.isArray() || v.isObject()) {
        for (Json::Value &member : v)
            WipeStrings(member);
    }
}

// Frees a tree after wiping its texts.
void WipeAndDelete(Json::Value *v)
{
    if (v == nullptr)
        return;
    WipeStrings(*v);
    // jsoncpp clears only containers; it throws for a scalar.
    if (v->isArray() || v->isObject())
        v->clear();
    delete v;
}
struct WipingDelete {
    void operator()(Json::Value *v) const { WipeAndDelete(v); }
};

// The writer's output: a buffer of our own, wiped when it grows and when it
// goes, so no copy of the written text is left behind.
class WipedOutput : public std::streambuf {
public:
    WipedOutput() = default;
    WipedOutput(const WipedOutput &) = delete;
    WipedOutput &operator=(const WipedOutput &) = delete;
    ~WipedOutput() override { Release(data_, capacity_); }
    const char *Data() const { return data_; }
    size_t Size() const { return size_; }

protected:
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        if (n <= 0)
            return 0;
        if (!Reserve(static_cast<size_t>(n)))
            return 0;
        memcpy(data_ + size_, s, static_cast<size_t>(n));
        size_ += static_cast<size_t>(n);
        return n;
    }
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    static void Release(char *p, size_t n)
    {
        if (p != nullptr)
            KvMemSafeClear(p, static_cast<uint32_t>(n));
        delete[] p;
    }
    bool Reserve(size_t more)
    {
        if (more <= capacity_ - size_)
            return true;
        if (more > 0xFFFFFFFFu - size_)
            return false;
        size_t grown = capacity_ < 256 ? 256 : capacity_ * 2;
        if (grown < size_ + more)
            grown = size_ + more;
        if (grown > 0xFFFFFFFFu)
            grown = 0xFFFFFFFFu;
        char *next = new (std::nothrow) char[grown];
        if (next == nullptr)
            return false;
        if (size_ > 0)
            memcpy(next, data_, size_);
        Release(data_, capacity_);
        data_ = next;
        capacity_ = grown;
        return true;
    }

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace

extern "C" {

KvResult KvJsonCreate(uint32_t u4Unused, KvJsonValue *phValue)
{
    (void)u4Unused;
    if (phValue == nullptr)
        return KV_ERR_PARAM;
    Json::Value *v = new (std::nothrow) Json::Value();
    if (v == nullptr)
        return KV_ERR_NO_MEMORY;
    *phValue = v;
    return KV_OK;
}

KvResult KvJsonLoadFromMemory(const char *szText, uint32_t u4Unused, KvJsonValue *phValue)
{
    (void)u4Unused;
    if (phValue == nullptr)
        return KV_ERR_PARAM;
    *phValue = nullptr;
    if (szText == nullptr)
        return KV_ERR_PARAM;
    return Guarded([&] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = true;
        builder["stackLimit"] = static_cast<Json::UInt>(KV_JSON_MAX_DEPTH);
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // What a failed parse built so far is wiped as well.
        std::unique_ptr<Json::Value, WipingDelete> value(new Json::Value());
        std::string errors;
        if (!reader->parse(szText, szText + strlen(szText), value.get(), &errors))
            return KV_ERR_PARAM;
        *phValue = value.release();
        return KV_OK;
    });
}

KvResult KvJsonWipeStrings(KvJsonValue hValue)
{
    if (hValue == nullptr)
        return KV_ERR_PARAM;
    WipeStrings(*Value(hValue));
    return KV_OK;
}

KvResult KvJsonFree(KvJsonValue *phValue)
{
    if (phValue == nullptr)
        return KV_ERR_PARAM;
    WipeAndDelete(Value(*phValue));
    *phValue = nullptr;
    return KV_OK;
}

KvResult KvJsonGetAttrType(KvJsonValue hValue, const char *szName, uint32_t *pu4Type)
{
    if (pu4Type == nullptr)
        return KV_ERR_PARAM;
    *pu4Type = KV_JSON_NULL;
    const Json::Value *v = Value(hValue);
    if (v == nullptr || szName == nullptr || !v->isObject())
        return KV_ERR_PARAM;
    const Json::Value *m = Member(v, szName);
    if (m != nullptr)
        *pu4Type = static_cast<uint32_t>(m->type());
    return KV_OK;
}

KvResult KvJsonGetAttrString(KvJsonValue hValue, const char *szName, const char **pszText)
{
    if (pszText == nullptr)
        return KV_ERR_PARAM;
    *pszText = nullptr;
    Json::Value *v = Value(hValue);
    if (v == nullptr || szName == nullptr || !v->isObject())
        return KV_ERR_PARAM;
    return Guarded([&] {
        // Like jsoncpp's own look-up, a missing member is left behind as null.
        const Json::Value &member = (*v)[szName];
        if (!member.isString())
            return KV_ERR_PARAM;
        *pszText = member.asCString();
        return KV_OK;
    });
}

KvResult KvJsonSetAttrString(KvJsonValue hValue, const char *szName, const char *szText)
{
    Json::Value *v = Value(hValue);
    if (v == nullptr || szName == nullptr || szText == nullptr || !(v->isNull() || v->isObject()))
        return KV_ERR_PARAM;
    return Guarded([&] {
        // The new text is copied first (it may be the old one); the text it
        // replaces goes wiped.
        Json::Value text(szText);
        Json::Value &member = (*v)[szName];
        WipeStrings(member);
        member.swap(text);
        return KV_OK;
    });
}

KvResult KvJsonGetAttrNumeric(KvJsonValue hValue, uint32_t u4Type, const char *szName, void *pvOut)
{
    const Json::Value *m = Member(Value(hValue), szName);
    if (m == nullptr || pvOut == nullptr || m->isNull() || static_cast<uint32_t>(m->type()) != u4Type)
        return KV_ERR_PARAM;
    // Ranges are checked before converting: jsoncpp throws on a value that
    // does not fit the type asked for.
    switch (u4Type) {
    case KV_JSON_INT: {
        if (!m->isInt())
            return KV_ERR_PARAM;
        const int32_t out = m->asInt();
        memcpy(pvOut, &out, sizeof(out));
        return KV_OK;
    }
    case KV_JSON_UINT: {
        if (!m->isUInt())
            return KV_ERR_PARAM;
        const uint32_t out = m->asUInt();
        memcpy(pvOut, &out, sizeof(out));
        return KV_OK;
    }
    case KV_JSON_REAL: {
        const double out = m->asDouble();
        memcpy(pvOut, &out, sizeof(out));
        return KV_OK;
    }
    case KV_JSON_BOOL:
        *static_cast<uint8_t *>(pvOut) = m->asBool() ? 1 : 0;
        return KV_OK;
    default:
        return KV_ERR_PARAM;
    }
}

KvResult KvJsonWriteToMemory(KvJsonValue hValue, char *szOut, uint32_t *pu4Len)
{
    const Json::Value *v = Value(hValue);
    if (v == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    return Guarded([&] {
        // Compact form, no trailing line break.
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
        WipedOutput text;
        std::ostream out(&text);
        if (writer->write(*v, &out) != 0 || !out.good())
            return KV_ERR_NO_MEMORY;
        if (text.Size() >= 0xFFFFFFFFu)
            return KV_ERR_DATA_LENGTH;
        return KvGetReturnString(text.Size() > 0 ? text.Data() : "", static_cast<uint32_t>(text.Size()),
                                 szOut, pu4Len);
    });
}

} // extern "C"
