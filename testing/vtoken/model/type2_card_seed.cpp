// The type-2 card: control operations that seed and read the objects of an
// application directly, without logins or rights ("card id=N op=...").
//   container app=NAME container=NAME      create a container when missing; its id
//   container-info app=NAME container=NAME the halves (kind, public key, certificate) and stores
//   cert app=NAME container=NAME half=1|2 [der=HEX]   set (empty: remove) or read a half's certificate
//   file app=NAME name=NAME [size=N] [read=N] [write=N] [offset=N] [data=HEX]
//                         create a file when missing (size defaults to offset + data), change its
//                         size or rights, write data at offset
//   file-info app=NAME name=NAME [offset=N] [length=N]   size, rights and content
//   store app=NAME container=NAME kind=1-6 [size=N] [rights=R,W,X] [data=HEX]
//                         create a key-object store when absent, content from offset 0, the rest zero
//   store-info app=NAME container=NAME kind=1-6   size, rights and content
#include "model/type2_card.h"

#include "model/type2_control_args.h"

#include <sstream>

namespace vt {

using namespace type2ctl;

namespace {

// Serves the control operations that read and change containers, certificates, files and
// key-object stores, and answers with ok and name=value lines or with an error text. The container
// operations find their application and container through ControlContainerOf, and only
// ControlContainer lets it create one. The writing operations check their arguments and the free
// space before they change anything, so a refused call leaves the card as it was. Space is judged
// against kTotalSpace without counting the replaced object twice.
const char *KindName(Type2KeyKind kind)
{
    return kind == Type2KeyKind::Rsa ? "rsa" : kind == Type2KeyKind::Sm2 ? "sm2" : "none";
}

// Three rights words written "R,W,X".
bool Rights(const std::string &text, uint32_t out[3])
{
    std::stringstream in(text);
    std::string part;
    // 1,2 fails at the third getline; 1,2,3,4 leaves the 4 for peek below and fails there. out may
    // hold the first numbers by then, so the caller passes a copy it can drop.
    for (int i = 0; i < 3; ++i) {
        long long n = 0;
        if (!std::getline(in, part, ',') || !Number(part, 0xFFFFFFFFLL, n))
            return false;
        out[i] = static_cast<uint32_t>(n);
    }
    return in.peek() == EOF;
}

} // namespace

// Finds the container the arguments name and sets app on the way. When the result is nullptr, why
// says what was wrong. The result points into app->containers, so it holds only until that vector
// next grows or shrinks.
Type2Container *Type2Card::ControlContainerOf(const ControlArgs &args, Type2App *&app, bool create,
                                              std::string &why)
{
    const std::string *appName = Arg(args, "app"), *name = Arg(args, "container");
    app = appName ? FindApp(*appName) : nullptr;
    if (!app) {
        why = "app names no application";
        return nullptr;
    }
    if (!name || name->empty() || name->size() > 64) {
        why = "container has 1 to 64 characters";
        return nullptr;
    }
    Type2Container *cnt = FindContainer(*app, *name);
    if (cnt || !create) {
        if (!cnt)
            why = "container names no container";
        return cnt;
    }
    // A counter at FFFF refuses, so no container gets that id here; the session-key code uses FFFF
    // for keys that belong to no container.
    if (app->containers.size() >= settings.maxContainers || app->nextContainer == 0xFFFF) {
        why = "no room for another container";
        return nullptr;
    }
    Type2Container c;
    c.id = app->nextContainer++;
    c.name = *name;
    app->containers.push_back(std::move(c));
    return &app->containers.back();
}

// An existing container is not an error: repeated calls give the same id.
std::string Type2Card::ControlContainer(const ControlArgs &args)
{
    Type2App *app = nullptr;
    std::string why;
    Type2Container *cnt = ControlContainerOf(args, app, true, why);
    return cnt ? "ok\nid=" + std::to_string(cnt->id) : Error(why);
}

std::string Type2Card::ControlContainerInfo(const ControlArgs &args)
{
    Type2App *app = nullptr;
    std::string why;
    const Type2Container *cnt = ControlContainerOf(args, app, false, why);
    if (!cnt)
        return Error(why);
    std::ostringstream out;
    out << "ok\nid=" << cnt->id;
    for (int h = 0; h < 2; ++h) {
        const Type2KeyHalf &half = cnt->half[h];
        // Halves count from 1 in the text and from 0 in the array. The private key itself is not
        // shown, only whether there is one.
        out << "\nhalf" << h + 1 << "=" << KindName(half.kind) << "\nprivate" << h + 1 << "="
            << half.HasPrivate() << "\npublic" << h + 1 << "=" << ToHex(half.pub) << "\ncert" << h + 1 << "="
            << ToHex(half.cert);
    }
    out << "\nstores=";
    bool first = true;
    // Lists the present stores as kind:size. Kinds 1 and 3 with 64 and 128 bytes read
    // stores=1:64,3:128; with none the value is empty.
    for (int k = 0; k < 6; ++k) {
        if (!cnt->stores[k].present)
            continue;
        out << (first ? "" : ",") << k + 1 << ":" << cnt->stores[k].size;
        first = false;
    }
    return out.str();
}

std::string Type2Card::ControlCert(const ControlArgs &args)
{
    Type2App *app = nullptr;
    std::string why;
    Type2Container *cnt = ControlContainerOf(args, app, false, why);
    const std::string *half = Arg(args, "half"), *der = Arg(args, "der");
    if (!cnt)
        return Error(why);
    if (!half || (*half != "1" && *half != "2"))
        return Error("half must be 1 (exchange) or 2 (signing)");
    Bytes &cert = cnt->half[*half == "2" ? 1 : 0].cert;
    // A missing der reads; an empty der is a write of zero bytes and so removes the certificate.
    if (!der)
        return "ok\nder=" + ToHex(cert);
    Bytes fresh;
    if (!FromHex(*der, fresh) || fresh.size() > 4094 - 4)
        return Error("der must be hex of at most 4090 bytes");
    // Only growth needs space: going from 800 to 1000 bytes asks for 200 free. The min keeps the
    // unsigned subtraction from wrapping if more than kTotalSpace is in use.
    if (fresh.size() > cert.size() &&
        fresh.size() - cert.size() > kTotalSpace - std::min(kTotalSpace, UsedSpace()))
        return Error("no space on the card");
    cert = fresh;
    return "ok";
}

std::string Type2Card::ControlFile(const ControlArgs &args)
{
    const std::string *appName = Arg(args, "app"), *name = Arg(args, "name"), *data = Arg(args, "data");
    Type2App *app = appName ? FindApp(*appName) : nullptr;
    if (!app)
        return Error("app names no application");
    if (!name || name->empty() || name->size() > 32)
        return Error("name has 1 to 32 characters");
    Bytes content;
    if (data && !FromHex(*data, content))
        return Error("data must be hex");
    Type2File *f = app->FindFile(*name);
    // The file's present values are the defaults, so an argument left out keeps them; a new file
    // starts with both rights at FF.
    long long offset = 0, size = f ? f->size : 0, read = f ? f->readRight : 0xFF,
              write = f ? f->writeRight : 0xFF;
    if (!OptionalNumber(args, "offset", kTotalSpace, offset) ||
        !OptionalNumber(args, "size", kTotalSpace, size) ||
        !OptionalNumber(args, "read", 0xFFFFFFFFLL, read) ||
        !OptionalNumber(args, "write", 0xFFFFFFFFLL, write))
        return Error("offset and size are 0 to the card's space, read and write 32-bit words");
    // A new file without a size is made just large enough: offset=16 with 4 bytes of data gives
    // 20.
    if (!f && !Arg(args, "size"))
        size = offset + static_cast<long long>(content.size());
    // Data does not stretch an existing file; a larger size must be given along with it.
    if (static_cast<size_t>(offset) + content.size() > static_cast<size_t>(size))
        return Error("data from offset must fit the file");
    // The file's own bytes are taken out first, so a 100-byte file resized to 120 needs only 20
    // free.
    size_t others = UsedSpace() - (f ? f->size : 0);
    if (static_cast<size_t>(size) > kTotalSpace - std::min(kTotalSpace, others))
        return Error("no space on the card");
    if (!f) {
        if (app->files.size() >= kMaxFiles)
            return Error("the application holds the most files it can");
        app->files.push_back(Type2File{*name, 0, 0, 0, {}});
        f = &app->files.back();
    }
    f->size = static_cast<uint32_t>(size);
    f->readRight = static_cast<uint32_t>(read);
    f->writeRight = static_cast<uint32_t>(write);
    // Shrinking cuts the tail and growth adds zeros; the copy then overwrites only the bytes from
    // offset on.
    f->content.resize(f->size, 0);
    std::copy(content.begin(), content.end(), f->content.begin() + offset);
    return "ok";
}

std::string Type2Card::ControlFileInfo(const ControlArgs &args)
{
    const std::string *appName = Arg(args, "app"), *name = Arg(args, "name");
    Type2App *app = appName ? FindApp(*appName) : nullptr;
    if (!app)
        return Error("app names no application");
    const Type2File *f = name ? app->FindFile(*name) : nullptr;
    if (!f)
        return Error("name names no file");
    long long offset = 0, length = 0;
    // offset may equal the size, which leaves a length of 0 and empty data.
    if (!OptionalNumber(args, "offset", f->size, offset))
        return Error("offset must lie inside the file");
    // Default and upper limit are the same, the rest of the file: size 100 with offset 40 gives
    // 60.
    length = f->size - offset;
    if (!OptionalNumber(args, "length", f->size - offset, length))
        return Error("length must stay inside the file");
    std::ostringstream out;
    out << "ok\nsize=" << f->size << "\nread=" << f->readRight << "\nwrite=" << f->writeRight
        << "\ndata=" << ToHex(Bytes(f->content.begin() + offset, f->content.begin() + offset + length));
    return out.str();
}

std::string Type2Card::ControlStore(const ControlArgs &args)
{
    Type2App *app = nullptr;
    std::string why;
    Type2Container *cnt = ControlContainerOf(args, app, false, why);
    if (!cnt)
        return Error(why);
    long long kind = 0;
    const std::string *kindText = Arg(args, "kind"), *rights = Arg(args, "rights"), *data = Arg(args, "data");
    // Zero is refused apart from the upper limit, because kind - 1 indexes the six stores.
    if (!kindText || !Number(*kindText, 6, kind) || kind == 0)
        return Error("kind must be 1 to 6");
    // Works on a copy that is put back in the last step, so an error on the way, even after Rights
    // has written some numbers, leaves the container's store alone.
    Type2KeyStore s = cnt->stores[kind - 1];
    Bytes content;
    if (data && !FromHex(*data, content))
        return Error("data must be hex");
    long long size = s.present ? s.size : static_cast<long long>(content.size());
    if (!OptionalNumber(args, "size", kTotalSpace, size))
        return Error("size is 0 to the card's space");
    if (rights && !Rights(*rights, s.rights))
        return Error("rights are three numbers R,W,X");
    if (!s.present && !rights)
        s.rights[0] = s.rights[1] = s.rights[2] = 0xFF;
    if (content.size() > static_cast<size_t>(size))
        return Error("data must fit the store");
    size_t others = UsedSpace() - (s.present ? s.size : 0);
    if (static_cast<size_t>(size) > kTotalSpace - std::min(kTotalSpace, others))
        return Error("no space on the card");
    s.present = true;
    s.size = static_cast<uint32_t>(size);
    // New data replaces the whole old content and the resize pads it with zeros. Without data the
    // old content stays, cut or padded to the size.
    if (data) {
        s.content = content;
    }
    s.content.resize(s.size, 0);
    cnt->stores[kind - 1] = s;
    return "ok";
}

std::string Type2Card::ControlStoreInfo(const ControlArgs &args)
{
    Type2App *app = nullptr;
    std::string why;
    const Type2Container *cnt = ControlContainerOf(args, app, false, why);
    if (!cnt)
        return Error(why);
    long long kind = 0;
    const std::string *kindText = Arg(args, "kind");
    if (!kindText || !Number(*kindText, 6, kind) || kind == 0)
        return Error("kind must be 1 to 6");
    const Type2KeyStore &s = cnt->stores[kind - 1];
    // An absent store is an error, while a present one of size 0 answers with empty data.
    if (!s.present)
        return Error("no store of that kind");
    std::ostringstream out;
    out << "ok\nsize=" << s.size << "\nrights=" << s.rights[0] << "," << s.rights[1] << "," << s.rights[2]
        << "\ndata=" << ToHex(s.content);
    return out.str();
}

} // namespace vt
