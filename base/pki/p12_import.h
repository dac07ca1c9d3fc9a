// PKCS#12 reading with a caller-chosen iteration ceiling (the fuzz target
// keeps it low so a mutated count cannot stall a run).
#ifndef KV_PKI_P12_IMPORT_H
#define KV_PKI_P12_IMPORT_H

#include <cstdint>
#include <vector>

#include "kvbase.h"

namespace kv
{
namespace p12
{

KvResult Parse(const uint8_t *data, uint32_t len, const char *password, uint32_t maxIterations, BlkAsymKeyTag *key,
               std::vector<uint8_t> *cert);

} // namespace p12
} // namespace kv

#endif
