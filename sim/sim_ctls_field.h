/*
 * The simulated contactless reader /dev/emvl1_ctls and its field.
 *
 * The field holds the cards a person tapped, in the order they came (the
 * control socket's "tap PROFILE [PROFILE]"). A card stays in the field until
 * the reader has read it (the kernel takes it away when it is done with it, as
 * a cardholder lifts the card once the reader beeps) or until "tap remove".
 * Each card in the field is an object that answers exchanges (SimCtlsCard);
 * its kind is the profile's type:
 *
 *   [card]
 *   type = emv        an EMV contactless card (the default): the rest of the
 *                     profile is an EMV card profile (sim/sim_emv_card.h) with
 *                     the contactless keys described there
 *
 * Further types register a loader with sim_ctls_add_type; the loader reads
 * the rest of the profile itself. Profiles live where the contact cards' do,
 * <root>/sim/cards/PROFILE.ini.
 *
 * The reader answers exchanges (the card reader layer's CTLS_transceive) with
 * the first card of the field; several cards in the field is a collision the
 * entry point sees with sim_ctls_field_count. Device requests on the reader's
 * descriptors go to handlers registered with sim_ctls_reader_add_request;
 * a request without one fails with ENOTTY, as the driver answers.
 *
 * A log of the exchanges (commands and answers) can be switched on, as on the
 * contact slot.
 *
 * Any thread may call these functions (the control socket taps while the main
 * thread reads); one mutex guards the field. A card's exchange runs under it.
 */
#pragma once

#include "sim/emv_crypto.h"
#include "sim/sim_card_slot.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

/* What a card made of one exchange. */
struct SimCtlsReply {
    enum Kind {
        Answer,     /* the card answered: answer holds its bytes */
        Mute,       /* the card gave no answer in time */
        ReaderError /* the reader itself failed the exchange */
    } kind = Answer;
    bytes answer;
};

/* A card in the field. */
class SimCtlsCard {
public:
    virtual ~SimCtlsCard() = default;
    /* The profile type it was read from ("emv", ...). */
    virtual std::string type() const = 0;
    /* The card enters the field and is powered: a fresh session. */
    virtual void activate() = 0;
    /* One exchange with the reader. */
    virtual SimCtlsReply exchange(const bytes &command) = 0;
};

/* Reads a profile of one type (the [card] section's type key chose it):
 * the card, or nullptr with *error set. */
using SimCtlsLoader =
    std::function<std::unique_ptr<SimCtlsCard>(const std::string &path, std::string *error)>;

/* Adds (or replaces) the loader of a profile type. */
void sim_ctls_add_type(const std::string &type, SimCtlsLoader loader);

/* Answers one device request on the reader's descriptors: 0, or the errno
 * value the driver answers with. Runs with the reader device's lock held. */
using SimCtlsRequest = std::function<int(unsigned long arg)>;
/* Adds (or replaces) the handler of a request number. */
void sim_ctls_reader_add_request(unsigned long request, SimCtlsRequest handler);

/* Registers the reader device (idempotent per process; the contact readers
 * come with it). */
void sim_ctls_reader_install(void);

/* Puts the cards of the profiles (names as for sim_card_insert, or paths with
 * a '/') into the field, after those already there. All or nothing: 0, or -1
 * with *error set (an unknown or malformed profile; the field is unchanged). */
int sim_ctls_tap(const std::vector<std::string> &profiles, std::string *error = nullptr);
/* Takes every card out of the field (name empty) or the first card tapped
 * from that profile. The number of cards taken out. */
int sim_ctls_remove(const std::string &name = "");
/* The profile names of the cards in the field, in order. */
std::vector<std::string> sim_ctls_field(void);
int sim_ctls_field_count(void);

/* A descriptor that becomes readable when the field changes (a tap or a
 * removal), so that a poller waits on it instead of sleeping; the reader of
 * the event empties it with sim_ctls_field_seen. */
int sim_ctls_field_event_fd(void);
void sim_ctls_field_seen(void);

/* ---- Used by the card reader layer and the entry point ---- */
/* The first card of the field enters the reading: it is activated and
 * CTLS_check answers 1 until sim_ctls_read_done. false when the field is
 * empty. */
bool sim_ctls_start_reading(void);
/* The reading ends; with card_taken the card read leaves the field. */
void sim_ctls_read_done(bool card_taken);
/* True while a card is being read. */
bool sim_ctls_reading(void);
/* One exchange with the first card of the field (Mute when there is none). */
SimCtlsReply sim_ctls_exchange(const bytes &command);

/* The exchange log (see sim_card_slot.h for the entry). */
void sim_ctls_keep_log(bool on);
std::vector<SimApdu> sim_ctls_apdu_log(void);
