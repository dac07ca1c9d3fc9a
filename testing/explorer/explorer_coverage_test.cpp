// The explorer sees every writing call: each name the token library exports
// (token/tolven.map) and each function of the Slot API's table is classified
// once, as one that only reads or as one that changes stored content, and
// each of the latter is among the calls of a row. The rows and the build's
// entries agree too: a row's calls are writing names, its group is one the
// build has entries for, and the build has a default entry per row marked
// default and token type.
#include "explorer_rows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace explorer {
namespace {

std::set<std::string> ExportedNames()
{
    std::set<std::string> names;
    std::ifstream map(KV_EXPLORE_EXPORT_MAP);
    const std::regex entry("^\\s*([A-Za-z_][A-Za-z0-9_]*);\\s*$");
    std::smatch m;
    for (std::string line; std::getline(map, line);)
        if (std::regex_match(line, m, entry))
            names.insert(m[1]);
#define KV_EXPLORE_SLOT_NAME(n, name, ret, params, args, client, state) names.insert(#name);
    KV_SLOT_FUNCTIONS(KV_EXPLORE_SLOT_NAME)
#undef KV_EXPLORE_SLOT_NAME
    return names;
}

// The words of a list, each without what comes before a colon.
std::set<std::string> Words(const char *text)
{
    std::istringstream in(text);
    std::set<std::string> words;
    for (std::string word; in >> word;)
        words.insert(word.substr(word.find(':') + 1));
    return words;
}

TEST(ExplorerCoverage, EveryExportedNameIsClassifiedOnce)
{
    const std::set<std::string> exported = ExportedNames();
    ASSERT_GT(exported.size(), 300u) << "the export list was not read";
    std::map<std::string, int> seen;
    for (const Classified &c : Classification())
        ++seen[c.name];
    for (const std::string &name : exported)
        EXPECT_EQ(1, seen[name]) << name << " is classified " << seen[name] << " times";
    for (const auto &s : seen)
        EXPECT_TRUE(exported.count(s.first)) << s.first << " is classified but not exported";
}

// Writing calls the explorer has no row for yet, each with what a row
// needs first. A call leaves this list when its row comes.
const std::map<std::string, const char *> kWithoutARowYet = {
    {"SlotUpdateProtectKey",
     "a library of the product that takes a protect key (the test edition refuses it)"},
    {"SlotInitTokenRemote",
     "a driver that formats a token remotely (type 1 has no step for it, type 2 none)"},
};

TEST(ExplorerCoverage, EveryWritingNameHasARow)
{
    std::map<std::string, std::vector<std::string>> rowsOf;
    for (const Row &row : Rows())
        for (const std::string &call : row.calls)
            rowsOf[call].push_back(row.name);
    std::map<std::string, bool> writes;
    for (const Classified &c : Classification())
        writes[c.name] = c.writes;
    std::string uncovered;
    for (const Classified &c : Classification())
        if (c.writes && rowsOf[c.name].empty() && !kWithoutARowYet.count(c.name))
            uncovered += " " + std::string(c.name);
    EXPECT_EQ("", uncovered) << "writing calls without a row";
    for (const auto &listed : kWithoutARowYet)
        EXPECT_TRUE(writes[listed.first] && rowsOf[listed.first].empty())
            << listed.first << " is listed as a writing call without a row";
    for (const auto &r : rowsOf) {
        if (r.second.empty())
            continue;
        EXPECT_TRUE(writes.count(r.first) && writes[r.first])
            << r.first << " is a call of row " << r.second[0] << " but not a writing name";
    }
}

TEST(ExplorerCoverage, TheBuildHasTheEntriesOfTheTable)
{
    std::set<std::string> groups, defaults;
    for (Group g : AllGroups())
        groups.insert(GroupName(g));
    EXPECT_EQ(Words(KV_EXPLORE_GROUPS), groups);
    std::set<std::string> names;
    for (const Row &row : Rows()) {
        EXPECT_TRUE(names.insert(row.name).second) << "two rows are named " << row.name;
        // A planted row writes a record through raw card commands; every
        // other row changes stored content through the calls it names.
        EXPECT_EQ(row.planted, row.calls.empty()) << row.name;
        EXPECT_EQ(row.planted, row.passes == kPlanted) << row.name;
        EXPECT_EQ(row.planted, row.group == Group::kPlanted) << row.name;
        for (int type : {1, 2})
            if ((row.types & TypeBit(type)) && row.defaultPasses[type - 1])
                defaults.insert(KeyOf(row) + "_type" + std::to_string(type));
    }
    EXPECT_EQ(Words(KV_EXPLORE_DEFAULT), defaults) << "KV_EXPLORE_DEFAULT of testing/explorer/CMakeLists.txt";
}

} // namespace
} // namespace explorer
