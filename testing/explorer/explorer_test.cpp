// The crash-point explorer: every change of the row table cut at its card
// commands, on each token type it applies to, each entry with a token
// service of its own. The default entries ("Default/<row>_type<N>") run one
// row marked default on one token type, at the commands a cut is tried at,
// with the passes marked; the full entries ("Every/<group>_type<N>") run
// every row of a group at every command with all its passes. Each entry prints a
// line per row, token type and pass, and writes them to
// $KV_EXPLORE_REPORT/<entry>.txt when that folder is given. KV_EXPLORE_ROW
// keeps the rows whose names contain its text (to run one row while making
// it); KV_EXPLORE_PASSES keeps the passes it names ("kill,lost"; "none":
// the dry runs only); KV_EXPLORE_VERBOSE=1 adds each row's commands and its
// old and new state to the report.
#include "explorer_cuts.h"
#include "explorer_material.h"
#include "explorer_rows.h"

#include "vtoken_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace explorer {
namespace {

// A full entry explores a group of rows on a token type; a default entry
// one default row on a token type.
struct Entry {
    Group group;
    int type;
    bool every;
    const Row *row = nullptr;
};

unsigned PassesOf(const Row &row, const Entry &entry)
{
    if (!(row.types & TypeBit(entry.type)))
        return 0;
    return entry.every ? row.passes : row.defaultPasses[entry.type - 1];
}

std::vector<Entry> FullEntries()
{
    std::vector<Entry> out;
    for (Group group : AllGroups())
        for (int type : {1, 2}) {
            const Entry entry = {group, type, true};
            for (const Row &row : Rows())
                if (row.group == group && PassesOf(row, entry)) {
                    out.push_back(entry);
                    break;
                }
        }
    return out;
}

std::vector<Entry> DefaultEntries()
{
    std::vector<Entry> out;
    for (const Row &row : Rows())
        for (int type : {1, 2}) {
            const Entry entry = {row.group, type, false, &row};
            if (PassesOf(row, entry))
                out.push_back(entry);
        }
    return out;
}

std::string EntryText(const Entry &entry)
{
    return (entry.row ? KeyOf(*entry.row) : std::string(GroupName(entry.group))) + "_type" +
           std::to_string(entry.type);
}

void PrintTo(const Entry &entry, std::ostream *out)
{
    *out << EntryText(entry) << (entry.every ? " every cut" : " default cuts");
}

bool Chosen(const Row &row)
{
    const char *only = getenv("KV_EXPLORE_ROW");
    return !only || std::string(row.name).find(only) != std::string::npos;
}

unsigned ChosenPasses()
{
    const char *named = getenv("KV_EXPLORE_PASSES");
    if (!named)
        return kAllPasses | kPlanted;
    unsigned passes = 0;
    for (Pass pass : AllPasses())
        if (std::string(named).find(PassName(pass)) != std::string::npos)
            passes |= pass;
    return passes;
}

std::string EntryName(const ::testing::TestParamInfo<Entry> &info) { return EntryText(info.param); }

class ExploreTest : public vt::VtokenTest, public ::testing::WithParamInterface<Entry> {};

TEST_P(ExploreTest, Rows)
{
    const Entry &entry = GetParam();
    // The material is made before the first program is forked.
    M();
    const auto start = std::chrono::steady_clock::now();
    Explorer explorer(*control_, service_->Folder(), entry.type);
    std::string text;
    for (const Row &row : Rows()) {
        const unsigned passes = PassesOf(row, entry);
        if (row.group != entry.group || (entry.row && entry.row != &row) || !passes || !Chosen(row))
            continue;
        const RowReport report = explorer.Explore(row, {entry.every, passes & ChosenPasses()});
        text += report.Text();
        if (getenv("KV_EXPLORE_VERBOSE"))
            text += report.details;
        EXPECT_FALSE(report.Failed()) << report.row << " on type " << entry.type << ":\n" << report.Text();
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    text += std::string(entry.every ? "every cut" : "default cuts") + " of " + EntryText(entry) + ": " +
            std::to_string(seconds) + " s\n";
    printf("%s", text.c_str());
    if (const char *folder = getenv("KV_EXPLORE_REPORT")) {
        std::ofstream out(std::string(folder) + "/" + (entry.every ? "every_" : "default_") +
                          EntryText(entry) + ".txt");
        out << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Default, ExploreTest, ::testing::ValuesIn(DefaultEntries()), EntryName);
INSTANTIATE_TEST_SUITE_P(Every, ExploreTest, ::testing::ValuesIn(FullEntries()), EntryName);

} // namespace
} // namespace explorer
