// Pieces of the distinguished-name conversion shared with the tests.
#ifndef KV_PKI_DN_H
#define KV_PKI_DN_H

#include "kvbase.h"

namespace kv {
namespace pki {

// Cuts the next type=value pair out of a writable NUL-terminated text; the
// cursor moves past the ending "," or becomes NULL at the end of the text.
KvResult ParseName(char **cursor, char **type, char **value, uint32_t *valueLen);

// type=value text of one AttributeTypeAndValue, NUL-terminated.
KvResult MakeX509Name(const BlkBerNodeTag *typeOid, const BlkBerNodeTag *value, char *out, uint32_t *size);

} // namespace pki
} // namespace kv

#endif
