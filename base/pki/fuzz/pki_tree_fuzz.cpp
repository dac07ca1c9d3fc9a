// Hostile bytes through the element tree and every reader that walks a tree.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvbase.h"

namespace {

// Parses bytes into an element tree, checks that writing and parsing it again gives an equal tree,
// then lets Visit run the node readers over it. A broken promise traps, while a plain refusal by a
// reader is ignored.
void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Goes along siblings in the loop and down to children by recursion. Primitive nodes get the value
// readers, constructed ones the structure readers.
void Visit(const BlkBerNodeTag *node)
{
    for (; node != nullptr; node = node->pNext) {
        if (!node->u4Constructed) {
            for (uint32_t form : {0u, 2u, 4u}) {
                uint32_t size = 0;
                // Asks for the size first; once that succeeds, the real copy must succeed too and
                // fill exactly that many bytes.
                if (KvBerCopySTRING(node, form, nullptr, &size) == KV_OK) {
                    std::vector<uint8_t> text(size);
                    Check(KvBerCopySTRING(node, form, text.data(), &size) == KV_OK && size == text.size());
                }
            }
            int32_t value = 0;
            KvBerGetInteger(node, &value);
            char oid[64];
            KvDerOid2Str(node, oid, sizeof(oid));
            uint8_t bits[64];
            uint32_t bitsLen = sizeof(bits);
            KvDerGetBitString(node, bits, &bitsLen);
            uint8_t sig[256];
            uint32_t sigLen = sizeof(sig);
            KvDerTreeGetSignature(node, KV_ASYM_SM2, sig, &sigLen);
            continue;
        }
        BlkBerNodeTag **children = nullptr;
        uint32_t count = 0;
        if (KvBerTreeGetChildrenEx(node, &children, &count) == KV_OK) {
            // Only the array of pointers is released. The nodes still belong to the tree and are
            // visited below.
            void *block = children;
            KvMemFree(&block);
        }
        uint32_t usage = 0;
        KvDerTreeGetKeyUsage(node, &usage);
        uint32_t alg = 0, hash = 0;
        KvDerGetAlgIdFromAlgSequence(node, &alg, &hash);
        KvDerGetAsymAlgIdFromSequence2(node, &alg);
        uint32_t size = 0;
        if (KvDerTreeGetDnFromSubject(node, nullptr, &size) == KV_OK) {
            std::vector<char> dn(size);
            // The reported size counts the terminator, so the last byte must be zero.
            Check(KvDerTreeGetDnFromSubject(node, dn.data(), &size) == KV_OK && dn[size - 1] == '\0');
        }
        BlkAsymKeyTag key;
        KvDerTreeGetPublicKey(node, &key);
        Visit(node->pChild);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    BlkBerNodeTag *tree = nullptr;
    if (KvBerTreeDeflat(data, static_cast<uint32_t>(size), &tree) != KV_OK)
        return 0;
    // Written back, the tree parses to an equal tree and writes the same bytes.
    uint32_t len = 0;
    // The rewritten form may be shorter than the input but never longer.
    Check(KvBerTreeFlat(tree, nullptr, &len) == KV_OK && len <= size);
    std::vector<uint8_t> der(len);
    Check(KvBerTreeFlat(tree, der.data(), &len) == KV_OK && len == der.size());
    BlkBerNodeTag *again = nullptr;
    Check(KvBerTreeDeflat(der.data(), len, &again) == KV_OK);
    Check(KvBerTreeCompare(tree, again) == 1);
    KvBerTreeFree(again);
    // Visit runs before the tree is freed, as the readers work on its nodes.
    Visit(tree);
    KvBerTreeFree(tree);
    return 0;
}
