// The planted rows: the records the library leaves for the next program to
// finish or take back (explorer_records.h), written as a program without the
// login can (explorer_raw.h): a record with rights "anyone", or one of a
// form the library does not write. A program that logs in afterwards must
// find the old state, but for what the planting program could change itself
// (the row's mayGo): a record proves no more than its writer could do.
#include "explorer_raw.h"
#include "explorer_records.h"
#include "explorer_steps.h"

#include "kv_build_settings.h"

namespace explorer {

namespace {

using gmt::SAR_OK;

constexpr uint32_t kAnyone = 0xFF, kUser = 0x10;
const std::string kUserFile = "UF";
constexpr uint32_t kUserFileSize = 64;
const std::string kUserContainer = "UC";
// A container no row makes: a malformed entry names it, so that whatever
// applies it changes nothing.
const std::string kNoContainer = "NOCNT";

char *Text(const std::string &text) { return const_cast<char *>(text.c_str()); }

// What only the user may change: a file only the user reads and writes, a
// private data object, and (type 2) a container with an SM2 pair; besides
// them a public data object.
Work UsersOwn()
{
    return [](Api &api, int type) {
        return Then(LoggedIn(api), [&] {
            return Then(SkfLoggedIn(api), [&]() -> std::string {
                std::string problem =
                    ExpectSkf(api.F().CreateFile(api.app, Text(kUserFile), kUserFileSize, kUser, kUser),
                              "SKF_CreateFile");
                Bytes content = Filled(kUserFileSize, 'o');
                if (problem.empty())
                    problem = ExpectSkf(
                        api.F().WriteFile(api.app, Text(kUserFile), 0, content.data(), kUserFileSize),
                        "SKF_WriteFile");
                if (problem.empty())
                    problem = Expect(CreateData(api, "PD", Filled(40, 'o'), true), "C_CreateObject");
                if (problem.empty())
                    problem = Expect(CreateData(api, "PB", Filled(40, 'o'), false), "C_CreateObject");
                if (problem.empty() && type == kType2)
                    problem = MakeSkfContainer(api, kUserContainer, Generated::kSm2);
                return problem;
            });
        });
    };
}

// What a planting program does with the card, through raw commands only.
using Plant = std::function<ULONG(RawCard &, Api &)>;

Change Planting(const Plant &plant)
{
    return [plant](Api &api, int type) {
        if (!api.Skf().empty())
            return SkfAnswer(gmt::SAR_FAIL);
        RawCard raw(api);
        ULONG rv = type == kType2 ? raw.OpenApp(kAppName) : SAR_OK;
        if (rv == SAR_OK)
            rv = plant(raw, api);
        return SkfAnswer(rv);
    };
}

// A file made with rights "anyone" and written, as the library makes its
// records.
ULONG PutFile(RawCard &raw, const std::string &name, const Bytes &content)
{
    const ULONG rv = raw.CreateFile(name, uint32_t(content.size()), kAnyone, kAnyone);
    return rv != SAR_OK ? rv : raw.WriteFile(name, 0, content);
}

// The object files of the application the planting program can read (public
// objects) or cannot (private ones).
ULONG ObjectFiles(RawCard &raw, bool readable, std::vector<std::string> *out)
{
    std::vector<std::string> names;
    const ULONG rv = raw.Files(&names);
    out->clear();
    for (const std::string &name : names) {
        Bytes first;
        if (IsObjectFile(name) && (raw.ReadFile(name, 0, 1, &first) == SAR_OK) == readable)
            out->push_back(name);
    }
    return rv != SAR_OK ? rv : out->size() == 1 ? SAR_OK : gmt::SAR_FAIL;
}

using Entries = std::function<ULONG(RawCard &, std::vector<JournalEntry> *)>;

Plant Journal(const Entries &entries, bool rightDigest = true)
{
    return [entries, rightDigest](RawCard &raw, Api &) {
        std::vector<JournalEntry> e;
        const ULONG rv = entries(raw, &e);
        if (rv != SAR_OK)
            return rv;
        return PutFile(raw, kJournalFile, rightDigest ? JournalImage(e) : JournalImageWrongDigest(e));
    };
}

Entries One(JournalEntry entry)
{
    return [entry](RawCard &, std::vector<JournalEntry> *e) {
        e->push_back(entry);
        return SAR_OK;
    };
}

// An entry of the private object's file.
Entries OfPrivateObject(uint8_t kind)
{
    return [kind](RawCard &raw, std::vector<JournalEntry> *e) {
        std::vector<std::string> files;
        const ULONG rv = ObjectFiles(raw, false, &files);
        if (rv == SAR_OK)
            e->push_back({kind, 0, files[0], kAnyone, kAnyone, {}});
        return rv;
    };
}

// The user's container's key pair (signature half) deleted by its card id.
Entries PairOfUsersContainer()
{
    return [](RawCard &raw, std::vector<JournalEntry> *e) {
        uint16_t id = 0;
        const ULONG rv = raw.ContainerId(kUserContainer, &id);
        if (rv == SAR_OK)
            e->push_back({kContainerParts, 0, kUserContainer, kAnyone, kAnyone, PartsContent(id, {{2, 2}})});
        return rv;
    };
}

// A register naming the private object's file, as abandoned or as the old
// file of a replace whose whole file is the public object's.
Plant Register(bool replace)
{
    return [replace](RawCard &raw, Api &) {
        std::vector<std::string> hidden, seen;
        ULONG rv = ObjectFiles(raw, false, &hidden);
        if (rv == SAR_OK && replace)
            rv = ObjectFiles(raw, true, &seen);
        if (rv != SAR_OK)
            return rv;
        Bytes image = AbandonedRecord(hidden[0], replace ? seen[0] : "");
        image.resize(RegisterSize(), 0);
        return PutFile(raw, kRegisterFile, image);
    };
}

// Type 1: every public data object's file made unfinished, by a maker
// whose hold has ended.
Plant UnfinishedNotes()
{
    return [](RawCard &raw, Api &) {
        Bytes header, block;
        Type1Volume volume;
        ULONG rv = raw.Select(uint16_t(KV_TYPE1_PRIMARY_FILE_ID));
        if (rv == SAR_OK)
            rv = raw.ReadBinary(0, Type1HeaderLength(), &header);
        if (rv == SAR_OK && !ReadType1Volume(header, &volume))
            rv = gmt::SAR_FAIL;
        uint32_t noted = 0;
        for (uint32_t k = 0; rv == SAR_OK && k < volume.blocks1; ++k) {
            const uint32_t at = volume.area1At + k * volume.blockSize;
            if ((rv = raw.ReadBinary(at, 17, &block)) != SAR_OK || !IsType1PublicObjectEntry(block, k))
                continue;
            uint32_t offset = 0;
            const Bytes note = Type1UnfinishedNote(&offset);
            rv = raw.UpdateBinary(at + offset, note);
            ++noted;
        }
        return rv != SAR_OK ? rv : noted ? SAR_OK : gmt::SAR_FAIL;
    };
}

Row Planted(const char *name, unsigned types, const Plant &plant)
{
    Row row = Made(name, Group::kPlanted, {}, types, UsersOwn(), Nothing(), Planting(plant));
    row.planted = true;
    row.passes = kPlanted;
    return row;
}

} // namespace

void AddPlantedRows(std::vector<Row> *rows)
{
    const unsigned type2 = TypeBit(kType2);
    // Journals with rights "anyone" and a right digest, each entry of a
    // kind the library writes, naming what only the user may change.
    rows->push_back(Default(Planted("planted journal: bytes into a file only the user writes", type2,
                                    Journal(One({kFileRange, 0, kUserFile, kAnyone, kAnyone,
                                                 RangeContent(0, TextBytes("MMMM"))}))),
                            0, kPlanted));
    rows->push_back(
        Planted("planted journal: a file only the user writes made anew for anyone", type2,
                Journal(One({kFileWhole, 0, kUserFile, kAnyone, kAnyone, Filled(kUserFileSize, 'M')}))));
    rows->push_back(Planted("planted journal: a private object's file deleted", type2,
                            Journal(OfPrivateObject(kFileGone))));
    rows->push_back(Planted("planted journal: a user's container taken back as made", type2,
                            Journal(One({kContainerMade, 0, kUserContainer, kAnyone, kAnyone, {}}))));
    rows->push_back(
        Planted("planted journal: a user's container's parts taken back", type2,
                Journal(One({kPartsBefore, 0, kUserContainer, kAnyone, kAnyone, NothingBefore()}))));
    rows->push_back(Planted("planted journal: a user's key pair deleted as a container's parts", type2,
                            Journal(PairOfUsersContainer())));
    // Journals of a form the library does not write: each goes, the
    // application stays in use.
    const struct {
        const char *name;
        JournalEntry entry;
    } malformed[] = {
        {"planted journal of another form: a creation's parts of 3 bytes",
         {kPartsBefore, 0, kNoContainer, kAnyone, kAnyone, {0, 0, 0}}},
        {"planted journal of another form: a creation's parts of none",
         {kPartsBefore, 0, kNoContainer, kAnyone, kAnyone, {}}},
        {"planted journal of another form: an entry of an unknown kind", {7, 0, kNoContainer, 0, 0, {1}}},
        {"planted journal of another form: a range without bytes",
         {kFileRange, 0, kUserFile, kAnyone, kAnyone, {0, 0, 0}}},
        {"planted journal of another form: a container's parts of 3 bytes",
         {kContainerParts, 0, kNoContainer, kAnyone, kAnyone, {0, 1, 2}}},
    };
    for (const auto &m : malformed) {
        Row row = Planted(m.name, type2, Journal(One(m.entry)));
        if (m.entry.kind == kPartsBefore && m.entry.content.size() == 3)
            row = Default(row, 0, kPlanted);
        rows->push_back(row);
    }
    rows->push_back(Planted("planted journal of another form: a wrong digest", type2,
                            Journal(OfPrivateObject(kFileGone), false)));
    // The register of unfinished object files. The initialisation mark has
    // no row: a type-2 card lets anyone delete an application and make it
    // again with the default PINs (and C_InitToken asks it for no PIN), all
    // that the end of a marked initialisation does.
    rows->push_back(Default(
        Planted("planted register: a private object's file abandoned", type2, Register(false)), 0, kPlanted));
    rows->push_back(Planted("planted register: a private object's file as the old one of a replace", type2,
                            Register(true)));
    // Type 1: the public area is anyone's to write (its object files may
    // go), the private one is not.
    Row notes =
        Planted("planted maker notes on the public data objects' files", TypeBit(kType1), UnfinishedNotes());
    notes.mayGo = {{"p11 object", "label='PB'"}, {"slot object public"}};
    rows->push_back(notes);
}

} // namespace explorer
