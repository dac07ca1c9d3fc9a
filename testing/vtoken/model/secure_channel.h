// Token side of the secure channel: the three key agreements (RSA in one or
// two exchanges, SM2 in one) and the wrapped commands enciphered under the
// agreed key. The token's own RSA and SM2 keys are certified with the test
// vendor keys of testing/vtoken/keys. The channel has no MAC and no counter:
// it hides PINs and keys on the wire, it does not protect integrity or replay.
#pragma once

#include "model/card.h"
#include "model/faults.h"

#include <memory>

namespace vt {

struct SecureKeys;

class SecureChannel {
public:
    // Established channels kept when no table size is set.
    static constexpr size_t kDefaultChannels = 8;

    explicit SecureChannel(Faults &faults);
    ~SecureChannel();

    // Key agreement (80 33 4B 4E) and wrapped commands (80 33 53 4D).
    static bool Handles(const Bytes &apdu);
    // Runs one such command; a wrapped command's inner command goes to the card.
    CardReply Process(const Bytes &apdu, Card &card);
    // The token is reset: every channel and a half-done agreement are gone.
    void Forget();

private:
    struct Channel {
        Bytes id;
        Bytes key;
        bool sm4;
    };

    CardReply Agree(const Bytes &apdu);
    CardReply AgreeRsaFirst(const Bytes &data);
    CardReply AgreeRsaSecond(const Bytes &data);
    CardReply AgreeRsaOnce(const Bytes &data);
    CardReply AgreeSm2(const Bytes &data);
    CardReply Wrapped(const Bytes &apdu, Card &card);
    Channel NewChannel(bool sm4);
    // The start of the block that carries a new channel under the host's key: 00, the block type
    // (02, 01 under a fault) and `padding` random bytes.
    Bytes KeyBlockStart(size_t padding);
    // The token's RSA signature over the SHA-1 of the transcript (one byte spoilt under a fault).
    bool TokenRsaSignature(const Bytes &transcript, Bytes &sig);
    bool EnsureKeys();

    Faults &faults_;
    std::unique_ptr<SecureKeys> keys_;
    std::vector<Channel> channels_;
    // Transcript of a two-exchange agreement between its exchanges.
    Bytes pendingTranscript_;
    bool pending_ = false;
};

} // namespace vt
