// The confirmation on the token: operations whose card command may wait for a
// button press show a confirmation dialog, send the command and, while the
// token waits, poll it until the user confirms, cancels or time runs out.
#pragma once

#include "kvtype1.h"

#include <functional>

#define KV_ERR_T1_DIALOG_START 0xE060300Au

struct Type1ConfirmOp {
    uint32_t kind = 0;        // confirmation kind, payload offset 0
    uint32_t selector = 0;    // hook entry 17's selector; 0 asks with the kind
    bool askCountdown = true; // false: no count-down and display word 0
    uint32_t app = 0;         // application of the dialog context
    bool mapCancel = false;   // a cancel on the token becomes KV_ERR_T1_CANCELLED
    // The card statuses by which this operation's token waits for the user.
    std::function<bool(KvResult)> waits;
    // false: the window opens only once the token waits, after the command.
    bool showFirst = true;
    // A wait result after which the token waits on: the window ends, a new
    // one opens with the payload built afresh and the wait runs once more.
    std::function<bool(KvResult)> restart;
};

// prepare writes the operation's own payload fields before the dialog starts
// (it may be empty); send runs the card command and may adjust the payload
// from the command's status before the dialog is updated. The wait's result
// (or send's, when the token does not wait) is returned; reply and replyLen
// take the final answer's data and may be NULL.
KvResult Type1RunConfirm(uint32_t slot, const Type1ConfirmOp &op,
                         const std::function<void(BlkUiConfirmPayloadTag &)> &prepare,
                         const std::function<KvResult(BlkUiConfirmPayloadTag &)> &send, void *reply,
                         uint32_t *replyLen);

// True for 0xE0610000 | sw with sw in [first, last].
inline bool Type1SwIn(KvResult rc, uint16_t first, uint16_t last)
{
    return rc >= KV_T1_SW(first) && rc <= KV_T1_SW(last);
}
