// Import of a PKCS#12 file's key pair and certificate onto a token. The
// private key never reaches the token in clear: a new container's generated
// signature key receives an SM4 session key, and the private key goes in
// enciphered under that session key.
#pragma once

#include "ManagerInterfaces.h"
#include "kvbase/kv_asym.h"
#include "kvbase/kv_types.h"

#include <stdint.h>

namespace korvane {

// Statuses of the import besides those of the calls it makes.
constexpr KvResult KV_IMPORT_NO_FILE = 0x10000001u;
constexpr KvResult KV_IMPORT_NO_PASSWORD = 0x10000002u;

// Certificate types as the import window offers them.
constexpr uint32_t KV_IMPORT_SIGNATURE = 1;
constexpr uint32_t KV_IMPORT_EXCHANGE = 2;

// The name of the on-token application that receives the container.
constexpr const char KV_IMPORT_APP_NAME[] = "KorvAppPlexoraV2";

// Imports the file's key pair and certificate into a new container of the
// application on the slot's token, as signature (type 1, key spec 2) or
// exchange (type 2, key spec 1) pair. Older containers that hold the same
// certificate or the same key pair are replaced only after the new one is
// complete; a failure deletes the new container and leaves the old ones.
// Nothing is changed on any token but the one of the number given (the
// slot's present one in the first form): once it left its slot the import
// ends with KV_STATUS_NO_DEVICE.
KvResult ImportPfxCert(uint32_t slot, const char *path, const char *password, uint32_t certType);
KvResult ImportPfxCert(uint32_t slot, const BlkTokenIdTag &token, const char *path, const char *password,
                       uint32_t certType);

// Moves the key pair (RSA-1024, RSA-2048 or SM2) into the key spec of a
// container whose signature key spec holds a key pair already: the private
// key enciphered under a random SM4 session key, the session key enciphered
// to that signature key.
KvResult ImportKeyPairEnveloped(uint32_t cnt, uint32_t keySpec, const BlkAsymKeyTag &key);

// Replaces what an older container holds of the imported pair in one key
// spec: its certificate there has the imported certificate's issuer and
// serial number, or its key there (or that certificate's key) is the
// imported public key. The subject name decides nothing: other certificates
// of the same person stay. Only that key spec goes when the other key spec
// holds anything else (another pair, certified or still waiting for its
// certificate), else the whole container; the user PIN is verified again
// first. 0 when nothing matched or the deletion was made; a container that
// cannot be read is left alone with the failing status.
KvResult IsSameDn(uint32_t slot, uint32_t cnt, uint32_t keySpec, const uint8_t *cert, uint32_t certLen,
                  const BlkAsymKeyTag *publicKey);

} // namespace korvane
