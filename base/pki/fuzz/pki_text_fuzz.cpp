// Hostile text through Base64, Base58 and DN text to Name.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvbase.h"

namespace {

// Uses the first input byte to choose Base64, Base58 or name handling and gives the rest to that
// one. Base64 and Names also convert their result back, and a mismatch traps.
void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void Base64(const uint8_t *data, uint32_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    // Four characters yield at most three bytes, rounded up, plus one for the closing zero: 5
    // characters give 3 * 2 + 1 = 7.
    std::vector<uint8_t> bytes(3 * ((size + 3) / 4) + 1);
    const uint32_t n = KvBase64Decode(text, size, bytes.data());
    uint32_t exSize = 0;
    const KvResult ex = KvBase64DecodeEx(text, size, nullptr, &exSize);
    // One decoder reports failure as length 0, the other as an error code; they must agree on
    // every input.
    Check((n == 0) == (ex != KV_OK));
    if (n == 0)
        return;
    Check(exSize == n && bytes[n] == 0);
    // With n = 4 this is 4 * 2 + 1 = 9, eight characters and the terminator.
    std::vector<char> again(4 * ((n + 2) / 3) + 1);
    const uint32_t len = KvBase64Encode(bytes.data(), n, again.data(), static_cast<uint32_t>(again.size()));
    Check(len == again.size() - 1);
    std::vector<uint8_t> back(n + 4);
    Check(KvBase64Decode(again.data(), len, back.data()) == n &&
          std::memcmp(back.data(), bytes.data(), n) == 0);
}

void Base58(const uint8_t *data, uint32_t size)
{
    // Base58 needs fewer than 1.4 characters per byte, so two per byte leave room, and the extra 2
    // cover empty input and the terminator.
    uint32_t textSize = size * 2 + 2;
    std::vector<char> text(textSize);
    if (KvBase58Encode(data, size, text.data(), &textSize) == KV_OK)
        Check(textSize > 0 && text[textSize - 1] == '\0');
}

void Names(const uint8_t *data, uint32_t size)
{
    BlkBerNodeTag *name = nullptr;
    if (KvDerTreeNewSubjectSequence(reinterpret_cast<const char *>(data), size, &name) != KV_OK)
        return;
    uint32_t len = 0;
    Check(KvBerTreeFlat(name, nullptr, &len) == KV_OK);
    std::vector<uint8_t> der(len);
    Check(KvBerTreeFlat(name, der.data(), &len) == KV_OK);
    BlkBerNodeTag *again = nullptr;
    // The tree built from text must equal the one parsed from its own DER.
    Check(KvBerTreeDeflat(der.data(), len, &again) == KV_OK && KvBerTreeCompare(name, again) == 1);
    uint32_t textSize = 0;
    if (KvDerTreeGetDnFromSubject(again, nullptr, &textSize) == KV_OK) {
        std::vector<char> text(textSize);
        Check(KvDerTreeGetDnFromSubject(again, text.data(), &textSize) == KV_OK);
    }
    KvBerTreeFree(again);
    KvBerTreeFree(name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // At least one byte is needed for the choice below; the text after it may be empty.
    if (size == 0 || size > 8192)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    switch (data[0] % 3) {
    case 0:
        Base64(data + 1, n);
        break;
    case 1:
        Base58(data + 1, n);
        break;
    default:
        Names(data + 1, n);
        break;
    }
    return 0;
}
