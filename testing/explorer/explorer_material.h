// What the rows write, made once in the test process before the first
// program is forked, so that the dry run and every cut run of a row write the
// same bytes: key pairs, certificates of them and the envelopes that carry a
// key pair to a container whose key the material holds.
#pragma once

#include "explorer_api.h"

#include "client/skf_openssl.h"

namespace explorer {

using skfclient::OsslKey;

struct Certificate {
    Bytes der, subject, issuer, serial;
};

struct Material {
    OsslKey rsa;      // RSA 1024 (the test pool's): imported container keys
    OsslKey rsaSign;  // RSA 2048 (the test pool's): what a card generates with the pool on (type 2)
    OsslKey sm2;      // SM2: the signature keys of the setups' containers
    OsslKey sm2Other; // SM2: imported by the changes
    OsslKey rsaOther; // RSA 1024: imported by SKF_ImportRSAKeyPair
    Certificate sm2Cert, otherCert, rsaCert;
    Bytes aes; // a 16-byte secret key value
    // SKF_ImportECCKeyPair's envelope of sm2Other to the sm2 key.
    Bytes eccEnvelope;
    // SKF_ImportRSAKeyPair's session key wrapped to rsaSign, and rsaOther's
    // private key enciphered under it (SM4-ECB).
    Bytes rsaWrappedKey, rsaEncryptedKey;
    OsslKey rsaUnwrapped; // RSA 2048: what C_UnwrapKey's envelopes carry
    // C_UnwrapKey's envelopes of rsaUnwrapped to rsaSign: the base library's
    // key-pair envelope (type 1), and the session key's form (type 2:
    // version, kind, algorithm, the session key under PKCS#1, the PKCS#1
    // private key under SM4-ECB).
    Bytes type1Envelope, type2Envelope;
};

// Made on the first call: call it in the test process before any program.
const Material &M();

} // namespace explorer
