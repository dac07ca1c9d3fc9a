/*
 * Maps card kind names to factories: registration adds or replaces an entry, and creating a card
 * looks the name up and calls its factory.
 */
#include "model/card_kinds.h"

#include "model/script_card.h"
#include "model/type1_card.h"

#include <map>

namespace vt {

namespace {

std::map<std::string, CardFactory> &Kinds()
{
    // Built on first use, so registration objects in other sources work in whatever order statics
    // are initialised.
    static std::map<std::string, CardFactory> kinds = {
        {"script", [] { return std::unique_ptr<Card>(new ScriptCard); }},
        {"type1", [] { return std::unique_ptr<Card>(new Type1Card); }},
    };
    return kinds;
}

} // namespace

void RegisterCardKind(const std::string &name, CardFactory factory) { Kinds()[name] = std::move(factory); }

std::unique_ptr<Card> MakeCard(const std::string &name)
{
    auto it = Kinds().find(name);
    return it == Kinds().end() ? nullptr : it->second();
}

std::vector<std::string> CardKinds()
{
    std::vector<std::string> names;
    for (const auto &k : Kinds())
        names.push_back(k.first);
    return names;
}

} // namespace vt
