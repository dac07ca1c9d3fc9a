#include "model/type1_card.h"

#include "model/token_crypto.h"
#include "wire/wire.h"

#include <algorithm>
#include <openssl/rand.h>
#include <sstream>

namespace vt {

namespace {

constexpr uint32_t kStateMagic = 0x31545643; // "CVT1"
constexpr uint32_t kStateVersion = 1;

// The built-in profile's default PINs.
const char kDefaultUser[] = "90417263";
const char kDefaultSo[] = "Rk5tN8vLw2Qz";

CardReply Sw(uint16_t sw)
{
    CardReply r;
    r.sw = sw;
    return r;
}

std::string Error(const std::string &why) { return "error: " + why; }

} // namespace

bool ParseType1Apdu(const Bytes &raw, Type1Apdu &out)
{
    out = Type1Apdu();
    if (raw.size() < 4)
        return false;
    out.cla = raw[0];
    out.ins = raw[1];
    out.p1 = raw[2];
    out.p2 = raw[3];
    if (raw.size() == 4)
        return true;
    if (raw.size() == 5) {
        out.hasLe = true;
        out.le = raw[4] ? raw[4] : 256;
        return true;
    }
    if (raw[4] != 0) {
        if (raw.size() != 5u + raw[4])
            return false;
        out.data.assign(raw.begin() + 5, raw.end());
        return true;
    }
    if (raw.size() < 7)
        return false;
    size_t n = static_cast<size_t>(raw[5]) << 8 | raw[6];
    out.extended = true;
    if (raw.size() == 7) {
        out.hasLe = true;
        out.le = n ? n : 65536;
        return true;
    }
    if (n == 0 || raw.size() != 7 + n)
        return false;
    out.data.assign(raw.begin() + 7, raw.end());
    return true;
}

Type1Card::Type1Card() : confirm_(ConfirmCodes{0xB3, 0x6FF8, 0x6FF9})
{
    displayAnswer_.sw = 0x6FEB; // cannot display, until a test scripts the answer
    settings_.deviceKey = Bytes(16, 0);
    SetIdentity(0, 0, 1);
}

void Type1Card::SetIdentity(uint16_t vid, uint16_t pid, uint32_t deviceId)
{
    vid_ = vid;
    pid_ = pid;
    uint8_t nn = static_cast<uint8_t>(deviceId);
    settings_.serial = {0x20, 0x24, 0x12, 0x31, 0x00, 0x00, 0x00, nn};
    char ident[9];
    snprintf(ident, sizeof ident, "VT1000%02u", static_cast<unsigned>(deviceId % 100));
    settings_.identifier.assign(ident, ident + 8);
    settings_.defaultUser = PinForm(kDefaultUser);
    settings_.defaultSo = PinForm(kDefaultSo);
    efs_.clear();
    Format();
}

Bytes Type1Card::PinForm(const std::string &pin) const
{
    Bytes in(pin.begin(), pin.end());
    in.insert(in.end(), settings_.serial.begin(), settings_.serial.end());
    Bytes h, form;
    if (!Sm3(in, h))
        return Bytes(16, 0);
    Bytes key(h.begin(), h.begin() + 16), half(h.begin() + 16, h.end());
    if (!Sm4Ecb(key, half, true, form))
        return Bytes(16, 0);
    std::fill(h.begin(), h.end(), 0);
    std::fill(key.begin(), key.end(), 0);
    return form;
}

size_t Type1Card::EfSize(uint16_t id)
{
    if (id == kPrimaryEf)
        return kPrimarySize;
    if (id == 0x1000 || id == 0x5555)
        return kAreaSize;
    if (id >= 0x8000 && id < 0x8010)
        return kPublicKeySize;
    if (id >= 0x9000 && id < 0x9010)
        return kPrivateKeySize;
    return 0;
}

void Type1Card::CreateAllEfs()
{
    // Every EF exists from the start, so that reading one never changes the state.
    for (uint16_t id : {kPrimaryEf, uint16_t(0x1000), uint16_t(0x5555)})
        Ef(id);
    for (uint16_t n = 0; n < 16; ++n) {
        Ef(static_cast<uint16_t>(0x8000 + n));
        Ef(static_cast<uint16_t>(0x9000 + n));
    }
}

Bytes *Type1Card::Ef(uint16_t id)
{
    auto it = efs_.find(id);
    if (it != efs_.end())
        return &it->second;
    size_t size = EfSize(id);
    return size ? &(efs_[id] = Bytes(size, 0)) : nullptr;
}

const Type1Card::Pin *Type1Card::PinOf(uint8_t reference) const
{
    auto it = pins_.find(reference);
    return it == pins_.end() ? nullptr : &it->second;
}

void Type1Card::Format()
{
    Bytes label;
    if (Bytes *primary = Ef(kPrimaryEf)) {
        // The label of the token record at block 0 survives a new format.
        const Bytes &p = *primary;
        if (p[151] == 0xAA && p[152] == 0x55) {
            size_t b = p[58], t = static_cast<size_t>(p[59] | p[60] << 8);
            size_t data = 481 + 2 * b + t;
            bool record = data + 17 + 56 <= p.size() && p[data + 8] == 0x01 && p[data + 9] == 0xF0;
            if (record && p[data + 15] == 0) {
                size_t len = std::min<size_t>(p[data + 17 + 36], 32);
                label.assign(p.begin() + static_cast<long>(data + 17 + 4),
                             p.begin() + static_cast<long>(data + 17 + 4 + len));
            }
        }
    }
    for (auto &ef : efs_)
        std::fill(ef.second.begin(), ef.second.end(), 0);
    CreateAllEfs();
    *Ef(kPrimaryEf) = FormattedPrimary(label);
    uint8_t tries = 10;
    pins_[kUser] = Pin{settings_.defaultUser, tries, tries, 0};
    pins_[kSecond] = Pin{settings_.defaultUser, tries, tries, 0};
    pins_[kSo] = Pin{settings_.defaultSo, tries, tries, 0};
    verified_.clear();
    Touch();
}

CardReply Type1Card::Process(const Bytes &raw)
{
    bool dropped = confirm_.TakeDropped();
    Type1Apdu a;
    bool parsed = ParseType1Apdu(raw, a);
    if (raw.size() >= 2 && raw[0] == 0x80 && raw[1] == 0x38 && parsed)
        return SignFamily(a, dropped);
    if (raw.size() < 4)
        return Sw(0x6700);
    if (raw[0] != 0x00 && raw[0] != 0x80 && raw[0] != 0x84)
        return Sw(0x6E00);
    if (!parsed)
        return Sw(0x6700);
    return Dispatch(a);
}

CardReply Type1Card::Dispatch(const Type1Apdu &a)
{
    if (importStep_ != 0 && !(a.cla == 0x80 && a.ins == 0xFA)) {
        importStep_ = 0; // a split import ends with any other command
        importC0_.clear();
        importC1_.clear();
    }
    switch (a.cla << 8 | a.ins) {
    case 0x00A4:
        return Select(a);
    case 0x80B0:
        return ReadBinary(a);
    case 0x80D6:
        return UpdateBinary(a);
    case 0x8033:
        return Attribute(a);
    case 0x8036:
        return Language(a);
    case 0x0084:
        return Challenge(a);
    case 0x8082:
        return Authenticate(a);
    case 0x0082:
        return DeviceAuthenticate(a);
    case 0x8024:
        return Change(a);
    case 0x802C:
        return Unblock(a);
    case 0x8012:
    case 0x8412:
        return UpdateDeviceKey(a);
    case 0x8046:
        return GenerateKey(a);
    case 0x808A:
        return RsaDecrypt(a);
    case 0x8039:
        return Erase(a);
    case 0x8037:
        return KeyQuery(a);
    case 0x80CC:
        return Symmetric(a);
    case 0x8034:
        return Sm2Decrypt(a);
    case 0x8083:
        return AgreeStart(a);
    case 0x8087:
        return AgreeFinish(a);
    case 0x8085:
        return AgreeRespond(a);
    case 0x80FA:
        return Import(a);
    case 0x80FB:
        return DeviceSignature(a);
    case 0x8047:
        return DeviceSignKey(a);
    default:
        return Sw(0x6D00);
    }
}

CardReply Type1Card::Cancel(const Type1Apdu &a, bool dropped)
{
    if (a.p2 != 0 || !a.data.empty())
        return Sw(0x6A86);
    return confirm_.Cancel() || dropped ? Sw(0x9000) : Sw(0x6FFA);
}

CardReply Type1Card::Confirmed(const std::string &op, uint8_t waitingCode, ConfirmEngine::Finish apply)
{
    if (!confirm_.Scripted(op))
        return apply(ConfirmEvent::Confirm);
    return confirm_.Start(op, waitingCode, std::move(apply));
}

CardReply Type1Card::FinishPending(uint16_t sw, const Bytes &data)
{
    return confirm_.End(sw, data);
}

void Type1Card::PowerLoss()
{
    confirm_.Drop();
    confirm_.TakeDropped();
    verified_.clear();
    deviceAuthenticated_ = false;
    current_ = 0;
    challenge_.clear();
    powerUpReads_ = 0;
    hasKeptSignature_ = false;
    keptSignature_.clear();
    cipher_.reset();
    hash_.reset();
    sm2Whole_.clear();
    sm2WholePieces_ = 0;
    sm2_.reset();
    agreement_.reset();
    agreedKey_.clear();
    displayOpen_ = false;
    importStep_ = 0;
    importHead_.clear();
    importC0_.clear();
    importC1_.clear();
}

// --- Files ---------------------------------------------------------------

CardReply Type1Card::Select(const Type1Apdu &a)
{
    if (a.p1 != 0 || a.p2 != 0)
        return Sw(0x6A86);
    if (a.data.size() != 2 || a.hasLe)
        return Sw(0x6700);
    uint16_t id = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
    current_ = 0;
    if (!Ef(id))
        return Sw(0x6A82);
    current_ = id;
    return Sw(0x9000);
}

namespace {

enum class Access { Always, User, Never };

Access ReadRule(uint16_t id)
{
    if (id == 0x1000)
        return Access::User;
    if (id >= 0x9000)
        return Access::Never;
    return Access::Always;
}

Access WriteRule(uint16_t id)
{
    return id == 0x1000 || id >= 0x8000 ? Access::User : Access::Always;
}

} // namespace

CardReply Type1Card::ReadBinary(const Type1Apdu &a)
{
    if (!a.hasLe || !a.extended)
        return Sw(0x6700);
    if (current_ == 0)
        return Sw(0x6985);
    Access rule = ReadRule(current_);
    if (rule == Access::Never || (rule == Access::User && !Verified(kUser)))
        return Sw(0x6982);
    if (a.le > settings_.maxReply)
        return Sw(0x6700);
    const Bytes &ef = *Ef(current_);
    size_t offset = static_cast<size_t>(a.p1 << 8 | a.p2);
    if (offset + a.le > ef.size())
        return Sw(0x6B00);
    CardReply r;
    r.data.assign(ef.begin() + static_cast<long>(offset), ef.begin() + static_cast<long>(offset + a.le));
    return r;
}

CardReply Type1Card::UpdateBinary(const Type1Apdu &a)
{
    if (a.data.empty() || !a.extended)
        return Sw(0x6700);
    if (current_ == 0)
        return Sw(0x6985);
    if (WriteRule(current_) == Access::User && !Verified(kUser))
        return Sw(0x6982);
    if (a.data.size() > settings_.maxCommand)
        return Sw(0x6700);
    Bytes &ef = *Ef(current_);
    size_t offset = static_cast<size_t>(a.p1 << 8 | a.p2);
    if (offset + a.data.size() > ef.size())
        return Sw(0x6B00);
    std::copy(a.data.begin(), a.data.end(), ef.begin() + static_cast<long>(offset));
    Touch();
    return Sw(0x9000);
}

// --- Challenge -------------------------------------------------------------

CardReply Type1Card::Challenge(const Type1Apdu &a)
{
    if (a.p1 != 0 || a.p2 != 0)
        return Sw(0x6A86);
    if (!a.hasLe || a.le == 0 || a.le > 2048)
        return Sw(0x6700);
    Bytes c(a.le);
    if (!nextChallenge_.empty()) {
        for (size_t i = 0; i < c.size(); ++i)
            c[i] = i < nextChallenge_.size() ? nextChallenge_[i] : 0;
        nextChallenge_.clear();
    } else if (RAND_bytes(c.data(), static_cast<int>(c.size())) != 1) {
        return Sw(0x6F00);
    }
    challenge_ = c;
    CardReply r;
    r.data = std::move(c);
    return r;
}

bool Type1Card::TakeChallenge(size_t n, Bytes &out)
{
    if (challenge_.size() < n)
        return false;
    out.assign(challenge_.begin(), challenge_.begin() + static_cast<long>(n));
    challenge_.clear();
    return true;
}

// --- Persistence -----------------------------------------------------------

Bytes Type1Card::SaveState() const
{
    Writer w;
    w.U32(kStateMagic).U32(kStateVersion);
    const Settings &s = settings_;
    w.U16(s.attr0201).U16(s.maxReply).U16(s.maxCommand).Raw(s.device.data(), s.device.size());
    w.U8(s.option).U8(s.kind).U32(s.word1).U32(s.word2).U8(s.usbInfoLimit);
    w.Blob(s.serial).Blob(s.identifier).Blob(s.caps).U16(s.signTimeout).U8(s.param);
    w.U8(s.language).U8(s.charset).Blob(s.languages).Blob(s.charsets);
    w.Blob(s.protectVersion).U16(s.protectWord).Blob(s.protectInfo);
    w.Blob(s.defaultUser).Blob(s.defaultSo).Blob(s.deviceKey).U8(s.powerUpBusy);
    w.U32(static_cast<uint32_t>(pins_.size()));
    for (const auto &p : pins_)
        w.U8(p.first).Blob(p.second.form).U8(p.second.maxTries).U8(p.second.left).U8(p.second.state);
    w.U32(static_cast<uint32_t>(efs_.size()));
    for (const auto &ef : efs_)
        w.U16(ef.first).Blob(ef.second);
    w.Blob(deviceSm2_).Blob(deviceRsa_).Blob(certSm2_).Blob(certRsa_);
    w.U32(static_cast<uint32_t>(usage_.size()));
    for (const auto &u : usage_)
        w.U8(u.first).U16(u.second);
    return w.Body();
}

bool Type1Card::LoadState(const Bytes &state)
{
    Reader r(state);
    if (r.U32() != kStateMagic || r.U32() != kStateVersion)
        return false;
    Settings s;
    s.attr0201 = r.U16();
    s.maxReply = r.U16();
    s.maxCommand = r.U16();
    for (auto &b : s.device)
        b = r.U8();
    s.option = r.U8();
    s.kind = r.U8();
    s.word1 = r.U32();
    s.word2 = r.U32();
    s.usbInfoLimit = r.U8();
    s.serial = r.Blob();
    s.identifier = r.Blob();
    s.caps = r.Blob();
    s.signTimeout = r.U16();
    s.param = r.U8();
    s.language = r.U8();
    s.charset = r.U8();
    s.languages = r.Blob();
    s.charsets = r.Blob();
    s.protectVersion = r.Blob();
    s.protectWord = r.U16();
    s.protectInfo = r.Blob();
    s.defaultUser = r.Blob();
    s.defaultSo = r.Blob();
    s.deviceKey = r.Blob();
    s.powerUpBusy = r.U8() != 0;
    if (!r.Ok() || s.serial.size() != 8 || s.identifier.size() > 32 || s.caps.size() != 128 ||
        s.defaultUser.size() != 16 || s.defaultSo.size() != 16 || s.deviceKey.size() != 16 ||
        s.protectVersion.size() != 2 || s.protectInfo.size() > 20 || s.languages.size() > 32 ||
        s.charsets.size() > 32 || s.maxReply == 0 || s.maxCommand == 0)
        return false;
    std::map<uint8_t, Pin> pins;
    uint32_t n = r.U32();
    for (uint32_t i = 0; i < n && r.Ok() && i < 8; ++i) {
        uint8_t ref = r.U8();
        Pin p;
        p.form = r.Blob();
        p.maxTries = r.U8();
        p.left = r.U8();
        p.state = r.U8();
        bool known = ref == kUser || ref == kSecond || ref == kSo;
        if (p.form.size() != 16 || p.maxTries > 15 || p.left > p.maxTries || !known)
            return false;
        pins[ref] = p;
    }
    if (!r.Ok() || n != pins.size() || pins.size() != 3)
        return false;
    std::map<uint16_t, Bytes> efs;
    n = r.U32();
    for (uint32_t i = 0; i < n && r.Ok() && i < 64; ++i) {
        uint16_t id = r.U16();
        Bytes content = r.Blob();
        if (EfSize(id) == 0 || EfSize(id) != content.size())
            return false;
        efs[id] = std::move(content);
    }
    Bytes deviceSm2 = r.Blob(), deviceRsa = r.Blob(), certSm2 = r.Blob(), certRsa = r.Blob();
    std::map<uint8_t, uint16_t> usage;
    uint32_t usages = r.U32();
    for (uint32_t i = 0; i < usages && i < 16 && r.Ok(); ++i) {
        uint8_t slot = r.U8();
        usage[slot] = r.U16();
    }
    if (!r.Ok() || r.Left() != 0 || n != efs.size() || !efs.count(kPrimaryEf) || usages != usage.size())
        return false;
    usage_ = std::move(usage);
    efs_ = std::move(efs);
    CreateAllEfs();
    deviceSm2_ = deviceSm2;
    deviceRsa_ = deviceRsa;
    certSm2_ = certSm2;
    certRsa_ = certRsa;
    settings_ = std::move(s);
    pins_ = std::move(pins);
    PowerLoss();
    Touch();
    return true;
}

// --- Control ---------------------------------------------------------------

std::string Type1Card::Control(const std::string &op, const ControlArgs &args)
{
    auto arg = [&](const char *k) -> const std::string * {
        auto it = args.find(k);
        return it == args.end() ? nullptr : &it->second;
    };
    if (op == "profile") {
        const std::string *name = arg("name");
        if (!name)
            return Error("name is missing");
        Settings &s = settings_;
        s.attr0201 = 0x0205;
        s.option = 0;
        s.device[4] &= 0x7F;
        s.usbInfoLimit = 0x1C;
        if (*name == "new-full") {
            s.option = 0x03;
            s.device[4] |= 0x80;
        } else if (*name == "old") {
            s.attr0201 = 0x0150;
            s.usbInfoLimit = 0x0C;
        } else if (*name != "new") {
            return Error("profile must be new, new-full or old");
        }
        Touch();
        return "ok";
    }
    if (op == "set")
        return ControlSet(args);
    if (op == "fixture") {
        const std::string *name = arg("name");
        return name ? ControlFixture(*name) : Error("name is missing");
    }
    if (op == "challenge") {
        Bytes c;
        const std::string *v = arg("value");
        if (!v || !FromHex(*v, c) || c.empty() || c.size() > 2048)
            return Error("value must be 1 to 2048 hex bytes");
        nextChallenge_ = c;
        return "ok";
    }
    if (op == "confirm") {
        const std::string *what = arg("what");
        const std::string *script = arg("script");
        static const std::set<std::string> ops = {"format",  "verify",  "change", "unblock", "param",
                                                  "timeout", "protect", "genkey", "erase",   "display"};
        std::vector<ConfirmStep> steps;
        if (!what || !ops.count(*what))
            return Error(
                "what must be format, verify, change, unblock, param, timeout, protect, genkey or erase");
        if (script && *script != "none" && !ParseConfirmScript(*script, steps))
            return Error("script is a list of wait, busy:MS, confirm, cancel, timeout, wrong");
        confirm_.SetScript(*what, steps);
        return "ok";
    }
    if (op == "format") {
        Format();
        return "ok";
    }
    if (op == "status")
        return ControlStatus();
    if (op == "rsa-pool" || op == "deferred-sign") {
        const std::string *on = arg("on");
        if (!on || (*on != "0" && *on != "1"))
            return Error("on must be 0 or 1");
        (op == "rsa-pool" ? rsaPool_ : deferredSign_) = *on == "1";
        return "ok";
    }
    if (op == "key")
        return ControlKey(args);
    if (op == "display-answer") {
        CardReply answer;
        Bytes sw;
        const std::string *swText = arg("sw");
        const std::string *data = arg("data");
        if (!swText || !FromHex(*swText, sw) || sw.size() != 2 || (data && !FromHex(*data, answer.data)))
            return Error("sw must be four hex digits, data hex");
        answer.sw = static_cast<uint16_t>(sw[0] << 8 | sw[1]);
        displayAnswer_ = answer;
        return "ok";
    }
    return Error(
        "op must be profile, set, fixture, challenge, confirm, format, status, rsa-pool, deferred-sign "
        "or key");
}

std::string Type1Card::ControlSet(const ControlArgs &args)
{
    Settings s = settings_;
    bool resetPins = false;
    for (const auto &kv : args) {
        const std::string &k = kv.first, &v = kv.second;
        Bytes hex;
        long long num = 0;
        bool isNum = false;
        try {
            size_t used = 0;
            num = std::stoll(v, &used, 0);
            isNum = used == v.size();
        } catch (...) {
        }
        auto needNum = [&](long long max) { return isNum && num >= 0 && num <= max; };
        if (k == "id" || k == "op") {
            continue;
        } else if (k == "serial") {
            if (!FromHex(v, hex) || hex.size() != 8)
                return Error("serial must be 8 hex bytes");
            s.serial = hex;
        } else if (k == "identifier") {
            if (v.empty() || v.size() > 32)
                return Error("identifier must be 1 to 32 characters");
            s.identifier.assign(v.begin(), v.end());
        } else if (k == "user_pin" || k == "so_pin") {
            if (v.empty() || v.size() > 64)
                return Error("a PIN has 1 to 64 characters");
        } else if (k == "devkey") {
            if (!FromHex(v, hex) || hex.size() != 16)
                return Error("devkey must be 16 hex bytes");
            s.deviceKey = hex;
        } else if (k == "caps") {
            if (!FromHex(v, hex) || hex.size() != 128)
                return Error("caps must be 128 hex bytes");
            s.caps = hex;
        } else if (k == "attr0201" && needNum(0xFFFF)) {
            s.attr0201 = static_cast<uint16_t>(num);
        } else if (k == "word2" && needNum(0xFFFFFFFFLL)) {
            s.word2 = static_cast<uint32_t>(num);
        } else if (k == "option" && needNum(0xFF)) {
            s.option = static_cast<uint8_t>(num);
        } else if (k == "device4" && needNum(0xFF)) {
            s.device[4] = static_cast<uint8_t>(num);
        } else if (k == "kind" && needNum(0xFF)) {
            s.kind = static_cast<uint8_t>(num);
        } else if (k == "max_reply" && needNum(0xFFFF) && num >= 16) {
            s.maxReply = static_cast<uint16_t>(num);
        } else if (k == "max_command" && needNum(0xFFFF) && num >= 16) {
            s.maxCommand = static_cast<uint16_t>(num);
        } else if (k == "powerup_busy" && needNum(1)) {
            s.powerUpBusy = num != 0;
        } else if (k == "pins_reset" && needNum(1)) {
            resetPins = num != 0;
        } else {
            return Error("unknown setting or bad value: " + k);
        }
    }
    // PIN card forms use the serial number, so they follow it.
    settings_ = s;
    for (const auto &kv : args) {
        if (kv.first == "user_pin")
            settings_.defaultUser = PinForm(kv.second);
        if (kv.first == "so_pin")
            settings_.defaultSo = PinForm(kv.second);
    }
    if (resetPins) {
        pins_[kUser] = Pin{settings_.defaultUser, 10, 10, 0};
        pins_[kSecond] = Pin{settings_.defaultUser, 10, 10, 0};
        pins_[kSo] = Pin{settings_.defaultSo, 10, 10, 0};
    }
    Touch();
    return "ok";
}

std::string Type1Card::ControlStatus() const
{
    std::ostringstream out;
    out << "ok";
    for (const auto &p : pins_)
        out << "\npin." << int(p.first) << "=" << int(p.second.left) << "/" << int(p.second.maxTries)
            << " state=" << int(p.second.state) << " verified=" << (verified_.count(p.first) ? 1 : 0);
    out << "\ndevice_authenticated=" << (deviceAuthenticated_ ? 1 : 0);
    out << "\npending=" << (confirm_.Pending() ? confirm_.PendingOp() : std::string("none"));
    out << "\nserial=" << ToHex(settings_.serial);
    out << "\nparam=" << int(settings_.param) << "\nsign_timeout=" << settings_.signTimeout;
    out << "\ndisplay_pieces=";
    for (size_t i = 0; i < displayPieces_.size(); ++i)
        out << (i ? "," : "") << int(displayPieces_[i].first) << ":" << displayPieces_[i].second;
    return out.str();
}

} // namespace vt
