// Hostile requests to the JSON method service, run by the real control
// operations against a stand-in token: the first input byte picks the token
// (bit 0: type 2 instead of type 1; bit 1: the newer generation), the rest is
// the request text. The argument conversions, the request builder, request
// and certificate parsing, the test authority, the import and the server
// side of the remote unblock all see the fuzzed members. The answer must be
// complete or counted as failed, and must be a JSON text. The service's own
// reading of the members that carry PINs and keys takes no request the JSON
// reader refuses, and gives the members the JSON reader alone gives; it
// refuses some the reader takes (those it cannot read itself). Under
// AddressSanitizer no block freed while the service reads the request holds
// a secret member's text.
#include "ctrl_service.h"
#include "ctrl_standin_token.h"
#include "freed_text_watch.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

const char *const kSecretMembers[] = {"Pin", "NewPin", "SoPin", "PriKey", "PubKeyPrivateKey"};

// The longest text of a top-level secret member in the reader's tree that a
// freed block can be searched for: long enough for a heap block of its own,
// written once in the request as it is, and in no block the JSON reader frees
// when that one text is blanked (another member decoding to the same text,
// the names of the reader's settings).
std::string WatchedSecret(const char *text, KvJsonValue reader)
{
    std::string secret;
    for (const char *name : kSecretMembers) {
        uint32_t type = 0;
        const char *value = nullptr;
        if (KvJsonGetAttrType(reader, name, &type) == KV_OK && type == KV_JSON_STRING &&
            KvJsonGetAttrString(reader, name, &value) == KV_OK && strlen(value) > secret.size())
            secret = value;
    }
    const char *first = secret.size() >= 16 ? strstr(text, secret.c_str()) : nullptr;
    if (first == nullptr || strstr(first + 1, secret.c_str()) != nullptr)
        return {};
    std::string blanked(text);
    blanked.replace(static_cast<size_t>(first - text), secret.size(), secret.size(), '*');
    kvtest::FreedTextWatch elsewhere(secret);
    KvJsonValue tree = nullptr;
    KvJsonLoadFromMemory(blanked.c_str(), 0, &tree);
    KvJsonFree(&tree);
    elsewhere.Stop();
    return elsewhere.Count() == 0 ? secret : std::string();
}

void CheckRequestReader(const char *text)
{
    KvJsonValue reader = nullptr, service = nullptr;
    const bool readerOk = KvJsonLoadFromMemory(text, 0, &reader) == KV_OK;
    const std::string secret = readerOk ? WatchedSecret(text, reader) : std::string();
    kvtest::FreedTextWatch watch(secret);
    const bool serviceOk = CtrlLoadRequest(text, &service) == KV_OK;
    watch.Stop();
    if (!secret.empty() && watch.Count() != 0)
        __builtin_trap();
    if (serviceOk && !readerOk)
        __builtin_trap();
    if (!serviceOk) {
        KvJsonFree(&reader);
        return;
    }
    for (const char *name : {"Type", "TabID", "Pin", "NewPin", "SoPin", "PriKey", "PubKeyPrivateKey"}) {
        uint32_t readerType = 0, serviceType = 0;
        KvJsonGetAttrType(reader, name, &readerType);
        KvJsonGetAttrType(service, name, &serviceType);
        const char *readerText = nullptr, *serviceText = nullptr;
        KvJsonGetAttrString(reader, name, &readerText);
        KvJsonGetAttrString(service, name, &serviceText);
        if (readerType != serviceType || (readerText == nullptr) != (serviceText == nullptr) ||
            (readerText != nullptr && strcmp(readerText, serviceText) != 0))
            __builtin_trap();
    }
    KvJsonFree(&reader);
    KvJsonFree(&service);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1u << 20)
        return 0;
    StandinTokenBind({(data[0] & 1) != 0 ? 2u : 1u, (data[0] & 2) != 0});
    // The request as its own zero-terminated copy, so a read past it shows.
    std::vector<char> request(data + 1, data + size);
    request.push_back('\0');
    CheckRequestReader(request.data());
    uint32_t answerSize = 0;
    const uint32_t failed = KvStdDataStreamIn(request.data(), uint32_t(request.size()), &answerSize);
    std::vector<char> answer(answerSize + 1, 'x');
    KvStdDataStreamOut(answer.data(), answerSize);
    if (failed == 0) {
        if (answerSize == 0 || answer[answerSize - 1] != '\0')
            __builtin_trap();
        KvJsonValue parsed = nullptr;
        if (KvJsonLoadFromMemory(answer.data(), 0, &parsed) != KV_OK)
            __builtin_trap();
        const char *result = nullptr;
        if (KvJsonGetAttrString(parsed, "StringResult", &result) != KV_OK || strlen(result) < 8)
            __builtin_trap();
        KvJsonFree(&parsed);
    }
    return 0;
}
