// The type-2 card: key pairs imported in envelopes. The symmetric key is
// encrypted to one of the container's key pairs (SM2, or RSA with PKCS#1
// v1.5); the private key is enciphered under it (ECB, or CBC from a zero IV).
// SM2 sends the 32-byte private value with its public key, which must match;
// RSA sends a DER RSAPrivateKey (what follows the element is padding), which
// must be a working key pair of the announced size. A 4096-bit RSA envelope
// comes in three commands.
#include "model/type2_card.h"

#include "model/card_crypto.h"

namespace vt {

namespace {

// u32 bits (256), X, Y, HASH, u32 length, cipher: C1 || C3 || C2 in the card's order.
bool ReadCipher(FieldReader &r, Bytes &cipher)
{
    uint32_t bits = 0, length = 0;
    Bytes c1c3, c2;
    if (!r.U32(bits) || bits != 256 || !r.Take(96, c1c3) || !r.U32(length) || length == 0 || length > 256 ||
        !r.Take(length, c2))
        return false;
    cipher = c1c3;
    PutBytes(cipher, c2);
    return true;
}

bool ReadPublic(FieldReader &r, Bytes &xy)
{
    uint32_t bits = 0;
    return r.U32(bits) && bits == 256 && r.Take(64, xy);
}

bool ReadPrivate(FieldReader &r, Bytes &encrypted)
{
    uint32_t length = 0;
    return r.U32(length) && length == 32 && r.Take(32, encrypted);
}

// The session key's cipher of an envelope; envelopes take no MAC mode.
uint16_t EnvelopeCipher(uint32_t alg, Type2Cipher &sym, uint32_t &mode)
{
    if (uint16_t sw = Type2CipherOf(alg, sym, mode))
        return sw;
    return mode == 0x10 ? 0x6A81 : 0;
}

// The envelope's private part decrypted under the session key (a single-DES key is doubled).
bool OpenPrivatePart(const Type2Cipher &sym, uint32_t mode, Bytes key, const Bytes &encrypted, Bytes &out)
{
    if (sym.singleDes)
        PutBytes(key, Bytes(key));
    bool cbc = mode == 0x02;
    return BlockCipher(sym.name + (cbc ? "-CBC" : "-ECB"), key, cbc ? Bytes(sym.block, 0) : Bytes(),
                       encrypted, false, out);
}

} // namespace

CardReply Type2Card::OpenSm2Envelope(Type2Container &cnt, int target, int wrapping, uint32_t alg,
                                     const Bytes &cipher, const Bytes &publicXY, const Bytes &encrypted)
{
    Type2Cipher sym;
    uint32_t mode = 0;
    if (uint16_t sw = EnvelopeCipher(alg, sym, mode))
        return Sw(sw);
    const Type2KeyHalf &wrap = cnt.half[wrapping];
    if (wrap.kind != Type2KeyKind::Sm2 || !wrap.HasPrivate())
        return Sw(0x6A88);
    Bytes key, d, pair;
    if (!Sm2Decrypt(wrap.key, cipher, key) || key.size() != sym.keyLength)
        return Sw(0x6A80);
    if (!OpenPrivatePart(sym, mode, key, encrypted, d) || !Sm2FromPrivate(d, pair) ||
        !SameBytes(Sm2Public(pair), publicXY))
        return Sw(0x6A80);
    Type2KeyHalf &h = cnt.half[target];
    h.kind = Type2KeyKind::Sm2;
    h.key = pair;
    h.pub = Sm2Public(pair);
    return {};
}

CardReply Type2Card::ImportSm2Envelope(const Type2Apdu &c)
{
    FieldReader r(c.data);
    Type2App *app;
    Type2Container *cnt;
    uint32_t version = 0, alg = 0, bits = 0;
    Bytes cipher, xy, encrypted;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    bool ok = r.U32(version) && r.U32(alg);
    if (settings.versionA >= 2)
        ok = ok && ReadCipher(r, cipher) && ReadPublic(r, xy) && ReadPrivate(r, encrypted);
    else
        ok = ok && r.U32(bits) && bits == 256 && ReadPrivate(r, encrypted) && r.Take(64, xy) &&
             ReadCipher(r, cipher);
    if (!ok || !r.AtEnd())
        return Sw(0x6700);
    return OpenSm2Envelope(*cnt, 0, 1, alg, cipher, xy, encrypted);
}

// Flag 0x02 puts the key into the signing half (key type 2), else the
// exchange half; flag 0x04 makes the signing half unwrap, else the exchange half.
CardReply Type2Card::ImportTlvEnvelope(const Type2Apdu &c)
{
    FieldReader r(c.value);
    Type2App *app;
    Type2Container *cnt;
    uint8_t zero = 0, part = 0, flags = 0, form = 0;
    uint32_t rest = 0, alg = 0;
    Bytes cipher, xy, encrypted;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    if (!r.U8(zero) || !r.U8(part) || !r.U8(flags) || !r.U8(form) || !r.U32(rest) || rest != r.Left())
        return Sw(0x6700);
    if (form == 0x02)
        return ImportRsaParts(*app, *cnt, part, flags, r);
    if (form != 0x82 || part != 0)
        return Sw(0x6A80);
    if (!r.U32(alg) || !ReadCipher(r, cipher) || !ReadPublic(r, xy) || !ReadPrivate(r, encrypted) ||
        !r.AtEnd())
        return Sw(0x6700);
    return OpenSm2Envelope(*cnt, (flags & 0x02) ? 1 : 0, (flags & 0x04) ? 1 : 0, alg, cipher, xy, encrypted);
}

CardReply Type2Card::OpenRsaEnvelope(Type2Container &cnt, int target, int wrapping, uint32_t alg,
                                     const Bytes &wrapped, uint32_t bits, const Bytes &encrypted)
{
    Type2Cipher sym;
    uint32_t mode = 0;
    if (uint16_t sw = EnvelopeCipher(alg, sym, mode))
        return Sw(sw);
    if (bits != 1024 && bits != 2048 && bits != 4096)
        return Sw(0x6A80);
    const Type2KeyHalf &wrap = cnt.half[wrapping];
    if (wrap.kind != Type2KeyKind::Rsa || !wrap.HasPrivate())
        return Sw(0x6A88);
    Bytes key, blob;
    if (!RsaPkcs1Decrypt(wrap.key, wrapped, key) || key.size() != sym.keyLength)
        return Sw(0x6A80);
    if (!OpenPrivatePart(sym, mode, key, encrypted, blob))
        return Sw(0x6A80);
    // Whatever follows the DER element is the padding of its last block.
    Type2KeyHalf fresh;
    fresh.kind = Type2KeyKind::Rsa;
    if (!RsaFromDer(blob, fresh.key) || !Type2PublicOf(Type2KeyKind::Rsa, fresh.key, fresh.pub) ||
        fresh.pub.size() != bits / 8 + 4)
        return Sw(0x6A80);
    fresh.cert = std::move(cnt.half[target].cert);
    cnt.half[target] = std::move(fresh);
    return {};
}

CardReply Type2Card::ImportRsaEnvelope(const Type2Apdu &c)
{
    FieldReader r(c.data);
    Type2App *app;
    Type2Container *cnt;
    uint32_t alg = 0, wrappedLength = 0, bits = 0, encryptedLength = 0;
    Bytes wrapped, encrypted;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    if (!r.U32(alg) || !r.U32(wrappedLength) || !r.Take(wrappedLength, wrapped) || !r.U32(bits) ||
        !r.U32(encryptedLength) || !r.Take(encryptedLength, encrypted) || !r.AtEnd())
        return Sw(0x6700);
    return OpenRsaEnvelope(*cnt, 0, 1, alg, wrapped, bits, encrypted);
}

CardReply Type2Card::ImportRsaParts(Type2App &app, Type2Container &cnt, uint8_t part, uint8_t flags,
                                    FieldReader &r)
{
    int target = (flags & 0x02) ? 1 : 0, wrapping = (flags & 0x04) ? 1 : 0;
    uint32_t alg = 0, length = 0, bits = 0;
    Bytes wrapped, encrypted;
    if (part == 0) {
        rsaParts = RsaAssembly();
        if (!r.U32(alg) || !r.U32(length) || !r.Take(length, wrapped) || !r.U32(bits) || !r.U32(length) ||
            !r.Take(length, encrypted) || !r.AtEnd())
            return Sw(0x6700);
        return OpenRsaEnvelope(cnt, target, wrapping, alg, wrapped, bits, encrypted);
    }
    bool sameKey = rsaParts.app == app.id && rsaParts.cnt == cnt.id && rsaParts.flags == flags;
    if (part > 3 || (part != 1 && (rsaParts.nextPart != part || !sameKey))) {
        rsaParts = RsaAssembly();
        return Sw(0x6A86);
    }
    if (part == 1) {
        rsaParts = RsaAssembly();
        if (!r.U32(alg) || !r.U32(length) || !r.Take(length, wrapped) || !r.AtEnd())
            return Sw(0x6700);
        rsaParts = {2, app.id, cnt.id, flags, alg, wrapped, {}};
        return {};
    }
    if (part == 2) {
        if (!r.U32(bits) || bits != 4096 || !r.U32(length) || length != 1280 || !r.Take(length, encrypted) ||
            !r.AtEnd()) {
            rsaParts = RsaAssembly();
            return Sw(0x6700);
        }
        rsaParts.encrypted = encrypted;
        rsaParts.nextPart = 3;
        return {};
    }
    RsaAssembly whole = std::move(rsaParts);
    rsaParts = RsaAssembly();
    PutBytes(whole.encrypted, r.Rest());
    return OpenRsaEnvelope(cnt, target, wrapping, whole.alg, whole.wrapped, 4096, whole.encrypted);
}

} // namespace vt
