// The type-2 card: session keys, their wrapping and the symmetric
// operations run on them.
#include "model/type2_card.h"

#include "model/card_crypto.h"

#include <algorithm>

namespace vt {

namespace {

// Keeps a table of session keys and runs block ciphers with them. A key arrives in plain, arrives
// wrapped for a private half of a container, or is drawn at random and returned encrypted to a
// public key from the command; each way ends in NewSessionKey, which checks it and gives the id.
// Later commands name a key by application, container and id together. SymInit must set operation,
// mode and IV before SymStep will run, and SymStep keeps the chaining block in the key's entry
// until the final call ends the operation.
constexpr uint16_t kDeviceApp = 0xFFFF;

// The key as the OpenSSL cipher wants it (single DES runs as K || K).
Bytes CipherKey(const Type2Cipher &cipher, const Bytes &key)
{
    // DES-EDE with K || K encrypts, decrypts and encrypts with the same K, which equals one DES
    // pass. The stored key stays 8 bytes long.
    if (!cipher.singleDes)
        return key;
    Bytes k = key;
    PutBytes(k, key);
    return k;
}

std::string CipherName(const Type2Cipher &cipher, bool cbc) { return cipher.name + (cbc ? "-CBC" : "-ECB"); }

} // namespace

// Splits the algorithm word: the low byte is the mode, the rest picks the table row. 80000402
// gives mode 02 and DES-EDE3 with a 24-byte key and 8-byte blocks. Returns 0 or a status word;
// cipher is set only with 0, mode in either case.
uint16_t Type2CipherOf(uint32_t alg, Type2Cipher &cipher, uint32_t &mode)
{
    struct Base {
        uint32_t word;
        const char *name;
        size_t keyLength, block;
        bool singleDes;
    };
    static const Base bases[] = {
        {0x80000100, "DES-EDE", 8, 8, true},    {0x80000200, "DES-EDE", 16, 8, false},
        {0x80000400, "DES-EDE3", 24, 8, false}, {0x80000800, "AES-128", 16, 16, false},
        {0x80001000, "AES-192", 24, 16, false}, {0x80002000, "AES-256", 32, 16, false},
        {0x00000400, "SM4", 16, 16, false},
    };
    mode = alg & 0xFF;
    uint32_t base = alg & ~0xFFu;
    for (const auto &b : bases) {
        if (b.word != base)
            continue;
        // 01 is ECB. 02 and 10 both run as CBC in SymStep, and SymInit admits 10 for the MAC
        // operation alone.
        if (mode != 0x01 && mode != 0x02 && mode != 0x10)
            return 0x6A81;
        cipher = {b.name, b.keyLength, b.block, b.singleDes};
        return 0;
    }
    return 0x6A81; // SM1, SSF33 and anything unknown
}

// All three ids must match. The pointer goes into the vector, so it must not be kept across an
// added or removed key.
Type2SessionKey *Type2Card::FindSessionKey(uint16_t app, uint16_t cnt, uint16_t id)
{
    for (auto &k : sessionKeys)
        if (k.id == id && k.app == app && k.cnt == cnt)
            return &k;
    return nullptr;
}

uint16_t Type2Card::RandomKey(uint32_t alg, Bytes &key)
{
    Type2Cipher cipher;
    uint32_t mode = 0;
    if (uint16_t sw = Type2CipherOf(alg, cipher, mode))
        return sw;
    key = CardRandom(cipher.keyLength);
    return key.size() == cipher.keyLength ? 0 : 0x6F00;
}

// id is written only on success, where the reply is 9000 without data, so the callers append their
// own answer to it.
CardReply Type2Card::NewSessionKey(uint16_t app, uint16_t cnt, uint32_t alg, const Bytes &key, uint16_t &id)
{
    Type2Cipher cipher;
    uint32_t mode = 0;
    if (uint16_t sw = Type2CipherOf(alg, cipher, mode))
        return Sw(sw);
    if (key.size() != cipher.keyLength)
        return Sw(0x6700);
    // FFFF in both ids means a key outside any container; with only one of them FFFF the lookup is
    // still made.
    if (app != kDeviceApp || cnt != kDeviceApp) {
        Type2App *a = FindApp(app);
        if (!a || !FindContainer(*a, cnt))
            return Sw(0x6A88);
    }
    // A counter at 0 refuses as well, so the numbering does not start over and give an id twice.
    if (sessionKeys.size() >= kMaxSessionKeys || nextSessionKey == 0)
        return Sw(0x6A84);
    Type2SessionKey k;
    k.id = nextSessionKey++;
    k.app = app;
    k.cnt = cnt;
    k.alg = alg;
    k.key = key;
    sessionKeys.push_back(k);
    id = k.id;
    return {};
}

CardReply Type2Card::ImportSessionKey(const Bytes &data)
{
    FieldReader r(data);
    uint16_t app = 0, cnt = 0, length = 0, id = 0;
    uint32_t alg = 0;
    Bytes key;
    if (!r.U16(app) || !r.U16(cnt) || !r.U32(alg) || !r.U16(length) || !r.Take(length, key) || !r.AtEnd())
        return Sw(0x6700);
    CardReply reply = NewSessionKey(app, cnt, alg, key, id);
    if (reply.sw == 0x9000)
        PutU16(reply.data, id);
    return reply;
}

CardReply Type2Card::ImportWrappedSessionKey(const Type2Apdu &c)
{
    FieldReader r(c.data);
    Type2App *app;
    Type2Container *cnt;
    uint32_t alg = 0, length = 0;
    Bytes wrapped, key;
    if (uint16_t sw = AppContainer(r, app, cnt, true))
        return Sw(sw);
    if (!r.U32(alg) || !r.U32(length) || !r.Take(length, wrapped) || !r.AtEnd())
        return Sw(0x6700);
    // The command names no key type: the key type 1 half, then the key type 2 half, the first
    // that deciphers with a valid check.
    if (!cnt->half[0].HasPrivate() && !cnt->half[1].HasPrivate())
        return Sw(0x6A88);
    bool ok = false;
    for (const Type2KeyHalf &h : cnt->half) {
        if (!h.HasPrivate())
            continue;
        if (h.kind == Type2KeyKind::Rsa) {
            ok = RsaPkcs1Decrypt(h.key, wrapped, key);
        } else {
            // u32 256, X, Y, C3, u32 length, C2.
            FieldReader w(wrapped);
            uint32_t bits = 0, n = 0;
            Bytes c1c3, c2;
            // The comma appends C2 to c1c3 just before deciphering, since Sm2Decrypt takes X, Y,
            // C3 and C2 in one piece. The parts must fill wrapped exactly.
            ok = w.U32(bits) && bits == 256 && w.Take(96, c1c3) && w.U32(n) && n > 0 && w.Take(n, c2) &&
                 w.AtEnd() && (PutBytes(c1c3, c2), Sm2Decrypt(h.key, c1c3, key));
        }
        if (ok)
            break;
    }
    if (!ok)
        return Sw(0x6A80);
    uint16_t id = 0;
    CardReply reply = NewSessionKey(app->id, cnt->id, alg, key, id);
    if (reply.sw == 0x9000)
        PutU16(reply.data, id);
    return reply;
}

CardReply Type2Card::SessionKeyUnderEcc(const Type2Apdu &c)
{
    FieldReader r(c.data);
    uint16_t app = 0, cnt = 0, id = 0;
    uint32_t bits = 0, alg = 0;
    Bytes xy, key, cipher;
    if (!r.U16(app) || !r.U16(cnt) || !r.U32(bits) || bits != 256 || !r.Take(64, xy) || !r.U32(alg) ||
        !r.AtEnd())
        return Sw(0x6700);
    if (uint16_t sw = RandomKey(alg, key))
        return Sw(sw);
    // Encrypting comes before NewSessionKey, so a public key that fails leaves no entry in the
    // table.
    if (!Sm2Encrypt(xy, key, cipher))
        return Sw(0x6A80);
    CardReply reply = NewSessionKey(app, cnt, alg, key, id);
    if (reply.sw != 0x9000)
        return reply;
    PutU32(reply.data, 256);
    // cipher is X, Y, C3 and C2: 96 fixed bytes, then as many as the key has. A 16-byte key gives
    // 112 bytes, sent in the layout ImportWrappedSessionKey reads, with the new id after it.
    reply.data.insert(reply.data.end(), cipher.begin(), cipher.begin() + 96);
    PutU32(reply.data, static_cast<uint32_t>(cipher.size() - 96));
    reply.data.insert(reply.data.end(), cipher.begin() + 96, cipher.end());
    PutU16(reply.data, id);
    return reply;
}

CardReply Type2Card::SessionKeyUnderRsa(const Type2Apdu &c)
{
    FieldReader r(c.data);
    uint16_t app = 0, cnt = 0, id = 0;
    uint32_t alg = 0, bits = 0;
    Bytes n, e, key, wrapped;
    // bits is checked before it sizes the read: 2048 takes a 256-byte modulus, then 4 bytes of
    // exponent.
    if (!r.U16(app) || !r.U16(cnt) || !r.U32(alg) || !r.U32(bits) || bits % 8 || bits < 1024 || bits > 4096 ||
        !r.Take(bits / 8, n) || !r.Take(4, e) || !r.AtEnd())
        return Sw(0x6700);
    if (uint16_t sw = RandomKey(alg, key))
        return Sw(sw);
    if (!RsaPkcs1Encrypt(n, e, key, wrapped))
        return Sw(0x6A80);
    CardReply reply = NewSessionKey(app, cnt, alg, key, id);
    if (reply.sw != 0x9000)
        return reply;
    PutU16(reply.data, id);
    PutBytes(reply.data, wrapped);
    return reply;
}

CardReply Type2Card::ExportUnderEcc(const Type2Apdu &c)
{
    FieldReader r(c.data);
    uint16_t app = 0, cnt = 0, id = 0;
    uint32_t length = 0;
    Bytes xy, cipher;
    if (!r.U16(app) || !r.U16(cnt) || !r.U16(id) || !r.U32(length) || length != 32 || !r.Take(64, xy) ||
        !r.AtEnd())
        return Sw(0x6700);
    Type2SessionKey *k = FindSessionKey(app, cnt, id);
    if (!k)
        return Sw(0x6A88);
    if (!Sm2Encrypt(xy, k->key, cipher))
        return Sw(0x6A80);
    // The cipher record: X and Y right-aligned in 64 bytes each, HASH, u32 length, cipher.
    Bytes blob(32, 0);
    // Each coordinate gets 32 zero bytes in front, and bytes 32 to 95 bring Y and the hash
    // together. A 16-byte key makes 64 + 64 + 32 + 4 + 16 = 180 bytes.
    blob.insert(blob.end(), cipher.begin(), cipher.begin() + 32);
    blob.insert(blob.end(), 32, 0);
    blob.insert(blob.end(), cipher.begin() + 32, cipher.begin() + 96);
    PutU32(blob, static_cast<uint32_t>(cipher.size() - 96));
    blob.insert(blob.end(), cipher.begin() + 96, cipher.end());
    return CardReply{blob};
}

CardReply Type2Card::ExportUnderRsa(const Type2Apdu &c)
{
    FieldReader r(c.data);
    uint16_t app = 0, cnt = 0, id = 0;
    uint32_t bits = 0;
    Bytes rest, wrapped;
    if (!r.U16(app) || !r.U16(cnt) || !r.U16(id) || !r.U32(bits) || r.Left() < 128 + 4)
        return Sw(0x6700);
    rest = r.Rest();
    // The bit count sizes the modulus: 8 times its length.
    if (bits % 8 != 0 || rest.size() != bits / 8 + 4)
        return Sw(0x6700);
    // The exponent travels right-aligned in its last four bytes.
    Bytes n(rest.begin(), rest.end() - 4), e(rest.end() - 4, rest.end());
    Type2SessionKey *k = FindSessionKey(app, cnt, id);
    if (!k)
        return Sw(0x6A88);
    if (!RsaPkcs1Encrypt(n, e, k->key, wrapped))
        return Sw(0x6A80);
    return CardReply{wrapped};
}

CardReply Type2Card::SymInit(const Type2Apdu &c, Type2SessionKey::Op op)
{
    FieldReader r(c.data);
    uint16_t app = 0, cnt = 0, id = 0, ivLength = 0;
    uint32_t alg = 0, padding = 0, reserved = 0;
    Bytes iv;
    if (!r.U16(app) || !r.U16(cnt) || !r.U16(id) || !r.U32(alg) || !r.U16(ivLength) ||
        !r.Take(ivLength, iv) || !r.U32(padding) || !r.U32(reserved) || !r.AtEnd())
        return Sw(0x6700);
    Type2SessionKey *k = FindSessionKey(app, cnt, id);
    if (!k)
        return Sw(0x6A88);
    Type2Cipher cipher, keyCipher;
    uint32_t mode = 0, keyMode = 0;
    if (uint16_t sw = Type2CipherOf(alg, cipher, mode))
        return Sw(sw);
    // The result needs no check, as the key's own word passed the same function in NewSessionKey.
    // The key length is compared along with the name because single DES and two-key DES share the
    // name DES-EDE.
    Type2CipherOf(k->alg, keyCipher, keyMode);
    // The padding word is ignored: the host pads.
    if (keyCipher.name != cipher.name || keyCipher.keyLength != cipher.keyLength)
        return Sw(0x6A80);
    // A MAC runs with mode 02 or 10 but not with ECB; encryption and decryption refuse 10.
    if (op == Type2SessionKey::Op::Mac ? mode == 0x01 : mode == 0x10)
        return Sw(0x6A81);
    // ECB ignores the IV; CBC and MAC need one block of it.
    if (mode != 0x01 && iv.size() != cipher.block)
        return Sw(0x6700);
    // Set only after all the checks, so a refused init leaves an operation already running as it
    // was.
    k->op = op;
    k->mode = mode;
    k->chain = iv;
    return {};
}

CardReply Type2Card::SymStep(const Type2Apdu &c, Type2SessionKey::Op op, bool final)
{
    FieldReader r(c.data);
    uint16_t app = 0, cnt = 0, id = 0;
    if (!r.U16(app) || !r.U16(cnt) || !r.U16(id))
        return Sw(0x6700);
    Bytes data = r.Rest();
    // Only the final call may come without data; it then just ends the operation and, for a MAC,
    // returns the chain.
    if (!final && data.empty())
        return Sw(0x6700);
    Type2SessionKey *k = FindSessionKey(app, cnt, id);
    if (!k)
        return Sw(0x6A88);
    if (k->op != op)
        return Sw(0x6985);
    Type2Cipher cipher;
    uint32_t mode = 0;
    Type2CipherOf(k->alg, cipher, mode);
    size_t block = cipher.block;
    Bytes key = CipherKey(cipher, k->key);
    // Whole blocks only: the host pads.
    if (data.size() % block != 0)
        return Sw(0x6700);
    Bytes in = data, out;
    bool cbc = k->mode != 0x01;
    if (!in.empty()) {
        bool encrypt = op != Type2SessionKey::Op::Decrypt;
        if (!BlockCipher(CipherName(cipher, cbc), key, cbc ? k->chain : Bytes(), in, encrypt, out)) {
            // A cipher failure ends the operation and the host must go back to SymInit; the length
            // errors above leave it running.
            k->op = Type2SessionKey::Op::None;
            return Sw(0x6F00);
        }
        // CBC chains on the last ciphertext block, which is the output when encrypting and the
        // input when decrypting. With 48 bytes under AES that is bytes 32 to 47, and the next call
        // uses it as its IV.
        if (cbc)
            k->chain.assign((encrypt ? out : in).end() - static_cast<long>(block),
                            (encrypt ? out : in).end());
    }
    // A MAC gives no bytes before the final call, which returns the whole last block: 16 bytes for
    // AES and SM4, 8 for DES.
    if (op == Type2SessionKey::Op::Mac)
        out = final ? k->chain : Bytes();
    if (final)
        k->op = Type2SessionKey::Op::None;
    return CardReply{out};
}

CardReply Type2Card::DestroySessionKey(const Type2Apdu &c)
{
    FieldReader r(c.data);
    uint16_t app = 0, cnt = 0, id = 0;
    if (!r.U16(app) || !r.U16(cnt) || !r.U16(id) || !r.AtEnd())
        return Sw(0x6700);
    Type2SessionKey *k = FindSessionKey(app, cnt, id);
    if (!k)
        return Sw(0x6A88);
    // The distance from data() is the index to erase; the keys behind it move up, so k is no
    // longer valid.
    sessionKeys.erase(sessionKeys.begin() + (k - sessionKeys.data()));
    return {};
}

} // namespace vt
