// Secure channel of a slot against an in-process token model (the token side
// computes with OpenSSL, so every agreement time includes both sides): the
// agreement per transmit mode next to OpenSSL's RSA-1024 key generation or
// SM2 sign and verify, and a wrapped command next to the same command sent plain.
#include "model/command_layer.h"
#include "model/script_card.h"
#include "transport/secure_channel.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string.h>

namespace {

using vt::Bytes;

// One token model reached through a made-up transport.
struct InProcessToken {
    vt::ScriptCard card;
    vt::Faults faults;
    vt::Trace trace;
    // The layer is constructed from the three members above it. Members are initialised in
    // declaration order, so it has to stay last.
    vt::CommandLayer layer{card, faults, trace};

    InProcessToken()
    {
        vt::ScriptRule echo;
        // These are the first two bytes of Slot::command, so the rule answers exactly the command
        // that the cases send.
        echo.prefix = {0x80, 0xEE};
        echo.echo = true;
        card.AddRule(echo);
    }
};

// Stands in for the device transport: handle must point to an InProcessToken. The model's answer
// is split into data and a two-byte status word. For 11 22 90 00 it stores 11 22, sets the length
// to 2 and returns 0; for 69 82 it stores nothing and returns 0xE0616982.
KvResult ModelTransmit(void *handle, uint32_t, const uint8_t *command, uint32_t commandLen, uint8_t *response,
                       uint32_t *ioRespLen)
{
    auto *token = static_cast<InProcessToken *>(handle);
    vt::Outcome o = token->layer.Execute(Bytes(command, command + commandLen), 4102);
    // The size test also protects the subtraction below, which would wrap around for an answer
    // shorter than the status word.
    if (o.kind != vt::Outcome::Answer || o.answer.size() < 2)
        return KV_ERR_DEV_READ;
    uint32_t dataLen = (uint32_t)o.answer.size() - 2;
    // *ioRespLen holds the caller's capacity until it is overwritten with the length of the data.
    if (dataLen > *ioRespLen)
        return KV_ERR_DEV_READ;
    memcpy(response, o.answer.data(), dataLen);
    *ioRespLen = dataLen;
    uint32_t sw = (uint32_t)o.answer[dataLen] << 8 | o.answer[dataLen + 1];
    return sw == 0x9000 ? 0 : 0xE0610000u | sw;
}

KvResult ModelOps(uint32_t, TransportOps *ops)
{
    ops->Transmit = ModelTransmit;
    return 0;
}

// Ties the model to the slot structures that the secure channel works on. local.handle points at
// the token member, so a Slot must not be copied or moved. The ops provider is set outside the
// object and cleared by the destructor, so two Slots must not be alive at the same time.
struct Slot {
    InProcessToken token;
    DeviceSlotLocal local = {};
    DeviceSlotRecord record = {};
    Bytes command = {0x80, 0xEE, 0x00, 0x00, 0x20};
    Bytes answer = Bytes(4096);

    Slot()
    {
        DevSlotSetOpsProvider(ModelOps);
        record.transportType = KV_TRANSPORT_HID;
        local.handle = &token;
        // Keeps the five header bytes and appends 32 bytes of 0x33, as many as the last header
        // byte, 0x20, announces; the command is 37 bytes long.
        command.resize(5 + 0x20, 0x33);
    }
    ~Slot() { DevSlotSetOpsProvider(nullptr); }
    KvResult Send(uint32_t mode)
    {
        uint32_t len = (uint32_t)answer.size();
        return DevSlotSecureTransmit(&local, &record, mode, command.data(), (uint32_t)command.size(),
                                     answer.data(), &len);
    }
};

// Measures one agreement per iteration together with the command that triggers it, as Send does
// both.
void Agreement(benchmark::State &state, uint32_t mode)
{
    Slot slot;
    for (auto _ : state) {
        // Drops the session of the previous iteration. Otherwise only the first Send would agree
        // on keys and the rest would measure a wrapped command.
        slot.local.session.flags = 0;
        if (slot.Send(mode) != 0) {
            state.SkipWithError("agreement failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void OpensslRsa1024KeyGen(benchmark::State &state)
{
    for (auto _ : state) {
        EVP_PKEY *key = EVP_RSA_gen(1024);
        benchmark::DoNotOptimize(key);
        EVP_PKEY_free(key);
    }
    state.SetItemsProcessed(state.iterations());
}

void OpensslSm2SignVerify(benchmark::State &state)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    // A DER-encoded SM2 signature takes at most 72 bytes, two integers of up to 33 bytes with
    // their headers, so 80 is enough.
    uint8_t digest[32] = {0x5C}, sig[80];
    for (auto _ : state) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        // Capacity going into EVP_PKEY_sign, then the real signature length, which the verify call
        // needs.
        size_t len = sizeof(sig);
        bool ok = EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, sig, &len, digest, sizeof(digest)) > 0 &&
                  EVP_PKEY_verify_init(ctx) > 0 &&
                  EVP_PKEY_verify(ctx, sig, len, digest, sizeof(digest)) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("OpenSSL SM2 failed");
            break;
        }
    }
    EVP_PKEY_free(key);
    state.SetItemsProcessed(state.iterations());
}

void WrappedCommand(benchmark::State &state)
{
    Slot slot;
    // The first Send makes the agreement outside the timed loop, so the loop measures wrapping
    // alone. After an error here the loop body does not run.
    if (slot.Send(kTransmitSecureSm2) != 0)
        state.SkipWithError("agreement failed");
    for (auto _ : state) {
        if (slot.Send(kTransmitSecureSm2) != 0) {
            state.SkipWithError("wrapped command failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void PlainCommand(benchmark::State &state)
{
    Slot slot;
    // Sends straight through ModelTransmit without the secure channel, so the difference from
    // WrappedCommand is the cost of wrapping on both sides.
    ApduSenderContext ctx = {ModelTransmit, 0, &slot.token, 0};
    for (auto _ : state) {
        uint32_t len = (uint32_t)slot.answer.size();
        if (DevApduSend(&ctx, slot.command.data(), (uint32_t)slot.command.size(), slot.answer.data(), &len) !=
            0) {
            state.SkipWithError("plain command failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Name() replaces the name the macro builds from its arguments. The last argument is the transmit
// mode handed to Agreement.
BENCHMARK_CAPTURE(Agreement, secure_agree_rsa_two / ours, 2u)->Name("secure_agree_rsa_two/ours");
BENCHMARK(OpensslRsa1024KeyGen)->Name("secure_agree_rsa_two/openssl");
BENCHMARK_CAPTURE(Agreement, secure_agree_rsa_one / ours, 3u)->Name("secure_agree_rsa_one/ours");
// Registered a second time under another name, so that each RSA mode has its own OpenSSL line
// right after it.
BENCHMARK(OpensslRsa1024KeyGen)->Name("secure_agree_rsa_one/openssl");
BENCHMARK_CAPTURE(Agreement, secure_agree_sm2 / ours, 4u)->Name("secure_agree_sm2/ours");
BENCHMARK(OpensslSm2SignVerify)->Name("secure_agree_sm2/openssl");
BENCHMARK(WrappedCommand)->Name("secure_wrapped_command/ours");
BENCHMARK(PlainCommand)->Name("secure_wrapped_command/plain");
