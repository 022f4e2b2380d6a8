// The contact EMV session of the kernel's tests (see emv_session.h).
#include "emv_session.h"
#include "helper_build_paths.h"

#include "sim/emvk.h"
#include "sim/sim_emv_kernel.h"
#include "sim/sim_secure_store.h"

#include <fstream>
#include <sstream>

namespace {

// ---- The callbacks: one session at a time ----

EmvScript *script = nullptr;
EmvRun *recording = nullptr;
// Set once EMV_Init succeeds, so that code called back during the session can leave the handle
// null in object_of() and still reach the session's objects.
EMV_HANDLE current = nullptr;

// A length of 0 with return 0 stands for no answer: that is the outcome without a host function,
// and also when the reply exceeds EMV_AUTH_RESPONSE_SIZE, which is dropped whole rather than cut.
int on_auth(const unsigned char *, int, unsigned char *response, int *length)
{
    *length = 0;
    if (!script->host)
        return 0;
    bytes reply = script->host();
    if (reply.size() <= EMV_AUTH_RESPONSE_SIZE) {
        memcpy(response, reply.data(), reply.size());
        *length = (int)reply.size();
    }
    return 0;
}

void on_reversal(const unsigned char *, int) {}

int on_referral(const unsigned char *, int, void *, int *n)
{
    *n = 0;
    return 0;
}

void on_completion(const unsigned char *, int) {}

int on_proprietary(const EMV_TLV_RECORD *) { return 0; }

// Each call uses up one scripted entry from the front, so a PIN retry sees the next one; when the
// list has run out, the call counts as cancelled.
int on_get_pin(unsigned char *pin, int *length)
{
    if (script->pins.empty())
        return EMV_PIN_CANCELLED;
    std::string entry = script->pins.front();
    script->pins.erase(script->pins.begin());
    if (entry == "cancel")
        return EMV_PIN_CANCELLED;
    if (entry == "bypass")
        return EMV_PIN_BYPASSED;
    if (entry == "fail")
        return 1; // neither entered, cancelled nor bypassed
    // Emptied first, so that "unstored" leaves no PIN behind even if an earlier entry had put one
    // there.
    sim_secure_store_clear();
    if (entry == "unstored")
        entry = "0000"; // four digits entered that never reached the store
    else
        sim_secure_store_set_pin(entry.c_str());
    // The caller sees one asterisk per digit and the count, with no terminator; the digits go only
    // to the secure store. "1234" gives four asterisks and length 4.
    memset(pin, '*', entry.size());
    *length = (int)entry.size();
    return EMV_PIN_ENTERED;
}

void on_status(int) {}

void on_log(int type, const void *data, int length)
{
    const unsigned char *b = static_cast<const unsigned char *>(data);
    // Shorter commands are left out because EmvRun::sent() reads the first two bytes of each
    // recorded command unchecked.
    if (type == EMV_LOG_CMD_APDU && length >= 2 && recording)
        recording->commands.push_back(bytes(b, b + length));
}

} // namespace

// ---- The terminal ----

EmvTerminal::EmvTerminal()
{
    std::string error;
    if (emv_fixture_load_ca(VQX_SOURCE_DIR + "/tests/fixtures/emv/sim-ca.key", &ca, &error) != 0)
        ADD_FAILURE() << error;
    const char *aids[] = {"A0000009991010", "A0000009992010"};
    for (int i = 0; i < 2; i++) {
        appl_[i].object[0].tag = 0x84;
        appl_[i].object[4].tag = 0x9F09;
        appl_[i].object[5].tag = 0x9F1B;
        appl_[i].object[7].tag = 0xE001;
        // The objects keep bare pointers into values_, so stored bytes must stay in place and
        // unchanged for as long as the terminal is used.
        values_.push_back(hx(aids[i]));
        appl_[i].object[0].value = values_.back().data();
        appl_[i].object[0].length = 7;
    }
    property_.appl = appl_;
    property_.appl_count = 2;
    property_.kernel_info = &kernel_;
    const std::pair<uint32_t, const char *> defaults[] = {
        {0x9F1A, "0826"}, {0xDFDF02, "9F2608 9F2701 9F3602 9503"}, {0xDFDF05, "9F2608 9F3602"},
        {0xFF0D, "0000000000"}, {0xFF0E, "0000000000"}, {0xFF0F, "0000008000"},
        {0x9F33, "E0F8C8"}, {0x9F35, "22"}, {0x9F40, "6000F0A001"},
        {0x9F09, "0002"}, {0x9F1B, "00002710"}};
    for (const auto &[tag, value] : defaults)
        set(tag, value);
    add_key(ca.rid, ca.index, ca.modulus);
}

// Maps a tag to its fixed array position. The application number matters only for the last table;
// an unknown tag fails the test and gives null, on which set() stops.
OBJECT *EmvTerminal::slot(uint32_t tag, int application)
{
    static const std::pair<uint32_t, int> terminal_slots[] = {
        {0x9F1A, 8},   {0xDFDF01, 11}, {0xDFDF02, 12}, {0xDFDF03, 13}, {0xDFDF05, 15},
        {0xFF0D, 17},  {0xFF0E, 18},   {0xFF0F, 19},   {0xDFDF10, 20}, {0xDFDF11, 21},
        {0xDFDF12, 22}};
    static const std::pair<uint32_t, int> kernel_slots[] = {{0x9F33, 0}, {0x9F35, 1}, {0x9F40, 2}};
    static const std::pair<uint32_t, int> application_slots[] = {{0x97, 1}, {0x9F09, 4},
                                                                 {0x9F1B, 5}, {0x9F49, 6}};
    for (const auto &[t, s] : terminal_slots)
        if (t == tag)
            return &property_.object[s];
    for (const auto &[t, s] : kernel_slots)
        if (t == tag)
            return &kernel_.object[s];
    for (const auto &[t, s] : application_slots)
        if (t == tag)
            return &appl_[application].object[s];
    ADD_FAILURE() << "no slot for tag " << std::hex << tag;
    return nullptr;
}

void EmvTerminal::set(uint32_t tag, const std::string &hex)
{
    // A terminal or kernel tag finds the same slot on both passes, so the second just stores equal
    // bytes again; an application tag reaches each application's own slot.
    for (int application = 0; application < 2; application++) {
        OBJECT *o = slot(tag, application);
        if (o == nullptr)
            return;
        values_.push_back(hx(hex));
        o->tag = tag;
        o->length = (uint32_t)values_.back().size();
        o->value = o->length ? values_.back().data() : nullptr;
    }
}

void EmvTerminal::allow_partial_selection(bool on)
{
    // The switch is the number field of the 0xE001 object, which slot() does not offer, so set()
    // cannot reach it.
    for (APPL &a : appl_)
        a.object[7].number = on ? 1 : 0;
}

// r and m are used after further push_back calls, so values_ must be a container that keeps
// references to its elements valid while it grows.
void EmvTerminal::add_key(const bytes &rid, uint8_t index, const bytes &modulus)
{
    values_.push_back(rid);
    const bytes &r = values_.back();
    values_.push_back(modulus);
    const bytes &m = values_.back();
    values_.push_back({0x03});
    CAPKEntry k{};
    k.rid = const_cast<unsigned char *>(r.data());
    k.index = index;
    // Bytes to bits: a 128-byte modulus gives 1024.
    k.modulus_bits = (uint16_t)(m.size() * 8);
    k.exponent = values_.back().data();
    k.modulus = const_cast<unsigned char *>(m.data());
    keys_.push_back(k);
}

// The result points into this object and takes the key count as it stands now, so add keys before
// the call and keep the terminal alive through the session.
PARAMS EmvTerminal::params()
{
    PARAMS p{};
    p.property = &property_;
    p.capkeys = keys_.data();
    p.num_keys = (int)keys_.size();
    p.callback_auth = on_auth;
    p.callback_reversal = on_reversal;
    p.callback_referral = on_referral;
    p.callback_completion = on_completion;
    p.callback_store_proprietary_tlv = on_proprietary;
    p.callback_get_pin = on_get_pin;
    p.callback_set_status = on_status;
    p.callback_log_info = on_log;
    return p;
}

// ---- What a session left ----

std::string EmvRun::hex(uint32_t tag) const
{
    auto it = objects.find(tag);
    return it == objects.end() ? "" : hexs(it->second);
}

std::vector<bytes> EmvRun::sent(uint8_t cla, uint8_t ins) const
{
    std::vector<bytes> out;
    for (const bytes &c : commands)
        if (c[0] == cla && c[1] == ins)
            out.push_back(c);
    return out;
}

// ---- The session ----

void EmvSession::SetUp()
{
    ASSERT_TRUE(root_.ok());
    sim_card_readers_install();
    sim_emv_fault_clear();
    sim_secure_store_clear();
}

void EmvSession::TearDown()
{
    // These settings are made through free functions, not fixture members, so they are undone here
    // to keep them from reaching the next test.
    sim_card_alter_answers(nullptr);
    sim_card_remove();
    sim_emv_set_exception_file({});
    sim_emv_fix_random_draw(0);
}

// Copies a profile under a new name. Changed keys are dropped where they stood and written again
// right below their section header; the value "-" only drops them. With {"a", "5"} and {"b", "-"},
// the section starts with "a = 5" and has no b. A section the profile lacks is ignored.
std::string EmvSession::variant(const std::string &profile, const std::string &name,
                                const std::map<std::string, Changes> &sections)
{
    std::ifstream in(cards() + profile + ".ini");
    std::ostringstream out;
    std::string line;
    const Changes *changes = nullptr;
    while (std::getline(in, line)) {
        bool header = !line.empty() && line[0] == '[';
        if (header) {
            auto it = sections.find(line.substr(1, line.find(']') - 1));
            changes = it == sections.end() ? nullptr : &it->second;
        }
        bool changed = false;
        // The key must start the line and be followed by a space and the equals sign: "a" matches
        // "a = 1" but neither "a=1" nor "ab = 1".
        for (size_t i = 0; changes && !header && i < changes->size(); i++)
            changed |= line.rfind((*changes)[i].first + " =", 0) == 0;
        if (!changed)
            out << line << "\n";
        for (size_t i = 0; changes && header && i < changes->size(); i++)
            if ((*changes)[i].second != "-")
                out << (*changes)[i].first << " = " << (*changes)[i].second << "\n";
    }
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // name is returned.
    std::ofstream(cards() + name + ".ini") << out.str();
    return name;
}

void EmvSession::certify(const std::string &profile)
{
    std::string error;
    ASSERT_EQ(emv_fixture_certify(terminal_.ca, cards() + profile + ".ini", &error), 0) << error;
}

namespace {

// The driver: the steps in the order of the application's contact driver.
int drive(EMV_HANDLE *handle, PARAMS *params, const bytes &amount, int *result,
          std::vector<int> *attempts)
{
    // The handle goes straight to the caller's variable, so run() can still collect the objects
    // and end the session when a later step fails.
    int rc = EMV_Init(params, handle, HAL_SCR_DEVICE);
    if (rc)
        return rc;
    EMV_HANDLE h = *handle;
    current = h;
    int status = -1;
    const unsigned char now[6] = {0x25, 0x12, 0x12, 0x12, 0x00, 0x00};
    const unsigned char exponent = 2;
    // The chain stops at the first nonzero code, which rc then holds. The hx() temporaries live
    // until the whole condition is evaluated, long enough for the calls that take their pointers.
    if ((rc = EMV_ApplSelectionInit(h)) || (rc = EMV_ApplSelectionBuildTerminalList(h)) ||
        (rc = EMV_ContextInit(h)) || (rc = EMV_ContextInitFix(h, 2)) ||
        (rc = EMV_get_scr_status(h, &status)) || (rc = EMV_power_up_scr(h)) ||
        (rc = EMV_ContextAddCurTime(h, now)) || (rc = EMV_ContextSetTransactionType(h, 0x00)) ||
        (rc = EMV_ContextSetAmount(h, amount.data(), hx("0826").data())) ||
        (rc = EMV_ContextSetTagValue(h, 0x5F36, &exponent, 1)) ||
        (rc = EMV_ContextSetAmountOther(h, hx("000000000000").data())))
        return rc;
    list_t *candidates = nullptr;
    if ((rc = EMV_ApplSelectionBuildCandidateList(h, &candidates)))
        return rc;
    EMV_SELECTION_RESULT selected{};
    for (;;) { // the first candidate; one that fails makes way for the next
        // rc is 0 here only when the list was empty from the start; after failures it holds the
        // last candidate's code, which is returned instead.
        if (list_empty(candidates))
            return rc ? rc : EMV_RESULT_NO_CANDIDATES;
        list_node *first = list_begin(candidates);
        rc = EMV_SelectApplication(h, static_cast<EMV_CANDIDATE *>(first->data), &selected);
        if (rc == 0)
            rc = EMV_InitiateApplicationProcessing(h, &selected, nullptr);
        // One code per candidate tried, the successful 0 included, so a fallback shows as a
        // nonzero entry followed by 0.
        attempts->push_back(rc);
        if (rc == 0)
            break;
        // These two end the session at once, with the remaining candidates untried.
        if (rc == (int)EMV_RESULT_CARD_BLOCKED || rc == EMV_RESULT_READ_ERROR)
            return rc;
        list_remove(candidates, first);
    }
    unsigned char buffer[1250];
    int n = sizeof buffer;
    if ((rc = EMV_ReadApplData(h, &selected, buffer, &n)))
        return rc;
    // n takes the capacity in and brings the used length back, so it is set again before each
    // buffer is handed over.
    n = sizeof buffer;
    if ((rc = EMV_OfflineDataAuth(h, buffer, &n)) || (rc = EMV_ProcessRestrictions(h)))
        return rc;
    n = sizeof buffer;
    rc = EMV_CardHolderVerification(h, buffer, &n);
    // Signature and online PIN are nonzero but are outcomes of the verification, not failures, so
    // the session goes on.
    if (rc != 0 && rc != EMV_RESULT_SIGNATURE && rc != EMV_RESULT_ONLINE_PIN)
        return rc;
    unsigned char decision = 0, response[256];
    if ((rc = EMV_TerminalRiskMng(h)) || (rc = EMV_TerminalActionAnalysis(h, &decision)))
        return rc;
    n = sizeof response;
    if ((rc = EMV_RequestApplCryptogram(h, 1, decision, response, &n)))
        return rc;
    // A second variable, because n still holds the length of the card's response, which the next
    // call needs.
    int m = sizeof buffer;
    if ((rc = EMV_CardActionAnalysis(h, response, n, buffer, &m)) ||
        (rc = EMV_OnlineProcessing(h)))
        return rc;
    m = sizeof buffer;
    return EMV_Completion(h, result, buffer, &m);
}

} // namespace

// The callbacks reach the script and the record through file-level pointers, so these are set
// before drive() and cleared at the end, and two runs must not overlap. A failing step does not
// stop the collection: whatever the session holds by then is still copied.
EmvRun EmvSession::run(const std::string &profile, const char *amount)
{
    EmvRun out;
    std::string error;
    EXPECT_EQ(sim_card_insert(profile.c_str(), &error), 0) << error;
    PARAMS params = terminal_.params();
    // Without a callback the kernel has no PIN entry to call, which differs from an empty pin
    // list, where the entry is called and cancelled.
    if (!script_.pin_entry)
        params.callback_get_pin = nullptr;
    script = &script_;
    recording = &out;
    EMV_HANDLE handle = nullptr;
    out.step = drive(&handle, &params, hx(amount), &out.result, &out.attempts);
    if (handle) {
        // Everything is copied out before EMV_Terminate, after which the handle is no longer used.
        for (const auto &[tag, object] : handle->objects)
            out.objects[tag] = object.value;
        out.static_data = handle->static_data;
        out.method = EMV_determineCryptoMethod(handle);
        EMV_power_down_scr(handle);
        EMV_Terminate(handle);
    }
    current = nullptr;
    recording = nullptr;
    script = nullptr;
    return out;
}

// ---- The issuer ----

namespace {

bytes object_of(EMV_HANDLE handle, uint32_t tag)
{
    const bytes *v = emvk_get(handle ? handle : current, tag);
    return v ? *v : bytes();
}

} // namespace

// The length is a single byte, so BER-TLV limits the value to 127 bytes, also for the outer
// template with its scripts. Tag 0x8A with "00" gives 8A 02 30 30.
bytes emv_tlv(uint8_t tag, const bytes &value)
{
    bytes out = {tag, (uint8_t)value.size()};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The cryptogram's first two bytes are XORed with the response code before encryption under the
// session key: with "00", 12 34 becomes 22 04. So 0x9F26 must already be in the session and arc
// must have two characters.
bytes emv_host_answer(EMV_HANDLE handle, const std::string &arc, bool arpc_wrong,
                      const bytes &scripts)
{
    bytes arqc = object_of(handle, 0x9F26), atc = object_of(handle, 0x9F36);
    bytes x = arqc;
    x[0] ^= (uint8_t)arc[0];
    x[1] ^= (uint8_t)arc[1];
    bytes arpc = des3(session_key(atc), x);
    // One flipped bit keeps the length and layout right, so only the cryptogram's value is wrong.
    if (arpc_wrong)
        arpc[7] ^= 0x01;
    bytes inner = emv_tlv(0x8A, {(uint8_t)arc[0], (uint8_t)arc[1]});
    inner = cat(inner, emv_tlv(0x91, cat(arpc, {(uint8_t)arc[0], (uint8_t)arc[1]})));
    return emv_tlv(0x70, cat(inner, scripts));
}

bytes emv_script_command(EMV_HANDLE handle, const bytes &header, const bytes &data,
                         bool mac_wrong)
{
    // The length byte counts the data and the 4 MAC bytes, 12 for 8 bytes of data, and is itself
    // covered by the MAC.
    bytes apdu = cat(header, {(uint8_t)(data.size() + 4)});
    bytes atc = object_of(handle, 0x9F36), arqc = object_of(handle, 0x9F26);
    // The counter and cryptogram enter the MAC but not the command sent, which ties the script to
    // this transaction; only the first 4 MAC bytes are kept.
    bytes m = mac(session_key(atc), cat(cat(cat(apdu, atc), arqc), data));
    m.resize(4);
    if (mac_wrong)
        m[3] ^= 0x01;
    return cat(cat(apdu, data), m);
}
