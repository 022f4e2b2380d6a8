/*
 * The simulated card readers: the contact slot with its card, and the devices
 * behind the card reader layer's descriptors.
 *
 * sim_card_readers_install registers the contact reader (/dev/emvl1_uart) and
 * the contactless reader (/dev/emvl1_ctls, with its field: sim_ctls_field.h)
 * as simulated devices, so that the card reader layer (emv_hal.cpp) can open
 * them. A card is inserted from a card
 * profile (sim_emv_card.h) found in the simulated root's card folder
 * "/sim/cards/" ("PROFILE.ini"); these are the calls behind the control
 * socket's "card insert PROFILE" and "card remove".
 *
 * A test may switch on a log of the APDUs the card answered, with their
 * answers: off by default (the terminal build links this slot too), bounded to
 * the last SIM_CARD_LOG_MAX exchanges, and the PIN block of a VERIFY is masked
 * before it is kept. Switches make the card mute, refuse to power up or alter
 * its answers.
 *
 * Any thread may call these functions (the control socket inserts while the
 * main thread talks to the card); one mutex guards the slot.
 */
#pragma once

#include "sim/emv_crypto.h"

#include <functional>
#include <string>
#include <vector>

/* The folder of card profiles under the root. */
#define SIM_CARDS_DIR "/sim/cards"

/* Registers the simulated reader devices (idempotent per process). */
void sim_card_readers_install(void);

/* Inserts the card of a profile: a name ("offline_pin", looked up as
 * <root>/sim/cards/offline_pin.ini) or a path containing '/' (used as it is).
 * A card already in the slot is taken out first. 0, or -1 with *error set (an
 * unknown or malformed profile; the slot is then empty). */
int sim_card_insert(const char *profile, std::string *error = nullptr);
/* Takes the card out. 0, or -1 when the slot was empty. */
int sim_card_remove(void);
bool sim_card_present(void);
/* True while the card is powered. */
bool sim_card_powered(void);

/* One command and the card's answer (SW1 SW2 last; empty when it was mute). */
struct SimApdu {
    bytes command;
    bytes answer;
};
/* The most exchanges the log keeps; older ones are dropped first. */
#define SIM_CARD_LOG_MAX 256
/* Switches the log on or off; switching it off also empties it. */
void sim_card_keep_log(bool on);
/* The exchanges logged, oldest first; the data of a VERIFY command is FF. */
std::vector<SimApdu> sim_card_apdu_log(void);
void sim_card_clear_log(void);

/* Switches: a mute card answers nothing; a dead card does not power up. */
void sim_card_mute(bool mute);
void sim_card_fail_power_up(bool fail);
/* A card that misbehaves: alter(command, &answer) may change each answer of a
 * powered card before it is logged and returned (none: the card's own answers).
 * It runs under the slot's mutex and must not call these functions. */
using SimAnswerAlter = std::function<void(const bytes &command, bytes *answer)>;
void sim_card_alter_answers(SimAnswerAlter alter);

/* The card's counters, for tests: the PIN try counter and the ATC (-1 without a
 * card). */
int sim_card_pin_tries(void);
int sim_card_atc(void);

/* ---- Used by the card reader layer ---- */
/* Powers the card up: its ATR, or false (no card, or the power-up switch). */
bool sim_card_power_up(bytes *atr);
void sim_card_power_down(void);
/* Answers one command APDU; false when no powered card answered. */
bool sim_card_transmit(const bytes &command, bytes *answer);
