// The rows of the Slot API's stored objects and files. An object holds a
// data object's flat attribute list, as the PKCS#11 provider stores one, so
// that the PKCS#11 survey reads it too.
#include "explorer_steps.h"

namespace explorer {

namespace {

constexpr uint32_t kPublicObject = 0;
constexpr uint32_t kAnyone = 0xFF;
constexpr uint32_t kFileSize = 300;

Bytes ObjectContent(const std::string &label, char letter)
{
    Bytes out;
    auto put = [&](uint32_t type, const Bytes &value) {
        for (uint32_t word : {type, uint32_t(value.size())})
            for (int i = 0; i < 4; ++i)
                out.push_back(uint8_t(word >> (8 * i)));
        out.insert(out.end(), value.begin(), value.end());
    };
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

} // namespace

void AddSlotRows(std::vector<Row> *rows)
{
    const Group slot = Group::kSlot;
    rows->push_back(
        Made("SlotObjectCreate and SlotObjectWrite", slot, {"SlotObjectCreate", "SlotObjectWrite"},
             kBothTypes, Nothing(), SlotLogIn(),
             [](Api &api, int) { return SlotAnswer(CreateObject(api, ObjectContent("SO2", 'n'))); }));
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
    rows->push_back(Made("SlotFileWrite", slot, {"SlotFileWrite"}, kBothTypes, FileMade(), HoldingFile(),
                         [](Api &api, int) {
                             const Bytes content = Filled(kFileSize, 'w');
                             return SlotAnswer(api.slotFn.SlotFileWrite(api.slotApp, api.held.id,
                                                                        content.data(), 0, kFileSize));
                         }));
    rows->push_back(
        Made("SlotFileDelete", slot, {"SlotFileDelete"}, kBothTypes, FileMade(), HoldingFile(),
             [](Api &api, int) { return SlotAnswer(api.slotFn.SlotFileDelete(api.slotApp, api.held.id)); }));
}

} // namespace explorer
