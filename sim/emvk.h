/*
 * The simulated contact EMV kernel: what its layers share.
 *
 * The kernel stands in for the closed contact kernel library behind
 * platform/emv_kernel.h. It runs a real EMV transaction over the card reader
 * layer (platform/emv_hal.h), laid out by the layers of the EMV books, one file a
 * layer, so that each step reads and tests alone:
 *   emvk_apdu.cpp      APDU transport over the card reader layer, with the log
 *                      callback around every APDU
 *   emvk_commands.cpp  the card commands (SELECT, READ RECORD, GET DATA, ...)
 *   emvk_dol.cpp       data object lists (PDOL, CDOL1, CDOL2, DDOL) and the
 *                      objects of card answers
 *   emvk_select.cpp    application selection: the payment system directory
 *                      with the directories nested in it,
 *                      the list of AIDs, the candidate list
 *   emvk_oda.cpp       offline data authentication (SDA, DDA, CDA)
 *   emvk_cvm.cpp       cardholder verification
 *   emvk_risk.cpp      processing restrictions, terminal risk management,
 *                      terminal action analysis
 *   emvk_context.cpp   the context of data objects and the configuration
 *   emvk_flow.cpp      the EMV_ functions: the transaction flow, with the
 *                      callbacks in the order the application relies on
 * The fault switches and the objects a test sets outside a transaction are
 * sim_emv_kernel.cpp.
 *
 * Main thread only: the kernel runs inside its caller's calls and calls the
 * callbacks of PARAMS on the same thread.
 */
#pragma once

#include "platform/emv_kernel.h"
#include "sim/emv_crypto.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

/* One data object of the context: its value and origin ('T', 'C', 'I'). The
 * value is wiped before it is freed or replaced, as a kernel does with card
 * data. */
struct EmvkObject {
    bytes value;
    char origin = 'T';

    EmvkObject() = default;
    EmvkObject(bytes v, char o) : value(std::move(v)), origin(o) {}
    EmvkObject(const EmvkObject &) = default;
    EmvkObject(EmvkObject &&) = default;
    EmvkObject &operator=(const EmvkObject &other)
    {
        if (this != &other) {
            wipe();
            value = other.value;
            origin = other.origin;
        }
        return *this;
    }
    EmvkObject &operator=(EmvkObject &&other) noexcept
    {
        if (this != &other) {
            wipe();
            value = std::move(other.value);
            origin = other.origin;
        }
        return *this;
    }
    ~EmvkObject() { wipe(); }
    void wipe();
};

/* A candidate with the storage its record points into. */
struct EmvkCandidate {
    EMV_CANDIDATE record{};
    bytes template_data;
    bytes aid;
};

struct emv_context {
    PARAMS *params = nullptr;
    int reader = -1;
    bool card_lost = false;  /* a command found no card (or a mute one) */
    std::map<uint32_t, EmvkObject> objects;
    std::map<uint32_t, bytes> configured; /* values last loaded from PARAMS */
    std::vector<std::pair<bytes, bool>> terminal_aids; /* AID, partial allowed */
    list_t candidates{};
    std::vector<std::unique_ptr<EmvkCandidate>> candidate_store;
    bytes pdol_data;         /* the data sent in GET PROCESSING OPTIONS */
    bytes signed_data;       /* CDA: PDOL data and the CDOL data sent so far */
    bytes static_data;       /* records signed for offline data authentication */
    int oda_method = EMV_ODA_NONE;
    bool cda = false;        /* CDA: the ICC key is known, cryptograms come signed */
    bytes icc_modulus, icc_exponent; /* recovered ICC public key */
    uint8_t first_cid = 0xFF; /* cryptogram type of the first GENERATE AC */
    enum { NotOnline, NoAnswer, Approved, Declined } host = NotOnline;
    bytes issuer_scripts;    /* the 70 template of the host's answer, for 72 */
};

/* ---- emvk_apdu.cpp ---- */
/* Sends one APDU and gives the answer (SW1 SW2 last), calling the log callback
 * before and after; false when no card answered (and ctx->card_lost, unless
 * the reader refused a VERIFY for want of a PIN). */
bool emvk_transmit(emv_context *ctx, const bytes &command, bytes *answer);
/* The SW of an answer as one number (0 for none). */
unsigned emvk_sw(const bytes &answer);

/* ---- emvk_commands.cpp ---- */
/* A case 1 to 4 command: header (CLA INS P1 P2), data (Lc and data when not
 * empty), Le 00 when le. The answer's data; *sw its status word (0: none). */
bytes emvk_command(emv_context *ctx, const bytes &header, const bytes &data, bool le,
                   unsigned *sw);
bytes emvk_select(emv_context *ctx, const bytes &name, bool next, unsigned *sw);
bytes emvk_read_record(emv_context *ctx, uint8_t sfi, uint8_t record, unsigned *sw);

/* ---- emvk_dol.cpp ---- */
/* The data of a DOL from the context's objects. */
bytes emvk_dol_data(const emv_context *ctx, const bytes &dol);
bytes emvk_dol_data(const std::map<uint32_t, EmvkObject> &objects, const bytes &dol);
/* Stores every primitive object of a TLV answer with an origin; false for a
 * malformed answer. */
bool emvk_store_objects(emv_context *ctx, const bytes &data, char origin);
bool emvk_store_objects(std::map<uint32_t, EmvkObject> *objects, const bytes &data, char origin);
/* The value of tag in BER-TLV data, searched depth first. */
bool emvk_find(const bytes &data, uint32_t tag, bytes *out);
/* Appends tag, length and value to out. */
void emvk_put_tlv(bytes *out, uint32_t tag, const bytes &value);

/* ---- emvk_context.cpp ---- */
/* True for the objects only the card can give (AIP, AFL, PAN, expiry date,
 * CDOLs, cryptogram information, ATC, cryptogram): a value of such a tag that
 * the application set is never taken for the card's. */
bool emvk_card_only(uint32_t tag);
/* The value of tag; for a card-only tag only a value the card gave. */
const bytes *emvk_get(const emv_context *ctx, uint32_t tag);
void emvk_set(emv_context *ctx, uint32_t tag, const bytes &value, char origin);
/* Sets bits of the TVR byte (1-based) or the TSI byte. */
void emvk_tvr(emv_context *ctx, int byte, uint8_t bits);
void emvk_tsi(emv_context *ctx, int byte, uint8_t bits);
/* Loads the terminal objects of PARAMS, and those of the configured
 * application of aid when given. A value the application changed since the
 * last load is kept. */
void emvk_load_configuration(emv_context *ctx, const bytes *aid);
/* A BCD number (an amount of format n) as a number; 0 for none. */
uint64_t emvk_bcd(const bytes *bcd);
/* The value of a terminal property slot (empty when not configured). */
bytes emvk_property(const emv_context *ctx, int slot);

/* ---- emvk_select.cpp ---- */
/* Builds ctx->candidates. 0; EMV_RESULT_NO_CANDIDATES when applications were
 * found blocked and none is left; EMV_RESULT_CARD_BLOCKED; EMV_RESULT_NO_CARD. */
int emvk_build_candidates(emv_context *ctx);
/* The AID of a candidate (4F of a directory entry, 84 of an FCI). */
bytes emvk_candidate_aid(const EMV_CANDIDATE *c);

/* ---- emvk_oda.cpp ---- */
/* Chooses the method and runs SDA or DDA, or recovers the ICC key for CDA
 * (whose signatures come with the cryptograms). EMV_OK, or
 * EMV_RESULT_INVALID_FORMAT for a certificate that is not one. */
int emvk_offline_data_authentication(emv_context *ctx);
/* Recovers the ICC public key; 0 or -1. */
int emvk_recover_icc_key(emv_context *ctx);
/* The key an offline PIN is enciphered under: the ICC PIN encipherment key
 * (9F2D, 9F2E and 9F2F when needed, certified by the issuer) when the card
 * gave 9F2D, else the ICC public key. A card that gave 9F2D and no key can be
 * recovered from it has none: 0, or -1. */
int emvk_recover_pin_key(emv_context *ctx, bytes *modulus, bytes *exponent);
/* CDA: checks the signed dynamic data 9F4B of a GENERATE AC answer (the
 * context holds its objects) and stores the cryptogram 9F26 and the ICC dynamic
 * number 9F4C it carries. true when the signature holds for the answer. */
bool emvk_cda_verify(emv_context *ctx, const bytes &answer);

/* ---- emvk_cvm.cpp ---- */
int emvk_cardholder_verification(emv_context *ctx);

/* ---- emvk_risk.cpp ---- */
void emvk_processing_restrictions(emv_context *ctx);
void emvk_terminal_risk_management(emv_context *ctx);
/* The cryptogram type to ask for: 00 AAC, 40 TC, 80 ARQC. */
uint8_t emvk_terminal_action_analysis(emv_context *ctx);
/* The default action when the host cannot be reached: 00 AAC or 40 TC. */
uint8_t emvk_default_action(emv_context *ctx);

/* ---- sim_emv_kernel.cpp ---- */
/* Notes, for sim_emv_closed_objects, what the context held as it closes. */
void emvk_note_closed_objects(const emv_context *ctx);
/* Counts a call of the kernel function fn; true with *code set when a test
 * asked for a fault on this call (sim_emv_kernel.h). */
bool emvk_fault_due(const char *fn, int *code);
/* True when the PAN is on the terminal's exception file. */
bool emvk_on_exception_file(const bytes &pan);
/* The draw of random transaction selection: 1 to 99. */
int emvk_random_draw(void);
/* The object a test set for the null handle. EMV_OK, or
 * EMV_RESULT_INVALID_ICC_DATA when none. */
int emvk_standing_object(uint32_t tag, EMV_DATA_OBJECT *object);
