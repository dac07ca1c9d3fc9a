// The rows of the SKF interface: files, containers and their keys and
// certificates, the device's label, the user PIN and applications. Each
// row names the Slot API function the SKF call makes its change through.
#include "explorer_steps.h"

namespace explorer {

namespace {

using namespace gmt;

// The rows named for one command write 200 bytes and those named for several write 6000. 65536
// bytes is the 64 KiB of the type-2 row.
constexpr ULONG kSmallFile = 200, kLargeFile = 6000, kLargestFile = 65536;
// Both PIN rows below start from kUserPin and set kNewUserPin, so after the change the user PIN
// that holds is one of these two.
const std::vector<PinCandidate> kOldOrNew = {{"old", kUserPin}, {"new", kNewUserPin}};
// The same constant goes to the card as hex text in cardOps and to Authenticate as bytes. The two
// uses have to agree, or the authentication before the change is made with a key the card does not
// hold.
const Bytes kDeviceKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
const Bytes kNewDeviceKey = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                             0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Two upper-case digits for a byte, the high half first, with leading zeros kept: 0xF0 gives 15
// and 0, so "F0", and 0x0F gives "0F". The text is therefore twice as long as the key, 32
// characters for 16 bytes.
std::string Hex(const Bytes &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The SKF calls take plain char pointers, hence the cast; the callee may only read through it. The
// pointer belongs to the argument: for a literal such as Text("F1") that is a temporary string
// which lives until the end of the whole call expression. Use it inside the call and do not store
// it.
char *Text(const std::string &text) { return const_cast<char *>(text.c_str()); }

Work SkfLogIn()
{
    return [](Api &api, int) { return SkfLoggedIn(api); };
}

// The file, written with the letter; its rights those given (read and write).
Work FileOf(const std::string &name, ULONG size, ULONG rights = SECURE_ANYONE_ACCOUNT)
{
    // The step runs after FileOf has returned, so the name, size and rights are captured as
    // copies. The one rights value is passed twice, so SECURE_USER_ACCOUNT restricts reading as
    // well as writing.
    return [name, size, rights](Api &api, int) {
        return Then(SkfLoggedIn(api), [&] {
            return Then(
                ExpectSkf(api.F().CreateFile(api.app, Text(name), size, rights, rights), "SKF_CreateFile"),
                [&] {
                    // The old content is made from 'o' and the change writes content made from
                    // 'w', which keeps old and new apart though their length is the same.
                    Bytes content = Filled(size, 'o');
                    return ExpectSkf(api.F().WriteFile(api.app, Text(name), 0, content.data(), size),
                                     "SKF_WriteFile");
                });
        });
    };
}

// Writes the whole file again from offset 0. The name and size must be those the row gave to
// FileOf, since nothing here creates the file or makes it larger.
Change WriteFile(const std::string &name, ULONG size)
{
    return [name, size](Api &api, int) {
        Bytes content = Filled(size, 'w');
        return SkfAnswer(api.F().WriteFile(api.app, Text(name), 0, content.data(), size));
    };
}

// A container made through SKF with the key generated in its signature half.
Work SkfContainer(const std::string &name, Generated key)
{
    // With Generated::kNone the container stays empty, which is what the two plain key generation
    // rows start from. The other kinds give it a signature pair first.
    return [name, key](Api &api, int) {
        return Then(SkfLoggedIn(api), [&] { return MakeSkfContainer(api, name, key); });
    };
}

// A container whose signature key is the material's SM2 key (imported
// through PKCS#11), with its certificate when asked.
Work KnownKeyContainer(const std::string &name, bool withCertificate)
{
    // The import goes through PKCS#11, so the login is LoggedIn and not SkfLoggedIn. The key is
    // made before the certificate, and both are given the same name and the same 1.
    return [name, withCertificate](Api &api, int) {
        return Then(LoggedIn(api), [&] {
            return Then(Expect(ImportSm2(api, name, 1, M().sm2), "C_CreateObject of the key"), [&] {
                // An empty string means the step went well, so without a certificate the work ends
                // here as a success.
                return withCertificate
                           ? Expect(CreateCertificate(api, name, 1, M().sm2Cert), "C_CreateObject")
                           : std::string();
            });
        });
    };
}

// The PIN verified, the container open.
Work OpenContainer(const std::string &name)
{
    return [name](Api &api, int) {
        return Then(SkfLoggedIn(api), [&] {
            // The handle is left in api.held for the change that follows, which reads it from
            // there. A null handle becomes a message naming the container, so the change is not
            // reported in place of a failed preparation.
            api.held.container = api.Container(name);
            return api.held.container ? std::string() : "container " + name + " does not open";
        });
    };
}

Change ImportCertificate(const Certificate &cert)
{
    // The certificate is captured by reference, so it must outlive the returned change. The rows
    // pass members of M(); a temporary would leave the reference dangling.
    return [&cert](Api &api, int) {
        // TRUE_ marks a signature certificate, to go with the key that KnownKeyContainer puts in
        // the signature half.
        return SkfAnswer(api.F().ImportCertificate(
            api.held.container, TRUE_, const_cast<uint8_t *>(cert.der.data()), ULONG(cert.der.size())));
    };
}

} // namespace

// Made takes a setup that brings about the old state, a preparation that logs in or opens handles,
// and last the change itself. A row that needs more than these is kept in a local Row and
// completed before push_back, which copies it; a field set afterwards would not reach the list.
void AddSkfRows(std::vector<Row> *rows)
{
    const Group files = Group::kSkfFiles, containers = Group::kSkfContainers, device = Group::kSkfDevice;

    rows->push_back(Made("SKF_CreateFile", files, {"SKF_CreateFile", "SlotFileCreateViaNameEx"}, kBothTypes,
                         Nothing(), SkfLogIn(), [](Api &api, int) {
                             return SkfAnswer(api.F().CreateFile(api.app, Text("F1"), kSmallFile,
                                                                 SECURE_ANYONE_ACCOUNT,
                                                                 SECURE_ANYONE_ACCOUNT));
                         }));
    rows->push_back(Made("SKF_WriteFile in one command", files, {"SKF_WriteFile", "SlotFileWrite"},
                         kBothTypes, FileOf("F1", kSmallFile), SkfLogIn(), WriteFile("F1", kSmallFile)));
    rows->push_back(Made("SKF_WriteFile in several commands", files, {"SKF_WriteFile", "SlotFileWrite"},
                         kBothTypes, FileOf("F2", kLargeFile), SkfLogIn(), WriteFile("F2", kLargeFile)));
    // A file only the user may write: a write proves its right before its
    // journal is made.
    rows->push_back(Made("SKF_WriteFile in one command, a file only the user writes", files,
                         {"SKF_WriteFile", "SlotFileWrite"}, kBothTypes,
                         FileOf("U1", kSmallFile, SECURE_USER_ACCOUNT), SkfLogIn(),
                         WriteFile("U1", kSmallFile)));
    rows->push_back(Made("SKF_WriteFile in several commands, a file only the user writes", files,
                         {"SKF_WriteFile", "SlotFileWrite"}, kBothTypes,
                         FileOf("U2", kLargeFile, SECURE_USER_ACCOUNT), SkfLogIn(),
                         WriteFile("U2", kLargeFile)));
    // The largest write a type-2 card takes in one call (a type-1 volume
    // has no room for it).
    rows->push_back(Made("SKF_WriteFile of 64 KiB", files, {"SKF_WriteFile", "SlotFileWrite"},
                         TypeBit(kType2), FileOf("F3", kLargestFile), SkfLogIn(),
                         WriteFile("F3", kLargestFile)));
    // The setup also writes the file, so the delete meets a file with content and not just an
    // entry.
    rows->push_back(Made("SKF_DeleteFile", files, {"SKF_DeleteFile", "SlotFileDelete"}, kBothTypes,
                         FileOf("F1", kSmallFile), SkfLogIn(),
                         [](Api &api, int) { return SkfAnswer(api.F().DeleteFile(api.app, Text("F1"))); }));

    rows->push_back(Made("SKF_CreateContainer", containers, {"SKF_CreateContainer", "SlotCntCreate"},
                         kBothTypes, Nothing(), SkfLogIn(), [](Api &api, int) {
                             HCONTAINER cnt = nullptr;
                             return SkfAnswer(api.F().CreateContainer(api.app, Text("K1"), &cnt));
                         }));
    // The delete goes by name, so logging in is enough preparation and no container handle is
    // opened.
    rows->push_back(
        Made("SKF_DeleteContainer with its keys and certificate", containers,
             {"SKF_DeleteContainer", "SlotCntDelete"}, kBothTypes, KnownKeyContainer("K2", true), SkfLogIn(),
             [](Api &api, int) { return SkfAnswer(api.F().DeleteContainer(api.app, Text("K2"))); }));
    Row eccPair = Made("SKF_GenECCKeyPair", containers, {"SKF_GenECCKeyPair", "SlotCntGenKey"}, kBothTypes,
                       SkfContainer("K3", Generated::kNone), OpenContainer("K3"), [](Api &api, int) {
                           ECCPUBLICKEYBLOB pub = {};
                           return SkfAnswer(api.F().GenECCKeyPair(api.held.container, SGD_SM2_1, &pub));
                       });
    // The card draws this pair itself, so its value cannot be known beforehand, unlike that of an
    // imported key.
    eccPair.drawn = true;
    rows->push_back(eccPair);
    // A type-1 card draws its RSA pairs afresh, as it does SM2 pairs.
    Row rsaPair = Made("SKF_GenRSAKeyPair", containers, {"SKF_GenRSAKeyPair", "SlotCntGenKey"}, kBothTypes,
                       SkfContainer("K4", Generated::kNone), OpenContainer("K4"), [](Api &api, int) {
                           RSAPUBLICKEYBLOB pub = {};
                           return SkfAnswer(api.F().GenRSAKeyPair(api.held.container, 2048, &pub));
                       });
    rsaPair.drawn = true;
    rows->push_back(rsaPair);
    // The container already has an SM2 signature pair, so this change adds a second pair beside
    // one that has to stay as it is.
    Row exEccPair =
        Made("SKF_Ex_GenECCKeyPair exchange half", containers, {"SKF_Ex_GenECCKeyPair"}, kBothTypes,
             SkfContainer("K5", Generated::kSm2), OpenContainer("K5"), [](Api &api, int) {
                 ECCPUBLICKEYBLOB pub = {};
                 return SkfAnswer(api.F().Ex_GenECCKeyPair(api.held.container, 1, SGD_SM2_1, &pub));
             });
    exEccPair.drawn = true;
    rows->push_back(exEccPair);
    // The new exchange pair has 1024 bits, while the plain RSA row above asks for 2048.
    Row exRsaPair =
        Made("SKF_Ex_GenRSAKeyPair exchange half", containers, {"SKF_Ex_GenRSAKeyPair"}, kBothTypes,
             SkfContainer("K6", Generated::kRsa), OpenContainer("K6"), [](Api &api, int) {
                 RSAPUBLICKEYBLOB pub = {};
                 return SkfAnswer(api.F().Ex_GenRSAKeyPair(api.held.container, 1, 1024, &pub));
             });
    exRsaPair.drawn = true;
    rows->push_back(exRsaPair);
    // An SKF envelope is protected by the container's signature key. The setup therefore imports
    // the material's known key: an envelope prepared beforehand could not fit a pair the card had
    // just drawn.
    rows->push_back(Made("SKF_ImportECCKeyPair", containers,
                         {"SKF_ImportECCKeyPair", "SlotCntEnvImportAsymKey2"}, kBothTypes,
                         KnownKeyContainer("K7", false), OpenContainer("K7"), [](Api &api, int) {
                             // The call takes a pointer it could write through, so it gets a copy
                             // and the shared material stays unchanged. The bytes are viewed as
                             // the blob directly and must already have its layout.
                             Bytes envelope = M().eccEnvelope;
                             return SkfAnswer(api.F().ImportECCKeyPair(
                                 api.held.container, reinterpret_cast<ENVELOPEDKEYBLOB *>(envelope.data())));
                         }));
    rows->push_back(
        Made("SKF_ImportRSAKeyPair", containers, {"SKF_ImportRSAKeyPair", "SlotCntEnvImportAsymKey2"},
             kBothTypes, SkfContainer("K8", Generated::kRsa), OpenContainer("K8"), [](Api &api, int) {
                 // Two parts go in: the session key wrapped to the container's signature key, then
                 // the private key encrypted under that session key with SM4-ECB. Both are copied
                 // because the call takes writable pointers.
                 Bytes wrapped = M().rsaWrappedKey, encrypted = M().rsaEncryptedKey;
                 return SkfAnswer(api.F().ImportRSAKeyPair(api.held.container, SGD_SM4_ECB, wrapped.data(),
                                                           ULONG(wrapped.size()), encrypted.data(),
                                                           ULONG(encrypted.size())));
             }));
    rows->push_back(Made(
        "SKF_ImportCertificate new", containers, {"SKF_ImportCertificate", "SlotCntWriteCert"}, kBothTypes,
        KnownKeyContainer("K9", false), OpenContainer("K9"), ImportCertificate(M().sm2Cert)));
    // The setup stores sm2Cert and the change imports otherCert. Importing the same certificate
    // again would leave old and new alike.
    rows->push_back(Made(
        "SKF_ImportCertificate replacing one", containers, {"SKF_ImportCertificate", "SlotCntWriteCert"},
        kBothTypes, KnownKeyContainer("K9", true), OpenContainer("K9"), ImportCertificate(M().otherCert)));

    rows->push_back(
        Made("SKF_SetLabel", device, {"SKF_SetLabel", "SlotChangeLabel"}, kBothTypes, Nothing(), SkfLogIn(),
             [](Api &api, int) { return SkfAnswer(api.F().SetLabel(api.dev, Text("Explorer label"))); }));
    // No login is made beforehand, because the call itself carries the old PIN along with the new
    // one.
    Row changePin = Made(
        "SKF_ChangePIN", device, {"SKF_ChangePIN", "SlotChangePin"}, kBothTypes, Nothing(),
        [](Api &api, int) { return api.Skf(); },
        [](Api &api, int) {
            ULONG tries = 0;
            return SkfAnswer(
                api.F().ChangePIN(api.app, USER_TYPE, Text(kUserPin), Text(kNewUserPin), &tries));
        });
    changePin.pins = kOldOrNew;
    rows->push_back(changePin);
    // Two wrong PINs before: the unblock gives the tries back too.
    Row unblock = Made(
        "SKF_UnblockPIN", device, {"SKF_UnblockPIN", "SlotUnblockPin"}, kBothTypes,
        [](Api &api, int) {
            return Then(api.Skf(), [&] {
                // Both tries must be answered with SAR_PIN_INCORRECT. Any other answer, a locked
                // PIN included, ends the setup with a problem, as the tries would then not be in
                // the state the row starts from.
                for (int i = 0; i < 2; ++i)
                    if (api.Verify("Wrong000") != SAR_PIN_INCORRECT)
                        return std::string("a wrong PIN was not refused as such");
                return std::string();
            });
        },
        [](Api &api, int) { return api.Skf(); },
        [](Api &api, int) {
            // The SO PIN authorises the call, so the user PIN is not verified first. The count is
            // an output the row does not use.
            ULONG tries = 0;
            return SkfAnswer(api.F().UnblockPIN(api.app, Text(kSoPin), Text(kNewUserPin), &tries));
        });
    unblock.pins = kOldOrNew;
    rows->push_back(unblock);
    // The device key the card is made with, authenticated before the change.
    Row deviceKey = Made(
        "SKF_ChangeDevAuthKey", device, {"SKF_ChangeDevAuthKey"}, kBothTypes, Nothing(),
        [](Api &api, int) {
            // Authentication comes last, after both interfaces are open, and uses the old key, the
            // one the card still has at this point.
            return Then(api.Skf(), [&] {
                return Then(api.Slot(),
                            [&] { return ExpectSkf(Authenticate(api, kDeviceKey), "SKF_DevAuth"); });
            });
        },
        [](Api &api, int) {
            Bytes key = kNewDeviceKey;
            return SkfAnswer(api.F().ChangeDevAuthKey(api.dev, key.data(), ULONG(key.size())));
        });
    // Either key may be the valid one afterwards, so both are listed as candidates, like the PINs
    // of the PIN rows.
    deviceKey.deviceKeys = {{"old", kDeviceKey}, {"new", kNewDeviceKey}};
    // The first entry is for type 1 and the second for type 2. They word the setting differently
    // but must give the same key.
    deviceKey.cardOps[0] = "set devkey=" + Hex(kDeviceKey);
    deviceKey.cardOps[1] = "set device_key=" + Hex(kDeviceKey) + " device_alg=0x401";
    rows->push_back(deviceKey);
    // The vendor form, of type-2 cards of the first hardware version.
    Row vendorKey = Made(
        "SKF_Ex_ChangeDevAuthKey", device, {"SKF_Ex_ChangeDevAuthKey"}, TypeBit(kType2), Nothing(),
        [](Api &api, int) { return api.Skf(); },
        [](Api &api, int) {
            // This form takes the old key together with the new one, so its preparation only opens
            // SKF and does not authenticate.
            Bytes old = kDeviceKey, key = kNewDeviceKey;
            return SkfAnswer(api.F().Ex_ChangeDevAuthKey(api.dev, old.data(), ULONG(old.size()), key.data(),
                                                         ULONG(key.size())));
        });
    vendorKey.deviceKeys = {{"old", kDeviceKey}, {"new", kNewDeviceKey}};
    // Only the type-2 entry is filled, as the row runs on no other type.
    vendorKey.cardOps[1] = "set version_a=1 device_alg=0x401 device_key=" + Hex(kDeviceKey);
    rows->push_back(vendorKey);
    rows->push_back(Made(
        "SKF_CreateApplication", device, {"SKF_CreateApplication", "SlotAppCreate"}, TypeBit(kType2),
        Nothing(), [](Api &api, int) { return api.Skf(); },
        [](Api &api, int) {
            // Each 6 is the number of tries of the PIN before it, first the SO PIN and then the
            // user PIN. 0xFF lets anyone create files in the application.
            HAPPLICATION made = nullptr;
            return SkfAnswer(api.F().CreateApplication(api.dev, Text("ExplorerApp"), Text(kSoPin), 6,
                                                       Text(kUserPin), 6, 0xFF, &made));
        }));
    rows->push_back(Made(
        "SKF_DeleteApplication", device, {"SKF_DeleteApplication", "SlotAppDelete"}, TypeBit(kType2),
        [](Api &api, int) {
            return Then(api.Skf(), [&] {
                HAPPLICATION made = nullptr;
                // The result is kept so that the handle can be closed before returning. The
                // application is thus not left open by the setup when the change deletes it.
                std::string problem =
                    ExpectSkf(api.F().CreateApplication(api.dev, Text("ExplorerApp"), Text(kSoPin), 6,
                                                        Text(kUserPin), 6, 0xFF, &made),
                              "SKF_CreateApplication");
                // A failed creation may leave the handle null, and then there is nothing to close.
                if (made)
                    api.F().CloseApplication(made);
                return problem;
            });
        },
        [](Api &api, int) { return api.Skf(); },
        [](Api &api, int) { return SkfAnswer(api.F().DeleteApplication(api.dev, Text("ExplorerApp"))); }));
}

} // namespace explorer
