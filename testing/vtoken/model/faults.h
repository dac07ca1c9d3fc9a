// Injectable faults of one virtual device. Each fault has a count of the
// times it still fires (-1: always) and one value whose meaning depends on
// the fault (an endpoint, a status word, a chunk size...).
#pragma once

#include "model/bytes.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vt {

#define VT_FAULTS(X)                                                                                \
    X(open_fail)    /* libusb_open fails */                                                         \
    X(claim_held)   /* value: interface held by another owner (set once, applied at once) */        \
    X(xfer_timeout) /* next transfers end with LIBUSB_ERROR_TIMEOUT */                              \
    X(xfer_pipe)                                                                                    \
    X(xfer_no_device)                                                                               \
    X(xfer_overflow)                                                                                \
    X(control_zero)      /* a control transfer that moves 0 bytes */                                \
    X(stall)             /* value: endpoint that stalls until clear_halt (applied at once) */       \
    X(ccid_length_off)   /* data block length field one too large */                                \
    X(csw_tag)           /* status wrapper with another tag */                                      \
    X(msd1_extra)        /* value: extra bytes behind a type-1 block answer */                      \
    X(hid1_padding)      /* impossible padding count */                                             \
    X(hid1_id0)          /* report id 0 */                                                          \
    X(hid1_id_big)       /* report id 52 */                                                         \
    X(hid1_frame_type)   /* unknown frame type */                                                   \
    X(hid1_ident)        /* identifier of an encrypted answer changed */                            \
    X(hid2_counter)      /* wrong piece counter */                                                  \
    X(hid2_length)       /* piece length 62 */                                                      \
    X(hid2_control)      /* control high nibble 0x40 */                                             \
    X(oversize)          /* answer larger than the host buffer, not split */                        \
    X(busy)              /* value: unit << 8 | count; busy frames before the answer */              \
    X(still_working)     /* type-1 HID "still working" status before the answer */                  \
    X(answer_ready)      /* type-1 HID announces the answer, the host fetches it */                 \
    X(repeat)            /* type-2 HID asks for the whole command again */                          \
    X(ccid_9060)         /* CCID answers 90 60 before the answer */                                 \
    X(split61)           /* value: chunk size; answers go out in 61xx pieces */                     \
    X(split6aa6)         /* value: chunk size; answers go out in 6AA6 pieces */                     \
    X(sw)                /* value: status word answered instead of executing; with a prefix only */ \
                         /* the matching card command (after unwrapping), skip matches first */     \
    X(lost_answer)       /* the card runs the command (prefix and skip as for sw), then every */    \
                         /* transfer times out until the faults are cleared: its answer is lost */  \
    X(held_answer)       /* the card runs the command (prefix and skip as for sw), then every */    \
                         /* transfer waits until the faults are cleared: a card that takes its */   \
                         /* time, for as long as a test needs */                                    \
    X(xfer_held)         /* transfers wait, unanswered, until the faults are cleared */             \
    X(refuse_keysetup)   /* transport-level key setup refused: value 0 answers 6D00, value 1 the */ \
                         /* status of a frame type the token does not know */                       \
    X(lost_keysetup)     /* the transport-level key setup runs, then every transfer times out */    \
                         /* until the faults are cleared: its answer is lost */                     \
    X(sc_vendor_block)   /* secure channel: vendor-signed block or signature corrupted */           \
    X(sc_vendor_padding) /* secure channel: nine FF bytes in the one-exchange RSA vendor block */   \
    X(sc_digest)         /* secure channel: wrong key digest (SM2: check value C3) */               \
    X(sc_token_sig)      /* secure channel: token signature corrupted */                            \
    X(sc_block_type)     /* secure channel: session-key block of type 01 instead of 02 */           \
    X(sc_length)         /* secure channel: agreement answer one byte short (value 0) or long */    \
    X(sc_rsa2048)        /* secure channel: two-exchange RSA uses the 2048-bit vendor key */        \
    X(sc_channels)       /* value: established channels the token keeps (default 8) */              \
    X(sc_forget)         /* secure channel: every channel forgotten before the next wrapped one */  \
    X(sc_wrapped_answer) /* secure channel: wrapped answer empty (value 0) or one byte short */

enum class Fault : int {
#define VT_FAULT_ENUM(name) name,
    VT_FAULTS(VT_FAULT_ENUM)
#undef VT_FAULT_ENUM
    // One past the last fault.
    Count
};

const char *FaultName(Fault f);
bool FaultByName(const std::string &name, Fault &out);

class Faults {
public:
    void Set(Fault f, int count, uint32_t value) { slots_[Index(f)] = {count, value, {}, 0}; }
    // Limits the fault to commands that start with prefix, after skip of them passed.
    void Match(Fault f, const Bytes &prefix, int skip)
    {
        slots_[Index(f)].prefix = prefix;
        slots_[Index(f)].skip = skip;
    }
    bool HasPrefix(Fault f) const { return !slots_[Index(f)].prefix.empty(); }
    void Clear() { *this = Faults(); }
    bool Armed(Fault f) const { return slots_[Index(f)].count != 0; }
    uint32_t Value(Fault f) const { return slots_[Index(f)].value; }
    // Fires the fault once: true when it was armed.
    bool Take(Fault f)
    {
        Slot &s = slots_[Index(f)];
        if (s.count == 0)
            return false;
        if (s.count > 0)
            --s.count;
        return true;
    }
    // Fires the fault once for this command: true when it was armed and the
    // command matches its prefix with no skips left.
    bool TakeFor(Fault f, const Bytes &command)
    {
        Slot &s = slots_[Index(f)];
        if (s.count == 0 || command.size() < s.prefix.size() ||
            !std::equal(s.prefix.begin(), s.prefix.end(), command.begin()))
            return false;
        if (s.skip > 0) {
            --s.skip;
            return false;
        }
        return Take(f);
    }
    int Remaining(Fault f) const { return slots_[Index(f)].count; }

private:
    struct Slot {
        int count = 0;
        uint32_t value = 0;
        Bytes prefix;
        int skip = 0;
    };
    static int Index(Fault f) { return static_cast<int>(f); }
    Slot slots_[static_cast<int>(Fault::Count)];
};

} // namespace vt
