/*
 * Drives the XML and JSON functions of the base library through their C interface, from text to
 * tree and back to text. Handles come out through pointer parameters and are owned by small guard
 * structs, or freed by hand where the freeing itself is under test. The XML tests cover
 * navigation, editing, character sets, nesting limits and the white space switch, which is
 * process-wide state and therefore has to be left as it was found. The JSON tests cover typed
 * reads, the size protocol of the writer, and the wiping of secret strings in place and in freed
 * memory. Refused input is checked for its error code and often for a cleared output handle.
 */
#include "freed_text_watch.h"
#include "kvbase.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Owns one document handle, so an ASSERT that returns early from a test still frees the tree. It
// must hold the document itself: KvXmlFree refuses an element handle with KV_ERR_PARAM.
struct XmlDoc {
    KvXmlNode doc = nullptr;
    ~XmlDoc()
    {
        if (doc != nullptr)
            KvXmlFree(doc);
    }
};

// Asks for the size with a null buffer, then writes into a string of that size. The reported
// length includes the terminating zero, which is why the last byte is cut off again. EXPECT is
// used because a gtest ASSERT cannot stand in a function that returns a value.
std::string Print(KvXmlNode doc)
{
    uint32_t len = 0;
    EXPECT_EQ(KvXmlWriteToMemory(doc, nullptr, &len), KV_OK);
    std::string out(len, 'x');
    EXPECT_EQ(KvXmlWriteToMemory(doc, &out[0], &len), KV_OK);
    out.resize(len - 1);
    return out;
}

TEST(Xml, LoadNavigateAndEdit)
{
    // The root holds five child nodes, in the order text, comment, x, text, y, of which two are
    // elements. The counts and the printed form below depend on this mix.
    const char text[] = "<?xml version=\"1.0\" encoding=\"GBK\"?>\n"
                        "<root a=\"1\" b=\"two\">hello<!-- note --><x>1</x>tail<y/></root>";
    XmlDoc d;
    ASSERT_EQ(KvXmlLoadFromMemory(text, 0, &d.doc), KV_OK);
    // The starting value 99 makes sure that the character set compared below was really written by
    // the call.
    EnCharSet cs = 99;
    ASSERT_EQ(KvXmlGetEncoding(d.doc, &cs), KV_OK);
    EXPECT_EQ(cs, KV_CHARSET_GBK);

    KvXmlNode root = nullptr;
    ASSERT_EQ(KvXmlGetSingleChild(d.doc, "root", &root), KV_OK);
    ASSERT_NE(root, nullptr);
    const char *name = nullptr;
    ASSERT_EQ(KvXmlGetClassName(root, &name), KV_OK);
    EXPECT_STREQ(name, "root");
    const char *value = nullptr;
    ASSERT_EQ(KvXmlGetText(root, &value), KV_OK);
    EXPECT_STREQ(value, "hello");
    ASSERT_EQ(KvXmlGetEncoding(root, &cs), KV_OK); // any node of the document

    // Text, comments and other children are not counted.
    uint32_t count = 0;
    // A null array asks for the number of child elements alone.
    ASSERT_EQ(KvXmlGetChildren(root, nullptr, &count), KV_OK);
    EXPECT_EQ(count, 2u);
    KvXmlNode children[2] = {};
    // With room for one of the two children the call fails and leaves the count at 1. It does not
    // report the size needed, so a caller has to ask again with a null array.
    count = 1;
    EXPECT_EQ(KvXmlGetChildren(root, children, &count), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 2;
    ASSERT_EQ(KvXmlGetChildren(root, children, &count), KV_OK);
    ASSERT_EQ(KvXmlGetClassName(children[1], &name), KV_OK);
    EXPECT_STREQ(name, "y");
    // An element without text is no error: the call succeeds and hands back a null pointer, so
    // callers must test the pointer as well as the result.
    ASSERT_EQ(KvXmlGetText(children[1], &value), KV_OK);
    EXPECT_EQ(value, nullptr);

    BlkXmlAttrTag attrs[2];
    count = 0;
    // Attributes follow the same protocol as children: count with a null array, fail on a short
    // one, then fill in document order.
    ASSERT_EQ(KvXmlGetAttributes(root, nullptr, &count), KV_OK);
    EXPECT_EQ(count, 2u);
    count = 1;
    EXPECT_EQ(KvXmlGetAttributes(root, attrs, &count), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 2;
    ASSERT_EQ(KvXmlGetAttributes(root, attrs, &count), KV_OK);
    EXPECT_STREQ(attrs[1].szName, "b");
    EXPECT_STREQ(attrs[1].szValue, "two");
    ASSERT_EQ(KvXmlGetAttribute(root, "a", &value), KV_OK);
    EXPECT_STREQ(value, "1");
    // A missing attribute has an error code of its own, and the value still pointing at "1" from
    // the call before is cleared.
    EXPECT_EQ(KvXmlGetAttribute(root, "zz", &value), KV_ERR_XML_NO_ATTRIBUTE);
    EXPECT_EQ(value, nullptr);

    // The edits act on the live tree. Setting the root's text replaces the leading "hello" and
    // leaves the later "tail" alone, while y, which had no text, gains one. The handles in
    // children stay usable throughout.
    ASSERT_EQ(KvXmlSetAttribute(root, "a", "3"), KV_OK);
    ASSERT_EQ(KvXmlSetText(root, "bye"), KV_OK);
    ASSERT_EQ(KvXmlSetText(children[1], "new"), KV_OK);
    KvXmlNode added = nullptr;
    ASSERT_EQ(KvXmlAddChild(root, "z", "t", &added), KV_OK);
    ASSERT_EQ(KvXmlGetText(added, &value), KV_OK);
    EXPECT_STREQ(value, "t");
    // Both the text and the output handle may be null; the result is an empty element, printed as
    // <w /> below.
    EXPECT_EQ(KvXmlAddChild(root, "w", nullptr, nullptr), KV_OK);
    // The writer lays the tree out afresh: four spaces per level, one line for an element that
    // holds just text, and separate lines for the mixed content of the root. The comment and
    // "tail" keep their places among the elements.
    EXPECT_EQ(Print(d.doc), "<?xml version=\"1.0\" encoding=\"GBK\" ?>\n"
                            "<root a=\"3\" b=\"two\">\n"
                            "    bye\n"
                            "    <!-- note -->\n"
                            "    <x>1</x>\n"
                            "    tail\n"
                            "    <y>new</y>\n"
                            "    <z>t</z>\n"
                            "    <w />\n"
                            "</root>\n");

    // Arguments of the wrong node kind are refused, not dereferenced.
    KvXmlNode textNode = nullptr;
    // Taken from the array filled before the edits; adding children to the root does not move
    // existing nodes.
    KvXmlNode x = children[0];
    // The lookup compares a node's value, so the root's own text "bye" finds the text node. That
    // gives the test a valid handle of the wrong kind.
    ASSERT_EQ(KvXmlGetSingleChild(root, "bye", &textNode), KV_OK);
    ASSERT_NE(textNode, nullptr);
    EXPECT_EQ(KvXmlGetClassName(textNode, &name), KV_ERR_PARAM);
    EXPECT_EQ(KvXmlGetChildren(textNode, nullptr, &count), KV_ERR_PARAM);
    // The refusal matters for ownership too: x remains part of the tree that d frees at the end.
    EXPECT_EQ(KvXmlFree(x), KV_ERR_PARAM);
    EXPECT_EQ(KvXmlGetClassName(d.doc, &name), KV_ERR_PARAM);
    EXPECT_EQ(KvXmlGetText(nullptr, &value), KV_ERR_PARAM);
}

// A length of 0 means the text ends at its terminating zero; any other length is taken as the
// exact number of bytes. Both ways must build the same tree, which is compared through its printed
// form.
TEST(Xml, LengthBoundedLoadAndEncodings)
{
    const std::string text = "<a><b>1</b></a>";
    XmlDoc whole, bounded;
    ASSERT_EQ(KvXmlLoadFromMemory(text.c_str(), 0, &whole.doc), KV_OK);
    // Exactly the length, not terminated within it.
    std::vector<char> raw(text.begin(), text.end());
    raw.push_back('<'); // what follows the length must not be read
    // The text is 15 bytes long and the buffer 16. If the extra '<' were parsed, the document
    // would be malformed and the load would fail.
    ASSERT_EQ(KvXmlLoadFromMemory(raw.data(), static_cast<uint32_t>(text.size()), &bounded.doc), KV_OK);
    EXPECT_EQ(Print(whole.doc), Print(bounded.doc));
    // A document without a declaration gives an error here, whereas a declared but unrecognised
    // name, such as latin1 below, succeeds with KV_CHARSET_UNKNOWN. Callers have to handle the two
    // separately.
    EnCharSet cs = 0;
    EXPECT_EQ(KvXmlGetEncoding(whole.doc, &cs), KV_ERR_INVALID_DATA); // no declaration

    struct Case {
        EnCharSet set;
        const char *written;
    };
    // The spelling matters as the output is compared exactly: GB18030 is written in capitals, the
    // other three in small letters. Reading the set back closes the circle from constant to name
    // to constant.
    const Case cases[] = {{KV_CHARSET_UTF8, "utf-8"},
                          {KV_CHARSET_GBK, "gbk"},
                          {KV_CHARSET_GB18030, "GB18030"},
                          {KV_CHARSET_GB2312, "gb2312"}};
    for (const Case &c : cases) {
        XmlDoc d;
        ASSERT_EQ(KvXmlCreate(c.set, &d.doc), KV_OK);
        EXPECT_EQ(Print(d.doc), std::string("<?xml version=\"1.0\" encoding=\"") + c.written + "\" ?>\n");
        ASSERT_EQ(KvXmlGetEncoding(d.doc, &cs), KV_OK);
        EXPECT_EQ(cs, c.set);
    }
    KvXmlNode doc = nullptr;
    // Values on either side of the accepted sets are refused before a document is made.
    EXPECT_EQ(KvXmlCreate(4, &doc), KV_ERR_PARAM);
    EXPECT_EQ(KvXmlCreate(-1, &doc), KV_ERR_PARAM);

    XmlDoc other;
    ASSERT_EQ(KvXmlLoadFromMemory("<?xml version=\"1.0\" encoding=\"latin1\"?><a/>", 0, &other.doc), KV_OK);
    ASSERT_EQ(KvXmlGetEncoding(other.doc, &cs), KV_OK);
    EXPECT_EQ(cs, KV_CHARSET_UNKNOWN);
}

TEST(Xml, MalformedAndDeepInputIsRefused)
{
    // A parser that recurses once per level could run out of stack on 100000 open elements, so
    // such nesting has to end in an ordinary parse error.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    std::string hidden; // '>' and "/>" inside attribute values do not hide depth
    for (int i = 0; i < 100000; ++i)
        hidden += "<a x=\"/>\" y='>'>";
    // In the last case a scan that took the "/>" inside x's value for the end of the tag would
    // count each element as closed and see no depth at all. The short cases cover a mismatched end
    // tag, an unfinished tag, empty text and text without an element.
    const std::string cases[] = {"<a><b></a>", "<a", "", "text only <", deep, hidden};
    for (const std::string &c : cases) {
        // Starts from a non-null handle, so finding null afterwards proves that a failed load
        // clears it.
        KvXmlNode doc = reinterpret_cast<KvXmlNode>(0x1);
        // The message shows 20 characters at most, as two of the cases run to hundreds of
        // thousands.
        EXPECT_EQ(KvXmlLoadFromMemory(c.c_str(), 0, &doc), KV_ERR_XML_PARSE) << c.substr(0, 20);
        EXPECT_EQ(doc, nullptr);
    }
    // Text that ends inside an entity, comment or section; the parser may
    // read past the end of such text, so it only ever sees a padded copy.
    const char *endings[] = {"<a>&",    "<a>&#",  "<a>&#x",        "<a>&am",
                             "<a><!--", "<a><!-", "<a><![CDATA[x", "<a b='&"};
    // Either result is accepted, because what counts here is that the load returns without reading
    // beyond the given length. A tree that was built after all has to be freed.
    for (const char *text : endings) {
        KvXmlNode doc = nullptr;
        const KvResult rc = KvXmlLoadFromMemory(text, static_cast<uint32_t>(strlen(text)), &doc);
        EXPECT_TRUE(rc == KV_OK || rc == KV_ERR_XML_PARSE) << text;
        if (doc != nullptr)
            KvXmlFree(doc);
    }
    // 200 properly closed levels must load, so the nesting limit lies somewhere between 200 and
    // 100000. Lowering it below 200 breaks this test.
    std::string fine;
    for (int i = 0; i < 200; ++i)
        fine += "<a>";
    for (int i = 0; i < 200; ++i)
        fine += "</a>";
    XmlDoc ok;
    EXPECT_EQ(KvXmlLoadFromMemory(fine.c_str(), 0, &ok.doc), KV_OK);
    KvXmlNode doc = nullptr;
    EXPECT_EQ(KvXmlLoadFromMemory(nullptr, 0, &doc), KV_ERR_PARAM);
    EXPECT_EQ(KvXmlLoadFromMemory("<a/>", 0, nullptr), KV_ERR_PARAM);
}

TEST(Xml, FilesAndWhiteSpaceSwitch)
{
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/kv_xml_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/doc.xml";
    {
        // The inner block frees this document before the file is loaded again, so the later checks
        // depend on what was written to disk.
        XmlDoc d;
        ASSERT_EQ(KvXmlCreate(KV_CHARSET_UTF8, &d.doc), KV_OK);
        ASSERT_EQ(KvXmlAddChild(d.doc, "cfg", "  two  words ", nullptr), KV_OK);
        ASSERT_EQ(KvXmlWriteToFile(d.doc, path.c_str()), KV_OK);
        // A target whose parent directory does not exist is reported as a general error, not as a
        // parse or parameter error.
        EXPECT_EQ(KvXmlWriteToFile(d.doc, (std::string(dir) + "/no/such").c_str()), KV_ERR_GENERAL);
    }
    // Condensing is expected to be on at the start; 9 is neither setting, so the value must have
    // been written by the call.
    uint32_t condensed = 9;
    ASSERT_EQ(KvXmlGetCondenseWhiteSpace(&condensed), KV_OK);
    EXPECT_EQ(condensed, 1u);
    // The order of the flags matters: the switch outlives this test, and ending with 1 puts back
    // the setting found above.
    for (int32_t flag : {0, 1}) {
        ASSERT_EQ(KvXmlSetCondenseWhiteSpace(flag), KV_OK);
        XmlDoc d;
        ASSERT_EQ(KvXmlLoadFromFile(path.c_str(), &d.doc), KV_OK);
        KvXmlNode cfg = nullptr;
        ASSERT_EQ(KvXmlGetSingleChild(d.doc, "cfg", &cfg), KV_OK);
        const char *text = nullptr;
        ASSERT_EQ(KvXmlGetText(cfg, &text), KV_OK);
        // The same file is read both times, so the difference arises while loading. With
        // condensing, "  two  words " loses its outer spaces and the inner pair shrinks to one;
        // without it the text comes back unchanged.
        EXPECT_STREQ(text, flag == 1 ? "two words" : "  two  words ");
    }
    KvXmlNode doc = reinterpret_cast<KvXmlNode>(0x1);
    // An absent file gives the same code as malformed text, so a caller cannot tell the two apart
    // by the result.
    EXPECT_EQ(KvXmlLoadFromFile((std::string(dir) + "/missing.xml").c_str(), &doc), KV_ERR_XML_PARSE);
    EXPECT_EQ(doc, nullptr);
    std::system((std::string("rm -rf ") + dir).c_str());
}

// KvJsonFree takes the address of the handle, because it sets the handle to null after freeing the
// tree. The destructor also covers tests that leave early through an ASSERT.
struct JsonValue {
    KvJsonValue v = nullptr;
    ~JsonValue() { KvJsonFree(&v); }
};

TEST(Json, LoadReadAndWrite)
{
    JsonValue j;
    // The numbers sit at the edges of 32 bits: -2147483648 is the lowest signed value, 3000000000
    // is above the signed maximum of 2147483647, and 18446744073709551615 is the largest 64-bit
    // unsigned value. The comment inside the text must be accepted.
    ASSERT_EQ(KvJsonLoadFromMemory(
                  "{\"Type\": \"Sign\", // a comment\n \"n\": 5, \"u\": 18446744073709551615, "
                  "\"r\": 1.5, \"b\": true, \"big\": 3000000000, \"neg\": -2147483648, \"z\": null}",
                  0, &j.v),
              KV_OK);
    const char *text = nullptr;
    ASSERT_EQ(KvJsonGetAttrString(j.v, "Type", &text), KV_OK);
    EXPECT_STREQ(text, "Sign");
    // A member of another type and a missing member give the same error, and the output is cleared
    // on the mismatch. Numbers are not turned into text.
    EXPECT_EQ(KvJsonGetAttrString(j.v, "n", &text), KV_ERR_PARAM);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(KvJsonGetAttrString(j.v, "missing", &text), KV_ERR_PARAM);

    struct NumCase {
        const char *name;
        uint32_t type;
        KvResult rc;
        double expected;
    };
    // The requested type has to match how the value is held; nothing is converted, so even 5 is
    // refused as unsigned. Expected values are doubles, which hold the 32-bit integers exactly.
    const NumCase cases[] = {
        {"n", KV_JSON_INT, KV_OK, 5},
        {"n", KV_JSON_UINT, KV_ERR_PARAM, 0}, // 5 reads as a signed integer
        {"neg", KV_JSON_INT, KV_OK, -2147483648.0},
        {"big", KV_JSON_INT, KV_ERR_PARAM, 0}, // out of the 32-bit range
        {"u", KV_JSON_UINT, KV_ERR_PARAM, 0},  // unsigned, but above 32 bits
        {"r", KV_JSON_REAL, KV_OK, 1.5},
        {"r", KV_JSON_INT, KV_ERR_PARAM, 0},
        {"b", KV_JSON_BOOL, KV_OK, 1},
        {"Type", KV_JSON_STRING, KV_ERR_PARAM, 0},
        {"z", KV_JSON_NULL, KV_ERR_PARAM, 0},
        {"missing", KV_JSON_INT, KV_ERR_PARAM, 0},
    };
    for (const NumCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
        // The function writes through an untyped pointer, and the requested type decides how many
        // bytes. The union offers room for the largest, and the test reads back the member that
        // belongs to the type.
        union {
            int32_t i;
            uint32_t u;
            double d;
            uint8_t b;
        } out;
        std::memset(&out, 0, sizeof(out));
        ASSERT_EQ(KvJsonGetAttrNumeric(j.v, c.type, c.name, &out), c.rc);
        if (c.rc != KV_OK)
            continue;
        const double got = c.type == KV_JSON_INT    ? out.i
                           : c.type == KV_JSON_UINT ? out.u
                           : c.type == KV_JSON_REAL ? out.d
                                                    : out.b;
        EXPECT_EQ(got, c.expected);
    }

    JsonValue answer;
    ASSERT_EQ(KvJsonCreate(0, &answer.v), KV_OK);
    ASSERT_EQ(KvJsonSetAttrString(answer.v, "a", "b"), KV_OK);
    uint32_t len = 0;
    // {"a":"b"} has 9 characters, and the terminating zero makes 10.
    ASSERT_EQ(KvJsonWriteToMemory(answer.v, nullptr, &len), KV_OK);
    EXPECT_EQ(len, 10u);
    char out[10];
    // Nine bytes would hold the characters but not the terminator, so the call fails. Unlike the
    // XML child count, the length is raised to the needed 10, and the next call uses it directly.
    len = 9;
    EXPECT_EQ(KvJsonWriteToMemory(answer.v, out, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 10u);
    ASSERT_EQ(KvJsonWriteToMemory(answer.v, out, &len), KV_OK);
    EXPECT_STREQ(out, "{\"a\":\"b\"}");

    EXPECT_EQ(KvJsonWriteToMemory(nullptr, out, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvJsonSetAttrString(answer.v, "a", nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvJsonFree(nullptr), KV_ERR_PARAM);
}

// Every string value of a request, flat or nested in objects and arrays, is
// zeroed by the wiping step while the tree still stands; numbers and the
// tree's shape stay.
TEST(Json, WipingStepZeroesEveryStringValue)
{
    const std::string pin = "S3cretPIN-4711-S3cretPIN-4711";
    const std::string key = "MHcCAQEEIIhJ0e9s1fQ6uE1CZ1a0bB2kQ7p5Y9xU3c2A";
    // Five string values at different depths: Type and Pin at the top, PriKey in an object, the
    // PIN in an array, and Deep in an object inside that array. A wipe that stops at the first
    // level would miss three.
    const std::string request = "{\"Type\":\"kvKeyVerifyPin\",\"Pin\":\"" + pin +
                                "\",\"n\":5,\"Keys\":{\"PriKey\":\"" + key + "\",\"List\":[\"" + pin +
                                "\",{\"Deep\":\"" + key + "\"},true]}}";
    JsonValue j;
    ASSERT_EQ(KvJsonLoadFromMemory(request.c_str(), 0, &j.v), KV_OK);
    // Addresses and lengths are recorded before the wipe. They point into the tree's own storage,
    // so they can be read later as long as the tree has not been freed or changed in shape.
    std::vector<std::pair<const char *, size_t>> texts;
    // Walks the tree with a stack of its own instead of recursion. The handle is a Json::Value
    // pointer underneath, and iterating over a scalar yields no members, so leaves need no special
    // case.
    std::vector<const Json::Value *> pending = {static_cast<const Json::Value *>(j.v)};
    while (!pending.empty()) {
        const Json::Value *v = pending.back();
        pending.pop_back();
        const char *begin = nullptr, *end = nullptr;
        if (v->isString() && v->getString(&begin, &end))
            texts.emplace_back(begin, size_t(end - begin));
        for (const Json::Value &member : *v)
            pending.push_back(&member);
    }
    // Member names are not string values and are not counted. The check also guards the loop
    // below, which would pass trivially if no texts had been collected.
    ASSERT_EQ(texts.size(), 5u) << "Type, Pin, PriKey, the listed PIN and Deep";

    ASSERT_EQ(KvJsonWipeStrings(j.v), KV_OK);
    // Compares over the original lengths, so shortening the strings without zeroing their bytes
    // would fail here.
    for (const auto &text : texts)
        EXPECT_EQ(std::string(text.second, '\0'), std::string(text.first, text.second));
    int32_t n = 0;
    EXPECT_EQ(KvJsonGetAttrNumeric(j.v, KV_JSON_INT, "n", &n), KV_OK);
    EXPECT_EQ(n, 5);
    uint32_t type = KV_JSON_NULL;
    EXPECT_EQ(KvJsonGetAttrType(j.v, "Keys", &type), KV_OK);
    EXPECT_EQ(type, KV_JSON_OBJECT);
    EXPECT_EQ(KvJsonWipeStrings(nullptr), KV_ERR_PARAM);
}

// No heap block holding a text of the tree goes back to the allocator
// unwiped: freeing a tree, a parse that failed half-way, a replaced member
// and the writer's output. (Texts of up to 13 bytes stay inside the JSON
// library's own short temporaries, so every heap copy counted is one of
// these functions'.)
TEST(Json, FreedTreesLeaveNoTextBehind)
{
    // Without the hook a count of zero would prove nothing, so the test is skipped rather than
    // passed.
    if (!kvtest::FreedTextWatch::Available())
        GTEST_SKIP() << "needs AddressSanitizer's free hook";
    const std::string pin = "S3cretPIN-4711-S3cretPIN-4711", shortPin = "Qz7Kp9Lw";
    const std::string request = "{\"Pin\":\"" + pin + "\",\"Keys\":[{\"PriKey\":\"" + pin + "\"}]}";
    // The Pin member is complete when the parser meets the missing value of NewPin, so a partly
    // built tree already holds the secret at the moment of failure.
    const std::string broken = "{\"Pin\":\"" + shortPin + "\",\"NewPin\":}";
    KvJsonValue v = nullptr;
    ASSERT_EQ(KvJsonLoadFromMemory(request.c_str(), 0, &v), KV_OK);
    {
        // The watch starts after the load, so it covers the freeing of the tree and none of the
        // parser's temporaries.
        kvtest::FreedTextWatch watch(pin);
        EXPECT_EQ(KvJsonFree(&v), KV_OK);
        EXPECT_EQ(watch.Count(), 0u) << "a freed tree";
    }
    {
        // Here the watch has to start before the load, since the partial tree is both built and
        // freed inside that call.
        kvtest::FreedTextWatch watch(shortPin);
        EXPECT_EQ(KvJsonLoadFromMemory(broken.c_str(), 0, &v), KV_ERR_PARAM);
        EXPECT_EQ(watch.Count(), 0u) << "what a failed parse built";
    }
    JsonValue answer;
    ASSERT_EQ(KvJsonCreate(0, &answer.v), KV_OK);
    ASSERT_EQ(KvJsonSetAttrString(answer.v, "StringResult", shortPin.c_str()), KV_OK);
    // The output buffer is allocated outside the watched block because it rightly holds the text;
    // freeing it there would be counted.
    std::vector<char> out(64);
    uint32_t len = uint32_t(out.size());
    {
        // One watch spans both steps, so the second check includes the first. Replacing the member
        // drops the old short PIN, which must be wiped before its memory is given back.
        kvtest::FreedTextWatch watch(shortPin);
        ASSERT_EQ(KvJsonWriteToMemory(answer.v, out.data(), &len), KV_OK);
        EXPECT_EQ(watch.Count(), 0u) << "the written text";
        ASSERT_EQ(KvJsonSetAttrString(answer.v, "StringResult", "other"), KV_OK);
        EXPECT_EQ(watch.Count(), 0u) << "a replaced member";
    }
    EXPECT_STREQ(out.data(), ("{\"StringResult\":\"" + shortPin + "\"}").c_str());
}

TEST(Json, HostileTextIsRefused)
{
    const std::string deep(100000, '[');
    // Objects nest through a different path than arrays, so both forms are tried at 100000 levels.
    const std::string deepObject = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i)
            s += "{\"a\":";
        return s;
    }();
    const std::string cases[] = {"",    "{",         "{\"a\":}", "[1,2",     "{\"a\" 1}",
                                 "nul", "\"\\u12\"", deep,       deepObject, "1e99999x"};
    for (const std::string &c : cases) {
        // As in the XML tests, a non-null start value shows that failure clears the handle.
        KvJsonValue v = reinterpret_cast<KvJsonValue>(0x1);
        EXPECT_EQ(KvJsonLoadFromMemory(c.c_str(), 0, &v), KV_ERR_PARAM) << c.substr(0, 20);
        EXPECT_EQ(v, nullptr);
    }
    // Scalar roots load and free like containers.
    for (const char *scalar : {"5", "-1.5", "\"text\"", "true", "null"}) {
        KvJsonValue v = nullptr;
        ASSERT_EQ(KvJsonLoadFromMemory(scalar, 0, &v), KV_OK) << scalar;
        EXPECT_EQ(KvJsonFree(&v), KV_OK);
        EXPECT_EQ(v, nullptr);
    }
    // Within the nesting bound parsing works.
    const std::string nested = std::string(200, '[') + std::string(200, ']');
    // The guard frees this tree of 200 nested arrays; the limit must stay above that depth.
    JsonValue ok;
    EXPECT_EQ(KvJsonLoadFromMemory(nested.c_str(), 0, &ok.v), KV_OK);

    // Operations a value kind does not allow are refused before jsoncpp sees them.
    JsonValue array;
    // Looking up a member by name in an array is a usage error in jsoncpp, which throws or aborts,
    // so the wrapper has to check the kind first and return a code.
    ASSERT_EQ(KvJsonLoadFromMemory("[1, 2]", 0, &array.v), KV_OK);
    const char *text = nullptr;
    EXPECT_EQ(KvJsonGetAttrString(array.v, "a", &text), KV_ERR_PARAM);
    EXPECT_EQ(KvJsonSetAttrString(array.v, "a", "b"), KV_ERR_PARAM);
    int32_t n = 0;
    EXPECT_EQ(KvJsonGetAttrNumeric(array.v, KV_JSON_INT, "a", &n), KV_ERR_PARAM);
    KvJsonValue none = reinterpret_cast<KvJsonValue>(0x1);
    EXPECT_EQ(KvJsonLoadFromMemory(nullptr, 0, &none), KV_ERR_PARAM);
    EXPECT_EQ(none, nullptr);
}

} // namespace
