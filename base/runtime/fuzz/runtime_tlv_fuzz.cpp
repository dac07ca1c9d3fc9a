// Parses arbitrary bytes as a TLV tree with the standard codec and with an
// 8-byte {tag, length} codec; whatever parses must write back, and the
// written form must parse again to the same bytes.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kvbase.h"

namespace {

// Runs each input through one of two codecs, picked by the low bit of its first byte, and aborts
// when a result breaks the round trip. The rest of the input is parsed once as a single node and
// once as a whole tree. Flat turns a tree into bytes, which must parse again and flatten to the
// same bytes.
uint32_t Parse8(const uint8_t *p, uint32_t avail, uint32_t *tag, uint32_t *len, uint32_t *constructed)
{
    if (avail < 8)
        return 0;
    memcpy(tag, p, 4);
    memcpy(len, p + 4, 4);
    // The check above keeps this subtraction from wrapping: with 20 bytes available, a length of
    // up to 12 is accepted.
    if (*len > avail - 8)
        return 0;
    *constructed = (*tag & 0xF0000000u) == 0x80000000u;
    return 8;
}

uint32_t Write4(uint32_t v, uint8_t *out)
{
    if (out != nullptr)
        memcpy(out, &v, 4);
    return 4;
}

void Check(bool ok)
{
    if (!ok)
        abort();
}

std::vector<uint8_t> Flat(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *tree)
{
    uint32_t len = 0;
    Check(KvTlvTreeFlat(codec, tree, nullptr, &len) == KV_OK);
    // The extra byte keeps the buffer non-null for an empty tree, since a null buffer asks only
    // for the length.
    std::vector<uint8_t> out(len + 1);
    // This wraps when the length is 0, but the value is then not used.
    uint32_t shortLen = len - 1;
    if (len > 0)
        Check(KvTlvTreeFlat(codec, tree, out.data(), &shortLen) == KV_ERR_BUFFER_TOO_SMALL);
    Check(KvTlvTreeFlat(codec, tree, out.data(), &len) == KV_OK);
    out.resize(len);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    BlkTlvCodecTag *codec = nullptr;
    const bool standard = (data[0] & 1) == 0;
    Check(KvTlvInit(standard ? nullptr : Parse8, standard ? nullptr : Write4, standard ? nullptr : Write4,
                    &codec) == KV_OK);
    const uint8_t *body = data + 1;
    const uint32_t len = static_cast<uint32_t>(size - 1);

    BlkTlvNodeTag *node = nullptr;
    if (len > 0 && KvTlvNewOneNode(codec, body, len, &node) == KV_OK)
        KvTlvTreeFree(&node);

    BlkTlvNodeTag *tree = nullptr;
    if (len > 0 && KvTlvTreeDeflat(codec, body, len, &tree) == KV_OK) {
        const std::vector<uint8_t> once = Flat(codec, tree);
        BlkTlvNodeTag *again = nullptr;
        Check(KvTlvTreeDeflat(codec, once.data(), static_cast<uint32_t>(once.size()), &again) == KV_OK);
        // The comparison is with the first written form and not with the input, which may encode
        // the same tree differently.
        Check(Flat(codec, again) == once);
        KvTlvTreeFree(&again);
        KvTlvTreeDelNode(codec, &tree, body[0]);
        KvTlvTreeFree(&tree);
    }
    KvTlvDeinit(codec);
    return 0;
}
