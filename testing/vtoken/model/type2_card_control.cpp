// The type-2 card: control operations of the tests ("card id=N op=..."); the
// operations on an application's objects are in model/type2_card_seed.cpp.
//   set KEY=VALUE...      device settings (version bytes, limits, kind, texts, switches, keys,
//                         the generation with its server key version)
//   rsa-pool on=0|1       RSA key pairs from the test key pool instead of generated ones
//   confirm what=enrol|verify script=...|none   what the finger does on the token
//   app name=NAME [so=TEXT] [user=TEXT] [tries=N] [rights=N]   create an application
//   app-info name=NAME    an application's words, files and containers
//   pin app=NAME who=user|so|device|device-key [pin=TEXT] [left=N] [max=N] [blocked=0|1] [default=0|1]
//                         seed a PIN or a retry counter (device-key: the device-authentication key's)
//   pin-info app=NAME who=...   read it back
//   finger app=NAME who=user|so [index=N alias=TEXT] [left=N] [max=N] [text=TEXT]
//                         enrol a finger directly, set the tries or the fingerprint text
//   finger-info app=NAME who=user|so   the enrolled fingers and their tries
//   key app=NAME container=NAME half=1|2 pem=PATH   a test key (RSA or SM2) into a key half,
//                         the container created when missing
//   status                the device and its applications, one line each
#include "model/type2_card.h"

#include "model/card_crypto.h"
#include "model/type2_control_args.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstdio>
#include <set>
#include <sstream>

namespace vt {

using namespace type2ctl;

// Applies the settings as a unit. Values collect in local copies while the loop runs, and the
// card's fields are assigned only once every key has passed, so a call with nine good settings and
// one bad one changes nothing.
std::string Type2Card::ControlSet(const ControlArgs &args)
{
    // Starting from the current settings, not from defaults, means that keys left out keep their
    // values, and so does rsaPool, which has an operation of its own and no key here.
    Settings s = settings;
    Bytes newDeviceKey = deviceKey, newServerKey = serverKey, newServerVersion = serverKeyVersion;
    std::string newSerial = serial, newLabel = label;
    uint32_t newDeviceAlg = deviceAlg;
    // These keys share one 0-or-1 check. The branch that handles them ends in a plain else that
    // sets cachedValues, so a name added to this set also needs its own test there, or it would
    // switch cachedValues instead.
    static const std::set<std::string> flags = {"long_names", "strict_unblock", "plain_s", "cached_values"};
    for (const auto &kv : args) {
        const std::string &k = kv.first, &v = kv.second;
        long long n = 0;
        Bytes hex;
        // Each branch tests the name and the value together. A known key with a bad value
        // therefore matches no branch and ends in the last else: version_a=3 exceeds the limit of
        // 2 and gets the same error as a misspelt key.
        if (k == "id" || k == "op") {
            continue;
        } else if (k == "version_a" && Number(v, 2, n) && n >= 1) {
            s.versionA = static_cast<uint8_t>(n);
        } else if ((k == "version_b" || k == "version_c" || k == "version_d") && Number(v, 0xFF, n)) {
            (k == "version_b"   ? s.versionB
             : k == "version_c" ? s.versionC
                                : s.versionD) = static_cast<uint8_t>(n);
        } else if (k == "exchange_limit" && Number(v, 0xFFFF, n) && n >= 16) {
            s.exchangeLimit = static_cast<uint16_t>(n);
        } else if (k == "device_kind" && Number(v, 0xFFFF, n)) {
            s.deviceKind = static_cast<uint16_t>(n);
        } else if (k == "pin_entry" && Number(v, 0xFFFF, n)) {
            s.pinEntry = static_cast<uint16_t>(n);
        } else if (k == "max_containers" && Number(v, 0xFF, n) && n >= 1) {
            s.maxContainers = static_cast<uint8_t>(n);
        } else if ((k == "sym_caps" || k == "asym_caps" || k == "hash_caps") && Number(v, 0xFFFFFFFFLL, n)) {
            (k == "sym_caps"    ? s.symCaps
             : k == "asym_caps" ? s.asymCaps
                                : s.hashCaps) = static_cast<uint32_t>(n);
        } else if ((k == "manufacturer" || k == "issuer") && v.size() <= 64) {
            (k == "manufacturer" ? s.manufacturer : s.issuer) = v;
        } else if (k == "serial" && !v.empty() && v.size() <= 32) {
            newSerial = v;
        } else if (k == "label" && v.size() <= 32) {
            newLabel = v;
        } else if (flags.count(k) && Number(v, 1, n)) {
            bool on = n != 0;
            if (k == "long_names")
                s.longNames = on;
            else if (k == "strict_unblock")
                s.strictUnblock = on;
            else if (k == "plain_s")
                s.plainS = on;
            else
                s.cachedValues = on;
        } else if (k == "device_key" && FromHex(v, hex) && hex.size() == 16) {
            // 16 bytes, so 32 hex digits. Only the key changes: its retry counter keeps its state
            // and is set through the pin operation with who=device-key.
            newDeviceKey = hex;
        } else if (k == "device_alg" && Number(v, 0xFFFFFFFFLL, n) &&
                   (n == 0x101 || n == 0x201 || n == 0x401)) {
            newDeviceAlg = static_cast<uint32_t>(n);
        } else if (k == "server_key" && FromHex(v, hex) && hex.size() == 64) {
            // The server key and its version are independent here. Setting one leaves the other as
            // it was, so a test that needs a matching pair gives both in the same call.
            newServerKey = hex;
        } else if (k == "server_version" && FromHex(v, hex) && hex.size() == 4) {
            newServerVersion = hex;
        } else if (k == "generation" && (v == "older" || v == "newer")) {
            s.newer = v == "newer";
        } else {
            return Error("unknown setting or bad value: " + k);
        }
    }
    // From here on nothing can be refused. A new setting that can fail its check belongs in the
    // loop above, before this point.
    settings = s;
    deviceKey = newDeviceKey;
    deviceAlg = newDeviceAlg;
    serverKey = newServerKey;
    serverKeyVersion = newServerVersion;
    serial = newSerial;
    label = newLabel;
    return "ok";
}

// The PIN a pin/pin-info operation names. The device key's retry counter is
// handed out as a PIN record of its own (key left empty), written back by the caller.
Type2Pin *Type2Card::ControlPinOf(const ControlArgs &args, Type2Pin &deviceKeyRecord, std::string &why)
{
    const std::string *who = Arg(args, "who"), *appName = Arg(args, "app");
    if (!who || (*who != "user" && *who != "so" && *who != "device" && *who != "device-key")) {
        why = "who must be user, so, device or device-key";
        return nullptr;
    }
    // The device PIN and the device key belong to no application, so both are answered before app
    // is looked at and need no app argument.
    if (*who == "device")
        return &devicePin;
    if (*who == "device-key") {
        // Fills the caller's record from the two counter fields. The caller recognises this case
        // by comparing the returned pointer with the address of its own record, so the record must
        // outlive the pointer.
        deviceKeyRecord = Type2Pin{{}, deviceKeyMax, deviceKeyLeft, false};
        return &deviceKeyRecord;
    }
    // A missing app argument and an unknown name both give a null application, and so the same
    // message.
    Type2App *app = appName ? FindApp(*appName) : nullptr;
    if (!app)
        why = "app names no application";
    return !app ? nullptr : *who == "user" ? &app->user : &app->so;
}

// Seeds a PIN record or the device key's counter. The arguments are applied to a copy in a fixed
// order, text, default, max, left, blocked, because later ones build on earlier ones; the copy is
// stored only when all of them have passed.
std::string Type2Card::ControlPin(const ControlArgs &args)
{
    const std::string *text = Arg(args, "pin"), *left = Arg(args, "left"), *max = Arg(args, "max");
    const std::string *blocked = Arg(args, "blocked"), *isDefault = Arg(args, "default");
    std::string why;
    Type2Pin keyRecord;
    Type2Pin *pin = ControlPinOf(args, keyRecord, why);
    if (!pin)
        return Error(why);
    // Comparing addresses is enough to tell the device key from a real PIN, since ControlPinOf
    // returns the local record for who=device-key alone.
    bool keyCounter = pin == &keyRecord;
    if (keyCounter && (text || isDefault))
        return Error("the device key has a counter only (set device_key= changes the key)");
    // Both arguments write the same counter, so giving both would make the result depend on their
    // order.
    if (blocked && left)
        return Error("give left or blocked, not both");
    Type2Pin p = *pin;
    long long n = 0;
    if (text) {
        if (text->empty() || text->size() > 64)
            return Error("a PIN has 1 to 64 characters");
        // The record holds what PinKey makes of the text, not the text itself. A newly set PIN
        // counts as changed, so the default mark is cleared here; default=1 in the same call can
        // set it again, as it is read afterwards.
        p.key = PinKey(Bytes(text->begin(), text->end()));
        p.isDefault = false;
    }
    if (isDefault) {
        if (!Number(*isDefault, 1, n))
            return Error("default must be 0 or 1");
        p.isDefault = n != 0;
    }
    if (max) {
        if (!Number(*max, 15, n) || n == 0)
            return Error("max must be 1 to 15");
        p.max = static_cast<uint8_t>(n);
        // Keeps left from exceeding max. With left=6, max=3 lowers both to 3; with left=3, max=10
        // leaves left at 3, since raising the limit hands out no new tries.
        p.left = std::min(p.left, p.max);
    }
    if (left) {
        // Checked against the copy's max, which already holds a max given in the same call: max=10
        // left=8 is accepted on a PIN whose limit was 6.
        if (!Number(*left, p.max, n))
            return Error("left must be 0 to max");
        p.left = static_cast<uint8_t>(n);
    }
    // There is no separate blocked flag: blocked means that left is 0. With max=6, blocked=1 gives
    // left=0, and blocked=0 then gives 6, while a PIN with 2 tries left stays at 2. A max in the
    // same call counts first, so max=3 blocked=0 on a blocked PIN gives 3.
    if (blocked) {
        if (!Number(*blocked, 1, n))
            return Error("blocked must be 0 or 1");
        // Unblocking restores the full count; a PIN that was not blocked keeps its count.
        p.left = n ? 0 : p.left == 0 ? p.max : p.left;
    }
    // The device key's record is a local stand-alone copy, so its two counters have to be carried
    // back to the card's fields; storing into *pin would be lost on return.
    if (keyCounter) {
        deviceKeyMax = p.max;
        deviceKeyLeft = p.left;
    } else {
        *pin = p;
    }
    return "ok";
}

std::string Type2Card::ControlPinInfo(const ControlArgs &args)
{
    std::string why;
    Type2Pin keyRecord;
    const Type2Pin *pin = ControlPinOf(args, keyRecord, why);
    if (!pin)
        return Error(why);
    // The verified state is not part of a PIN record, so the record's address decides which flag
    // of the card belongs to it. An application's PIN starts as false here and is settled by the
    // loop below.
    bool verified = pin == &devicePin ? devicePinOk : pin == &keyRecord ? deviceAuthenticated : false;
    // At most one application's user or SO record has this address. For the device PIN and the
    // device key none matches, and the value found above stands.
    for (const auto &a : apps)
        verified = verified || (pin == &a.user && a.userOk) || (pin == &a.so && a.soOk);
    std::ostringstream out;
    // The casts make the counters print as numbers; a uint8_t sent to a stream comes out as a
    // character. The PIN's key is not part of the answer.
    out << "ok\nmax=" << int(pin->max) << "\nleft=" << int(pin->left) << "\ndefault=" << pin->isDefault
        << "\nblocked=" << (pin->left == 0) << "\nverified=" << verified;
    return out.str();
}

// Changes the finger record of one role in an application: limits, text and, with index, one
// enrolled finger. All arguments are optional beyond app and who, and they can be combined in one
// call.
std::string Type2Card::ControlFinger(const ControlArgs &args)
{
    const std::string *who = Arg(args, "who"), *appName = Arg(args, "app"), *index = Arg(args, "index");
    const std::string *alias = Arg(args, "alias"), *left = Arg(args, "left"), *max = Arg(args, "max");
    const std::string *text = Arg(args, "text");
    Type2App *app = appName ? FindApp(*appName) : nullptr;
    if (!app)
        return Error("app names no application");
    // The role picks the slot in the application's fingers array: 0 for so, 1 for user.
    // ControlFingerInfo and ControlStatus use the same numbering.
    if (!who || (*who != "user" && *who != "so"))
        return Error("who must be user or so");
    // Changed on a copy, so that a refused argument changes nothing.
    Type2Fingers f = app->fingers[*who == "user" ? 1 : 0];
    long long n = 0;
    if (max) {
        if (!Number(*max, 15, n) || n == 0)
            return Error("max must be 1 to 15");
        f.max = static_cast<uint8_t>(n);
        // The same rule as for PINs: lowering max clips left, raising it leaves left alone, and
        // the left argument below is checked against the new max.
        f.left = std::min(f.left, f.max);
    }
    if (left) {
        if (!Number(*left, f.max, n))
            return Error("left must be 0 to max");
        f.left = static_cast<uint8_t>(n);
    }
    if (text) {
        // The card's form: at most 16 characters, a NUL, zero padding to 17 bytes.
        if (text->size() > 16)
            return Error("text has at most 16 characters");
        // Refilling all 17 bytes first removes the tail of a longer earlier text. As at most 16
        // characters are copied in, the last byte stays zero; an empty text gives 17 zero bytes.
        f.text.assign(17, 0);
        std::copy(text->begin(), text->end(), f.text.begin());
    }
    // Without an index there is no finger for the alias to belong to, so the call is refused
    // instead of dropping the alias.
    if (alias && !index)
        return Error("alias goes with index");
    if (index) {
        if (!Number(*index, kMaxFingers - 1, n))
            return Error("index must be 0 to 9");
        // The alias is a fixed 16-byte field padded with zeros. One of exactly 16 characters fills
        // it with no terminator, and without an alias the field is all zeros.
        Bytes a(16, 0);
        if (alias) {
            if (alias->size() > 16)
                return Error("alias has at most 16 characters");
            std::copy(alias->begin(), alias->end(), a.begin());
        }
        // Enrolling an index again replaces the old entry, which keeps one entry per index. The
        // new one goes to the end, so enrolling 1, 2 and then 1 again leaves the order 2, 1. The
        // break is needed because erase invalidates the iterator.
        for (auto it = f.fingers.begin(); it != f.fingers.end(); ++it) {
            if (it->index == n) {
                f.fingers.erase(it);
                break;
            }
        }
        f.fingers.push_back(Type2Finger{static_cast<uint8_t>(n), a});
    }
    // The only write to the application. The copy also carried the verified flag along, so
    // enrolling a finger does not change whether the role counts as verified.
    app->fingers[*who == "user" ? 1 : 0] = std::move(f);
    return "ok";
}

std::string Type2Card::ControlFingerInfo(const ControlArgs &args)
{
    const std::string *who = Arg(args, "who"), *appName = Arg(args, "app");
    const Type2App *app = appName ? FindApp(*appName) : nullptr;
    if (!app)
        return Error("app names no application");
    if (!who || (*who != "user" && *who != "so"))
        return Error("who must be user or so");
    const Type2Fingers &f = app->fingers[*who == "user" ? 1 : 0];
    std::ostringstream out;
    out << "ok\nmax=" << int(f.max) << "\nleft=" << int(f.left) << "\nverified=" << f.verified
        << "\ntext=" << ToHex(f.text) << "\nfingers=";
    // One index:alias pair per finger, separated by commas in list order, not sorted by index. The
    // alias is the whole 16-byte field in hex, 32 digits with its zero padding; with no fingers
    // the value is empty.
    for (size_t i = 0; i < f.fingers.size(); ++i)
        out << (i ? "," : "") << int(f.fingers[i].index) << ":" << ToHex(f.fingers[i].alias);
    return out.str();
}

std::string Type2Card::ControlAppInfo(const ControlArgs &args)
{
    const std::string *name = Arg(args, "name");
    const Type2App *app = name ? FindApp(*name) : nullptr;
    if (!app)
        return Error("name names no application");
    std::ostringstream out;
    out << "ok\nid=" << app->id << "\nrights=" << app->createRights << "\na=" << int(app->a)
        << "\nb=" << int(app->b) << "\nc=" << app->c << "\nlong_names=" << app->longNames
        << "\nopened=" << app->opened << "\nuser_ok=" << app->userOk << "\nso_ok=" << app->soOk << "\nfiles=";
    // Files and containers print as comma-separated lists, and an empty list leaves nothing after
    // the equals sign.
    for (size_t i = 0; i < app->files.size(); ++i)
        out << (i ? "," : "") << app->files[i].name;
    out << "\ncontainers=";
    for (size_t i = 0; i < app->containers.size(); ++i)
        out << (i ? "," : "") << app->containers[i].id << ":" << app->containers[i].name;
    return out.str();
}

// Creates an application by building the 80-byte description and handing it to CreateApp, instead
// of filling a Type2App here, so CreateApp's own checks and status words apply to it too.
std::string Type2Card::ControlNewApp(const ControlArgs &args)
{
    const std::string *name = Arg(args, "name");
    // The fallback stands in only for an argument that is absent. One given as empty stays empty,
    // so user= is refused below and does not get the default PIN.
    auto text = [&](const char *key, const char *fallback) {
        const std::string *v = Arg(args, key);
        return v ? *v : std::string(fallback);
    };
    std::string so = text("so", "admin123"), user = text("user", "user1234");
    long long tries = 0, rights = 0;
    if (!name || name->empty() || name->size() > 32)
        return Error("name has 1 to 32 characters");
    // The upper limits here and for the name are the widths of the fields below. A longer value
    // would run into the field after it.
    if (so.empty() || so.size() > 16 || user.empty() || user.size() > 16)
        return Error("a PIN has 1 to 16 characters");
    if (!Number(text("tries", "6"), 15, tries) || tries == 0 || !Number(text("rights", "255"), 0xFF, rights))
        return Error("tries must be 1 to 15, rights 0 to 255");
    // The description the create command carries.
    Bytes d(80, 0);
    // The name takes bytes 0 to 31, the SO PIN 32 to 47 with its tries at 51, the user PIN 52 to
    // 67 with its tries at 71, and the rights sit at 75. Bytes not written stay zero, which also
    // pads short names and PINs.
    std::copy(name->begin(), name->end(), d.begin());
    std::copy(so.begin(), so.end(), d.begin() + 32);
    // One tries argument serves both PINs; the pin operation can set them apart afterwards.
    d[51] = static_cast<uint8_t>(tries);
    std::copy(user.begin(), user.end(), d.begin() + 52);
    d[71] = static_cast<uint8_t>(tries);
    d[75] = static_cast<uint8_t>(rights);
    CardReply r = CreateApp(d, {});
    // Relies on CreateApp adding the new application at the end of apps. A refusal shows the
    // status word in decimal, so 0x6A80 reads as 27264.
    return r.sw == 0x9000 ? "ok\nid=" + std::to_string(apps.back().id)
                          : Error("the card answered " + std::to_string(r.sw));
}

// Loads a private key from a PEM file into one half of a container. The key is read and checked
// completely before the container is created or changed, so a bad file leaves no empty container
// behind.
std::string Type2Card::ControlKey(const ControlArgs &args)
{
    const std::string *half = Arg(args, "half"), *pem = Arg(args, "pem");
    Type2App *app = nullptr;
    std::string why;
    // This first call only looks, with creation off. A missing container is no error yet, so the
    // failure counts only when no application was found either; app must start as null for this
    // test to work.
    if (!ControlContainerOf(args, app, false, why) && !app)
        return Error(why);
    if (!half || (*half != "1" && *half != "2"))
        return Error("half must be 1 (exchange) or 2 (signing)");
    if (!pem)
        return Error("pem is missing");
    FILE *f = std::fopen(pem->c_str(), "r");
    // A file that cannot be opened and a file without a private key both leave key null and share
    // the error below.
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    if (!key)
        return Error("pem holds no private key");
    Type2KeyHalf fresh;
    if (EVP_PKEY_is_a(key, "SM2")) {
        fresh.kind = Type2KeyKind::Sm2;
        // For SM2 the helper reads the file again by its path and supplies the key in the form the
        // card stores; the key parsed above only served to tell the type.
        fresh.key = Sm2KeyFromPem(*pem);
    } else if (EVP_PKEY_is_a(key, "RSA")) {
        fresh.kind = Type2KeyKind::Rsa;
        unsigned char *der = nullptr;
        // With der null on entry, OpenSSL allocates the buffer itself, so it has to be released
        // here. If encoding fails, n is not positive and fresh.key stays empty.
        int n = i2d_PrivateKey(key, &der);
        if (n > 0)
            fresh.key.assign(der, der + n);
        // Wipes the private key's bytes before giving the memory back. A null pointer is accepted,
        // which covers a failed encoding.
        OPENSSL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Released before the checks that can return, so none of the error paths below has to do it.
    EVP_PKEY_free(key);
    // Kind None means another type, such as a P-256 key. For the two accepted types the public
    // part is worked out here, which stores it in fresh.pub along with the private key.
    if (fresh.kind == Type2KeyKind::None || !Type2PublicOf(fresh.kind, fresh.key, fresh.pub))
        return Error("the key is neither a usable RSA nor SM2 key");
    // The same lookup with creation on, now that the key is known to be usable.
    Type2Container *cnt = ControlContainerOf(args, app, true, why);
    if (!cnt)
        return Error(why);
    // half=1 is index 0, the exchange half, and half=2 is index 1, the signing half.
    Type2KeyHalf &target = cnt->half[*half == "2" ? 1 : 0];
    // The whole half is replaced in the next step, so a certificate already stored there is moved
    // over first; without this, loading a key would drop it.
    fresh.cert = std::move(target.cert);
    target = std::move(fresh);
    return "ok\nid=" + std::to_string(cnt->id);
}

std::string Type2Card::ControlStatus(const ControlArgs &)
{
    std::ostringstream out;
    out << "ok\nversion_a=" << int(settings.versionA) << " exchange_limit=" << settings.exchangeLimit
        << " device_kind=" << settings.deviceKind << " serial=" << serial << " rsa_pool=" << settings.rsaPool
        << "\ngeneration=" << (settings.newer ? "newer" : "older")
        << " server_version=" << ToHex(serverKeyVersion) << " server_key=" << ToHex(serverKey)
        << "\ndevice_key_left=" << int(deviceKeyLeft) << " device_pin_left=" << int(devicePin.left)
        << " device_authenticated=" << deviceAuthenticated << " session_keys=" << sessionKeys.size()
        << "\npending=" << (confirm_.Pending() ? confirm_.PendingOp() : std::string("none"));
    // One line per application, with the counters cast to int so that they print as numbers.
    for (const auto &a : apps) {
        out << "\napp id=" << a.id << " name=" << a.name << " user_left=" << int(a.user.left)
            << " so_left=" << int(a.so.left) << " user_ok=" << a.userOk << " so_ok=" << a.soOk
            << " files=" << a.files.size() << " containers=" << a.containers.size();
        // Index 0 is so and 1 is user, as in the fingers array, so each line gives so_fingers,
        // so_finger_left and so_finger_ok before the same three for user.
        for (int who = 0; who < 2; ++who)
            out << (who ? " user" : " so") << "_fingers=" << a.fingers[who].fingers.size() << " "
                << (who ? "user" : "so") << "_finger_left=" << int(a.fingers[who].left) << " "
                << (who ? "user" : "so") << "_finger_ok=" << a.fingers[who].verified;
    }
    return out.str();
}

// Finds the operation by name, checks that each argument is one it takes, and calls its handler.
// Only unexpected keys are caught here; missing ones and bad values are left to the handlers.
std::string Type2Card::Control(const std::string &op, const ControlArgs &args)
{
    using Handler = std::string (Type2Card::*)(const ControlArgs &);
    // Each operation with the keys it takes besides id and op ("*": it checks its own), so that a
    // mistyped key is refused instead of being ignored.
    static const struct {
        const char *op;
        Handler run;
        // Names separated by single spaces, which the search below depends on. An empty string
        // means that the operation takes no arguments.
        const char *keys;
    } kOps[] = {
        {"set", &Type2Card::ControlSet, "*"},
        {"pin", &Type2Card::ControlPin, "app who pin left max blocked default"},
        {"pin-info", &Type2Card::ControlPinInfo, "app who"},
        {"finger", &Type2Card::ControlFinger, "app who index alias left max text"},
        {"finger-info", &Type2Card::ControlFingerInfo, "app who"},
        {"confirm", &Type2Card::ControlConfirm, "what script"},
        {"app", &Type2Card::ControlNewApp, "name so user tries rights"},
        {"app-info", &Type2Card::ControlAppInfo, "name"},
        {"key", &Type2Card::ControlKey, "app container half pem"},
        {"container", &Type2Card::ControlContainer, "app container"},
        {"container-info", &Type2Card::ControlContainerInfo, "app container"},
        {"cert", &Type2Card::ControlCert, "app container half der"},
        {"file", &Type2Card::ControlFile, "app name size read write offset data"},
        {"file-info", &Type2Card::ControlFileInfo, "app name offset length"},
        {"store", &Type2Card::ControlStore, "app container kind size rights data"},
        {"store-info", &Type2Card::ControlStoreInfo, "app container kind"},
        {"rsa-pool", &Type2Card::ControlRsaPool, "on"},
        {"status", &Type2Card::ControlStatus, ""},
    };
    // Gathers the names passed over on the way. It is used only when nothing matched, and by then
    // it lists every operation for the error message.
    std::string names;
    for (const auto &entry : kOps) {
        if (op != entry.op) {
            names += (names.empty() ? "" : ", ") + std::string(entry.op);
            continue;
        }
        // The spaces around the list and around the key make the search match whole words: "max"
        // is found for pin, while "ma" is not, although the list contains those letters.
        std::string keys = std::string(" ") + entry.keys + " ";
        for (const auto &kv : args)
            if (kv.first != "id" && kv.first != "op" && keys != " * " &&
                keys.find(" " + kv.first + " ") == std::string::npos)
                return Error(op + " takes no argument " + kv.first + " (it takes " +
                             (*entry.keys ? std::string(entry.keys) : std::string("none")) + ")");
        return (this->*entry.run)(args);
    }
    return Error("unknown operation " + op + " (" + names + ")");
}

std::string Type2Card::ControlConfirm(const ControlArgs &args)
{
    const std::string *what = Arg(args, "what"), *script = Arg(args, "script");
    std::vector<ConfirmStep> steps;
    if (!what || (*what != "enrol" && *what != "verify"))
        return Error("what must be enrol or verify");
    // A missing script and script=none both leave steps empty, and that empty list is what
    // SetScript receives. A script that does not parse is refused before SetScript is called, so
    // the earlier one stays.
    if (script && *script != "none" && !ParseConfirmScript(*script, steps))
        return Error("script is a list of busy:MS, status:90XX, confirm, mismatch, cancel, timeout");
    confirm_.SetScript(*what, steps);
    return "ok";
}

std::string Type2Card::ControlRsaPool(const ControlArgs &args)
{
    const std::string *on = Arg(args, "on");
    if (!on || (*on != "0" && *on != "1"))
        return Error("on must be 0 or 1");
    // Takes effect at once and survives later set calls, which start from a copy of the current
    // settings.
    settings.rsaPool = *on == "1";
    return "ok";
}

} // namespace vt
