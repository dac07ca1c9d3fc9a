// Card kinds the service can put behind a virtual token ("create card=NAME").
// The scriptable test card is "script", the type-1 card "type1". Kinds of
// model/ are listed in card_kinds.cpp; CardKindRegistration serves sources
// linked into an executable directly (in the static model library a static
// registration object would be dropped by the linker).
#pragma once

#include "model/card.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vt {

using CardFactory = std::function<std::unique_ptr<Card>()>;

void RegisterCardKind(const std::string &name, CardFactory factory);
// A new card of the kind, or null for an unknown name.
std::unique_ptr<Card> MakeCard(const std::string &name);
std::vector<std::string> CardKinds();

struct CardKindRegistration {
    CardKindRegistration(const std::string &name, CardFactory factory)
    {
        RegisterCardKind(name, std::move(factory));
    }
};

} // namespace vt
