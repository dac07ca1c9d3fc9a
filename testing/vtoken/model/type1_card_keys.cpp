// The type-1 card's key files with meaning: key generation, signing (also
// kept for a later fetch), the raw RSA private operation, erasing key files
// and certificate ranges, and the key queries. A key slot n is the public
// record in 0x8000 + n and the private record in 0x9000 + n.
#include "model/type1_card.h"

#include "model/token_crypto.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <sstream>

namespace vt {

namespace {

// Each range holds 16 slots, 0x8000 to 0x800F here and 0x9000 to 0x900F below. A private id minus
// 0x1000 is therefore the public id of the same slot, which PrivateKey relies on.
bool IsPublicFile(uint16_t fid) { return fid >= 0x8000 && fid < 0x8010; }
bool IsPrivateFile(uint16_t fid) { return fid >= 0x9000 && fid < 0x9010; }

// RSA modulus lengths the key files hold.
bool RsaLength(size_t n) { return n >= 64 && n <= 512 && n % 2 == 0; }

// DigestInfo prefixes of the RSA signing codes 0-4.
const Bytes &DigestInfoPrefix(uint8_t code, size_t &hashLen)
{
    // The prefixes and the hash lengths below are paired by index, so a new code needs an entry in
    // both. Neither lookup checks its index: callers must pass a code from 0 to 4, as SignWith
    // does.
    static const Bytes prefixes[] = {
        {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
        {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
         0x04, 0x20},
        {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
         0x04, 0x30},
        {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
         0x04, 0x40},
        {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04,
         0x10},
    };
    static const size_t lengths[] = {20, 32, 48, 64, 16};
    hashLen = lengths[code];
    return prefixes[code];
}

// The records of a key: public (tag 02/00) and private (tag 85/80).
bool KeyRecords(EVP_PKEY *key, bool rsa, Bytes &pub, Bytes &priv)
{
    // SM2 records have fixed sizes: a 4-byte header plus the 64-byte point makes 68 bytes, and a
    // header plus the 32-byte scalar makes 36. Bytes 1 and 2 hold 0x0100, the curve size in bits,
    // whereas RSA records hold the modulus length in bytes.
    if (!rsa) {
        Bytes xy = Sm2Point(key), d = KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
        if (xy.size() != 64 || d.empty())
            return false;
        pub = {0x00, 0x01, 0x00, 0x01};
        pub.insert(pub.end(), xy.begin(), xy.end());
        priv = {0x80, 0x01, 0x00, 0x01};
        priv.insert(priv.end(), d.begin(), d.end());
        return true;
    }
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
    // The fixed widths give a public record of exactly n + 8 bytes: header, modulus, then a 4-byte
    // exponent. A 2048-bit key has n = 256 and so 264 bytes, the size PublicRecord cuts out.
    Bytes modulus = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, n), e = KeyNumber(key, OSSL_PKEY_PARAM_RSA_E, 4);
    if (modulus.empty() || e.empty() || !RsaLength(n))
        return false;
    pub = {0x02, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x00};
    pub.insert(pub.end(), modulus.begin(), modulus.end());
    pub.insert(pub.end(), e.begin(), e.end());
    priv = {0x85, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x00};
    for (const char *name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        // Each of the five CRT values takes half the modulus length, so a 2048-bit private record
        // is 4 + 5 * 128 = 644 bytes. The two primes must stay first, because PrivateKey rebuilds
        // the key from them alone.
        Bytes part = KeyNumber(key, name, n / 2);
        if (part.empty())
            return false;
        priv.insert(priv.end(), part.begin(), part.end());
    }
    return true;
}

// Reads two bytes, high byte first, without a bounds check: the caller must make sure that at + 1
// is inside b.
uint16_t Word(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

} // namespace

Bytes Type1Card::PublicRecord(uint16_t fid)
{
    // Returns the record without the unused tail of its file. The result is empty for an id
    // outside the public range, a missing file or an unknown header, and callers take empty to
    // mean that there is no key.
    const Bytes *ef = IsPublicFile(fid) ? Ef(fid) : nullptr;
    if (!ef)
        return {};
    const Bytes &f = *ef;
    size_t len = Word(f, 1);
    // An SM2 tag is 0x00, the same as an erased file, so the 0x01 in byte 3 is what tells a real
    // record from zeros.
    if (f[0] == 0x00 && f[3] == 0x01 && len == 256)
        return Bytes(f.begin(), f.begin() + 68);
    if (f[0] == 0x02 && f[3] == 0x00 && RsaLength(len))
        return Bytes(f.begin(), f.begin() + static_cast<long>(len + 8));
    return {};
}

std::shared_ptr<Type1Card::KeyHandle> Type1Card::PrivateKey(uint16_t fid, uint16_t &sw)
{
    // The answer when no usable key is found. The method returns a key exactly when it leaves
    // 0x9000 in sw; a record that is recognised but cannot be turned into a key gives 0x6A80
    // instead.
    sw = 0x6A88;
    // Id 0 names the temporary key, and only after GenerateKey has made one. Before that, 0 falls
    // outside the private range and ends as 0x6A88.
    const bool temporary = fid == 0 && !tempPriv_.empty();
    const Bytes *ef = temporary ? &tempPriv_ : IsPrivateFile(fid) ? Ef(fid) : nullptr;
    if (!ef || ef->size() < 4)
        return nullptr;
    const Bytes &f = *ef;
    size_t len = Word(f, 1);
    if (f[0] == 0x80 && f[3] == 0x01 && len == 256) {
        EVP_PKEY *key = Sm2FromPrivate(Bytes(f.begin() + 4, f.begin() + 36));
        sw = key ? 0x9000 : 0x6A80;
        return key ? std::make_shared<KeyHandle>(key, false) : nullptr;
    }
    if (f[0] != 0x85 || f[3] != 0x00 || !RsaLength(len))
        return nullptr;
    // The public exponent comes from the slot's public record (65537 without one).
    uint32_t e = 65537;
    Bytes pub = temporary ? tempPub_ : PublicRecord(static_cast<uint16_t>(fid - 0x1000));
    // The exponent is used only if the public record is RSA with the same modulus length. It sits
    // after the header and the modulus: for len = 256 it is the two words at 260 and 262, so 00 01
    // 00 01 gives 65537.
    if (pub.size() == len + 8 && pub[0] == 0x02)
        e = static_cast<uint32_t>(Word(pub, len + 4) << 16 | Word(pub, len + 6));
    size_t half = len / 2;
    // Only the primes are read, from offsets 4 and 4 + half. The three stored values after them
    // are not used here.
    EVP_PKEY *key = RsaFromPrimes(
        Bytes(f.begin() + 4, f.begin() + 4 + static_cast<long>(half)),
        Bytes(f.begin() + 4 + static_cast<long>(half), f.begin() + 4 + static_cast<long>(len)), e);
    sw = key ? 0x9000 : 0x6A80;
    return key ? std::make_shared<KeyHandle>(key, true) : nullptr;
}

CardReply Type1Card::GenerateKey(const Type1Apdu &a)
{
    unsigned bits = 0;
    switch (a.p2) {
    case 0x10:
        bits = 1024;
        break;
    case 0x30:
        bits = 2048;
        break;
    case 0x38:
        bits = 4096;
        break;
    // Leaves bits at 0, which stands for SM2 in the rest of the method.
    case 0x01:
        break;
    default:
        return Sw(0x6A81);
    }
    bool temporary = a.p1 == 0x03;
    if (!temporary && a.p1 != 0x00)
        return Sw(0x6A86);
    // A temporary key takes no data. A stored one takes the public id and the private id, 4 bytes,
    // and optionally a 2-byte usage value, which makes 6.
    if (temporary ? !a.data.empty() : (a.data.size() != 4 && a.data.size() != 6))
        return Sw(0x6700);
    uint16_t pubFid = temporary ? 0 : Word(a.data, 0), privFid = temporary ? 0 : Word(a.data, 2);
    if (!temporary && (!IsPublicFile(pubFid) || !IsPrivateFile(privFid)))
        return Sw(0x6A88);
    if (!temporary && !Verified(kUser))
        return Sw(0x6982);
    bool hasUsage = a.data.size() == 6;
    uint16_t usage = hasUsage ? Word(a.data, 4) : 0;
    // All generation and storing happens in this callback, so a refused confirmation answers
    // 0x6985 and leaves the old key in place. It captures by value because the command may be gone
    // by the time it runs.
    auto make = [this, bits, temporary, pubFid, privFid, hasUsage, usage](ConfirmEvent e) {
        if (e == ConfirmEvent::Wrong)
            return Sw(0x6985);
        EVP_PKEY *key = bits == 0 ? GenerateSm2() : rsaPool_ ? PoolRsaKey(bits) : GenerateRsa(bits);
        Bytes pub, priv;
        bool ok = key && KeyRecords(key, bits != 0, pub, priv);
        // The records are plain byte copies, so the key can go before ok is looked at.
        // EVP_PKEY_free accepts null, which covers a failed generation.
        EVP_PKEY_free(key);
        if (!ok)
            return Sw(0x6F00);
        CardReply r;
        r.data = pub;
        if (temporary) {
            // Only a temporary key leaves the card whole: the reply is the public record followed
            // by the private one. A stored key answers with its public record alone.
            r.data.insert(r.data.end(), priv.begin(), priv.end());
            tempPub_ = pub;
            tempPriv_ = priv;
        } else {
            Bytes &pubEf = *Ef(pubFid), &privEf = *Ef(privFid);
            // Both files are cleared before the copy, so that a short record leaves nothing of a
            // longer one behind: a 36-byte SM2 record over a 644-byte RSA one would otherwise keep
            // 608 old bytes.
            std::fill(pubEf.begin(), pubEf.end(), 0);
            std::fill(privEf.begin(), privEf.end(), 0);
            std::copy(pub.begin(), pub.end(), pubEf.begin());
            std::copy(priv.begin(), priv.end(), privEf.begin());
            // Usage is kept under the slot number, 3 for file 0x9003, which is also how ControlKey
            // looks it up. Without a usage value the entry of the previous key has to go.
            if (hasUsage)
                usage_[static_cast<uint8_t>(privFid & 0x0F)] = usage;
            else
                usage_.erase(static_cast<uint8_t>(privFid & 0x0F));
            Touch();
        }
        std::fill(priv.begin(), priv.end(), 0);
        return r;
    };
    return temporary ? make(ConfirmEvent::Confirm) : Confirmed("genkey", 0x8B, make);
}

CardReply Type1Card::SignFamily(const Type1Apdu &a, bool dropped)
{
    switch (a.p1) {
    case 0x01: // the extended form is display signing of the whole message
        return a.extended ? SignDisplay(a) : Sign(a);
    case 0x02:
        if (a.p2 == 0)
            return Cancel(a, dropped);
        // The signing poll: the kept signature is ready. A card that never keeps
        // one does not know the command.
        if (!deferredSign_ && !hasKeptSignature_)
            return Sw(0x6A86);
        // The poll only reports: 0x9000 if a signature waits, 0x6985 if not. It does not consume
        // the signature.
        return Sw(hasKeptSignature_ ? 0x9000 : 0x6985);
    case 0x03:
        if (!a.data.empty() || a.p2 != 0)
            return Sw(0x6A86);
        if (!hasKeptSignature_)
            return Sw(0x6985);
        {
            CardReply r;
            r.data = keptSignature_;
            // A kept signature can be fetched once. A second fetch finds the flag cleared and gets
            // 0x6985.
            hasKeptSignature_ = false;
            keptSignature_.clear();
            return r;
        }
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x81:
        return SignDisplay(a);
    default:
        return Sw(0x6A86);
    }
}

CardReply Type1Card::SignDisplay(const Type1Apdu &a)
{
    // Kind 1 (or 0x81) alone, or 4, then 5 any number of times, then 6; the
    // card records the pieces and answers what the test scripted.
    uint8_t kind = a.p1 == 0x81 ? 0x01 : a.p1;
    // This refusal comes before the sequence check, so it leaves an open sequence as it was.
    if (a.data.empty() || !a.extended)
        return Sw(0x6700);
    bool first = kind == 0x01 || kind == 0x04;
    // A first piece needs a closed sequence and a later piece an open one. Any other order is
    // refused and also closes the sequence: 4, 5, 4 fails at the second 4, and the next 4 then
    // starts afresh.
    if (first != !displayOpen_) {
        displayOpen_ = false;
        return Sw(0x6700);
    }
    if (first)
        displayPieces_.clear();
    displayPieces_.push_back({a.p1, a.data.size()});
    displayOpen_ = kind == 0x04 || kind == 0x05;
    if (displayOpen_)
        return Sw(0x9000);
    // The user PIN is asked for only at the final piece; the earlier ones are accepted without it.
    if (!Verified(kUser))
        return Sw(0x6982);
    // The callback gets its own copy, so the reply is the one scripted when the last piece
    // arrived.
    CardReply answer = displayAnswer_;
    return Confirmed("display", kind == 0x01 ? 0x8C : 0x8A, [answer](ConfirmEvent e) {
        CardReply r = answer;
        if (e == ConfirmEvent::Wrong) {
            r = CardReply();
            r.sw = 0x6985;
        }
        return r;
    });
}

Bytes Type1Card::SignWith(uint16_t fid, uint8_t p2, const Bytes &hash, uint16_t &sw)
{
    // The low seven bits choose the signing code and the top bit says that the data is to be
    // signed as given. 0x81 is code 1 without the prefix and without the hash length check.
    uint8_t code = p2 & 0x7F;
    bool asGiven = (p2 & 0x80) != 0;
    if (hash.size() > 244 || hash.empty()) {
        sw = 0x6700;
        return {};
    }
    if (code > 7 && code != 127) {
        sw = 0x6A81;
        return {};
    }
    // The key is looked up before the PIN is checked, so a missing key answers 0x6A88 even when
    // the user is not verified.
    auto key = PrivateKey(fid, sw);
    if (!key)
        return {};
    if (!Verified(kUser)) {
        sw = 0x6982;
        return {};
    }
    // Default for a code that does not suit the key type: SM2 takes only 6 and 7, RSA everything
    // else that passed the check above.
    sw = 0x6A80;
    Bytes signature;
    if (!key->rsa) {
        if (code != 6 && code != 7)
            return {};
        if (hash.size() != 32) {
            sw = 0x6700;
            return {};
        }
        signature = Sm2SignDigest(key->key, hash);
    } else {
        if (code == 6 || code == 7)
            return {};
        Bytes data = hash;
        // From here each early return means that the data has the wrong length or the private
        // operation failed, and both answer 0x6700.
        sw = 0x6700;
        // Codes 0 to 4 take a bare hash and put the prefix in front. Code 5 takes 36 bytes and
        // adds none, and code 127 passes any length through to the padding.
        if (code <= 4 && !asGiven) {
            size_t hashLen = 0;
            const Bytes &prefix = DigestInfoPrefix(code, hashLen);
            if (hash.size() != hashLen)
                return {};
            data = prefix;
            data.insert(data.end(), hash.begin(), hash.end());
        } else if (code == 5 && !asGiven && hash.size() != 36) {
            return {};
        }
        Bytes block = Type1Block(static_cast<size_t>(EVP_PKEY_get_size(key->key)), data);
        if (block.empty() || !RsaRawPrivate(key->key, block, signature))
            return {};
    }
    sw = signature.empty() ? 0x6F00 : 0x9000;
    return signature;
}

CardReply Type1Card::Sign(const Type1Apdu &a)
{
    const Bytes &v = a.data;
    // The data is C0 02, the key id, C1, a length byte and the hash. With a 32-byte hash that is
    // 38 bytes in all, and byte 5 must be 38 - 6 = 32.
    if (v.size() < 6 || v[0] != 0xC0 || v[1] != 0x02 || v[4] != 0xC1 || v[5] != v.size() - 6)
        return Sw(0x6700);
    uint16_t sw = 0;
    Bytes signature = SignWith(Word(v, 2), a.p2, Bytes(v.begin() + 6, v.end()), sw);
    if (signature.empty())
        return Sw(sw);
    CardReply r;
    // In deferred mode the reply has no data. The signature waits for the poll and fetch in
    // SignFamily, and a newer one replaces it.
    if (deferredSign_) {
        keptSignature_ = signature;
        hasKeptSignature_ = true;
    } else {
        r.data = signature;
    }
    return r;
}

CardReply Type1Card::RsaDecrypt(const Type1Apdu &a)
{
    if (a.data.empty() || !a.extended)
        return Sw(0x6700);
    uint16_t sw = 0;
    // P1 and P2 together are the key id: 0x90 and 0x03 select 0x9003, and two zeros the temporary
    // key. The result goes back as the raw operation leaves it, with no padding removed here.
    auto key = PrivateKey(static_cast<uint16_t>(a.p1 << 8 | a.p2), sw);
    if (!key)
        return Sw(sw);
    if (!key->rsa)
        return Sw(0x6A88);
    if (!Verified(kUser))
        return Sw(0x6982);
    Bytes plain;
    if (a.data.size() != static_cast<size_t>(EVP_PKEY_get_size(key->key)) ||
        !RsaRawPrivate(key->key, a.data, plain))
        return Sw(0x6A80); // not the modulus length, or not below the modulus
    CardReply r;
    r.data = plain;
    return r;
}

CardReply Type1Card::Erase(const Type1Apdu &a)
{
    if (a.p1 != 0 || a.p2 != 0)
        return Sw(0x6A86);
    const Bytes &v = a.data;
    if (v.size() < 4 || v.size() % 4 != 0)
        return Sw(0x6700);
    if (current_ != 0x5555)
        return Sw(0x6985);
    uint16_t pubFid = Word(v, 0), privFid = Word(v, 2);
    // An id of 0 means that this file is not to be erased, so a command can clear ranges only.
    if ((pubFid && !IsPublicFile(pubFid)) || (privFid && !IsPrivateFile(privFid)))
        return Sw(0x6A88);
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t at = 4; at < v.size(); at += 4) {
        size_t offset = Word(v, at), length = Word(v, at + 2);
        // The sum is taken in size_t, so two 16-bit values cannot wrap. All ranges are checked
        // before the confirmation, so a bad one prevents the whole erase and not just its own
        // part.
        if (offset + length > kAreaSize)
            return Sw(0x6B00);
        ranges.push_back({offset, length});
    }
    if (!Verified(kUser))
        return Sw(0x6982);
    return Confirmed("erase", 0x83, [this, pubFid, privFid, ranges](ConfirmEvent e) {
        if (e == ConfirmEvent::Wrong)
            return Sw(0x6985);
        for (uint16_t fid : {pubFid, privFid})
            if (fid)
                std::fill(Ef(fid)->begin(), Ef(fid)->end(), 0);
        Bytes &units = *Ef(0x5555);
        for (const auto &r : ranges)
            std::fill(units.begin() + static_cast<long>(r.first),
                      units.begin() + static_cast<long>(r.first + r.second), 0);
        Touch();
        return Sw(0x9000);
    });
}

CardReply Type1Card::KeyQuery(const Type1Apdu &a)
{
    const Bytes &v = a.data;
    if (a.p1 == 0x04) {
        if (v.size() != 4)
            return Sw(0x6700);
        Bytes pub = PublicRecord(Word(v, 0));
        uint16_t sw = 0;
        auto key = PrivateKey(Word(v, 2), sw);
        if (pub.empty() || !key)
            return Sw(pub.empty() ? 0x6A88 : sw);
        Bytes ownPub, ownPriv;
        // Rebuilds the public record from the private key and compares it with the stored one. The
        // sizes must be equal first, because std::equal takes its length from ownPub only. For RSA
        // the last 4 bytes, the exponent, are left out.
        bool match = KeyRecords(key->key, key->rsa, ownPub, ownPriv) && ownPub.size() == pub.size() &&
                     std::equal(ownPub.begin(), ownPub.end() - (key->rsa ? 4 : 0), pub.begin());
        std::fill(ownPriv.begin(), ownPriv.end(), 0);
        return Sw(match ? 0x9000 : 0x6A80);
    }
    if (a.p1 == 0x03) {
        if (v.size() != 2)
            return Sw(0x6700);
        if (PublicRecord(Word(v, 0)).empty())
            return Sw(0x6A88);
        CardReply r;
        r.data = {0x00, 0x05};
        return r;
    }
    if (a.p1 > 0x02)
        return Sw(0x6A86);
    // P1 = 1 has 17 leading bytes that are skipped unread; after them, or from the start for 0 and
    // 2, comes a list of public file ids.
    size_t skip = a.p1 == 0x01 ? 17 : 0;
    if (v.size() < skip + 2 || (v.size() - skip) % 2 != 0)
        return Sw(0x6700);
    CardReply r;
    for (size_t at = skip; at < v.size(); at += 2) {
        Bytes pub = PublicRecord(Word(v, at));
        if (pub.empty())
            return Sw(0x6A88);
        r.data.insert(r.data.end(), pub.begin(), pub.end());
    }
    // Fifteen 2048-bit records make 15 * 264 = 3960 bytes and pass; sixteen make 4224 and are
    // refused.
    if (r.data.size() > 4000)
        return Sw(0x6700);
    return r;
}

std::string Type1Card::ControlKey(const ControlArgs &args)
{
    auto it = args.find("slot");
    int slot = -1;
    // At most two characters, all digits, keeps std::stoi from throwing. Anything else leaves slot
    // at -1 and gets the same error as 16 or above.
    if (it != args.end() && it->second.size() <= 2 &&
        it->second.find_first_not_of("0123456789") == std::string::npos && !it->second.empty())
        slot = std::stoi(it->second);
    if (slot < 0 || slot > 15)
        return "error: slot must be 0 to 15";
    uint16_t sw = 0;
    // Only whether the private key loads is shown, not its bytes.
    bool priv = PrivateKey(static_cast<uint16_t>(0x9000 + slot), sw) != nullptr;
    std::ostringstream out;
    out << "ok\npublic=" << ToHex(PublicRecord(static_cast<uint16_t>(0x8000 + slot)))
        << "\nprivate=" << (priv ? 1 : 0);
    auto usage = usage_.find(static_cast<uint8_t>(slot));
    if (usage != usage_.end())
        out << "\nusage=" << usage->second;
    return out.str();
}

} // namespace vt
