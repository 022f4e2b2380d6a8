/*
 * Stand-in of the card reader layer (see platform/emv_hal.h), over the
 * simulated readers and card of sim_card_slot.
 *
 * The layer remembers which descriptors it opened as contact readers. Every slot
 * call looks at the current descriptor emvl1_dev_fd and refuses with
 * HAL_SCR_NO_READER unless it is one of them and still open: a caller that
 * leaves the contactless descriptor (or a closed one) current finds out at its
 * next slot call, as on the terminal.
 *
 * The secure path of offline PIN: a plain VERIFY whose PIN block carries the
 * digit count and zero digits gets its digits from the secure PIN store; an
 * enciphered VERIFY gets the block that the PIN encipherment left with the
 * store. When the store has nothing for it the VERIFY never reaches the card
 * (HAL_SCR_NO_PIN): a made-up PIN would cost the cardholder a try.
 *
 * The contactless reader (sim_ctls_field.h) is one descriptor: CTLS_init opens
 * it once and makes it current, CTLS_close closes it; exchanges go to the
 * first card of its field. An exchange that no card answers returns at once
 * (sim_nfc_tag.h records the response time-out it stands for).
 *
 * The libraries are called from the main thread, except the contactless
 * reader, which NFC pass-through also opens, uses and closes on the shared
 * timer thread while the session loop polls the slot: the layer's reader
 * state (which descriptors are readers, the current one) is guarded by one
 * mutex. A slot poll that finds the contactless reader current fails as on
 * the terminal, and the poller opens its contact reader again.
 */
#include "platform/emv_hal.h"

#include "platform/device.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_ctls_field.h"
#include "sim/sim_nfc_tag.h"
#include "sim/sim_secure_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <mutex>
#include <set>

int emvl1_dev_fd = -1;

namespace {

std::mutex layer_lock;
std::set<int> contact_readers;
int ctls_fd = -1;

int check_slot(int slot)
{
    if (slot != 0)
        return HAL_SCR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(layer_lock);
    if (contact_readers.count(emvl1_dev_fd) == 0)
        return HAL_SCR_NO_READER;
    return HAL_SCR_OK;
}

/* Completes a plain offline PIN block from the secure store: the system sends
 * 2L followed by zero digits and F fill. A block that carries its digits goes
 * as it is. false when the block is a template the store cannot complete (no
 * PIN, or one of another length): sent as it is, it would cost the card a try. */
bool supply_plain_pin(bytes *command)
{
    bytes &c = *command;
    if (c.size() < 13 || c[4] != 8 || (c[5] >> 4) != 2)
        return true;
    size_t n = c[5] & 0x0F;
    if (n < 4 || n > 12)
        return true;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = c[6 + i / 2];
        if (((i % 2 == 0) ? b >> 4 : b & 0x0F) != 0)
            return true;
    }
    char pin[SIM_SECURE_PIN_MAX + 1];
    bool held = sim_secure_store_pin(pin, sizeof pin) == 0 && strlen(pin) == n;
    for (size_t i = 0; held && i < n; i++) {
        uint8_t d = (uint8_t)(pin[i] - '0');
        uint8_t &b = c[6 + i / 2];
        b = (i % 2 == 0) ? (uint8_t)((d << 4) | (b & 0x0F)) : (uint8_t)((b & 0xF0) | d);
    }
    OPENSSL_cleanse(pin, sizeof pin);
    return held;
}

/* Puts the block that the PIN encipherment left with the store in place of
 * the command's data; false when none of the data's length is waiting. */
bool supply_enciphered_pin(bytes *command)
{
    bytes &c = *command;
    if (c.size() < 6)
        return false;
    bytes block = sim_secure_store_take_enciphered();
    bool fits = !block.empty() && block.size() == c[4] && c.size() >= 5 + block.size();
    if (fits)
        std::copy(block.begin(), block.end(), c.begin() + 5);
    OPENSSL_cleanse(block.data(), block.size());
    return fits;
}

} // namespace

int hal_scr_open(int *handle, const char *device, int flags)
{
    (void)flags;
    if (handle == nullptr || device == nullptr)
        return HAL_SCR_BAD_ARGUMENT;
    int fd = dev_open(device, O_RDWR);
    if (fd < 0)
        return HAL_SCR_OPEN_FAILED;
    std::lock_guard<std::mutex> g(layer_lock);
    contact_readers.insert(fd);
    *handle = fd;
    emvl1_dev_fd = fd;
    return HAL_SCR_OK;
}

int hal_scr_close(int handle)
{
    bool last;
    {
        std::lock_guard<std::mutex> g(layer_lock);
        if (contact_readers.erase(handle) == 0)
            return HAL_SCR_BAD_ARGUMENT;
        dev_close(handle);
        if (emvl1_dev_fd == handle)
            emvl1_dev_fd = -1;
        last = contact_readers.empty();
    }
    if (last)
        sim_card_power_down(); /* the reader no longer drives the card */
    return HAL_SCR_OK;
}

int hal_scr_get_status(int slot, int *status)
{
    if (status == nullptr)
        return HAL_SCR_BAD_ARGUMENT;
    int rc = check_slot(slot);
    if (rc != HAL_SCR_OK)
        return rc;
    *status = sim_card_present() ? HAL_SCR_CARD_PRESENT : HAL_SCR_CARD_ABSENT;
    return HAL_SCR_OK;
}

int hal_scr_power_up(int slot, unsigned char *atr, int *length)
{
    if (atr == nullptr || length == nullptr || *length < 0)
        return HAL_SCR_BAD_ARGUMENT;
    int rc = check_slot(slot);
    if (rc != HAL_SCR_OK)
        return rc;
    bytes answer;
    if (!sim_card_power_up(&answer))
        return sim_card_present() ? HAL_SCR_MUTE : HAL_SCR_NO_CARD;
    if (answer.size() > (size_t)*length) {
        sim_card_power_down();
        return HAL_SCR_NO_ROOM;
    }
    memcpy(atr, answer.data(), answer.size());
    *length = (int)answer.size();
    return HAL_SCR_OK;
}

int hal_scr_power_down(int slot)
{
    int rc = check_slot(slot);
    if (rc == HAL_SCR_OK)
        sim_card_power_down();
    return rc;
}

int hal_scr_transmit(int slot, const unsigned char *command, int command_length,
                     unsigned char *answer, int *answer_length)
{
    if (command == nullptr || command_length < 4 || command_length > 261 ||
        answer == nullptr || answer_length == nullptr || *answer_length < 0)
        return HAL_SCR_BAD_ARGUMENT;
    int rc = check_slot(slot);
    if (rc != HAL_SCR_OK)
        return rc;
    if (!sim_card_present())
        return HAL_SCR_NO_CARD;
    if (!sim_card_powered())
        return HAL_SCR_NOT_POWERED;
    bytes c(command, command + command_length);
    bool supplied = true;
    if (c[0] == 0x00 && c[1] == 0x20 && c[2] == 0x00 && c[3] == 0x80)
        supplied = supply_plain_pin(&c);
    else if (c[0] == 0x00 && c[1] == 0x20 && c[2] == 0x00 && c[3] == 0x88)
        supplied = supply_enciphered_pin(&c);
    if (!supplied) {
        OPENSSL_cleanse(c.data(), c.size());
        return HAL_SCR_NO_PIN;
    }
    bytes reply;
    bool answered = sim_card_transmit(c, &reply);
    OPENSSL_cleanse(c.data(), c.size());
    if (!answered)
        return HAL_SCR_MUTE;
    if (reply.size() > (size_t)*answer_length)
        return HAL_SCR_NO_ROOM;
    memcpy(answer, reply.data(), reply.size());
    *answer_length = (int)reply.size();
    return HAL_SCR_OK;
}

/* ---- Contactless reader ---- */

int CTLS_init(int mode)
{
    (void)mode;
    std::lock_guard<std::mutex> g(layer_lock);
    if (ctls_fd < 0)
        ctls_fd = dev_open(CTLS_DEVICE, O_RDWR);
    if (ctls_fd < 0)
        return -1;
    emvl1_dev_fd = ctls_fd;
    return 0;
}

int CTLS_close(void)
{
    std::lock_guard<std::mutex> g(layer_lock);
    if (ctls_fd < 0)
        return -1;
    dev_close(ctls_fd);
    if (emvl1_dev_fd == ctls_fd)
        emvl1_dev_fd = -1;
    ctls_fd = -1;
    return 0;
}

int get_cless_device(void)
{
    std::lock_guard<std::mutex> g(layer_lock);
    return ctls_fd;
}

int CTLS_transceive(const unsigned char *tx, int length, unsigned char *rx, int capacity)
{
    std::lock_guard<std::mutex> g(layer_lock);
    if (ctls_fd < 0 || tx == nullptr || length <= 0 || rx == nullptr || capacity <= 0) {
        errno = EINVAL;
        return -1;
    }
    SimCtlsReply reply = sim_ctls_exchange(bytes(tx, tx + length));
    if (reply.kind == SimCtlsReply::ReaderError) {
        errno = EIO;
        return -1;
    }
    if (reply.kind == SimCtlsReply::Mute || reply.answer.empty()) {
        sim_nfc_note_unanswered();
        return 0;
    }
    if (reply.answer.size() > (size_t)capacity) {
        errno = EOVERFLOW;
        return -1;
    }
    memcpy(rx, reply.answer.data(), reply.answer.size());
    return (int)reply.answer.size();
}

int CTLS_check(void)
{
    std::lock_guard<std::mutex> g(layer_lock);
    return ctls_fd >= 0 && sim_ctls_reading() ? 1 : 0;
}
