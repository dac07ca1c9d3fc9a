// Hostile bytes as PKCS#12 files, read with a low iteration ceiling so no
// mutated count can stall a run; and as the AuthenticatedSafe behind a MAC
// that matched, which mutated files seldom reach.
#include <cstdint>
#include <vector>

#include "kvbase.h"
#include "pki/p12_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    BlkAsymKeyTag key;
    std::vector<uint8_t> cert;
    kv::p12::Parse(data, static_cast<uint32_t>(size), "secret", 4096, &key, &cert);
    kv::pbe::Password pw;
    pw.raw = reinterpret_cast<const uint8_t *>("secret");
    pw.rawLen = 6;
    pw.bmp = kv::pbe::BmpOfBytes(pw.raw, pw.rawLen);
    kv::p12::ReadAuthenticatedSafe(data, static_cast<uint32_t>(size), pw, 4096, &key, &cert);
    return 0;
}
