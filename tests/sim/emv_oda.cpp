// Offline data authentication refuses a certificate with any one field wrong:
// certificates are made here with the simulated CA's private key and fresh
// issuer and ICC keys, right but for the field a row changes, and the kernel's
// authentication is run on them; each failure shows in the TVR. The method is
// the strongest that card and terminal share, and GENERATE AC asks for a
// signed cryptogram only under CDA.
#include "emv_session.h"

#include "core/timestamp.h"
#include "sim/emvk.h"

#include <algorithm>
#include <memory>

namespace {

const bytes kAid = hx("A0000009991010");
const bytes kPan = hx("9999990010000012");

// The core's clock reads 15 June 2026, noon (UTC).
int mid_june_2026(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_REALTIME)
        return clock_gettime(id, ts);
    ts->tv_sec = 1781524800;
    ts->tv_nsec = 0;
    return 0;
}

// Signs a certificate body the way an issuer or a CA does: 6A | body |
// SHA-1(body | extra) | BC, raised to the private exponent.
bytes sign(const bytes &modulus, const bytes &private_exponent, const bytes &body,
           const bytes &extra, uint8_t trailer = 0xBC)
{
    bytes plain = cat(cat({0x6A}, body), emv_sha1(cat(body, extra)));
    plain.push_back(trailer);
    bytes out;
    EXPECT_EQ(emv_rsa(modulus, private_exponent, plain.data(), plain.size(), &out), 0);
    return out;
}

// A key split into its certificate's field (padded with BB) and remainder.
void split(const bytes &key, size_t field_size, bytes *field, bytes *remainder)
{
    *field = bytes(key.begin(), key.begin() + (long)std::min(field_size, key.size()));
    field->resize(field_size, 0xBB);
    *remainder = key.size() > field_size ? bytes(key.begin() + (long)field_size, key.end())
                                         : bytes();
}

// What the certificates say; every field right unless a row changes it.
struct Certificates {
    std::string issuer_id = "99999900", issuer_expiry = "1249", issuer_serial = "000001";
    std::string issuer_hash = "01", issuer_algorithm = "01";
    uint8_t issuer_trailer = 0xBC;
    std::string icc_pan = "9999990010000012FFFF", icc_expiry = "1249";
    std::string icc_hash = "01", icc_algorithm = "01";
    std::string static_hash = "01";
    uint8_t ca_index = 0x01;
    std::string tag_list = "82";     // 9F4A; "" for none
    std::vector<uint32_t> absent;    // objects the card does not give
    std::string revoked;             // the terminal's DFDF01
    bool other_key_of_the_rid = false; // the terminal knows a second key of the RID
};

class EmvOda : public EmvSession {
protected:
    void SetUp() override
    {
        EmvSession::SetUp();
        timestamp_set_clock(mid_june_2026);
        if (issuer_modulus.empty()) {
            ASSERT_EQ(emv_fixture_make_key(1152, &issuer_modulus, &issuer_private), 0);
            ASSERT_EQ(emv_fixture_make_key(1024, &icc_modulus, &icc_private), 0);
        }
    }
    void TearDown() override
    {
        timestamp_set_clock(nullptr);
        EmvSession::TearDown();
    }

    // Runs the kernel's authentication on a card with these certificates, of
    // AIP aip, on a terminal of capabilities caps; the kernel's answer.
    int authenticate(const Certificates &c, const char *aip, const char *caps = "E0F8C8")
    {
        const EmvCaKey &ca = terminal_.ca;
        bytes static_data = hx("5A08 9999990010000012 5F2403 301231");
        bytes field, issuer_remainder, icc_remainder;
        split(issuer_modulus, ca.modulus.size() - 36, &field, &issuer_remainder);
        bytes body = cat(cat(hx("02" + c.issuer_id + c.issuer_expiry + c.issuer_serial +
                                c.issuer_hash + c.issuer_algorithm),
                             {(uint8_t)issuer_modulus.size(), 0x01}),
                         field);
        bytes issuer = sign(ca.modulus, ca.private_exponent, body, cat(issuer_remainder, {0x03}),
                            c.issuer_trailer);
        bytes signed_data = cat(static_data, c.tag_list == "82" ? hx(aip) : bytes());
        split(icc_modulus, issuer_modulus.size() - 42, &field, &icc_remainder);
        body = cat(cat(hx("04" + c.icc_pan + c.icc_expiry + "000002" + c.icc_hash +
                          c.icc_algorithm),
                       {(uint8_t)icc_modulus.size(), 0x01}),
                   field);
        bytes icc = sign(issuer_modulus, issuer_private, body,
                         cat(cat(icc_remainder, {0x03}), signed_data));
        body = hx("03" + c.static_hash + "DAC1");
        body.resize(issuer_modulus.size() - 22, 0xBB);
        bytes ssad = sign(issuer_modulus, issuer_private, body, signed_data);

        terminal_.set(0x9F33, caps);
        if (!c.revoked.empty())
            terminal_.set(0xDFDF01, c.revoked);
        if (c.other_key_of_the_rid) {
            bytes other, unused;
            EXPECT_EQ(emv_fixture_make_key(1152, &other, &unused), 0);
            terminal_.add_key(ca.rid, 0x02, other);
        }
        params_ = terminal_.params();
        ctx_ = std::make_unique<emv_context>();
        ctx_->params = &params_;
        emvk_load_configuration(ctx_.get(), &kAid);
        emvk_set(ctx_.get(), 0x9F06, kAid, 'T');
        emvk_set(ctx_.get(), 0x95, bytes(5, 0), 'T');
        emvk_set(ctx_.get(), 0x9B, bytes(2, 0), 'T');
        ctx_->static_data = static_data;
        const std::pair<uint32_t, bytes> card[] = {
            {0x5A, kPan},         {0x82, hx(aip)},  {0x8F, {c.ca_index}},
            {0x90, issuer},       {0x92, issuer_remainder}, {0x9F32, {0x03}},
            {0x9F46, icc},        {0x9F47, {0x03}}, {0x9F48, icc_remainder},
            {0x93, ssad},         {0x9F4A, hx(c.tag_list)}};
        for (const auto &[tag, value] : card)
            if (std::find(c.absent.begin(), c.absent.end(), tag) == c.absent.end() &&
                !(tag == 0x9F4A && c.tag_list.empty()))
                emvk_set(ctx_.get(), tag, value, 'C');
        return emvk_offline_data_authentication(ctx_.get());
    }

    std::string tvr() const
    {
        const bytes *t = emvk_get(ctx_.get(), 0x95);
        return t ? hexs(*t) : "";
    }

    static inline bytes issuer_modulus, issuer_private, icc_modulus, icc_private;
    PARAMS params_{};
    std::unique_ptr<emv_context> ctx_;
};

struct Row {
    const char *name;
    const char *aip; // byte 1: 01 CDA, 20 DDA, 40 SDA
    std::function<void(Certificates &)> change;
    int rc;
    const char *tvr;
};

const char kCda[] = "3D00", kSda[] = "5C00";

const Row kRows[] = {
    {"AllRightCda", kCda, [](Certificates &) {}, EMV_OK, "0000000000"},
    {"AllRightSda", kSda, [](Certificates &) {}, EMV_OK, "0200000000"},
    // The ICC certificate is the PAN's.
    {"IccCertificateOfAnotherPan", kCda, [](Certificates &c) { c.icc_pan = "9999990010000013FFFF"; },
     EMV_OK, "0400000000"},
    {"PanFieldPaddedWithOtherThanF", kCda,
     [](Certificates &c) { c.icc_pan = "9999990010000012FF0F"; }, EMV_OK, "0400000000"},
    // The issuer identifier is 3 to 8 leading PAN digits, F padded.
    {"IssuerIdentifierNotThePans", kCda, [](Certificates &c) { c.issuer_id = "99999800"; },
     EMV_OK, "0400000000"},
    {"IssuerIdentifierOfThreeDigits", kCda, [](Certificates &c) { c.issuer_id = "999FFFFF"; },
     EMV_OK, "0000000000"},
    {"IssuerIdentifierOfTwoDigits", kCda, [](Certificates &c) { c.issuer_id = "99FFFFFF"; },
     EMV_OK, "0400000000"},
    // Expiry dates against today (June 2026): valid to the end of their month.
    {"IssuerCertificateExpiresThisMonth", kCda, [](Certificates &c) { c.issuer_expiry = "0626"; },
     EMV_OK, "0000000000"},
    {"IssuerCertificateExpiredLastMonth", kCda, [](Certificates &c) { c.issuer_expiry = "0526"; },
     EMV_OK, "0400000000"},
    {"IssuerCertificateOf1999", kCda, [](Certificates &c) { c.issuer_expiry = "1299"; }, EMV_OK,
     "0400000000"},
    {"IccCertificateExpiresThisMonth", kCda, [](Certificates &c) { c.icc_expiry = "0626"; },
     EMV_OK, "0000000000"},
    {"IccCertificateExpiredLastMonth", kCda, [](Certificates &c) { c.icc_expiry = "0526"; },
     EMV_OK, "0400000000"},
    // Only SHA-1 and RSA are known.
    {"IssuerHashAlgorithm", kCda, [](Certificates &c) { c.issuer_hash = "02"; }, EMV_OK,
     "0400000000"},
    {"IssuerKeyAlgorithm", kCda, [](Certificates &c) { c.issuer_algorithm = "02"; }, EMV_OK,
     "0400000000"},
    {"IccHashAlgorithm", kCda, [](Certificates &c) { c.icc_hash = "02"; }, EMV_OK, "0400000000"},
    {"IccKeyAlgorithm", kCda, [](Certificates &c) { c.icc_algorithm = "02"; }, EMV_OK,
     "0400000000"},
    {"StaticDataHashAlgorithm", kSda, [](Certificates &c) { c.static_hash = "02"; }, EMV_OK,
     "4200000000"},
    // A trailer other than BC is no certificate: the driver decides.
    {"IssuerTrailer", kCda, [](Certificates &c) { c.issuer_trailer = 0xBD; },
     EMV_RESULT_INVALID_FORMAT, "0000000000"},
    // The CA key is the one of the AID's RID and the card's index.
    {"UnknownCaIndex", kCda, [](Certificates &c) { c.ca_index = 0x02; }, EMV_OK, "0400000000"},
    {"AnotherKeyOfTheSameRid", kCda, [](Certificates &c) { c.other_key_of_the_rid = true; },
     EMV_OK, "0000000000"},
    // The tag list may name the AIP only.
    {"TagListNamesAnotherTag", kCda, [](Certificates &c) { c.tag_list = "5A"; }, EMV_OK,
     "0400000000"},
    {"TagListNamesAnotherTagUnderSda", kSda, [](Certificates &c) { c.tag_list = "5A"; }, EMV_OK,
     "4200000000"},
    {"NoTagList", kCda, [](Certificates &c) { c.tag_list = ""; }, EMV_OK, "0000000000"},
    // The terminal's revocation list: RID, CA index, issuer certificate serial.
    {"IssuerCertificateRevoked", kCda,
     [](Certificates &c) { c.revoked = "A000000999 01 000002 A000000999 01 000001"; }, EMV_OK,
     "0400000000"},
    {"AnotherCertificateRevoked", kCda,
     [](Certificates &c) { c.revoked = "A000000999 01 000002 A000000999 02 000001"; }, EMV_OK,
     "0000000000"},
    // Data the card should give and did not.
    {"NoCaIndex", kCda, [](Certificates &c) { c.absent = {0x8F}; }, EMV_OK, "2400000000"},
    {"NoIssuerCertificate", kCda, [](Certificates &c) { c.absent = {0x90}; }, EMV_OK,
     "2400000000"},
    {"NoIssuerRemainder", kCda, [](Certificates &c) { c.absent = {0x92}; }, EMV_OK,
     "2400000000"},
    {"NoIccCertificate", kCda, [](Certificates &c) { c.absent = {0x9F46}; }, EMV_OK,
     "2400000000"},
    {"NoIccRemainder", kCda, [](Certificates &c) { c.absent = {0x9F48}; }, EMV_OK,
     "2400000000"},
    {"NoSignedStaticData", kSda, [](Certificates &c) { c.absent = {0x93}; }, EMV_OK,
     "6200000000"},
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class Certificate : public EmvOda, public ::testing::WithParamInterface<Row> {};

TEST_P(Certificate, OneWrongFieldFailsTheMethod)
{
    const Row &r = GetParam();
    Certificates c;
    r.change(c);
    EXPECT_EQ(authenticate(c, r.aip), r.rc);
    EXPECT_EQ(tvr(), r.tvr);
    const bytes *tsi = emvk_get(ctx_.get(), 0x9B);
    EXPECT_EQ(tsi ? hexs(*tsi) : "", "8000"); // performed, whatever came of it
    bool cda_holds =
        std::string(r.aip) == kCda && r.rc == EMV_OK && std::string(r.tvr) == "0000000000";
    EXPECT_EQ(ctx_->cda, cda_holds); // signed cryptograms only with a recovered key
}

INSTANTIATE_TEST_SUITE_P(EmvOda, Certificate, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The method: the strongest that card and terminal share ----

TEST_F(EmvOda, MethodIsTheStrongestBothSupport)
{
    struct Case {
        const char *aip, *caps;
        int method;
        const char *tvr;
    };
    // AIP byte 1: 40 SDA, 20 DDA, 01 CDA; capabilities byte 3: 80 SDA, 40 DDA,
    // 08 CDA. Without a method: "not performed".
    const Case cases[] = {
        {"6101", "E0F8C8", EMV_ODA_CDA, "0000000000"},
        {"6101", "E0F8C0", EMV_ODA_DDA, "0000000000"},
        {"6101", "E0F880", EMV_ODA_SDA, "0200000000"},
        {"6101", "E0F808", EMV_ODA_CDA, "0000000000"},
        {"6101", "E0F800", EMV_ODA_NONE, "8000000000"},
        {"4000", "E0F8C8", EMV_ODA_SDA, "0200000000"},
        {"2000", "E0F888", EMV_ODA_NONE, "8000000000"},
        {"0100", "E0F840", EMV_ODA_NONE, "8000000000"},
        {"0000", "E0F8C8", EMV_ODA_NONE, "8000000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.aip) + " " + c.caps);
        Certificates right;
        ctx_.reset();
        authenticate(right, c.aip, c.caps);
        EXPECT_EQ(ctx_->oda_method, c.method);
        // DDA asks the card, and there is none: only its failure may show.
        if (c.method != EMV_ODA_DDA) {
            EXPECT_EQ(tvr(), c.tvr);
        }
    }
}

} // namespace
