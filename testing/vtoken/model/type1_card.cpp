/*
 * Answers raw APDUs as a simulated card that keeps its files, PINs and settings in memory. Process
 * parses a command, and Dispatch picks the handler by class and instruction. Handlers share state:
 * Select leaves the chosen EF in current_ for the binary read and write, and Challenge leaves its
 * bytes for TakeChallenge to hand out once. SaveState and LoadState carry the lasting part
 * (settings, PINs, EFs, device keys, usage counts), while PowerLoss drops the session part.
 * Control is a second way in, by named operations with text arguments, and it reads and writes EFs
 * without the access rules that bind APDUs.
 */
#include "model/type1_card.h"

#include "model/token_crypto.h"
#include "wire/wire.h"

#include <algorithm>
#include <openssl/rand.h>
#include <sstream>

namespace vt {

namespace {

constexpr uint32_t kStateMagic = 0x31545643; // "CVT1"
// LoadState refuses a state with another version, so this number has to change whenever the field
// order or a field's width in SaveState changes. Otherwise old bytes would be read into the wrong
// fields.
constexpr uint32_t kStateVersion = 2;

// The built-in profile's default PINs.
const char kDefaultUser[] = "90417263";
const char kDefaultSo[] = "Rk5tN8vLw2Qz";

// Control answers start either with "ok" or with this prefix, which lets a caller tell success
// from failure by the start of the text.
std::string Error(const std::string &why) { return "error: " + why; }

} // namespace

// Splits a raw command by its length and its fifth byte. It takes a header alone, a header with
// Le, or a header with data. Data followed by Le is refused, because the total length must match
// the data length exactly. On false, out may already hold the header bytes, so callers must look
// at the result first.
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
        // A single length byte is a short Le, where 0 stands for 256: 00 84 00 00 08 asks for 8
        // bytes, and 00 84 00 00 00 for 256.
        out.le = raw[4] ? raw[4] : 256;
        return true;
    }
    // A non-zero fifth byte is a short data length. For 00 A4 00 00 02 10 00 it is 2, so the
    // command must be 5 + 2 = 7 bytes long.
    if (raw[4] != 0) {
        if (raw.size() != 5u + raw[4])
            return false;
        out.data.assign(raw.begin() + 5, raw.end());
        return true;
    }
    if (raw.size() < 7)
        return false;
    // A zero fifth byte announces a two-byte length, high byte first: 01 00 gives 256. With
    // nothing behind it the value is Le, with bytes behind it the value is their count.
    size_t n = static_cast<size_t>(raw[5]) << 8 | raw[6];
    out.extended = true;
    if (raw.size() == 7) {
        out.hasLe = true;
        out.le = n ? n : 65536;
        return true;
    }
    // An extended command with data must state a non-zero length that covers exactly the bytes
    // after the seventh.
    if (n == 0 || raw.size() != 7 + n)
        return false;
    out.data.assign(raw.begin() + 7, raw.end());
    return true;
}

// SetIdentity ends in Format, so a newly built card already has its EFs, its token record and its
// three PINs before the first command. The device key gets its 16 bytes here because LoadState
// accepts no other length.
Type1Card::Type1Card() : confirm_(ConfirmCodes{0xB3, 0x6FF8, 0x6FF9})
{
    displayAnswer_.sw = 0x6FEB; // cannot display, until a test scripts the answer
    settings_.deviceKey = Bytes(16, 0);
    SetIdentity(0, 0, 1);
}

// Gives the card a new identity and starts it afresh. The serial has to be in place before the PIN
// forms are computed, since PinForm hashes it, and the default forms have to be in place before
// Format copies them into pins_.
void Type1Card::SetIdentity(uint16_t vid, uint16_t pid, uint32_t deviceId)
{
    vid_ = vid;
    pid_ = pid;
    uint8_t nn = static_cast<uint8_t>(deviceId);
    // Only the low byte of the device id reaches the serial, while the identifier takes the id
    // modulo 100. Device 300 therefore gets a last serial byte of 0x2C and the identifier
    // VT100000, and ids that differ by a multiple of 100 share an identifier.
    settings_.serial = {0x20, 0x24, 0x12, 0x31, 0x00, 0x00, 0x00, nn};
    // Eight characters and the terminating zero; the modulo below keeps the number at two digits,
    // so the text always fits.
    char ident[9];
    snprintf(ident, sizeof ident, "VT1000%02u", static_cast<unsigned>(deviceId % 100));
    settings_.identifier.assign(ident, ident + 8);
    settings_.defaultUser = PinForm(kDefaultUser);
    settings_.defaultSo = PinForm(kDefaultSo);
    // Dropping the EFs first keeps Format from carrying the label of the former identity into the
    // new token record.
    efs_.clear();
    Format();
}

Bytes Type1Card::PinForm(const std::string &pin) const { return PinFormUnder(pin, settings_.serial); }

// Derives the 16-byte form under which a PIN is stored. SM3 over the PIN followed by the serial
// gives 32 bytes; the first half is the SM4 key that encrypts the second half. The same PIN
// therefore has a different form under another serial. The serial is a parameter so that
// ControlSet can compute forms for a serial that is not yet in settings_.
Bytes Type1Card::PinFormUnder(const std::string &pin, const Bytes &serial)
{
    Bytes in(pin.begin(), pin.end());
    in.insert(in.end(), serial.begin(), serial.end());
    Bytes h, form;
    // A failed digest or cipher still returns 16 bytes, the length LoadState demands of a PIN
    // form.
    if (!Sm3(in, h))
        return Bytes(16, 0);
    Bytes key(h.begin(), h.begin() + 16), half(h.begin() + 16, h.end());
    if (!Sm4Ecb(key, half, true, form))
        return Bytes(16, 0);
    std::fill(h.begin(), h.end(), 0);
    std::fill(key.begin(), key.end(), 0);
    return form;
}

// The one table of EF ids the card knows, with 0 meaning that there is no such EF. Ef, LoadState
// and ControlEf rely on it, so a new EF needs its size here and an entry in CreateAllEfs.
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

// Returns the EF's content, creating it filled with zeros on first use, or null for an id that
// EfSize does not know. The content sits in a map, so the pointer survives the creation of other
// EFs but not a clear or replacement of efs_.
Bytes *Type1Card::Ef(uint16_t id)
{
    auto it = efs_.find(id);
    if (it != efs_.end())
        return &it->second;
    size_t size = EfSize(id);
    return size ? &(efs_[id] = Bytes(size, 0)) : nullptr;
}

// Looks a PIN up without adding an entry for an unknown reference. pins_ must keep exactly its
// three entries, or LoadState would refuse the saved state.
const Type1Card::Pin *Type1Card::PinOf(uint8_t reference) const
{
    auto it = pins_.find(reference);
    return it == pins_.end() ? nullptr : &it->second;
}

// Empties the files and resets PINs and session rights. Settings, deviceSm2_, deviceRsa_, certSm2_
// and certRsa_ are not reset here. The order matters: the label must be read before the EFs are
// zeroed, and the new record can only be written after that.
void Type1Card::Format()
{
    // The label of a readable token record survives a new format.
    Bytes label;
    if (Bytes *primary = Ef(kPrimaryEf))
        ReadLabel(*primary, label);
    for (auto &ef : efs_)
        std::fill(ef.second.begin(), ef.second.end(), 0);
    CreateAllEfs();
    *Ef(kPrimaryEf) = FormattedPrimary(label, settings_.geometry);
    // Default card forms with full counters; a maximum a test configured stays.
    for (uint8_t ref : {kUser, kSecond, kSo}) {
        // A reference without an entry, as on a new card, gets 10 tries. A PIN that a test gave a
        // maximum of 3 comes back with 3 of 3 tries, but with the default form and state 0.
        auto it = pins_.find(ref);
        uint8_t tries = it == pins_.end() ? 10 : it->second.maxTries;
        pins_[ref] = Pin{ref == kSo ? settings_.defaultSo : settings_.defaultUser, tries, tries, 0};
    }
    usage_.clear(); // the key files are empty again
    // The PINs have just changed, so a login made with the old ones must not go on opening files.
    verified_.clear();
    deviceAuthenticated_ = false;
    Touch();
}

CardReply Type1Card::Process(const Bytes &raw)
{
    // Taken before anything else, even for a malformed command, so the note that a confirmation
    // was dropped is seen by one command only and cannot surface later.
    bool dropped = confirm_.TakeDropped();
    Type1Apdu a;
    bool parsed = ParseType1Apdu(raw, a);
    // Instruction 38 leaves here, ahead of Dispatch, because it needs the dropped note as well. A
    // malformed one falls through to the checks below and ends as 6700.
    if (raw.size() >= 2 && raw[0] == 0x80 && raw[1] == 0x38 && parsed)
        return SignFamily(a, dropped);
    if (raw.size() < 4)
        return Sw(0x6700);
    // The class is judged before the length structure: a command with an unknown class answers
    // 6E00 even if its length bytes are wrong too.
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
    // Class and instruction form one 16-bit key, so 80 and B0 select case 0x80B0. The class is
    // part of the match: B0 under class 00 ends in 6D00.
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
    // Cancel comes first in the condition so that a pending operation is ended whether or not
    // something was dropped earlier. Either one counts as a successful cancel; with neither, the
    // answer is 6FFA.
    return confirm_.Cancel() || dropped ? Sw(0x9000) : Sw(0x6FFA);
}

// Runs an operation that needs the user's consent. Without a script for op it is applied at once
// as confirmed, and the host gets the final answer directly. With a script, the confirm engine
// takes over the callback, so whatever the callback captures must outlive this call.
CardReply Type1Card::Confirmed(const std::string &op, uint8_t waitingCode, ConfirmEngine::Finish apply)
{
    if (!confirm_.Scripted(op))
        return apply(ConfirmEvent::Confirm);
    return confirm_.Start(op, waitingCode, std::move(apply));
}

CardReply Type1Card::FinishPending(uint16_t sw, const Bytes &data) { return confirm_.End(sw, data); }

// Ends the session: rights, selection, challenge, running cipher, hash and key agreement, and a
// half-done import are all forgotten. EFs, PINs, settings and usage counts stay, as does a
// challenge scripted through Control. LoadState calls this too.
void Type1Card::PowerLoss()
{
    confirm_.Drop();
    // Uses up the note that Drop may leave, so the first command after power returns does not
    // learn of an operation from before.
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
    // The old selection is given up before the new id is looked up. After a 6A82 no EF is
    // selected, and a read or write answers 6985 instead of reaching the former file. Commands
    // refused above for their form keep the selection.
    current_ = 0;
    if (!Ef(id))
        return Sw(0x6A82);
    current_ = id;
    return Sw(0x9000);
}

namespace {

// Who may read or write an EF: anyone, a host with a verified user PIN, or nobody.
enum class Access { Always, User, Never };

// The user area 0x1000 opens only after the user PIN, and the EFs from 0x9000 up can never be read
// by a command, not even then. All others are open.
Access ReadRule(uint16_t id)
{
    if (id == 0x1000)
        return Access::User;
    if (id >= 0x9000)
        return Access::Never;
    return Access::Always;
}

// Writing to 0x1000 and to all EFs from 0x8000 up needs the user PIN. The 0x9000 range is thus
// writable after login although ReadRule keeps it unreadable.
Access WriteRule(uint16_t id) { return id == 0x1000 || id >= 0x8000 ? Access::User : Access::Always; }

} // namespace

CardReply Type1Card::ReadBinary(const Type1Apdu &a)
{
    // Only the extended form is taken, so a short Le is refused even when the amount would fit.
    if (!a.hasLe || !a.extended)
        return Sw(0x6700);
    if (current_ == 0)
        return Sw(0x6985);
    Access rule = ReadRule(current_);
    if (rule == Access::Never || (rule == Access::User && !Verified(kUser)))
        return Sw(0x6982);
    if (a.le > settings_.maxReply)
        return Sw(0x6700);
    // The dereference relies on current_ holding 0 or a known id; Select and ControlEf check the
    // id before they store it.
    const Bytes &ef = *Ef(current_);
    // P1 and P2 form the offset, high byte first. P1 01, P2 00 and Le 16 return bytes 256 to 271;
    // if the EF ended at 264, the answer would be 6B00 and not a shorter reply.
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
    // The EF keeps its fixed size: a write that would run past the end is refused whole with 6B00,
    // and nothing is copied. LoadState depends on this, as it accepts an EF only at its exact
    // size.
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
    // 8, 16 or 32 bytes in the short form, 2048 in the extended one.
    bool shortOk = !a.extended && (a.le == 8 || a.le == 16 || a.le == 32);
    if (!a.hasLe || !(shortOk || (a.extended && a.le == 2048)))
        return Sw(0x6700);
    Bytes c(a.le);
    // A value scripted through Control is used for one challenge, cut or filled up with zeros to
    // the length asked for. Eight scripted bytes and Le 16 give those eight bytes followed by
    // eight zeros.
    if (!nextChallenge_.empty()) {
        for (size_t i = 0; i < c.size(); ++i)
            c[i] = i < nextChallenge_.size() ? nextChallenge_[i] : 0;
        nextChallenge_.clear();
    } else if (RAND_bytes(c.data(), static_cast<int>(c.size())) != 1) {
        return Sw(0x6F00);
    }
    // A new challenge replaces the last one, so only the newest can be used. If the random source
    // fails, this line is not reached and the earlier challenge stays.
    challenge_ = c;
    CardReply r;
    r.data = std::move(c);
    return r;
}

// Hands out the first n bytes of the stored challenge and then forgets all of it, so one challenge
// serves one use. Taking 16 bytes of a 32-byte challenge also discards the other 16. With exact
// set, the stored length must equal n. A refused request leaves the challenge in place.
bool Type1Card::TakeChallenge(size_t n, Bytes &out, bool exact)
{
    if (challenge_.size() < n || (exact && challenge_.size() != n))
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
    w.U8(s.font).U8(s.deviceKeyLeft);
    const Geometry &g = s.geometry;
    w.U8(g.keySlots)
        .U16(g.blockSize)
        .U16(g.blocks1)
        .U16(g.blocks2)
        .U8(g.certSlots)
        .U8(g.units)
        .U16(g.unitSize);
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

// Reads everything into local variables and touches the card only after the last check, so a
// refused state leaves the card as it was.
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
    s.font = r.U8();
    s.deviceKeyLeft = r.U8();
    Geometry &g = s.geometry;
    g.keySlots = r.U8();
    g.blockSize = r.U16();
    g.blocks1 = r.U16();
    g.blocks2 = r.U16();
    g.certSlots = r.U8();
    g.units = r.U8();
    g.unitSize = r.U16();
    // These lengths and ranges are the ones other code counts on, such as 16-byte PIN forms and an
    // 8-byte serial, so a state that breaks one is refused here.
    if (!r.Ok() || !g.Valid() || (s.font != 16 && s.font != 24) || s.deviceKeyLeft > kDeviceKeyTries ||
        s.serial.size() != 8 || s.identifier.size() > 64 || s.caps.size() != 128 ||
        s.defaultUser.size() != 16 || s.defaultSo.size() != 16 || s.deviceKey.size() != 16 ||
        s.protectVersion.size() != 2 || s.protectInfo.size() > 20 || s.languages.size() > 32 ||
        s.charsets.size() > 32 || s.maxReply == 0 || s.maxCommand == 0)
        return false;
    std::map<uint8_t, Pin> pins;
    uint32_t n = r.U32();
    // The bound of 8 keeps a wild count from driving a long loop. Such a state is still refused,
    // because n then differs from the number of entries read.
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
    // Three different known references must be present. A repeated one overwrites its entry, so a
    // count of 3 would meet a map of 2 and fail.
    if (!r.Ok() || n != pins.size() || pins.size() != 3)
        return false;
    std::map<uint16_t, Bytes> efs;
    n = r.U32();
    for (uint32_t i = 0; i < n && r.Ok() && i < 64; ++i) {
        uint16_t id = r.U16();
        Bytes content = r.Blob();
        // Rejects unknown ids and wrong sizes alike, since offsets are later checked against the
        // size of the stored content.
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
    // No bytes may be left over, and the token record EF must be there. Other EFs may be absent;
    // CreateAllEfs below adds them filled with zeros.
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
    // Logins, selection and running operations belong to the replaced state and must not carry
    // over to the loaded one.
    PowerLoss();
    Touch();
    return true;
}

// --- Control ---------------------------------------------------------------

std::string Type1Card::Control(const std::string &op, const ControlArgs &args)
{
    // Returns a pointer into args, or null when the key is absent, so that an absent value can be
    // told from an empty one.
    auto arg = [&](const char *k) -> const std::string * {
        auto it = args.find(k);
        return it == args.end() ? nullptr : &it->second;
    };
    if (op == "profile") {
        const std::string *name = arg("name");
        if (!name)
            return Error("name is missing");
        Settings &s = settings_;
        // These are the values of "new". The other two profiles start from them and change only
        // what differs: with device[4] at 0x05, "new-full" makes it 0x85.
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
    // Both names do the same. The limit of 2048 bytes is the longest challenge the card gives out.
    if (op == "challenge" || op == "next-challenge") {
        Bytes c;
        const std::string *v = arg("value");
        if (!v || !FromHex(*v, c) || c.empty() || c.size() > 2048)
            return Error("value must be 1 to 2048 hex bytes");
        nextChallenge_ = c;
        return "ok";
    }
    if (op == "confirm" || op == "script") {
        const std::string *what = arg("what");
        // The two operation names share this code but carry the step list under different keys:
        // "steps" for script, "script" for confirm.
        const std::string *script = arg(op == "script" ? "steps" : "script");
        const std::string *waiting = arg("waiting");
        static const std::set<std::string> ops = {"format",  "verify",  "change", "unblock", "param",
                                                  "timeout", "protect", "genkey", "erase",   "display"};
        std::vector<ConfirmStep> steps;
        // "protkey" is accepted as another name for "protect". A missing argument becomes an empty
        // name, which the list of operations then refuses.
        std::string name = what && *what == "protkey" ? "protect" : what ? *what : "";
        if (!ops.count(name))
            return Error(
                "what must be format, verify, change, unblock, param, timeout, protect, genkey, erase "
                "or display");
        if (script && *script != "none" && !ParseConfirmScript(*script, steps))
            return Error(
                "script is a list of wait, status:90XX, busy:MS, confirm, cancel, timeout, wrongpin");
        Bytes code;
        // The waiting status must be 90 with a non-zero second byte, as 9000 would tell the host
        // that the operation is done. For 9012 the engine gets 0x12; without the argument it gets
        // 0.
        if (waiting && (!FromHex(*waiting, code) || code.size() != 2 || code[0] != 0x90 || code[1] == 0))
            return Error("waiting must be a status 90XX");
        confirm_.SetScript(name, steps, waiting ? code[1] : 0);
        return "ok";
    }
    if (op == "clear-scripts") {
        confirm_.ClearScripts();
        return "ok";
    }
    if (op == "set-pin" || op == "pin-info")
        return ControlPin(op, args);
    if (op == "security") {
        std::ostringstream out;
        out << "ok\nverified=";
        // The references are printed as numbers with commas between them, such as 1,3. Without the
        // cast, a uint8_t would be written as a character.
        for (uint8_t ref : verified_)
            out << (ref == *verified_.begin() ? "" : ",") << int(ref);
        out << "\ndevice_authenticated=" << (deviceAuthenticated_ ? 1 : 0);
        return out.str();
    }
    if (op == "ef" || op == "set-ef" || op == "select")
        return ControlEf(op, args);
    if (op == "geometry")
        return ControlGeometry(args);
    if (op == "format") {
        Format();
        return "ok";
    }
    if (op == "status")
        return ControlStatus();
    if (op == "rsa-pool" || op == "deferred-sign") {
        // Both switches share one check, and the conditional below yields the member itself, so
        // the assignment goes straight to rsaPool_ or deferredSign_.
        const std::string *on = arg("on");
        if (!on || (*on != "0" && *on != "1"))
            return Error("on must be 0 or 1");
        (op == "rsa-pool" ? rsaPool_ : deferredSign_) = *on == "1";
        return "ok";
    }
    if (op == "key")
        return ControlKey(args);
    if (op == "display-answer") {
        // The answer is built aside, so bad hex leaves the former display answer in force.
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
        "op must be profile, geometry, set, set-pin, pin-info, security, ef, set-ef, select, fixture, challenge, "
        "script, clear-scripts, format, status, rsa-pool, deferred-sign, key or display-answer");
}

// Checks all arguments against a copy of the settings and stores the copy only when each one has
// passed, so an error in the last argument leaves the card unchanged. The PINs and the next
// challenge are only checked in the first loop and applied after it.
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
            // Base 0 accepts decimal, 0x and octal forms: "0x10" is 16 and "010" is 8. Text that
            // is no number throws and simply leaves isNum false, which is normal for hex strings;
            // trailing characters, as in "12x", do so too.
            num = std::stoll(v, &used, 0);
            isNum = used == v.size();
        } catch (...) {
        }
        // The range check is part of each key's condition, so a known key with a bad number falls
        // through the chain to the error at its end.
        auto needNum = [&](long long max) { return isNum && num >= 0 && num <= max; };
        if (k == "id" || k == "op") {
            continue;
        } else if (k == "serial") {
            if (!FromHex(v, hex) || hex.size() != 8)
                return Error("serial must be 8 hex bytes");
            s.serial = hex;
        } else if (k == "identifier") {
            if (v.empty() || v.size() > 64)
                return Error("identifier must be 1 to 64 characters");
            s.identifier.assign(v.begin(), v.end());
        } else if (k == "user_pin" || k == "so_pin") {
            if (v.empty() || v.size() > 64)
                return Error("a PIN has 1 to 64 characters");
        } else if (k == "next-challenge") {
            if (!FromHex(v, hex) || hex.empty() || hex.size() > 2048)
                return Error("next-challenge must be 1 to 2048 hex bytes");
        } else if (k == "devkey" || k == "device-key") {
            if (!FromHex(v, hex) || hex.size() != 16)
                return Error("devkey must be 16 hex bytes");
            s.deviceKey = hex;
        } else if (k == "caps" || k == "capabilities") {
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
        } else if ((k == "powerup_busy" || k == "power-up-fault") && needNum(1)) {
            s.powerUpBusy = num != 0;
        } else if (k == "pins_reset" && needNum(1)) {
            resetPins = num != 0;
        } else {
            return Error("unknown setting or bad value: " + k);
        }
    }
    // PIN card forms use the serial number, so they follow it: the built-in
    // defaults are computed again under a new serial unless the test gives PINs.
    if (s.serial != settings_.serial) {
        // settings_ still has the old serial here, so PinForm shows whether the default is the
        // built-in one. This comparison must come before settings_ is replaced.
        if (s.defaultUser == PinForm(kDefaultUser))
            s.defaultUser = PinFormUnder(kDefaultUser, s.serial);
        if (s.defaultSo == PinForm(kDefaultSo))
            s.defaultSo = PinFormUnder(kDefaultSo, s.serial);
    }
    settings_ = s;
    auto next = args.find("next-challenge");
    if (next != args.end())
        FromHex(next->second, nextChallenge_);
    // A second pass is needed because PinForm uses the serial in settings_, which is the new one
    // only now. It also makes the result independent of the order of the arguments.
    for (const auto &kv : args) {
        if (kv.first == "user_pin")
            settings_.defaultUser = PinForm(kv.second);
        if (kv.first == "so_pin")
            settings_.defaultSo = PinForm(kv.second);
    }
    // New default PINs do not touch the PINs in use; those follow here on request, or at the next
    // Format. Unlike Format, this also sets the maximum back to 10.
    if (resetPins) {
        pins_[kUser] = Pin{settings_.defaultUser, 10, 10, 0};
        pins_[kSecond] = Pin{settings_.defaultUser, 10, 10, 0};
        pins_[kSo] = Pin{settings_.defaultSo, 10, 10, 0};
    }
    Touch();
    return "ok";
}

std::string Type1Card::ControlPin(const std::string &op, const ControlArgs &args)
{
    // An absent key leaves out at its preset value and counts as success. Three digits at most
    // keep std::stol within range before the limit is checked.
    auto num = [&](const char *k, long max, long &out) {
        auto it = args.find(k);
        if (it == args.end())
            return true;
        if (it->second.empty() || it->second.size() > 3 ||
            it->second.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = std::stol(it->second);
        return out <= max;
    };
    long ref = 0;
    if (!args.count("ref") || !num("ref", 3, ref) || ref < 1)
        return Error("ref must be 1, 2 or 3");
    Pin &pin = pins_[static_cast<uint8_t>(ref)];
    if (op == "pin-info") {
        std::ostringstream out;
        out << "ok\nform=" << ToHex(pin.form) << "\nmax=" << int(pin.maxTries) << "\nleft=" << int(pin.left)
            << "\nstate=" << int(pin.state)
            << "\nverified=" << (verified_.count(static_cast<uint8_t>(ref)) ? 1 : 0);
        return out.str();
    }
    // The -1 marks "left" as not given, and the counter is then full: max=5 alone gives 5 of 5,
    // while max=3 with left=5 is refused.
    long max = pin.maxTries, left = -1, state = pin.state;
    if (!num("max", 15, max) || max < 1 || !num("left", 15, left) || !num("state", 255, state))
        return Error("max is 1 to 15, left at most max, state 0 to 255");
    if (left < 0)
        left = max;
    if (left > max)
        return Error("max is 1 to 15, left at most max, state 0 to 255");
    // Changes go into a copy, so a PIN of bad length does not leave the entry half updated.
    Pin fresh = pin;
    auto text = args.find("pin");
    if (text != args.end()) {
        if (text->second.empty() || text->second.size() > 64)
            return Error("a PIN has 1 to 64 characters");
        fresh.form = PinForm(text->second);
    }
    fresh.maxTries = static_cast<uint8_t>(max);
    fresh.left = static_cast<uint8_t>(left);
    fresh.state = static_cast<uint8_t>(state);
    pin = fresh;
    Touch();
    return "ok";
}

// Reads or writes an EF, or moves the selection, without asking ReadRule or WriteRule. This way a
// test can see the key files that no APDU may read. The id is checked first, so the dereference of
// Ef below is sound.
std::string Type1Card::ControlEf(const std::string &op, const ControlArgs &args)
{
    auto it = args.find("fid");
    Bytes fid;
    if (it == args.end() ||
        !FromHex(it->second.compare(0, 2, "0x") == 0 ? it->second.substr(2) : it->second, fid) ||
        fid.size() != 2 || !EfSize(static_cast<uint16_t>(fid[0] << 8 | fid[1])))
        return Error("fid must name a card EF (4 hex digits)");
    // Another program's SELECT: the card's current EF moves, no host sees it.
    if (op == "select") {
        current_ = static_cast<uint16_t>(fid[0] << 8 | fid[1]);
        return "ok";
    }
    Bytes &ef = *Ef(static_cast<uint16_t>(fid[0] << 8 | fid[1]));
    auto number = [&](const char *k, size_t dflt, size_t &out) {
        auto a = args.find(k);
        out = dflt;
        if (a == args.end())
            return true;
        if (a->second.empty() || a->second.size() > 6 ||
            a->second.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = std::stoul(a->second);
        return true;
    };
    size_t offset = 0, length = 0;
    // An offset equal to the EF's size is allowed and leaves room for 0 bytes. The check also
    // keeps the subtractions below from wrapping: in an EF of 100 bytes, offset 90 gives a default
    // length of 10, and 11 is refused.
    if (!number("offset", 0, offset) || offset > ef.size())
        return Error("offset must lie inside the EF");
    if (op == "ef") {
        if (!number("length", ef.size() - offset, length) || length > ef.size() - offset)
            return Error("length must stay inside the EF");
        return "ok\n" + ToHex(Bytes(ef.begin() + static_cast<long>(offset),
                                    ef.begin() + static_cast<long>(offset + length)));
    }
    Bytes data;
    auto d = args.find("data");
    if (d == args.end() || !FromHex(d->second, data) || data.size() > ef.size() - offset)
        return Error("data must be hex that fits the EF from offset");
    std::copy(data.begin(), data.end(), ef.begin() + static_cast<long>(offset));
    Touch();
    return "ok";
}

// Changes the layout numbers in the settings, as a whole and only if Valid accepts the
// combination. No EF is rewritten here; FormattedPrimary uses the new geometry at the next Format.
std::string Type1Card::ControlGeometry(const ControlArgs &args)
{
    Geometry g = settings_.geometry;
    static const char *const kKeys[] = {"keyslots", "blocksize", "blocks1", "blocks2", "certslots",
                                        "units",    "unitsize",  "id",      "op"};
    for (const auto &kv : args) {
        bool known = false;
        for (const char *k : kKeys)
            known = known || kv.first == k;
        if (!known)
            return Error("unknown geometry key: " + kv.first);
        if (kv.first == "id" || kv.first == "op")
            continue;
        const std::string &v = kv.second;
        if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos)
            return Error(kv.first + " must be a number");
        unsigned long n = std::stoul(v);
        if (n > 0xFFFF)
            return Error(kv.first + " is too large");
        uint16_t w = static_cast<uint16_t>(n);
        // A value too big for a byte field becomes 0 rather than its low byte, so 300 does not
        // pass as 44.
        uint8_t b = static_cast<uint8_t>(n > 0xFF ? 0 : n);
        if (kv.first == "keyslots")
            g.keySlots = b;
        else if (kv.first == "blocksize")
            g.blockSize = w;
        else if (kv.first == "blocks1")
            g.blocks1 = w;
        else if (kv.first == "blocks2")
            g.blocks2 = w;
        else if (kv.first == "certslots")
            g.certSlots = b;
        else if (kv.first == "units")
            g.units = b;
        else
            g.unitSize = w;
    }
    if (!g.Valid())
        return Error("the geometry does not fit the card's EFs");
    settings_.geometry = g;
    Touch();
    return "ok";
}

// Reports the state as one name=value line per item, with a PIN as left/maximum, for example
// "pin.1=9/10 state=0 verified=1". The casts to int print byte values as numbers instead of
// characters.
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
    // The pieces are written as number pairs in the order they are stored, with a colon inside a
    // pair and commas between pairs; with none stored, nothing follows the equals sign.
    out << "\ndisplay_pieces=";
    for (size_t i = 0; i < displayPieces_.size(); ++i)
        out << (i ? "," : "") << int(displayPieces_[i].first) << ":" << displayPieces_[i].second;
    return out.str();
}

} // namespace vt
