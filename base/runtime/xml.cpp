// C interface over TinyXML documents: handles are TinyXML nodes.
#include <new>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <tinyxml.h>

#include "kvbase.h"

namespace {

// Nesting accepted before a text is handed to the recursive parser.
constexpr int kMaxXmlDepth = 256;
// Zero bytes after a text handed to the parser.
constexpr size_t kParsePadding = 16;

// Pairs a character set with its name in an XML declaration. KvXmlCreate and KvXmlGetEncoding each
// search a table of these rows.
struct EncodingRow {
    EnCharSet i4CharSet;
    const char *szName;
};

// Texts written into a new declaration.
const EncodingRow s_pblkEncodings[] = {
    {KV_CHARSET_UTF8, "utf-8"},
    {KV_CHARSET_GBK, "gbk"},
    {KV_CHARSET_GB2312, "gb2312"},
    {KV_CHARSET_GB18030, "GB18030"},
};

// Handles must be made from a TiXmlNode pointer, which is why documents and elements are cast to
// that type before they are handed out. The document owns its tree: element handles, names and
// values obtained from it end when KvXmlFree deletes it.
TiXmlNode *Node(KvXmlNode h) { return static_cast<TiXmlNode *>(h); }

// Null also results for a handle of another node kind, so callers cover both cases with one test.
TiXmlElement *Element(KvXmlNode h) { return h == nullptr ? nullptr : Node(h)->ToElement(); }

// An element or a document: the nodes that may hold element children.
TiXmlNode *Container(KvXmlNode h)
{
    if (h == nullptr)
        return nullptr;
    TiXmlNode *n = Node(h);
    return n->ToElement() != nullptr || n->ToDocument() != nullptr ? n : nullptr;
}

const char *SkipPast(const char *p, const char *end, const char *marker)
{
    // Returns the place just after the first marker, or `end` when there is none, which also ends
    // the caller's scan.
    const size_t n = strlen(marker);
    for (; p + n <= end; ++p)
        if (memcmp(p, marker, n) == 0)
            return p + n;
    return end;
}

// Whether the markup nests no deeper than kMaxXmlDepth. TinyXML parses
// nested elements recursively, so deep input must not reach it.
bool DepthWithinBound(const char *text, size_t len)
{
    const char *p = text;
    const char *end = text + len;
    int depth = 0;
    while (p < end) {
        if (*p != '<') {
            ++p;
            continue;
        }
        const size_t left = static_cast<size_t>(end - p);
        // Comments and CDATA come before the general `<!` case because they may contain `>`: in
        // `<!-- a > b -->` the general rule would stop too early and read the rest as markup.
        if (left >= 4 && memcmp(p, "<!--", 4) == 0) {
            p = SkipPast(p + 4, end, "-->");
        } else if (left >= 9 && memcmp(p, "<![CDATA[", 9) == 0) {
            p = SkipPast(p + 9, end, "]]>");
        } else if (left >= 2 && (p[1] == '?' || p[1] == '!')) {
            p = SkipPast(p + 2, end, ">");
        } else if (left >= 2 && p[1] == '/') {
            --depth;
            p = SkipPast(p + 2, end, ">");
        } else {
            // A start tag: find its end outside quoted attribute values.
            char quote = 0;
            // A `>` inside quotes does not close the tag, so `<a b="x>y">` ends at its last
            // character.
            const char *q = p + 1;
            for (; q < end; ++q) {
                if (quote != 0) {
                    if (*q == quote)
                        quote = 0;
                } else if (*q == '"' || *q == '\'') {
                    quote = *q;
                } else if (*q == '>') {
                    break;
                }
            }
            if (q >= end)
                return true; // unterminated: the parser reports it
            // A self-closing tag adds no level. With the limit of 256, the 257th element left open
            // is refused. `q` starts after the `<`, so `q[-1]` stays inside the text.
            if (q[-1] != '/' && ++depth > kMaxXmlDepth)
                return false;
            p = q + 1;
        }
    }
    return true;
}

KvResult ParseText(const char *text, size_t len, KvXmlNode *phDoc)
{
    // Must come before the parse, whose recursion follows the nesting of the input.
    if (!DepthWithinBound(text, len))
        return KV_ERR_XML_PARSE;
    TiXmlDocument *doc = new (std::nothrow) TiXmlDocument();
    if (doc == nullptr)
        return KV_ERR_NO_MEMORY;
    // Parse takes no length and stops at a zero byte, so `text` must be terminated;
    // KvXmlLoadFromMemory sees to that.
    doc->Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
    if (doc->Error()) {
        delete doc;
        return KV_ERR_XML_PARSE;
    }
    *phDoc = static_cast<TiXmlNode *>(doc);
    return KV_OK;
}

// Runs a body that may allocate inside TinyXML; an allocation failure
// there must not leave the C interface as an exception.
template <typename Body> KvResult Guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return KV_ERR_NO_MEMORY;
    } catch (...) {
        return KV_ERR_GENERAL;
    }
}

} // namespace

extern "C" {

KvResult KvXmlSetCondenseWhiteSpace(int32_t i4Condense)
{
    // Only the value 1 turns condensing on. TinyXML keeps this setting in a static member, so it
    // affects every document parsed afterwards and not just one.
    TiXmlBase::SetCondenseWhiteSpace(i4Condense == 1);
    return KV_OK;
}

KvResult KvXmlGetCondenseWhiteSpace(uint32_t *pu4Condense)
{
    if (pu4Condense == nullptr)
        return KV_ERR_PARAM;
    *pu4Condense = TiXmlBase::IsWhiteSpaceCondensed() ? 1 : 0;
    return KV_OK;
}

KvResult KvXmlCreate(EnCharSet i4CharSet, KvXmlNode *phDoc)
{
    if (phDoc == nullptr)
        return KV_ERR_PARAM;
    const char *encoding = nullptr;
    for (const EncodingRow &row : s_pblkEncodings)
        if (row.i4CharSet == i4CharSet)
            encoding = row.szName;
    // A character set outside the table is refused before anything is allocated. The name is only
    // recorded in the declaration; this code converts no text.
    if (encoding == nullptr)
        return KV_ERR_PARAM;
    return Guarded([&] {
        TiXmlDocument *doc = new TiXmlDocument();
        // The document takes ownership of the declaration. It becomes the first child, which is
        // where KvXmlGetEncoding looks for it.
        doc->LinkEndChild(new TiXmlDeclaration("1.0", encoding, ""));
        *phDoc = static_cast<TiXmlNode *>(doc);
        return KV_OK;
    });
}

KvResult KvXmlLoadFromMemory(const char *szText, uint32_t u4Len, KvXmlNode *phDoc)
{
    if (phDoc == nullptr)
        return KV_ERR_PARAM;
    *phDoc = nullptr;
    if (szText == nullptr)
        return KV_ERR_PARAM;
    // A length of 0 means that the text is zero-terminated.
    size_t len = u4Len == 0 ? strlen(szText) : u4Len;
    // Text ends at the first zero byte even if the given length is larger: with length 10 and a
    // zero at index 7, seven bytes are parsed.
    const void *nul = memchr(szText, 0, len);
    if (nul != nullptr)
        len = static_cast<size_t>(static_cast<const char *>(nul) - szText);
    // TinyXML's entity and comment scanners may look a few bytes past the
    // terminator of malformed text, so it always parses a copy followed by
    // a run of zero bytes.
    char *copy = static_cast<char *>(calloc(len + kParsePadding, 1));
    if (copy == nullptr)
        return KV_ERR_NO_MEMORY;
    memcpy(copy, szText, len);
    // Guarded turns exceptions into result codes, so the copy is freed on every path. The document
    // holds its own strings and does not need the copy.
    const KvResult rc = Guarded([&] { return ParseText(copy, len, phDoc); });
    free(copy);
    return rc;
}

KvResult KvXmlLoadFromFile(const char *szPath, KvXmlNode *phDoc)
{
    if (phDoc == nullptr)
        return KV_ERR_PARAM;
    *phDoc = nullptr;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    // Every failure after the handle check is reported as KV_ERR_XML_PARSE, so callers cannot tell
    // an unreadable file from bad markup.
    if (szPath == nullptr || KvFileReadA(szPath, &data, &len, 0) != KV_OK)
        return KV_ERR_XML_PARSE;
    // An empty file is caught here, because KvXmlLoadFromMemory would take length 0 as a request
    // to search for a terminator.
    const KvResult rc =
        len == 0 ? KV_ERR_XML_PARSE : KvXmlLoadFromMemory(reinterpret_cast<char *>(data), len, phDoc);
    void *block = data;
    KvMemFree(&block);
    return rc == KV_OK ? KV_OK : KV_ERR_XML_PARSE;
}

KvResult KvXmlWriteToFile(KvXmlNode hDoc, const char *szPath)
{
    if (hDoc == nullptr || szPath == nullptr || Node(hDoc)->ToDocument() == nullptr)
        return KV_ERR_PARAM;
    return Guarded([&] { return Node(hDoc)->ToDocument()->SaveFile(szPath) ? KV_OK : KV_ERR_GENERAL; });
}

KvResult KvXmlWriteToMemory(KvXmlNode hDoc, char *szOut, uint32_t *pu4Len)
{
    if (hDoc == nullptr || pu4Len == nullptr || Node(hDoc)->ToDocument() == nullptr)
        return KV_ERR_PARAM;
    return Guarded([&] {
        TiXmlPrinter printer;
        printer.SetIndent("    ");
        printer.SetLineBreak("\n");
        Node(hDoc)->Accept(&printer);
        const size_t n = printer.Size();
        // Leaves room for the terminator, so `n + 1` still fits in 32 bits.
        if (n >= 0xFFFFFFFFu)
            return KV_ERR_DATA_LENGTH;
        // Sizes include the terminating zero: 40 characters of output are reported as 41.
        if (szOut == nullptr) {
            *pu4Len = static_cast<uint32_t>(n + 1);
            return KV_OK;
        }
        // The needed size is not stored on this failure; it comes from a call with a null buffer.
        if (*pu4Len < n + 1)
            return KV_ERR_BUFFER_TOO_SMALL;
        memcpy(szOut, printer.CStr(), n + 1);
        *pu4Len = static_cast<uint32_t>(n + 1);
        return KV_OK;
    });
}

KvResult KvXmlFree(KvXmlNode hDoc)
{
    // Only a document can be freed. An element belongs to its document, and deleting the document
    // deletes all nodes below it.
    if (hDoc == nullptr || Node(hDoc)->ToDocument() == nullptr)
        return KV_ERR_PARAM;
    delete Node(hDoc)->ToDocument();
    return KV_OK;
}

KvResult KvXmlGetChildren(KvXmlNode hNode, KvXmlNode *phChildren, uint32_t *pu4Count)
{
    TiXmlNode *node = Container(hNode);
    if (node == nullptr || pu4Count == nullptr)
        return KV_ERR_PARAM;
    uint32_t count = 0;
    // Counts element children only, skipping text and comments. The count is taken before anything
    // is stored, so an array that is too small stays untouched.
    for (TiXmlElement *e = node->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        ++count;
    if (phChildren == nullptr) {
        *pu4Count = count;
        return KV_OK;
    }
    if (*pu4Count < count)
        return KV_ERR_BUFFER_TOO_SMALL;
    uint32_t i = 0;
    for (TiXmlElement *e = node->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        phChildren[i++] = static_cast<TiXmlNode *>(e);
    *pu4Count = count;
    return KV_OK;
}

KvResult KvXmlGetSingleChild(KvXmlNode hNode, const char *szName, KvXmlNode *phChild)
{
    TiXmlNode *node = Container(hNode);
    // A missing child is not an error: the call returns KV_OK with a null `*phChild`, which the
    // caller must test.
    if (node == nullptr || szName == nullptr || phChild == nullptr)
        return KV_ERR_PARAM;
    *phChild = node->FirstChild(szName);
    return KV_OK;
}

KvResult KvXmlGetClassName(KvXmlNode hElement, const char **pszName)
{
    TiXmlElement *e = Element(hElement);
    if (e == nullptr || pszName == nullptr)
        return KV_ERR_PARAM;
    *pszName = e->Value();
    return KV_OK;
}

KvResult KvXmlGetText(KvXmlNode hElement, const char **pszText)
{
    TiXmlElement *e = Element(hElement);
    if (e == nullptr || pszText == nullptr)
        return KV_ERR_PARAM;
    // Only the first child is considered: `<a>x<b/></a>` gives "x", while `<a><b/>x</a>` gives
    // null. Both return KV_OK.
    const TiXmlNode *first = e->FirstChild();
    *pszText = first != nullptr && first->ToText() != nullptr ? first->Value() : nullptr;
    return KV_OK;
}

KvResult KvXmlSetText(KvXmlNode hElement, const char *szText)
{
    TiXmlElement *e = Element(hElement);
    if (e == nullptr || szText == nullptr)
        return KV_ERR_PARAM;
    return Guarded([&] {
        if (e->FirstChild() != nullptr)
            e->FirstChild()->SetValue(szText);
        else
            e->LinkEndChild(new TiXmlText(szText));
        return KV_OK;
    });
}

KvResult KvXmlGetAttribute(KvXmlNode hElement, const char *szName, const char **pszValue)
{
    // A present but empty attribute is KV_OK with an empty string, while a missing one stores null
    // and returns KV_ERR_XML_NO_ATTRIBUTE.
    TiXmlElement *e = Element(hElement);
    if (e == nullptr || szName == nullptr || pszValue == nullptr)
        return KV_ERR_PARAM;
    *pszValue = e->Attribute(szName);
    return *pszValue != nullptr ? KV_OK : KV_ERR_XML_NO_ATTRIBUTE;
}

KvResult KvXmlGetAttributes(KvXmlNode hElement, BlkXmlAttrTag *pblkAttrs, uint32_t *pu4Count)
{
    TiXmlElement *e = Element(hElement);
    if (e == nullptr || pu4Count == nullptr)
        return KV_ERR_PARAM;
    uint32_t count = 0;
    for (const TiXmlAttribute *a = e->FirstAttribute(); a != nullptr; a = a->Next())
        ++count;
    // A null array asks for the count alone, as in KvXmlGetChildren.
    if (pblkAttrs == nullptr) {
        *pu4Count = count;
        return KV_OK;
    }
    if (*pu4Count < count)
        return KV_ERR_BUFFER_TOO_SMALL;
    uint32_t i = 0;
    for (const TiXmlAttribute *a = e->FirstAttribute(); a != nullptr; a = a->Next(), ++i) {
        // The strings stay in the document, so these pointers hold only until the attribute is
        // changed or the document is freed.
        pblkAttrs[i].szName = a->Name();
        pblkAttrs[i].szValue = a->Value();
    }
    *pu4Count = count;
    return KV_OK;
}

KvResult KvXmlSetAttribute(KvXmlNode hElement, const char *szName, const char *szValue)
{
    TiXmlElement *e = Element(hElement);
    if (e == nullptr || szName == nullptr || szValue == nullptr)
        return KV_ERR_PARAM;
    return Guarded([&] {
        // Replaces the value if the name already exists and adds the attribute otherwise.
        e->SetAttribute(szName, szValue);
        return KV_OK;
    });
}

KvResult KvXmlAddChild(KvXmlNode hParent, const char *szName, const char *szText, KvXmlNode *phChild)
{
    TiXmlNode *parent = Container(hParent);
    if (parent == nullptr || szName == nullptr)
        return KV_ERR_PARAM;
    return Guarded([&] {
        TiXmlElement *child = new TiXmlElement(szName);
        if (szText != nullptr)
            child->LinkEndChild(new TiXmlText(szText));
        // Appends the child and gives it to the parent, so the handle returned below must not be
        // freed on its own. The parent may be the document itself, which is how a new document
        // gets its root.
        parent->LinkEndChild(child);
        if (phChild != nullptr)
            *phChild = static_cast<TiXmlNode *>(child);
        return KV_OK;
    });
}

KvResult KvXmlGetEncoding(KvXmlNode hNode, EnCharSet *pi4CharSet)
{
    if (hNode == nullptr || pi4CharSet == nullptr)
        return KV_ERR_PARAM;
    // Any node of the tree will do, since the owning document is looked up from it.
    const TiXmlDocument *doc = Node(hNode)->GetDocument();
    if (doc == nullptr)
        return KV_ERR_PARAM;
    const TiXmlNode *first = doc->FirstChild();
    // The declaration must be the very first node; a comment before it leads to
    // KV_ERR_INVALID_DATA.
    const TiXmlDeclaration *decl = first != nullptr ? first->ToDeclaration() : nullptr;
    const char *encoding = decl != nullptr ? decl->Encoding() : nullptr;
    if (encoding == nullptr || encoding[0] == '\0')
        return KV_ERR_INVALID_DATA;
    static const EncodingRow kRead[] = {
        {KV_CHARSET_UTF8, "utf-8"},
        {KV_CHARSET_GBK, "gbk"},
        {KV_CHARSET_GB2312, "gb2312"},
        {KV_CHARSET_GB18030, "gb18030"},
    };
    *pi4CharSet = KV_CHARSET_UNKNOWN;
    // Case is ignored, so "UTF-8" matches "utf-8". A name outside the table still returns KV_OK,
    // with KV_CHARSET_UNKNOWN as the answer.
    for (const EncodingRow &row : kRead)
        if (strcasecmp(encoding, row.szName) == 0)
            *pi4CharSet = row.i4CharSet;
    return KV_OK;
}

} // extern "C"
