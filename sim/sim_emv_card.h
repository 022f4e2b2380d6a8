/*
 * A simulated EMV contact card, at the level of APDUs, driven by a card profile.
 *
 * A profile is an INI file (read with iniparser):
 *
 *   [card]
 *   atr = 3B 65 00 00 9C 11 01 01 03   answer to reset (hex; blanks allowed)
 *   applications = credit debit        sections of the applications, in order
 *   pse = 1                            answers SELECT 1PAY.SYS.DDF01 (default 0)
 *   pse_sfi = 1                        SFI of the directory records (default 1)
 *   ddf = A000000999DD01               a directory nested in the PSE's: its DDF
 *                                      name (hex, 5 to 16 bytes); the PSE's
 *                                      directory lists it (61 { 9D name }) where
 *                                      its first application would be, else last
 *   ddf_sfi = 2                        SFI of its records (default 2; not pse_sfi)
 *   honour_le = 1                      a command whose Le is shorter than its
 *                                      answer's data gets the first Le bytes
 *                                      and 90 00, and GET RESPONSE (00 C0)
 *                                      the rest, cut to its Le in turn, as
 *                                      ISO 7816-4 lets a card; GET RESPONSE
 *                                      with nothing left answers 69 85
 *                                      (default 0: Le is ignored, the whole
 *                                      answer comes, GET RESPONSE is 6D 00)
 *   pin = 1234                         offline PIN (none: VERIFY is refused)
 *   pin_try_limit = 3                  (default 3)
 *   pin_tries = 3                      try counter at insertion (default: the limit)
 *   master_key = 16 bytes hex          triple-DES key of cryptograms and MACs
 *   atc = 0001                         application transaction counter at insertion
 *   last_online_atc = 0000             last online ATC register (none: GET DATA
 *                                      9F13 is refused); set to the ATC when
 *                                      issuer authentication succeeds
 *
 *   [credit]                           one application
 *   aid = A0000009991010
 *   label = SIM CREDIT                 application label (text)
 *   preferred_name = ...               (text, optional; code table 01)
 *   priority = 01                      application priority indicator (hex)
 *   blocked = 0                        1: SELECT answers 62 83, GPO 69 85
 *   in_ddf = 0                         1: listed in the nested directory, not
 *                                      in the PSE's
 *   pdol = 9F66 04 ...                 PDOL (hex, optional)
 *   aip = 5C00
 *   afl = 08010101 10010200            AFL entries (hex)
 *   record.1.1 = 57 5A 5F24            the tags of SFI 1 record 1, in order;
 *                                      the record is 70 { the tags' TLVs }
 *   fci_data = 5A                      tags whose TLVs the FCI carries as issuer
 *                                      discretionary data (A5 { BF0C { ... } })
 *   tag.5A = 4761739001010010          a data object of the application (hex)
 *   text.5F20 = CARDHOLDER/SIM         a data object given as text
 *   decision = offline                 first GENERATE AC: offline (TC when asked
 *                                      for one), online (ARQC at most) or decline
 *   second_ac = approve                second GENERATE AC: approve or decline
 *   issuer_auth_required = 0           1: a TC needs a right EXTERNAL AUTHENTICATE
 *   writable = 9F70 9F71               tags that a plain PUT DATA may change
 *
 * Contactless keys (a card tapped on the contactless reader, sim_ctls_field.h):
 *   [card] ppse = 1                    answers SELECT 2PAY.SYS.DDF01 with a
 *                                      directory entry per application
 *   [credit] kernel = 03               the application's kernel identifier (9F2A
 *                                      of its directory entry); an application
 *                                      with a kernel answers GET PROCESSING
 *                                      OPTIONS with its cryptogram (below)
 *   cvm = online_pin                   the card's CVM outcome when the terminal
 *                                      says a CVM is required (TTQ byte 2 bit
 *                                      40): none (default), signature,
 *                                      online_pin or device (the cardholder was
 *                                      verified on the phone); in 9F6C
 *   see_phone = 1                      the card asks the cardholder to see the
 *                                      phone: an AAC with DF4B 00 01 00
 *   insert_card = 1                    the card wants the contact interface: GPO
 *                                      answers 69 86
 *
 *   [credit.cert]                      written by the fixture tool: certificates
 *   tag.90 = ...                       (tags as above) and the ICC key pair:
 *   icc_modulus = ...                  the modulus and private exponent (hex)
 *   icc_private_exponent = ...
 *   pin_modulus = ...                  the PIN encipherment key pair, when the
 *   pin_private_exponent = ...         card has one (its certificate is 9F2D):
 *                                      an enciphered PIN is deciphered with it,
 *                                      else with the ICC key pair
 *
 * The card answers SELECT (PSE and by AID, first and next occurrence),
 * READ RECORD, GET PROCESSING OPTIONS, GET DATA (9F36, 9F17, 9F13 and the
 * application's objects), PUT DATA (plain for writable tags, 04 DA with a MAC for
 * any object), GET CHALLENGE, VERIFY (plain 80 and enciphered 88 PIN, with the
 * try counter), INTERNAL AUTHENTICATE (dynamic signature, format 1), GENERATE AC
 * (format 2 answer 77 { 9F27, 9F36, 9F26, 9F10 }; with P1 bit 10 for a TC or an
 * ARQC, combined DDA/AC generation: 77 { 9F27, 9F36, 9F4B, 9F10 }, the signed
 * dynamic data holding the cryptogram and the SHA-1 of the PDOL data, the CDOL
 * data so far and the answer's other objects), EXTERNAL AUTHENTICATE and the
 * issuer script commands APPLICATION BLOCK (84 1E), APPLICATION UNBLOCK (84 18),
 * PIN UNBLOCK (84 24) and PUT DATA (04 DA), each with a MAC.
 *
 * Cryptograms (see emv_crypto.h for the keys and the MAC): the session key is
 * derived from master_key and the ATC; the cryptogram 9F26 is the MAC over the
 * CDOL data as received, the AIP, the ATC and the issuer application data 9F10.
 * The ARPC of EXTERNAL AUTHENTICATE (91 = ARPC | ARC) is the ARQC XOR
 * (ARC | 00 x 6) enciphered under the session key. A script command's MAC is the
 * first 4 bytes of the MAC over CLA INS P1 P2 Lc | ATC | ARQC | data.
 * A contactless application answers GET PROCESSING OPTIONS with
 * 77 { 82 AIP, 94 AFL, 9F36 ATC, 9F27, 9F26, 9F10, 9F6C } (and DF4B for
 * see_phone): its cryptogram is made as a GENERATE AC's with the PDOL data
 * in place of the CDOL data. Its decision: decline and a refund (9C 20) give
 * an AAC, online an ARQC, offline a TC unless the terminal asks for an online
 * cryptogram (TTQ byte 2 bit 80), when it gives an ARQC.
 * The issuer application data is 06 01 0A 03 and the card verification results:
 * byte 1 the cryptogram type (00 AAC, 40 TC, 80 ARQC), byte 2 04 when offline PIN
 * was verified, 01 when the PIN try limit is exceeded, byte 3 80 when issuer
 * authentication failed.
 *
 * Not thread-safe: its owner (the card slot) serialises the calls.
 */
#pragma once

#include "sim/emv_crypto.h"

#include <map>
#include <memory>
#include <string>

class SimEmvCard {
public:
    struct Application {
        std::string name;
        bytes aid;
        std::string label, preferred_name;
        uint8_t priority = 0;
        bool blocked = false;
        bool in_ddf = false;
        bytes pdol, aip, afl;
        std::map<std::pair<int, int>, std::vector<uint32_t>> records;
        std::vector<uint32_t> fci_data;
        std::map<uint32_t, bytes> objects;
        enum Decision { Offline, Online, Decline } decision = Offline;
        bool second_approve = true;
        bool issuer_auth_required = false;
        std::vector<uint32_t> writable;
        bytes icc_modulus, icc_private_exponent;
        bytes pin_modulus, pin_private_exponent; /* empty: the ICC key deciphers */
        /* Contactless (kernel 0: a contact-only application). */
        uint8_t kernel = 0;
        enum Cvm { NoCvm, Signature, OnlinePin, Device } cvm = NoCvm;
        bool see_phone = false;
        bool insert_card = false;
    };

    /* Reads a profile. nullptr with *error set when it cannot be read or is
     * malformed. */
    static std::unique_ptr<SimEmvCard> load(const std::string &path, std::string *error);

    const bytes &atr() const { return atr_; }
    /* A cold reset: the selection and the transaction are forgotten; the
     * counters stay. */
    void reset();
    /* Answers one command APDU: data and SW1 SW2. */
    bytes transmit(const bytes &command);

    /* Keeps the card's counters -- the transaction counter and the last
     * online ATC -- in the file at path (the simulator's own state), as a
     * card keeps them from one insertion to the next: they are taken from
     * there when the file was written for the profile's counters as they
     * stand now (a profile edited since starts afresh), and written anew
     * whenever they move. A file that cannot be written leaves the counters
     * in memory only. */
    void keep_counters_in(const std::string &path);

    int pin_tries() const { return pin_tries_; }
    unsigned atc() const { return atc_; }
    /* The key the issuer shares with the card (its cryptograms, the ARPC). */
    const bytes &master_key() const { return master_key_; }
    /* The applications of the profile, in order. */
    const std::vector<Application> &applications() const { return apps_; }
    /* True when the application with this AID is blocked. */
    bool blocked(const bytes &aid) const;


private:
    SimEmvCard() = default;

    /* The answer of one command (its data already taken from c). */
    bytes answer(const bytes &c, const bytes &data);
    /* honour_le: GET RESPONSE, and an answer cut to Le (-1: none, 0: 256)
     * with what was cut off kept for GET RESPONSE. */
    bytes get_response();
    bytes cut_to_le(const bytes &r, int le);

    bytes select(const bytes &name, uint8_t p2);
    bytes read_record(uint8_t record, uint8_t p2);
    bytes get_processing_options(const bytes &data);
    bytes contactless_gpo(const bytes &pdol_data);
    bytes get_data(uint8_t p1, uint8_t p2);
    bytes put_data(const bytes &command, const bytes &data, bool secured);
    bytes get_challenge();
    bytes verify(uint8_t p2, const bytes &data);
    bytes internal_authenticate(const bytes &data);
    bytes generate_ac(uint8_t p1, const bytes &data);
    bytes external_authenticate(const bytes &data);
    bytes script_command(const bytes &command, const bytes &data);

    bytes fci(const Application &app) const;
    bytes directory_fci(const bytes &name, int sfi) const;
    bytes ppse_fci() const;
    bytes directory_record(bool nested) const;
    /* The TLVs of the application's objects of tags, in order (missing ones
     * left out). */
    static bytes objects_of(const Application &app, const std::vector<uint32_t> &tags);
    bytes record_of(const Application &app, int sfi, int record) const;
    bool script_mac_ok(const bytes &command, const bytes &data) const;
    bytes session_key() const;
    /* The cryptogram of data (a DOL's data as received) and its IAD; empty
     * when the key fails. */
    bytes cryptogram(const bytes &data, const bytes &iad) const;
    bool combined_signature(uint8_t type, const bytes &ac, const bytes &iad,
                            const bytes &unpredictable, bytes *out);
    bool sign_dynamic_data(const bytes &dynamic, const bytes &terminal_data, bytes *out);
    /* Counts one transaction on the ATC, kept where keep_counters_in says. */
    void count_transaction();
    void store_counters() const;

    bytes atr_;
    bool pse_ = false;
    bool ppse_ = false;
    bool honour_le_ = false;
    int pse_sfi_ = 1;
    bytes ddf_;        /* the nested directory's DDF name; empty: none */
    int ddf_sfi_ = 2;
    std::string pin_;
    int pin_try_limit_ = 3;
    int pin_tries_ = 3;
    bytes master_key_;
    unsigned atc_ = 0;
    int last_online_atc_ = -1; /* -1: the card keeps no last online ATC */
    unsigned profile_atc_ = 0;       /* the counters as the profile gives them */
    int profile_last_online_atc_ = -1;
    std::string counters_file_;      /* where they are kept; empty: nowhere */
    std::vector<Application> apps_;

    /* State of one session (cleared by reset). */
    Application *current_ = nullptr; /* the selected application */
    bool directory_selected_ = false; /* the PSE or the nested DDF */
    bool processing_ = false;         /* GPO done */
    int ac_count_ = 0;                /* GENERATE AC answered */
    bytes arqc_;                      /* the last ARQC */
    bytes signed_transaction_data_;   /* PDOL and CDOL data, for CDA */
    bool issuer_authenticated_ = false;
    bool issuer_auth_failed_ = false;
    bool pin_verified_ = false;
    bytes challenge_;                 /* the last GET CHALLENGE, used once */
    std::string last_select_name_;
    size_t next_occurrence_ = 0;
    bytes rest_;                      /* honour_le: what the last cut left */
};

/* The file in which a card inserted or tapped from the profile at
 * profile_path keeps its counters under the current root:
 * <root>/sim/card-counters/NAME.ini, NAME the profile's file name without
 * ".ini". */
std::string sim_card_counters_path(const std::string &profile_path);
