// The rows of PKCS#11 keys and of the token: C_GenerateKeyPair,
// C_GenerateKey, C_UnwrapKey, C_InitPIN, C_SetPIN, C_InitToken and
// C_SetTokenInfo.
#include "explorer_steps.h"

#include <string.h>

namespace explorer {

namespace {

const Bytes kExponent = {0x01, 0x00, 0x01};

Change GenerateSm2Pair(const std::string &container, int half)
{
    return [container, half](Api &api, int) {
        CK_MECHANISM mechanism = {kCkmSm2KeyPairGen, nullptr, 0};
        Template pub, pri;
        pub.Number(CKA_KEY_TYPE, kCkkSm2)
            .Flag(CKA_TOKEN, true)
            .Flag(half == 1 ? CKA_VERIFY : CKA_ENCRYPT, true);
        pri.Number(CKA_KEY_TYPE, kCkkSm2).Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, true);
        pri.Flag(half == 1 ? CKA_SIGN : CKA_DECRYPT, true);
        for (Template *t : {&pub, &pri})
            t->Text(CKA_LABEL, container).Text(CKA_ID, HalfId(container, half));
        CK_OBJECT_HANDLE hPub = 0, hPri = 0;
        return P11Answer(api.p11->C_GenerateKeyPair(api.session, &mechanism, pub.Entries(), pub.Count(),
                                                    pri.Entries(), pri.Count(), &hPub, &hPri));
    };
}

Change GenerateRsaPair(const std::string &container, int half, CK_ULONG bits)
{
    return [container, half, bits](Api &api, int) {
        CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Template pub, pri;
        pub.Flag(CKA_TOKEN, true).Number(CKA_MODULUS_BITS, bits).Value(CKA_PUBLIC_EXPONENT, kExponent);
        pub.Flag(CKA_VERIFY, true).Flag(CKA_ENCRYPT, true);
        pri.Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, true).Flag(CKA_SIGN, true).Flag(CKA_DECRYPT, true);
        pri.Flag(CKA_UNWRAP, true);
        for (Template *t : {&pub, &pri})
            t->Text(CKA_LABEL, container).Text(CKA_ID, HalfId(container, half));
        CK_OBJECT_HANDLE hPub = 0, hPri = 0;
        return P11Answer(api.p11->C_GenerateKeyPair(api.session, &mechanism, pub.Entries(), pub.Count(),
                                                    pri.Entries(), pri.Count(), &hPub, &hPri));
    };
}

Work PairMade(Change generate)
{
    return [generate](Api &api, int type) {
        return Then(LoggedIn(api),
                    [&] { return Expect(CK_RV(generate(api, type).code), "C_GenerateKeyPair"); });
    };
}

CK_RV SoLogIn(Api &api)
{
    return api.p11->C_Login(api.session, CKU_SO,
                            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kSoPin)), strlen(kSoPin));
}

CK_UTF8CHAR_PTR Utf8(const char *text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text)); }

// The new pair of a container half: its public and its private key.
std::vector<std::vector<std::string>> BothKeys(const std::string &container, int half)
{
    const std::string id = "id='" + HalfId(container, half) + "'";
    return {{"class=0x2 ", id}, {"class=0x3 ", id}};
}

// A label field of 32 characters, padded with blanks.
std::string Label32(const std::string &text) { return text + std::string(32 - text.size(), ' '); }

} // namespace

void AddP11KeyRows(std::vector<Row> *rows)
{
    const Group keys = Group::kP11Keys, pins = Group::kP11Pins;
    const std::vector<PinCandidate> oldOrNew = {{"old", kUserPin}, {"new", kNewUserPin}};

    Row sm2Pair = Made("C_GenerateKeyPair SM2 into a new container", keys, {"C_GenerateKeyPair"}, kBothTypes,
                       Nothing(), LogIn(), GenerateSm2Pair("G1", 1));
    sm2Pair.drawn = true;
    sm2Pair.made = BothKeys("G1", 1);
    rows->push_back(sm2Pair);
    // A type-1 card draws its RSA pairs afresh, as it does SM2 pairs.
    Row rsaPair = Made("C_GenerateKeyPair RSA 1024 into a new container", keys, {"C_GenerateKeyPair"},
                       kBothTypes, Nothing(), LogIn(), GenerateRsaPair("G2", 1, 1024));
    rsaPair.drawn = true;
    rsaPair.made = BothKeys("G2", 1);
    rows->push_back(rsaPair);
    Row otherHalf = Made("C_GenerateKeyPair into the other half of a container", keys, {"C_GenerateKeyPair"},
                         kBothTypes, PairMade(GenerateSm2Pair("G3", 1)), LogIn(), GenerateSm2Pair("G3", 2));
    otherHalf.drawn = true;
    otherHalf.made = BothKeys("G3", 2);
    rows->push_back(otherHalf);
    // A generation into a half that holds a pair is refused: it replaces no key.
    rows->push_back(
        Refused(Made("C_GenerateKeyPair over the pair of a container half", keys, {"C_GenerateKeyPair"},
                     kBothTypes, PairMade(GenerateSm2Pair("G4", 1)), LogIn(), GenerateSm2Pair("G4", 1)),
                P11Answer(CKR_FUNCTION_FAILED)));
    Row secret = Made("C_GenerateKey token secret key", keys, {"C_GenerateKey"}, kBothTypes, Nothing(),
                      LogIn(), [](Api &api, int) {
                          CK_MECHANISM mechanism = {CKM_AES_KEY_GEN, nullptr, 0};
                          Template t;
                          t.Flag(CKA_TOKEN, true).Number(CKA_VALUE_LEN, 16).Text(CKA_LABEL, "GK");
                          CK_OBJECT_HANDLE h = 0;
                          return P11Answer(
                              api.p11->C_GenerateKey(api.session, &mechanism, t.Entries(), t.Count(), &h));
                      });
    secret.drawn = true;
    rows->push_back(secret);
    // The envelope is wrapped to the signature key of container U1 (the
    // pool's RSA 2048 pair, as the card generates it).
    Row unwrap = Made(
        "C_UnwrapKey private key into a container", keys, {"C_UnwrapKey"}, kBothTypes,
        PairMade(GenerateRsaPair("U1", 1, 2048)), HoldingHalf(CKO_PRIVATE_KEY, "U1"), [](Api &api, int type) {
            CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
            Template t;
            t.Number(CKA_CLASS, CKO_PRIVATE_KEY).Number(CKA_KEY_TYPE, CKK_RSA).Flag(CKA_TOKEN, true);
            t.Flag(CKA_PRIVATE, true).Flag(CKA_DECRYPT, true).Text(CKA_LABEL, "U1");
            const Bytes &envelope = type == 1 ? M().type1Envelope : M().type2Envelope;
            CK_OBJECT_HANDLE h = 0;
            return P11Answer(api.p11->C_UnwrapKey(api.session, &mechanism, api.held.object,
                                                  const_cast<uint8_t *>(envelope.data()), envelope.size(),
                                                  t.Entries(), t.Count(), &h));
        });
    unwrap.made = BothKeys("U1", 2);
    rows->push_back(unwrap);

    Row initPin = Made(
        "C_InitPIN", pins, {"C_InitPIN"}, kBothTypes, Nothing(),
        [](Api &api, int) {
            return Then(api.P11(), [&] { return Expect(SoLogIn(api), "C_Login of the SO"); });
        },
        [](Api &api, int) {
            return P11Answer(api.p11->C_InitPIN(api.session, Utf8(kNewUserPin), strlen(kNewUserPin)));
        });
    initPin.pins = oldOrNew;
    rows->push_back(initPin);
    Row setPin = Made("C_SetPIN", pins, {"C_SetPIN"}, kBothTypes, Nothing(), LogIn(), [](Api &api, int) {
        return P11Answer(api.p11->C_SetPIN(api.session, Utf8(kUserPin), strlen(kUserPin), Utf8(kNewUserPin),
                                           strlen(kNewUserPin)));
    });
    setPin.pins = oldOrNew;
    rows->push_back(setPin);
    // The token is initialised without a session open on it (through the
    // Slot API's SlotInitToken).
    Row initToken = Made(
        "C_InitToken", pins, {"C_InitToken", "SlotInitToken"}, kBothTypes, Nothing(),
        [](Api &api, int) {
            return Then(api.P11(),
                        [&] { return Expect(api.p11->C_CloseAllSessions(api.slot), "C_CloseAllSessions"); });
        },
        [](Api &api, int) {
            const std::string label = Label32("Explorer token");
            return P11Answer(
                api.p11->C_InitToken(api.slot, Utf8(kSoPin), strlen(kSoPin), Utf8(label.c_str())));
        });
    // Type 2 deletes and makes its application again; type 1 reads its
    // token record first, whose lost answer is no empty token. A type-2
    // initialisation cut after its first write is ended by the next
    // program's start, whose label write the card may refuse: what that
    // program stores then stays. A program that knew the token before goes
    // on in the new application, at every stage the cut left.
    initToken.refusedNext[kType2 - 1] = "8002";
    rows->push_back(Default(initToken, kLost, kKill | kRefusedNext | kStale));
    // From a token that holds objects and files of both areas, which go.
    Row initFull = initToken;
    initFull.name = "C_InitToken of a token that holds objects";
    initFull.setup = [](Api &api, int) {
        return Then(LoggedIn(api), [&] {
            return Then(SkfLoggedIn(api), [&]() -> std::string {
                for (bool isPrivate : {false, true})
                    if (CreateData(api, isPrivate ? "I2" : "I1", Bytes(300, 'o'), isPrivate) != CKR_OK)
                        return "C_CreateObject failed";
                const std::string key = Expect(ImportSm2(api, "I3", 1, M().sm2), "C_CreateObject of the key");
                if (!key.empty())
                    return key;
                char name[] = "I4";
                Bytes content(300, 'o');
                return ExpectSkf(api.F().CreateFile(api.app, name, 300, 0x10, 0x10), "SKF_CreateFile") +
                       ExpectSkf(api.F().WriteFile(api.app, name, 0, content.data(), 300), "SKF_WriteFile");
            });
        });
    };
    initFull.defaultPasses[0] = initFull.defaultPasses[1] = 0;
    rows->push_back(initFull);
    rows->push_back(Made(
        "C_SetTokenInfo label", pins, {"C_SetTokenInfo"}, kBothTypes, Nothing(), LogIn(), [](Api &api, int) {
            // Exported beside the function list, not in it.
            using SetTokenInfo = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_VOID_PTR, CK_ULONG);
            auto set = reinterpret_cast<SetTokenInfo>(api.Symbol("C_SetTokenInfo"));
            std::string label = "Explorer label";
            return P11Answer(set ? set(api.slot, 1, &label[0], label.size()) : CKR_FUNCTION_NOT_SUPPORTED);
        }));
}

} // namespace explorer
