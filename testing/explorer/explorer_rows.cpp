/*
 * Turns answers, passes, groups and row names into text, and holds the explorer's table of rows.
 * An Answer crosses from one program to another as a line of text: Text writes it, and Parse
 * recovers the interface and the code. Rows builds the table on its first call by passing one
 * vector through the five Add functions, and later calls return that same table.
 */
#include "explorer_rows.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace explorer {

namespace {

// The kind is part of the match because the interfaces share codes: 0 is success in all three.
struct Named {
    Answer::Kind kind;
    unsigned long code;
    const char *name;
};

// Names of the answers a report is likely to show.
const Named kNames[] = {
    {Answer::kP11, CKR_OK, "CKR_OK"},
    {Answer::kP11, CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {Answer::kP11, CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {Answer::kP11, CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {Answer::kP11, CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {Answer::kP11, CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {Answer::kP11, CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {Answer::kP11, CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {Answer::kP11, CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {Answer::kP11, CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {Answer::kP11, CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {Answer::kP11, CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {Answer::kP11, CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {Answer::kP11, CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {Answer::kP11, CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {Answer::kSkf, gmt::SAR_OK, "SAR_OK"},
    {Answer::kSkf, gmt::SAR_FAIL, "SAR_FAIL"},
    {Answer::kSkf, gmt::SAR_UNKNOWNERR, "SAR_UNKNOWNERR"},
    {Answer::kSkf, gmt::SAR_FILEERR, "SAR_FILEERR"},
    {Answer::kSkf, gmt::SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR"},
    {Answer::kSkf, gmt::SAR_WRITEFILEERR, "SAR_WRITEFILEERR"},
    {Answer::kSkf, gmt::SAR_TIMEOUTERR, "SAR_TIMEOUTERR"},
    {Answer::kSkf, gmt::SAR_DEVICE_REMOVED, "SAR_DEVICE_REMOVED"},
    {Answer::kSkf, gmt::SAR_KV_NO_SUCH_DEVICE, "SAR_KV_NO_SUCH_DEVICE"},
    {Answer::kSkf, gmt::SAR_FILE_NOT_EXIST, "SAR_FILE_NOT_EXIST"},
    {Answer::kSkf, gmt::SAR_FILE_ALREADY_EXIST, "SAR_FILE_ALREADY_EXIST"},
    {Answer::kSkf, gmt::SAR_NO_ROOM, "SAR_NO_ROOM"},
    {Answer::kSkf, gmt::SAR_USER_NOT_LOGGED_IN, "SAR_USER_NOT_LOGGED_IN"},
    {Answer::kSkf, gmt::SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT"},
    {Answer::kSlot, 0, "KV_OK"},
    {Answer::kSlot, 0xE0601001u, "no device"},
    {Answer::kSlot, 0xE060100Au, "open failed"},
    {Answer::kSlot, 0xE060100Du, "transfer timed out"},
    {Answer::kSlot, 0xE0600010u, "token absent"},
    {Answer::kSlot, 0xE0603000u, "bad slot"},
};

// Indexed by Answer::Kind, and Parse turns the index back into a Kind, so the order here must
// follow the enum.
const char *const kKindNames[] = {"p11", "skf", "slot"};

} // namespace

// The code is always written in hex, with the name after it when kNames has one: a PKCS#11 code of
// 5 gives "p11 0x5 CKR_GENERAL_ERROR". A code without a name ends after the number, and Parse
// reads both forms.
std::string Answer::Text() const
{
    char text[96];
    const char *name = "";
    for (const Named &n : kNames)
        if (n.kind == kind && n.code == code)
            name = n.name;
    snprintf(text, sizeof(text), "%s 0x%lX%s%s", kKindNames[kind], code, *name ? " " : "", name);
    return text;
}

// Reads the interface word, " 0x" and the hex digits, and ignores the rest, so the name is only
// for people. On failure the caller's answer is left as it was.
bool Answer::Parse(const std::string &text, Answer *answer)
{
    for (int k = 0; k < 3; ++k) {
        const size_t n = strlen(kKindNames[k]);
        // The order of the two tests matters: the second starts at position n, which is within the
        // text only once the first has matched n characters.
        if (text.compare(0, n, kKindNames[k]) != 0 || text.compare(n, 3, " 0x") != 0)
            continue;
        char *end = nullptr;
        const unsigned long code = strtoul(text.c_str() + n + 3, &end, 16);
        // strtoul leaves end at its start when it finds no digits, so "p11 0x" is refused and not
        // taken for code 0, which would mean success.
        if (end == text.c_str() + n + 3)
            return false;
        *answer = {Kind(k), code};
        return true;
    }
    return false;
}

// Text that does not parse, such as the "(no answer)" of a program that ended early, counts as no
// success.
bool AnswersSuccess(const std::string &text)
{
    Answer a;
    return Answer::Parse(text, &a) && a.Ok();
}

// Takes a single pass: a mask of several bits matches no case and gives an empty name.
const char *PassName(Pass pass)
{
    switch (pass) {
    case kKill:
        return "kill";
    case kLost:
        return "lost";
    case kPull:
        return "pull";
    case kStale:
        return "stale";
    case kBeside:
        return "beside";
    case kPlanted:
        return "planted";
    case kRefusedNext:
        return "refused";
    }
    return "";
}

// The order is written out and differs from the bit values: kPlanted is 32 but comes after
// kRefusedNext, which is 64.
std::vector<Pass> AllPasses() { return {kKill, kLost, kPull, kStale, kBeside, kRefusedNext, kPlanted}; }

const char *GroupName(Group group)
{
    switch (group) {
    case Group::kP11Create:
        return "p11_create";
    case Group::kP11Set:
        return "p11_set";
    case Group::kP11Copy:
        return "p11_copy";
    case Group::kP11Destroy:
        return "p11_destroy";
    case Group::kP11Keys:
        return "p11_keys";
    case Group::kP11Pins:
        return "p11_pins";
    case Group::kSkfFiles:
        return "skf_files";
    case Group::kSkfContainers:
        return "skf_containers";
    case Group::kSkfDevice:
        return "skf_device";
    case Group::kSlot:
        return "slot";
    case Group::kPlanted:
        return "planted";
    }
    return "";
}

// A group added to the enum must be added here by hand as well; nothing checks that the list is
// complete.
std::vector<Group> AllGroups()
{
    return {Group::kP11Create, Group::kP11Set,  Group::kP11Copy,  Group::kP11Destroy,
            Group::kP11Keys,   Group::kP11Pins, Group::kSkfFiles, Group::kSkfContainers,
            Group::kSkfDevice, Group::kSlot,    Group::kPlanted};
}

// "SKF_WriteFile (type 2)" becomes "skf_writefile_type_2": the space and bracket give one
// underscore, and the one from the closing bracket is trimmed. Names that differ only in case or
// punctuation get the same key.
std::string KeyOf(const Row &row)
{
    std::string key;
    for (const char *c = row.name; *c; ++c) {
        // The cast is needed because isalnum and tolower are undefined for negative values, which
        // a plain char may hold.
        if (isalnum(static_cast<unsigned char>(*c)))
            key += char(tolower(static_cast<unsigned char>(*c)));
        else if (!key.empty() && key.back() != '_')
            key += '_';
    }
    while (!key.empty() && key.back() == '_')
        key.pop_back();
    return key;
}

const std::vector<Row> &Rows()
{
    // A function-local static is initialised once, even with several threads calling, so
    // references to rows stay valid until the program's statics are destroyed.
    static const std::vector<Row> rows = [] {
        std::vector<Row> all;
        AddP11ObjectRows(&all);
        AddP11KeyRows(&all);
        AddSkfRows(&all);
        AddSlotRows(&all);
        AddPlantedRows(&all);
        return all;
    }();
    return rows;
}

} // namespace explorer
