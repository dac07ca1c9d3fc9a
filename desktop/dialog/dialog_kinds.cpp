// The dialog kinds of the program, by request type.
#include "kvdialogkinds.h"

namespace {

// Each instantiation is a plain function with the same signature, so kinds of different classes
// fit in one table.
template <class Kind> GUIBase *Create(const tagBlkUiParam *request, CConfig *config)
{
    return new Kind(request, config);
}

// Both PIN change types build GUIchangepin.
constexpr BlkUiKindEntryTag kKinds[] = {
    {UI_REQ_VERIFY_PIN, Create<GUIverify>},
    {UI_REQ_GET_NEW_PIN, Create<GUIgetpinconfirm>},
    {UI_REQ_MESSAGE, Create<GUImessage>},
    {UI_REQ_CONFIRM, Create<GUIconfirm>},
    {UI_REQ_CHANGE_PIN, Create<GUIchangepin>},
    {UI_REQ_CHANGE_DEFAULT_PIN, Create<GUIchangepin>},
    {UI_REQ_UNBLOCK_PIN, Create<GUIunblock>},
    {UI_REQ_CHANGE_LABEL, Create<GUIchangelabel>},
    {UI_REQ_SELECT_TOKEN, Create<GUIselect>},
    {UI_REQ_SET_LANGUAGE, Create<GUIlanguage>},
    {UI_REQ_REMOTE_UNBLOCK, Create<GUIremoteunblock>},
};

} // namespace

KvResult GUIlanguage::run()
{
    // No window: the language column of the dialogs is fixed.
    std::lock_guard<std::recursive_mutex> lock(RecordLock());
    // The GUIBase constructor leaves UI_STATUS_CANCELLED here, so success has to be set. Status
    // and finished mark change under one lock, so StatusSnapshot never sees one without the other.
    m_record.status = UI_STATUS_DONE;
    m_finished = 1;
    return KV_OK;
}

BlkUiKindTableTag UiDialogKinds() { return BlkUiKindTableTag{kKinds, sizeof kKinds / sizeof kKinds[0]}; }
