// The type-2 card: containers, certificates, key-object stores, key pairs
// and the private-key operations.
#include "model/type2_card.h"

#include "model/card_crypto.h"

#include <algorithm>

namespace vt {

namespace {

// The store `kind` (1 to 6) of cnt when present and app holds its right number `right`; else the status.
uint16_t UsableStore(const Type2App &app, Type2Container &cnt, uint8_t kind, int right, Type2KeyStore *&store)
{
    // Kinds count from 1 and slots from 0, so this range check also guards the index below.
    // Callers pass right 0 to read and 1 to write or delete.
    if (kind < 1 || kind > 6)
        return 0x6A86;
    store = &cnt.stores[kind - 1];
    if (!store->present)
        return 0x6A93;
    if (!app.RightOk(store->rights[right]))
        return 0x6982;
    return 0;
}

// Bits of a key half (0 when empty).
uint32_t KeyBits(const Type2KeyHalf &h)
{
    if (h.kind == Type2KeyKind::Sm2)
        return 256;
    // An RSA pub is the modulus plus a 4-byte exponent, so 260 bytes mean (260 - 4) * 8 = 2048
    // bits. The size test keeps the subtraction from wrapping.
    if (h.kind == Type2KeyKind::Rsa && h.pub.size() > 4)
        return static_cast<uint32_t>((h.pub.size() - 4) * 8);
    return 0;
}

// u32 bits, then X || Y or the modulus and the exponent in 4 bytes.
Bytes PublicAnswer(const Type2KeyHalf &h, bool withExponent)
{
    // Leaving out the exponent cuts the last 4 bytes of an RSA pub, so the half must already hold
    // a public key.
    Bytes answer;
    PutU32(answer, KeyBits(h));
    PutBytes(answer,
             withExponent || h.kind == Type2KeyKind::Sm2 ? h.pub : Bytes(h.pub.begin(), h.pub.end() - 4));
    return answer;
}

} // namespace

bool Type2PublicOf(Type2KeyKind kind, const Bytes &key, Bytes &pub)
{
    if (kind == Type2KeyKind::Sm2) {
        pub = Sm2Public(key);
        // A result that is not exactly X and Y in 32 bytes each counts as failure.
        return pub.size() == 64;
    }
    Bytes n, e;
    if (kind != Type2KeyKind::Rsa || !RsaPublicParts(key, n, e) || e.size() > 4)
        return false;
    pub = n;
    // The exponent is padded on the left to 4 bytes, so 01 00 01 becomes 00 01 00 01. KeyBits and
    // PublicAnswer rely on this fixed tail, which is why a longer exponent is refused above.
    pub.insert(pub.end(), 4 - e.size(), 0);
    PutBytes(pub, e);
    return true;
}

// The pointer leads into app.containers, so adding or erasing a container can invalidate it.
Type2Container *Type2Card::FindContainer(Type2App &app, uint16_t id)
{
    for (auto &c : app.containers)
        if (c.id == id)
            return &c;
    return nullptr;
}

Type2Container *Type2Card::FindContainer(Type2App &app, const std::string &name)
{
    for (auto &c : app.containers)
        if (c.name == name)
            return &c;
    return nullptr;
}

// Reads the two ids that start most container commands and leaves r at the field after them, so
// each caller goes on with its own layout. On status 0 both app and cnt are set; after any other
// status neither should be used.
uint16_t Type2Card::AppContainer(FieldReader &r, Type2App *&app, Type2Container *&cnt, bool needUser)
{
    uint16_t appId = 0, cntId = 0;
    if (!r.U16(appId) || !r.U16(cntId))
        return 0x6700;
    app = FindApp(appId);
    if (!app)
        return 0x6A88;
    cnt = FindContainer(*app, cntId);
    if (!cnt)
        return 0x6A88;
    // The login is tested after both lookups, so an unknown id gives 0x6A88 even when no user is
    // logged in.
    if (needUser && !app->userOk)
        return 0x6982;
    return 0;
}

// Shared by ExportCert and ExportPublic, which hand out certificates and public keys and so ask
// for no user login. P1 is checked just for range; each caller maps it to a half itself.
uint16_t Type2Card::ExportTarget(const Type2Apdu &c, Type2Container *&cnt)
{
    if (c.p1 > 1 || c.p2 != 0)
        return 0x6A86;
    FieldReader r(c.data);
    Type2App *app;
    if (uint16_t sw = AppContainer(r, app, cnt, false))
        return sw;
    return r.AtEnd() ? 0 : 0x6700;
}

uint16_t Type2Card::SigningKey(FieldReader &r, Type2KeyKind kind, const Type2KeyHalf *&key)
{
    Type2App *app;
    Type2Container *cnt;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return sw;
    // Half 1 is the signing pair and half 0 the exchange pair throughout. The key kind must match
    // too, so an RSA signature request on an SM2 container gets 0x6A88. The reader is left at the
    // payload, which the callers take with Rest.
    key = &cnt->half[1];
    return key->kind == kind && key->HasPrivate() ? 0 : 0x6A88;
}

// Commands whose data is app, name.
static bool AppAndName(const Bytes &data, uint16_t &app, std::string &name)
{
    // Two bytes of id and a name of 1 to 64 bytes make 3 to 66 in all. The name has no terminator;
    // it runs to the end of the data.
    if (data.size() < 3 || data.size() > 66)
        return false;
    app = static_cast<uint16_t>(data[0] << 8 | data[1]);
    name.assign(data.begin() + 2, data.end());
    return true;
}

uint16_t Type2Card::NamedContainer(const Bytes &data, Type2App *&app, Type2Container *&cnt)
{
    uint16_t id = 0;
    std::string name;
    if (!AppAndName(data, id, name))
        return 0x6700;
    // An unknown application and an unknown container give the same status, and app is never null
    // when the status is 0.
    app = FindApp(id);
    cnt = app ? FindContainer(*app, name) : nullptr;
    return cnt ? 0 : 0x6A88;
}

CardReply Type2Card::CreateContainer(const Type2Apdu &c)
{
    uint16_t id = 0;
    std::string name;
    if (!AppAndName(c.data, id, name))
        return Sw(0x6700);
    Type2App *app = FindApp(id);
    if (!app)
        return Sw(0x6A88);
    if (!app->userOk)
        return Sw(0x6982);
    if (FindContainer(*app, name))
        return Sw(0x6E02);
    // Container ids count upwards within each application, and stopping at 0xFFFF keeps them from
    // wrapping round to one in use.
    if (app->containers.size() >= settings.maxContainers || app->nextContainer == 0xFFFF)
        return Sw(0x6A84);
    Type2Container cnt;
    cnt.id = app->nextContainer++;
    cnt.name = name;
    // The list gets a copy, so cnt can still supply the id for the answer.
    app->containers.push_back(cnt);
    Bytes answer;
    PutU16(answer, cnt.id);
    return CardReply{answer};
}

CardReply Type2Card::OpenContainer(const Type2Apdu &c)
{
    Type2App *app;
    Type2Container *cnt;
    if (uint16_t sw = NamedContainer(c.data, app, cnt))
        return Sw(sw);
    Bytes answer;
    PutU16(answer, cnt->id);
    return CardReply{answer};
}

CardReply Type2Card::EnumContainers(const Type2Apdu &c)
{
    if (c.data.size() != 2)
        return Sw(0x6700);
    Type2App *app = FindApp(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
    if (!app)
        return Sw(0x6A88);
    if (app->containers.empty())
        return Sw(0x6A94);
    Bytes out;
    for (const auto &cnt : app->containers) {
        out.insert(out.end(), cnt.name.begin(), cnt.name.end());
        out.push_back(0);
    }
    out.push_back(0);
    return CardReply{out};
}

CardReply Type2Card::DeleteContainer(const Type2Apdu &c)
{
    Type2App *app;
    Type2Container *cnt;
    if (uint16_t sw = NamedContainer(c.data, app, cnt))
        return Sw(sw);
    if (!app->userOk)
        return Sw(0x6982);
    // Both ids are copied before erase, since cnt then no longer refers to this container and the
    // session key cleanup needs them.
    uint16_t appId = app->id, cntId = cnt->id;
    // FindContainer returned a pointer into this vector, so its distance from data() is the
    // position to erase.
    app->containers.erase(app->containers.begin() + (cnt - app->containers.data()));
    sessionKeys.erase(
        std::remove_if(sessionKeys.begin(), sessionKeys.end(),
                       [&](const Type2SessionKey &k) { return k.app == appId && k.cnt == cntId; }),
        sessionKeys.end());
    return {};
}

CardReply Type2Card::ContainerInfo(const Type2Apdu &c)
{
    Type2App *app;
    Type2Container *cnt;
    if (uint16_t sw = NamedContainer(c.data, app, cnt))
        return Sw(sw);
    // One byte has to describe two halves: the signing half decides if it holds a key, otherwise
    // the exchange half does, and with both empty it is None.
    Type2KeyKind kind = cnt->half[1].kind != Type2KeyKind::None ? cnt->half[1].kind : cnt->half[0].kind;
    Bytes answer{static_cast<uint8_t>(kind)};
    // Lengths and certificate flags both list the signing half before the exchange half, the
    // reverse of their index order.
    PutU32(answer, KeyBits(cnt->half[1]));
    PutU32(answer, KeyBits(cnt->half[0]));
    answer.push_back(cnt->half[1].cert.empty() ? 0 : 1);
    answer.push_back(cnt->half[0].cert.empty() ? 0 : 1);
    PutU32(answer, 0);
    PutU32(answer, 0);
    return CardReply{answer};
}

CardReply Type2Card::ImportCert(const Type2Apdu &c)
{
    FieldReader r(c.data);
    Type2App *app;
    Type2Container *cnt;
    uint8_t type = 0;
    uint32_t length = 0;
    Bytes cert;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    if (!r.U8(type) || !r.U32(length) || length == 0 || !r.Take(length, cert) || !r.AtEnd())
        return Sw(0x6700);
    if (type > 1)
        return Sw(0x6A80);
    // The certificate is stored as plain bytes without being parsed or compared with the key. It
    // replaces an earlier one and leaves the key pair alone, so it may arrive before the key.
    cnt->half[type == 1 ? 1 : 0].cert = cert;
    return {};
}

CardReply Type2Card::ExportCert(const Type2Apdu &c)
{
    Type2Container *cnt;
    if (uint16_t sw = ExportTarget(c, cnt))
        return Sw(sw);
    const Bytes &cert = cnt->half[c.p1 == 1 ? 1 : 0].cert;
    if (cert.empty())
        return Sw(0x6A88);
    Bytes answer;
    PutU32(answer, static_cast<uint32_t>(cert.size()));
    PutBytes(answer, cert);
    return CardReply{answer};
}

CardReply Type2Card::StoreLengths(const Type2Apdu &c)
{
    FieldReader r(c.value);
    Type2App *app;
    Type2Container *cnt;
    if (uint16_t sw = AppContainer(r, app, cnt, false))
        return Sw(sw);
    if (!r.AtEnd())
        return Sw(0x6700);
    Bytes answer;
    // A zero word comes first, then one word per store in kind order. An absent store reports 0,
    // just like a store created with size 0.
    PutU32(answer, 0);
    for (const auto &s : cnt->stores)
        PutU32(answer, s.present ? s.size : 0);
    return CardReply{answer};
}

CardReply Type2Card::CreateStore(const Type2Apdu &c)
{
    FieldReader r(c.value);
    Type2App *app;
    Type2Container *cnt;
    uint8_t kind = 0;
    Type2KeyStore s;
    if (uint16_t sw = AppContainer(r, app, cnt, false))
        return Sw(sw);
    if (!r.U8(kind) || !r.U32(s.size) || !r.U32(s.rights[0]) || !r.U32(s.rights[1]) || !r.U32(s.rights[2]) ||
        !r.AtEnd())
        return Sw(0x6700);
    if (kind < 1 || kind > 6)
        return Sw(0x6A86);
    // A store whose write right is 0xFF can be created without a user login; any other value needs
    // one.
    if (s.rights[1] != 0xFF && !app->userOk)
        return Sw(0x6982);
    Type2KeyStore &slot = cnt->stores[kind - 1];
    // A store that is being replaced has its size taken off the used space, so a 100-byte store
    // can be created again at 100 bytes even on a full card.
    size_t freeSpace = kTotalSpace - std::min(kTotalSpace, UsedSpace() - (slot.present ? slot.size : 0));
    if (s.size > freeSpace)
        return Sw(0x6A84);
    s.present = true;
    s.content.assign(s.size, 0);
    // The slot is overwritten once everything has passed, so a refused request leaves an existing
    // store and its content as they were.
    slot = s;
    return {};
}

CardReply Type2Card::ReadStore(const Type2Apdu &c)
{
    FieldReader r(c.value);
    Type2App *app;
    Type2Container *cnt;
    uint8_t kind = 0;
    uint32_t length = 0;
    if (uint16_t sw = AppContainer(r, app, cnt, false))
        return Sw(sw);
    if (!r.U8(kind) || !r.U32(length) || !r.AtEnd())
        return Sw(0x6700);
    Type2KeyStore *store = nullptr;
    if (uint16_t sw = UsableStore(*app, *cnt, kind, 0, store))
        return Sw(sw);
    const Type2KeyStore &s = *store;
    // Length 0 or above the size reads the whole store; the answer starts with the store's size.
    size_t n = length == 0 || length > s.content.size() ? s.content.size() : length;
    Bytes answer;
    // The full size is sent even when fewer bytes follow, so the host can ask for a short piece
    // and still learn how much there is.
    PutU32(answer, s.size);
    answer.insert(answer.end(), s.content.begin(), s.content.begin() + static_cast<long>(n));
    return CardReply{answer};
}

CardReply Type2Card::WriteStore(const Type2Apdu &c)
{
    FieldReader r(c.value);
    Type2App *app;
    Type2Container *cnt;
    uint8_t kind = 0;
    uint32_t length = 0;
    Bytes data;
    if (uint16_t sw = AppContainer(r, app, cnt, false))
        return Sw(sw);
    if (!r.U8(kind) || !r.U32(length) || !r.Take(length, data) || !r.AtEnd())
        return Sw(0x6700);
    Type2KeyStore *store = nullptr;
    if (uint16_t sw = UsableStore(*app, *cnt, kind, 1, store))
        return Sw(sw);
    Type2KeyStore &s = *store;
    // The size is fixed by CreateStore. Shorter data is accepted, longer data is refused and never
    // enlarges the store.
    if (data.size() > s.size)
        return Sw(0x6700);
    // A write replaces the whole content from the start, so old bytes behind shorter data do not
    // survive. Restoring the full size matters to ReadStore, which takes its limit from
    // content.size().
    s.content = data;
    s.content.resize(s.size, 0); // the rest of the store is zeroed
    return {};
}

CardReply Type2Card::DeleteStore(const Type2Apdu &c)
{
    FieldReader r(c.value);
    Type2App *app;
    Type2Container *cnt;
    uint8_t kind = 0, unused = 0;
    if (uint16_t sw = AppContainer(r, app, cnt, false))
        return Sw(sw);
    // The second byte must be there but its value is not looked at.
    if (!r.U8(kind) || !r.U8(unused) || !r.AtEnd())
        return Sw(0x6700);
    Type2KeyStore *store = nullptr;
    // Deleting asks for the same right as writing.
    if (uint16_t sw = UsableStore(*app, *cnt, kind, 1, store))
        return Sw(sw);
    *store = Type2KeyStore();
    return {};
}

// Common end of GenerateTlv and GenerateSigning, which check the login and choose the half. The
// new pair is built in fresh, so a bad length or a failed generation leaves the old pair usable.
CardReply Type2Card::Generate(Type2App *, Type2Container *cnt, int half, bool rsa, unsigned bits)
{
    Type2KeyHalf fresh;
    if (rsa) {
        if (bits != 1024 && bits != 2048 && bits != 4096)
            return Sw(0x6A80);
        fresh.kind = Type2KeyKind::Rsa;
        // The pool setting changes just where the RSA key comes from; its public part is derived
        // the same way below.
        if (!(settings.rsaPool ? RsaPoolKey(bits, fresh.key) : RsaGenerate(bits, fresh.key)))
            return Sw(0x6F00);
    } else {
        if (bits != 256)
            return Sw(0x6A80);
        fresh.kind = Type2KeyKind::Sm2;
        if (!Sm2Generate(fresh.key))
            return Sw(0x6F00);
    }
    if (!Type2PublicOf(fresh.kind, fresh.key, fresh.pub))
        return Sw(0x6F00);
    // The half is replaced as a whole, so its certificate must be moved across first or it would
    // be lost with the old key.
    fresh.cert = std::move(cnt->half[half].cert);
    cnt->half[half] = std::move(fresh);
    Bytes pub = PublicAnswer(cnt->half[half], false);
    // PublicAnswer starts with a 4-byte bit count, which is cut off here: the reply is the bare
    // modulus or X and Y.
    return CardReply{Bytes(pub.begin() + 4, pub.end())};
}

CardReply Type2Card::GenerateTlv(const Type2Apdu &c)
{
    FieldReader r(c.value);
    Type2App *app;
    Type2Container *cnt;
    uint16_t zero = 0, code = 0;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    if (!r.U16(zero) || !r.U16(code) || !r.AtEnd())
        return Sw(0x6700);
    // The high byte gives the size and the low byte the half: 0x0201 makes a 2048-bit RSA pair in
    // the signing half, 0x8102 an SM2 pair in the exchange half.
    uint8_t size = static_cast<uint8_t>(code >> 8), type = static_cast<uint8_t>(code);
    if ((type != 1 && type != 2) || (size != 0x01 && size != 0x02 && size != 0x04 && size != 0x81))
        return Sw(0x6A86);
    int half = type == 2 ? 0 : 1;
    if (size == 0x81)
        return Generate(app, cnt, half, false, 256);
    // The size byte counts units of 1024 bits, so the accepted 1, 2 and 4 give 1024, 2048 and
    // 4096, just the lengths Generate takes.
    return Generate(app, cnt, half, true, 1024u * size);
}

// App, container and the bits (u16 for RSA, u32 for ECC); the key pair lands in the signing half.
CardReply Type2Card::GenerateSigning(const Type2Apdu &c, bool rsa)
{
    FieldReader r(c.data);
    Type2App *app;
    Type2Container *cnt;
    uint16_t rsaBits = 0;
    uint32_t bits = 0;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    // One of the two fields is read, depending on rsa, so a length field of the wrong width fails
    // here or at AtEnd. Whether the length is supported is left to Generate, which answers 0x6A80.
    if (!(rsa ? r.U16(rsaBits) : r.U32(bits)) || !r.AtEnd())
        return Sw(0x6700);
    return Generate(app, cnt, 1, rsa, rsa ? rsaBits : bits);
}

CardReply Type2Card::DeleteKeyPair(const Type2Apdu &c)
{
    FieldReader r(c.value);
    Type2App *app;
    Type2Container *cnt;
    Bytes zeros;
    uint8_t type = 0;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    if (!r.Take(3, zeros) || !r.U8(type) || !r.AtEnd())
        return Sw(0x6700);
    // Type 1 means the signing half and every other value the exchange half.
    Type2KeyHalf &h = cnt->half[type == 1 ? 1 : 0];
    if (c.tag == 0xEC) {
        // EC deletes the half's certificate, EB its key.
        if (h.cert.empty())
            return Sw(0x6A88);
        h.cert.clear();
        return {};
    }
    if (h.kind == Type2KeyKind::None)
        return Sw(0x6A88);
    // The fields are cleared one by one because resetting the whole half would take the
    // certificate with it.
    h.kind = Type2KeyKind::None;
    h.key.clear();
    h.pub.clear();
    return {};
}

CardReply Type2Card::ExportPublic(const Type2Apdu &c)
{
    Type2Container *cnt;
    if (uint16_t sw = ExportTarget(c, cnt))
        return Sw(sw);
    // P1 = 1 means the exchange half here, whereas in ExportCert it means the signing half.
    const Type2KeyHalf &h = cnt->half[c.p1 == 1 ? 0 : 1];
    if (h.kind == Type2KeyKind::None)
        return Sw(0x6A88);
    // Unlike the reply of Generate, this one keeps the bit count and, for RSA, the 4-byte
    // exponent.
    Bytes answer = PublicAnswer(h, true);
    return answer.empty() ? Sw(0x6F00) : CardReply{answer};
}

CardReply Type2Card::RsaSign(const Type2Apdu &c)
{
    // P2 is checked for range but does not alter the operation below.
    if (c.p1 != 2 || c.p2 < 1 || c.p2 > 5)
        return Sw(0x6A86);
    FieldReader r(c.data);
    const Type2KeyHalf *key;
    if (uint16_t sw = SigningKey(r, Type2KeyKind::Rsa, key))
        return Sw(sw);
    const Type2KeyHalf &h = *key;
    Bytes block = r.Rest(), out;
    // The raw private operation adds no padding, so the host must send a block as long as the
    // modulus: 256 bytes for a 2048-bit key.
    if (block.size() * 8 != KeyBits(h))
        return Sw(0x6700);
    if (!RsaRawPrivate(h.key, block, out))
        return Sw(0x6A80);
    return CardReply{out};
}

CardReply Type2Card::Sm2Sign(const Type2Apdu &c)
{
    if (c.p1 != 2 || c.p2 != 0)
        return Sw(0x6A86);
    FieldReader r(c.data);
    const Type2KeyHalf *key;
    if (uint16_t sw = SigningKey(r, Type2KeyKind::Sm2, key))
        return Sw(sw);
    const Type2KeyHalf &h = *key;
    Bytes digest = r.Rest(), rs;
    // The input is a finished 32-byte digest; nothing is hashed on this path.
    if (digest.size() != 32)
        return Sw(0x6700);
    if (!Sm2SignDigest(h.key, digest, rs))
        return Sw(0x6F00);
    Bytes answer;
    PutU32(answer, 256);
    PutBytes(answer, rs);
    return CardReply{answer};
}

CardReply Type2Card::PrivateOperation(const Type2Apdu &c)
{
    FieldReader r(c.value);
    Type2App *app;
    Type2Container *cnt;
    uint8_t zero = 0, type = 0;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    if (!r.U8(zero) || !r.U8(type))
        return Sw(0x6700);
    // Type 1 uses the signing half, any other value the exchange half. The key's kind, not the
    // request, then decides between RSA and SM2.
    const Type2KeyHalf &h = cnt->half[type == 1 ? 1 : 0];
    if (!h.HasPrivate())
        return Sw(0x6A88);
    // The remaining bytes are kept in rest as well as read through body, so the SM2 branch can
    // look ahead at a length without using up fields.
    Bytes rest = r.Rest(), answer;
    FieldReader body(rest);
    uint32_t first = 0;
    // For RSA this word is the length of the block; for SM2 it is either the bit count of a
    // decryption or the length of the first signature value.
    if (!body.U32(first))
        return Sw(0x6700);
    if (h.kind == Type2KeyKind::Rsa) {
        Bytes block, out;
        if (!body.Take(first, block) || !body.AtEnd() || block.size() * 8 != KeyBits(h))
            return Sw(0x6700);
        if (!RsaRawPrivate(h.key, block, out))
            return Sw(0x6A80);
        PutU32(answer, static_cast<uint32_t>(out.size()));
        PutBytes(answer, out);
        return CardReply{answer};
    }
    // SM2: a decryption starts with the key's 256 bits and carries X, Y,
    // HASH, u32 length and the cipher; a signature carries two values, the
    // second being the digest.
    bool decryption = false;
    // The cipher length sits at bytes 100 to 103, behind 4 bytes of bits and 96 of X, Y and HASH.
    // A 120-byte body with length 16 is a decryption, as 120 - 104 = 16; with any other length it
    // is read as a signature. The size test must come first, since it keeps the indexing and the
    // subtraction in range.
    if (first == 256 && rest.size() >= 4 + 96 + 4) {
        size_t clen = static_cast<size_t>(rest[100]) << 24 | static_cast<size_t>(rest[101]) << 16 |
                      static_cast<size_t>(rest[102]) << 8 | rest[103];
        decryption = clen == rest.size() - 104;
    }
    if (decryption) {
        Bytes c1c3, c2, plain;
        uint32_t length = 0;
        if (!body.Take(96, c1c3) || !body.U32(length) || length == 0 || !body.Take(length, c2) ||
            !body.AtEnd())
            return Sw(0x6700);
        // Sm2Decrypt takes X, Y, HASH and the cipher as one run of bytes, so the length word
        // between them is left out.
        PutBytes(c1c3, c2);
        if (!Sm2Decrypt(h.key, c1c3, plain))
            return Sw(0x6A80);
        PutU32(answer, static_cast<uint32_t>(plain.size()));
        PutBytes(answer, plain);
        return CardReply{answer};
    }
    Bytes one, digest, rs;
    uint32_t length = 0;
    // The first value is read just to get past it; the signature uses the digest alone.
    if (!body.Take(first, one) || !body.U32(length) || !body.Take(length, digest) || !body.AtEnd() ||
        digest.size() != 32)
        return Sw(0x6700);
    if (!Sm2SignDigest(h.key, digest, rs))
        return Sw(0x6F00);
    // The leading word is 32 here, while Sm2Sign puts 256 in front of its signature.
    PutU32(answer, 32);
    PutBytes(answer, rs);
    return CardReply{answer};
}

} // namespace vt

namespace vt {

// Imports a key pair, or just its public part, into the exchange half. The new half is built in
// fresh and checked completely, so a refused import leaves the old key in place.
CardReply Type2Card::WriteKeyPair(const Type2Apdu &c)
{
    FieldReader r(c.value);
    Type2App *app;
    Type2Container *cnt;
    uint32_t form = 0, length = 0, bits = 0;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    // The length covers everything after itself, including the bits word, so Left must be compared
    // before bits is read. A 2048-bit RSA public key has length 4 + 256 + 4 = 264.
    if (!r.U32(form) || !r.U32(length) || length != r.Left() || !r.U32(bits))
        return Sw(0x6700);
    Type2KeyHalf fresh;
    // Forms 0 and 1 are RSA, 0x80 and 0x81 SM2; in each pair the second value brings the private
    // key.
    bool rsa = form == 0 || form == 1, priv = form == 1 || form == 0x81;
    if (!rsa && form != 0x80 && form != 0x81)
        return Sw(0x6A80);
    if (rsa ? bits != 1024 && bits != 2048 && bits != 4096 : bits != 256)
        return Sw(0x6A80);
    size_t n = bits / 8;
    if (rsa) {
        Bytes modulus, e, d;
        std::vector<Bytes> crt(5);
        // The private form goes on with d and five parts of half the modulus length. At 2048 bits
        // that is 256 + 4 + 256 + 5 * 128 = 1156 bytes. After the first failed read, ok stops the
        // later ones.
        bool ok = r.Take(n, modulus) && r.Take(4, e);
        if (priv) {
            ok = ok && r.Take(n, d);
            for (auto &part : crt)
                ok = ok && r.Take(n / 2, part);
        }
        if (!ok || !r.AtEnd())
            return Sw(0x6700);
        fresh.kind = Type2KeyKind::Rsa;
        fresh.pub = modulus;
        PutBytes(fresh.pub, e);
        Bytes derived;
        // The public part is derived again from the assembled key and compared with the bytes
        // sent, so a private key that belongs to another modulus or exponent is refused. A public
        // form skips all this and leaves fresh.key empty.
        if (priv && (!RsaFromParts(modulus, e, d, crt, fresh.key) ||
                     !Type2PublicOf(Type2KeyKind::Rsa, fresh.key, derived) || derived != fresh.pub))
            return Sw(0x6A80);
    } else {
        Bytes value;
        if (!r.Take(priv ? 32 : 64, value) || !r.AtEnd())
            return Sw(0x6700);
        fresh.kind = Type2KeyKind::Sm2;
        if (priv && !Sm2FromPrivate(value, fresh.key))
            return Sw(0x6A80);
        // With a private value the point is computed and not sent, so the two cannot disagree.
        fresh.pub = priv ? Sm2Public(fresh.key) : value;
    }
    // As in Generate, the certificate is moved over before the half is replaced, so it outlives
    // the change of key.
    fresh.cert = std::move(cnt->half[0].cert);
    cnt->half[0] = std::move(fresh);
    return {};
}

} // namespace vt
