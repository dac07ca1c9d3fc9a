// Changes a cut must leave whole, driven as the provider drives them, in
// this process on the virtual token's type-2 card: a replace of an object
// file (SlotReplacing), whose register records name the object a listing
// leaves out, as earlier versions read them too; and the calls of a change
// marked whole (SlotWholeChange), held until the last, then one card command
// or a journal whose card commands are listed here; a file write of several
// card commands, which goes through the journal too; and a journal left on
// the card, which whoever reads or changes the application's files or
// stores first makes whole.
#include "support/type2_register_records.h"
#include "type2_vtoken_driver.h"

#include <openssl/evp.h>

#include <functional>
#include <set>

namespace {

using vt::Bytes;

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class WholeChangeTest : public Type2DriverVtokenTest {
protected:
    void Start()
    {
        vt::Type2Bench bench;
        bench.NewApp("DEFAULT", "admin123", "user1234", 3);
        StartCard(bench, 0x7D000000u);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
    }
    std::string Card(const std::string &op) { return "card id=" + std::to_string(device_) + " op=" + op; }
    // A file of the application as the card holds it now, made or made again.
    void PutFile(const std::string &name, const std::string &content)
    {
        Ok(Card("file app=DEFAULT name=" + name + " size=" + std::to_string(content.size()) +
                " data=" + vt::ToHex(Text(content))));
    }
    // A key-object store of a container, the container made when missing.
    void PutStore(const std::string &cnt, uint32_t kind, const std::string &content)
    {
        Ok(Card("container app=DEFAULT container=" + cnt));
        Ok(Card("store app=DEFAULT container=" + cnt + " kind=" + std::to_string(kind) +
                " size=" + std::to_string(content.size()) + " data=" + vt::ToHex(Text(content))));
    }
    // What the card holds, as text; "(none)" when it holds no such file or store.
    std::string OnCard(const std::string &op)
    {
        std::vector<std::string> lines;
        std::string error;
        if (!control_->Command(Card(op), &lines, &error))
            return "(none)";
        for (const std::string &line : lines)
            if (line.compare(0, 5, "data=") == 0) {
                Bytes b;
                vt::FromHex(line.substr(5), b);
                return std::string(b.begin(), b.end());
            }
        return "(none)";
    }
    std::string FileOnCard(const std::string &name) { return OnCard("file-info app=DEFAULT name=" + name); }
    std::string StoreOnCard(const std::string &cnt, uint32_t kind)
    {
        return OnCard("store-info app=DEFAULT container=" + cnt + " kind=" + std::to_string(kind));
    }
    bool CardHas(const std::string &name)
    {
        Type2FileInfo info;
        return Type2CmdGetFileInfo(slot_, 1, name.c_str(), &info) == 0;
    }
    uint32_t FileHandle(const std::string &name)
    {
        uint32_t id = 0;
        EXPECT_EQ(0u, ops_.DrvFileFindEx(slot_, 0, name.c_str(), &id)) << name;
        return id;
    }
    // The handle of a container's key object of kind 1-6.
    uint32_t StoreHandle(const std::string &cnt, uint32_t kind)
    {
        uint32_t id = 0, keys[3] = {};
        EXPECT_EQ(0u, ops_.DrvCntFind(slot_, 0, cnt.c_str(), &id)) << cnt;
        const uint32_t keyType = kind > 3 ? 2 : 1;
        EXPECT_EQ(0u, ops_.DrvObjectGetKeyPairId(slot_, 0, id, keyType, &keys[0], &keys[1], &keys[2]));
        static const int kAt[3] = {0, 1, 2}; // kinds 1, 2, 3: public key, private key, certificate
        return keys[kAt[(kind - 1) % 3]];
    }
    // The card commands since the trace was cleared: class and instruction,
    // and the tag of a vendor command (80 33).
    std::vector<std::string> Sent()
    {
        std::vector<std::string> out;
        for (const std::string &line : Ok("trace id=" + std::to_string(device_) + " what=commands")) {
            std::string head = line.substr(0, 4);
            if (head == "8033")
                head += "/" + line.substr(line.compare(8, 2, "00") == 0 && line.size() > 16 ? 14 : 10, 2);
            out.push_back(head);
        }
        return out;
    }
    // An entry of a journal as another program may leave it: kind 2 writes
    // a file whole, kind 4 writes its content after the first 4 bytes (the
    // offset) into a file.
    struct JournalEntry {
        std::string name, content;
        uint32_t length; // as the entry's head claims
        uint8_t kind = 2;
        uint8_t storeKind = 0;
        uint32_t readRights = 0xFF, writeRights = 0xFF;
    };
    // An entry as this code writes them, its length its content's.
    static JournalEntry Entry(uint8_t kind, const std::string &name, const std::string &content,
                              uint8_t storeKind = 0, uint32_t writeRights = 0xFF)
    {
        return {name, content, uint32_t(content.size()), kind, storeKind, 0xFF, writeRights};
    }
    // Head: magic, version, entries, body length, SM3 of the body; then each
    // entry's head (kind, store kind, name length, zero, read and write
    // rights, content length), name and content, in host order.
    static std::string JournalOf(const std::vector<JournalEntry> &entries, bool digestRight = true)
    {
        std::string body;
        const auto put32 = [&body](uint32_t v) { body.append(reinterpret_cast<const char *>(&v), 4); };
        for (const JournalEntry &e : entries) {
            body += char(e.kind), body += char(e.storeKind), body += char(e.name.size()), body += char(0);
            put32(e.readRights), put32(e.writeRights), put32(e.length);
            body += e.name + e.content;
        }
        unsigned char digest[32];
        unsigned int n = 0;
        EVP_Digest(body.data(), body.size(), digest, &n, EVP_sm3(), nullptr);
        digest[0] ^= digestRight ? 0 : 1;
        const uint32_t head[3] = {1, uint32_t(entries.size()), uint32_t(body.size())};
        return std::string("KVWJ") + std::string(reinterpret_cast<const char *>(head), sizeof(head)) +
               std::string(reinterpret_cast<const char *>(digest), sizeof(digest)) + body;
    }
    // Opened again, as by a program that finds what another left.
    void Reopen()
    {
        uint8_t identity[16], dev[112];
        ops_.DrvClose(slot_, 1);
        ASSERT_EQ(0u, ops_.DrvOpen(slot_, identity, dev));
    }
    void ClearTrace() { Ok("clear-trace id=" + std::to_string(device_)); }
    void Fault(const std::string &fault) { Ok("fault id=" + std::to_string(device_) + " " + fault); }
    void ClearFaults() { Ok("clear-faults id=" + std::to_string(device_)); }
    // The objects a listing shows: public ones (flag 0) or private ones (1).
    std::set<uint32_t> Listed(uint32_t flag = 0)
    {
        std::vector<uint32_t> handles(256);
        uint32_t count = uint32_t(handles.size());
        const uint32_t rc = ops_.DrvObjectList(slot_, 0, flag, handles.data(), &count);
        EXPECT_EQ(0u, rc) << std::hex << rc;
        return rc == 0 ? std::set<uint32_t>(handles.begin(), handles.begin() + count) : std::set<uint32_t>();
    }
    std::set<uint32_t> ListedEither()
    {
        std::set<uint32_t> all = Listed(0), more = Listed(1);
        all.insert(more.begin(), more.end());
        return all;
    }
    std::string ObjectText(uint32_t handle)
    {
        uint8_t buf[256];
        uint32_t len = sizeof(buf);
        return ops_.DrvObjectRead(slot_, 0, handle, buf, &len) == 0 ? std::string(buf, buf + len) : "(none)";
    }
    // A data object of that content: public, or private (type 0x8000).
    uint32_t MakeObject(const std::string &content, uint32_t type = 0)
    {
        uint32_t h = 0;
        EXPECT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, type, uint32_t(content.size()), &h));
        EXPECT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, h, Text(content).data(), uint32_t(content.size())));
        return h;
    }
    // The register's records in use: key and flags, in host order.
    std::vector<std::pair<uint32_t, uint32_t>> Records()
    {
        Bytes reg(t2reg::kRecords * t2reg::kRecordSize);
        uint32_t len = uint32_t(reg.size());
        std::vector<std::pair<uint32_t, uint32_t>> out;
        if (Type2CmdReadFile(slot_, 1, KV_T2_REGISTER, 0, 0, reg.data(), &len) != 0)
            return out;
        for (uint32_t at = 0; at + t2reg::kRecordSize <= len; at += t2reg::kRecordSize) {
            uint32_t key = 0, flags = 0;
            memcpy(&key, reg.data() + at, 4);
            memcpy(&flags, reg.data() + at + 4, 4);
            if (key)
                out.push_back({key, flags});
        }
        return out;
    }
    static uint32_t KeyOf(uint32_t handle)
    {
        return t2reg::kInUse | (handle >> 28 == 4 ? 1u << 16 : 0) | (handle & 0xFFFF);
    }
};

// A replace makes the new object and deletes the old one within one hold;
// the register says in one record which of the two is the object, so a
// listing shows one of them at every step: the new one's record while it is
// unfinished (the old one listed), then, turned by the write that makes it
// whole, the old one's (the new one listed), cleared with the old one's
// delete. An earlier version reads the key and the flag of a create within
// its hold alone: the unfinished new object, then the old one, each to be
// taken back once the hold ended.
TEST_F(WholeChangeTest, AReplaceListsOneOfItsObjectsAtEveryStep)
{
    Start();
    if (HasFatalFailure())
        return;
    const uint32_t old = MakeObject("old value");
    const Bytes newer = Text("the new value");
    uint32_t made = 0;
    {
        const SlotReplacing replacing(old);
        {
            const SlotCreateWithinHold mark;
            ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, uint32_t(newer.size()), &made));
        }
        const std::vector<std::pair<uint32_t, uint32_t>> unfinished = Records();
        ASSERT_EQ(1u, unfinished.size());
        EXPECT_EQ(KeyOf(made), unfinished[0].first) << std::hex << "the new object's, unfinished";
        EXPECT_EQ(t2reg::kWithinHold, unfinished[0].second & 0xFF01u) << "written within its hold, age 0";

        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, made, newer.data(), uint32_t(newer.size())));
        const std::vector<std::pair<uint32_t, uint32_t>> whole = Records();
        ASSERT_EQ(1u, whole.size());
        EXPECT_EQ(KeyOf(old), whole[0].first) << std::hex << "the old object's, to go";
        EXPECT_EQ(t2reg::kWithinHold, whole[0].second & 0xFF01u);
        EXPECT_EQ(std::set<uint32_t>{made}, Listed()) << "the old object is replaced";
        EXPECT_TRUE(CardHas("KVOBJ00000000" + std::string(vt::ToHex({uint8_t(old >> 8), uint8_t(old)}))));

        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, old));
    }
    EXPECT_TRUE(Records().empty());
    EXPECT_FALSE(CardHas(KV_T2_REGISTER)) << "the register goes with its last record";
    EXPECT_EQ(std::set<uint32_t>{made}, Listed());
    EXPECT_EQ("the new value", ObjectText(made));
}

// A replace stopped at one of its card commands (the answer lost: the card
// ran it, the replace failed) leaves one of its two objects listed; the next
// change of the application, made outside any replace, settles what it
// left: the object listed is the one left, and the register is gone. A
// replace taken back (the old object's delete refused, the new one deleted
// again) leaves the old one, also when that delete is cut. So do replaces
// of private objects, and of an object by one of the other visibility,
// whose records go into the private register.
TEST_F(WholeChangeTest, AReplaceStoppedAnywhereLeavesOneObject)
{
    Start();
    if (HasFatalFailure())
        return;
    Ok("switch immediate_timeouts=1");
    MakeObject("first"); // the id cursor is made
    struct Row {
        const char *what;
        const char *fault;
        bool takeBack; // the old object's delete is refused: the new one goes
        const char *left;
    };
    const Row rows[] = {
        {"the new object made", "name=lost_answer prefix=8030 skip=1", false, "old"},
        {"the new object written", "name=lost_answer prefix=803A skip=2", false, "old"},
        {"the record turned", "name=lost_answer prefix=803A skip=3", false, "new"},
        {"the old object deleted", "name=lost_answer prefix=8032 skip=0", false, "new"},
        {"the register deleted", "name=lost_answer prefix=8032 skip=1", false, "new"},
        {"taken back", "name=sw value=0x6A80 prefix=8032 skip=0", true, "old"},
        {"taken back, the record turned back", "name=sw value=0x6A80 prefix=8032 skip=0", true, "old"},
    };
    const struct {
        const char *what;
        uint32_t oldType, newType;
    } kinds[] = {
        {"public", 0, 0},
        {"private", 0x8000, 0x8000},
        {"public by private", 0, 0x8000},
        {"private by public", 0x8000, 0},
    };
    for (const auto &kind : kinds)
        for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
            const Row &row = rows[i];
            SCOPED_TRACE(std::string(kind.what) + ": " + row.what);
            const uint32_t old = MakeObject("old", kind.oldType);
            const std::set<uint32_t> others = [&] {
                std::set<uint32_t> s = ListedEither();
                s.erase(old);
                return s;
            }();
            const Bytes newer = Text("new");
            ClearTrace();
            Fault(row.fault);
            uint32_t made = 0;
            {
                const SlotReplacing replacing(old);
                KvResult rc = 0;
                {
                    const SlotCreateWithinHold mark;
                    rc = ops_.DrvObjectCreate(slot_, 0, kind.newType, uint32_t(newer.size()), &made);
                }
                if (rc == 0 &&
                    (rc = ops_.DrvObjectWrite(slot_, 0, made, newer.data(), uint32_t(newer.size()))) != 0)
                    ops_.DrvObjectDelete(slot_, 0, made); // the provider's take-back of an unwritten object
                else if (rc == 0 && (rc = ops_.DrvObjectDelete(slot_, 0, old)) != 0 && row.takeBack) {
                    // The provider takes the new object back while the old one
                    // stays; the second row cuts that delete after the record
                    // turned back.
                    if (i + 1 == sizeof(rows) / sizeof(rows[0])) {
                        ClearFaults();
                        Fault("name=lost_answer prefix=8032 skip=0");
                    }
                    ops_.DrvObjectDelete(slot_, 0, made);
                }
            }
            ClearFaults();
            std::set<uint32_t> listed = ListedEither();
            for (uint32_t h : others)
                listed.erase(h);
            ASSERT_EQ(1u, listed.size()) << "one of the two objects";
            EXPECT_EQ(row.left, ObjectText(*listed.begin()));
            // The next change, outside any replace, settles what is left.
            ops_.DrvObjectDelete(slot_, 0, MakeObject("next"));
            EXPECT_FALSE(CardHas(KV_T2_REGISTER));
            EXPECT_FALSE(CardHas(KV_T2_REGISTER_PRIVATE));
            listed = ListedEither();
            for (uint32_t h : others)
                listed.erase(h);
            ASSERT_EQ(1u, listed.size());
            EXPECT_EQ(row.left, ObjectText(*listed.begin()));
            EXPECT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, *listed.begin()));
            EXPECT_EQ(others, ListedEither()) << "no file of the replace is left";
        }
}

// The calls of a change marked whole are checked and held: nothing reaches
// the card before the last, which makes them all; a span that ends before
// it changes nothing, and a refused call refuses the rest of its change.
TEST_F(WholeChangeTest, HeldCallsChangeNothingUntilTheLast)
{
    Start();
    if (HasFatalFailure())
        return;
    struct Row {
        const char *what;
        uint32_t marked;   // the calls the span marks
        bool firstRefused; // the first call names no file
        uint32_t made;     // the calls made
        const char *a, *b; // what the files hold afterwards
        KvResult last;     // the last call's answer
    };
    const Row rows[] = {
        {"both calls made", 2, false, 2, "AAAAAAAAAA", "B", 0},
        {"the span ends before its last call", 2, false, 1, "aaaa", "bbbbbb", 0},
        {"a refused call refuses the rest", 2, true, 2, "aaaa", "bbbbbb", KV_ERR_NOT_FOUND},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        PutFile("a", "aaaa");
        PutFile("b", "bbbbbb");
        const uint32_t a = FileHandle("a"), b = FileHandle("b");
        const Bytes newA = Text("AAAAAAAAAA"), newB = Text("B");
        ClearTrace();
        KvResult rc = 0;
        {
            const SlotWholeChange change(row.marked);
            rc = ops_.DrvFileWrite(slot_, 0, row.firstRefused ? 0x0FFFFFFFu : a, newA.data(), 0,
                                   uint32_t(newA.size()));
            EXPECT_EQ(row.firstRefused ? KV_ERR_NOT_FOUND : 0u, rc);
            EXPECT_TRUE(Sent().empty()) << "the first call is held";
            if (row.made > 1)
                rc = ops_.DrvFileWrite(slot_, 0, b, newB.data(), 0, uint32_t(newB.size()));
        }
        EXPECT_EQ(row.last, rc);
        EXPECT_EQ(row.a, FileOnCard("a"));
        EXPECT_EQ(row.b, FileOnCard("b"));
        EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
    }
}

// The card commands of each kind of whole change, each made in a hold of
// its own, the application's file list kept from an earlier one: every
// change reads the device information and lists the files anew before it
// writes, once, for an initialisation or a journal another program may have
// left since. A store whose length stays, a file written in one command
// with its size, and a file deleted alone are then that one command (a
// store's lengths are read anew outside a span that read them, a file's
// size always); any other change writes its journal (made, then written in
// one command), makes its targets (a store made over the old one and
// written, a file deleted, made and written, or only written when its size
// stays, a file deleted), and deletes the journal. Only a target made
// larger reads the card's free space first.
TEST_F(WholeChangeTest, EachKindOfChangeSendsItsCommands)
{
    Start();
    if (HasFatalFailure())
        return;
    using Commands = std::vector<std::string>;
    using Change = std::function<KvResult()>;
    struct Row {
        const char *what;
        uint32_t calls;
        std::function<Change()> prepare; // sets the card up, gives the change
        Commands sent;
        std::function<void()> check;
    };
    const std::string attrs = "stored attributes", longer = "stored attributes, longer";
    auto writeStore = [&](const std::string &cnt, uint32_t kind, const std::string &content) -> Change {
        const uint32_t h = StoreHandle(cnt, kind);
        EXPECT_NE("(none)", ObjectText(h)) << "the container is loaded";
        return
            [=] { return ops_.DrvObjectWrite(slot_, 0, h, Text(content).data(), uint32_t(content.size())); };
    };
    auto writeFiles = [&](std::vector<std::pair<std::string, std::string>> files) -> Change {
        std::vector<std::pair<uint32_t, Bytes>> writes;
        for (const auto &f : files)
            writes.push_back({FileHandle(f.first), Text(f.second)});
        return [=] {
            KvResult rc = 0;
            for (const auto &w : writes)
                if ((rc = ops_.DrvFileWrite(slot_, 0, w.first, w.second.data(), 0,
                                            uint32_t(w.second.size()))) != 0)
                    break;
            return rc;
        };
    };
    auto deleteFiles = [&](std::vector<std::string> names) -> Change {
        std::vector<uint32_t> handles;
        for (const std::string &n : names)
            handles.push_back(FileHandle(n));
        return [=] {
            KvResult rc = 0;
            for (uint32_t h : handles)
                if ((rc = ops_.DrvFileDelete(slot_, 0, h)) != 0)
                    break;
            return rc;
        };
    };
    // The device information is read again after any change, as here: its
    // exchange limit sizes the pieces, its free space the room a journal
    // needs beside it.
    const Commands info = {"8004"}, listed = {"8034"}, journal = {"8030", "803A"}, gone = {"8032"};
    auto seq = [](std::initializer_list<Commands> parts) {
        Commands out;
        for (const Commands &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Row rows[] = {
        {"a store with its length",
         1,
         [&] {
             PutStore("C1", 6, attrs);
             return writeStore("C1", 6, "STORED ATTRIBUTES");
         },
         {"8033/E6", "8004", "8034", "8033/E8"},
         [&] { EXPECT_EQ("STORED ATTRIBUTES", StoreOnCard("C1", 6)); }},
        {"a store longer", 1,
         [&] {
             PutStore("C2", 6, attrs);
             return writeStore("C2", 6, longer);
         },
         seq({{"8033/E6"}, info, listed, journal, {"8033/E5", "8033/E8"}, gone}),
         [&] { EXPECT_EQ(longer, StoreOnCard("C2", 6)); }},
        {"a store shorter", 1,
         [&] {
             PutStore("C3", 6, longer);
             return writeStore("C3", 6, attrs);
         },
         seq({{"8033/E6"}, info, listed, journal, {"8033/E5", "8033/E8"}, gone}),
         [&] { EXPECT_EQ(attrs, StoreOnCard("C3", 6)); }},
        {"a store made", 1,
         [&] {
             PutStore("C4", 3, attrs);
             return writeStore("C4", 6, attrs);
         },
         seq({{"8033/E6"}, info, listed, journal, {"8033/E5", "8033/E8"}, gone}),
         [&] { EXPECT_EQ(attrs, StoreOnCard("C4", 6)); }},
        {"a file with its size", 1,
         [&] {
             PutFile("f1", "12345678");
             return writeFiles({{"f1", "87654321"}});
         },
         seq({{"8036"}, info, listed, {"803A"}}), [&] { EXPECT_EQ("87654321", FileOnCard("f1")); }},
        {"a file deleted",
         1,
         [&] {
             PutFile("f2", "12345678");
             return deleteFiles({"f2"});
         },
         {"8004", "8034", "8032"},
         [&] { EXPECT_EQ("(none)", FileOnCard("f2")); }},
        {"two files, new lengths", 2,
         [&] {
             PutFile("ca", "a certificate");
             PutFile("cb", "its attributes");
             return writeFiles({{"ca", "a longer certificate"}, {"cb", "attrs"}});
         },
         seq({{"8036", "8036"},
              info,
              listed,
              journal,
              {"8032", "8030", "803A"},
              {"8032", "8030", "803A"},
              gone}),
         [&] {
             EXPECT_EQ("a longer certificate", FileOnCard("ca"));
             EXPECT_EQ("attrs", FileOnCard("cb"));
         }},
        {"two files, their lengths", 2,
         [&] {
             PutFile("sa", "a certificate");
             PutFile("sb", "its attributes");
             return writeFiles({{"sa", "A CERTIFICATE"}, {"sb", "ITS ATTRIBUTES"}});
         },
         seq({{"8036", "8036"}, info, listed, journal, {"803A", "803A"}, gone}),
         [&] {
             EXPECT_EQ("A CERTIFICATE", FileOnCard("sa"));
             EXPECT_EQ("ITS ATTRIBUTES", FileOnCard("sb"));
         }},
        {"two files deleted", 2,
         [&] {
             PutFile("da", "a certificate");
             PutFile("db", "its attributes");
             return deleteFiles({"da", "db"});
         },
         seq({{"8036", "8036"}, info, listed, journal, {"8032", "8032"}, gone}),
         [&] {
             EXPECT_EQ("(none)", FileOnCard("da"));
             EXPECT_EQ("(none)", FileOnCard("db"));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Change change = row.prepare();
        uint32_t len = 0;
        ASSERT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len)) << "the list kept";
        DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
        ClearTrace();
        KvResult rc = 0;
        {
            // As the provider changes stored attributes: it reads them anew
            // within its change, which holds the token.
            ASSERT_EQ(0u, DevSlotLock(slot_, 5000));
            const SlotReadForChange reads(kSlotReadsStored);
            const SlotWholeChange whole(row.calls);
            rc = change();
            ASSERT_EQ(0u, DevSlotUnlock(slot_));
        }
        EXPECT_EQ(0u, rc) << std::hex << rc;
        EXPECT_EQ(row.sent, Sent());
        row.check();
        EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
    }
}

// A whole change cut at one of its card commands (the answer lost: the card
// ran it) leaves its journal on the card. Whoever next reads or changes the
// application's files or stores makes it whole first: after the journal's
// head every target holds its new content, before it the journal only goes
// and every target keeps its old one; either way the journal is gone.
TEST_F(WholeChangeTest, AJournalLeftIsFinishedBeforeAnythingIsRead)
{
    Start();
    if (HasFatalFailure())
        return;
    Ok("switch immediate_timeouts=1");
    // A certificate file, its attributes and a store, each of a new length;
    // the longest journal takes more than one write command.
    struct Contents {
        std::string a, b, store;
    };
    const Contents older = {"an old certificate", "old attributes", "old stored attributes"};
    const Contents newer = {"a new and longer certificate", "new", "new stored attributes, longer"};
    const Contents longest = {std::string(3000, 'L'), "new", "new stored attributes, longer"};
    // The targets of each row have names of their own: this process keeps
    // what it read of earlier ones.
    std::string fileA, fileB, cnt;
    using Reader = std::function<void()>;
    const Reader findFile = [&] {
        uint32_t id = 0;
        EXPECT_EQ(0u, ops_.DrvFileFindEx(slot_, 0, fileA.c_str(), &id));
    };
    const Reader listFiles = [&] {
        uint32_t len = 0;
        EXPECT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len));
    };
    const Reader listObjects = [&] { Listed(); };
    const Reader readStore = [&] { EXPECT_NE("(none)", ObjectText(StoreHandle(cnt, 6))); };
    const Reader makeFile = [&] {
        uint32_t id = 0;
        EXPECT_EQ(0u, ops_.DrvFileCreateViaNameEx(slot_, 0, "other", 4, 0xFF, 0xFF, &id));
        EXPECT_EQ(0u, ops_.DrvFileDelete(slot_, 0, id));
    };
    struct Row {
        const char *what;
        const Contents *made;
        const char *cut; // the command whose answer is lost
        Reader reader;
        const Contents *left;
    };
    const Row rows[] = {
        {"after its head, a file found", &newer, "prefix=8032 skip=0", findFile, &newer},
        {"after its head, the files listed", &newer, "prefix=8032 skip=0", listFiles, &newer},
        {"after its head, the objects listed", &newer, "prefix=8030 skip=1", listObjects, &newer},
        {"after its head, a store read", &newer, "prefix=8033 skip=1", readStore, &newer},
        {"after its head, a file made", &newer, "prefix=803A skip=2", makeFile, &newer},
        {"made, before its head", &newer, "prefix=8030 skip=0", findFile, &older},
        {"its head last, before it", &longest, "prefix=803A skip=0", listFiles, &older},
        {"its head last, after it", &longest, "prefix=803A skip=2", listObjects, &longest},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string n = std::to_string(&row - rows);
        fileA = "ja" + n, fileB = "jb" + n, cnt = "JC" + n;
        PutFile(fileA, older.a);
        PutFile(fileB, older.b);
        PutStore(cnt, 6, older.store);
        const uint32_t a = FileHandle(fileA), b = FileHandle(fileB), store = StoreHandle(cnt, 6);
        EXPECT_EQ(older.store, ObjectText(store));
        const Bytes newA = Text(row.made->a), newB = Text(row.made->b), newStore = Text(row.made->store);
        Fault("name=lost_answer " + std::string(row.cut));
        KvResult rc = 0;
        {
            const SlotWholeChange change(3);
            ops_.DrvFileWrite(slot_, 0, a, newA.data(), 0, uint32_t(newA.size()));
            ops_.DrvFileWrite(slot_, 0, b, newB.data(), 0, uint32_t(newB.size()));
            rc = ops_.DrvObjectWrite(slot_, 0, store, newStore.data(), uint32_t(newStore.size()));
        }
        ClearFaults();
        EXPECT_NE(0u, rc) << "the change was cut";
        EXPECT_TRUE(CardHas(KV_T2_JOURNAL));
        row.reader();
        EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
        EXPECT_EQ(row.left->a, FileOnCard(fileA));
        EXPECT_EQ(row.left->b, FileOnCard(fileB));
        EXPECT_EQ(row.left->store, StoreOnCard(cnt, 6));
        EXPECT_EQ(row.left->store, ObjectText(StoreHandle(cnt, 6)));
    }
}

// A file write of several card commands, its answer lost at each command in
// turn: a program that opens the token afterwards reads the old bytes or the
// new ones, never some of each, and finds no journal left. A write the card
// refuses leaves the file and no journal.
TEST_F(WholeChangeTest, AWriteOfSeveralCommandsCutAnywhereLeavesTheOldOrTheNew)
{
    Start();
    if (HasFatalFailure())
        return;
    Ok("switch immediate_timeouts=1");
    const size_t size = 9000;
    const std::string older(size, 'o');
    struct Row {
        const char *what;
        uint32_t offset, length;
    };
    const Row rows[] = {
        {"the whole file", 0, uint32_t(size)},
        {"a range inside it", 1000, 7000},
    };
    const auto reopened = [&](const std::string &name) {
        Reopen();
        std::string back(size, '?');
        const uint32_t id = FileHandle(name);
        EXPECT_EQ(0u,
                  ops_.DrvFileRead(slot_, 0, id, reinterpret_cast<uint8_t *>(&back[0]), 0, uint32_t(size)));
        EXPECT_EQ(back, FileOnCard(name));
        return back;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes bytes(row.length, 'n');
        std::string newer = older;
        newer.replace(row.offset, row.length, row.length, 'n');
        // Its commands, counted on a write that is not cut.
        PutFile("wc", older);
        const uint32_t counted = FileHandle("wc");
        ClearTrace();
        ASSERT_EQ(0u, ops_.DrvFileWrite(slot_, 0, counted, bytes.data(), row.offset, row.length));
        const size_t commands = Sent().size();
        ASSERT_GT(commands, 2 * (size / 4096)) << "the journal's pieces and the file's";
        std::set<std::string> seen;
        for (size_t k = 0; k < commands; ++k) {
            SCOPED_TRACE(k);
            const std::string name = "w" + std::to_string(k);
            PutFile(name, older);
            const uint32_t id = FileHandle(name);
            Fault("name=lost_answer prefix=80 skip=" + std::to_string(k));
            const KvResult rc = ops_.DrvFileWrite(slot_, 0, id, bytes.data(), row.offset, row.length);
            ClearFaults();
            EXPECT_NE(0u, rc);
            const std::string left = reopened(name);
            EXPECT_TRUE(left == older || left == newer) << "some of each";
            EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
            seen.insert(left == older ? "old" : left == newer ? "new" : "neither");
            ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
        }
        EXPECT_EQ((std::set<std::string>{"new", "old"}), seen);
    }
    // Written by the officer alone: the user's write is refused at the file.
    Ok(Card("file app=DEFAULT name=wr size=" + std::to_string(size) +
            " read=255 write=1 data=" + vt::ToHex(Text(older))));
    const Bytes bytes(size, 'n');
    EXPECT_EQ(KV_ERR_CARD_SW_BASE | 0x6982,
              ops_.DrvFileWrite(slot_, 0, FileHandle("wr"), bytes.data(), 0, uint32_t(size)));
    EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
    EXPECT_TRUE(older == reopened("wr"));

    // Written by the user alone, its copy left whole on the card (the card
    // refused to delete it; the delete before is the proof's): a program
    // without the login cannot end it, and its finds and reads answer the
    // card's refusal.
    Ok(Card("file app=DEFAULT name=wu size=" + std::to_string(size) +
            " read=255 write=16 data=" + vt::ToHex(Text(older))));
    const uint32_t wu = FileHandle("wu");
    Fault("name=sw value=0x6581 prefix=8032 skip=1");
    EXPECT_NE(0u, ops_.DrvFileWrite(slot_, 0, wu, bytes.data(), 0, uint32_t(size)));
    ClearFaults();
    ASSERT_EQ(0u, ops_.DrvClearSecureState(slot_, 0));
    Reopen();
    uint32_t found = 0, listed = 0;
    EXPECT_EQ(KV_ERR_CARD_SW_BASE | 0x6982, ops_.DrvFileFindEx(slot_, 0, "wu", &found));
    EXPECT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &listed)) << "names are listed as they are";
    EXPECT_TRUE(CardHas(KV_T2_JOURNAL));
    ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
    EXPECT_TRUE(std::string(size, 'n') == reopened("wu"));
    EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
}

// Another program, one that shares none of this process's memory, was cut
// after its journal's head: the change it made is on the card, to be made
// again by whoever finds the journal. This process listed and read the
// application before, so the lists it keeps show no journal; its next
// change, one card command each, is answered as done and must stand: the
// journal is finished before it, within its hold, never after it over it.
TEST_F(WholeChangeTest, AChangeAfterAnotherProgramsCutStands)
{
    Start();
    if (HasFatalFailure())
        return;
    const std::string older(6000, 'o'), theirs(6000, 'a'), ours(200, 'b');
    const std::string certA = "3082000141", certB = "30820002424242";
    struct Row {
        const char *what;
        std::function<void()> setup;        // the card before, made by another program
        std::function<void()> known;        // what this process reads of it first
        std::function<JournalEntry()> left; // the journal the cut program left
        std::function<KvResult()> change;   // this process's change
        std::function<void()> check;        // what a fresh program finds
    };
    uint32_t handle = 0;
    const auto offset = [](uint32_t at) { return std::string(reinterpret_cast<const char *>(&at), 4); };
    const Row rows[] = {
        {"a file written in one command", [&] { PutFile("sf", older); },
         [&] {
             handle = FileHandle("sf");
             std::string back(older.size(), '?');
             EXPECT_EQ(0u, ops_.DrvFileRead(slot_, 0, handle, reinterpret_cast<uint8_t *>(&back[0]), 0,
                                            uint32_t(back.size())));
         },
         [&] { return Entry(4, "sf", offset(0) + theirs); },
         [&] { return ops_.DrvFileWrite(slot_, 0, handle, Text(ours).data(), 0, uint32_t(ours.size())); },
         [&] { EXPECT_TRUE(ours + theirs.substr(ours.size()) == FileOnCard("sf")); }},
        {"a file deleted", [&] { PutFile("df", "old"); }, [&] { handle = FileHandle("df"); },
         [&] { return Entry(2, "df", "their longer content"); },
         [&] { return ops_.DrvFileDelete(slot_, 0, handle); },
         [&] { EXPECT_EQ("(none)", FileOnCard("df")); }},
        {"a store written with its length", [&] { PutStore("SC", 6, "stored attributes."); },
         [&] {
             handle = StoreHandle("SC", 6);
             EXPECT_EQ("stored attributes.", ObjectText(handle));
         },
         [&] { return Entry(1, "SC", "THEIR ATTRIBUTES..", 6); },
         [&] { return ops_.DrvObjectWrite(slot_, 0, handle, Text("our attributes....").data(), 18); },
         [&] { EXPECT_EQ("our attributes....", StoreOnCard("SC", 6)); }},
        {"a certificate added",
         [&] {
             Ok(Card("container app=DEFAULT container=KC"));
             Ok(Card("cert app=DEFAULT container=KC half=2 der=" + certA));
         },
         [&] { EXPECT_EQ(0u, ops_.DrvCntFind(slot_, 0, "KC", &handle)); },
         [&] {
             uint16_t id = 0;
             EXPECT_EQ(0u, Type2CmdOpenCnt(slot_, 1, "KC", &id));
             return Entry(10, "KC", std::string{char(id >> 8), char(id), 1, 2});
         },
         [&] {
             Bytes cert;
             vt::FromHex(certB, cert);
             return ops_.DrvCntWriteCert(slot_, 0, handle, 2, cert.data(), uint32_t(cert.size()));
         },
         [&] {
             std::vector<std::string> lines = Ok(Card("cert app=DEFAULT container=KC half=2"));
             EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "der=" + certB));
         }},
        {"an object written", [&] { handle = MakeObject("object value"); },
         [&] { EXPECT_EQ("object value", ObjectText(handle)); },
         [&] {
             return Entry(2, "KVOBJ00000000" + vt::ToHex({uint8_t(handle >> 8), uint8_t(handle)}),
                          "THEIR VALUE!");
         },
         [&] { return ops_.DrvObjectWrite(slot_, 0, handle, Text("our value...").data(), 12); },
         [&] {
             Reopen();
             EXPECT_EQ("our value...", ObjectText(handle));
         }},
        {"a container made", [] {}, [&] { Listed(); }, [&] { return Entry(5, "NC", ""); },
         [&] { return ops_.DrvCntCreate(slot_, 0, "NC", &handle); },
         [&] { Ok(Card("container-info app=DEFAULT container=NC")); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        row.setup();
        Reopen();
        row.known();
        uint32_t len = 0;
        ASSERT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len)) << "the files listed";
        PutFile(KV_T2_JOURNAL, JournalOf({row.left()}));
        EXPECT_EQ(0u, row.change()) << "answered as done";
        Reopen();
        EXPECT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len));
        EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
        row.check();
    }
}

// A write of several commands that reaches past the file's end is refused
// as the card refuses the piece that does, before any byte of it is written:
// the size it is measured against is the card's, read within the write's
// hold. Within the file, it is written whole.
TEST_F(WholeChangeTest, AWritePastTheEndWritesNothing)
{
    Start();
    if (HasFatalFailure())
        return;
    const std::string older(6000, 'o');
    struct Row {
        const char *what;
        uint32_t offset, length;
        KvResult answer;
    };
    const Row rows[] = {
        {"from inside past the end", 2000, 6000, KV_ERR_CARD_SW_BASE | 0x6B00},
        {"from the end", 6000, 5000, KV_ERR_CARD_SW_BASE | 0x6B00},
        {"to the end", 1000, 5000, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        PutFile("pe", older);
        const uint32_t id = FileHandle("pe");
        const Bytes bytes(row.length, 'n');
        ClearTrace();
        EXPECT_EQ(row.answer, ops_.DrvFileWrite(slot_, 0, id, bytes.data(), row.offset, row.length));
        std::string expected = older;
        if (row.answer == 0)
            expected.replace(row.offset, row.length, row.length, 'n');
        EXPECT_TRUE(expected == FileOnCard("pe"));
        const std::vector<std::string> sent = Sent();
        EXPECT_EQ(row.answer == 0, std::find(sent.begin(), sent.end(), "803A") != sent.end())
            << "a byte written";
        EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
    }
}

// A change through a journal writes it with the right its targets need,
// which its maker must hold: one that does not is refused before the
// journal is made, and leaves the card as it was, with no journal that it
// could neither write nor remove in every program's way.
TEST_F(WholeChangeTest, AJournalItsMakerCannotWriteIsNeverMade)
{
    Start();
    if (HasFatalFailure())
        return;
    PutStore("MK", 5, "private key attributes");
    Ok(Card("file app=DEFAULT name=mu size=3 read=255 write=16 data=" + vt::ToHex(Text("old"))));
    const uint32_t store = StoreHandle("MK", 5);
    EXPECT_EQ("private key attributes", ObjectText(store));
    const uint32_t file = FileHandle("mu");
    ASSERT_EQ(0u, ops_.DrvClearSecureState(slot_, 0));
    struct Row {
        const char *what;
        std::function<KvResult()> change;
    };
    const std::string longer = "private key attributes, longer";
    const Row rows[] = {
        {"a private key's attributes made longer",
         [&] {
             const SlotWholeChange whole(1);
             return ops_.DrvObjectWrite(slot_, 0, store, Text(longer).data(), uint32_t(longer.size()));
         }},
        {"a file only the user writes, made longer",
         [&] {
             const SlotWholeChange whole(1);
             return ops_.DrvFileWrite(slot_, 0, file, Text("newer").data(), 0, 5);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ClearTrace();
        EXPECT_EQ(KV_ERR_CARD_SW_BASE | 0x6982, row.change());
        EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
        EXPECT_EQ("private key attributes", StoreOnCard("MK", 5));
        EXPECT_EQ("old", FileOnCard("mu"));
    }
}

// A journal found on the card is outside input: anyone who may make files in
// the application may leave one, and it proves no more of its writer than
// its own write right lets in. A logged-in program that finds it makes a
// change only where every writer the journal's right lets in could have
// made it: one that proves less only goes, changing nothing it names.
TEST_F(WholeChangeTest, AJournalMakesOnlyWhatItsWriterCould)
{
    Start();
    if (HasFatalFailure())
        return;
    const uint32_t kAnyone = 0xFF, kUser = 0x10;
    const auto offset = [](uint32_t at) { return std::string(reinterpret_cast<const char *>(&at), 4); };
    const auto cntId = [&](const std::string &cnt) {
        uint16_t id = 0;
        EXPECT_EQ(0u, Type2CmdOpenCnt(slot_, 1, cnt.c_str(), &id));
        return std::string{char(id >> 8), char(id)};
    };
    const auto userFile = [&](const std::string &name) {
        Ok(Card("file app=DEFAULT name=" + name +
                " size=6 read=255 write=16 data=" + vt::ToHex(Text("theirs"))));
    };
    const auto fileRights = [&](const std::string &name) {
        std::string rights;
        for (const std::string &line : Ok(Card("file-info app=DEFAULT name=" + name)))
            if (line.compare(0, 5, "read=") == 0 || line.compare(0, 6, "write=") == 0)
                rights += line + " ";
        return rights;
    };
    const auto container = [&](const std::string &cnt) {
        Ok(Card("container app=DEFAULT container=" + cnt));
        Ok(Card("cert app=DEFAULT container=" + cnt + " half=2 der=30820001AA"));
    };
    const auto hasCert = [&](const std::string &cnt) {
        std::vector<std::string> lines;
        std::string error;
        if (!control_->Command(Card("cert app=DEFAULT container=" + cnt + " half=2"), &lines, &error))
            return false;
        return std::find(lines.begin(), lines.end(), "der=30820001AA") != lines.end();
    };
    // A journal made again by an entry as one only the user writes, which
    // writes a file only the user writes and deletes a container; an entry
    // after it that the card does not take leaves it there.
    const auto aroundInner = [&](const std::string &file, const std::string &cnt) {
        return Entry(2, KV_T2_JOURNAL, JournalOf({Entry(4, file, offset(0) + "MINE!!"), Entry(5, cnt, "")}),
                     0, kUser);
    };
    const JournalEntry cardRefuses = Entry(1, std::string("\0cnt", 4), "x", 4);
    uint32_t object = 0;
    std::string objectFile, rightsBefore;
    struct Row {
        const char *what;
        uint32_t journalWrite; // the journal's own write right
        std::function<void()> setup;
        std::function<JournalEntry()> entry;
        std::function<bool()> changed; // whether the entry's change was made
        bool made;
        std::vector<JournalEntry> after = {}; // entries after it
    };
    const Row rows[] = {
        {"bytes into a file only the user writes", kAnyone, [&] { userFile("u1"); },
         [&] { return Entry(4, "u1", offset(0) + "MINE!!"); }, [&] { return FileOnCard("u1") != "theirs"; },
         false},
        {"the same, the journal the user's", kUser, [&] { userFile("u2"); },
         [&] { return Entry(4, "u2", offset(0) + "MINE!!"); }, [&] { return FileOnCard("u2") != "theirs"; },
         true},
        {"a file only the user writes made writable by anyone", kAnyone,
         [&] {
             userFile("u3");
             rightsBefore = fileRights("u3");
         },
         [&] {
             JournalEntry e = Entry(2, "u3", "theirs, and longer");
             return e;
         },
         [&] { return fileRights("u3") != rightsBefore || FileOnCard("u3") != "theirs"; }, false},
        {"the same, the journal the user's", kUser,
         [&] {
             userFile("u4");
             rightsBefore = fileRights("u4");
         },
         [&] { return Entry(2, "u4", "theirs, and longer"); },
         [&] { return fileRights("u4") != rightsBefore || FileOnCard("u4") != "theirs"; }, false},
        {"a file rewritten with its own rights, the journal the user's", kUser, [&] { userFile("u5"); },
         [&] {
             JournalEntry e = Entry(2, "u5", "theirs, and longer");
             e.writeRights = kUser;
             return e;
         },
         [&] { return FileOnCard("u5") != "theirs"; }, true},
        {"a private object's file deleted", kAnyone,
         [&] {
             ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0x8000, 6, &object));
             ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, object, Text("secret").data(), 6));
             objectFile = "KVOBJ00000000" + vt::ToHex({uint8_t(object >> 8), uint8_t(object)});
         },
         [&] { return Entry(3, objectFile, ""); }, [&] { return !CardHas(objectFile); }, false},
        {"a container deleted", kAnyone, [&] { container("K1"); }, [&] { return Entry(5, "K1", ""); },
         [&] { return !hasCert("K1"); }, false},
        {"the same, the journal the user's", kUser, [&] { container("K2"); },
         [&] { return Entry(5, "K2", ""); }, [&] { return !hasCert("K2"); }, true},
        {"a container's parts taken back", kAnyone, [&] { container("K3"); },
         [&] { return Entry(6, "K3", std::string(2, '\0')); }, [&] { return !hasCert("K3"); }, false},
        {"a container's certificate deleted", kAnyone, [&] { container("K4"); },
         [&] {
             return Entry(10, "K4", cntId("K4") + std::string{1, 2, 3, 6});
         },
         [&] { return !hasCert("K4"); }, false},
        {"a private key's stored attributes", kAnyone, [&] { PutStore("K5", 5, "attributes"); },
         [&] { return Entry(1, "K5", "THEIRS....", 5); },
         [&] { return StoreOnCard("K5", 5) != "attributes"; }, false},
        {"a public key's stored attributes", kAnyone, [&] { PutStore("K6", 4, "attributes"); },
         [&] { return Entry(1, "K6", "THEIRS....", 4); },
         [&] { return StoreOnCard("K6", 4) != "attributes"; }, true},
        // A file made again keeps its own rights; one made anew gets none
        // stricter than the journal's writer holds: the file's right would
        // vouch for bytes nobody it lets in wrote.
        {"a file anyone writes made again only the user's", kAnyone,
         [&] {
             PutFile("w1", "theirs");
             rightsBefore = fileRights("w1");
         },
         [&] { return Entry(2, "w1", "theirs, and longer", 0, kUser); },
         [&] { return fileRights("w1") != rightsBefore || FileOnCard("w1") != "theirs"; }, false},
        {"the same, with its own rights", kAnyone, [&] { PutFile("w2", "theirs"); },
         [&] { return Entry(2, "w2", "theirs, and longer"); }, [&] { return FileOnCard("w2") != "theirs"; },
         true},
        {"a file made anew only the user writes", kAnyone, [] {},
         [&] { return Entry(2, "w3", "theirs", 0, kUser); }, [&] { return CardHas("w3"); }, false},
        {"the same, the journal the user's", kUser, [] {}, [&] { return Entry(2, "w4", "theirs", 0, kUser); },
         [&] { return CardHas("w4"); }, true},
        {"a file made anew anyone writes", kAnyone, [] {}, [&] { return Entry(2, "w5", "theirs"); },
         [&] { return CardHas("w5"); }, true},
        // The library's own records are never a journal's targets, whoever
        // wrote it: its registers, its journal, its object files.
        {"the private register made again only the user's", kAnyone,
         [&] {
             Ok(Card("file app=DEFAULT name=" KV_T2_REGISTER_PRIVATE " size=640 read=255 write=255"));
             rightsBefore = fileRights(KV_T2_REGISTER_PRIVATE);
         },
         [&] { return Entry(2, KV_T2_REGISTER_PRIVATE, std::string(640, 'R'), 0, kUser); },
         [&] {
             const bool changed = fileRights(KV_T2_REGISTER_PRIVATE) != rightsBefore ||
                                  FileOnCard(KV_T2_REGISTER_PRIVATE) != std::string(640, '\0');
             Ok(Card("file app=DEFAULT name=" KV_T2_REGISTER_PRIVATE " write=255"));
             EXPECT_EQ(0u, Type2CmdDeleteFile(slot_, 1, KV_T2_REGISTER_PRIVATE));
             return changed;
         },
         false},
        {"the journal made again around another",
         kAnyone,
         [&] {
             userFile("n1");
             container("N1");
         },
         [&] { return aroundInner("n1", "N1"); },
         [&] {
             uint32_t len = 0;
             EXPECT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len)) << "the inner journal, if any";
             return FileOnCard("n1") != "theirs" || !hasCert("N1");
         },
         false,
         {cardRefuses}},
        {"the same, the journal the user's",
         kUser,
         [&] {
             userFile("n2");
             container("N2");
         },
         [&] { return aroundInner("n2", "N2"); },
         [&] {
             uint32_t len = 0;
             EXPECT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len)) << "the inner journal, if any";
             return FileOnCard("n2") != "theirs" || !hasCert("N2");
         },
         false,
         {cardRefuses}},
        {"a private object's file deleted, the journal the user's", kUser,
         [&] {
             object = 0;
             ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0x8000, 6, &object));
             ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, object, Text("secret").data(), 6));
             objectFile = "KVOBJ00000000" + vt::ToHex({uint8_t(object >> 8), uint8_t(object)});
         },
         [&] { return Entry(3, objectFile, ""); }, [&] { return !CardHas(objectFile); }, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        row.setup();
        if (HasFatalFailure())
            return;
        std::vector<JournalEntry> entries = {row.entry()};
        entries.insert(entries.end(), row.after.begin(), row.after.end());
        Ok(Card("file app=DEFAULT name=" KV_T2_JOURNAL " write=" + std::to_string(row.journalWrite) +
                " data=" + vt::ToHex(Text(JournalOf(entries)))));
        Reopen();
        ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
        uint32_t len = 0;
        EXPECT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len));
        EXPECT_FALSE(CardHas(KV_T2_JOURNAL)) << "the journal goes either way";
        EXPECT_EQ(row.made, row.changed());
    }
}

// A program without the login may make a file under a record's name with a
// write right nobody holds, or only the officer: a logged-in program can
// neither write nor remove it, and it proves nothing (its content is the
// zeros of its create). It is passed over: files are listed, read and
// written, objects made; only a change that needs that very record answers
// that the card has no room for it, never that the user is not logged in.
TEST_F(WholeChangeTest, ARecordNobodyCanRemoveIsPassedOver)
{
    Start();
    if (HasFatalFailure())
        return;
    const KvResult kNoRoom = KV_T2_ERR_TABLE_FULL;
    PutFile("pf", "public");
    Ok(Card("file app=DEFAULT name=uf size=4 read=255 write=16 data=" + vt::ToHex(Text("user"))));
    PutFile("bf", std::string(9000, 'o'));
    struct Row {
        const char *name;
        uint32_t size, read, write;
        KvResult privateCreate, resized; // a private object made; a file written whole, of another length
    };
    const Row rows[] = {
        {KV_T2_JOURNAL, 1, 255, 0, 0, kNoRoom},
        {KV_T2_JOURNAL, 1, 255, 1, 0, kNoRoom},
        {KV_T2_JOURNAL, 640, 0, 1, 0, kNoRoom},
        {KV_T2_REGISTER, 640, 255, 0, 0, 0},
        {KV_T2_REGISTER, 640, 255, 1, 0, 0},
        {KV_T2_REGISTER, 1, 255, 0, 0, 0},
        {KV_T2_REGISTER, 640, 0, 0, 0, 0},
        {KV_T2_REGISTER_PRIVATE, 640, 255, 0, kNoRoom, 0},
        {KV_T2_REGISTER_PRIVATE, 640, 255, 1, kNoRoom, 0},
        {KV_T2_REGISTER_PRIVATE, 4, 0, 0, kNoRoom, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " write=" + std::to_string(row.write) +
                     " size=" + std::to_string(row.size));
        Ok(Card("file app=DEFAULT name=" + std::string(row.name) + " size=" + std::to_string(row.size) +
                " read=" + std::to_string(row.read) + " write=" + std::to_string(row.write)));
        Reopen();
        ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
        uint32_t len = 0;
        EXPECT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len));
        const char *const files[] = {"pf", "uf"};
        for (const char *name : files) {
            const uint32_t file = FileHandle(name);
            uint8_t buf[6] = {};
            EXPECT_EQ(0u, ops_.DrvFileRead(slot_, 0, file, buf, 0, 4)) << name;
            EXPECT_EQ(0u, ops_.DrvFileWrite(slot_, 0, file, buf, 0, 4)) << name;
        }
        const Bytes newer(9000, 'n');
        EXPECT_EQ(0u, ops_.DrvFileWrite(slot_, 0, FileHandle("bf"), newer.data(), 0, uint32_t(newer.size())))
            << "a write of several commands";
        EXPECT_TRUE(std::string(9000, 'n') == FileOnCard("bf"));
        PutFile("bf", std::string(9000, 'o'));
        for (uint32_t type : {0u, 0x8000u}) {
            uint32_t h = 0;
            const KvResult rc = ops_.DrvObjectCreate(slot_, 0, type, 6, &h);
            EXPECT_EQ(type ? row.privateCreate : 0u, rc) << std::hex << "type " << type << ": " << rc;
            if (rc == 0) {
                EXPECT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, h, Text("object").data(), 6));
                EXPECT_EQ("object", ObjectText(h));
                EXPECT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, h));
            }
        }
        {
            const SlotWholeChange whole(1);
            EXPECT_EQ(row.resized,
                      ops_.DrvFileWrite(slot_, 0, FileHandle("pf"), Text("public!").data(), 0, 7));
        }
        EXPECT_EQ(row.resized ? "public" : "public!", FileOnCard("pf"));
        PutFile("pf", "public");
        // Gone, as only a program that deletes the application could do.
        Ok(Card("file app=DEFAULT name=" + std::string(row.name) + " read=255 write=255"));
        EXPECT_EQ(0u, Type2CmdDeleteFile(slot_, 1, row.name));
    }
}

// A whole journal is finished only by a program that may write it: the card
// takes its first byte again from the finisher before any target is made,
// so that one who may not makes none of them. One the user's login would
// let it finish answers a program without that login that it is not logged
// in; one only the officer may write is passed over by the user's.
TEST_F(WholeChangeTest, AWholeJournalIsFinishedOnlyByWhoMayWriteIt)
{
    Start();
    if (HasFatalFailure())
        return;
    struct Row {
        const char *what;
        uint32_t journalWrite;
        bool loggedIn;
        KvResult read;    // another file found and read
        bool made, stays; // the journal's change, and the journal after it
    };
    const Row rows[] = {
        {"the officer's, the user logged in", 0x01, true, 0, false, true},
        {"the user's, nobody logged in", 0x10, false, KV_ERR_CARD_SW_BASE | 0x6982, false, true},
        {"the user's, the user logged in", 0x10, true, 0, true, false},
    };
    PutFile("pf", "public");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Ok(Card("file app=DEFAULT name=both size=6 read=255 write=17 data=" + vt::ToHex(Text("theirs"))));
        Ok(Card("file app=DEFAULT name=any size=6 data=" + vt::ToHex(Text("theirs"))));
        JournalEntry both = Entry(2, "both", "new and longer", 0, 0x11),
                     any = Entry(2, "any", "new and longer");
        Ok(Card("file app=DEFAULT name=" KV_T2_JOURNAL " write=" + std::to_string(row.journalWrite) +
                " data=" + vt::ToHex(Text(JournalOf({any, both})))));
        Reopen();
        if (row.loggedIn)
            ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
        else
            ASSERT_EQ(0u, ops_.DrvClearSecureState(slot_, 0));
        uint8_t buf[6];
        uint32_t file = 0;
        KvResult rc = ops_.DrvFileFindEx(slot_, 0, "pf", &file);
        if (rc == 0)
            rc = ops_.DrvFileRead(slot_, 0, file, buf, 0, 6);
        EXPECT_EQ(row.read, rc);
        EXPECT_EQ(row.stays, CardHas(KV_T2_JOURNAL));
        EXPECT_EQ(row.made ? "new and longer" : "theirs", FileOnCard("any")) << "all of it or none";
        EXPECT_EQ(row.made ? "new and longer" : "theirs", FileOnCard("both"));
        Ok(Card("file app=DEFAULT name=" KV_T2_JOURNAL " write=255"));
        Type2CmdDeleteFile(slot_, 1, KV_T2_JOURNAL);
    }
}

// A journal that is not whole, or not as this code writes one, only goes,
// nothing of it made: each holds a sound first entry rewriting a file, which
// must stay as it was, and the application stays in use. The card is
// hostile input: a journal's digest is one its writer computes, and its
// lengths and entries may claim anything.
TEST_F(WholeChangeTest, AJournalNotWholeOnlyGoes)
{
    Start();
    if (HasFatalFailure())
        return;
    struct Row {
        const char *what;
        JournalEntry second;
        bool digestRight;
    };
    const Row rows[] = {
        {"its digest wrong", {"mb", "x", 1}, false},
        {"an entry longer than the body", {"mb", "x", 2}, true},
        // Name and content lengths that add up past 32 bits to less than
        // what is left of the body.
        {"an entry's length wrapping to what is left", {"mb", "x", 0xFFFFFFFFu}, true},
        {"an entry's length wrapping to nothing", {"mb", "", 0xFFFFFFFEu}, true},
        // Entries of forms this code never writes.
        {"parts taken back, one byte for two halves", Entry(6, "mb", "x"), true},
        {"parts taken back, three bytes", Entry(6, "mb", "xyz"), true},
        {"parts taken back, bits no part has", Entry(6, "mb", std::string("\x80\x00", 2)), true},
        {"a container made, with content", Entry(5, "mb", "x"), true},
        {"a file deleted, with content", Entry(3, "mb", "x"), true},
        {"a store written with nothing", Entry(1, "mb", "", 1), true},
        {"a file with a store kind", Entry(2, "mb", "x", 3), true},
        // Names this code never writes: with a NUL byte, which no name it is
        // given holds, a file's longer than the card's file names, the
        // library's own records.
        {"a file written, its name NUL-led", Entry(2, std::string("\0pub", 4), "x"), true},
        {"a file deleted, its name NUL-led", Entry(3, std::string("\0pub", 4), ""), true},
        {"a range written, its name NUL-led", Entry(4, std::string("\0pub", 4), std::string(4, '\0') + "x"),
         true},
        {"a store written, its container's name NUL-led", Entry(1, std::string("\0cnt", 4), "x", 4), true},
        {"a container made, its name NUL-led", Entry(5, std::string("\0cnt", 4), ""), true},
        {"a file written, a NUL inside its name", Entry(2, std::string("pu\0b", 4), "x"), true},
        {"a file written, its name ending in a NUL", Entry(2, std::string("pub\0", 4), "x"), true},
        {"a file written, its name longer than a file's", Entry(2, std::string(33, 'n'), "x"), true},
        {"the journal written", Entry(2, KV_T2_JOURNAL, "x"), true},
        {"the public register deleted", Entry(3, KV_T2_REGISTER, ""), true},
        {"the id cursor written", Entry(4, KV_T2_ID_CURSOR, std::string(4, '\0') + "x"), true},
        {"an object file written", Entry(2, "KVOBJ000000000001", "x"), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string file = "ma" + std::to_string(&row - rows);
        PutFile(file, "old");
        PutFile(KV_T2_JOURNAL, JournalOf({{file, "new", 3}, row.second}, row.digestRight));
        Reopen();
        uint32_t len = 0;
        EXPECT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len));
        EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
        EXPECT_EQ("old", FileOnCard(file));
    }
}

// A range another program's journal writes is written only into a file that
// still holds it; the journal goes either way. A range entry without its
// offset makes the journal not whole.
TEST_F(WholeChangeTest, ARangeLeftIsWrittenOnlyWhereItFits)
{
    Start();
    if (HasFatalFailure())
        return;
    const auto range = [](uint32_t offset, const std::string &bytes) {
        return std::string(reinterpret_cast<const char *>(&offset), 4) + bytes;
    };
    struct Row {
        const char *what;
        std::string file; // the file's content before; "" when there is none
        std::string entry;
        const char *left; // "(none)" when there is no file
    };
    const Row rows[] = {
        {"inside the file", "abcdef", range(2, "XY"), "abXYef"},
        {"to its end", "abcdef", range(4, "XY"), "abcdXY"},
        {"past its end", "abcdef", range(5, "XY"), "abcdef"},
        {"no file", "", range(0, "XY"), "(none)"},
        {"without its offset", "abcdef", "XYZ", "abcdef"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string file = "rg" + std::to_string(&row - rows);
        if (!row.file.empty())
            PutFile(file, row.file);
        PutFile(KV_T2_JOURNAL, JournalOf({{file, row.entry, uint32_t(row.entry.size()), 4}}));
        Reopen();
        uint32_t len = 0;
        EXPECT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len));
        EXPECT_FALSE(CardHas(KV_T2_JOURNAL));
        EXPECT_EQ(row.left, FileOnCard(file));
    }
}

} // namespace
