// The type-2 card: applications and their files.
#include "model/type2_card.h"

#include <algorithm>

namespace vt {

namespace {

// Creates, opens, closes and deletes applications, and manages the fixed-size files inside them.
// An application is found by name or by the 16-bit id that OpenApp returns. Most file commands
// then go through UsableFile, which finds the file and checks the right the command asks for.
// Login state sits in the application itself and is cleared by CloseApp, while DeleteApp also
// removes the session keys tied to the application.
constexpr size_t kMaxApps = 8;

// Text of a fixed field: up to its first NUL.
std::string FieldText(const Bytes &b, size_t at, size_t width)
{
    // Without a NUL, find returns end and the whole field is the text. The caller must make sure b
    // reaches at + width.
    auto begin = b.begin() + static_cast<long>(at), end = begin + static_cast<long>(width);
    return std::string(begin, std::find(begin, end, 0));
}

// Big-endian and without a bounds check, so callers verify the length first. Bytes 00 00 01 02
// give 258.
uint32_t U32At(const Bytes &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Each name ends in a NUL and one more NUL ends the list: A and BC become 41 00 42 43 00 00.
Bytes NameList(const std::vector<std::string> &names)
{
    Bytes out;
    for (const auto &n : names) {
        out.insert(out.end(), n.begin(), n.end());
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

// Application id in P1 P2 of the file commands.
uint16_t AppOf(const Type2Apdu &c) { return static_cast<uint16_t>(c.p1 << 8 | c.p2); }

// The file `name` of app; with a right named, only when app holds that right. Else the status.
uint16_t UsableFile(Type2App *app, const Bytes &name, uint32_t Type2File::*right, Type2File *&f)
{
    // A null app is accepted so that callers can pass the result of FindApp straight in.
    if (!app)
        return 0x6A88;
    f = app->FindFile(std::string(name.begin(), name.end()));
    if (!f)
        return 0x6A82;
    // The right is a pointer to member, so one helper serves both readRight and writeRight; null
    // skips the check.
    if (right && !app->RightOk(f->*right))
        return 0x6982;
    return 0;
}

} // namespace

// Reads d at fixed offsets up to byte 79, so the caller must pass at least 80 bytes: name at 0, SO
// PIN at 32 with its tries at 48, user PIN at 52 with its tries at 68, and rights at 72.
CardReply Type2Card::CreateApp(const Bytes &d, const Bytes &extra)
{
    std::string name = FieldText(d, 0, 32);
    std::string soPin = FieldText(d, 32, 16), userPin = FieldText(d, 52, 16);
    uint32_t soTries = U32At(d, 48), userTries = U32At(d, 68);
    if (name.empty() || soPin.empty() || userPin.empty() || soTries == 0 || userTries == 0)
        return Sw(0x6A80);
    if (FindApp(name))
        return Sw(0x6A89);
    // Ids are handed out upwards and creation stops at 0xFFFF, so the counter cannot wrap round to
    // an id still in use.
    if (apps.size() >= kMaxApps || nextApp == 0xFFFF)
        return Sw(0x6A84);
    Type2App app;
    app.id = nextApp++;
    app.name = name;
    app.so.key = PinKey(Bytes(soPin.begin(), soPin.end()));
    // Try counts are capped at 15 before the narrowing cast, so a request for 256 gives 15 and not
    // 0.
    app.so.max = app.so.left = static_cast<uint8_t>(std::min<uint32_t>(soTries, 15));
    app.user.key = PinKey(Bytes(userPin.begin(), userPin.end()));
    app.user.max = app.user.left = static_cast<uint8_t>(std::min<uint32_t>(userTries, 15));
    app.createRights = U32At(d, 72);
    app.longNames = settings.longNames;
    app.a = d[76];
    app.b = d[77];
    app.c = static_cast<uint16_t>(d[78] << 8 | d[79]);
    // The two extra words are optional; with any other length they are ignored and the application
    // is still created.
    if (extra.size() == 8) {
        app.extra[0] = U32At(extra, 0);
        app.extra[1] = U32At(extra, 4);
    }
    apps.push_back(std::move(app));
    return {};
}

CardReply Type2Card::EnumApps()
{
    if (apps.empty())
        return Sw(0x6A88);
    std::vector<std::string> names;
    for (const auto &a : apps)
        names.push_back(a.name);
    return CardReply{NameList(names)};
}

CardReply Type2Card::DeleteApp(const Type2Apdu &c)
{
    if (c.data.empty() || c.data.size() > 64)
        return Sw(0x6700);
    std::string name(c.data.begin(), c.data.end());
    auto it = std::find_if(apps.begin(), apps.end(), [&](const Type2App &a) { return a.name == name; });
    if (it == apps.end())
        return Sw(0x6A8B);
    // The id is copied first because erase invalidates it, and the session key cleanup below still
    // needs the value.
    uint16_t id = it->id;
    apps.erase(it);
    sessionKeys.erase(std::remove_if(sessionKeys.begin(), sessionKeys.end(),
                                     [id](const Type2SessionKey &k) { return k.app == id; }),
                      sessionKeys.end());
    return {};
}

CardReply Type2Card::OpenApp(const Type2Apdu &c)
{
    if (c.data.empty() || c.data.size() > 64)
        return Sw(0x6700);
    Type2App *app = FindApp(std::string(c.data.begin(), c.data.end()));
    if (!app)
        return Sw(0x6A88);
    app->opened = true;
    Bytes answer;
    PutU32(answer, app->createRights);
    answer.push_back(app->a);
    answer.push_back(app->b);
    PutU16(answer, app->c);
    PutU16(answer, app->id);
    // These two bytes are added just for applications with long names, whose CreateFile requests
    // carry a 64-byte name field.
    if (app->longNames)
        answer.insert(answer.end(), {0x00, 0x01});
    return CardReply{answer};
}

CardReply Type2Card::CloseApp(const Type2Apdu &c)
{
    if (c.data.size() != 2)
        return Sw(0x6700);
    Type2App *app = FindApp(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
    if (!app)
        return Sw(0x6A88);
    // Both PIN logins and both finger checks end here. OpenApp does not reset them, so without
    // this they would carry over to the next opening.
    app->opened = app->userOk = app->soOk = false;
    app->fingers[0].verified = app->fingers[1].verified = false;
    return {};
}

CardReply Type2Card::CreateFile(const Type2Apdu &c)
{
    Type2App *app = FindApp(AppOf(c));
    if (!app)
        return Sw(0x6A88);
    // The name field is followed by size, read right and write right, 12 bytes in all, so the data
    // is 76 or 44 bytes long.
    size_t field = app->longNames ? 64 : 32;
    if (c.data.size() != field + 12)
        return Sw(0x6700);
    std::string name = FieldText(c.data, 0, 32);
    if (name.empty())
        return Sw(0x6A80);
    if (!app->RightOk(app->createRights))
        return Sw(0x6982);
    if (app->FindFile(name))
        return Sw(0x6A89);
    Type2File f;
    f.name = name;
    f.size = U32At(c.data, field);
    f.readRight = U32At(c.data, field + 4);
    f.writeRight = U32At(c.data, field + 8);
    // Comparing with the free space avoids a sum that a huge size could overflow. The min makes
    // the free space 0, not a wrapped value, when more than the total is in use.
    if (app->files.size() >= kMaxFiles || f.size > kTotalSpace - std::min(kTotalSpace, UsedSpace()))
        return Sw(0x6A84);
    // Content has its full size from the start, so checks against f.size in ReadFile and WriteFile
    // also bound the content.
    f.content.assign(f.size, 0);
    app->files.push_back(std::move(f));
    return {};
}

CardReply Type2Card::DeleteFile(const Type2Apdu &c)
{
    if (c.data.empty() || c.data.size() > 64)
        return Sw(0x6700);
    Type2App *app = FindApp(AppOf(c));
    Type2File *f = nullptr;
    if (uint16_t sw = UsableFile(app, c.data, &Type2File::writeRight, f))
        return Sw(sw);
    // UsableFile returns a pointer into the files vector, so its distance from data() is the index
    // to erase.
    app->files.erase(app->files.begin() + (f - app->files.data()));
    return {};
}

CardReply Type2Card::EnumFiles(const Type2Apdu &c)
{
    if (!c.data.empty())
        return Sw(0x6700);
    Type2App *app = FindApp(AppOf(c));
    if (!app)
        return Sw(0x6A88);
    if (app->files.empty())
        return Sw(0x6A94);
    std::vector<std::string> names;
    for (const auto &f : app->files)
        names.push_back(f.name);
    return CardReply{NameList(names)};
}

CardReply Type2Card::FileInfo(const Type2Apdu &c)
{
    if (c.data.empty() || c.data.size() > 64)
        return Sw(0x6700);
    Type2File *f = nullptr;
    // No right is named, so size and rights can be asked for without being allowed to read the
    // file.
    if (uint16_t sw = UsableFile(FindApp(AppOf(c)), c.data, nullptr, f))
        return Sw(sw);
    Bytes answer;
    PutU32(answer, f->size);
    PutU32(answer, f->readRight);
    PutU32(answer, f->writeRight);
    return CardReply{answer};
}

CardReply Type2Card::ReadFile(const Type2Apdu &c)
{
    FieldReader r(c.data);
    uint16_t id = 0, offset = 0, length = 0, nameLength = 0;
    Bytes name;
    if (!r.U16(id) || !r.U16(offset) || !r.U16(length) || !r.U16(nameLength) || !r.Take(nameLength, name) ||
        !r.AtEnd() || name.empty() || name.size() > 64)
        return Sw(0x6700);
    if (c.p1 != 0)
        return Sw(0x6A86);
    Type2File *f = nullptr;
    if (uint16_t sw = UsableFile(FindApp(id), name, &Type2File::readRight, f))
        return Sw(sw);
    // P2 supplies the bits above the 16-bit offset: P2 = 1 with offset 0x0010 is position 65552. A
    // position equal to the size passes and gives an empty answer.
    size_t at = static_cast<size_t>(c.p2) << 16 | offset;
    if (at > f->size)
        return Sw(0x6B00);
    if (length > settings.exchangeLimit)
        return Sw(0x6700);
    // Length 0 reads to the end of the file, as far as one answer holds.
    size_t end = std::min<size_t>(f->size, at + (length ? length : 4094u));
    // A read past the end is shortened, not refused: size 100, position 90 and length 20 give 10
    // bytes.
    return CardReply{
        Bytes(f->content.begin() + static_cast<long>(at), f->content.begin() + static_cast<long>(end))};
}

CardReply Type2Card::WriteFile(const Type2Apdu &c)
{
    FieldReader r(c.data);
    uint16_t id = 0, offset = 0, nameLength = 0, length = 0;
    Bytes name, data;
    if (!r.U16(id) || !r.U16(offset) || !r.U16(nameLength) || !r.Take(nameLength, name) || !r.U16(length) ||
        !r.Take(length, data) || !r.AtEnd() || name.empty() || name.size() > 64)
        return Sw(0x6700);
    if (c.p1 != 0)
        return Sw(0x6A86);
    Type2File *f = nullptr;
    if (uint16_t sw = UsableFile(FindApp(id), name, &Type2File::writeRight, f))
        return Sw(sw);
    size_t at = static_cast<size_t>(c.p2) << 16 | offset;
    // The first test keeps the subtraction from wrapping. Unlike a read, a write past the end is
    // refused whole: with size 100, 11 bytes at position 90 get 0x6B00, so a file never grows
    // here.
    if (at > f->size || data.size() > f->size - at)
        return Sw(0x6B00);
    std::copy(data.begin(), data.end(), f->content.begin() + static_cast<long>(at));
    return {};
}

} // namespace vt
