// The rows of the Slot API's stored objects and files. An object holds a
// data object's flat attribute list, as the PKCS#11 provider stores one, so
// that the PKCS#11 survey reads it too.
#include "explorer_steps.h"

#include "model/token_crypto.h"

#include "kvbase/kv_alg.h"
#include "kvdialog_protocol.h"
#include "responder_control.h"
#include "type2_unblock_server.h"

#include <openssl/core_names.h>
#include <string.h>

namespace explorer {

namespace {

constexpr uint32_t kPublicObject = 0;
// The class of a container key's stored object, and the id of the first
// container's signature public key.
constexpr uint32_t kKeyObjects = 2;
constexpr uint32_t kFirstSignPublicKey = 0x5200;
constexpr uint32_t kAnyone = 0xFF;
constexpr uint32_t kFileSize = 300;
constexpr uint32_t kSignatureHalf = 2;
const std::vector<PinCandidate> kOldOrNew = {{"old", kUserPin}, {"new", kNewUserPin}};
// The file areas of a type-1 token.
constexpr uint32_t kPublicArea = 1;
constexpr uint32_t kPrivateArea = 2;
// What the person answers in the PIN dialogs, at the offsets of their
// records: the change of the user PIN (asked as a change, or as the change
// of a default PIN), the unblock with the SO PIN, the new label (with the
// user PIN a type-1 token verifies first).
const char kNewLabel[] = "Explorer label";
std::vector<std::string> ChangePinDialogs()
{
    std::vector<std::string> answers;
    for (uint32_t kind : {5u, 6u})
        answers.push_back(
            dlg::Answer(kind, UI_STATUS_DONE).Pin(324, kUserPin).Pin(361, kNewUserPin).Command());
    return answers;
}
std::vector<std::string> UnblockDialogs()
{
    return {dlg::Answer(7, UI_STATUS_DONE).Pin(320, kSoPin).Pin(357, kNewUserPin).Command()};
}
std::vector<std::string> LabelDialogs()
{
    return {dlg::Answer(8, UI_STATUS_DONE).Label(328, kNewLabel).Pin(397, kUserPin).Command()};
}
// The window that asks for the finger stays open while the token waits
// for it (the virtual token takes the finger at its first poll).
std::vector<std::string> FingerDialogs()
{
    return {dlg::Answer(4, UI_STATUS_DONE).Running(1000).Times(-1).Command()};
}
constexpr uint32_t kThumb = 3;
constexpr uint32_t kRing = 5;
constexpr uint32_t kEveryFinger = 255;

// The serial of the type-2 token the unblock server answers for, and the
// server's own value of the exchange.
constexpr const char *kRemoteSerial = "EXPLORER0001";
const Bytes kServerValue(16, 0x5E);

// The server's answer to the token's parameter: its signature over the
// serial, its own value and the parameter of the application, which
// prepare finds (the program keeps it for one unblock).
Work RemoteUnblockAnswer()
{
    return [](Api &api, int) {
        return Then(api.Slot(), [&]() -> std::string {
            Bytes parameter = kServerValue;
            parameter.resize(64);
            uint32_t length = uint32_t(parameter.size());
            const KvResult rc = api.slotFn.SlotGetRemoteAuthParamEx(api.slotApp, 1, parameter.data(),
                                                                    uint32_t(kServerValue.size()), &length);
            if (rc != KV_OK)
                return ExpectSlot(rc, "SlotGetRemoteAuthParamEx");
            parameter.resize(length);
            Bytes message = {0x00};
            const Bytes serial = TextBytes(kRemoteSerial);
            message.insert(message.end(), serial.begin(), serial.end());
            message.insert(message.end(), {0xC1, 0x00, uint8_t(kServerValue.size())});
            message.insert(message.end(), kServerValue.begin(), kServerValue.end());
            message.insert(message.end(), {0xC0, 0x00, uint8_t(parameter.size())});
            message.insert(message.end(), parameter.begin(), parameter.end());
            const vt::UnblockServer server;
            if (!server.key)
                return std::string("the unblock server's key is not there");
            api.held.bytes = server.Sign(message);
            return std::string();
        });
    };
}

// One attribute of the flat form: its type and length (little-endian words),
// then its value.
void PutAttribute(Bytes *out, uint32_t type, const Bytes &value)
{
    for (uint32_t word : {type, uint32_t(value.size())})
        for (int i = 0; i < 4; ++i)
            out->push_back(uint8_t(word >> (8 * i)));
    out->insert(out->end(), value.begin(), value.end());
}

Bytes ObjectContent(const std::string &label, char letter)
{
    Bytes out;
    auto put = [&](uint32_t type, const Bytes &value) { PutAttribute(&out, type, value); };
    put(CKA_CLASS, {0, 0, 0, 0});
    put(CKA_TOKEN, {1});
    put(CKA_LABEL, TextBytes(label));
    put(CKA_VALUE, Filled(200, letter));
    return out;
}

KvResult CreateObject(Api &api, const Bytes &content)
{
    uint32_t id = 0;
    KvResult rc = api.slotFn.SlotObjectCreate(api.slotApp, kPublicObject, uint32_t(content.size()), &id);
    if (rc == KV_OK)
        rc = api.slotFn.SlotObjectWrite(api.slotApp, id, content.data(), uint32_t(content.size()));
    return rc;
}

Work SlotLogIn()
{
    return [](Api &api, int) { return SlotLoggedIn(api); };
}

Work ObjectMade()
{
    return [](Api &api, int) {
        return Then(SlotLoggedIn(api), [&] {
            return ExpectSlot(CreateObject(api, ObjectContent("SO1", 'o')), "SlotObjectCreate/Write");
        });
    };
}

// The id of the public object that holds the setup's content.
Work HoldingObject()
{
    return [](Api &api, int) {
        return Then(SlotLoggedIn(api), [&]() -> std::string {
            uint32_t ids[512], n = 512;
            const KvResult rc = api.slotFn.SlotObjectList(api.slotApp, kPublicObject, ids, &n);
            if (rc != KV_OK)
                return ExpectSlot(rc, "SlotObjectList");
            for (uint32_t i = 0; i < n && i < 512; ++i) {
                Bytes content(4096);
                uint32_t length = uint32_t(content.size());
                if (api.slotFn.SlotObjectRead(api.slotApp, ids[i], content.data(), &length) != KV_OK)
                    continue;
                content.resize(length);
                if (content == ObjectContent("SO1", 'o')) {
                    api.held.id = ids[i];
                    return "";
                }
            }
            return "the object is not listed";
        });
    };
}

// A public object created for the content of ObjectContent("SO3"), not yet
// written, and its id held: a Slot client's create and its write are two
// changes, and the created object is its maker's alone until it is written.
Work ObjectCreated()
{
    return [](Api &api, int) {
        return Then(SlotLoggedIn(api), [&] {
            uint32_t id = 0;
            const KvResult rc = api.slotFn.SlotObjectCreate(api.slotApp, kPublicObject,
                                                            uint32_t(ObjectContent("SO3", 'n').size()), &id);
            api.held.id = id;
            return ExpectSlot(rc, "SlotObjectCreate");
        });
    };
}

// The stored attributes of the first container's signature public key
// (container K1), in the flat form.
Bytes KeyObjectContent()
{
    Bytes out;
    auto put = [&](uint32_t type, const Bytes &value) { PutAttribute(&out, type, value); };
    put(CKA_CLASS, {2, 0, 0, 0});
    put(CKA_TOKEN, {1});
    put(CKA_LABEL, TextBytes("K1"));
    put(CKA_ID, TextBytes("K1#1"));
    put(CKA_SUBJECT, TextBytes("slot key subject"));
    return out;
}

// The key object of the first container's signature public key, created
// for that content and not yet written.
Work KeyObjectCreated()
{
    return [](Api &api, int) {
        return Then(SlotLoggedIn(api), [&] {
            uint32_t id = kFirstSignPublicKey;
            const KvResult rc = api.slotFn.SlotObjectCreate(api.slotApp, kKeyObjects,
                                                            uint32_t(KeyObjectContent().size()), &id);
            api.held.id = id;
            return ExpectSlot(rc, "SlotObjectCreate");
        });
    };
}

Work FileMade()
{
    return [](Api &api, int) {
        return Then(SlotLoggedIn(api), [&] {
            uint32_t id = 0;
            return Then(
                ExpectSlot(
                    api.slotFn.SlotFileCreateViaNameEx(api.slotApp, "SF1", kFileSize, kAnyone, kAnyone, &id),
                    "SlotFileCreateViaNameEx"),
                [&] {
                    // Files are written by the id the name finds, as SKF does.
                    const KvResult found = api.slotFn.SlotFileFindEx(api.slotApp, "SF1", &id);
                    if (found != KV_OK)
                        return ExpectSlot(found, "SlotFileFindEx");
                    const Bytes content = Filled(kFileSize, 'o');
                    return ExpectSlot(api.slotFn.SlotFileWrite(api.slotApp, id, content.data(), 0, kFileSize),
                                      "SlotFileWrite");
                });
        });
    };
}

Work HoldingFile()
{
    return [](Api &api, int) {
        return Then(SlotLoggedIn(api), [&] {
            return ExpectSlot(api.slotFn.SlotFileFindEx(api.slotApp, "SF1", &api.held.id), "SlotFileFindEx");
        });
    };
}

// The key record of the material's other SM2 key.
BlkAsymKeyTag Sm2Record()
{
    BlkAsymKeyTag key = {};
    const Bytes point = vt::Sm2Point(M().sm2Other.get()),
                d = vt::KeyNumber(M().sm2Other.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    key.algorithm = KV_ASYM_ALG_SM2;
    key.byteLen = 32;
    memcpy(key.body.sm2.x, point.data(), 32);
    memcpy(key.body.sm2.y, point.data() + 32, 32);
    memcpy(key.body.sm2.d, d.data(), 32);
    return key;
}

// The same in the older key record.
BlkAsymKeyV1Tag Sm2RecordV1()
{
    const BlkAsymKeyTag full = Sm2Record();
    BlkAsymKeyV1Tag key = {};
    key.u4Algorithm = 2;
    key.u4KeyLen = 32;
    memcpy(key.body.sm2.au1X, full.body.sm2.x, 32);
    memcpy(key.body.sm2.au1Y, full.body.sm2.y, 32);
    memcpy(key.body.sm2.au1D, full.body.sm2.d, 32);
    return key;
}

// The envelope of SKF_ImportRSAKeyPair as the Slot API takes it: the
// session key's algorithm (SM4-ECB), the key form of a 1024-bit pair, the
// session key wrapped to the container's signature key, the private key
// under it.
BlkEnvelopedKeyTag RsaEnvelope()
{
    constexpr uint32_t kSm4Ecb = 8;
    BlkEnvelopedKeyTag envelope = {};
    envelope.u4Selector = kSm4Ecb;
    envelope.u4Kind = 0;
    envelope.pu1SessionKey = M().rsaWrappedKey.data();
    envelope.u4SessionKeyLen = uint32_t(M().rsaWrappedKey.size());
    envelope.pu1PriKey = M().rsaEncryptedKey.data();
    envelope.u4PriKeyLen = uint32_t(M().rsaEncryptedKey.size());
    return envelope;
}

// A container with the pool's RSA 2048 pair in its signature half.
Work RsaContainer(const std::string &name)
{
    return [name](Api &api, int) {
        return Then(SkfLoggedIn(api), [&] { return MakeSkfContainer(api, name, Generated::kRsa); });
    };
}

// An empty container made through SKF.
Work EmptyContainer(const std::string &name)
{
    return [name](Api &api, int) {
        return Then(SkfLoggedIn(api), [&] { return MakeSkfContainer(api, name, Generated::kNone); });
    };
}

// The container's Slot API handle.
Work HoldingContainer(const std::string &name)
{
    return [name](Api &api, int) {
        return Then(SlotLoggedIn(api), [&] {
            return ExpectSlot(api.slotFn.SlotCntFind(api.slotApp, name.c_str(), &api.held.id), "SlotCntFind");
        });
    };
}

// Two wrong user PINs: an unblock gives the tries back too.
Work TwoWrongPins()
{
    return [](Api &api, int) {
        return Then(api.Skf(), [&] {
            for (int i = 0; i < 2; ++i)
                if (api.Verify("Wrong000") != gmt::SAR_PIN_INCORRECT)
                    return std::string("a wrong PIN was not refused as such");
            return std::string();
        });
    };
}

} // namespace

void AddSlotRows(std::vector<Row> *rows)
{
    const Group slot = Group::kSlot;
    // An object whose maker ends before writing it is none to a fresh
    // program, and the next change gives its room back.
    Row create = Made("SlotObjectCreate", slot, {"SlotObjectCreate"}, kBothTypes, Nothing(), SlotLogIn(),
                      [](Api &api, int) {
                          uint32_t id = 0;
                          return SlotAnswer(api.slotFn.SlotObjectCreate(
                              api.slotApp, kPublicObject, uint32_t(ObjectContent("SO2", 'n').size()), &id));
                      });
    create.leavesOld = true;
    rows->push_back(create);
    rows->push_back(Made("SlotObjectWrite filling a created object", slot, {"SlotObjectWrite"}, kBothTypes,
                         Nothing(), ObjectCreated(), [](Api &api, int) {
                             const Bytes content = ObjectContent("SO3", 'n');
                             return SlotAnswer(api.slotFn.SlotObjectWrite(
                                 api.slotApp, api.held.id, content.data(), uint32_t(content.size())));
                         }));
    // A container key's stored object made in one call and written in the
    // next (type 1: ids from 0x5200 name the signature half's public key
    // of the container in each place of the table).
    rows->push_back(Default(
        Made("SlotObjectWrite of a container key's object created in another call", slot,
             {"SlotObjectCreate", "SlotObjectWrite"}, TypeBit(kType1), RsaContainer("K1"), KeyObjectCreated(),
             [](Api &api, int) {
                 const Bytes content = KeyObjectContent();
                 return SlotAnswer(api.slotFn.SlotObjectWrite(api.slotApp, api.held.id, content.data(),
                                                              uint32_t(content.size())));
             }),
        kBeside, 0));
    rows->push_back(Made("SlotObjectWrite replacing the content", slot, {"SlotObjectWrite"}, kBothTypes,
                         ObjectMade(), HoldingObject(), [](Api &api, int) {
                             const Bytes content = ObjectContent("SO1", 'n');
                             return SlotAnswer(api.slotFn.SlotObjectWrite(
                                 api.slotApp, api.held.id, content.data(), uint32_t(content.size())));
                         }));
    rows->push_back(Made(
        "SlotObjectDelete", slot, {"SlotObjectDelete"}, kBothTypes, ObjectMade(), HoldingObject(),
        [](Api &api, int) { return SlotAnswer(api.slotFn.SlotObjectDelete(api.slotApp, api.held.id)); }));
    rows->push_back(Made("SlotFileCreateViaNameEx", slot, {"SlotFileCreateViaNameEx"}, kBothTypes, Nothing(),
                         SlotLogIn(), [](Api &api, int) {
                             uint32_t id = 0;
                             return SlotAnswer(api.slotFn.SlotFileCreateViaNameEx(
                                 api.slotApp, "SF2", kFileSize, kAnyone, kAnyone, &id));
                         }));
    // Files of a type-1 token's areas, made by id or by name (a type-2
    // token does not support them).
    for (uint32_t area : {kPublicArea, kPrivateArea}) {
        rows->push_back(
            Made(area == kPublicArea ? "SlotFileCreate public" : "SlotFileCreate private", slot,
                 {"SlotFileCreate"}, TypeBit(kType1), Nothing(), SlotLogIn(), [area](Api &api, int) {
                     const BlkFileCreateTag record = {area, kFileSize, uint16_t(0x0E00 + area), 0};
                     uint32_t id = 0;
                     return SlotAnswer(api.slotFn.SlotFileCreate(api.slotId, &record, &id));
                 }));
    }
    rows->push_back(Made("SlotFileCreateViaName private", slot, {"SlotFileCreateViaName"}, TypeBit(kType1),
                         Nothing(), SlotLogIn(), [](Api &api, int) {
                             uint32_t id = 0;
                             return SlotAnswer(api.slotFn.SlotFileCreateViaName(api.slotId, "SF3", kFileSize,
                                                                                kPrivateArea, &id));
                         }));
    rows->push_back(Made("SlotFileWrite", slot, {"SlotFileWrite"}, kBothTypes, FileMade(), HoldingFile(),
                         [](Api &api, int) {
                             const Bytes content = Filled(kFileSize, 'w');
                             return SlotAnswer(api.slotFn.SlotFileWrite(api.slotApp, api.held.id,
                                                                        content.data(), 0, kFileSize));
                         }));
    rows->push_back(
        Made("SlotFileDelete", slot, {"SlotFileDelete"}, kBothTypes, FileMade(), HoldingFile(),
             [](Api &api, int) { return SlotAnswer(api.slotFn.SlotFileDelete(api.slotApp, api.held.id)); }));

    // Key records are written into type-1 containers only (a type-2 token
    // refuses them as a parameter it does not take).
    rows->push_back(Made("SlotCntWriteAsymKey key pair", slot, {"SlotCntWriteAsymKey"}, TypeBit(kType1),
                         EmptyContainer("W1"), HoldingContainer("W1"), [](Api &api, int) {
                             const BlkAsymKeyTag key = Sm2Record();
                             return SlotAnswer(
                                 api.slotFn.SlotCntWriteAsymKey(api.held.id, kSignatureHalf, 2, &key));
                         }));
    rows->push_back(Made("SlotCntWritePubKey", slot, {"SlotCntWritePubKey"}, TypeBit(kType1),
                         EmptyContainer("W2"), HoldingContainer("W2"), [](Api &api, int) {
                             const BlkAsymKeyV1Tag key = Sm2RecordV1();
                             return SlotAnswer(
                                 api.slotFn.SlotCntWritePubKey(api.held.id, kSignatureHalf, &key));
                         }));
    rows->push_back(Made("SlotCntWritePriKey", slot, {"SlotCntWritePriKey"}, TypeBit(kType1),
                         EmptyContainer("W3"), HoldingContainer("W3"), [](Api &api, int) {
                             const BlkAsymKeyV1Tag key = Sm2RecordV1();
                             return SlotAnswer(
                                 api.slotFn.SlotCntWritePriKey(api.held.id, kSignatureHalf, &key));
                         }));
    // The envelope of a type-2 token, as SKF passes it on (a type-1 token
    // takes another form, which SKF makes in the host).
    rows->push_back(Made("SlotCntEnvImportAsymKey", slot, {"SlotCntEnvImportAsymKey"}, TypeBit(kType2),
                         RsaContainer("E1"), HoldingContainer("E1"), [](Api &api, int) {
                             const BlkEnvelopedKeyTag envelope = RsaEnvelope();
                             return SlotAnswer(api.slotFn.SlotCntEnvImportAsymKey(api.held.id, kSignatureHalf,
                                                                                  &envelope, nullptr));
                         }));
    rows->push_back(Made("SlotCntEnvImportAsymKeyWithKeySpec", slot, {"SlotCntEnvImportAsymKeyWithKeySpec"},
                         TypeBit(kType2), RsaContainer("E2"), HoldingContainer("E2"), [](Api &api, int) {
                             const BlkEnvelopedKeyTag envelope = RsaEnvelope();
                             return SlotAnswer(api.slotFn.SlotCntEnvImportAsymKeyWithKeySpec(
                                 api.held.id, 1, kSignatureHalf, &envelope, nullptr));
                         }));
    Row unblock = Made(
        "SlotUnblockPinEx", slot, {"SlotUnblockPinEx"}, kBothTypes, TwoWrongPins(),
        [](Api &api, int) { return api.Slot(); },
        [](Api &api, int) {
            return SlotAnswer(api.slotFn.SlotUnblockPinEx(api.slotApp, 1, kSoPin, uint32_t(strlen(kSoPin)),
                                                          kNewUserPin, uint32_t(strlen(kNewUserPin))));
        });
    unblock.pins = kOldOrNew;
    rows->push_back(unblock);

    // The PIN and label changes the person answers in a dialog.
    Row uiChangePin = Made(
        "SlotUiChangePin", slot, {"SlotUiChangePin"}, kBothTypes, Nothing(),
        [](Api &api, int) { return api.Slot(); },
        [](Api &api, int) { return SlotAnswer(api.slotFn.SlotUiChangePin(api.slotApp, 1)); });
    uiChangePin.pins = kOldOrNew;
    uiChangePin.dialogs = ChangePinDialogs();
    rows->push_back(uiChangePin);
    Row uiUnblock = Made(
        "SlotUiUnblockPin", slot, {"SlotUiUnblockPin"}, kBothTypes, TwoWrongPins(),
        [](Api &api, int) { return api.Slot(); },
        [](Api &api, int) { return SlotAnswer(api.slotFn.SlotUiUnblockPin(api.slotApp)); });
    uiUnblock.pins = kOldOrNew;
    uiUnblock.dialogs = UnblockDialogs();
    rows->push_back(uiUnblock);
    Row uiLabel = Made(
        "SlotUiChangeLabel", slot, {"SlotUiChangeLabel"}, kBothTypes, Nothing(),
        [](Api &api, int) { return api.Slot(); },
        [](Api &api, int) { return SlotAnswer(api.slotFn.SlotUiChangeLabel(api.slotId)); });
    uiLabel.dialogs = LabelDialogs();
    rows->push_back(uiLabel);

    // Fingers of the user, on a type-2 token (a type-1 token has none).
    Row fpRegister = Made("SlotFpRegister", slot, {"SlotFpRegister"}, TypeBit(kType2), Nothing(), SlotLogIn(),
                          [](Api &api, int) {
                              return SlotAnswer(
                                  api.slotFn.SlotFpRegister(api.slotApp, kFingersOfUser, kThumb, 0, "thumb"));
                          });
    fpRegister.dialogs = FingerDialogs();
    rows->push_back(fpRegister);
    Row fpUnregister =
        Made("SlotFpUnregister", slot, {"SlotFpUnregister"}, TypeBit(kType2), Nothing(), SlotLogIn(),
             [](Api &api, int) {
                 return SlotAnswer(api.slotFn.SlotFpUnregister(api.slotApp, kFingersOfUser, kThumb));
             });
    fpUnregister.cardOps[kType2 - 1] =
        "finger app=" + std::string(kAppName) + " who=user index=" + std::to_string(kThumb) + " alias=thumb";
    rows->push_back(fpUnregister);
    // Every finger at once, two enrolled through the Slot API before.
    Row fpUnregisterAll = Made(
        "SlotFpUnregister every finger", slot, {"SlotFpUnregister"}, TypeBit(kType2),
        [](Api &api, int) {
            return Then(SlotLoggedIn(api), [&]() -> std::string {
                for (uint32_t finger : {kThumb, kRing}) {
                    const KvResult rc = api.slotFn.SlotFpRegister(api.slotApp, kFingersOfUser, finger, 0,
                                                                  finger == kThumb ? "thumb" : "ring");
                    if (rc != KV_OK)
                        return ExpectSlot(rc, "SlotFpRegister");
                }
                return std::string();
            });
        },
        SlotLogIn(),
        [](Api &api, int) {
            return SlotAnswer(api.slotFn.SlotFpUnregister(api.slotApp, kFingersOfUser, kEveryFinger));
        });
    fpUnregisterAll.dialogs = FingerDialogs();
    rows->push_back(fpUnregisterAll);

    // A user PIN set anew under the unblock server's signature, on a type-2
    // token (a type-1 token has no command for it).
    Row remote =
        Made("SlotUnblockPinRemote", slot, {"SlotUnblockPinRemote"}, TypeBit(kType2), Nothing(),
             RemoteUnblockAnswer(), [](Api &api, int) {
                 const BlkRemoteUnblockTag record = {
                     1, KV_HASH_SM3, api.held.bytes.data(), uint32_t(api.held.bytes.size()), nullptr, 0};
                 return SlotAnswer(api.slotFn.SlotUnblockPinRemote(api.slotApp, &record, 1, kNewUserPin,
                                                                   uint32_t(strlen(kNewUserPin))));
             });
    remote.pins = kOldOrNew;
    remote.cardOps[kType2 - 1] = std::string("set serial=") + kRemoteSerial;
    rows->push_back(remote);
    // A type-1 token has no media id to change.
    rows->push_back(Made("SlotChangeMediaId", slot, {"SlotChangeMediaId"}, TypeBit(kType2), Nothing(),
                         SlotLogIn(), [](Api &api, int) {
                             const std::string id = "EXPLORER-MEDIA-1";
                             return SlotAnswer(
                                 api.slotFn.SlotChangeMediaId(api.slotId, id.data(), uint32_t(id.size())));
                         }));
}

} // namespace explorer
