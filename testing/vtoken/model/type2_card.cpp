// The type-2 card: command forms, dispatch, the device and the PINs.
#include "model/type2_card.h"

#include "model/card_crypto.h"
#include "model/token_crypto.h"

#include "kv_build_settings.h"

#include <algorithm>
#include <cstring>

namespace vt {

namespace {

// Packs the tries left into the low nibble of 63Cx: 10 left gives 63CA, 0 left gives 63C0. A count
// above 15 would lose its high bits here.
CardReply Wrong(uint8_t left) { return Sw(static_cast<uint16_t>(0x63C0 | (left & 0x0F))); }

// Copies at most width bytes and writes no terminator, so a shorter text relies on the zeros
// already in b and a full-width text ends without one. The caller must make sure that at + width
// lies inside b.
void PutText(Bytes &b, size_t at, const std::string &text, size_t width)
{
    std::memcpy(b.data() + at, text.data(), std::min(text.size(), width));
}

// A PIN block of the change and unblock commands: u16 length (low byte
// first), the PIN, 80, zeros to the end of the last 16-byte block.
bool PinFromBlock(const Bytes &block, Bytes &pin)
{
    if (block.size() < 16)
        return false;
    size_t n = static_cast<size_t>(block[0] | block[1] << 8);
    // The block must be exactly as long as the padded PIN needs: 8 PIN bytes give 8 + 3 = 11,
    // rounded up to 16, while 14 give 17 and so need 32. The test of n + 3 against the size has to
    // come before block[2 + n] is read, since n comes from the sender.
    if (n == 0 || n + 3 > block.size() || (n + 3 + 15) / 16 * 16 != block.size() || block[2 + n] != 0x80)
        return false;
    if (std::any_of(block.begin() + static_cast<long>(3 + n), block.end(), [](uint8_t v) { return v != 0; }))
        return false;
    // The output is written only after every check has passed, so a refused block leaves pin as it
    // was.
    pin.assign(block.begin() + 2, block.begin() + static_cast<long>(2 + n));
    return true;
}

// The symmetric commands: each operation has an init, an update and a final command.
enum class SymStage { Init, Update, Final };
struct SymCommand {
    uint8_t ins;
    Type2SessionKey::Op op;
    SymStage stage;
};
// Dispatch searches this table before its own switch, so an instruction listed here must not also
// be given a case there: that case would not be reached.
constexpr SymCommand kSymCommands[] = {
    {0xA4, Type2SessionKey::Op::Encrypt, SymStage::Init},
    {0xA8, Type2SessionKey::Op::Encrypt, SymStage::Update},
    {0xAA, Type2SessionKey::Op::Encrypt, SymStage::Final},
    {0xAC, Type2SessionKey::Op::Decrypt, SymStage::Init},
    {0xB0, Type2SessionKey::Op::Decrypt, SymStage::Update},
    {0xB2, Type2SessionKey::Op::Decrypt, SymStage::Final},
    {0xBC, Type2SessionKey::Op::Mac, SymStage::Init},
    {0xC0, Type2SessionKey::Op::Mac, SymStage::Update},
    {0xC2, Type2SessionKey::Op::Mac, SymStage::Final},
};

} // namespace

Type2Card::Type2Card()
{
    deviceKey = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    devicePin.key = PinKey({'1', '2', '3', '4', '5', '6', '7', '8'});
    devicePin.max = devicePin.left = 10;
    // Six random bytes become 12 hex digits, so the serial has 16 characters and fits the 32-byte
    // field that DeviceInfo gives it.
    Bytes id = CardRandom(6);
    serial = "VT2A" + ToHex(id);
    label = "Virtual token";
    // A failed generation leaves the key pair empty instead of stopping construction. The server
    // key below follows the same rule: it is either exactly 64 bytes (X || Y) or empty.
    if (!Sm2Generate(unblockKey))
        unblockKey.clear();
    // The unblock server's public key the product is built with (by default the
    // public half of the test server key, whose private half signs in tests).
    if (!FromHex(KV_UNBLOCK_SERVER_SM2_XY, serverKey) || serverKey.size() != 64)
        serverKey.clear();
}

std::string Type2Card::DefaultServerKeyFile()
{
    return std::string(VT_VENDOR_KEY_DIR) + "/unblock_server_sm2.pem";
}

Bytes Type2Card::PinKey(const Bytes &pin)
{
    // SHA-1 gives 20 bytes; the cut to 16 makes the result usable directly as an SM4 key.
    Bytes d = Digest("SHA1", pin);
    d.resize(16);
    return d;
}

Bytes Type2Card::Mac4(const Bytes &key, const Bytes &challenge8, const Bytes &data)
{
    // The 8-byte challenge fills the first half of the IV and zeros the second, which ties each
    // MAC to one challenge.
    Bytes iv = challenge8;
    iv.resize(16, 0);
    Bytes padded = data;
    // The 80 byte is added even when the data already ends on a block boundary, so 16 bytes of
    // data are processed as 32. The sender has to pad in the same way for the MACs to match.
    padded.push_back(0x80);
    while (padded.size() % 16)
        padded.push_back(0);
    Bytes mac;
    // A cipher failure is reported as an empty MAC, not as a status word.
    if (!CbcMac("SM4-CBC", key, iv, padded, mac))
        return {};
    mac.resize(4);
    return mac;
}

Bytes Type2Card::TakeChallenge(size_t n)
{
    // A challenge that is too short is refused but stays stored; a successful take clears all of
    // it, including bytes beyond n. After GetRandom of 16 bytes, one command uses the first 8 and
    // the other 8 are gone.
    if (challenge.size() < n)
        return {};
    Bytes c(challenge.begin(), challenge.begin() + static_cast<long>(n));
    challenge.clear();
    return c;
}

void Type2Card::PowerLoss()
{
    // The second call consumes the mark of a dropped operation, so the first command after
    // power-up is not told about an operation from before it.
    confirm_.Drop();
    confirm_.TakeDropped();
    for (auto &app : apps) {
        // Logins end here, but the retry counters are left alone: cutting the power does not give
        // back tries on a PIN or on the device key.
        app.userOk = app.soOk = app.opened = false;
        for (auto &f : app.fingers) {
            f.verified = false;
            f.cached.clear();
        }
    }
    deviceAuthenticated = false;
    devicePinOk = false;
    challenge.clear();
    // Numbering can start again at 1 because no earlier session key remains to clash with.
    sessionKeys.clear();
    nextSessionKey = 1;
    agreements.clear();
    remote = RemotePair();
    unblockChallenge.clear();
    rsaParts = RsaAssembly();
}

// The pointer refers to an element of the apps vector, so it must not be kept across anything that
// adds or removes applications. Both overloads return the first match.
Type2App *Type2Card::FindApp(uint16_t id)
{
    for (auto &a : apps)
        if (a.id == id)
            return &a;
    return nullptr;
}

Type2App *Type2Card::FindApp(const std::string &name)
{
    for (auto &a : apps)
        if (a.name == name)
            return &a;
    return nullptr;
}

// Files count with their declared size, not with the length of their content, so space is taken as
// soon as a file exists. Stores count the same way while present. Names, PIN records and the
// public parts of key pairs are not counted.
size_t Type2Card::UsedSpace() const
{
    size_t used = extension.size();
    for (const auto &a : apps) {
        for (const auto &f : a.files)
            used += f.size;
        for (const auto &c : a.containers) {
            for (const auto &s : c.stores)
                used += s.present ? s.size : 0;
            for (const auto &h : c.half)
                used += h.cert.size() + h.key.size();
        }
    }
    return used;
}

Bytes Type2Card::DeviceInfo() const
{
    // The record has a fixed length of 288 bytes and starts as zeros, so unused text bytes, the
    // gaps between fields and everything after offset 230 read as 0.
    Bytes info(288, 0);
    info[0] = 1;
    PutText(info, 4, settings.manufacturer, 64);
    PutText(info, 68, settings.issuer, 64);
    PutText(info, 132, label, 32);
    PutText(info, 164, serial, 32);
    info[196] = settings.versionA;
    info[197] = settings.versionB;
    info[198] = settings.versionC;
    info[199] = settings.versionD;
    auto put32 = [&info](size_t at, uint32_t v) {
        Bytes b;
        PutU32(b, v);
        std::copy(b.begin(), b.end(), info.begin() + static_cast<long>(at));
    };
    auto put16 = [&info](size_t at, uint32_t v) {
        info[at] = static_cast<uint8_t>(v >> 8);
        info[at + 1] = static_cast<uint8_t>(v);
    };
    put32(200, settings.symCaps);
    put32(204, settings.asymCaps);
    put32(208, settings.hashCaps);
    put32(212, deviceAlg);
    put32(216, kTotalSpace);
    size_t used = UsedSpace();
    // Use at or above the total is reported as 0 free bytes; a plain subtraction would wrap round
    // to a huge number.
    put32(220, static_cast<uint32_t>(used >= kTotalSpace ? 0 : kTotalSpace - used));
    put16(224, settings.exchangeLimit);
    put16(226, settings.pinEntry);
    put16(228, settings.deviceKind);
    info[230] = settings.maxContainers;
    return info;
}

// Tells Handle which commands it must refuse with 6982 when they come outside the secure channel
// and plainS is off. For 33 the tag decides, so ParseType2Tlv must have filled c.tag before this
// is called.
bool Type2Card::NeedsSecure(const Type2Apdu &c)
{
    static const uint8_t secureIns[] = {0x10, 0x12, 0x16, 0x18, 0x1A, 0x20, 0x3B, 0x56,
                                        0x58, 0x5A, 0x72, 0x74, 0x78, 0x88, 0xA0, 0xA2};
    static const uint8_t secureTags[] = {0xD0, 0xE0, 0xE1, 0xE2, 0xE4, 0xED, 0xEF, 0xF7};
    // For 57 the subcommand in P1 decides: 05 and 0B may come plainly, the others may not.
    if (c.ins == 0x57)
        return c.p1 != 0x05 && c.p1 != 0x0B;
    // The remote unblock's client reads the device challenge plainly; the
    // card answers it on either path (an older card with its 6A86).
    if (c.ins == 0x3B && c.p1 == 0x00)
        return false;
    if (c.ins == 0x33)
        return std::find(std::begin(secureTags), std::end(secureTags), c.tag) != std::end(secureTags);
    return std::find(std::begin(secureIns), std::end(secureIns), c.ins) != std::end(secureIns);
}

CardReply Type2Card::Handle(const Bytes &apdu, bool wrapped)
{
    // A pending fingerprint operation ends unapplied with any other command.
    bool dropped = confirm_.TakeDropped();
    // This runs before the command is parsed, so even a malformed one ends the pending operation.
    // The dropped flag is handed on to Fingerprint alone.
    if (confirm_.Pending()) {
        confirm_.Drop();
        confirm_.TakeDropped();
        dropped = true;
    }
    Type2Apdu c;
    if (!ParseType2Apdu(apdu, c))
        return Sw(0x6700);
    // These commands carry a MAC and therefore use class 84. The form of 12 with P2 = FF sends the
    // bare key without a MAC, so it stays in class 80.
    bool secured = c.ins == 0x16 || c.ins == 0x1A || (c.ins == 0x12 && c.p2 != 0xFF);
    // A class the card knows but that does not suit the instruction gives 6D00, any other class
    // 6E00: 80 16 is answered with 6D00, 00 16 with 6E00.
    if (c.cla != (secured ? 0x84 : 0x80))
        return Sw(c.cla == 0x80 || c.cla == 0x84 ? 0x6D00 : 0x6E00);
    if (c.ins == 0x33) {
        if (c.p1 != 0 || c.p2 != 0)
            return Sw(0x6A86);
        bool unknown = false;
        // The TLV is parsed before the secure-channel test because that test looks at the tag. A
        // malformed or unknown TLV is therefore reported as such even on the plain path.
        if (!ParseType2Tlv(c, unknown))
            return Sw(0x6700);
        if (unknown)
            return Sw(0x6A80);
    }
    if (!wrapped && !settings.plainS && NeedsSecure(c))
        return Sw(0x6982);
    // Commands that give P1 and P2 no meaning of their own take zeros there.
    static const uint8_t ownParams[] = {0x10, 0x12, 0x14, 0x16, 0x18, 0x1A, 0x30, 0x32, 0x33, 0x34,
                                        0x36, 0x38, 0x3A, 0x3B, 0x4E, 0x50, 0x57, 0x58, 0x74, 0x88};
    if (std::find(std::begin(ownParams), std::end(ownParams), c.ins) == std::end(ownParams) && (c.p1 || c.p2))
        return Sw(0x6A86);
    // Kept in a member so that handlers which are not passed the flag can still learn which path
    // the command took.
    wrappedNow_ = wrapped;
    CardReply reply;
    // The cases listed here need more than the parsed command: the raw APDU, the path it came by
    // or the dropped flag. Everything else goes through Dispatch.
    switch (c.ins) {
    case 0x12:
        reply = ChangeDeviceKey(c, apdu);
        break;
    case 0x16:
        reply = ChangePin(c, apdu);
        break;
    case 0x1A:
        reply = UnblockPin(c, apdu);
        break;
    case 0x33:
        reply = Tlv(c, wrapped);
        break;
    case 0x57:
        reply = Fingerprint(c, dropped);
        break;
    default:
        reply = Dispatch(c, wrapped);
    }
    // Answers that travel inside the secure channel have a smaller limit.
    if (reply.data.size() > (wrapped ? 4077u : 4094u))
        return Sw(0x6700);
    return reply;
}

CardReply Type2Card::Dispatch(Type2Apdu &c, bool wrapped)
{
    // The table supplies both the operation and the stage, so nine instructions share two
    // handlers. An update and a final command differ only in the last argument of SymStep.
    for (const auto &sym : kSymCommands)
        if (sym.ins == c.ins)
            return sym.stage == SymStage::Init ? SymInit(c, sym.op)
                                               : SymStep(c, sym.op, sym.stage == SymStage::Final);
    switch (c.ins) {
    case 0x02:
        return SetLabel(c);
    case 0x04:
        if (!c.data.empty())
            return Sw(0x6700);
        return CardReply{DeviceInfo()};
    case 0x10:
        return DeviceAuth(c);
    case 0x14:
        return PinInfo(c);
    case 0x18:
        return VerifyPin(c);
    case 0x1C:
        return ClearSecurity(c);
    case 0x20:
        if (c.data.size() != 80)
            return Sw(0x6700);
        // This older form has no extra bytes; tag E4 in Tlv sends the same 80-byte description
        // followed by 8 more, and both end in CreateApp.
        return CreateApp(c.data, {});
    case 0x22:
        return EnumApps();
    case 0x24:
        return DeleteApp(c);
    case 0x26:
        return OpenApp(c);
    case 0x28:
        return CloseApp(c);
    case 0x30:
        return CreateFile(c);
    case 0x32:
        return DeleteFile(c);
    case 0x34:
        return EnumFiles(c);
    case 0x36:
        return FileInfo(c);
    case 0x38:
        return ReadFile(c);
    case 0x3A:
        return WriteFile(c);
    case 0x3B:
        return Remote(c);
    case 0x40:
        return CreateContainer(c);
    case 0x42:
        return OpenContainer(c);
    case 0x46:
        return EnumContainers(c);
    case 0x48:
        return DeleteContainer(c);
    case 0x4A:
        return ContainerInfo(c);
    case 0x4C:
        return ImportCert(c);
    case 0x4E:
        return ExportCert(c);
    case 0x50:
        return GetRandom(c);
    case 0x54:
        return GenerateSigning(c, true);
    case 0x56:
        return ImportRsaEnvelope(c);
    case 0x58:
        return RsaSign(c);
    case 0x5A:
        return SessionKeyUnderRsa(c);
    case 0x5C:
        return ExportUnderRsa(c);
    case 0x70:
        return GenerateSigning(c, false);
    case 0x72:
        return ImportSm2Envelope(c);
    case 0x74:
        return Sm2Sign(c);
    case 0x78:
        return SessionKeyUnderEcc(c);
    case 0x80:
        return ExportUnderEcc(c);
    case 0x82:
        return AgreementData(c);
    case 0x84:
        return AgreementDataAndKey(c);
    case 0x86:
        return KeyFromAgreement(c);
    case 0x88:
        return ExportPublic(c);
    case 0xA0:
        return ImportWrappedSessionKey(c);
    case 0xA2:
        // Cards of version byte 2 or above take plain keys in the F7 form only.
        return settings.versionA >= 2 ? Sw(0x6D00) : ImportSessionKey(c.data);
    case 0xC4:
        return DestroySessionKey(c);
    default:
        break;
    }
    (void)wrapped;
    return Sw(0x6D00);
}

// Handle has already checked P1, P2 and the TLV structure, so this only has to choose by tag.
// Length checks on the value are left to the handlers, except for E4, whose 88 bytes are split
// here.
CardReply Type2Card::Tlv(Type2Apdu &c, bool)
{
    switch (c.tag) {
    case 0xD0:
        return SetMediaId(c);
    case 0xE0:
        return WriteExtension(c);
    case 0xE1:
        return VerifyDevicePin(c);
    case 0xE2:
        return ChangeDevicePin(c);
    case 0xE3:
        return DevicePinInfo(c);
    case 0xE4:
        if (c.value.size() != 88)
            return Sw(0x6700);
        return CreateApp(Bytes(c.value.begin(), c.value.begin() + 80),
                         Bytes(c.value.begin() + 80, c.value.end()));
    case 0xE5:
        return CreateStore(c);
    case 0xE6:
        return StoreLengths(c);
    case 0xE7:
        return ReadStore(c);
    case 0xE8:
        return WriteStore(c);
    case 0xE9:
        return DeleteStore(c);
    case 0xEA:
        return GenerateTlv(c);
    case 0xEB:
    case 0xEC:
        return DeleteKeyPair(c);
    case 0xED:
        return PrivateOperation(c);
    case 0xEF:
        // The write form carries a u32 form word (00 00 00 xx) where envelopes carry their flags.
        return c.value.size() >= 8 && c.value[6] == 0 ? WriteKeyPair(c) : ImportTlvEnvelope(c);
    case 0xF7:
        // The counterpart of instruction A2 in Dispatch: version byte 2 or above accepts plain
        // keys here and refuses A2, lower versions the reverse. Change both tests together, or a
        // version would accept both forms or neither.
        return settings.versionA < 2 ? Sw(0x6A80) : ImportSessionKey(c.value);
    default:
        return Sw(0x6A80);
    }
}

CardReply Type2Card::SetLabel(const Type2Apdu &c)
{
    // 32 bytes is the width of the label field in DeviceInfo, so an accepted label is reported
    // there uncut.
    if (c.data.empty() || c.data.size() > 32)
        return Sw(0x6700);
    label.assign(c.data.begin(), c.data.end());
    return {};
}

CardReply Type2Card::GetRandom(const Type2Apdu &c)
{
    // When both the data and the parameters are wrong, the length error 6700 wins.
    if (!c.data.empty() || c.p1 || c.p2)
        return c.data.empty() ? Sw(0x6A86) : Sw(0x6700);
    // Up to 2,048 bytes whatever the one-exchange limit.
    if (c.le > 2048)
        return Sw(0x6700);
    Bytes r = CardRandom(c.le);
    if (r.size() != c.le)
        return Sw(0x6F00);
    // The bytes sent out are also the challenge for the next authentication and replace any
    // earlier one. The login and key-change commands take 8 bytes, so a request for 4 leaves them
    // answering 6984.
    challenge = r;
    return CardReply{r};
}

uint16_t Type2Card::DeviceAlgCheck(const Type2Apdu &c) const
{
    // P2 names the device algorithm; the numbering changed with version byte 2.
    int sm1 = settings.versionA < 2 ? 0 : 2, ssf33 = 1, sm4 = settings.versionA < 2 ? 2 : 0;
    // With version byte 2 the SM4 word 401 maps to code 0, so P2 must be 0; with version byte 1 it
    // maps to 2. SSF33 is 1 in both numberings.
    int code = deviceAlg == 0x101 ? sm1 : deviceAlg == 0x201 ? ssf33 : sm4;
    // A wrong P2 is reported before an unsupported algorithm, so 6A81 tells the caller that the
    // parameters did match the device algorithm.
    if (c.p1 != 0 || c.p2 != code)
        return 0x6A86;
    return deviceAlg == 0x401 ? 0 : 0x6A81; // SM1 and SSF33 are not published
}

CardReply Type2Card::DeviceAuth(const Type2Apdu &c)
{
    if (uint16_t sw = DeviceAlgCheck(c))
        return Sw(sw);
    if (c.data.size() != 16)
        return Sw(0x6700);
    if (deviceKeyLeft == 0)
        return Sw(0x6983);
    // The challenge is used up before the answer is compared, so each further attempt needs a new
    // GetRandom. A blocked key is refused earlier and leaves the challenge unused.
    Bytes ch = TakeChallenge(8);
    if (ch.empty())
        return Sw(0x6984);
    // The expected answer is the SM4 encryption of one block: the 8 challenge bytes followed by 8
    // zeros.
    ch.resize(16, 0);
    Bytes expected;
    if (!Sm4Ecb(deviceKey, ch, true, expected))
        return Sw(0x6F00);
    // A wrong answer also ends an earlier successful authentication, and a right one restores the
    // full number of tries.
    if (!SameBytes(expected, c.data)) {
        --deviceKeyLeft;
        deviceAuthenticated = false;
        return Wrong(deviceKeyLeft);
    }
    deviceKeyLeft = deviceKeyMax;
    deviceAuthenticated = true;
    return {};
}

CardReply Type2Card::ChangeDeviceKey(const Type2Apdu &c, const Bytes &)
{
    if (c.p2 == 0xFF) {
        // Plain form: the new key itself, after device authentication.
        if (c.p1 != 0)
            return Sw(0x6A86);
        if (c.data.size() != 16)
            return Sw(0x6700);
        if (!deviceAuthenticated)
            return Sw(0x6982);
        deviceKey = c.data;
        deviceKeyLeft = deviceKeyMax;
        return {};
    }
    if (uint16_t sw = DeviceAlgCheck(c))
        return Sw(sw);
    // 36 bytes are two cipher blocks (32) and the 4-byte MAC.
    if (c.data.size() != 36)
        return Sw(0x6700);
    if (deviceKeyLeft == 0)
        return Sw(0x6983);
    Bytes ch = TakeChallenge(8);
    if (ch.empty())
        return Sw(0x6984);
    Bytes cipher(c.data.begin(), c.data.end() - 4), mac(c.data.end() - 4, c.data.end());
    // The MAC covers the header as the short form would give it, then C.
    Bytes macInput{0x84, 0x12, 0x00, c.p2, 0x00, 0x00, static_cast<uint8_t>(c.data.size())};
    PutBytes(macInput, cipher);
    // The MAC is checked under the current key before anything is decrypted, and only a mismatch
    // here costs a try.
    if (!SameBytes(Mac4(deviceKey, ch, macInput), mac)) {
        --deviceKeyLeft;
        return Wrong(deviceKeyLeft);
    }
    Bytes plain;
    // The 32 plain bytes are the length 10 00 (16, low byte first), the key at 2 to 17, 80 at 18
    // and 13 zeros. Bad padding is refused without changing the key or the counter.
    if (!Sm4Ecb(deviceKey, cipher, false, plain) || plain[0] != 0x10 || plain[1] != 0x00 ||
        plain[18] != 0x80 || std::any_of(plain.begin() + 19, plain.end(), [](uint8_t v) { return v != 0; }))
        return Sw(0x6A80);
    deviceKey.assign(plain.begin() + 2, plain.begin() + 18);
    deviceKeyLeft = deviceKeyMax;
    return {};
}

CardReply Type2Card::PinInfo(const Type2Apdu &c)
{
    if (c.p1 != 0 || c.p2 > 1)
        return Sw(0x6A86);
    FieldReader r(c.data);
    uint16_t id = 0;
    if (!r.U16(id) || !r.AtEnd())
        return Sw(0x6700);
    Type2App *app = FindApp(id);
    if (!app)
        return Sw(0x6A88);
    // P2 selects the record: 1 is the user PIN, 0 the SO PIN. VerifyPin and ChangePin use the same
    // numbering.
    const Type2Pin &pin = c.p2 == 1 ? app->user : app->so;
    return CardReply{{pin.max, pin.left, static_cast<uint8_t>(pin.isDefault ? 1 : 0)}};
}

CardReply Type2Card::ClearSecurity(const Type2Apdu &c)
{
    FieldReader r(c.data);
    uint16_t id = 0;
    if (!r.U16(id) || !r.AtEnd())
        return Sw(0x6700);
    Type2App *app = FindApp(id);
    if (!app)
        return Sw(0x6A88);
    // Ends the PIN and fingerprint logins of both holders. The application stays open, and cached
    // fingerprint values are kept.
    app->userOk = app->soOk = false;
    app->fingers[0].verified = app->fingers[1].verified = false;
    return {};
}

CardReply Type2Card::VerifyPin(const Type2Apdu &c)
{
    if (c.p1 != 0 || c.p2 > 1)
        return Sw(0x6A86);
    // 18 bytes are the application id (2, high byte first) and the 16-byte answer.
    if (c.data.size() != 18)
        return Sw(0x6700);
    Type2App *app = FindApp(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
    if (!app)
        return Sw(0x6A88);
    Type2Pin &pin = c.p2 == 1 ? app->user : app->so;
    bool &ok = c.p2 == 1 ? app->userOk : app->soOk;
    if (pin.left == 0)
        return Sw(0x6983);
    Bytes ch = TakeChallenge(8);
    if (ch.empty())
        return Sw(0x6984);
    // The block to encrypt is a challenge in PIN-block form: length 08 00, 8 challenge bytes, 80
    // and 5 zeros make 16. DeviceAuth and VerifyDevicePin pad with zeros alone, so their answers
    // cannot be computed the same way.
    Bytes block{0x08, 0x00};
    PutBytes(block, ch);
    block.push_back(0x80);
    block.resize(16, 0);
    Bytes expected;
    if (!Sm4Ecb(pin.key, block, true, expected))
        return Sw(0x6F00);
    if (!SameBytes(expected, Bytes(c.data.begin() + 2, c.data.end()))) {
        // A failed attempt also takes away a login that was already granted to this holder.
        ok = false;
        --pin.left;
        return Wrong(pin.left);
    }
    pin.left = pin.max;
    ok = true;
    return {};
}

CardReply Type2Card::ChangePin(const Type2Apdu &c, const Bytes &apdu)
{
    if (c.p1 != 0 || c.p2 > 1)
        return Sw(0x6A86);
    // The two lengths allow one or two cipher blocks: 2 + 16 + 4 = 22 and 2 + 32 + 4 = 38.
    if (c.data.size() != 22 && c.data.size() != 38)
        return Sw(0x6700);
    Type2App *app = FindApp(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
    if (!app)
        return Sw(0x6A88);
    Type2Pin &pin = c.p2 == 1 ? app->user : app->so;
    if (pin.left == 0)
        return Sw(0x6983);
    Bytes ch = TakeChallenge(8);
    if (ch.empty())
        return Sw(0x6984);
    // The MAC covers the APDU as received up to its last 4 bytes, header and application id
    // included. The sender must compute it over the very bytes it sends.
    Bytes signedPart(apdu.begin(), apdu.end() - 4), mac(apdu.end() - 4, apdu.end());
    if (!SameBytes(Mac4(pin.key, ch, signedPart), mac)) {
        --pin.left;
        return Wrong(pin.left);
    }
    Bytes plain, newPin;
    // Knowing the old PIN is proved by the MAC; the new PIN comes encrypted under the old key
    // between the id and the MAC. The old key must stay in place until this decryption is done.
    if (!Sm4Ecb(pin.key, Bytes(c.data.begin() + 2, c.data.end() - 4), false, plain) ||
        !PinFromBlock(plain, newPin))
        return Sw(0x6A80);
    pin.key = PinKey(newPin);
    pin.left = pin.max;
    pin.isDefault = false;
    return {};
}

CardReply Type2Card::UnblockPin(const Type2Apdu &c, const Bytes &apdu)
{
    if (c.p1 != 0 || c.p2 != 0)
        return Sw(0x6A86);
    // The 6 bytes are the id and the MAC. Shorter data gives 0 here instead of wrapping round, and
    // is then refused; 22 bytes of data leave one block of 16.
    size_t cipherLength = c.data.size() >= 6 ? c.data.size() - 6 : 0;
    if (cipherLength == 0 || cipherLength % 16 != 0 || cipherLength > 64)
        return Sw(0x6700);
    Type2App *app = FindApp(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
    if (!app)
        return Sw(0x6A88);
    if (app->so.left == 0)
        return Sw(0x6983);
    Bytes ch = TakeChallenge(8);
    if (ch.empty())
        return Sw(0x6984);
    Bytes signedPart(apdu.begin(), apdu.end() - 4), mac(apdu.end() - 4, apdu.end());
    // The SO key authorises this command, so a wrong MAC costs an SO try and leaves the user PIN's
    // counter alone.
    if (!SameBytes(Mac4(app->so.key, ch, signedPart), mac)) {
        --app->so.left;
        return Wrong(app->so.left);
    }
    // The right MAC has proved the SO PIN, so its tries are restored even if the strict check or
    // the PIN block then refuses the command.
    app->so.left = app->so.max;
    if (settings.strictUnblock && app->user.left != 0)
        return Sw(0x6986);
    Bytes plain, newPin;
    if (!Sm4Ecb(app->so.key, Bytes(c.data.begin() + 2, c.data.end() - 4), false, plain) ||
        !PinFromBlock(plain, newPin))
        return Sw(0x6A80);
    app->user.key = PinKey(newPin);
    app->user.left = app->user.max;
    app->user.isDefault = false;
    return {};
}

CardReply Type2Card::DevicePinInfo(const Type2Apdu &c)
{
    // The length is required to be 4, but the content of the value is not looked at.
    if (c.value.size() != 4)
        return Sw(0x6700);
    return CardReply{
        {0xE3, 0x03, devicePin.max, devicePin.left, static_cast<uint8_t>(devicePin.isDefault ? 1 : 0)}};
}

CardReply Type2Card::VerifyDevicePin(const Type2Apdu &c)
{
    if (c.value.size() != 16)
        return Sw(0x6700);
    if (devicePin.left == 0)
        return Sw(0x6983);
    Bytes ch = TakeChallenge(8);
    if (ch.empty())
        return Sw(0x6984);
    ch.resize(16, 0);
    Bytes expected;
    if (!Sm4Ecb(devicePin.key, ch, true, expected))
        return Sw(0x6F00);
    if (!SameBytes(expected, c.value)) {
        devicePinOk = false;
        --devicePin.left;
        return Wrong(devicePin.left);
    }
    devicePin.left = devicePin.max;
    devicePinOk = true;
    return {};
}

CardReply Type2Card::ChangeDevicePin(const Type2Apdu &c)
{
    if (c.value.size() != 20)
        return Sw(0x6700);
    if (devicePin.left == 0)
        return Sw(0x6983);
    Bytes ch = TakeChallenge(8);
    if (ch.empty())
        return Sw(0x6984);
    Bytes cipher(c.value.begin(), c.value.begin() + 16), mac(c.value.begin() + 16, c.value.end());
    // Here the MAC covers the cipher block alone, without the command header, unlike in ChangePin.
    if (!SameBytes(Mac4(devicePin.key, ch, cipher), mac)) {
        --devicePin.left;
        return Wrong(devicePin.left);
    }
    Bytes plain;
    if (!Sm4Ecb(devicePin.key, cipher, false, plain))
        return Sw(0x6A80);
    // The decrypted 16 bytes become the key as they stand, without PinFromBlock or PinKey, so the
    // sender has to supply the derived key and not the PIN text.
    devicePin.key = plain;
    devicePin.left = devicePin.max;
    devicePin.isDefault = false;
    return {};
}

CardReply Type2Card::SetMediaId(const Type2Apdu &c)
{
    // The limit matches the 32-byte serial field in DeviceInfo.
    if (c.value.empty() || c.value.size() > 32)
        return Sw(0x6700);
    serial.assign(c.value.begin(), c.value.end());
    return {};
}

CardReply Type2Card::WriteExtension(const Type2Apdu &c)
{
    // An empty value erases the extension; otherwise the length must be 4 plus whole 16-byte
    // blocks, such as 4, 20 or 36.
    if (!c.value.empty() && (c.value.size() < 4 || (c.value.size() - 4) % 16 != 0))
        return Sw(0x6700);
    // The old extension is about to be replaced, so its bytes count as free: with 1000 bytes used,
    // 100 of them extension, 1048576 - 900 = 1047676 are available. The min keeps the subtraction
    // from wrapping when use exceeds the total.
    if (c.value.size() > kTotalSpace - std::min(kTotalSpace, UsedSpace() - extension.size()))
        return Sw(0x6A84);
    extension = c.value;
    return {};
}

} // namespace vt
