// The rows of PKCS#11 objects: C_CreateObject, C_SetAttributeValue,
// C_CopyObject and C_DestroyObject of data objects, secret keys and the keys
// and certificates of containers.
#include "explorer_steps.h"

namespace explorer {

namespace {

constexpr size_t kValueSize = 300;
// The container every container row's setup makes: an SM2 key pair in its
// signature half and a certificate of it.
const std::string kContainer = "C1";
const std::string kTwoFile = "T1";

Work DataObject(const std::string &label, bool isPrivate)
{
    return [label, isPrivate](Api &api, int) {
        return Then(LoggedIn(api), [&] {
            return Expect(CreateData(api, label, Filled(kValueSize, 'o'), isPrivate), "C_CreateObject");
        });
    };
}

Work SecretKey(const std::string &label)
{
    return [label](Api &api, int) {
        return Then(LoggedIn(api), [&] { return Expect(CreateSecretKey(api, label), "C_CreateObject"); });
    };
}

// The container with its key pair, and with its certificate when asked.
Work Container(bool withCertificate)
{
    return [withCertificate](Api &api, int) {
        return Then(LoggedIn(api), [&] {
            return Then(Expect(ImportSm2(api, kContainer, 1, M().sm2), "C_CreateObject of the key"), [&] {
                return withCertificate ? Expect(CreateCertificate(api, kContainer, 1, M().sm2Cert),
                                                "C_CreateObject of the certificate")
                                       : std::string();
            });
        });
    };
}

// The container with its key pair, the private key with a subject.
Work ContainerWithSubject()
{
    return [](Api &api, int type) {
        return Then(Container(false)(api, type), [&] {
            return Then(HoldById(api, CKO_PRIVATE_KEY, HalfId(kContainer, 1)), [&] {
                Template t;
                t.Value(CKA_SUBJECT, M().sm2Cert.subject);
                return Expect(
                    api.p11->C_SetAttributeValue(api.session, api.held.object, t.Entries(), t.Count()),
                    "C_SetAttributeValue");
            });
        });
    };
}

// The container with only its public key left (a type-1 card keeps a
// public key alone).
Work PublicKeyOnly()
{
    return [](Api &api, int type) {
        return Then(Container(false)(api, type), [&] {
            return Then(HoldById(api, CKO_PRIVATE_KEY, HalfId(kContainer, 1)), [&] {
                return Expect(api.p11->C_DestroyObject(api.session, api.held.object), "C_DestroyObject");
            });
        });
    };
}

// A container with a certificate and nothing else.
Work CertificateOnly()
{
    return [](Api &api, int) {
        return Then(LoggedIn(api), [&] {
            return Expect(CreateCertificate(api, kContainer, 1, M().sm2Cert), "C_CreateObject");
        });
    };
}

Work TwoFileCertificate()
{
    return [](Api &api, int) {
        return Then(LoggedIn(api), [&] {
            return Then(SkfLoggedIn(api), [&] { return MakeTwoFileCertificate(api, kTwoFile, M().sm2Cert); });
        });
    };
}

Change Create(const std::function<CK_RV(Api &)> &make)
{
    return [make](Api &api, int) { return P11Answer(make(api)); };
}

Change Set(const std::function<void(Template &)> &fill)
{
    return [fill](Api &api, int) {
        Template t;
        fill(t);
        return P11Answer(api.p11->C_SetAttributeValue(api.session, api.held.object, t.Entries(), t.Count()));
    };
}

Change CopyLabelled(const std::string &label)
{
    return [label](Api &api, int) {
        Template t;
        t.Text(CKA_LABEL, label);
        CK_OBJECT_HANDLE copy = 0;
        return P11Answer(api.p11->C_CopyObject(api.session, api.held.object, t.Entries(), t.Count(), &copy));
    };
}

// A copy under the source's own label: only another subject asked.
Change CopyUnderItsLabel()
{
    return [](Api &api, int) {
        Template t;
        t.Text(CKA_SUBJECT, "copy-subject");
        CK_OBJECT_HANDLE copy = 0;
        return P11Answer(api.p11->C_CopyObject(api.session, api.held.object, t.Entries(), t.Count(), &copy));
    };
}

// A container made through SKF with an SM2 pair: its keys have no stored
// attributes.
Work SkfKeyContainer()
{
    return [](Api &api, int) {
        return Then(LoggedIn(api), [&] {
            return Then(SkfLoggedIn(api), [&] { return MakeSkfContainer(api, "K1", Generated::kSm2); });
        });
    };
}

Change Destroy()
{
    return [](Api &api, int) { return P11Answer(api.p11->C_DestroyObject(api.session, api.held.object)); };
}

} // namespace

void AddP11ObjectRows(std::vector<Row> *rows)
{
    const Group create = Group::kP11Create, set = Group::kP11Set, copy = Group::kP11Copy,
                destroy = Group::kP11Destroy;
    const std::vector<std::string> createCall = {"C_CreateObject"}, setCall = {"C_SetAttributeValue"},
                                   copyCall = {"C_CopyObject"}, destroyCall = {"C_DestroyObject"};
    const Target kept = Target::kKept, removed = Target::kRemoved;

    // C_CreateObject.
    rows->push_back(
        Made("C_CreateObject public data object", create, createCall, kBothTypes, Nothing(), LogIn(),
             Create([](Api &api) { return CreateData(api, "N1", Filled(kValueSize, 'n'), false); })));
    rows->push_back(
        Made("C_CreateObject private data object", create, createCall, kBothTypes, Nothing(), LogIn(),
             Create([](Api &api) { return CreateData(api, "N2", Filled(kValueSize, 'n'), true); })));
    rows->push_back(Made("C_CreateObject token secret key", create, createCall, kBothTypes, Nothing(),
                         LogIn(), Create([](Api &api) { return CreateSecretKey(api, "N3"); })));
    rows->push_back(Made("C_CreateObject certificate into an existing container", create, createCall,
                         kBothTypes, Container(false), LogIn(), Create([](Api &api) {
                             return CreateCertificate(api, kContainer, 1, M().sm2Cert);
                         })));
    rows->push_back(Made("C_CreateObject certificate into a new container", create, createCall, kBothTypes,
                         Nothing(), LogIn(),
                         Create([](Api &api) { return CreateCertificate(api, "C9", 1, M().sm2Cert); })));
    // A container key made through SKF has no stored public-key attributes:
    // the change stores them (the key's own point, read before).
    rows->push_back(Made(
        "C_CreateObject public key over a container key without stored attributes", create, createCall,
        kBothTypes,
        [](Api &api, int) {
            return Then(LoggedIn(api), [&] {
                return Then(SkfLoggedIn(api), [&] { return MakeSkfContainer(api, "K1", Generated::kSm2); });
            });
        },
        [](Api &api, int) {
            return Then(HoldingHalf(CKO_PUBLIC_KEY, "K1")(api, 0), [&] {
                Bytes x, y;
                if (!api.Get(api.held.object, kCkaSm2X, &x) || !api.Get(api.held.object, kCkaSm2Y, &y))
                    return std::string("the key's point cannot be read");
                api.held.bytes = x;
                api.held.bytes.insert(api.held.bytes.end(), y.begin(), y.end());
                return std::string();
            });
        },
        Create([](Api &api) {
            const Bytes &xy = api.held.bytes;
            return CreateSm2PublicKey(api, "K1", 1, Bytes(xy.begin(), xy.begin() + 32),
                                      Bytes(xy.begin() + 32, xy.end()));
        })));
    rows->push_back(Made("C_CreateObject RSA private key into a new container", create, createCall,
                         kBothTypes, Nothing(), LogIn(),
                         Create([](Api &api) { return ImportRsa(api, "C7", 2, M().rsa); })));
    rows->push_back(Made("C_CreateObject SM2 private key into a new container", create, createCall,
                         kBothTypes, Nothing(), LogIn(),
                         Create([](Api &api) { return ImportSm2(api, "C8", 1, M().sm2Other); })));

    // C_SetAttributeValue.
    rows->push_back(
        Default(Made("C_SetAttributeValue public data object", set, setCall, kBothTypes,
                     DataObject("D1", false), Holding(CKO_DATA, "D1"), Set([](Template &t) {
                         t.Text(CKA_LABEL, "D1 renamed").Value(CKA_VALUE, Filled(kValueSize, 'n'));
                     }),
                     kept),
                kLost, kKill));
    rows->push_back(Made("C_SetAttributeValue private data object", set, setCall, kBothTypes,
                         DataObject("P1", true), Holding(CKO_DATA, "P1"), Set([](Template &t) {
                             t.Text(CKA_LABEL, "P1 renamed").Value(CKA_VALUE, Filled(kValueSize, 'n'));
                         }),
                         kept));
    rows->push_back(Made("C_SetAttributeValue secret key", set, setCall, kBothTypes, SecretKey("S1"),
                         Holding(CKO_SECRET_KEY, "S1"),
                         Set([](Template &t) { t.Text(CKA_LABEL, "S1 renamed"); }), kept));
    rows->push_back(
        Default(Made("C_SetAttributeValue container certificate", set, setCall, kBothTypes, Container(true),
                     HoldingHalf(CKO_CERTIFICATE, kContainer), Set([](Template &t) {
                         t.Value(CKA_ISSUER, M().otherCert.subject).Value(CKA_SERIAL_NUMBER, {0x2A});
                     }),
                     kept),
                kKill | kBeside, 0));
    rows->push_back(Made("C_SetAttributeValue container public key", set, setCall, kBothTypes,
                         Container(false), HoldingHalf(CKO_PUBLIC_KEY, kContainer),
                         Set([](Template &t) { t.Value(CKA_SUBJECT, M().otherCert.subject); }), kept));
    rows->push_back(Default(Made("C_SetAttributeValue container private key", set, setCall, kBothTypes,
                                 Container(false), HoldingHalf(CKO_PRIVATE_KEY, kContainer),
                                 Set([](Template &t) { t.Value(CKA_SUBJECT, M().otherCert.subject); }), kept),
                            0, kKill));
    // A subject of another length: the key's stored attributes change
    // their length (type 2: through the application's journal). A program
    // that read the key before a cut change sets its subject after: its
    // change must stand.
    rows->push_back(Default(Made("C_SetAttributeValue container private key with a subject", set, setCall,
                                 kBothTypes, ContainerWithSubject(), HoldingHalf(CKO_PRIVATE_KEY, kContainer),
                                 Set([](Template &t) { t.Value(CKA_SUBJECT, M().otherCert.subject); }), kept),
                            0, kStale));
    rows->push_back(Default(Made("C_SetAttributeValue two-file certificate", set, setCall, TypeBit(kType2),
                                 TwoFileCertificate(), Holding(CKO_CERTIFICATE, kTwoFile),
                                 Set([](Template &t) { t.Value(CKA_ISSUER, M().otherCert.subject); }), kept),
                            0, kKill));

    // C_CopyObject.
    rows->push_back(Made("C_CopyObject data object", copy, copyCall, kBothTypes, DataObject("D1", false),
                         Holding(CKO_DATA, "D1"), CopyLabelled("D1 copy"), kept));
    rows->push_back(Made("C_CopyObject secret key", copy, copyCall, kBothTypes, SecretKey("S1"),
                         Holding(CKO_SECRET_KEY, "S1"), CopyLabelled("S1 copy"), kept));
    rows->push_back(Made("C_CopyObject container certificate", copy, copyCall, kBothTypes, Container(true),
                         HoldingHalf(CKO_CERTIFICATE, kContainer), CopyLabelled("C2"), kept));
    // A container key is not copied: the copy is refused and leaves nothing.
    const Answer inconsistent = P11Answer(CKR_TEMPLATE_INCONSISTENT);
    rows->push_back(Default(
        Refused(Made("C_CopyObject container public key", copy, copyCall, kBothTypes, Container(false),
                     HoldingHalf(CKO_PUBLIC_KEY, kContainer), CopyLabelled("C2"), kept),
                inconsistent),
        kKill, 0));
    rows->push_back(
        Refused(Made("C_CopyObject container private key", copy, copyCall, kBothTypes, Container(false),
                     HoldingHalf(CKO_PRIVATE_KEY, kContainer), CopyLabelled("C2"), kept),
                inconsistent));
    // Under its own label a container key is refused as well, or copied as
    // a new object beside the source, which stays as it was.
    const struct {
        const char *name;
        Work setup;
        CK_OBJECT_CLASS cls;
        const char *container;
        bool isDefault;
    } ownLabel[] = {
        {"C_CopyObject container public key under its label (a key made through SKF)", SkfKeyContainer(),
         CKO_PUBLIC_KEY, "K1", true},
        {"C_CopyObject container private key under its label (a key made through SKF)", SkfKeyContainer(),
         CKO_PRIVATE_KEY, "K1", false},
        {"C_CopyObject container public key under its label", Container(false), CKO_PUBLIC_KEY, "C1", false},
    };
    for (const auto &o : ownLabel) {
        Row row = Made(o.name, copy, copyCall, kBothTypes, o.setup, HoldingHalf(o.cls, o.container),
                       CopyUnderItsLabel(), kept);
        row.addsOnly = true;
        row.mayRefuse = true;
        row.orRefused = inconsistent;
        rows->push_back(o.isDefault ? Default(row, kKill, 0) : row);
    }

    // C_DestroyObject.
    rows->push_back(Made("C_DestroyObject data object", destroy, destroyCall, kBothTypes,
                         DataObject("D1", false), Holding(CKO_DATA, "D1"), Destroy(), removed));
    rows->push_back(Made("C_DestroyObject secret key", destroy, destroyCall, kBothTypes, SecretKey("S1"),
                         Holding(CKO_SECRET_KEY, "S1"), Destroy(), removed));
    rows->push_back(Made("C_DestroyObject container certificate", destroy, destroyCall, kBothTypes,
                         Container(true), HoldingHalf(CKO_CERTIFICATE, kContainer), Destroy(), removed));
    // The public half beside its private key is refused and nothing
    // changes: a type-2 card keeps its key pairs whole, a type-1 private key
    // is read through its public half.
    rows->push_back(
        Refused(Made("C_DestroyObject container public key beside its private key", destroy, destroyCall,
                     kBothTypes, Container(false), HoldingHalf(CKO_PUBLIC_KEY, kContainer), Destroy(), kept),
                P11Answer(CKR_FUNCTION_FAILED)));
    // Type 1: the private key alone; type 2: the pair, the container's last
    // part, and the container with it.
    rows->push_back(Made("C_DestroyObject container private key", destroy, destroyCall, kBothTypes,
                         Container(false), HoldingHalf(CKO_PRIVATE_KEY, kContainer), Destroy(), removed));
    // Type 2, beside a certificate: the pair and both keys' stored
    // attributes go, the certificate stays.
    rows->push_back(Made("C_DestroyObject container private key beside its certificate", destroy, destroyCall,
                         TypeBit(kType2), Container(true), HoldingHalf(CKO_PRIVATE_KEY, kContainer),
                         Destroy(), removed));
    rows->push_back(Made("C_DestroyObject the last object of a container (its public key)", destroy,
                         destroyCall, TypeBit(kType1), PublicKeyOnly(),
                         HoldingHalf(CKO_PUBLIC_KEY, kContainer), Destroy(), removed));
    rows->push_back(Made("C_DestroyObject the last object of a container (its certificate)", destroy,
                         destroyCall, kBothTypes, CertificateOnly(), HoldingHalf(CKO_CERTIFICATE, kContainer),
                         Destroy(), removed));
    rows->push_back(Made("C_DestroyObject two-file certificate", destroy, destroyCall, TypeBit(kType2),
                         TwoFileCertificate(), Holding(CKO_CERTIFICATE, kTwoFile), Destroy(), removed));
}

} // namespace explorer
