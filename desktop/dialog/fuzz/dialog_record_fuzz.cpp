// Dialog request records as a client sends them over its session channel,
// served by the session service of the dialog server: records of any length,
// clear or with an enciphered payload, for every request type, one after the
// other in one session (so that updates, status polls and terminations meet
// the dialog a record before started). The input is a list of records, each
// a flags byte, a little-endian 16-bit length and the record's bytes (zeros
// after them). With bit 0 of the flags the harness enciphers the payload, as
// a client does, and sends the whole record: the fuzzed fields arrive
// deciphered.
//
// The dialog kinds are the program's, with their windows left out: each
// reads the fields of its record as its window would (the message text, the
// token list and the choice from it, the confirmation text, the PIN limits)
// and then answers as if OK was pressed (bit 0 of the record's session key)
// or the dialog was cancelled.
#include "kvdialogkinds.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <type_traits>
#include <vector>

namespace {

template <class Kind> class Headless final : public Kind {
public:
    using Kind::Kind;

    KvResult run() override
    {
        // Under the record's lock, so that an update of an asynchronous
        // dialog comes before or after, never during, and a run gives one
        // answer for one input.
        std::lock_guard<std::recursive_mutex> lock(this->RecordLock());
        const bool ok = ReadFields() && (this->m_record.sessionKey & 1) != 0;
        if (!ok)
            this->RejectInput();
        this->SetStatus(ok ? UI_STATUS_DONE : UI_STATUS_CANCELLED);
        this->SetFinished();
        return KV_OK;
    }

private:
    // What the kind's window takes from the record; false when OK would
    // not be accepted.
    bool ReadFields()
    {
        const BlkUiPayloadTag &payload = this->m_record.payload;
        if constexpr (std::is_same_v<Kind, GUImessage>) {
            char text[1024];
            this->ParseMessage(text, sizeof text);
            if (strnlen(text, sizeof text) == sizeof text)
                __builtin_trap();
            return this->AcceptInput();
        } else if constexpr (std::is_same_v<Kind, GUIselect>) {
            const std::vector<size_t> listed = Kind::ListedEntries(payload.select);
            for (size_t at : listed) {
                gchar *valid = g_utf8_make_valid(payload.select.entries + at, -1);
                g_free(valid);
            }
            // The first row is the one selected when the window opens.
            return !listed.empty() && this->StoreChoice(static_cast<gint>(listed.front()));
        } else if constexpr (std::is_same_v<Kind, GUIconfirm>) {
            char text[1024];
            uint32_t wrapAbove = 0;
            if (this->ComposeTips(text, sizeof text, &wrapAbove) && strnlen(text, sizeof text) == sizeof text)
                __builtin_trap();
            (void)this->WindowFunctions();
            return true;
        } else if constexpr (std::is_same_v<Kind, GUIverify> || std::is_same_v<Kind, GUIgetpinconfirm>) {
            return Kind::PinMaximum(payload.verify.maxLength) <= UI_PIN_MAX;
        } else if constexpr (std::is_same_v<Kind, GUIchangepin>) {
            return Kind::PinMaximum(payload.change.maxLength) <= UI_PIN_MAX;
        } else if constexpr (std::is_same_v<Kind, GUIunblock>) {
            return Kind::PinMaximum(payload.unblock.userMax) <= UI_PIN_MAX &&
                   Kind::PinMaximum(payload.unblock.adminMax) <= UI_PIN_MAX;
        } else if constexpr (std::is_same_v<Kind, GUIchangelabel>) {
            return Kind::PinMaximum(payload.label.pinMax) <= UI_PIN_MAX;
        } else if constexpr (std::is_same_v<Kind, GUIremoteunblock>) {
            return Kind::PinMaximum(payload.remote.maxLength) <= UI_PIN_MAX;
        } else {
            static_assert(std::is_same_v<Kind, void>, "a dialog kind without its fields");
        }
    }
};

template <class Kind> GUIBase *Create(const tagBlkUiParam *request, CConfig *config)
{
    return new Headless<Kind>(request, config);
}

// The program's kind table with the headless kinds; a kind the harness does
// not know stops the run, so that a new one is not left out unseen.
BlkUiKindTableTag HeadlessKinds()
{
    static std::vector<BlkUiKindEntryTag> entries;
    const BlkUiKindTableTag program = UiDialogKinds();
    for (uint32_t i = 0; i < program.count; ++i) {
        const uint32_t type = program.entries[i].type;
        UiDialogFactory create = nullptr;
        switch (type) {
        case UI_REQ_VERIFY_PIN:
            create = Create<GUIverify>;
            break;
        case UI_REQ_GET_NEW_PIN:
            create = Create<GUIgetpinconfirm>;
            break;
        case UI_REQ_MESSAGE:
            create = Create<GUImessage>;
            break;
        case UI_REQ_CONFIRM:
            create = Create<GUIconfirm>;
            break;
        case UI_REQ_CHANGE_PIN:
        case UI_REQ_CHANGE_DEFAULT_PIN:
            create = Create<GUIchangepin>;
            break;
        case UI_REQ_UNBLOCK_PIN:
            create = Create<GUIunblock>;
            break;
        case UI_REQ_CHANGE_LABEL:
            create = Create<GUIchangelabel>;
            break;
        case UI_REQ_SELECT_TOKEN:
            create = Create<GUIselect>;
            break;
        case UI_REQ_REMOTE_UNBLOCK:
            create = Create<GUIremoteunblock>;
            break;
        case UI_REQ_SET_LANGUAGE:
            // No window: the program's own kind.
            create = program.entries[i].create;
            break;
        default:
            abort();
        }
        entries.push_back({type, create});
    }
    return {entries.data(), static_cast<uint32_t>(entries.size())};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const BlkUiKindTableTag kinds = HeadlessKinds();
    BlkUiServiceParamTag param;
    memset(&param, 0, sizeof param);
    KvStrCopy(param.sessionName, sizeof param.sessionName, "dialogfuzz");
    param.clientPid = static_cast<uint32_t>(getpid());
    GUIService service(param, kinds);

    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t flags = data[at];
        const size_t declared = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        const size_t length = declared < size - at ? declared : size - at;
        size_t sent = length < UI_RECORD_SIZE ? length : UI_RECORD_SIZE;
        // The record as the channel hands it over: its bytes, zeros after.
        tagBlkUiParam record;
        memset(&record, 0, sizeof record);
        memcpy(&record, data + at, sent);
        at += length;
        if (flags & 1) {
            record.enciphered = 0;
            if (UiPayloadEncipher(&record) != KV_OK)
                abort();
            sent = UI_RECORD_SIZE;
        }
        const bool enciphered = record.enciphered == 1;
        // The channel's buffer holds what arrived and nothing after it.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[sent ? sent : 1]);
        memcpy(bytes.get(), &record, sent);
        uint8_t reply[UI_RECORD_SIZE];
        uint32_t replyLength = sizeof reply;
        const KvResult r =
            service.ProcessRequestSvc(bytes.get(), static_cast<uint32_t>(sent), reply, &replyLength);
        if (replyLength != UI_RECORD_SIZE)
            __builtin_trap();
        // An enciphered request that was served is answered enciphered.
        uint32_t replyEnciphered = 0;
        memcpy(&replyEnciphered, reply + offsetof(tagBlkUiParam, enciphered), sizeof replyEnciphered);
        if (r == KV_OK && enciphered && replyEnciphered != 1)
            __builtin_trap();
    }
    return 0;
}
