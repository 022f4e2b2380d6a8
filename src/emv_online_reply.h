/*
 * What the contact and the contactless online authorisation share: the PIN
 * block that goes with the online request, and the reading of the host's
 * answer (template E0) into the kernel's response template 70 with the data
 * its MAC covers.
 *
 * Both kernels' callbacks call these on the main thread, inside a running
 * transaction.
 */
#pragma once

#include <cstdint>

struct mbuf;

/* Puts the online PIN block of the PIN the security processor holds for the
 * card's PAN (raw 5A bytes) into the TLV pool: DFAE04 the block and DFAE05 its
 * key serial number, or DFAE04 one failure byte (E3 to E6). A PAN of more than
 * 10 bytes gets no block at all (logged). */
void online_pin_block(const unsigned char *pan, int pan_length);

/* The log lines of the request that differ between the kernels: the
 * caller's name, the built line ("%s%s: ... return len = %d.\n", name and
 * length) and the line of an empty list ("%s%s: ... %s ...\n", name and
 * "E4"). */
struct OnlineRequestLines {
    const char *function;
    const char *built;
    const char *empty;
};

/* Builds the online request E4 { the list that build appends } into out
 * (capacity bytes; left alone when the request does not fit, its length is
 * still returned), logs it with the PIN values masked and masks sensitive
 * tags in what is sent next. Its length, or -1 when it cannot be built. */
int online_request(void (*build)(mbuf *list), const OnlineRequestLines &lines, uint8_t *out,
                   int capacity);

/* The host's answer, read element by element. */
struct OnlineReply {
    mbuf *kernel;   /* the 70 template's contents, in the order received */
    mbuf *mac_data; /* the elements the host MAC covers, as received */
    uint8_t mac[8] = {0};
    int mac_length = -1; /* -1: no DFAE06 */
    OnlineReply();
    ~OnlineReply();
    OnlineReply(const OnlineReply &) = delete;
    OnlineReply &operator=(const OnlineReply &) = delete;
};

/* Reads the answer (length bytes): 8A of two bytes (translated), 91, 71 and 72
 * (repaired) go to the kernel's part and the MAC data, DFAE06 of eight bytes
 * is the host MAC, anything else is logged and left. false when the answer is
 * empty, not a readable E0 template, or no memory is left ("No response data"
 * logged); a malformed element ends the reading with what came before it. */
bool online_reply_read(OnlineReply *reply, const uint8_t *answer, int length);

/* The host MAC check, when the terminal checks host data. */
enum OnlineMacCheck {
    ONLINE_MAC_OK = 0,       /* holds, or not checked */
    ONLINE_MAC_BAD_SIZE = 1, /* no MAC of exactly 8 bytes */
    ONLINE_MAC_REFUSED = 2,  /* the check failed or found the MAC invalid */
};
OnlineMacCheck online_reply_mac(OnlineReply *reply);

/* Writes 70 { the kernel's part } into response (capacity bytes): its length,
 * or 0 when there is nothing to send or it does not fit (logged). */
int online_reply_response(OnlineReply *reply, unsigned char *response, int capacity);
