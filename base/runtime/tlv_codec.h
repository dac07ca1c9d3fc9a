// The standard TLV codec: BER-like headers, lengths written in long form.
#ifndef KV_RUNTIME_TLV_CODEC_H
#define KV_RUNTIME_TLV_CODEC_H

#include "kvbase.h"

namespace kv {

uint32_t TlvStdParse(const uint8_t *data, uint32_t avail, uint32_t *tag, uint32_t *len,
                     uint32_t *constructed);
uint32_t TlvStdEncodeTag(uint32_t tag, uint8_t *out);
uint32_t TlvStdEncodeLength(uint32_t len, uint8_t *out);

} // namespace kv

#endif
