// Fuzzed host traffic against the token-side framing models. The input
// picks a model and then a sequence of host operations: writes and reads of
// any length and content, completions of deferred answers and armed faults.
#include "model/ccid_model.h"
#include "model/hid1_model.h"
#include "model/hid2_model.h"
#include "model/msd_model.h"
#include "model/script_card.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// Hands out the fuzz input front to back. Running out is no error: Byte then gives 0 and Take
// gives fewer bytes than asked for, so an input of any length describes a complete run.
class Input {
public:
    Input(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool Empty() const { return pos_ >= n_; }
    uint8_t Byte() { return pos_ < n_ ? p_[pos_++] : 0; }
    vt::Bytes Take(size_t k)
    {
        // pos_ never passes n_, so the subtraction cannot wrap around.
        k = std::min(k, n_ - pos_);
        vt::Bytes b(p_ + pos_, p_ + pos_ + k);
        pos_ += k;
        return b;
    }

private:
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vt;
    Input in(data, size);
    Faults faults;
    Trace trace;
    ScriptCard card;
    Card *cardPointer = &card;
    // A fixed seed, so that the same input replays the same run.
    Random random(1);
    CommandLayer commands(card, faults, trace);
    ModelContext ctx{commands, cardPointer, faults, trace, random};

    // The three rules give the input commands to aim at: 80 EE is echoed, 80 10 answers with a
    // pattern, and 80 20 is deferred, which gives the Complete and SetInterim operations below
    // something to act on.
    ScriptRule echo;
    echo.prefix = {0x80, 0xEE};
    echo.echo = true;
    card.AddRule(echo);
    ScriptRule big;
    big.prefix = {0x80, 0x10};
    big.pattern = 5000;
    card.AddRule(big);
    ScriptRule later;
    later.prefix = {0x80, 0x20};
    later.defer = true;
    later.interim = 0xE0;
    card.AddRule(later);

    // Declared after the card, faults, trace and command layer its context is built from, so it is
    // destroyed before them.
    std::unique_ptr<TransportModel> model;
    // An empty input reads as 0 here and picks Hid1Model, then skips the loop.
    switch (in.Byte() % 5) {
    case 0:
        model = std::make_unique<Hid1Model>(ctx);
        break;
    case 1:
        model = std::make_unique<Hid2Model>(ctx);
        break;
    case 2:
        model = std::make_unique<CcidModel>(ctx);
        break;
    case 3:
        model = std::make_unique<MsdModel>(ctx, false);
        break;
    default:
        model = std::make_unique<MsdModel>(ctx, true);
        break;
    }

    // Each round takes at least the operation byte, so the loop ends. An operation cut off by the
    // end of the input still runs, with zeros for its missing bytes.
    while (!in.Empty()) {
        uint8_t op = in.Byte();
        size_t length = static_cast<size_t>(in.Byte()) << 8 | in.Byte();
        Bytes out;
        // The remainder spreads all byte values over the eight operations: 0x0C is 12, and 12 % 8
        // = 4 completes a deferred answer.
        switch (op % 8) {
        case 0:
            model->SetReport(static_cast<uint16_t>(0x0300 | in.Byte()), in.Take(length));
            break;
        case 1:
            model->GetReport(0x0333, length, out);
            break;
        case 2:
            model->BulkOut(in.Take(length));
            break;
        case 3:
            model->BulkIn(length, out);
            break;
        case 4:
            commands.Complete(static_cast<uint16_t>(length), in.Take(in.Byte()));
            break;
        case 5:
            commands.SetInterim(static_cast<uint8_t>(length));
            break;
        case 6:
            // The remainder keeps the cast inside the Fault values; the count is 0, 1 or 2.
            faults.Set(static_cast<Fault>(in.Byte() % static_cast<int>(Fault::Count)), in.Byte() % 3,
                       static_cast<uint32_t>(length));
            break;
        default:
            // Remainder 7. The model and the command layer are told separately, since neither call
            // here stands in for the other.
            model->PowerLoss();
            commands.PowerLoss();
            break;
        }
    }
    return 0;
}
