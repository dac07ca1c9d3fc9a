/*
 * Wraps a parsed configuration handle and passes each read on to the KvCfg functions. The handle
 * is made in the constructor and released in the destructor; without one the calls still go
 * through and their error codes decide the result. The language is the exception, as it comes from
 * the operating system.
 */
#include "Config.h"

namespace korvane {

namespace {
char szValue[2048];
constexpr uint32_t kProductNameRoom = 128;
} // namespace

CConfig::CConfig() {}

CConfig::CConfig(const uint8_t *records, uint32_t length)
{
    if (KvCfgInit(records, length, &m_hConfig) != KV_OK)
        m_hConfig = nullptr;
}

CConfig::~CConfig()
{
    if (m_hConfig)
        KvCfgRelease(m_hConfig);
}

// Reading the product name only proves that the configuration is usable; its text is dropped. A
// null language pointer is accepted.
KvResult CConfig::GetProductLanguage(uint32_t *language)
{
    char name[kProductNameRoom];
    uint32_t size = sizeof(name);
    KvResult rc = KvCfgGetString(m_hConfig, CFG_ID_PRODUCT_NAME, name, &size);
    if (rc != KV_OK)
        return rc;
    int32_t os = 0;
    KvOsGetLanguage(&os);
    if (language)
        *language = uint32_t(os);
    return KV_OK;
}

// Runs the same probe, so an unusable configuration reports its own error and a usable one
// KV_ERR_GENERAL.
KvResult CConfig::SaveProductLanguage(uint32_t)
{
    // Nothing can be saved: the configuration is built into the program.
    char name[kProductNameRoom];
    uint32_t size = sizeof(name);
    KvResult rc = KvCfgGetString(m_hConfig, CFG_ID_PRODUCT_NAME, name, &size);
    return rc == KV_OK ? KV_ERR_GENERAL : rc;
}

KvResult CConfig::SetLanguage(uint32_t language) { return KvCfgSetLangId(m_hConfig, language); }

// A failed read yields the default, which a caller cannot tell from a stored equal value; the
// other form returns the error.
uint32_t CConfig::GetU4(uint32_t id, uint32_t defaultValue)
{
    uint32_t value = 0;
    return KvCfgGetU4(m_hConfig, id, &value) == KV_OK ? value : defaultValue;
}

KvResult CConfig::GetU4(uint32_t id, uint32_t *value) { return KvCfgGetU4(m_hConfig, id, value); }

const wchar_t *CConfig::GetString(uint32_t, const wchar_t *) { return nullptr; }

// On failure the caller's own default pointer comes back, not a copy in the shared buffer.
const char *CConfig::GetString(uint32_t id, const char *defaultText)
{
    uint32_t size = sizeof(szValue);
    return KvCfgGetString(m_hConfig, id, szValue, &size) == KV_OK ? szValue : defaultText;
}

// The configuration holds no wide texts.
KvResult CConfig::GetString(uint32_t, wchar_t *, uint32_t) { return KV_OK; }

KvResult CConfig::GetString(uint32_t id, char *buffer, uint32_t size)
{
    return KvCfgGetString(m_hConfig, id, buffer, &size) == KV_OK ? KV_OK : KV_ERR_BUFFER_TOO_SMALL;
}

KvResult CConfig::GetValue(uint32_t id, uint8_t *buffer, uint32_t *length)
{
    return KvCfgGetValue(m_hConfig, id, buffer, length);
}

} // namespace korvane
