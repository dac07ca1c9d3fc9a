/*
 * Builds the steps a second program runs against the card, through both PKCS#11 and SKF. A step
 * takes an Api and gives back text: for the reading and making steps "" means success and anything
 * else says what went wrong, while the stale change gives one line per call whatever happened. The
 * two stale steps share one Kept, filled by the first and used by the second, so they must run in
 * that order. New objects and files get the same filler content, which the other steps read back
 * and compare.
 */
#include "explorer_second.h"

#include "explorer_steps.h"
#include "explorer_survey.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

namespace explorer {

namespace {

using gmt::SECURE_ANYONE_ACCOUNT;
using gmt::SECURE_USER_ACCOUNT;

// The most bytes rewritten at the start of a kept file: one of 100 bytes gets 16, one of 10 gets
// 10.
constexpr size_t kStaleWrite = 16;
constexpr size_t kMadeSize = 40;

// The SKF calls take a non-const char pointer. The result points into the string, so it is good
// only while that string lives unchanged.
char *Text(const std::string &text) { return const_cast<char *>(text.c_str()); }

std::string Code(unsigned long code)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%lX", code);
    return text;
}

// What the stale program kept of the card before the change.
struct Kept {
    struct Object {
        CK_OBJECT_HANDLE handle;
        CK_OBJECT_CLASS cls;
        std::string label;
        // 0 when no subject was read, which makes Settable pass over a key or certificate.
        size_t subjectLength;
    };
    std::vector<Object> objects;
    std::vector<std::pair<std::string, ULONG>> files; // name, size
};

std::string LoggedInEverywhere(Api &api)
{
    return Then(LoggedIn(api), [&] { return Then(SkfLoggedIn(api), [&] { return SlotLoggedIn(api); }); });
}

// Appends to kept, so it expects an empty one. Returns "" once everything is listed, else the
// reason it stopped.
std::string ReadWhole(Api &api, Kept *kept)
{
    // The survey logs in and reads every object's attributes, every file's
    // content and the containers: what this program keeps of the card.
    const std::string seen = SurveyContent(api, {{"old", kUserPin}});
    if (seen.compare(0, 7, "survey:") == 0 || seen.find("login old\n") == std::string::npos)
        return "the survey did not log in:\n" + seen;
    for (CK_OBJECT_HANDLE h : api.Find(0xFFFFFFFF)) {
        Bytes cls, label, subject;
        // The size must match before the memcpy below, which copies exactly that many bytes out of
        // cls.
        if (!api.Get(h, CKA_CLASS, &cls) || cls.size() != sizeof(CK_OBJECT_CLASS))
            return "an object's class cannot be read";
        // The results of these two reads are not checked, as an object need not have either
        // attribute; Settable decides later by what is empty.
        api.Get(h, CKA_LABEL, &label);
        api.Get(h, CKA_SUBJECT, &subject);
        CK_OBJECT_CLASS c = 0;
        memcpy(&c, cls.data(), sizeof(c));
        kept->objects.push_back({h, c, std::string(label.begin(), label.end()), subject.size()});
    }
    // Asked first without a buffer for the size of the name list, then again with one that large.
    ULONG size = 0;
    if (api.F().EnumFiles(api.app, nullptr, &size) != gmt::SAR_OK)
        return "SKF_EnumFiles failed";
    std::vector<char> names(size + 2, '\0');
    if (api.F().EnumFiles(api.app, names.data(), &size) != gmt::SAR_OK)
        return "SKF_EnumFiles failed";
    for (const std::string &name : NameList(names.data(), size)) {
        gmt::FILEATTRIBUTE info = {};
        // A file whose attributes cannot be read is left out of the list, so the later step does
        // not write it.
        if (api.F().GetFileInfo(api.app, Text(name), &info) == gmt::SAR_OK)
            kept->files.emplace_back(name, info.FileSize);
    }
    return "";
}

// A value as long as the one read (so that what the object is stored in
// keeps its length, and one card command writes it), in other letters.
std::string Other(const std::string &value, size_t length)
{
    std::string out(length, 'b');
    // Keeps the new value different from the old: "old" becomes "bbb", but "bbb" becomes "cbb". A
    // value starting with b needs a length of at least 1, since out[0] is written.
    if (!value.empty() && value[0] == 'b')
        out[0] = 'c';
    return out;
}

// A label is a data object's or secret key's own; a key's or
// certificate's label names its container, its subject is its own. An
// object without one is not written: a value of another length changes the
// length of what the object is stored in, which takes more than one command.
bool Settable(const Kept::Object &o)
{
    // The || binds tighter than the ?:, so both classes on the left are judged by label and the
    // rest by subject.
    return o.cls == CKO_DATA || o.cls == CKO_SECRET_KEY ? !o.label.empty() : o.subjectLength != 0;
}

// Must split the classes as Settable does, and is called only for objects that passed it, so the
// length written is never 0.
CK_RV SetOne(Api &api, const Kept::Object &o)
{
    Template t;
    if (o.cls == CKO_DATA || o.cls == CKO_SECRET_KEY)
        t.Text(CKA_LABEL, Other(o.label, o.label.size()));
    else
        t.Text(CKA_SUBJECT, Other("", o.subjectLength));
    return api.p11->C_SetAttributeValue(api.session, o.handle, t.Entries(), t.Count());
}

// Returns the first code that is not SAR_OK. When the write fails the file stays on the card,
// created but without its content.
ULONG MakeFile(Api &api, const std::string &name, ULONG rights, ULONG writeRights)
{
    ULONG rv = api.F().CreateFile(api.app, Text(name), kMadeSize, rights, writeRights);
    if (rv == gmt::SAR_OK) {
        Bytes content = Filled(kMadeSize, 'b');
        rv = api.F().WriteFile(api.app, Text(name), 0, content.data(), ULONG(content.size()));
    }
    return rv;
}

// Works from the kept handles, names and sizes without listing the card again. A failed call does
// not stop the rest; its answer becomes a line like the others.
std::string ChangeFromKept(Api &api, const Kept &kept)
{
    std::vector<std::string> lines;
    for (const Kept::Object &o : kept.objects)
        if (Settable(o))
            lines.push_back("set class=" + Code(o.cls) + " '" + o.label +
                            "': " + P11Answer(SetOne(api, o)).Text());
    for (const auto &file : kept.files) {
        // Bounded by the size recorded at the read, so the write does not run past the end the
        // file had then.
        Bytes bytes = Filled(std::min<size_t>(kStaleWrite, file.second), 'b');
        lines.push_back(
            "write " + file.first + ": " +
            SkfAnswer(api.F().WriteFile(api.app, Text(file.first), 0, bytes.data(), ULONG(bytes.size())))
                .Text());
    }
    for (bool isPrivate : {false, true})
        lines.push_back(std::string("create ") + (isPrivate ? "private" : "public") + ": " +
                        P11Answer(CreateData(api, isPrivate ? "B private" : "B public",
                                             Filled(kMadeSize, 'b'), isPrivate))
                            .Text());
    lines.push_back("create file BF: " +
                    SkfAnswer(MakeFile(api, "BF", SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT)).Text());
    // Sorted so that the text does not depend on the order in which objects and files were listed,
    // since answers of separate runs are compared. Outcomes in the passes splits each line at its
    // last ": ", so a line must keep the form "call: answer".
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// Whether the data object of the label holds the value.
bool ObjectHolds(Api &api, const std::string &label, const Bytes &value)
{
    const CK_OBJECT_HANDLE h = api.FindOne(CKO_DATA, label);
    Bytes seen;
    // A handle of 0 means no such object and ends the test before Get is called with it.
    return h && api.Get(h, CKA_VALUE, &seen) && seen == value;
}

bool FileHolds(Api &api, const std::string &name, const Bytes &content)
{
    // One byte more than expected is asked for: with 40 bytes of content, 41 are requested, so a
    // longer file can show itself instead of matching on its first 40.
    Bytes seen(content.size() + 1);
    ULONG length = ULONG(seen.size());
    if (api.F().ReadFile(api.app, Text(name), 0, ULONG(seen.size()), seen.data(), &length) != gmt::SAR_OK)
        return false;
    // Cut to the length the read gave back, so a shorter file fails the comparison by size.
    seen.resize(length);
    return seen == content;
}

} // namespace

std::vector<Program::Step> StaleSteps()
{
    // Each lambda holds its own reference, so the Kept lives as long as either step does, beyond
    // this function's return.
    auto kept = std::make_shared<Kept>();
    return {[kept](Api &api) { return ReadWhole(api, kept.get()); },
            [kept](Api &api) { return ChangeFromKept(api, *kept); }};
}

Program::Step FileMakerStep()
{
    return [](Api &api) {
        std::string problem = api.Skf();
        if (!problem.empty())
            return problem;
        // The edition's default user PIN (token/slot/editions/product.json),
        // which an initialisation gives the token.
        static const char kEditionUserPin[] = "90417263";
        // The second PIN is tried only when the first is refused.
        if (api.Verify(kUserPin) != gmt::SAR_OK && api.Verify(kEditionUserPin) != gmt::SAR_OK)
            return std::string("no user PIN verifies");
        const ULONG made = MakeFile(api, "NA", SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
        if (made != gmt::SAR_OK)
            return "file NA: " + Code(made);
        // The lambda has no declared return type, so each return must be a std::string; hence the
        // wrapping here and above.
        return std::string(FileHolds(api, "NA", Filled(kMadeSize, 'b')) ? "" : "file NA does not read back");
    };
}

Program::Step BesideStep()
{
    return [](Api &api) {
        // A login problem ends the step at once. Later problems are gathered instead, so one run
        // reports everything that failed.
        std::string problem = LoggedInEverywhere(api);
        if (!problem.empty())
            return problem;
        const Bytes value = Filled(kMadeSize, 'b');
        for (bool isPrivate : {false, true}) {
            const std::string label = isPrivate ? "B private" : "B public";
            const CK_RV rv = CreateData(api, label, value, isPrivate);
            if (rv != CKR_OK)
                problem += "C_CreateObject " + label + ": " + Code(rv) + "; ";
        }
        const struct {
            const char *name;
            ULONG rights;
        } files[] = {{"BA", SECURE_ANYONE_ACCOUNT}, {"BU", SECURE_USER_ACCOUNT}};
        for (const auto &f : files) {
            const ULONG rv = MakeFile(api, f.name, f.rights, f.rights);
            if (rv != gmt::SAR_OK)
                problem += std::string("file ") + f.name + ": " + Code(rv) + "; ";
        }
        // Reading back starts only after everything is made, so an object or file spoilt by a
        // later creation is noticed too.
        for (const char *label : {"B public", "B private"})
            if (!ObjectHolds(api, label, value))
                problem += std::string("object ") + label + " does not read back; ";
        for (const auto &f : files)
            if (!FileHolds(api, f.name, value))
                problem += std::string("file ") + f.name + " does not read back; ";
        return problem;
    };
}

} // namespace explorer
