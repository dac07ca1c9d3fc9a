// One certificate of a container key pair and the questions the windows ask
// about it: subject, common name, validity and days left, container name,
// SM2 or not.
#pragma once

#include "Object.h"

#include <time.h>

namespace korvane {

class CCert : public ICert, public CObject {
public:
    // Holds a reference to the device for its lifetime.
    CCert(ICryptDevice *device, uint32_t cnt, uint32_t keySpec);

    uint32_t GetCntHandle() override;
    uint32_t GetKeySpec() override;
    EnBool IsSm2() override;
    KvResult GetCntName(wchar_t *name, uint32_t size) override;
    KvResult GetCntName(char *name, uint32_t size) override;
    KvResult GetCertData(uint8_t *buffer, uint32_t *length) override;
    KvResult GetDateInfo(int *daysLeft, wchar_t *notBefore, uint32_t beforeSize, wchar_t *notAfter,
                         uint32_t afterSize) override;
    KvResult GetDateInfo(int *daysLeft, char *notBefore, uint32_t beforeSize, char *notAfter,
                         uint32_t afterSize) override;
    KvResult GetCn(wchar_t *cn, uint32_t size) override;
    KvResult GetCn(char *cn, uint32_t size) override;
    KvResult GetDn(wchar_t *dn, uint32_t size) override;
    KvResult GetDn(char *dn, uint32_t size) override;
    ICryptDevice *GetDevice() override;

    // The clock of the days-left rule; tests set their own, null restores time().
    typedef time_t (*PFN_Clock)(time_t *);
    static void SetClock(PFN_Clock clock);

protected:
    ~CCert() override;

private:
    // The subject DN as UTF-8 text.
    KvResult ReadSubject(char *dn, uint32_t size);
    KvResult ReadCntInfo(BlkCntInfoTag *info);

    ICryptDevice *m_pDevice;
    uint32_t m_u4CntHandle;
    uint32_t m_u4KeySpec;
};

} // namespace korvane
