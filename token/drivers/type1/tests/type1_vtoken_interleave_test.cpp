// The card keeps one cipher operation, one hash, one SM2 decryption stream
// and one key agreement. Two handles of each kind, started in turn and then
// continued alternately, in one process and in two (a forked child runs the
// second handle's steps): every result equals the reference, or the step is
// refused as the card refuses an operation it has not started, and a new
// start on that handle then works. No wrong result comes back with success.
#include "type1_ossl_keys.h"
#include "type1_vtoken_card_fixture.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vt::Bytes;

// The exact result a step must give when the other handle's start has taken its place on the card.
// Run compares it with EXPECT_EQ, so a refusal with another code fails the test as a wrong result
// would.
constexpr KvResult kNotStarted = 0xE0616985u;
// Stands in the container argument for keys imported outside a container; an agreed key is used
// with its container's id instead.
constexpr uint32_t kNoCnt = 0xFFFF;
constexpr uint32_t kEcb = 0, kCbc = 1, kMac = 4;

// What a step gave and what the reference says it should have given.
struct Outcome {
    KvResult rc = 0;
    // Both stay empty for a step that yields no data, so a start compares empty with empty. After
    // a refusal want is not looked at.
    Bytes got, want;
};

struct Step {
    char who; // 'A' this process, 'B' the other handle (the child in two processes)
    const char *what;
    // Runs after Steps() has returned, and for a B step perhaps in the child, so it must own what
    // it captures.
    std::function<Outcome()> run;
    // The result expected of the step; the one it really gave is in Outcome.
    KvResult rc;
};

Bytes Ossl(const char *cipher, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    return t1ossl::OsslEncrypt(cipher, key, iv, false, in);
}

Bytes Sha256(const Bytes &in)
{
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// SM2 encryption by OpenSSL, in the order C1 || C2 || C3 of a new card.
Bytes Sm2Encrypt(const BlkAsymKeyTag &pub, const Bytes &plain)
{
    // The raw form has C1 as 64 bytes (x and y, no leading format byte), C3 as 32, then C2. A
    // 1000-byte message gives 1096 bytes: C2 moves from offset 96 to 64, and C3 from 64 to 1064.
    Bytes xy(pub.body.sm2.x, pub.body.sm2.x + 32);
    xy.insert(xy.end(), pub.body.sm2.y, pub.body.sm2.y + 32);
    Bytes raw = t1ossl::Sm2EncryptRaw(xy, plain); // C1 || C3 || C2
    Bytes out(raw.begin(), raw.begin() + 64);
    out.insert(out.end(), raw.begin() + 96, raw.end());
    out.insert(out.end(), raw.begin() + 64, raw.begin() + 96);
    return out;
}

class Type1InterleaveTest : public t1svc::Type1TableTest {
protected:
    // The order matters: the slot must be open before the PIN is prepared, and the prepared form
    // is what FatAuthSend presents. formLen goes in as the room in form and is then the length to
    // send. The PIN is presented here, in the parent, before any step runs or any child is forked.
    void SetUpTest() override
    {
        SetPins(t1svc::ProcessSerial("26", 1));
        UseFilter(0x76000000u);
        ASSERT_NO_FATAL_FAILURE(OpenSlot());
        uint8_t lead[16], dev[112];
        ASSERT_EQ(0u, table_.DrvOpen(slot_, lead, dev));
        uint8_t form[64];
        uint32_t formLen = sizeof(form), type = 1;
        ASSERT_EQ(0u, table_.DrvPreparePin(slot_, &type, "12345678", 8, form, &formLen));
        ASSERT_EQ(0u, FatAuthSend(slot_, 1, form, formLen));
    }

    // A failed import is reported but does not stop the test: the handle returned is then whatever
    // the call left, 0 if it left it alone.
    uint32_t ImportSm4(const Bytes &key)
    {
        BlkSKeyParamTag param = {};
        param.u4Kind = 1;
        param.u4Alg = KV_SYMM_SM4;
        uint32_t h = 0;
        EXPECT_EQ(0u, table_.DrvSKeyImport(slot_, 0, kNoCnt, &param, key.data(), (uint32_t)key.size(), &h));
        return h;
    }
    // Starts an encryption, the direction the OpenSSL references are made for. The iv is copied
    // into a fixed array with no length check, so it must fit; ECB passes an empty one and a
    // length of 0.
    KvResult Init(uint32_t h, uint32_t cnt, uint32_t mode, const Bytes &iv)
    {
        BlkSKeyOpParamTag p = {};
        p.u4Alg = KV_SYMM_SM4;
        p.u4Direction = 1;
        p.u4Mode = mode;
        p.u4IvLen = (uint32_t)iv.size();
        std::copy(iv.begin(), iv.end(), p.au1Iv);
        return table_.DrvSKeyOperationInit(slot_, 0, cnt, h, &p);
    }
    // The room offered is the input's size, enough for whole blocks without padding. The length
    // that comes back cuts got, so a MAC, which expects nothing here, fails if the call reports
    // any bytes.
    Outcome Update(uint32_t h, uint32_t cnt, const Bytes &in, const Bytes &want)
    {
        Outcome o;
        o.got.resize(in.size());
        uint32_t len = (uint32_t)o.got.size();
        o.rc = table_.DrvSKeyOperationUpdate(slot_, 0, cnt, h, in.data(), (uint32_t)in.size(), o.got.data(),
                                             &len);
        o.got.resize(o.rc == 0 ? len : 0);
        o.want = want;
        return o;
    }
    // Offers room for one 16-byte block: a MAC comes back here, while for ECB and CBC the length
    // returned must be 0.
    Outcome Final(uint32_t h, uint32_t cnt, const Bytes &want)
    {
        Outcome o;
        o.got.resize(16);
        uint32_t len = 16;
        o.rc = table_.DrvSKeyOperationFinal(slot_, 0, cnt, h, o.got.data(), &len);
        o.got.resize(o.rc == 0 ? len : 0);
        o.want = want;
        return o;
    }
    // Asks for the size with a null output first, then decrypts into a buffer of that size. A
    // refusal may come from either call; both ways got ends empty. A mode of 0 means more parts
    // follow, 1 marks the last.
    Outcome Dec(uint32_t cnt, uint32_t mode, const Bytes &part, const Bytes &want)
    {
        Outcome o;
        uint32_t need = 0;
        o.rc = table_.DrvCntDec(slot_, 0, cnt, 1, mode, part.data(), (uint32_t)part.size(), nullptr, &need);
        if (o.rc != 0)
            return o;
        o.got.resize(need);
        o.rc =
            table_.DrvCntDec(slot_, 0, cnt, 1, mode, part.data(), (uint32_t)part.size(), o.got.data(), &need);
        o.got.resize(o.rc == 0 ? need : 0);
        o.want = want;
        return o;
    }
    // A container whose exchange key is an SM2 key made by OpenSSL; pub gets
    // its public half.
    uint32_t Sm2Container(const char *name, BlkAsymKeyTag *pub)
    {
        uint32_t cnt = 0;
        EXPECT_EQ(0u, table_.DrvCntCreate(slot_, 0, name, &cnt));
        // A new random key at each call, so containers X and Y never share one and a mix-up of
        // their streams shows in the plaintext.
        t1ossl::Pkey key = t1ossl::Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        BlkAsymKeyTag record = t1ossl::Sm2Record(key.get());
        EXPECT_EQ(0u, table_.DrvCntWriteAsymKey(slot_, 0, cnt, 1, &record, 0));
        EXPECT_EQ(0u, table_.DrvCntWriteAsymKey(slot_, 0, cnt, 1, &record, 1));
        *pub = record;
        // The caller needs the public half alone, for encryption and as the peer's key, so the
        // private value is cleared from its copy. The local record is wiped with OPENSSL_cleanse,
        // which the compiler may not drop as it may a memset before return.
        memset(pub->body.sm2.d, 0, sizeof(pub->body.sm2.d));
        OPENSSL_cleanse(&record, sizeof(record));
        return cnt;
    }

    // The steps in order; in two processes the B steps run in a child that
    // gets each step's index through a pipe and sends its outcome back.
    void Run(const std::vector<Step> &steps, bool twoProcesses)
    {
        int toChild[2], toParent[2];
        pid_t child = -1;
        if (twoProcesses) {
            ASSERT_EQ(0, pipe(toChild));
            ASSERT_EQ(0, pipe(toParent));
            // The child inherits the steps with their captured handles, so a step's index is all
            // it needs to be sent.
            child = fork();
            ASSERT_NE(-1, child);
            if (child == 0) {
                // Without closing its own copy of the write end, the child would never read end of
                // file if the parent went away, and would wait for ever.
                close(toChild[1]);
                close(toParent[0]);
                uint32_t index = 0;
                while (read(toChild[0], &index, 4) == 4 && index < steps.size()) {
                    Outcome o = steps[index].run();
                    // Three lengths-and-result words, then got, then want: an agreement ending
                    // well sends 12 + 16 + 16 = 44 bytes. want must travel too, since the
                    // agreement's reference comes from a key generated in the child, which the
                    // parent cannot compute.
                    const uint32_t head[3] = {o.rc, (uint32_t)o.got.size(), (uint32_t)o.want.size()};
                    Bytes msg(reinterpret_cast<const uint8_t *>(head),
                              reinterpret_cast<const uint8_t *>(head) + 12);
                    msg.insert(msg.end(), o.got.begin(), o.got.end());
                    msg.insert(msg.end(), o.want.begin(), o.want.end());
                    if (write(toParent[1], msg.data(), msg.size()) != (ssize_t)msg.size())
                        break;
                }
                // Leaves without running the destructors and exit handlers inherited from the
                // parent, so the fixture and the test framework are not torn down twice.
                _exit(0);
            }
            // With the parent's copy of toParent's write end closed, a child that dies makes
            // readAll fail instead of blocking.
            close(toChild[0]);
            close(toParent[1]);
        }
        // A pipe may hand over fewer bytes than asked, so it reads on until n are in. With n of 0
        // it succeeds without reading, as for an empty got or want.
        auto readAll = [&](void *to, size_t n) {
            uint8_t *p = static_cast<uint8_t *>(to);
            while (n) {
                ssize_t got = read(toParent[0], p, n);
                if (got <= 0)
                    return false;
                p += got;
                n -= (size_t)got;
            }
            return true;
        };
        for (uint32_t i = 0; i < steps.size(); ++i) {
            const Step &s = steps[i];
            SCOPED_TRACE(std::string(1, s.who) + ": " + s.what);
            Outcome o;
            if (twoProcesses && s.who == 'B') {
                // The parent waits for the outcome before the next step, so even with two
                // processes the card sees the steps strictly in list order.
                ASSERT_EQ(4, write(toChild[1], &i, 4));
                uint32_t head[3];
                ASSERT_TRUE(readAll(head, sizeof(head))) << "the child's outcome";
                o.rc = head[0];
                o.got.resize(head[1]);
                o.want.resize(head[2]);
                ASSERT_TRUE(readAll(o.got.data(), o.got.size()));
                ASSERT_TRUE(readAll(o.want.data(), o.want.size()));
            } else {
                o = s.run();
            }
            EXPECT_EQ(s.rc, o.rc);
            if (o.rc == 0)
                EXPECT_EQ(vt::ToHex(o.want), vt::ToHex(o.got));
            else
                EXPECT_TRUE(o.got.empty()) << "nothing comes back with a refusal";
        }
        if (twoProcesses) {
            // Not below steps.size(), so the child's loop ends and it exits with 0, which the wait
            // below checks.
            const uint32_t end = 0xFFFFFFFFu;
            EXPECT_EQ(4, write(toChild[1], &end, 4));
            close(toChild[1]);
            close(toParent[0]);
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }

    // The steps of every kind, for one run.
    std::vector<Step> Steps()
    {
        std::vector<Step> s;
        // Different keys over the same data give different results, so an operation run under the
        // other handle's key cannot match its reference.
        const Bytes kA(16, 0x11), kB(16, 0x22), block(16, 0x5A), iv(16, 0x0F);
        const uint32_t hA = ImportSm4(kA), hB = ImportSm4(kB);
        Bytes two(32);
        for (size_t i = 0; i < two.size(); ++i)
            two[i] = (uint8_t)(i * 3 + 1);
        struct Mode {
            const char *name;
            uint32_t mode;
            Bytes iv, in;
            const char *cipher;
        } modes[] = {
            {"ECB", kEcb, {}, block, "SM4-ECB"},
            {"CBC", kCbc, iv, two, "SM4-CBC"},
            {"MAC", kMac, iv, two, "SM4-CBC"},
        };
        // One pattern for each mode: B's start displaces A's, so A's data is refused while B runs
        // to its end; then A starts anew and completes. The refused data in between must not
        // disturb B.
        for (const Mode &m : modes) {
            const bool mac = m.mode == kMac;
            // The MAC reference is the last block of the CBC encryption: of 32 bytes, bytes 16 to
            // 31.
            auto result = [&m, mac](const Bytes &key) {
                Bytes c = Ossl(m.cipher, key, m.iv, m.in);
                return mac ? Bytes(c.end() - 16, c.end()) : c;
            };
            const Bytes wantA = result(kA), wantB = result(kB);
            // ECB and CBC give all their output with the data and nothing at the end; a MAC gives
            // nothing with the data and its 16 bytes at the end.
            const Bytes updA = mac ? Bytes() : wantA, updB = mac ? Bytes() : wantB;
            const Bytes finA = mac ? wantA : Bytes(), finB = mac ? wantB : Bytes();
            const Mode mm = m;
            s.push_back({'A', "start on key A",
                         [=] {
                             return Outcome{Init(hA, kNoCnt, mm.mode, mm.iv), {}, {}};
                         },
                         0});
            s.push_back({'B', "start on key B",
                         [=] {
                             return Outcome{Init(hB, kNoCnt, mm.mode, mm.iv), {}, {}};
                         },
                         0});
            s.push_back({'A', "data on key A", [=] { return Update(hA, kNoCnt, mm.in, updA); }, kNotStarted});
            s.push_back({'B', "data on key B", [=] { return Update(hB, kNoCnt, mm.in, updB); }, 0});
            s.push_back({'B', "end on key B", [=] { return Final(hB, kNoCnt, finB); }, 0});
            s.push_back({'A', "new start on key A",
                         [=] {
                             return Outcome{Init(hA, kNoCnt, mm.mode, mm.iv), {}, {}};
                         },
                         0});
            s.push_back({'A', "data on key A", [=] { return Update(hA, kNoCnt, mm.in, updA); }, 0});
            s.push_back({'A', "end on key A", [=] { return Final(hA, kNoCnt, finA); }, 0});
        }

        // Two hashes of one id, told apart by the caller's tag.
        const uint32_t wordA = 3 | 1u << 16, wordB = 3 | 2u << 16;
        // 64 bytes fill one SHA-256 block; the 3 bytes of rest go in with the final call, so each
        // digest covers 67 bytes.
        const Bytes dataA(64, 'a'), dataB(64, 'b'), rest = {'x', 'y', 'z'};
        Bytes allA = dataA, allB = dataB;
        allA.insert(allA.end(), rest.begin(), rest.end());
        allB.insert(allB.end(), rest.begin(), rest.end());
        const Bytes hashA = Sha256(allA), hashB = Sha256(allB);
        // The words are 0x00010003 and 0x00020003: the same id in the low half, the tag in the
        // high half.
        auto hashInit = [this](uint32_t word) {
            return Outcome{table_.DrvHashInit(slot_, word, nullptr, 0), {}, {}};
        };
        // The chaining value written to chain is not compared; this step checks the result code
        // alone, and the digest at the end shows whether the data was taken in.
        auto hashData = [this](uint32_t word, const Bytes &d) {
            uint8_t chain[512];
            uint32_t n = sizeof(chain);
            return Outcome{
                table_.DrvHashUpdate(slot_, word, d.data(), (uint32_t)d.size(), chain, &n), {}, {}};
        };
        auto hashEnd = [this, rest](uint32_t word, const Bytes &want) {
            Outcome o;
            o.got.resize(64);
            uint32_t n = 64;
            o.rc = table_.DrvHashFinal(slot_, word, rest.data(), (uint32_t)rest.size(), o.got.data(), &n);
            o.got.resize(o.rc == 0 ? n : 0);
            o.want = want;
            return o;
        };
        s.push_back({'A', "hash A starts", [=] { return hashInit(wordA); }, 0});
        s.push_back({'B', "hash B starts", [=] { return hashInit(wordB); }, 0});
        s.push_back({'A', "hash A data", [=] { return hashData(wordA, dataA); }, kNotStarted});
        // The end is refused as well: after the refused data, a digest over rest alone would be a
        // wrong result with success.
        s.push_back({'A', "hash A digest", [=] { return hashEnd(wordA, hashA); }, kNotStarted});
        s.push_back({'B', "hash B data", [=] { return hashData(wordB, dataB); }, 0});
        s.push_back({'B', "hash B digest", [=] { return hashEnd(wordB, hashB); }, 0});
        s.push_back({'A', "hash A starts again", [=] { return hashInit(wordA); }, 0});
        s.push_back({'A', "hash A data", [=] { return hashData(wordA, dataA); }, 0});
        s.push_back({'A', "hash A digest", [=] { return hashEnd(wordA, hashA); }, 0});

        // The SM2 streams of two containers, parts of 384, 512 and 200 bytes.
        BlkAsymKeyTag pubX = {}, pubY = {};
        const uint32_t x = Sm2Container("x", &pubX), y = Sm2Container("y", &pubY);
        Bytes msgX(1000), msgY(1000);
        for (size_t i = 0; i < 1000; ++i) {
            msgX[i] = (uint8_t)(i * 7 + 1);
            msgY[i] = (uint8_t)(i * 11 + 2);
        }
        // Each ciphertext is 64 + 1000 + 32 = 1096 bytes, which the parts 384 + 512 + 200 cover
        // exactly.
        const Bytes ctX = Sm2Encrypt(pubX, msgX), ctY = Sm2Encrypt(pubY, msgY);
        auto piece = [](const Bytes &b, size_t from, size_t len) {
            return Bytes(b.begin() + (long)from, b.begin() + (long)(from + len));
        };
        // Of 384 bytes, 64 are C1, leaving 320 of C2; 288 come back, as the last 32 are held in
        // case they are C3. The middle part then gives 512, and the last gives the 32 held plus
        // its own 168 bytes of C2, 200 in all.
        s.push_back({'A', "stream X first part",
                     [=] { return Dec(x, 0, piece(ctX, 0, 384), piece(msgX, 0, 288)); }, 0});
        s.push_back({'B', "stream Y first part",
                     [=] { return Dec(y, 0, piece(ctY, 0, 384), piece(msgY, 0, 288)); }, 0});
        s.push_back({'A', "stream X middle part",
                     [=] { return Dec(x, 0, piece(ctX, 384, 512), piece(msgX, 288, 512)); }, kNotStarted});
        s.push_back({'B', "stream Y middle part",
                     [=] { return Dec(y, 0, piece(ctY, 384, 512), piece(msgY, 288, 512)); }, 0});
        s.push_back({'B', "stream Y last part",
                     [=] { return Dec(y, 1, piece(ctY, 896, 200), piece(msgY, 800, 200)); }, 0});
        // The new start is the first part sent again, as a stream has no separate start call; its
        // plaintext comes back from offset 0 once more.
        s.push_back({'A', "stream X first part again",
                     [=] { return Dec(x, 0, piece(ctX, 0, 384), piece(msgX, 0, 288)); }, 0});
        s.push_back({'A', "stream X middle part",
                     [=] { return Dec(x, 0, piece(ctX, 384, 512), piece(msgX, 288, 512)); }, 0});
        s.push_back({'A', "stream X last part",
                     [=] { return Dec(x, 1, piece(ctX, 896, 200), piece(msgX, 800, 200)); }, 0});

        // Two key agreements of container X; the peer is this system's own
        // agreement, and the agreed key encrypts as OpenSSL's SM4 does.
        auto agreeStart = [this, x](uint32_t *word, BlkAsymKeyTag *cardTmp) {
            // Yields the card's temporary public key and the word that names this agreement;
            // agreeEnd needs both from the same start.
            return table_.DrvSm2KeyAgreeGenData(slot_, 0, x, 1, KV_SYMM_SM4, 0,
                                                reinterpret_cast<const uint8_t *>("card"), 4, cardTmp, word);
        };
        // Plays the peer in software, lets the card derive its key, and compares the two by use:
        // one block encrypted under the card's key handle must equal OpenSSL's SM4 under the
        // host's key. Both sides must use the same ids, "card" and "host", since SM2 mixes them
        // into the key.
        auto agreeEnd = [this, x, pubX, block](uint32_t word, const BlkAsymKeyTag &cardTmp) {
            BlkAsymKeyTag host = {}, hostTmp = {};
            host.algorithm = KV_ASYM_ALG_SM2;
            host.byteLen = 32;
            Outcome o;
            Bytes key(16);
            if ((o.rc = KvSm2GenKey(host.body.sm2.d, host.body.sm2.x, host.body.sm2.y)) != 0 ||
                (o.rc = KvSm2AgtResponderGenSKey("card", &pubX, &cardTmp, "host", &host, 16, &hostTmp,
                                                 key.data())) != 0)
                return o;
            BlkAsymKeyTag hostPub = host;
            memset(hostPub.body.sm2.d, 0, 32);
            uint32_t h = 0;
            o.rc = table_.DrvSm2KeyAgreeGenKey(slot_, 0, x, word, reinterpret_cast<const uint8_t *>("host"),
                                               4, &hostPub, &hostTmp, &h);
            if (o.rc != 0)
                return o;
            // The agreed key belongs to container x, so x is passed here and not kNoCnt. If the
            // start fails, its code is the outcome; the key is destroyed either way.
            if ((o.rc = Init(h, x, kEcb, {})) == 0) {
                o = Update(h, x, block, Ossl("SM4-ECB", key, {}, block));
                Final(h, x, {});
            }
            table_.DrvSKeyDestroy(slot_, 0, x, h);
            return o;
        };
        // Shared, so that an end step sees what its start step wrote although each lambda is a
        // copy. After a fork each process has its own vectors; this works because entry 0 is used
        // by A's steps alone and entry 1 by B's.
        auto words = std::make_shared<std::vector<uint32_t>>(2, 0);
        auto tmps = std::make_shared<std::vector<BlkAsymKeyTag>>(2);
        auto startOf = [=](int k) { return Outcome{agreeStart(&(*words)[k], &(*tmps)[k]), {}, {}}; };
        auto endOf = [=](int k) { return agreeEnd((*words)[k], (*tmps)[k]); };
        s.push_back({'A', "agreement A starts", [=] { return startOf(0); }, 0});
        s.push_back({'B', "agreement B starts", [=] { return startOf(1); }, 0});
        s.push_back({'A', "agreement A ends", [=] { return endOf(0); }, kNotStarted});
        s.push_back({'B', "agreement B ends", [=] { return endOf(1); }, 0});
        // Overwrites entry 0, so the end that follows uses the new word and temporary key, not
        // those of the displaced agreement.
        s.push_back({'A', "agreement A starts again", [=] { return startOf(0); }, 0});
        s.push_back({'A', "agreement A ends", [=] { return endOf(0); }, 0});
        return s;
    }
};

TEST_F(Type1InterleaveTest, OneProcess) { Run(Steps(), false); }

// Steps() is evaluated before Run forks, so keys and containers are made once, by the parent, and
// the child uses the same handles.
TEST_F(Type1InterleaveTest, TwoProcesses) { Run(Steps(), true); }

} // namespace
