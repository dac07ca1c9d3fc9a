// Raw RSA operations against OpenSSL's unpadded RSA, and their refusals.
#include "kvbase.h"
#include "rsa_test_keys.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <map>

namespace {

using kv::test::Bytes;
using kv::test::MakeOpensslKey;
using kv::test::OpensslRaw;
using kv::test::RsaTestKey;

// A fixed 4096-bit key: generating one takes seconds.
const char kKey4096Pem[] = "-----BEGIN PRIVATE KEY-----\n"
                           "MIIJQQIBADANBgkqhkiG9w0BAQEFAASCCSswggknAgEAAoICAQCVrZRVvei/3rO0\n"
                           "2f2E+OpagzgHOOFTuXHJElDb09p4A+RqxVQ9nfP9xSOP/Pq7kKwpX8sxErvOgnHh\n"
                           "UEeWtrH9VBDnLrIJzZmisjrDXx6aWE122Fi9h2SRpM4lt0pEGTbcYvUDPDCIFZiK\n"
                           "WPtcc4pYD/YOUNM5pWABT9zsuhY5d1LiugQ3bnC63yPaK1U38BLxrxByf1S99ujg\n"
                           "SILFK0IcDHrRXW69dO7Geg3tx56gcAGl5EHRaXF6aCV0KTWvANTCWMObjf+jEaXW\n"
                           "2raqrx3EUUMUYY6rgyN1/Ix3UhYtlPinVzUmR8dy1tIDl4ZJidwPoWYKIElKowzc\n"
                           "GxVewzHraKki0/YAh4Yvn6IWwGs/eEmg9RrblMwomcwJZropYp2sz+2OmRyJ8D4A\n"
                           "OCbm7ASS22Od7aQ69sBy8VwDbZ+2f4mmYUbHtjLYXLcnJowPN5tJ9cCLiL+6KY8u\n"
                           "3zCABt54kmejUGaUa+1rbUjdWwzNA0BrdpzbuX64q8QlEQW7BQ7G763UHkvGwibv\n"
                           "dzIaDBIc9KUlprcrnYlS8It5bc/2+IHkUBBPcR14rwrWinADxVKquURbItefvuC6\n"
                           "uxzhr0ZFAGgv02d+IF2ZRcrol1g52qNwKCvljbiltAkjV8IOJoKzDK62w02f0pMH\n"
                           "sDNjr4aadYZGSx/AbLVdpggIKBFjawIDAQABAoICAC+h5arDnOYygQ30sXE3pZzY\n"
                           "VWQ2/b4fLc7HPWQ3rzayRmaUFZLmSVdg/Ug9Qa2fBKrGCWu8gnfdm1AQtDeKPGpZ\n"
                           "7mcjvRTRkSrtfTXfd2W25DAF+XeXNrICuHfYNJInVAYel8pHxUoJVVnxp0xsmIId\n"
                           "0jgMEKwvrLW+LJhJP/lZt87fU6gwRT+y8z3ivGPoyp6PD7TgQJ+Ti9iUOsl0Ur2K\n"
                           "Wyt1iGBSbgpLnVMmS5zTCDM6yJdT7wD9U637z1G5+fs/NEC0l73VR+lwAOGgiOCI\n"
                           "28gIo9aBDS/nBuyR+uzWk6rtXcSo4xfwtTTfa6TLcnSm8EoYrDpMWTNSiyJ1C9VZ\n"
                           "6GqCLK3pMy6ZfxulAeM8xbnZ8T5l8DLnVB9LhXjgEkR3/+72/R+6Mh6QBsTpf7R/\n"
                           "ZZdTXNDP64N0nNBizmY/E042Lcj0shuYdumbmEf2j8X4pw/9M1l16UPWrw6a9Dx/\n"
                           "OpYADt4JJ1NbGKQuxDtocQzuGXyW79L0MbrcvgTMrRpyPQmOWnwMCRYbv8uTSoVw\n"
                           "E2uZqcDCEVGAKnQ+aYuGrLgty7Z+23wRYWb0K059uWueW/GhepLGh1gCEHJU3kZX\n"
                           "TTdWu+2/99OcHyFO2Y/oBsojbff1GSyqF6fqFh0O1BIt8UGewrYhgaJrsPgqnaRX\n"
                           "jKcwIYwYohdQ9cra1XYBAoIBAQDM/1TS4dAPeQBM3t0Gn2XTQxk+tf5f6qAA2Ovn\n"
                           "qFbHY8OMTOD0DXAkwVGdGRya6CfR7R+ViCrRste3ijdhDhiiBeim9zfvu6qsjptk\n"
                           "fdHY2GuqiohblMPLxAS/9TldO9ksLFSF3Uea0XcVlYfMPQrtp3jM6MhBq+8E0crT\n"
                           "rVxw4rCEy7FNFrKbokxiJ8OrFUZ4jiVaiTY1t6VMTNw8yJQAwW6WS1kK5KzzBk2y\n"
                           "q4UzzyEiaIyV11+0MB23/z/Fo44BrVzdyGHxi3L1Dz14IhnCi7d9SU2Pys3Db8GK\n"
                           "YPc+sqAGIRq+sBvpIZvanqM3nnO6G9rPge+k0nzE1nXt7BgLAoIBAQC66trvN4oN\n"
                           "ANCBbzQtHCwljcO3CxuSYcTMUZkIY5EjlWAODmCSvn8kh3l0ZZ27ZuBLn0LTMrID\n"
                           "g8tXRn38rQAxD7STxLixaesUMMTgxKV5LfIf2CDHl0pPOhsZNLrnRKea+Yy4ms10\n"
                           "cYbr1Lrnk6KBdh7DjHg2kPjvEGmTv3UhjYKKaTVu3MUespEmpLYucIFQ32BexXJ2\n"
                           "OoJRg5eujU3BJrJ6lLHsoSS9U0jZHVSHAf+5IoJIgYYK9V6Kn0wF6LCkWEA0VFO2\n"
                           "87BuKJnEDJpto23piJqB5GUbdVGtMd39G5NYNgXf1h1wwvmQzSr34nf5wjk+0spF\n"
                           "5Txcqbe7Ex4hAoIBACblb5/Pzt2QtPjg9Ik0J2rteVXHzGtApnlir2g2LbkJeeoe\n"
                           "EDTec9/VennXcPEHib6wQmTqAE3npDykEhvtQ8lCW8GKeOeY8SpqqJtpsC536f3i\n"
                           "6TqPQJNiLxCJJAhHuc5C3wrDULnUcsb6p1ieYHt1Yltm89BaIjEE6Xo+k6KrsJiR\n"
                           "2aNp4hvbsKiTKPJGSCfJuNaz4EBTBx8yGjvCRyrZiPUleNCzUQmPsaBsIQsSixPv\n"
                           "SHWJ9xPGaW0nFl+Wx/QTg+JlCgh90CMlcCFiPwcF4Zv5E6lr7pzdkJiEC4Wu+OQQ\n"
                           "1fVGjxUuFldl8Ew2WXj/ngXvfpwEgD4M/zVUrb8CggEATLOFBbbnunBEH2kPoxc1\n"
                           "cm+bCWjQdqASDrnJL20UKOLqGLqDnJP5PnctOrtcH4OWtNF0rY/XBqQ1c+nkVyRy\n"
                           "uK82LZEDLSJGqfFdSNLJCFH3UmPxB5YokxxH9G7z52T/1hNjUHmNp6PSdsHDtLWb\n"
                           "cL6U3y+sQM/6prc4a72cBhm4oK2NlKGZbgBemdnrPGFEX3haZmllj+hwg5yZSLKJ\n"
                           "XqJPiQetf2mc1ufvM9DaV9BVLJZhmfk0lRidJAs8OgyDN91S82ZLN/8Fvh6BArcd\n"
                           "Q7JVrwg0Rur/JmZdDtIwwuVm8EKy5GhLinMnz+ixIilXjDDMJuB+ynHH9Epcr7Kn\n"
                           "oQKCAQBaZRcDRU9dur9nfYHZR7dPX5uhsnIjw79roZm0yZISCKgY32BpOOgwW2uZ\n"
                           "Wiht4ABZABlismuDHIZFiUCJeoo1I0sEHMM6B6X85rhQPPredgmaX+oKGBKwOnw8\n"
                           "LN6GqDjostf2RDUa2kNtpK0bCGyFRdsV7VsVgrxjS944n+ad5JEmqw09Rm0ka1MH\n"
                           "HJS1Le+/6JLnZQ2Jl7Ttg+ZmNo0wsMmrhbfCR0YMXAyuvQSPBAW88w20nC6ToqlA\n"
                           "Lc4dJQe2qb4Gi26+0MjZcELh2WwQrOVZF1aWHROMF65bbkbhPZT/bMI95V1OcbQp\n"
                           "TUjBb7KJsEaHmEgRtuccdKnSGziq\n"
                           "-----END PRIVATE KEY-----\n";

RsaTestKey LoadKey4096()
{
    BIO *bio = BIO_new_mem_buf(kKey4096Pem, -1);
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return kv::test::FromPkey(pkey);
}

// One key per (size, exponent), made once for the whole program.
const RsaTestKey &Key(unsigned bits, unsigned long e = 65537)
{
    static std::map<std::pair<unsigned, unsigned long>, RsaTestKey> keys;
    auto it = keys.find({bits, e});
    if (it == keys.end()) {
        RsaTestKey key = bits == 4096 && e == 65537 ? LoadKey4096() : MakeOpensslKey(bits, e);
        it = keys.emplace(std::make_pair(bits, e), std::move(key)).first;
    }
    return it->second;
}

// A random number below n: random bytes with the top byte below n's.
Bytes RandomBelow(const RsaTestKey &key)
{
    Bytes x(key.modLen);
    RAND_bytes(x.data(), static_cast<int>(x.size()));
    x[0] = static_cast<uint8_t>(x[0] % key.n[0]);
    return x;
}

struct SizeCase {
    unsigned bits;
    unsigned long e;
};

class RsaRawOps : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RsaRawOps, EqualOpensslRawRsa)
{
    const RsaTestKey &key = Key(GetParam().bits, GetParam().e);
    ASSERT_TRUE(key.pkey);
    const uint32_t k = key.modLen;
    // Random inputs, and the edges 0, 1 and n - 1.
    Bytes nMinus1 = key.n;
    nMinus1.back() -= 1; // n is odd
    std::vector<Bytes> inputs = {RandomBelow(key), RandomBelow(key), Bytes(k, 0), nMinus1};
    inputs.push_back(Bytes(k, 0));
    inputs.back().back() = 1;
    for (const Bytes &x : inputs) {
        Bytes ours(k);
        ASSERT_EQ(KvRsaEnc(k, key.n.data(), key.e.data(), 4, x.data(), ours.data()), KV_OK);
        EXPECT_EQ(ours, OpensslRaw(key.pkey.get(), x, false));
        ASSERT_EQ(KvRsaPubKeyDec(k, key.n.data(), key.e.data(), 4, x.data(), ours.data()), KV_OK);
        EXPECT_EQ(ours, OpensslRaw(key.pkey.get(), x, false));

        const Bytes expected = OpensslRaw(key.pkey.get(), x, true);
        ASSERT_EQ(KvRsaDec(k, key.p.data(), key.q.data(), key.dp.data(), key.dq.data(), key.qinv.data(),
                           x.data(), ours.data()),
                  KV_OK);
        EXPECT_EQ(ours, expected);
        ASSERT_EQ(KvRsaDecD(k, key.n.data(), key.d.data(), x.data(), ours.data()), KV_OK);
        EXPECT_EQ(ours, expected);
    }
}

// Sizes of the raw operations, and exponents that are found from dp and dq
// by inversion (a 32-bit e) or by the quick check (3).
INSTANTIATE_TEST_SUITE_P(Sizes, RsaRawOps,
                         ::testing::Values(SizeCase{1024, 65537}, SizeCase{2048, 65537},
                                           SizeCase{4096, 65537}, SizeCase{1024, 3},
                                           SizeCase{1024, 0xFFFFFFFBul}),
                         [](const ::testing::TestParamInfo<SizeCase> &info) {
                             return std::to_string(info.param.bits) + "_e" + std::to_string(info.param.e);
                         });

TEST(RsaRawRefusals, BadSizesPointersAndExponents)
{
    const RsaTestKey &key = Key(1024);
    const uint32_t k = key.modLen;
    const Bytes x = RandomBelow(key);
    const uint8_t e5[5] = {0, 0, 1, 0, 1};
    const uint8_t eOne[1] = {1};
    struct Case {
        const char *name;
        uint32_t modLen;
        const uint8_t *n;
        const uint8_t *e;
        uint32_t eLen;
        const uint8_t *in;
    } cases[] = {
        {"3072-bit size", 384, key.n.data(), key.e.data(), 4, x.data()},
        {"zero size", 0, key.n.data(), key.e.data(), 4, x.data()},
        {"size in the high bits", 0x10080, key.n.data(), key.e.data(), 4, x.data()},
        {"5-byte exponent", k, key.n.data(), e5, 5, x.data()},
        {"empty exponent", k, key.n.data(), key.e.data(), 0, x.data()},
        {"exponent 1", k, key.n.data(), eOne, 1, x.data()},
        {"no modulus", k, nullptr, key.e.data(), 4, x.data()},
        {"no input", k, key.n.data(), key.e.data(), 4, nullptr},
        {"input equal to n", k, key.n.data(), key.e.data(), 4, key.n.data()},
    };
    for (const Case &c : cases) {
        Bytes out(512, 0xA5);
        EXPECT_EQ(KvRsaEnc(c.modLen, c.n, c.e, c.eLen, c.in, out.data()), KV_ERR_PARAM) << c.name;
        EXPECT_EQ(out, Bytes(512, 0xA5)) << c.name << ": output written";
    }
    Bytes out(k);
    EXPECT_EQ(KvRsaEnc(k, key.n.data(), key.e.data(), 4, x.data(), nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaDec(384, key.p.data(), key.q.data(), key.dp.data(), key.dq.data(), key.qinv.data(),
                       x.data(), out.data()),
              KV_ERR_PARAM);
    EXPECT_EQ(KvRsaDec(k, key.p.data(), nullptr, key.dp.data(), key.dq.data(), key.qinv.data(), x.data(),
                       out.data()),
              KV_ERR_PARAM);
    EXPECT_EQ(KvRsaDec(k, key.p.data(), key.q.data(), key.dp.data(), key.dq.data(), key.qinv.data(),
                       key.n.data(), out.data()),
              KV_ERR_PARAM);
    EXPECT_EQ(KvRsaDecD(k, key.n.data(), key.d.data(), key.n.data(), out.data()), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaDecD(100, key.n.data(), key.d.data(), x.data(), out.data()), KV_ERR_PARAM);
}

// A private key whose CRT numbers do not fit together must not let a wrong
// result out (one wrong CRT half reveals a factor of n).
TEST(RsaRawRefusals, FaultCheckHoldsBackWrongResults)
{
    const RsaTestKey &key = Key(1024);
    const uint32_t k = key.modLen;
    const Bytes x = RandomBelow(key);
    Bytes badQinv = key.qinv;
    badQinv.back() ^= 0x01;
    Bytes out(k, 0x5A);
    EXPECT_EQ(KvRsaDec(k, key.p.data(), key.q.data(), key.dp.data(), key.dq.data(), badQinv.data(), x.data(),
                       out.data()),
              KV_ERR_GENERAL);
    EXPECT_EQ(out, Bytes(k, 0x5A));

    // Through the record the exponent comes from the key; a wrong one is
    // caught the same way.
    BlkAsymKeyTag rec = key.Record();
    rec.body.rsa.pubExp[3] = 0x03; // 65539
    uint32_t outLen = k;
    EXPECT_EQ(KvAsymSign(&rec, x.data(), out.data(), &outLen), KV_ERR_GENERAL);
    EXPECT_EQ(out, Bytes(k, 0x5A));
}

} // namespace

namespace {

// The blinding pair is kept per thread for the last key and renewed after a
// number of uses; results must stay right across renewals and key changes.
TEST(RsaRawOpsRepeated, StayRightAcrossBlindingRenewalsAndKeyChanges)
{
    const RsaTestKey &a = Key(1024), &b = Key(1024, 3);
    const Bytes x = RandomBelow(a), xb = RandomBelow(b);
    const Bytes ya = OpensslRaw(a.pkey.get(), x, true), yb = OpensslRaw(b.pkey.get(), xb, true);
    const BlkAsymKeyTag recA = a.Record();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) {
            Bytes out(a.modLen);
            uint32_t len = a.modLen;
            ASSERT_EQ(KvAsymSign(&recA, x.data(), out.data(), &len), KV_OK);
            ASSERT_EQ(out, ya) << "round " << round << " use " << i;
        }
        Bytes out(b.modLen);
        ASSERT_EQ(KvRsaDec(b.modLen, b.p.data(), b.q.data(), b.dp.data(), b.dq.data(), b.qinv.data(),
                           xb.data(), out.data()),
                  KV_OK);
        ASSERT_EQ(out, yb);
        // The public operation keeps the last modulus per thread as well.
        Bytes small = x;
        small[0] = 0; // below both moduli
        for (const RsaTestKey *k : {&a, &b}) {
            Bytes pub(k->modLen);
            ASSERT_EQ(KvRsaEnc(k->modLen, k->n.data(), k->e.data(), 4, small.data(), pub.data()), KV_OK);
            ASSERT_EQ(pub, OpensslRaw(k->pkey.get(), small, false));
        }
    }
}

} // namespace
