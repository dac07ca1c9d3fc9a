/*
 * Builds the rows' steps as closures that return an empty string when they worked and a problem
 * text when not. Then runs a step only after an empty result, so the first problem is the one
 * reported and later steps are skipped.
 */
#include "explorer_steps.h"

namespace explorer {

std::string Then(const std::string &problem, const std::function<std::string()> &next)
{
    return problem.empty() ? next() : problem;
}

Work Nothing()
{
    return [](Api &, int) { return std::string(); };
}

Work LogIn()
{
    return [](Api &api, int) { return LoggedIn(api); };
}

Work Holding(CK_OBJECT_CLASS cls, const std::string &label)
{
    // The class and label are copied in because the row runs this Work long after Holding has
    // returned; the inner lambda may take references, as Then calls it at once.
    return [cls, label](Api &api, int) {
        return Then(LoggedIn(api), [&] { return HoldObject(api, cls, label); });
    };
}

Work HoldingHalf(CK_OBJECT_CLASS cls, const std::string &container)
{
    return [cls, container](Api &api, int) {
        return Then(LoggedIn(api), [&] { return HoldById(api, cls, HalfId(container, 1)); });
    };
}

Row Made(const char *name, Group group, std::vector<std::string> calls, unsigned types, Work setup,
         Work prepare, Change change, Target target)
{
    Row row;
    row.name = name;
    row.group = group;
    row.calls = std::move(calls);
    row.types = types;
    row.setup = std::move(setup);
    row.prepare = std::move(prepare);
    row.change = std::move(change);
    row.target = target;
    return row;
}

Row Default(Row row, unsigned type1Passes, unsigned type2Passes)
{
    // Token type N is kept at index N - 1.
    row.defaultPasses[0] = type1Passes;
    row.defaultPasses[1] = type2Passes;
    return row;
}

Row Refused(Row row, Answer refusal)
{
    row.leavesOld = true;
    row.expected = refusal;
    return row;
}

} // namespace explorer
