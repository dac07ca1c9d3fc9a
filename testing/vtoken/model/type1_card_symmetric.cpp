// The type-1 card's symmetric operation and hash (80 CC): one of each at a
// time, the data in whole blocks (the host pads), a new start replaces the
// old one and a power reset ends both.
#include "model/type1_card.h"

#include <openssl/evp.h>

namespace vt {

// One running operation, owning its OpenSSL context. The context carries the CBC state between
// commands; chain only keeps the block that a MAC will return.
struct Type1Card::CipherState {
    ~CipherState() { EVP_CIPHER_CTX_free(ctx); }
    EVP_CIPHER_CTX *ctx = nullptr;
    uint8_t code = 0;
    bool mac = false;
    size_t block = 0;
    Bytes chain; // MAC: the last CBC block
};

struct Type1Card::HashState {
    ~HashState() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX *ctx = nullptr;
    uint8_t code = 0;
};

namespace {

struct CipherKind {
    const char *ecb, *cbc;
    size_t key, block;
    bool doubled; // single DES as two-key 3DES with K1 = K2
};

// Card codes 0-8; SSF33 and SM1 are not public.
const CipherKind *KindOf(uint8_t code)
{
    // Indexed by the card code, so the order is fixed. A null name marks a code without a cipher,
    // which KindOf reports like a code past the end.
    static const CipherKind kinds[] = {
        {"DES-EDE-ECB", "DES-EDE-CBC", 16, 8, false},
        {"DES-EDE-ECB", "DES-EDE-CBC", 8, 8, true},
        {"DES-EDE3-ECB", "DES-EDE3-CBC", 24, 8, false},
        {nullptr, nullptr, 0, 0, false},
        {nullptr, nullptr, 0, 0, false},
        {"AES-128-ECB", "AES-128-CBC", 16, 16, false},
        {"AES-192-ECB", "AES-192-CBC", 24, 16, false},
        {"AES-256-ECB", "AES-256-CBC", 32, 16, false},
        {"SM4-ECB", "SM4-CBC", 16, 16, false},
    };
    return code < sizeof kinds / sizeof kinds[0] && kinds[code].ecb ? &kinds[code] : nullptr;
}

const char *DigestOf(uint8_t p2)
{
    // P2 counts from 0xC1: 0xC3 is entry 2, SHA256, and 0xC6 is SM3.
    static const char *const names[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512", "SM3"};
    return p2 >= 0xC1 && p2 <= 0xC6 ? names[p2 - 0xC1] : nullptr;
}

} // namespace

CardReply Type1Card::Symmetric(const Type1Apdu &a)
{
    // 01 starts with a key from the command and 04 with the key on the card; 02 continues and 03
    // ends. For hashes 06 starts, 07 continues and 08 ends.
    switch (a.p1) {
    case 0x01:
    case 0x04:
        return CipherStart(a);
    case 0x02:
    case 0x03:
        return CipherData(a);
    case 0x06:
    case 0x07:
    case 0x08:
        return Hash(a);
    default:
        return Sw(0x6A86);
    }
}

CardReply Type1Card::CipherStart(const Type1Apdu &a)
{
    const CipherKind *kind = KindOf(a.p2);
    if (!kind)
        return Sw(a.p2 == 3 || a.p2 == 4 ? 0x6A81 : 0x6A86);
    const Bytes &v = a.data;
    // The data is the mode, then the key or a one-byte key number, then an optional IV. SM4 with
    // its key and an IV takes 1 + 16 + 16 = 33 bytes, with a key number 1 + 1 + 16 = 18.
    size_t keyBytes = a.p1 == 0x01 ? kind->key : 1;
    if (v.size() < 1 + keyBytes)
        return Sw(0x6700);
    uint8_t mode = v[0];
    if (mode > 4)
        return Sw(0x6A80);
    // Whatever follows the key is the IV, so a key of the wrong length shows up here as a bad IV
    // length. No IV means zeros.
    Bytes iv(v.begin() + 1 + static_cast<long>(keyBytes), v.end());
    if (!iv.empty() && iv.size() != kind->block)
        return Sw(0x6700);
    if (iv.empty())
        iv.assign(kind->block, 0);
    Bytes key(v.begin() + 1, v.begin() + 1 + static_cast<long>(keyBytes));
    if (a.p1 == 0x04) { // the only key the card holds is 255, the agreed one
        if (v[1] != 0xFF || agreedKey_.empty())
            return Sw(0x6A88);
        // Only the length is compared, not the code used in the agreement: a 16-byte key fits
        // codes 0, 5 and 8.
        if (agreedKey_.size() != kind->key)
            return Sw(0x6A80);
        key = agreedKey_;
    }
    // Must follow the length check, which expects the 8 bytes of single DES. With equal halves the
    // first two DES steps cancel out and one encryption remains.
    if (kind->doubled)
        key.insert(key.end(), key.begin(), key.end());
    // Bit 0 means decrypt and bit 1 CBC, so mode 3 is CBC decryption. Mode 4 is the MAC, which
    // encrypts in CBC.
    bool mac = mode == 4, cbc = mac || (mode & 2), decrypt = !mac && (mode & 1);
    auto state = std::make_shared<CipherState>();
    state->ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cbc ? kind->cbc : kind->ecb, nullptr);
    // Padding is off so that each update returns all its blocks. With padding, decryption would
    // hold back the last block, and CipherData makes no final call to fetch it.
    bool ok = state->ctx && cipher &&
              EVP_CipherInit_ex2(state->ctx, cipher, key.data(), cbc ? iv.data() : nullptr, decrypt ? 0 : 1,
                                 nullptr) > 0 &&
              EVP_CIPHER_CTX_set_padding(state->ctx, 0) > 0;
    EVP_CIPHER_free(cipher);
    std::fill(key.begin(), key.end(), 0);
    if (!ok)
        return Sw(0x6F00);
    state->code = a.p2;
    state->mac = mac;
    state->block = kind->block;
    // A MAC ended without any data therefore returns the IV.
    state->chain = iv;
    // Set only after success, so a refused start leaves the running operation as it was.
    cipher_ = state;
    return Sw(0x9000);
}

CardReply Type1Card::CipherData(const Type1Apdu &a)
{
    if (!cipher_ || cipher_->code != a.p2)
        return Sw(0x6985);
    const Bytes &data = a.data; // "80 CC 02 P2 00" alone carries no data
    // A wrong length is refused without ending the operation, unlike a cipher error below.
    if (data.size() % cipher_->block != 0)
        return Sw(0x6700);
    Bytes out(data.size() + cipher_->block);
    int n = 0;
    if (!data.empty() &&
        EVP_CipherUpdate(cipher_->ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) <= 0) {
        cipher_.reset();
        return Sw(0x6F00);
    }
    out.resize(static_cast<size_t>(n));
    CardReply r;
    if (cipher_->mac) {
        // An empty piece keeps the block from the one before, so the MAC can be ended by a command
        // without data.
        if (out.size() >= cipher_->block)
            cipher_->chain.assign(out.end() - static_cast<long>(cipher_->block), out.end());
        if (a.p1 == 0x03)
            r.data = cipher_->chain;
    } else {
        r.data = out;
    }
    if (a.p1 == 0x03)
        cipher_.reset();
    return r;
}

CardReply Type1Card::Hash(const Type1Apdu &a)
{
    if (a.p1 == 0x06) {
        const char *name = DigestOf(a.p2);
        if (!name)
            return Sw(0x6A81);
        auto state = std::make_shared<HashState>();
        state->ctx = EVP_MD_CTX_new();
        EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
        bool ok = state->ctx && md && EVP_DigestInit_ex2(state->ctx, md, nullptr) > 0 &&
                  (a.data.empty() || EVP_DigestUpdate(state->ctx, a.data.data(), a.data.size()) > 0);
        EVP_MD_free(md);
        if (!ok)
            return Sw(0x6F00);
        state->code = a.p2;
        // As with ciphers, a failed start keeps the old hash.
        hash_ = state;
        return Sw(0x9000);
    }
    if (!hash_ || hash_->code != a.p2)
        return Sw(0x6985);
    if (!a.data.empty() && EVP_DigestUpdate(hash_->ctx, a.data.data(), a.data.size()) <= 0) {
        hash_.reset();
        return Sw(0x6F00);
    }
    CardReply r;
    if (a.p1 == 0x08) {
        // Room for the longest digest, cut to the real length afterwards: 32 bytes for SM3.
        r.data.assign(EVP_MAX_MD_SIZE, 0);
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(hash_->ctx, r.data.data(), &n) <= 0)
            r = Sw(0x6F00);
        else
            r.data.resize(n);
        hash_.reset();
    }
    return r;
}

} // namespace vt
