// The type-2 card's persistent state in its card file: a tagged, length-
// prefixed byte form; a file that does not parse whole is refused.
#include "model/type2_card.h"

namespace vt {

namespace {

// LoadState compares this first and gives up at once on any other value. The fields after it carry
// no names or numbers and are known by position alone, so a field added, dropped or moved in
// SaveState needs the same change in LoadState, and files written before such a change no longer
// line up.
constexpr uint32_t kMagic = 0x54324334; // "T2C4"
// Upper bound on an element count read from a file, checked before the count reaches a resize:
// 4096 passes, 4097 fails the load. Without it a damaged length could ask for billions of
// elements.
constexpr size_t kMaxCount = 4096;

struct Writer {
    Bytes out;
    void U8(uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
    void U16(uint32_t v) { PutU16(out, v); }
    void U32(uint32_t v) { PutU32(out, v); }
    // A 32-bit length goes ahead of the bytes, so an empty blob still takes up its length field
    // and the reader needs no separator.
    void Blob(const Bytes &b)
    {
        U32(static_cast<uint32_t>(b.size()));
        PutBytes(out, b);
    }
    void Text(const std::string &s) { Blob(Bytes(s.begin(), s.end())); }
    void Pin(const Type2Pin &p)
    {
        Blob(p.key);
        U8(p.max);
        U8(p.left);
        U8(p.isDefault);
    }
};

// Failure is sticky: once ok is false, the && in each reader skips the FieldReader and the result
// is zero or empty. LoadState can therefore read straight through the format and test ok near the
// end instead of after each field.
struct Reader {
    explicit Reader(const Bytes &b) : r(b) {}
    FieldReader r;
    // Also lowered by LoadState's own range checks, so a short file and a value out of range end
    // in the same refusal.
    bool ok = true;
    uint8_t U8()
    {
        uint8_t v = 0;
        ok = ok && r.U8(v);
        return v;
    }
    uint16_t U16()
    {
        uint16_t v = 0;
        ok = ok && r.U16(v);
        return v;
    }
    uint32_t U32()
    {
        uint32_t v = 0;
        ok = ok && r.U32(v);
        return v;
    }
    Bytes Blob()
    {
        uint32_t n = U32();
        Bytes v;
        ok = ok && r.Take(n, v);
        return v;
    }
    std::string Text()
    {
        Bytes b = Blob();
        return std::string(b.begin(), b.end());
    }
    // Yields 0 after a failure, so the caller's resize makes an empty list and its loop over the
    // elements does not run.
    size_t Count()
    {
        uint32_t n = U32();
        ok = ok && n <= kMaxCount;
        return ok ? n : 0;
    }
    void Pin(Type2Pin &p)
    {
        p.key = Blob();
        p.max = U8();
        p.left = U8();
        p.isDefault = U8() != 0;
        // The key must be exactly 16 bytes, and the tries left may not exceed the maximum; 3 of 3
        // and 0 of 3 both pass, 4 of 3 does not.
        ok = ok && p.key.size() == 16 && p.left <= p.max;
    }
};

} // namespace

// Writes the lasting fields in exactly the order in which LoadState takes them back, with each
// application followed by its finger groups, files and containers. No value is checked here; the
// checks are all on the loading side.
Bytes Type2Card::SaveState() const
{
    Writer w;
    w.U32(kMagic);
    w.U8(settings.versionA);
    w.U16(settings.exchangeLimit);
    w.U8(settings.longNames);
    w.U8(settings.strictUnblock);
    w.U8(settings.plainS);
    w.U8(settings.cachedValues);
    w.U8(settings.rsaPool);
    w.U8(settings.versionB);
    w.U8(settings.versionC);
    w.U8(settings.versionD);
    w.U16(settings.pinEntry);
    w.U16(settings.deviceKind);
    w.U8(settings.maxContainers);
    w.U32(settings.symCaps);
    w.U32(settings.asymCaps);
    w.U32(settings.hashCaps);
    w.Text(settings.manufacturer);
    w.Text(settings.issuer);
    w.Blob(deviceKey);
    w.U32(deviceAlg);
    w.U8(deviceKeyMax);
    w.U8(deviceKeyLeft);
    w.Pin(devicePin);
    w.Text(label);
    w.Text(serial);
    w.Blob(extension);
    w.U16(nextApp);
    w.Blob(unblockKey);
    w.Blob(serverKey);
    // Stands apart from the other settings, between the two server key fields. LoadState reads it
    // at this same place, so it cannot be moved on one side alone.
    w.U8(settings.newer);
    w.Blob(serverKeyVersion);
    w.U32(static_cast<uint32_t>(apps.size()));
    for (const auto &a : apps) {
        w.U16(a.id);
        w.Text(a.name);
        w.Pin(a.so);
        w.Pin(a.user);
        w.U32(a.createRights);
        w.U8(a.a);
        w.U8(a.b);
        w.U16(a.c);
        w.U32(a.extra[0]);
        w.U32(a.extra[1]);
        w.U16(a.nextContainer);
        w.U8(a.longNames);
        // The groups themselves have no count in the file, only the list inside each one does. The
        // same holds for the halves and stores of a container, so changing how many of them the
        // types hold changes the format.
        for (const auto &fp : a.fingers) {
            w.Blob(fp.text);
            w.U8(fp.max);
            w.U8(fp.left);
            w.U32(static_cast<uint32_t>(fp.fingers.size()));
            for (const auto &x : fp.fingers) {
                w.U8(x.index);
                w.Blob(x.alias);
            }
        }
        w.U32(static_cast<uint32_t>(a.files.size()));
        // The file's size is not written, because LoadState sets it from the length of the
        // content.
        for (const auto &f : a.files) {
            w.Text(f.name);
            w.U32(f.readRight);
            w.U32(f.writeRight);
            w.Blob(f.content);
        }
        w.U32(static_cast<uint32_t>(a.containers.size()));
        for (const auto &c : a.containers) {
            w.U16(c.id);
            w.Text(c.name);
            for (const auto &h : c.half) {
                w.U8(static_cast<uint8_t>(h.kind));
                w.Blob(h.key);
                w.Blob(h.pub);
                w.Blob(h.cert);
            }
            for (const auto &s : c.stores) {
                w.U8(s.present);
                w.U32(s.size);
                for (uint32_t right : s.rights)
                    w.U32(right);
                w.Blob(s.content);
            }
        }
    }
    return w.out;
}

// Everything is parsed into a separate card and copied over only after the last check, so a
// refused state leaves this card as it was.
bool Type2Card::LoadState(const Bytes &state)
{
    Reader r(state);
    Type2Card fresh{Blank()};
    if (r.U32() != kMagic)
        return false;
    fresh.settings.versionA = r.U8();
    fresh.settings.exchangeLimit = r.U16();
    fresh.settings.longNames = r.U8() != 0;
    fresh.settings.strictUnblock = r.U8() != 0;
    fresh.settings.plainS = r.U8() != 0;
    fresh.settings.cachedValues = r.U8() != 0;
    fresh.settings.rsaPool = r.U8() != 0;
    fresh.settings.versionB = r.U8();
    fresh.settings.versionC = r.U8();
    fresh.settings.versionD = r.U8();
    fresh.settings.pinEntry = r.U16();
    fresh.settings.deviceKind = r.U16();
    fresh.settings.maxContainers = r.U8();
    fresh.settings.symCaps = r.U32();
    fresh.settings.asymCaps = r.U32();
    fresh.settings.hashCaps = r.U32();
    fresh.settings.manufacturer = r.Text();
    fresh.settings.issuer = r.Text();
    r.ok = r.ok && fresh.settings.manufacturer.size() <= 64 && fresh.settings.issuer.size() <= 64 &&
           fresh.settings.maxContainers >= 1;
    fresh.deviceKey = r.Blob();
    fresh.deviceAlg = r.U32();
    fresh.deviceKeyMax = r.U8();
    fresh.deviceKeyLeft = r.U8();
    r.Pin(fresh.devicePin);
    fresh.label = r.Text();
    fresh.serial = r.Text();
    fresh.extension = r.Blob();
    fresh.nextApp = r.U16();
    fresh.unblockKey = r.Blob();
    fresh.serverKey = r.Blob();
    fresh.settings.newer = r.U8() != 0;
    fresh.serverKeyVersion = r.Blob();
    Bytes derived;
    // The server key is either absent or 64 bytes. An unblock key must be one from which an SM2
    // public key can be derived; the derived key itself is not kept.
    r.ok = r.ok && (fresh.serverKey.empty() || fresh.serverKey.size() == 64) &&
           fresh.serverKeyVersion.size() == 4 &&
           (fresh.unblockKey.empty() || Type2PublicOf(Type2KeyKind::Sm2, fresh.unblockKey, derived));
    fresh.apps.resize(r.Count());
    for (auto &a : fresh.apps) {
        a.id = r.U16();
        a.name = r.Text();
        r.Pin(a.so);
        r.Pin(a.user);
        a.createRights = r.U32();
        a.a = r.U8();
        a.b = r.U8();
        a.c = r.U16();
        a.extra[0] = r.U32();
        a.extra[1] = r.U32();
        a.nextContainer = r.U16();
        a.longNames = r.U8() != 0;
        for (auto &fp : a.fingers) {
            fp.text = r.Blob();
            fp.max = r.U8();
            fp.left = r.U8();
            fp.fingers.resize(r.Count());
            // An over-long list is already allocated at this point, but no longer than kMaxCount,
            // and the lowered ok turns the reads below into zeros.
            r.ok = r.ok && fp.fingers.size() <= kMaxFingers && fp.left <= fp.max &&
                   (fp.text.empty() || fp.text.size() == 17);
            for (auto &x : fp.fingers) {
                x.index = r.U8();
                x.alias = r.Blob();
                r.ok = r.ok && x.index < kMaxFingers && x.alias.size() == 16;
            }
        }
        a.files.resize(r.Count());
        for (auto &f : a.files) {
            f.name = r.Text();
            f.readRight = r.U32();
            f.writeRight = r.U32();
            f.content = r.Blob();
            f.size = static_cast<uint32_t>(f.content.size());
        }
        a.containers.resize(r.Count());
        for (auto &c : a.containers) {
            c.id = r.U16();
            c.name = r.Text();
            for (auto &h : c.half) {
                uint8_t kind = r.U8();
                // This test has to precede the uses of h.kind. For a kind of 3 ok is already
                // false, so the && below never passes the bad value to Type2PublicOf.
                r.ok = r.ok && kind <= 2;
                h.kind = static_cast<Type2KeyKind>(kind);
                h.key = r.Blob();
                h.pub = r.Blob();
                h.cert = r.Blob();
                // A key pair must match the public key kept with it.
                Bytes derived;
                // Three cases: no kind means neither key may be present; a private key must yield
                // exactly the stored public key; a public key alone is judged by length, 64 bytes
                // for SM2 and more than 4 otherwise.
                if (h.kind == Type2KeyKind::None)
                    r.ok = r.ok && h.key.empty() && h.pub.empty();
                else if (!h.key.empty())
                    r.ok = r.ok && Type2PublicOf(h.kind, h.key, derived) && derived == h.pub;
                else
                    r.ok = r.ok && (h.kind == Type2KeyKind::Sm2 ? h.pub.size() == 64 : h.pub.size() > 4);
            }
            for (auto &s : c.stores) {
                s.present = r.U8() != 0;
                s.size = r.U32();
                for (uint32_t &right : s.rights)
                    right = r.U32();
                s.content = r.Blob();
                // The size is bounded before the resize below uses it, which is also why that
                // resize asks for ok. A present store of size 100 saved with 40 bytes of content
                // gets 60 zero bytes added; an absent one keeps its content as read.
                r.ok = r.ok && s.size <= kTotalSpace && s.content.size() <= s.size;
                if (r.ok && s.present)
                    s.content.resize(s.size, 0);
            }
        }
    }
    // Bytes left over after the last field refuse the file too, so a state with anything appended
    // does not load.
    if (!r.ok || !r.r.AtEnd() || fresh.deviceKey.size() != 16 || fresh.deviceKeyLeft > fresh.deviceKeyMax)
        return false;
    // Volatile state starts cleared, as after power-on.
    settings = fresh.settings;
    // Copied member by member, so a new lasting field needs a line here besides those in SaveState
    // and in the parsing above. If it is forgotten here, the value is read and then dropped with
    // the temporary card.
    deviceKey = fresh.deviceKey;
    deviceAlg = fresh.deviceAlg;
    deviceKeyMax = fresh.deviceKeyMax;
    deviceKeyLeft = fresh.deviceKeyLeft;
    devicePin = fresh.devicePin;
    label = fresh.label;
    serial = fresh.serial;
    extension = fresh.extension;
    nextApp = fresh.nextApp;
    unblockKey = fresh.unblockKey;
    serverKey = fresh.serverKey;
    serverKeyVersion = fresh.serverKeyVersion;
    apps = std::move(fresh.apps);
    PowerLoss();
    return true;
}

} // namespace vt
