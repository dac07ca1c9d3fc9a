// Password-encrypted PKCS#7 content for the PKCS#12 reader, which tries more
// than one form of the password.
#ifndef KV_PKI_P7_ENCRYPTED_H
#define KV_PKI_P7_ENCRYPTED_H

#include <cstdint>
#include <vector>

#include "kvbase.h"
#include "pki/pbe_kdf.h"

namespace kv {
namespace p7 {

// Bytes that are wiped when they go away.
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    ~SecretBytes() { Clear(); }
    void Clear()
    {
        if (!data_.empty())
            KvMemSafeClear(data_.data(), static_cast<uint32_t>(data_.size()));
        data_.clear();
    }
    std::vector<uint8_t> &Vec() { return data_; }
    const uint8_t *Data() const { return data_.data(); }
    uint32_t Size() const { return static_cast<uint32_t>(data_.size()); }

private:
    std::vector<uint8_t> data_;
};

// Decrypts the element after the AlgorithmIdentifier node alg.
KvResult DecryptAfter(const BlkBerNodeTag *alg, const pbe::Password &password, uint32_t maxIterations,
                      SecretBytes *plain);
// The plaintext of an encryptedData ContentInfo.
KvResult DecodeEncryptedData(const BlkBerNodeTag *contentInfo, const pbe::Password &password,
                             uint32_t maxIterations, SecretBytes *plain);

} // namespace p7
} // namespace kv

#endif
