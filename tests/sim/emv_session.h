// A contact EMV session for the kernel's tests, step by step: the terminal's
// configuration as the application hands it over, callbacks that note what
// they were asked and answer from a script, and a driver that calls the
// kernel's steps in the order of the application's contact driver and stops at
// the first one that does not answer 0 (the two cardholder verification
// outcomes that go on excepted). What the kernel held at the end, the commands
// it sent and the callbacks' order come back for the test to check.
#pragma once

#include "emv_test.h"
#include "platform/emv_kernel.h"
#include "sim/emv_fixtures.h"

#include <deque>
#include <functional>
#include <utility>
#include <vector>

// The terminal's configuration: the property record with its applications
// and kernel information, and the CA keys.
class EmvTerminal {
public:
    // The test terminal: country and currency 0826, attended and online
    // capable (9F35 22), every CVM and offline data authentication method
    // (9F33 E0F8C8), floor limit 100.00, action codes that send a transaction
    // over the floor limit online, the two AIDs of the card profiles (partial
    // selection off) and the simulated CA's key.
    EmvTerminal();
    EmvTerminal(const EmvTerminal &) = delete;
    EmvTerminal &operator=(const EmvTerminal &) = delete;

    // Sets the value of the slot that holds tag: a terminal slot, a kernel
    // information slot, or the slot of every application. "" unsets it.
    void set(uint32_t tag, const std::string &hex);
    // Allows partial selection for every application.
    void allow_partial_selection(bool on);
    // The CA keys after the simulated CA's own.
    void add_key(const bytes &rid, uint8_t index, const bytes &modulus);

    PARAMS params();
    Property *property() { return &property_; }

    EmvCaKey ca; // the simulated CA, private key included

private:
    OBJECT *slot(uint32_t tag, int application);

    Property property_{};
    KernelInfo kernel_{};
    APPL appl_[2]{};
    std::deque<bytes> values_; // owns every value the records point to
    std::vector<CAPKEntry> keys_;
};

// How the callbacks answer.
struct EmvScript {
    // PIN entries in turn: digits, "cancel", "bypass", "fail" (the PIN pad
    // fails) or "unstored" (entered, but the secure store keeps no PIN).
    std::vector<std::string> pins;
    // The host's answer to an authorisation (a 70 template); none: no answer.
    std::function<bytes()> host;
};

// What a session left.
struct EmvRun {
    int step = -1;   // the code of the step that ended it (0: completed)
    int result = -1; // EMV_OUTCOME_ of the completion
    std::map<uint32_t, bytes> objects; // the kernel's objects at the end
    std::vector<std::string> calls;    // the callbacks, in order
    std::vector<bytes> commands;       // every command APDU sent
    std::vector<int> attempts;         // the code of each candidate tried
    bytes static_data;                 // the records signed for authentication
    int method = -1;                   // the offline data authentication method

    std::string hex(uint32_t tag) const;
    // The commands of one instruction (CLA INS), in order.
    std::vector<bytes> sent(uint8_t cla, uint8_t ins) const;
    // The callbacks and the commands that decide (VERIFY, GENERATE AC,
    // EXTERNAL AUTHENTICATE, script commands) as "apdu CLAINS".
    std::vector<std::string> decisive() const;
};

class EmvSession : public ::testing::Test {
public:
    using Changes = std::vector<std::pair<std::string, std::string>>;

protected:
    void SetUp() override;
    void TearDown() override;

    std::string cards() const { return root_.path() + "/sim/cards/"; }

    // A profile changed from a shipped one: in each section named, a key given
    // replaces the line of that key or is added at the section's head; a value
    // of "-" removes the line. Written as NAME.ini beside the shipped ones;
    // the profile's name is returned.
    std::string variant(const std::string &profile, const std::string &name,
                        const std::map<std::string, Changes> &sections);
    // Certifies a profile again with the simulated CA (after a change of its
    // signed data).
    void certify(const std::string &profile);

    // Runs a whole session with the card of profile; amount as 6 BCD bytes.
    EmvRun run(const std::string &profile, const char *amount = "000000001000");

    SimRoot root_;
    EmvTerminal terminal_;
    EmvScript script_;
    bytes today_ = hx("251212"); // the transaction date the driver hands over
    // Called once the application is selected, before its records are read.
    std::function<void(EMV_HANDLE)> after_selection_;
    // Called after processing restrictions, before cardholder verification.
    std::function<void(EMV_HANDLE)> before_cvm_;
};

// The issuer's answer to the ARQC of the context of handle (nullptr: the
// running session's): 8A with the ARC and 91 with the ARPC (wrong in its last
// byte when asked), and any script templates after them.
bytes emv_host_answer(EMV_HANDLE handle, const std::string &arc, bool arpc_wrong = false,
                      const bytes &scripts = {});
// A script command with its MAC under the card's session key, over the ATC and
// the ARQC of the context of handle (nullptr: the running session's); the MAC
// wrong in its last byte when asked.
bytes emv_script_command(EMV_HANDLE handle, const bytes &header, const bytes &data,
                         bool mac_wrong = false);
// A TLV with a one-byte tag and a short length.
bytes emv_tlv(uint8_t tag, const bytes &value);
