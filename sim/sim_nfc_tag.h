/*
 * Raw pass-through on the simulated contactless reader: the reader's three
 * settings requests and the card profile type "nfc_tag", a tag that answers
 * raw commands (no APDUs, no EMV).
 *
 * The reader takes CTLS_IOCTL_GP_SET_READER_MODE, CTLS_IOCTL_GP_SET_APP_CARD_DET
 * and CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT (an int behind the argument each), keeps
 * what it was given for tests, and can be switched to fail each one. An
 * exchange that no card answers returns at once; the response time-out it
 * stands for is recorded, never waited.
 *
 * A tag profile (<root>/sim/cards/NAME.ini):
 *
 *   [card]
 *   type = nfc_tag
 *   answer_after = 2     exchanges the tag lets pass unanswered first, as a
 *                        polling card coming into range (default 0)
 *   mute = 1             the tag never answers (default 0)
 *   reader_error = 1     the reader fails every exchange with it (default 0)
 *   [answers]
 *   06 = 0F 01 02        a command starting with these bytes (hex) gets this
 *                        answer; the longest matching prefix wins; a command
 *                        no prefix matches gets no answer
 *
 * Any thread; one mutex guards the settings and the records.
 */
#pragma once

#include <vector>

/* Registers the requests and the profile type (idempotent per process; the
 * contactless reader's installation calls it). */
void sim_nfc_install(void);

/* One setting the reader took: the request and the int it pointed to. */
struct SimNfcSetting {
    unsigned long request;
    int value;
};
/* The settings taken, oldest first (failed requests are not among them). */
std::vector<SimNfcSetting> sim_nfc_settings(void);
/* The response time-out the reader holds, in milliseconds (200 at first). */
int sim_nfc_response_timeout(void);
/* Makes request fail with err (0 clears the switch). */
void sim_nfc_fail_request(unsigned long request, int err);
/* The response time-outs of the exchanges no card answered, oldest first. */
std::vector<int> sim_nfc_unanswered(void);
/* Forgets the settings and the unanswered exchanges, clears the switches and
 * sets the response time-out back to 200. */
void sim_nfc_reset(void);

/* ---- Used by the card reader layer ---- */
/* Records an exchange that no card answered. */
void sim_nfc_note_unanswered(void);
