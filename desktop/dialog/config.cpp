// The dialogs' access to the built-in configuration: texts in the selected
// language column and numbers, through one handle of the reader.
#include "kvdialogserver.h"

CConfig::CConfig(const uint8_t *blob, uint32_t length)
{
    if (KvCfgInit(blob, length, &m_handle) != KV_OK)
        m_handle = nullptr;
}

CConfig::~CConfig()
{
    if (m_handle)
        KvCfgRelease(m_handle);
}

uint32_t CConfig::GetProductLanguage(uint32_t *language)
{
    *language = 0;
    return 0;
}

void CConfig::SetLanguage(uint32_t language) { KvCfgSetLangId(m_handle, language & 0xFFu); }

KvResult CConfig::GetString(uint32_t id, char *buffer, uint32_t size)
{
    if (!m_handle || !buffer || size == 0)
        return KV_ERR_PARAM;
    // The reader writes only on success, so a missing id leaves the buffer.
    uint32_t length = size;
    return KvCfgGetString(m_handle, id, buffer, &length);
}

uint32_t CConfig::GetU4(uint32_t id, uint32_t fallback)
{
    uint32_t value = 0;
    return m_handle && KvCfgGetU4(m_handle, id, &value) == KV_OK ? value : fallback;
}
