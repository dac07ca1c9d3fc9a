// The type-1 card: transparent EFs that hold the host's volume, card
// attributes, PINs kept as card forms with retry counters, the device key,
// challenges and the cryptograms that prove a PIN, the token format command
// and confirmation on the token. Crypto with OpenSSL only.
#pragma once

#include "model/card.h"
#include "model/confirm_engine.h"

#include <openssl/evp.h>

#include <array>
#include <map>
#include <memory>
#include <set>

namespace vt {

// One parsed command: header, data and the expected answer length.
struct Type1Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    size_t le = 0;
    bool extended = false; // extended length (data or Le)
};
// False for a command whose length bytes do not fit its size.
bool ParseType1Apdu(const Bytes &raw, Type1Apdu &out);

class Type1Card : public Card {
public:
    static constexpr uint16_t kPrimaryEf = 0x0010;
    static constexpr size_t kPrimarySize = 34401;
    static constexpr size_t kAreaSize = 32768;
    static constexpr size_t kPublicKeySize = 520;
    static constexpr size_t kPrivateKeySize = 1284;
    static constexpr uint8_t kUser = 1, kSecond = 2, kSo = 3, kDeviceKey = 4;

    struct Pin {
        Bytes form; // 16-byte card form
        uint8_t maxTries = 10;
        uint8_t left = 10;
        uint8_t state = 0; // bit 0: changed from the default
    };
    static constexpr uint8_t kDeviceKeyTries = 15;
    // Layout of the volume the format writes.
    struct Geometry {
        uint8_t keySlots = 16;
        uint16_t blockSize = 128;
        uint16_t blocks1 = 256, blocks2 = 256;
        uint8_t certSlots = 8, units = 32;
        uint16_t unitSize = 1024;
        size_t Bitmap() const { return (blocks1 + blocks2 + 7u) / 8; }
        size_t Table() const { return 2u * (blocks1 + blocks2); }
        // Fits the card's EFs and the limits the host reads it with.
        bool Valid() const;
    };
    struct Settings {
        uint16_t attr0201 = 0x0205;
        uint16_t maxReply = 1024, maxCommand = 1024;
        std::array<uint8_t, 5> device{{0, 1, 1, 0, 0}};
        uint8_t option = 0;
        uint8_t kind = 1;
        uint32_t word1 = 1, word2 = 131072;
        uint8_t usbInfoLimit = 0x1C; // largest B6 length byte answered
        Bytes serial;
        Bytes identifier;
        Bytes caps = Bytes(128, 0);
        uint16_t signTimeout = 300;
        uint8_t param = 0;
        uint8_t language = 0, charset = 0;
        Bytes languages{0, 1, 2}, charsets{0, 1};
        Bytes protectVersion{'0', '0'};
        uint16_t protectWord = 0;
        Bytes protectInfo;
        Bytes defaultUser, defaultSo; // card forms of the default PINs
        Bytes deviceKey;
        bool powerUpBusy = false; // first two attribute reads after power-up answer 9FFB
        uint8_t font = 16;
        uint8_t deviceKeyLeft = kDeviceKeyTries; // device-key counter, maximum 15
        Geometry geometry;
    };

    Type1Card();
    // A running SM2 decryption stream (defined with the SM2 commands).
    struct Sm2Stream;

    CardReply Process(const Bytes &apdu) override;
    void PowerLoss() override;
    Bytes SaveState() const override;
    bool LoadState(const Bytes &state) override;
    uint64_t ChangeCount() const override { return changes_; }
    void SetIdentity(uint16_t vid, uint16_t pid, uint32_t deviceId) override;
    std::string Control(const std::string &op, const ControlArgs &args) override;
    PendingStep PollPending() override { return confirm_.Poll(); }
    CardReply FinishPending(uint16_t sw, const Bytes &data) override;
    void DropPending() override { confirm_.Drop(); }

    // Card form of a PIN under this card's serial number: SM4-ECB of the second
    // half of SM3(PIN || serial) under its first half.
    Bytes PinForm(const std::string &pin) const;
    static Bytes PinFormUnder(const std::string &pin, const Bytes &serial);
    // The volume a format writes, with this label (at most 32 bytes).
    static Bytes FormattedPrimary(const Bytes &label, const Geometry &g);
    // The label of the token record of a readable volume; false when there is none.
    static bool ReadLabel(const Bytes &primary, Bytes &label);

    void CreateAllEfs();
    // Size of an EF the card knows, 0 for any other id.
    static size_t EfSize(uint16_t id);
    // Direct access for in-process tests and fixtures.
    Bytes *Ef(uint16_t id);
    const Pin *PinOf(uint8_t reference) const;
    Settings &Config() { return settings_; }
    bool Verified(uint8_t reference) const { return verified_.count(reference) != 0; }
    bool OperationPending() const { return confirm_.Pending(); }
    void SetNextChallenge(const Bytes &c) { nextChallenge_ = c; }
    // Formats the volume and resets the PINs to the defaults.
    void Format();
    void Touch() { ++changes_; }

private:
    CardReply Dispatch(const Type1Apdu &a);
    // Files
    CardReply Select(const Type1Apdu &a);
    CardReply ReadBinary(const Type1Apdu &a);
    CardReply UpdateBinary(const Type1Apdu &a);
    // Attributes, language
    CardReply Attribute(const Type1Apdu &a);
    CardReply DeviceInfo(uint8_t tag, uint8_t len);
    CardReply AttributeRead(const Bytes &v);
    CardReply PinStatus(const Bytes &v);
    CardReply QueryAttribute(const Bytes &v);
    CardReply ProtectKeyInfo(uint8_t len);
    CardReply UpdateProtectKey(const Bytes &v);
    CardReply SetParam(const Bytes &v);
    CardReply SetSignTimeout(const Bytes &v);
    CardReply FormatCommand(const Bytes &v);
    CardReply Language(const Type1Apdu &a);
    // PINs and the device key
    CardReply Challenge(const Type1Apdu &a);
    CardReply Authenticate(const Type1Apdu &a);
    CardReply DeviceAuthenticate(const Type1Apdu &a);
    CardReply Change(const Type1Apdu &a);
    CardReply Unblock(const Type1Apdu &a);
    CardReply UpdateDeviceKey(const Type1Apdu &a);
    CardReply Cancel(const Type1Apdu &a, bool dropped);
    // Keys and cryptography
    CardReply GenerateKey(const Type1Apdu &a);
    CardReply SignFamily(const Type1Apdu &a, bool dropped);
    CardReply Sign(const Type1Apdu &a);
    CardReply SignDisplay(const Type1Apdu &a);
    CardReply RsaDecrypt(const Type1Apdu &a);
    CardReply Erase(const Type1Apdu &a);
    CardReply KeyQuery(const Type1Apdu &a);
    CardReply Symmetric(const Type1Apdu &a);
    CardReply CipherStart(const Type1Apdu &a);
    CardReply CipherData(const Type1Apdu &a);
    CardReply Hash(const Type1Apdu &a);
    CardReply Sm2Decrypt(const Type1Apdu &a);
    CardReply Sm2DecryptWhole(const Type1Apdu &a);
    CardReply Import(const Type1Apdu &a);
    CardReply ImportEnvelope(const Bytes &head, const Bytes &tlvs);
    CardReply DeviceCertificate(const Bytes &v);
    CardReply DeviceSignKey(const Type1Apdu &a);
    CardReply DeviceSignature(const Type1Apdu &a);
    // Makes the device key pairs and their certificates on first use.
    bool EnsureDeviceKeys();
    // The signature of key file fid with signing code p2 (as 80 38 01); sw set on failure.
    Bytes SignWith(uint16_t fid, uint8_t p2, const Bytes &hash, uint16_t &sw);
    CardReply AgreeStart(const Type1Apdu &a);
    CardReply AgreeFinish(const Type1Apdu &a);
    CardReply AgreeRespond(const Type1Apdu &a);
    // Plaintext of an SM2 ciphertext in the card's order; false when C3 does not verify.
    bool Sm2Open(const Bytes &d, const Bytes &ct, Bytes &plain);
    // d of an SM2 private key file; sw set when there is none.
    Bytes Sm2Private(uint16_t fid, uint16_t &sw);
    // A private key of a key file, freed with the handle.
    struct KeyHandle {
        KeyHandle(EVP_PKEY *k, bool isRsa) : key(k), rsa(isRsa) {}
        ~KeyHandle() { EVP_PKEY_free(key); }
        KeyHandle(const KeyHandle &) = delete;
        KeyHandle &operator=(const KeyHandle &) = delete;
        EVP_PKEY *key;
        bool rsa;
    };
    // The private key of key file fid (0x9000 + n); sw set when there is none.
    std::shared_ptr<KeyHandle> PrivateKey(uint16_t fid, uint16_t &sw);
    // The public record in key file fid, trimmed to its length; empty when there is none.
    Bytes PublicRecord(uint16_t fid);
    // Checks a PIN cryptogram against the reference's card form.
    bool AuthCryptogramOk(const Pin &pin, const Bytes &challenge, const Bytes &data) const;
    // Decodes an 80 24 body for the old form into the new form; false on a bad MAC.
    bool ChangeBodyOk(const Bytes &oldForm, const Bytes &challenge8, const Bytes &body, Bytes &newForm) const;
    // A wrong cryptogram of a PIN: the counter one lower; a failed verification
    // also ends the reference's verified state, a failed change or unblock does not.
    CardReply WrongPin(uint8_t reference, bool verification);
    CardReply Confirmed(const std::string &op, uint8_t waitingCode, ConfirmEngine::Finish apply);
    // Takes the first n bytes of the last challenge (used once) when it has n
    // bytes (exact) or at least n.
    bool TakeChallenge(size_t n, Bytes &out, bool exact = true);

    std::string ControlSet(const ControlArgs &args);
    std::string ControlFixture(const std::string &name);
    std::string ControlStatus() const;
    std::string ControlPin(const std::string &op, const ControlArgs &args);
    std::string ControlEf(const std::string &op, const ControlArgs &args);
    std::string ControlGeometry(const ControlArgs &args);
    std::string ControlKey(const ControlArgs &args);

    Settings settings_;
    uint16_t vid_ = 0, pid_ = 0;
    std::map<uint16_t, Bytes> efs_;
    std::map<uint8_t, Pin> pins_;
    std::map<uint8_t, uint16_t> usage_; // usage word of a generated key, by slot (kept, not enforced)
    // The last temporary key pair: an import that names no unwrapping key
    // (reference 0) opens its envelope with it.
    Bytes tempPub_, tempPriv_;
    uint64_t changes_ = 1;
    // Volatile state.
    std::set<uint8_t> verified_;
    bool deviceAuthenticated_ = false;
    uint16_t current_ = 0; // 0: no EF selected
    Bytes challenge_;
    Bytes nextChallenge_;  // set by the test: the next challenge answered
    int powerUpReads_ = 0; // attribute reads since power-up
    ConfirmEngine confirm_;
    // Key half: switches set by the test, the kept signature, one cipher and one hash.
    bool rsaPool_ = false;
    bool deferredSign_ = false;
    bool hasKeptSignature_ = false;
    Bytes keptSignature_;
    struct CipherState;
    std::shared_ptr<CipherState> cipher_;
    struct HashState;
    std::shared_ptr<HashState> hash_;
    // SM2 decryption: a whole ciphertext in up to three pieces, or a stream.
    Bytes sm2Whole_;
    int sm2WholePieces_ = 0;
    std::shared_ptr<Sm2Stream> sm2_;
    // Key agreement: the initiator's context between its steps, and key 255.
    struct Agreement {
        uint16_t ref = 0;
        Bytes ownId, r, rxy;
        uint8_t code = 0;
    };
    std::shared_ptr<Agreement> agreement_;
    // Display signing: the pieces seen (kind and length) and the scripted answer.
    std::vector<std::pair<uint8_t, size_t>> displayPieces_;
    bool displayOpen_ = false;
    CardReply displayAnswer_;
    // Device attestation keys (SM2 d, RSA DER) and their DER certificates.
    Bytes deviceSm2_, deviceRsa_, certSm2_, certRsa_;
    // A split import between its commands: the head with C0, then C1's first part.
    Bytes importHead_, importC0_, importC1_;
    int importStep_ = 0;
    Bytes agreedKey_;
};

} // namespace vt
