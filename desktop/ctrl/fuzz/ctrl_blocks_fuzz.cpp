// Native messaging's block sender on answers around the length one block
// carries: the first two input bytes move the answer's length up to 32 KiB
// either side of that limit, then come the Type and the TabID (each a length
// byte and its text) and the text the answer repeats (up to its first zero).
// Cuts inside UTF-8 characters and texts that grow when escaped (control
// characters, characters beyond ASCII, bytes that are no UTF-8) make the
// sender carry fewer bytes per block. Each input costs a megabyte of JSON
// written and read again: this target is slow by nature, the fast framing
// cases are ctrl_native's.
#include "native_blocks.h"

#include <memory>
#include <string>

namespace {

std::string Text(const uint8_t *&at, const uint8_t *end)
{
    const std::size_t declared = at < end ? *at++ : 0;
    const std::size_t length = declared < std::size_t(end - at) ? declared : std::size_t(end - at);
    std::string text(reinterpret_cast<const char *>(at), length);
    at += length;
    return text.substr(0, text.find('\0'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const std::size_t length = KV_NATIVE_BLOCK_DATA_MAX - 0x8000 + (data[0] | std::size_t(data[1]) << 8);
    const uint8_t *at = data + 2;
    const uint8_t *const end = data + size;
    const std::string type = Text(at, end);
    const std::string tabId = Text(at, end);
    std::string pattern(reinterpret_cast<const char *>(at), std::size_t(end - at));
    pattern = pattern.substr(0, pattern.find('\0'));
    if (pattern.empty())
        pattern = "x";
    std::string answer;
    answer.reserve(length);
    while (answer.size() < length)
        answer += pattern.substr(0, length - answer.size());
    // The host's one block buffer, of the size the sender is promised.
    static const std::unique_ptr<char[]> block(new char[KV_NATIVE_BLOCK_BUFFER_SIZE]);
    nativefuzz::SendAndCheck(tabId, type, answer, block.get());
    return 0;
}
