// C interface over jsoncpp values. JSON arrives from web pages: parsing
// bounds the nesting, and no jsoncpp exception leaves these functions.
#include <limits.h>
#include <string.h>

#include <json/json.h>
#include <memory>
#include <new>
#include <sstream>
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
        std::unique_ptr<Json::Value> value(new Json::Value());
        std::string errors;
        if (!reader->parse(szText, szText + strlen(szText), value.get(), &errors))
            return KV_ERR_PARAM;
        *phValue = value.release();
        return KV_OK;
    });
}

KvResult KvJsonFree(KvJsonValue *phValue)
{
    if (phValue == nullptr)
        return KV_ERR_PARAM;
    if (*phValue != nullptr) {
        // jsoncpp clears only containers; it throws for a scalar.
        Json::Value *v = Value(*phValue);
        if (v->isArray() || v->isObject())
            v->clear();
        delete v;
        *phValue = nullptr;
    }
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
        (*v)[szName] = szText;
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
        const std::string text = Json::writeString(builder, *v);
        if (text.size() >= 0xFFFFFFFFu)
            return KV_ERR_DATA_LENGTH;
        return KvGetReturnString(text.data(), static_cast<uint32_t>(text.size()), szOut, pu4Len);
    });
}

} // extern "C"
