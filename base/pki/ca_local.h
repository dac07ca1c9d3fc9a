// The clock of the certificate builder, replaceable so tests can issue on a
// chosen day.
#ifndef KV_PKI_CA_LOCAL_H
#define KV_PKI_CA_LOCAL_H

#include "kvbase.h"

namespace kv {
namespace ca {

using ClockFn = KvResult (*)(BlkSysTimeTag *utcNow);

// nullptr restores the system clock.
void SetClock(ClockFn clock);

} // namespace ca
} // namespace kv

#endif
