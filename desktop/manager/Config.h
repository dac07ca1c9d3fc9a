// Read-only access to the built-in product configuration: texts in the
// selected language, numbers and raw values.
#pragma once

#include "Object.h"
#include "kvconfig.h"

namespace korvane {

class CConfig : public IConfig, public CObject {
public:
    CConfig();
    // Parses the records; a failed parse leaves no handle and every read fails.
    CConfig(const uint8_t *records, uint32_t length);

    KvResult GetProductLanguage(uint32_t *language) override;
    KvResult SaveProductLanguage(uint32_t language) override;
    KvResult SetLanguage(uint32_t language) override;
    uint32_t GetU4(uint32_t id, uint32_t defaultValue) override;
    KvResult GetU4(uint32_t id, uint32_t *value) override;
    const wchar_t *GetString(uint32_t id, const wchar_t *defaultText) override;
    // The text stays valid until the next call of this form (one buffer for
    // every configuration object and thread).
    const char *GetString(uint32_t id, const char *defaultText) override;
    KvResult GetString(uint32_t id, wchar_t *buffer, uint32_t size) override;
    KvResult GetString(uint32_t id, char *buffer, uint32_t size) override;
    KvResult GetValue(uint32_t id, uint8_t *buffer, uint32_t *length) override;

protected:
    ~CConfig() override;

private:
    BlkCfgHandleTag *m_hConfig = nullptr;
};

} // namespace korvane
