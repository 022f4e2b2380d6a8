// The kernel libraries' utilities and the fixtures of the simulated EMV world:
// BER-TLV decoding, candidate lists, the CA keys shipped with their check
// values, certificates that a terminal recovers, and offline enciphered PIN.
#include "emv_test.h"
#include "helper_build_paths.h"
#include "helper_emv_oracle.h"

#include "platform/emv_util.h"
#include "sim/emv_fixtures.h"
#include "sim/sim_secure_store.h"

#include <fstream>
#include <sstream>

namespace {

// ---- BER-TLV ----

TEST(EmvTlv, DecodesNestedTemplatesAndStopsAtPadding)
{
    bytes data = hx("6F 1A 84 07 A0000009991010 A5 0F 50 04 53494D31 9F38 03 9F1A02 BF0C 00"
                    " 00 00");
    TLV *tree = nullptr;
    ASSERT_EQ(TLV_create(&tree, data.data(), (uint32_t)data.size()), 0);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->tag, 0x6Fu);
    EXPECT_EQ(tree->next, nullptr); // the trailing zeros are padding
    const TLV *pdol = TLV_find(tree, 0x9F38);
    ASSERT_NE(pdol, nullptr);
    EXPECT_EQ(bytes(pdol->value, pdol->value + pdol->length), hx("9F1A02"));
    const TLV *empty = TLV_find(tree, 0xBF0C);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0u);
    EXPECT_EQ(TLV_find(tree, 0x5A), nullptr);
    data.assign(data.size(), 0); // the tree holds its own copy
    EXPECT_EQ(pdol->value[0], 0x9F);
    TLV_free(tree);

    // Element by element, as a response trace reads it.
    bytes answer = hx("77 0A 82 02 3C00 94 04 08010101 0000");
    const unsigned char *p = answer.data(), *end = p + answer.size();
    uint32_t tag = 0, length = 0;
    const unsigned char *value = nullptr;
    ASSERT_EQ(TLV_decode_tlv(&p, end, &tag, &length, &value), 0);
    EXPECT_EQ(tag, 0x77u);
    EXPECT_TRUE(TLV_is_constructed(tag));
    const unsigned char *q = value;
    ASSERT_EQ(TLV_decode_tlv(&q, value + length, &tag, &length, &value), 0);
    EXPECT_EQ(tag, 0x82u);
    EXPECT_FALSE(TLV_is_constructed(tag));
    EXPECT_EQ(TLV_decode_tlv(&p, end, &tag, &length, &value), TLV_EOF);
}

TEST(EmvTlv, RefusesWhatRunsPastTheData)
{
    struct Case {
        const char *hex;
        int rc;
    } cases[] = {
        {"5A 09 1122334455667788", TLV_BAD_VALUE}, // one byte short
        {"5A 81", TLV_BAD_LENGTH},                 // long form cut
        {"5A 85 0000000001 00", TLV_BAD_LENGTH},   // five length bytes
        {"9F", TLV_BAD_TAG},                       // tag cut
        {"9F 81 81 01 00", TLV_BAD_TAG},           // three tag bytes where two are allowed
        {"70 03 5A 05 11", TLV_BAD_VALUE},         // inner value past the template
    };
    for (const Case &c : cases) {
        bytes data = hx(c.hex);
        TLV *tree = reinterpret_cast<TLV *>(1);
        EXPECT_EQ(TLV_create(&tree, data.data(), (uint32_t)data.size()), c.rc) << c.hex;
        EXPECT_EQ(tree, nullptr) << c.hex;
    }
    // The kernels' own records may carry three-byte tags.
    bytes record = hx("FF8106 07 DF8115 03 010203");
    TLV *tree = nullptr;
    ASSERT_EQ(TLV_long_create(&tree, record.data(), (uint32_t)record.size()), 0);
    ASSERT_NE(TLV_find(tree, 0xDF8115), nullptr);
    TLV_free(tree);
    EXPECT_NE(TLV_create(&tree, record.data(), (uint32_t)record.size()), 0);
}

TEST(EmvList, KeepsTheOrderAndOwnsOnlyItsNodes)
{
    list_t list = {};
    EXPECT_TRUE(list_empty(&list));
    EXPECT_EQ(list_begin(&list), list_end(&list));
    int a = 1, b = 2, c = 3;
    for (int *x : {&a, &b, &c})
        ASSERT_EQ(list_push_back(&list, x), 0);
    EXPECT_EQ(list_size(&list), 3u);
    // Remove the middle one while walking.
    for (list_node *n = list_begin(&list); n != list_end(&list);)
        n = *static_cast<int *>(n->data) == 2 ? list_remove(&list, n) : list_next(n);
    std::vector<int> seen;
    for (list_node *n = list_begin(&list); n != list_end(&list); n = list_next(n))
        seen.push_back(*static_cast<int *>(n->data));
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
    // Emptied and refilled in another order, as a host's choice does it.
    list_init(&list);
    EXPECT_TRUE(list_empty(&list));
    list_push_back(&list, &c);
    list_push_back(&list, &a);
    EXPECT_EQ(*static_cast<int *>(list_begin(&list)->data), 3);
    EXPECT_EQ(a, 1); // the data were never freed
    list_init(&list);
}

// ---- CA keys ----

struct CaPublicKey {
    bytes rid, index, exponent, hash, modulus;
};

// The shipped capkeys.cfg, read the test's own way.
std::vector<CaPublicKey> shipped_keys(const std::string &path)
{
    std::vector<CaPublicKey> keys;
    std::ifstream in(path);
    CaPublicKey k;
    std::string line;
    bool in_modulus = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            if (in_modulus)
                keys.push_back(k);
            in_modulus = false;
            k.modulus.clear();
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            bytes part = hx(line);
            k.modulus.insert(k.modulus.end(), part.begin(), part.end());
            in_modulus = true;
            continue;
        }
        std::string key = line.substr(0, eq);
        bytes value = hx(line.substr(eq + 1));
        if (key == "RID")
            k.rid = value;
        else if (key == "CAPKI")
            k.index = value;
        else if (key == "EXP")
            k.exponent = value;
        else if (key == "HASH")
            k.hash = value;
    }
    if (in_modulus)
        keys.push_back(k);
    return keys;
}

bytes check_value(const CaPublicKey &k)
{
    bytes data = k.rid;
    for (const bytes *part : {&k.index, &k.modulus, &k.exponent})
        data.insert(data.end(), part->begin(), part->end());
    return emv_sha1(data);
}

TEST(EmvCaKeys, ShippedKeysHoldTheirPublishedCheckValues)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    std::vector<CaPublicKey> keys = shipped_keys(root.path() + "/usr/local/zazu-zavu/capkeys.cfg");
    ASSERT_EQ(keys.size(), 4u);
    // The simulated CA, then published test keys with the check values as
    // published (the modulus lengths too: 1408, 1408, 1152, 1024 bits).
    struct Expected {
        const char *rid, *index, *hash;
        size_t modulus;
    } expected[] = {
        {"A000000999", "01", nullptr, 176},
        {"A000000003", "92", "429C954A3859CEF91295F663C963E582ED6EB253", 176},
        {"A000000003", "95", "EE1511CEC71020A9B90443B37B1D5F6E703030F6", 144},
        {"A000000003", "99", "4ABFFD6B1C51212D05552E431C5B17007D2F5E6D", 128},
    };
    for (size_t i = 0; i < keys.size(); i++) {
        const CaPublicKey &k = keys[i];
        EXPECT_EQ(hexs(k.rid), expected[i].rid);
        EXPECT_EQ(hexs(k.index), expected[i].index);
        EXPECT_EQ(k.modulus.size(), expected[i].modulus);
        if (expected[i].hash) {
            EXPECT_EQ(hexs(k.hash), expected[i].hash);
        }
        EXPECT_EQ(hexs(check_value(k)), hexs(k.hash)) << expected[i].index;

        // A flipped modulus byte, anywhere, breaks the check value.
        for (size_t at : {(size_t)0, k.modulus.size() / 2, k.modulus.size() - 1}) {
            CaPublicKey flipped = k;
            flipped.modulus[at] ^= 0x01;
            EXPECT_NE(check_value(flipped), k.hash) << expected[i].index << " byte " << at;
        }
    }

    // The simulated CA's key file is the same key.
    EmvCaKey ca;
    std::string error;
    ASSERT_EQ(emv_fixture_load_ca(std::string(VQX_SOURCE_DIR) + "/tests/fixtures/emv/sim-ca.key",
                                  &ca, &error),
              0)
        << error;
    EXPECT_EQ(ca.modulus, keys[0].modulus);
    EXPECT_EQ(emv_fixture_check_value(ca), keys[0].hash);
    EXPECT_EQ(emv_fixture_capkeys_block(ca).substr(0, 11), "RID=A000000");
}

// ---- Certificates, as a terminal recovers them ----

struct Recovered {
    bytes key;
    bool format_ok = false, hash_ok = false;
};

// Recovers a public key certificate (format 02 issuer, 04 ICC) with the test's
// own reading of the layout; signed is what the hash also covers after the key.
Recovered recover(const bytes &modulus, const bytes &certificate, uint8_t format,
                  const bytes &remainder, const bytes &exponent, const bytes &signed_data)
{
    Recovered r;
    EmvCryptoPublicKey key = {};
    key.modulus_length = (uint32_t)modulus.size();
    memcpy(key.modulus, modulus.data(), modulus.size());
    key.exponent[0] = 0x03;
    key.exponent_length = 1;
    unsigned char out[288];
    uint32_t n = sizeof out;
    if (emv_crypto_decrypt(&key, certificate.data(), (uint32_t)certificate.size(), out, &n) != 0)
        return r;
    bytes x(out, out + n);
    size_t id_length = format == 0x02 ? 4 : 10;
    size_t at = 2 + id_length + 2 + 3; // length fields after id, expiry, serial
    size_t key_length = x[at + 2];
    size_t field = n - at - 4 - 21;
    r.format_ok = x[0] == 0x6A && x[1] == format && x.back() == 0xBC && x[at] == 0x01 &&
                  x[at + 1] == 0x01;
    r.key.assign(x.begin() + (long)(at + 4),
                 x.begin() + (long)(at + 4 + std::min(field, key_length)));
    r.key.insert(r.key.end(), remainder.begin(), remainder.end());
    bytes hashed(x.begin() + 1, x.end() - 21);
    for (const bytes *p : {&remainder, &exponent, &signed_data})
        hashed.insert(hashed.end(), p->begin(), p->end());
    r.hash_ok = emv_sha1(hashed) == bytes(x.end() - 21, x.end() - 1);
    return r;
}

class EmvCertificates : public CardSlotTest {
protected:
    // Reads the offline_pin card's records and recovers its ICC key through the
    // shipped CA key; static_data is what the ICC certificate signs.
    void read_card(Recovered *issuer, Recovered *icc)
    {
        std::vector<CaPublicKey> keys = shipped_keys(root_.path() + "/usr/local/zazu-zavu/capkeys.cfg");
        ASSERT_FALSE(keys.empty());
        apdu("00A4040007A000000999101000");
        apdu("80A8000004 83020826 00");
        bytes r11 = apdu("00B2010C00");
        auto certs = objects_of(apdu("00B2011400"));
        auto icc_certs = objects_of(apdu("00B2021400"));
        ASSERT_EQ(certs[0x8F], keys[0].index);
        *issuer = recover(keys[0].modulus, certs[0x90], 0x02, certs[0x92], certs[0x9F32], {});
        // Static data: the SFI 1 record's value, then the AIP (9F4A lists 82).
        bytes static_data(r11.begin() + 3, r11.end() - 2);
        static_data.insert(static_data.end(), {0x3C, 0x00});
        *icc = recover(issuer->key, icc_certs[0x9F46], 0x04, icc_certs[0x9F48],
                       icc_certs[0x9F47], static_data);
    }
};

TEST_F(EmvCertificates, ChainOfTheShippedProfileRecoversWithTheShippedCaKey)
{
    insert("offline_pin");
    Recovered issuer, icc;
    read_card(&issuer, &icc);
    EXPECT_TRUE(issuer.format_ok);
    EXPECT_TRUE(issuer.hash_ok);
    EXPECT_EQ(issuer.key.size(), 144u);
    EXPECT_TRUE(icc.format_ok);
    EXPECT_TRUE(icc.hash_ok);
    EXPECT_EQ(icc.key.size(), 128u);
}

TEST_F(EmvCertificates, EnciphersTheStoredPinForTheCard)
{
    insert("offline_pin");
    Recovered issuer, icc;
    read_card(&issuer, &icc);
    ASSERT_TRUE(icc.hash_ok);
    EmvCryptoPublicKey key = {};
    key.modulus_length = (uint32_t)icc.key.size();
    memcpy(key.modulus, icc.key.data(), icc.key.size());
    key.exponent[0] = 0x03;
    key.exponent_length = 1;

    struct Case {
        const char *pin;
        const char *sw;
    } cases[] = {{"1234", "9000"}, {"4321", "63C2"}, {"1234", "9000"}};
    for (const Case &c : cases) {
        ASSERT_EQ(sim_secure_store_set_pin(c.pin), 0);
        bytes challenge = data_of(apdu("0084000000"));
        ASSERT_EQ(challenge.size(), 8u);
        unsigned char block[EMV_CRYPTO_MAX_MODULUS];
        ASSERT_EQ(eagle_encipherPinBlock(&key, challenge.data(), block), 0);
        // The application sends the template; the reader sends the block.
        bytes verify = hx("0020008880");
        verify.resize(5 + 128, 0x00);
        EXPECT_EQ(sw_of(apdu(verify)), c.sw) << c.pin;
    }
    // A block made for an older challenge is refused without spending a try.
    ASSERT_EQ(sim_secure_store_set_pin("4321"), 0);
    bytes old = data_of(apdu("0084000000"));
    unsigned char block[EMV_CRYPTO_MAX_MODULUS];
    ASSERT_EQ(eagle_encipherPinBlock(&key, old.data(), block), 0);
    apdu("0084000000");
    bytes verify = hx("0020008880");
    verify.resize(5 + 128, 0x00);
    EXPECT_EQ(sw_of(apdu(verify)), "6985");
    EXPECT_EQ(sim_card_pin_tries(), 3);

    sim_secure_store_clear();
    EXPECT_EQ(eagle_encipherPinBlock(&key, old.data(), block), EMV_UTIL_NO_PIN);
}

TEST(EmvCrypto, RecoveryIsBoundedByTheCallersCapacity)
{
    EmvCryptoPublicKey key = {};
    bytes n, d;
    ASSERT_EQ(emv_fixture_make_key(1024, &n, &d), 0);
    key.modulus_length = 128;
    memcpy(key.modulus, n.data(), 128);
    key.exponent[0] = 3;
    key.exponent_length = 1;
    bytes certificate(128, 0x11);
    unsigned char out[200];
    memset(out, 0xEE, sizeof out);
    for (uint32_t capacity : {0u, 1u, 127u}) {
        uint32_t length = capacity;
        EXPECT_EQ(emv_crypto_decrypt(&key, certificate.data(), 128, out, &length),
                  EMV_UTIL_NO_ROOM);
        EXPECT_EQ(length, capacity);
    }
    for (unsigned char b : out)
        ASSERT_EQ(b, 0xEE);
    uint32_t length = 128;
    ASSERT_EQ(emv_crypto_decrypt(&key, certificate.data(), 128, out, &length), 0);
    EXPECT_EQ(out[128], 0xEE);
    // A certificate of the wrong length, a modulus past the record, are refused.
    length = sizeof out;
    EXPECT_EQ(emv_crypto_decrypt(&key, certificate.data(), 127, out, &length),
              EMV_UTIL_BAD_ARGUMENT);
    key.modulus_length = EMV_CRYPTO_MAX_MODULUS + 1;
    EXPECT_EQ(emv_crypto_decrypt(&key, certificate.data(), 128, out, &length),
              EMV_UTIL_BAD_ARGUMENT);
}

TEST_F(EmvCertificates, FixtureToolCertifiesAProfileAgain)
{
    // A copy of a shipped profile, certified afresh: the card reads, the chain
    // verifies and what the profile said before the generated block stays.
    std::string path = root_.path() + "/sim/cards/offline_pin.ini";
    std::string before;
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        before = s.str().substr(0, s.str().find(kGeneratedMarker));
    }
    EmvCaKey ca;
    std::string error;
    ASSERT_EQ(emv_fixture_load_ca(std::string(VQX_SOURCE_DIR) + "/tests/fixtures/emv/sim-ca.key",
                                  &ca, &error),
              0);
    ASSERT_EQ(emv_fixture_certify(ca, path, &error), 0) << error;
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str().substr(0, before.size()), before);
    EXPECT_EQ(s.str().find(kGeneratedMarker), s.str().rfind(kGeneratedMarker)); // one block

    insert("offline_pin");
    Recovered issuer, icc;
    read_card(&issuer, &icc);
    EXPECT_TRUE(issuer.hash_ok);
    EXPECT_TRUE(icc.hash_ok);
}

// The card with a PIN encipherment key, shipped and certified afresh by the
// fixture tool: the tests' oracle opens the issuer certificate with the CA key
// and 9F2D with the issuer key, as anyone holding the public keys can. 9F2D
// holds the card's PAN and certifies the key pair the card deciphers with, a
// key of its own beside the ICC key; the card gives the three objects in the
// record that names them.
TEST_F(EmvCertificates, PinEnciphermentKeyCertificateOpensToThePanAndTheCardsKey)
{
    namespace oracle = emv_oracle;
    auto ca = oracle::read_profile(std::string(VQX_SOURCE_DIR) + "/tests/fixtures/emv/sim-ca.key");
    const std::string shipped = root_.path() + "/sim/cards/pin_key.ini";
    const std::string fresh = root_.path() + "/sim/cards/pin_key_again.ini";
    {
        std::ifstream in(shipped);
        std::ofstream(fresh) << in.rdbuf();
    }
    EmvCaKey ca_key;
    std::string error;
    ASSERT_EQ(emv_fixture_load_ca(std::string(VQX_SOURCE_DIR) + "/tests/fixtures/emv/sim-ca.key",
                                  &ca_key, &error),
              0);
    ASSERT_EQ(emv_fixture_certify(ca_key, fresh, &error), 0) << error;
    for (const std::string &path : {shipped, fresh}) {
        SCOPED_TRACE(path);
        auto p = oracle::read_profile(path);
        auto tag = [&](const char *name) {
            return oracle::hex(p[std::string("credit.cert:") + name]);
        };
        const oracle::Certified issuer =
            oracle::open_certificate(oracle::hex(ca["ca:modulus"]), oracle::hex(ca["ca:exponent"]),
                                     tag("tag.90"), 0x02, tag("tag.92"), tag("tag.9F32"));
        ASSERT_TRUE(issuer.ok) << issuer.why;
        EXPECT_EQ(hexs(issuer.id), "99999901");
        ASSERT_FALSE(tag("tag.9F2F").empty()); // the key is longer than the field
        const oracle::Certified pin = oracle::open_certificate(
            issuer.key, tag("tag.9F32"), tag("tag.9F2D"), 0x04, tag("tag.9F2F"), tag("tag.9F2E"));
        ASSERT_TRUE(pin.ok) << pin.why;
        EXPECT_EQ(hexs(pin.id), "9999990100000013FFFF");
        EXPECT_EQ(hexs(pin.key), hexs(tag("pin_modulus")));
        EXPECT_NE(hexs(pin.key), hexs(tag("icc_modulus")));
        // The pair: what the public key enciphers, the private one deciphers.
        bytes message(pin.key.size(), 0x5A);
        message[0] = 0x00;
        const bytes d = tag("pin_private_exponent");
        EXPECT_EQ(hexs(oracle::rsa(pin.key, d, oracle::rsa(pin.key, tag("tag.9F2E"), message))),
                  hexs(message));
        // The card's record: 70 { 9F2D, 9F2E, 9F2F } as the profile holds them.
        std::string name = path.substr(path.rfind('/') + 1);
        insert(name.substr(0, name.size() - 4).c_str());
        apdu("00A4040007A000000999101000");
        apdu("80A80000028300 00");
        auto record = objects_of(apdu("00B2031400"));
        EXPECT_EQ(hexs(record[0x9F2D]), hexs(tag("tag.9F2D")));
        EXPECT_EQ(hexs(record[0x9F2E]), "03");
        EXPECT_EQ(hexs(record[0x9F2F]), hexs(tag("tag.9F2F")));
        sim_card_remove();
    }
}

} // namespace
