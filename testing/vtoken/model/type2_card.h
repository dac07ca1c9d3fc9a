// The type-2 card: device, applications with their PINs, files, containers
// with key pairs, certificates and key-object stores, session keys and the
// symmetric operations on them. Persistent state goes to the card file;
// logins, challenges and session keys are lost with power.
#pragma once

#include "model/card.h"
#include "model/confirm_engine.h"
#include "model/type2_apdu.h"

#include <array>
#include <string>
#include <vector>

namespace vt {

struct Type2Pin {
    Bytes key; // K(PIN): the first 16 bytes of SHA-1 of the PIN text
    uint8_t max = 0;
    uint8_t left = 0;
    bool isDefault = true;
};

struct Type2File {
    std::string name;
    uint32_t size = 0;
    uint32_t readRight = 0;
    uint32_t writeRight = 0;
    Bytes content;
};

struct Type2KeyStore {
    bool present = false;
    uint32_t size = 0;
    uint32_t rights[3] = {0, 0, 0};
    Bytes content;
};

enum class Type2KeyKind : uint8_t { None = 0, Rsa = 1, Sm2 = 2 };

struct Type2KeyHalf {
    Type2KeyKind kind = Type2KeyKind::None;
    Bytes key; // RSA: DER private key; SM2: d || X || Y; empty for a public key alone
    Bytes pub; // RSA: modulus || exponent (4 bytes); SM2: X || Y
    Bytes cert;
    bool HasPrivate() const { return kind != Type2KeyKind::None && !key.empty(); }
};
// The public part of a private key in the half's form.
bool Type2PublicOf(Type2KeyKind kind, const Bytes &key, Bytes &pub);

struct Type2Container {
    uint16_t id = 0;
    std::string name;
    Type2KeyHalf half[2]; // [0] key type 1 (exchange), [1] key type 2 (signing)
    Type2KeyStore stores[6];
};

// Enrolled fingers of one PIN holder (who 1 user, 0 SO) of an application.
struct Type2Finger {
    uint8_t index = 0;
    Bytes alias; // 16 bytes
};
struct Type2Fingers {
    std::vector<Type2Finger> fingers;
    Bytes text; // 17 bytes: up to 16 characters, NUL, zero padding
    uint8_t max = 5, left = 5;
    // Volatile: cached values issued by verifications since power-on.
    std::vector<Bytes> cached;
    bool verified = false;
};

struct Type2App {
    uint16_t id = 0;
    std::string name;
    Type2Pin so, user;
    uint32_t createRights = 0;
    uint8_t a = 0, b = 0;
    uint16_t c = 0;
    uint32_t extra[2] = {0, 0};
    uint16_t nextContainer = 1;
    std::vector<Type2File> files;
    std::vector<Type2Container> containers;
    bool longNames = false;  // created while long file names were on: 64-byte name fields
    Type2Fingers fingers[2]; // [0] SO, [1] user
    // Volatile.
    bool userOk = false, soOk = false, opened = false;

    // A rights word allows anyone (FF), a verified user (bit 10) or a verified SO (bit 01).
    bool RightOk(uint32_t right) const
    {
        return right == 0xFF || ((right & 0x10) && userOk) || ((right & 0x01) && soOk);
    }
    // The file of that name; null when there is none.
    Type2File *FindFile(const std::string &fileName)
    {
        for (auto &f : files)
            if (f.name == fileName)
                return &f;
        return nullptr;
    }
};

// A session key and the operation running on it (volatile).
struct Type2SessionKey {
    uint16_t id = 0;
    uint16_t app = 0, cnt = 0;
    uint32_t alg = 0; // card algorithm word it was made with
    Bytes key;
    enum class Op { None, Encrypt, Decrypt, Mac } op = Op::None;
    uint32_t mode = 0;
    Bytes chain; // CBC chaining value / running MAC
};

// A key agreement started by the sponsor (volatile).
struct Type2Agreement {
    uint32_t handle = 0;
    uint16_t app = 0, cnt = 0;
    uint32_t alg = 0;
    Bytes ownId;
    Bytes temp; // temporary key pair d || X || Y
};

// What a card algorithm word names.
struct Type2Cipher {
    std::string name; // OpenSSL name without the mode ("SM4", "AES-128", "DES-EDE", "DES-EDE3")
    size_t keyLength = 0;
    size_t block = 0;
    bool singleDes = false; // 8-byte key used as K || K
};
// 0 when supported; else the status word (6A81).
uint16_t Type2CipherOf(uint32_t alg, Type2Cipher &cipher, uint32_t &mode);

class Type2Card : public Card {
public:
    Type2Card();
    // A card without keys or defaults, filled by LoadState.
    struct Blank {};
    explicit Type2Card(Blank) {}

    CardReply Process(const Bytes &apdu) override { return Handle(apdu, false); }
    CardReply ProcessWrapped(const Bytes &apdu) override { return Handle(apdu, true); }
    void PowerLoss() override;
    std::string Control(const std::string &op, const ControlArgs &args) override;
    PendingStep PollPending() override { return confirm_.Poll(); }
    CardReply FinishPending(uint16_t sw, const Bytes &data) override { return confirm_.End(sw, data); }
    void DropPending() override { confirm_.Drop(); }
    Bytes SaveState() const override;
    bool LoadState(const Bytes &state) override;

    // Settings and direct access for tests and control operations.
    struct Settings {
        uint8_t versionA = 2, versionB = 0, versionC = 1, versionD = 0;
        uint16_t exchangeLimit = 0x0800;
        uint16_t pinEntry = 1;
        uint16_t deviceKind = 0; // 5: a fingerprint device
        uint8_t maxContainers = 8;
        uint32_t symCaps = 0x80000413, asymCaps = 0x00030F00, hashCaps = 0x00000007;
        std::string manufacturer = "Virtual Token", issuer = "Test Issuer";
        bool longNames = false;     // applications created now get 64-byte file-name fields
        bool strictUnblock = false; // unblock of a PIN that is not blocked: 6986
        bool plainS = false;        // accept commands marked S on the plain path
        bool cachedValues = true;   // fingerprint verification may issue a cached value
        bool rsaPool = false;       // RSA key pairs come from the test key pool instead of being generated
        bool newer = false;         // the newer generation: it holds the server key and its version
    };
    Settings settings;
    static constexpr size_t kMaxFiles = 512; // the provider keeps one object file per PKCS#11 object
    static constexpr size_t kMaxSessionKeys = 64;
    static constexpr size_t kTotalSpace = 0x00100000;
    static constexpr uint8_t kMaxFingers = 10;

    Bytes deviceKey;            // device-authentication key (16 bytes)
    uint32_t deviceAlg = 0x401; // SM4-ECB
    uint8_t deviceKeyMax = 10, deviceKeyLeft = 10;
    Type2Pin devicePin;
    std::string label, serial;
    Bytes extension;
    std::vector<Type2App> apps;
    uint16_t nextApp = 1;
    Bytes unblockKey;                               // the card's remote-unblock SM2 key pair, d || X || Y
    Bytes serverKey;                                // the unblock server's public key X || Y
    Bytes serverKeyVersion{0x00, 0x00, 0x00, 0x01}; // version of the held server key (newer generation)
    static std::string DefaultServerKeyFile();
    // The key pair whose signature confirms a server key change (newer generation).
    static std::string CountersignKeyFile();

    // Volatile.
    bool deviceAuthenticated = false;
    bool devicePinOk = false;
    Bytes challenge;
    std::vector<Type2SessionKey> sessionKeys;
    uint16_t nextSessionKey = 1;
    struct RemotePair {
        bool valid = false;
        uint16_t app = 0;
        Bytes serverValue, parameter; // S and P of the last remote-authentication command
    } remote;
    Bytes unblockChallenge; // the newer generation's device challenge for one authorised unblock
    // An RSA envelope arriving in three parts.
    struct RsaAssembly {
        uint8_t nextPart = 0; // 0: none under way
        uint16_t app = 0, cnt = 0;
        uint8_t flags = 0;
        uint32_t alg = 0;
        Bytes wrapped, encrypted;
    } rsaParts;
    std::vector<Type2Agreement> agreements;
    uint32_t nextAgreement = 1;
    static constexpr size_t kMaxAgreements = 8;

    Type2App *FindApp(uint16_t id);
    Type2App *FindApp(const std::string &name);
    Type2SessionKey *FindSessionKey(uint16_t app, uint16_t cnt, uint16_t id);
    Bytes DeviceInfo() const;
    static Bytes PinKey(const Bytes &pin);
    // MAC of the PIN commands: SM4-CBC under key from IV = challenge || 0, always padded.
    static Bytes Mac4(const Bytes &key, const Bytes &challenge8, const Bytes &data);

private:
    ConfirmEngine confirm_{ConfirmCodes{0xE0, 0x6FF8, 0x6FF9}};
    bool wrappedNow_ = false; // the command being run came through the secure channel
    CardReply Handle(const Bytes &apdu, bool wrapped);
    CardReply Dispatch(Type2Apdu &c, bool wrapped);
    CardReply Tlv(Type2Apdu &c, bool wrapped);
    // Takes the first n bytes of the last challenge once; empty when none.
    Bytes TakeChallenge(size_t n);
    static bool NeedsSecure(const Type2Apdu &c);
    // P2 of 80 10 / 84 12 against the device algorithm: 0, 6A86 or 6A81.
    uint16_t DeviceAlgCheck(const Type2Apdu &c) const;
    size_t UsedSpace() const;
    Type2Container *FindContainer(Type2App &app, uint16_t id);
    Type2Container *FindContainer(Type2App &app, const std::string &name);
    // Application and container of commands starting app, cnt (status 0 when found).
    uint16_t AppContainer(FieldReader &r, Type2App *&app, Type2Container *&cnt, bool needUser);
    // The container named by commands whose data is app, name (status 0 when found).
    uint16_t NamedContainer(const Bytes &data, Type2App *&app, Type2Container *&cnt);
    // The container of the export commands: P1 0 or 1, P2 0, the data app, cnt and nothing more.
    uint16_t ExportTarget(const Type2Apdu &c, Type2Container *&cnt);
    // The signing half of the container named in r (the user PIN verified) when it holds a private
    // key of that kind (status 0).
    uint16_t SigningKey(FieldReader &r, Type2KeyKind kind, const Type2KeyHalf *&key);

    // Device and PINs.
    CardReply SetLabel(const Type2Apdu &c);
    CardReply GetRandom(const Type2Apdu &c);
    CardReply DeviceAuth(const Type2Apdu &c);
    CardReply ChangeDeviceKey(const Type2Apdu &c, const Bytes &apdu);
    CardReply PinInfo(const Type2Apdu &c);
    CardReply ClearSecurity(const Type2Apdu &c);
    CardReply VerifyPin(const Type2Apdu &c);
    CardReply ChangePin(const Type2Apdu &c, const Bytes &apdu);
    CardReply UnblockPin(const Type2Apdu &c, const Bytes &apdu);
    CardReply DevicePinInfo(const Type2Apdu &c);
    CardReply VerifyDevicePin(const Type2Apdu &c);
    CardReply ChangeDevicePin(const Type2Apdu &c);
    CardReply SetMediaId(const Type2Apdu &c);
    CardReply WriteExtension(const Type2Apdu &c);
    // Applications and files.
    CardReply CreateApp(const Bytes &description, const Bytes &extra);
    CardReply EnumApps();
    CardReply DeleteApp(const Type2Apdu &c);
    CardReply OpenApp(const Type2Apdu &c);
    CardReply CloseApp(const Type2Apdu &c);
    CardReply CreateFile(const Type2Apdu &c);
    CardReply DeleteFile(const Type2Apdu &c);
    CardReply EnumFiles(const Type2Apdu &c);
    CardReply FileInfo(const Type2Apdu &c);
    CardReply ReadFile(const Type2Apdu &c);
    CardReply WriteFile(const Type2Apdu &c);
    // Containers, certificates and key-object stores.
    CardReply CreateContainer(const Type2Apdu &c);
    CardReply OpenContainer(const Type2Apdu &c);
    CardReply EnumContainers(const Type2Apdu &c);
    CardReply DeleteContainer(const Type2Apdu &c);
    CardReply ContainerInfo(const Type2Apdu &c);
    CardReply ImportCert(const Type2Apdu &c);
    CardReply ExportCert(const Type2Apdu &c);
    CardReply StoreLengths(const Type2Apdu &c);
    CardReply CreateStore(const Type2Apdu &c);
    CardReply ReadStore(const Type2Apdu &c);
    CardReply WriteStore(const Type2Apdu &c);
    CardReply DeleteStore(const Type2Apdu &c);
    // Key pairs and private-key operations.
    CardReply GenerateTlv(const Type2Apdu &c);
    CardReply GenerateSigning(const Type2Apdu &c, bool rsa);
    CardReply Generate(Type2App *app, Type2Container *cnt, int half, bool rsa, unsigned bits);
    CardReply DeleteKeyPair(const Type2Apdu &c);
    CardReply WriteKeyPair(const Type2Apdu &c);
    CardReply ExportPublic(const Type2Apdu &c);
    CardReply RsaSign(const Type2Apdu &c);
    CardReply Sm2Sign(const Type2Apdu &c);
    CardReply PrivateOperation(const Type2Apdu &c);
    // Session keys and symmetric operations.
    CardReply NewSessionKey(uint16_t app, uint16_t cnt, uint32_t alg, const Bytes &key, uint16_t &id);
    CardReply ImportSessionKey(const Bytes &data);
    CardReply ImportWrappedSessionKey(const Type2Apdu &c);
    CardReply SessionKeyUnderEcc(const Type2Apdu &c);
    CardReply SessionKeyUnderRsa(const Type2Apdu &c);
    CardReply ExportUnderEcc(const Type2Apdu &c);
    CardReply ExportUnderRsa(const Type2Apdu &c);
    CardReply SymInit(const Type2Apdu &c, Type2SessionKey::Op op);
    CardReply SymStep(const Type2Apdu &c, Type2SessionKey::Op op, bool final);
    CardReply DestroySessionKey(const Type2Apdu &c);
    // Key pairs imported in SM2 envelopes.
    CardReply ImportSm2Envelope(const Type2Apdu &c);
    CardReply ImportTlvEnvelope(const Type2Apdu &c);
    CardReply OpenSm2Envelope(Type2Container &cnt, int target, int wrapping, uint32_t alg,
                              const Bytes &cipher, const Bytes &publicXY, const Bytes &encrypted);
    CardReply ImportRsaEnvelope(const Type2Apdu &c);
    CardReply ImportRsaParts(Type2App &app, Type2Container &cnt, uint8_t part, uint8_t flags, FieldReader &r);
    CardReply OpenRsaEnvelope(Type2Container &cnt, int target, int wrapping, uint32_t alg,
                              const Bytes &wrapped, uint32_t bits, const Bytes &encrypted);
    // Remote unblock.
    CardReply RemoteAuthValue(const Type2Apdu &c);
    CardReply RemoteUnblock(const Type2Apdu &c);
    // The newer generation's server key, device challenge, authorised unblock and key change.
    CardReply Remote(const Type2Apdu &c);
    CardReply ReadServerKey(const Type2Apdu &c);
    CardReply DeviceChallenge(const Type2Apdu &c);
    CardReply AuthorisedUnblock(const Type2Apdu &c);
    CardReply SecureUnblock(const Bytes &inner, const Bytes &challenge);
    CardReply ChangeServerKey(const Type2Apdu &c);
    // SM2 key agreement.
    CardReply AgreementData(const Type2Apdu &c);
    CardReply AgreementDataAndKey(const Type2Apdu &c);
    CardReply KeyFromAgreement(const Type2Apdu &c);
    // Fingerprints.
    CardReply Fingerprint(const Type2Apdu &c, bool dropped);
    CardReply FingerList(Type2App &app, int who);
    CardReply FingerInfo(Type2App &app, int who, uint8_t x);
    CardReply FingerEnrol(Type2App &app, int who, const Type2Apdu &c, FieldReader &r);
    CardReply FingerVerify(Type2App &app, int who, const Type2Apdu &c, FieldReader &r);
    CardReply FingerDelete(Type2App &app, int who, const Type2Apdu &c, FieldReader &r);
    CardReply FingerText(Type2App &app, int who, FieldReader &r);
    CardReply FingerCached(Type2App &app, int who, FieldReader &r);
    // Control operations (model/type2_card_control.cpp, objects in model/type2_card_seed.cpp).
    std::string ControlSet(const ControlArgs &args);
    std::string ControlStatus(const ControlArgs &args);
    std::string ControlConfirm(const ControlArgs &args);
    std::string ControlRsaPool(const ControlArgs &args);
    Type2Pin *ControlPinOf(const ControlArgs &args, Type2Pin &deviceKeyRecord, std::string &why);
    std::string ControlPin(const ControlArgs &args);
    std::string ControlPinInfo(const ControlArgs &args);
    std::string ControlFinger(const ControlArgs &args);
    std::string ControlFingerInfo(const ControlArgs &args);
    std::string ControlNewApp(const ControlArgs &args);
    std::string ControlAppInfo(const ControlArgs &args);
    std::string ControlKey(const ControlArgs &args);
    std::string ControlContainer(const ControlArgs &args);
    std::string ControlContainerInfo(const ControlArgs &args);
    std::string ControlCert(const ControlArgs &args);
    std::string ControlFile(const ControlArgs &args);
    std::string ControlFileInfo(const ControlArgs &args);
    std::string ControlStore(const ControlArgs &args);
    std::string ControlStoreInfo(const ControlArgs &args);
    // The application and container that app= and container= name; null with why set when missing.
    Type2Container *ControlContainerOf(const ControlArgs &args, Type2App *&app, bool create,
                                       std::string &why);
    // A random key for the algorithm word; status 0 or 6A81.
    uint16_t RandomKey(uint32_t alg, Bytes &key);
};

} // namespace vt
