// PKCS#12 reading with a caller-chosen iteration ceiling (the fuzz target
// keeps it low so a mutated count cannot stall a run).
#ifndef KV_PKI_P12_IMPORT_H
#define KV_PKI_P12_IMPORT_H

#include <cstdint>
#include <vector>

#include "kvbase.h"
#include "pki/pbe_kdf.h"

namespace kv {
namespace p12 {

// The AuthenticatedSafe bytes a data ContentInfo carries, or nullptr.
const BlkBerNodeTag *CoveredContent(const BlkBerNodeTag *authSafe);
// 0 when the MAC over the covered bytes matches this password form; a
// mismatch is KV_ERR_INVALID_DATA.
KvResult VerifyMac(const BlkBerNodeTag *covered, const BlkBerNodeTag *macData,
                   const std::vector<uint8_t> &bmp, uint32_t maxIterations);

// The AuthenticatedSafe of a file whose MAC has been checked with this
// password form.
KvResult ReadAuthenticatedSafe(const uint8_t *data, uint32_t len, const pbe::Password &password,
                               uint32_t maxIterations, BlkAsymKeyTag *key, std::vector<uint8_t> *cert);

KvResult Parse(const uint8_t *data, uint32_t len, const char *password, uint32_t maxIterations,
               BlkAsymKeyTag *key, std::vector<uint8_t> *cert);

} // namespace p12
} // namespace kv

#endif
