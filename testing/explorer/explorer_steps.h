// The pieces the row tables are written with: steps that run in order, the
// usual prepare steps, and a row made of its parts.
#pragma once

#include "explorer_objects.h"
#include "explorer_rows.h"

#include <functional>
#include <string>

namespace explorer {

// The next step's problem, once the one before did its work.
std::string Then(const std::string &problem, const std::function<std::string()> &next);

Work Nothing();
// The PKCS#11 session logged in as the user.
Work LogIn();
// That, and the one object of the class and label kept as the target.
Work Holding(CK_OBJECT_CLASS cls, const std::string &label);
// That, and the object of the class of a container's signature half.
Work HoldingHalf(CK_OBJECT_CLASS cls, const std::string &container);

Row Made(const char *name, Group group, std::vector<std::string> calls, unsigned types, Work setup,
         Work prepare, Change change, Target target = Target::kNone);
// The row among the default ones, with those passes per token type.
Row Default(Row row, unsigned type1Passes, unsigned type2Passes);
// The row of a change the library refuses with that answer.
Row Refused(Row row, Answer refusal);

} // namespace explorer
