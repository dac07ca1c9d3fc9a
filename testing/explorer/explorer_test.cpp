// The crash-point explorer: every change of the row table cut at its card
// commands, on each token type it applies to, each group of rows and token
// type an entry of its own with a token service of its own. The default
// entries ("Default/...") run the rows marked default, at the commands a
// cut is tried at, with the passes marked; the full entries ("Every/...")
// run every row at every command with all its passes. Each entry prints a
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

struct Entry {
    Group group;
    int type;
    bool every;
};

unsigned PassesOf(const Row &row, const Entry &entry)
{
    if (!(row.types & TypeBit(entry.type)))
        return 0;
    return entry.every ? row.passes : row.defaultPasses[entry.type - 1];
}

std::vector<Entry> Entries(bool every)
{
    std::vector<Entry> out;
    for (Group group : AllGroups())
        for (int type : {1, 2}) {
            const Entry entry = {group, type, every};
            for (const Row &row : Rows())
                if (row.group == group && PassesOf(row, entry)) {
                    out.push_back(entry);
                    break;
                }
        }
    return out;
}

void PrintTo(const Entry &entry, std::ostream *out)
{
    *out << GroupName(entry.group) << " type" << entry.type << (entry.every ? " every cut" : " default cuts");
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
        return kAllPasses;
    unsigned passes = 0;
    for (Pass pass : {kKill, kLost, kPull})
        if (std::string(named).find(PassName(pass)) != std::string::npos)
            passes |= pass;
    return passes;
}

std::string EntryName(const ::testing::TestParamInfo<Entry> &info)
{
    return std::string(GroupName(info.param.group)) + "_type" + std::to_string(info.param.type);
}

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
        if (row.group != entry.group || !passes || !Chosen(row))
            continue;
        const RowReport report = explorer.Explore(row, {entry.every, passes & ChosenPasses()});
        text += report.Text();
        if (getenv("KV_EXPLORE_VERBOSE"))
            text += report.details;
        EXPECT_FALSE(report.Failed()) << report.Text();
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    text += std::string(entry.every ? "every cut" : "default cuts") + " of " + GroupName(entry.group) +
            " type" + std::to_string(entry.type) + ": " + std::to_string(seconds) + " s\n";
    printf("%s", text.c_str());
    if (const char *folder = getenv("KV_EXPLORE_REPORT")) {
        std::ofstream out(std::string(folder) + "/" + (entry.every ? "every_" : "default_") +
                          GroupName(entry.group) + "_type" + std::to_string(entry.type) + ".txt");
        out << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Default, ExploreTest, ::testing::ValuesIn(Entries(false)), EntryName);
INSTANTIATE_TEST_SUITE_P(Every, ExploreTest, ::testing::ValuesIn(Entries(true)), EntryName);

} // namespace
} // namespace explorer
