// PKCS#12 files: password MAC, plain and encrypted SafeContents, every SafeBag,
// and the key paired with its own certificate.
#include "pki/p12_import.h"

#include <cstring>
#include <memory>

#include "kv_build_settings.h"
#include "pki/p7_encrypted.h"

namespace kv {
namespace p12 {

namespace {

// Imports a password-protected PKCS#12 file and returns one private key with the DER certificate
// that belongs to it. The file becomes a BER tree, the MAC is tried with each candidate password
// form, and the form that matches is then used for the encrypted parts. Bags from the ContentInfos
// are gathered into one shared Found record, and pairing starts only after the last part is read,
// because a key and its certificate may sit in different parts. Trees and buffers with decrypted
// content are wiped on the way out. The extern "C" functions at the end wrap this for callers that
// hold a parsed tree, a memory block or a path.
constexpr uint16_t kSequence = 0x30;
constexpr uint16_t kSet = 0x31;
constexpr uint16_t kOctetString = 0x04;
constexpr uint16_t kInteger = 0x02;
// The limits bound the work a file can ask for: ContentInfos per file, bags over all parts
// together, depth of nested SafeContents, and the largest digest in bytes that CheckMac has room
// for.
constexpr uint32_t kMaxContentInfos = 64;
constexpr uint32_t kMaxBags = 1024;
constexpr uint32_t kMaxNesting = 4;
constexpr uint32_t kMaxMac = 64;

// OIDs are held as dotted text because OidText yields that form and the matches are made with
// strcmp.
constexpr const char *kDataOid = "1.2.840.113549.1.7.1";
constexpr const char *kLocalKeyIdOid = "1.2.840.113549.1.9.21";
constexpr const char *kX509CertOid = "1.2.840.113549.1.9.22.1";

// The values follow the order of kBagOids, starting at 1 so that 0 can mean no match. Adding or
// moving an entry in one list needs the same change in the other.
enum BagKind { kKeyBag = 1, kShroudedKeyBag, kCertBag, kCrlBag, kSecretBag, kSafeContentsBag };
const char *const kBagOids[] = {
    "1.2.840.113549.1.12.10.1.1", "1.2.840.113549.1.12.10.1.2", "1.2.840.113549.1.12.10.1.3",
    "1.2.840.113549.1.12.10.1.4", "1.2.840.113549.1.12.10.1.5", "1.2.840.113549.1.12.10.1.6",
};

using Bytes = std::vector<uint8_t>;

// One private key with the localKeyId of its bag, which is empty when the bag has none. The
// destructor clears the key, so error paths need no wiping of their own.
struct KeyEntry {
    BlkAsymKeyTag key;
    Bytes localKeyId;
    KeyEntry() { std::memset(&key, 0, sizeof(key)); }
    ~KeyEntry() { KvMemSafeClear(&key, sizeof(key)); }
};

struct CertEntry {
    Bytes der;
    Bytes localKeyId;
};

// What the bags of a whole file have yielded so far. Keys are held by pointer so that growth of
// the vector moves pointers and leaves no stale copies of key bytes behind. The bag count is
// shared by every part and nesting level.
struct Found {
    std::vector<std::unique_ptr<KeyEntry>> keys;
    std::vector<CertEntry> certs;
    uint32_t bags = 0;
};

// Trees that held decrypted key material are cleared before they are freed.
void WipeTree(BlkBerNodeTag *node)
{
    // Siblings are walked in the loop and children by recursion, so the stack depth follows the
    // nesting of the tree, not its width.
    for (; node != nullptr; node = node->pNext) {
        if (node->pu1Content != nullptr)
            KvMemSafeClear(node->pu1Content, node->u4Length);
        WipeTree(node->pChild);
    }
}

// Owns a BER tree and frees it on every return path. Set secret before the tree is built from
// decrypted bytes, so that a later early return wipes it too.
struct TreeOwner {
    BlkBerNodeTag *root = nullptr;
    bool secret = false;
    ~TreeOwner()
    {
        // Wiping has to come first, since it walks the nodes that KvBerTreeFree releases.
        if (secret)
            WipeTree(root);
        KvBerTreeFree(root);
    }
};

// Accepts a null node, so callers can pass a child pointer unchecked. A true result also proves
// the node exists, which later uses of pChild->pNext rely on. The text is meaningful only on true.
bool OidText(const BlkBerNodeTag *node, char *text, uint32_t size)
{
    return node != nullptr && node->u2Tag == 0x06 && KvDerOid2Str(node, text, size) == KV_OK;
}

// The content of the [0] OCTET STRING of a data ContentInfo.
const BlkBerNodeTag *DataContent(const BlkBerNodeTag *info)
{
    char text[64];
    if (info == nullptr || info->u2Tag != kSequence || !OidText(info->pChild, text, sizeof(text)) ||
        std::strcmp(text, kDataOid) != 0)
        return nullptr;
    // The OID test above has shown that pChild is not null. The content is the OID's next sibling
    // and may be absent.
    const BlkBerNodeTag *explicitContent = info->pChild->pNext;
    if (explicitContent == nullptr || explicitContent->u2Tag != 0xA0)
        return nullptr;
    const BlkBerNodeTag *octets = explicitContent->pChild;
    // An empty OCTET STRING is refused here, so callers get either null or at least one readable
    // byte.
    if (octets == nullptr || octets->u2Tag != kOctetString || octets->u4Length == 0 ||
        octets->pu1Content == nullptr)
        return nullptr;
    return octets;
}

// Derives a MAC key from the password form and salt, computes the HMAC over the covered content
// and compares it with the stored digest. A mismatch and a malformed MacData both give
// KV_ERR_INVALID_DATA, which lets ParseTree go on to the next form; other errors stop it.
KvResult CheckMac(const BlkBerNodeTag *covered, const BlkBerNodeTag *macData, const Bytes &bmp,
                  uint32_t maxIterations)
{
    const BlkBerNodeTag *digestInfo = macData->pChild;
    const BlkBerNodeTag *salt = digestInfo != nullptr ? digestInfo->pNext : nullptr;
    if (digestInfo == nullptr || digestInfo->u2Tag != kSequence || salt == nullptr ||
        salt->u2Tag != kOctetString || salt->u4Length == 0 || salt->pu1Content == nullptr)
        return KV_ERR_INVALID_DATA;
    // The iteration count is optional in MacData and defaults to 1.
    uint32_t iterations = 1;
    if (salt->pNext != nullptr) {
        int32_t value = 0;
        if (salt->pNext->u2Tag != kInteger || KvBerGetInteger(salt->pNext, &value) != KV_OK)
            return KV_ERR_INVALID_DATA;
        // The ceiling is checked before any derivation, so a huge count costs no time. With a
        // ceiling of 2000, a count of 2001 returns KV_ERR_NOT_SUPPORTED, while 0 or -5 passes this
        // test and is raised to 1 below.
        if (value > 0 && static_cast<uint32_t>(value) > maxIterations)
            return KV_ERR_NOT_SUPPORTED;
        iterations = value < 1 ? 1 : static_cast<uint32_t>(value);
    }
    // DigestInfo holds the AlgorithmIdentifier followed by the expected MAC; the OID is the first
    // child of the former.
    const BlkBerNodeTag *alg = digestInfo->pChild;
    const BlkBerNodeTag *expected = alg != nullptr ? alg->pNext : nullptr;
    if (alg == nullptr || alg->u2Tag != kSequence || alg->pChild == nullptr || expected == nullptr ||
        expected->u2Tag != kOctetString || expected->pu1Content == nullptr)
        return KV_ERR_INVALID_DATA;
    uint32_t keyAlg = 0, hash = 0;
    // An OID that maps to no hash cannot drive the KDF or the HMAC, so it counts as bad data.
    if (KvDerOid2KvAlgId(alg->pChild, &keyAlg, &hash) != KV_OK || hash == 0)
        return KV_ERR_INVALID_DATA;
    uint32_t digest = 0;
    KvResult rv = KvHashGetParam(hash, nullptr, nullptr, &digest);
    if (rv != KV_OK)
        return rv;
    // Must precede the derivation: digest is the number of bytes written to key, which has room
    // for kMaxMac.
    if (digest > kMaxMac)
        return KV_ERR_NOT_SUPPORTED;
    uint8_t key[kMaxMac], mac[kMaxMac];
    rv = pbe::Pkcs12Kdf(bmp.data(), static_cast<uint32_t>(bmp.size()), salt->pu1Content, salt->u4Length, 3,
                        iterations, hash, key, digest);
    // Passed in as the capacity of mac; the value after the call is the length compared below.
    uint32_t macLen = sizeof(mac);
    if (rv == KV_OK)
        rv = KvHmac(hash, key, digest, covered->pu1Content, covered->u4Length, mac, &macLen);
    // The derived key is cleared before the result is looked at, so failure paths do not leave it
    // on the stack.
    KvMemSafeClear(key, sizeof(key));
    if (rv != KV_OK)
        return rv;
    // The loop below reads macLen bytes from the stored digest, so the lengths must agree first. A
    // truncated digest is therefore refused, not compared by prefix.
    if (macLen != expected->u4Length)
        return KV_ERR_INVALID_DATA;
    // Differences are ORed together over the full length with no early exit, so the time taken
    // does not tell where the first mismatch lies.
    uint8_t diff = 0;
    for (uint32_t i = 0; i < macLen; ++i)
        diff |= static_cast<uint8_t>(mac[i] ^ expected->pu1Content[i]);
    return diff == 0 ? KV_OK : KV_ERR_INVALID_DATA;
}

// Looks through the bag's attributes for a localKeyId and copies its first value. Null attributes,
// no such attribute or a value that is not an OCTET STRING end in an empty result, which MatchCert
// takes as no id.
Bytes LocalKeyId(const BlkBerNodeTag *attrs)
{
    char text[64];
    for (const BlkBerNodeTag *a = attrs != nullptr ? attrs->pChild : nullptr; a != nullptr; a = a->pNext) {
        if (a->u2Tag != kSequence || !OidText(a->pChild, text, sizeof(text)) ||
            std::strcmp(text, kLocalKeyIdOid) != 0)
            continue;
        // Each attribute is an OID followed by a SET of values.
        const BlkBerNodeTag *set = a->pChild->pNext;
        const BlkBerNodeTag *value = set != nullptr ? set->pChild : nullptr;
        if (value != nullptr && value->u2Tag == kOctetString && value->pu1Content != nullptr)
            return Bytes(value->pu1Content, value->pu1Content + value->u4Length);
    }
    return Bytes();
}

// Declared ahead because ReadBag and ReadBagList call each other for nested SafeContents.
KvResult ReadBagList(const BlkBerNodeTag *first, const pbe::Password &pw, uint32_t maxIterations,
                     uint32_t depth, Found *found);

// Parses a PKCS#8 PrivateKeyInfo tree, whether it came from a plain bag or was just decrypted. The
// entry joins the list only after a successful parse; otherwise its destructor clears whatever was
// filled in.
KvResult ReadKey(const BlkBerNodeTag *info, Bytes localKeyId, Found *found)
{
    std::unique_ptr<KeyEntry> entry(new KeyEntry());
    KvResult rv = PKCS8_parse_prikey(info, &entry->key);
    if (rv != KV_OK)
        return rv;
    entry->localKeyId = std::move(localKeyId);
    found->keys.push_back(std::move(entry));
    return KV_OK;
}

// Reads one SafeBag, made up of a type OID, a [0] wrapper with the value and an optional SET of
// attributes. Unwanted bag types succeed without adding anything, but a malformed or unknown bag
// ends the whole import.
KvResult ReadBag(const BlkBerNodeTag *bag, const pbe::Password &pw, uint32_t maxIterations, uint32_t depth,
                 Found *found)
{
    // Counted before any other work, and containers count as well. Bag 1024 is still accepted and
    // bag 1025 fails, however the bags are spread over the parts.
    if (++found->bags > kMaxBags)
        return KV_ERR_INVALID_DATA;
    char text[64];
    if (bag->u2Tag != kSequence || !OidText(bag->pChild, text, sizeof(text)))
        return KV_ERR_INVALID_DATA;
    // The kind is the table index plus one: an OID ending in 10.1.3 sits at index 2 and gives 3,
    // which is kCertBag.
    int kind = 0;
    for (int i = 0; i < 6; ++i)
        if (std::strcmp(text, kBagOids[i]) == 0)
            kind = i + 1;
    if (kind == 0)
        return KV_ERR_NOT_SUPPORTED;
    const BlkBerNodeTag *wrapper = bag->pChild->pNext;
    if (wrapper == nullptr || wrapper->u2Tag != 0xA0 || wrapper->pChild == nullptr)
        return KV_ERR_INVALID_DATA;
    const BlkBerNodeTag *value = wrapper->pChild;
    const BlkBerNodeTag *attrs = wrapper->pNext;
    if (attrs != nullptr && attrs->u2Tag != kSet)
        return KV_ERR_INVALID_DATA;
    switch (kind) {
    case kKeyBag:
        return ReadKey(value, LocalKeyId(attrs), found);
    case kShroudedKeyBag: {
        if (value->u2Tag != kSequence || value->pChild == nullptr)
            return KV_ERR_INVALID_DATA;
        p7::SecretBytes plain;
        // The value's first child is the algorithm identifier, with the ciphertext after it.
        KvResult rv = p7::DecryptAfter(value->pChild, pw, maxIterations, &plain);
        if (rv != KV_OK)
            return rv;
        // Declared after plain, so it is destroyed first and the tree is wiped while the decrypted
        // buffer still exists.
        TreeOwner tree;
        tree.secret = true;
        if ((rv = KvBerTreeDeflat(plain.Data(), plain.Size(), &tree.root)) != KV_OK)
            return rv;
        return ReadKey(tree.root, LocalKeyId(attrs), found);
    }
    case kCertBag: {
        // Reuses text for the certificate type OID; the bag OID is no longer needed once kind is
        // set.
        if (value->u2Tag != kSequence || !OidText(value->pChild, text, sizeof(text)))
            return KV_ERR_INVALID_DATA;
        // Certificates of another type are passed over, so they do not spoil a file that also has
        // an X.509 one.
        if (std::strcmp(text, kX509CertOid) != 0)
            return KV_OK;
        const BlkBerNodeTag *holder = value->pChild->pNext;
        const BlkBerNodeTag *octets = holder != nullptr ? holder->pChild : nullptr;
        if (holder == nullptr || holder->u2Tag != 0xA0 || octets == nullptr ||
            octets->u2Tag != kOctetString || octets->u4Length == 0 || octets->pu1Content == nullptr)
            return KV_ERR_INVALID_DATA;
        found->certs.push_back(
            {Bytes(octets->pu1Content, octets->pu1Content + octets->u4Length), LocalKeyId(attrs)});
        return KV_OK;
    }
    case kSafeContentsBag:
        // The outer list has depth 0, so lists may be nested down to depth 4. A SafeContents bag
        // found inside a depth 4 list is refused, which bounds the recursion.
        if (depth >= kMaxNesting || value->u2Tag != kSequence)
            return KV_ERR_INVALID_DATA;
        return ReadBagList(value->pChild, pw, maxIterations, depth + 1, found);
    default:
        return KV_OK; // CRLs and secrets are not wanted
    }
}

KvResult ReadBagList(const BlkBerNodeTag *first, const pbe::Password &pw, uint32_t maxIterations,
                     uint32_t depth, Found *found)
{
    for (const BlkBerNodeTag *bag = first; bag != nullptr; bag = bag->pNext) {
        KvResult rv = ReadBag(bag, pw, maxIterations, depth, found);
        if (rv != KV_OK)
            return rv;
    }
    return KV_OK;
}

// Parses one SafeContents and starts its bag list at depth 0. The secret flag tells whether the
// bytes were decrypted, and so whether the tree must be wiped.
KvResult ReadSafeContents(const uint8_t *der, uint32_t len, bool secret, const pbe::Password &pw,
                          uint32_t maxIterations, Found *found)
{
    TreeOwner tree;
    tree.secret = secret;
    KvResult rv = KvBerTreeDeflat(der, len, &tree.root);
    if (rv != KV_OK)
        return rv;
    if (tree.root->u2Tag != kSequence)
        return KV_ERR_INVALID_DATA;
    return ReadBagList(tree.root->pChild, pw, maxIterations, 0, found);
}

// Tells whether two keys share the same public half, comparing only public fields. A zero length
// is refused, since memcmp over no bytes would call any two such keys equal.
bool SamePublicKey(const BlkAsymKeyTag &a, const BlkAsymKeyTag &b)
{
    if (a.algorithm != b.algorithm || a.byteLen != b.byteLen || a.byteLen == 0)
        return false;
    // The length caps stand before each memcmp in the && chain, so an oversized length ends the
    // test before any bytes are read with it.
    if (a.algorithm == KV_ASYM_RSA)
        return a.byteLen <= 512 && std::memcmp(a.body.rsa.modulus, b.body.rsa.modulus, a.byteLen) == 0 &&
               a.body.rsa.pubExpLen == b.body.rsa.pubExpLen && a.body.rsa.pubExpLen <= 512 &&
               std::memcmp(a.body.rsa.pubExp, b.body.rsa.pubExp, a.body.rsa.pubExpLen) == 0;
    if (a.algorithm == KV_ASYM_SM2)
        return std::memcmp(a.body.sm2.x, b.body.sm2.x, 32) == 0 &&
               std::memcmp(a.body.sm2.y, b.body.sm2.y, 32) == 0;
    return a.byteLen <= 256 && std::memcmp(a.body.ecc.x, b.body.ecc.x, a.byteLen) == 0 &&
           std::memcmp(a.body.ecc.y, b.body.ecc.y, a.byteLen) == 0;
}

// The certificate of a key: the one with its localKeyId, else the one that
// carries its public key.
const CertEntry *MatchCert(const KeyEntry &key, const std::vector<CertEntry> &certs)
{
    // A key with an id that no certificate carries is not given up; it falls through to the public
    // key comparison.
    if (!key.localKeyId.empty())
        for (const CertEntry &c : certs)
            if (c.localKeyId == key.localKeyId)
                return &c;
    std::unique_ptr<BlkCertInfoTag> info(new BlkCertInfoTag());
    for (const CertEntry &c : certs) {
        // One structure serves all candidates, so it is zeroed each time to keep fields of the
        // previous certificate out of the comparison. A certificate that does not parse is just no
        // match.
        std::memset(info.get(), 0, sizeof(BlkCertInfoTag));
        if (KvCertParse(c.der.data(), static_cast<uint32_t>(c.der.size()), nullptr, 1, info.get()) == KV_OK &&
            SamePublicKey(info->blkPubKey, key.key))
            return &c;
    }
    return nullptr;
}

// The password forms worth trying: an empty password as no bytes and as the
// lone 00 00 terminator; a non-ASCII one as bytes and as UTF-16.
std::vector<pbe::Password> PasswordForms(const char *password)
{
    std::vector<pbe::Password> forms;
    pbe::Password base;
    // Borrows the caller's string, so the forms must not outlive the password. Only bmp is storage
    // of their own.
    base.raw = reinterpret_cast<const uint8_t *>(password);
    base.rawLen = static_cast<uint32_t>(std::strlen(password));
    base.bmp = pbe::BmpOfBytes(base.raw, base.rawLen);
    forms.push_back(base);
    if (base.rawLen == 0) {
        pbe::Password terminator = base;
        // The KDF result depends on the length of its input, so no bytes and two zero bytes yield
        // different MAC keys.
        terminator.bmp = {0, 0};
        forms.push_back(terminator);
        return forms;
    }
    bool ascii = true;
    for (uint32_t i = 0; i < base.rawLen; ++i)
        ascii = ascii && base.raw[i] < 0x80;
    pbe::Password utf16 = base;
    // For ASCII input one form is enough. If the bytes cannot be converted as UTF-8, the byte form
    // remains the only candidate.
    if (!ascii && pbe::BmpOfUtf8(base.raw, base.rawLen, &utf16.bmp))
        forms.push_back(utf16);
    return forms;
}

// Clears the bmp buffers only; raw points at memory that belongs to the caller.
void WipeForms(std::vector<pbe::Password> &forms)
{
    for (pbe::Password &f : forms)
        if (!f.bmp.empty())
            KvMemSafeClear(f.bmp.data(), static_cast<uint32_t>(f.bmp.size()));
}

// Checks the outer PFX layout of version, authSafe and MacData, finds the password form by its MAC
// and hands on the covered bytes. A file without MacData is refused, since nothing else here could
// pick the form.
KvResult ParseTree(const BlkBerNodeTag *root, const std::vector<pbe::Password> &forms, uint32_t maxIterations,
                   BlkAsymKeyTag *key, Bytes *cert)
{
    const BlkBerNodeTag *version = root->pChild;
    const BlkBerNodeTag *authSafe = version != nullptr ? version->pNext : nullptr;
    if (root->u2Tag != kSequence || version == nullptr || version->u2Tag != kInteger || authSafe == nullptr ||
        authSafe->u2Tag != kSequence)
        return KV_ERR_INVALID_DATA;
    const BlkBerNodeTag *macData = authSafe->pNext;
    const BlkBerNodeTag *covered = DataContent(authSafe);
    if (macData == nullptr || macData->u2Tag != kSequence || covered == nullptr)
        return KV_ERR_INVALID_DATA;
    // The MAC decides which password form is the file's; nothing is
    // decrypted before it matches.
    const pbe::Password *pw = nullptr;
    for (const pbe::Password &form : forms) {
        KvResult rv = CheckMac(covered, macData, form.bmp, maxIterations);
        if (rv == KV_OK) {
            pw = &form;
            break;
        }
        // An unsupported algorithm or too high an iteration count would not change with another
        // form, so such errors are returned at once instead of being reported as a wrong password.
        if (rv != KV_ERR_INVALID_DATA)
            return rv;
    }
    if (pw == nullptr)
        return KV_ERR_INVALID_DATA;
    // The bytes parsed next are exactly those the MAC was computed over.
    return ReadAuthenticatedSafe(covered->pu1Content, covered->u4Length, *pw, maxIterations, key, cert);
}

} // namespace

// Walks the ContentInfos, collects keys and certificates and returns the first key, in file order,
// that has a matching certificate. The MAC is not checked here, so the caller must do that first.
// The outputs are written only when a pair is found.
KvResult ReadAuthenticatedSafe(const uint8_t *data, uint32_t len, const pbe::Password &password,
                               uint32_t maxIterations, BlkAsymKeyTag *key, std::vector<uint8_t> *cert)
{
    const pbe::Password *pw = &password;
    TreeOwner safe;
    KvResult rv = KvBerTreeDeflat(data, len, &safe.root);
    if (rv != KV_OK)
        return rv;
    if (safe.root->pChild == nullptr)
        return KV_ERR_NOT_FOUND;
    Found found;
    uint32_t count = 0;
    for (const BlkBerNodeTag *info = safe.root->pChild; info != nullptr; info = info->pNext) {
        // Skipped parts count too: the 64th is still read and the 65th ends the import.
        if (++count > kMaxContentInfos)
            return KV_ERR_INVALID_DATA;
        const BlkBerNodeTag *data = DataContent(info);
        if (data != nullptr) {
            rv = ReadSafeContents(data->pu1Content, data->u4Length, false, *pw, maxIterations, &found);
        } else {
            // A part that is neither data nor encrypted data this reader can
            // open (another content type, an unknown cipher) is skipped: the
            // key and certificate may well lie in the other parts.
            p7::SecretBytes plain;
            rv = p7::DecodeEncryptedData(info, *pw, maxIterations, &plain);
            // Running out of memory says nothing about the part itself, so it must not be mistaken
            // for one that can be skipped.
            if (rv == KV_ERR_NO_MEMORY)
                return rv;
            if (rv != KV_OK)
                continue;
            // Once a part has been decrypted, errors in its contents are no longer skipped; they
            // fail the import through the check below.
            rv = ReadSafeContents(plain.Data(), plain.Size(), true, *pw, maxIterations, &found);
        }
        if (rv != KV_OK)
            return rv;
    }
    // Keys without a certificate are passed over. With keys A and B and a certificate only for B,
    // B is returned; with no pair at all the result is KV_ERR_INVALID_DATA.
    for (const std::unique_ptr<KeyEntry> &k : found.keys) {
        const CertEntry *c = MatchCert(*k, found.certs);
        if (c != nullptr) {
            *key = k->key;
            *cert = c->der;
            return KV_OK;
        }
    }
    return KV_ERR_INVALID_DATA;
}

const BlkBerNodeTag *CoveredContent(const BlkBerNodeTag *authSafe) { return DataContent(authSafe); }

KvResult VerifyMac(const BlkBerNodeTag *covered, const BlkBerNodeTag *macData,
                   const std::vector<uint8_t> &bmp, uint32_t maxIterations)
{
    return CheckMac(covered, macData, bmp, maxIterations);
}

// Runs the whole import on a buffer in memory. On success key holds a plain copy of the private
// key, which the caller has to clear.
KvResult Parse(const uint8_t *data, uint32_t len, const char *password, uint32_t maxIterations,
               BlkAsymKeyTag *key, std::vector<uint8_t> *cert)
{
    if (data == nullptr || password == nullptr || key == nullptr || cert == nullptr)
        return KV_ERR_PARAM;
    if (len == 0)
        return KV_ERR_INVALID_DATA;
    // Files with indefinite lengths (BER, as some tools write them) are not
    // read yet; the outer one is reported as such.
    if (len >= 2 && data[0] == 0x30 && data[1] == 0x80)
        return KV_ERR_NOT_SUPPORTED;
    TreeOwner root;
    KvResult rv = KvBerTreeDeflat(data, len, &root.root);
    if (rv != KV_OK)
        return rv;
    std::vector<pbe::Password> forms = PasswordForms(password);
    rv = ParseTree(root.root, forms, maxIterations, key, cert);
    // Runs for success and failure alike, which is why the result of ParseTree is not returned
    // directly.
    WipeForms(forms);
    return rv;
}

} // namespace p12
} // namespace kv

namespace {

// Works on a temporary key and hands out results only after the import succeeded. The temporary
// key is cleared and freed whatever the outcome.
KvResult ParseAndReturn(const uint8_t *data, uint32_t len, const char *password, BlkAsymKeyTag *pKey,
                        uint8_t *pu1Cert, uint32_t *pu4CertSize)
{
    BlkAsymKeyTag *key = nullptr;
    if (KvMemAlloc(reinterpret_cast<void **>(&key), nullptr, sizeof(*key)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    std::vector<uint8_t> cert;
    KvResult rv = kv::p12::Parse(data, len, password, KV_P12_MAX_ITERATIONS, key, &cert);
    // The certificate goes out before the key, so if this step fails pKey is left untouched.
    if (rv == KV_OK)
        rv = KvGetReturnData(cert.data(), static_cast<uint32_t>(cert.size()), pu1Cert, pu4CertSize);
    if (rv == KV_OK)
        *pKey = *key;
    KvMemSafeClear(key, sizeof(*key));
    KvMemFree(reinterpret_cast<void **>(&key));
    return rv;
}

} // namespace

extern "C" {

// Checks the MAC for a caller that already holds the tree nodes. Only the byte form of the
// password is tried, without the lone terminator or UTF-16 forms that Parse adds. The length is
// given, so the password needs no terminating zero.
KvResult KvPkcs12VerifyMac(const BlkBerNodeTag *pAuthSafe, const BlkBerNodeTag *pMacData,
                           const char *szPassword, uint32_t u4PwLen)
{
    if (pAuthSafe == nullptr || pAuthSafe->pChild == nullptr || pMacData == nullptr)
        return KV_ERR_INVALID_DATA;
    const BlkBerNodeTag *covered = kv::p12::CoveredContent(pAuthSafe);
    if (covered == nullptr)
        return KV_ERR_INVALID_DATA;
    // A null password is taken as empty and u4PwLen is then ignored.
    std::vector<uint8_t> bmp = kv::pbe::BmpOfBytes(reinterpret_cast<const uint8_t *>(szPassword),
                                                   szPassword == nullptr ? 0 : u4PwLen);
    const KvResult rv = kv::p12::VerifyMac(covered, pMacData, bmp, KV_P12_MAX_ITERATIONS);
    if (!bmp.empty())
        KvMemSafeClear(bmp.data(), static_cast<uint32_t>(bmp.size()));
    return rv;
}

// pu1Cert is not checked here; it goes on as given to KvGetReturnData together with the size
// pointer.
KvResult KvPfxParseMem(const uint8_t *pu1Data, uint32_t u4Len, const char *szPassword, BlkAsymKeyTag *pKey,
                       uint8_t *pu1Cert, uint32_t *pu4CertSize)
{
    if (pu1Data == nullptr || szPassword == nullptr || pKey == nullptr || pu4CertSize == nullptr)
        return KV_ERR_PARAM;
    return ParseAndReturn(pu1Data, u4Len, szPassword, pKey, pu1Cert, pu4CertSize);
}

KvResult KvPfxParse(const char *szPath, const char *szPassword, BlkAsymKeyTag *pKey, uint8_t *pu1Cert,
                    uint32_t *pu4CertSize)
{
    if (szPath == nullptr || szPassword == nullptr || pKey == nullptr || pu4CertSize == nullptr)
        return KV_ERR_PARAM;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    KvResult rv = KvFileReadA(szPath, &data, &len, 0);
    if (rv != KV_OK)
        return rv;
    // An empty file skips the import but still reaches the release of the buffer below.
    rv = len == 0 ? KV_ERR_INVALID_DATA : ParseAndReturn(data, len, szPassword, pKey, pu1Cert, pu4CertSize);
    KvMemFree(reinterpret_cast<void **>(&data));
    return rv;
}

} // extern "C"
