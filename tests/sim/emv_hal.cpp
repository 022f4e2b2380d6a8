// The card reader layer: slot calls work on the current descriptor emvl1_dev_fd
// only while it is an open contact reader; whatever it fills is bounded by the
// capacity its caller gives.
#include "emv_test.h"

#include "platform/device.h"
#include "sim/sim_secure_store.h"

#include <fcntl.h>

namespace {

// Every slot call once, with a card present: its result.
struct SlotResults {
    // These are the return codes of the calls; status is not the card presence that
    // hal_scr_get_status writes through its pointer.
    int status, power_up, transmit, power_down;
};

// Nothing is asserted here, so a refused call does not stop the ones after it and the caller can
// compare all four codes. Power-up comes before transmit because an unpowered card would answer
// HAL_SCR_NOT_POWERED.
SlotResults slot_calls()
{
    SlotResults r;
    int status = -1;
    r.status = hal_scr_get_status(0, &status);
    unsigned char atr[HAL_SCR_ATR_MAX];
    int n = sizeof atr;
    r.power_up = hal_scr_power_up(0, atr, &n);
    const unsigned char select[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                                    0x00, 0x09, 0x99, 0x10, 0x10, 0x00};
    // The longest short APDU answer: 256 data bytes plus SW1 SW2.
    unsigned char answer[258];
    // n goes in as the capacity and comes back as the length, so it still holds the ATR's length
    // here; without the reset transmit would be offered only that much room.
    n = sizeof answer;
    r.transmit = hal_scr_transmit(0, select, sizeof select, answer, &n);
    r.power_down = hal_scr_power_down(0);
    return r;
}

TEST(EmvHal, SlotCallsFollowTheCurrentDescriptor)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    sim_card_readers_install();
    ASSERT_EQ(sim_card_insert("offline_pin"), 0);

    // A failure prints the enumerator's number, not its name: 2 is Contactless. The table below
    // runs in another order.
    enum Current { ContactOpen, ContactClosed, Contactless, ContactRestored, Unset, Foreign };
    struct Case {
        Current current;
        int expected;
    } cases[] = {
        {ContactOpen, HAL_SCR_OK},
        {Contactless, HAL_SCR_NO_READER},     // the contactless reader took over
        {ContactRestored, HAL_SCR_OK},        // the saved contact descriptor put back
        {ContactClosed, HAL_SCR_NO_READER},   // the saved descriptor was closed since
        {Unset, HAL_SCR_NO_READER},
        {Foreign, HAL_SCR_NO_READER},         // an open descriptor of another device
    };
    // Each round opens its own reader and ends with the descriptor at -1, so no case depends on
    // the one before. The card stays inserted throughout, so a refusal cannot come from a missing
    // card.
    for (const Case &c : cases) {
        int contact = -1;
        ASSERT_EQ(hal_scr_open(&contact, HAL_SCR_DEVICE, 0), HAL_SCR_OK);
        ASSERT_EQ(emvl1_dev_fd, contact); // opening makes it current
        // Opened in every round while the contact reader is still open, so the two numbers differ
        // and closing the reader in ContactClosed cannot hand its number to this device.
        int foreign = dev_open("/dev/null", O_RDONLY);
        int saved = emvl1_dev_fd;
        switch (c.current) {
        case ContactOpen:
            break;
        case Contactless:
            ASSERT_EQ(CTLS_init(1), 0);
            EXPECT_EQ(emvl1_dev_fd, get_cless_device());
            break;
        case ContactRestored:
            ASSERT_EQ(CTLS_init(1), 0);
            emvl1_dev_fd = saved;
            break;
        case ContactClosed:
            ASSERT_EQ(hal_scr_close(contact), HAL_SCR_OK);
            // Puts the stale number back after the close; an unset descriptor is the separate case
            // Unset.
            emvl1_dev_fd = saved;
            break;
        case Unset:
            emvl1_dev_fd = -1;
            break;
        case Foreign:
            emvl1_dev_fd = foreign;
            break;
        }
        SlotResults r = slot_calls();
        EXPECT_EQ(r.status, c.expected) << c.current;
        EXPECT_EQ(r.power_up, c.expected) << c.current;
        EXPECT_EQ(r.transmit, c.expected) << c.current;
        EXPECT_EQ(r.power_down, c.expected) << c.current;
        // The cleanup is the same for every case, so some closes have nothing left to close, such
        // as the reader in ContactClosed; their results are ignored.
        CTLS_close();
        hal_scr_close(contact);
        dev_close(foreign);
        emvl1_dev_fd = -1;
    }
}

// One reader is taken through its states in order, and each step relies on the state the previous
// one left.
TEST(EmvHal, ReportsTheSlotAndThePowerState)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    int reader = -1;
    EXPECT_EQ(hal_scr_open(&reader, HAL_SCR_DEVICE, 0), HAL_SCR_OPEN_FAILED); // no device yet
    sim_card_readers_install();
    ASSERT_EQ(hal_scr_open(&reader, HAL_SCR_DEVICE, 0), HAL_SCR_OK);

    int status = -1;
    ASSERT_EQ(hal_scr_get_status(0, &status), HAL_SCR_OK);
    EXPECT_EQ(status, HAL_SCR_CARD_ABSENT);
    EXPECT_EQ(hal_scr_get_status(1, &status), HAL_SCR_BAD_ARGUMENT); // one slot only
    unsigned char atr[HAL_SCR_ATR_MAX];
    int n = sizeof atr;
    EXPECT_EQ(hal_scr_power_up(0, atr, &n), HAL_SCR_NO_CARD);

    ASSERT_EQ(sim_card_insert("offline_pin"), 0);
    ASSERT_EQ(hal_scr_get_status(0, &status), HAL_SCR_OK);
    EXPECT_EQ(status, HAL_SCR_CARD_PRESENT);
    const unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x00};
    unsigned char answer[32];
    n = sizeof answer;
    // The card is present but not yet powered up, so the code must differ from the HAL_SCR_NO_CARD
    // of an empty slot.
    EXPECT_EQ(hal_scr_transmit(0, challenge, 5, answer, &n), HAL_SCR_NOT_POWERED);

    n = sizeof atr;
    ASSERT_EQ(hal_scr_power_up(0, atr, &n), HAL_SCR_OK);
    EXPECT_EQ(hexs(bytes(atr, atr + n)), "3B65000053494D3031");
    n = sizeof answer;
    EXPECT_EQ(hal_scr_transmit(0, challenge, 5, answer, &n), HAL_SCR_OK);
    // Eight challenge bytes and the two status bytes: the length counts SW1 SW2.
    EXPECT_EQ(n, 10);

    sim_card_mute(true);
    n = sizeof answer;
    EXPECT_EQ(hal_scr_transmit(0, challenge, 5, answer, &n), HAL_SCR_MUTE);
    sim_card_mute(false);

    // Closing the last contact reader leaves the card unpowered.
    ASSERT_EQ(hal_scr_close(reader), HAL_SCR_OK);
    EXPECT_EQ(emvl1_dev_fd, -1);
    EXPECT_FALSE(sim_card_powered());
    EXPECT_EQ(hal_scr_close(reader), HAL_SCR_BAD_ARGUMENT);

    // The card is still in the slot but lost its power with the close, so it needs a new power-up,
    // which is made to fail here.
    ASSERT_EQ(hal_scr_open(&reader, HAL_SCR_DEVICE, 0), HAL_SCR_OK);
    sim_card_fail_power_up(true);
    n = sizeof atr;
    EXPECT_EQ(hal_scr_power_up(0, atr, &n), HAL_SCR_MUTE);
    sim_card_fail_power_up(false);
    sim_card_remove();
    ASSERT_EQ(hal_scr_get_status(0, &status), HAL_SCR_OK);
    EXPECT_EQ(status, HAL_SCR_CARD_ABSENT);
    hal_scr_close(reader);
}

// These tests open no reader themselves; they rely on the base fixture for a current one.
class EmvHalBounds : public CardSlotTest {};

// A buffer with guard bytes after the capacity handed to the layer.
struct Guarded {
    // Larger than the longest short answer of 258 bytes, so such an answer written past a small
    // capacity still lands inside the array and is noticed.
    unsigned char bytes_[300];
    Guarded() { memset(bytes_, 0xEE, sizeof bytes_); }
    bool untouched() const
    {
        // Checks the whole array, the part within the capacity included, so a truncated copy fails
        // as well as an overrun.
        for (unsigned char b : bytes_)
            if (b != 0xEE)
                return false;
        return true;
    }
};

TEST_F(EmvHalBounds, AnswerToResetIsBoundedByTheCallersCapacity)
{
    ASSERT_EQ(sim_card_insert("offline_pin"), 0); // a 9-byte ATR
    for (int capacity : {0, 1, 8}) {
        Guarded atr;
        int n = capacity;
        EXPECT_EQ(hal_scr_power_up(0, atr.bytes_, &n), HAL_SCR_NO_ROOM) << capacity;
        EXPECT_TRUE(atr.untouched()) << capacity;
        // n keeps the capacity on a refusal; it does not report the length that was needed.
        EXPECT_EQ(n, capacity);
        EXPECT_FALSE(sim_card_powered());
    }
    Guarded atr;
    // The exact fit: 9 is accepted where 8 was refused, and the guard byte at index 9 must
    // survive.
    int n = 9;
    EXPECT_EQ(hal_scr_power_up(0, atr.bytes_, &n), HAL_SCR_OK);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(atr.bytes_[9], 0xEE);
}

TEST_F(EmvHalBounds, CardAnswersAreBoundedByTheCallersCapacity)
{
    insert("offline_pin");
    bytes select = hx("00A4040007A000000999101000");
    bytes fci = apdu(select);
    // Measured from a first run of the same SELECT, so the limits follow the profile: one byte
    // less is refused, the exact length accepted.
    int length = (int)fci.size();
    for (int capacity : {0, 1, length - 1}) {
        Guarded answer;
        int n = capacity;
        EXPECT_EQ(hal_scr_transmit(0, select.data(), (int)select.size(), answer.bytes_, &n),
                  HAL_SCR_NO_ROOM)
            << capacity;
        EXPECT_TRUE(answer.untouched()) << capacity;
        EXPECT_EQ(n, capacity);
    }
    Guarded answer;
    int n = length;
    ASSERT_EQ(hal_scr_transmit(0, select.data(), (int)select.size(), answer.bytes_, &n),
              HAL_SCR_OK);
    EXPECT_EQ(n, length);
    EXPECT_EQ(answer.bytes_[length], 0xEE);

    // A record answer (the issuer certificate's record, near 200 bytes) likewise.
    apdu("80A8000004 83020826 00");
    // READ RECORD of record 1 in file 2: P2 is 0x14, that is 2 << 3 | 4, where the 4 says that P1
    // is a record number.
    bytes read = hx("00B2011400");
    Guarded record;
    n = 64;
    EXPECT_EQ(hal_scr_transmit(0, read.data(), 5, record.bytes_, &n), HAL_SCR_NO_ROOM);
    EXPECT_TRUE(record.untouched());
}

TEST_F(EmvHalBounds, CompletesAPlainPinBlockFromTheSecureStore)
{
    insert("offline_pin");
    apdu("00A4040007A000000999101000");
    // The application sends the template: the digit count and zero digits.
    ASSERT_EQ(sim_secure_store_set_pin("1234"), 0);
    // 24 is the format 2 with 4 digits; the two zero bytes are the digits' places, so the card
    // receives 241234FFFFFFFFFF.
    EXPECT_EQ(sw_of(apdu("0020008008 2400 00FFFFFFFFFF")), "9000");
    ASSERT_EQ(sim_secure_store_set_pin("9999"), 0);
    // 63C2 is a wrong PIN with 2 tries left. The store keeps 9999 for the next command, so its
    // success shows that the block's own digits were used.
    EXPECT_EQ(sw_of(apdu("0020008008 2400 00FFFFFFFFFF")), "63C2");
    // A block that carries its digits is sent as it is.
    EXPECT_EQ(sw_of(apdu("0020008008 241234FFFFFFFFFF")), "9000");
}

TEST_F(EmvHalBounds, RefusesAVerifyWhoseBlockTheStoreCannotComplete)
{
    insert("offline_pin");
    apdu("00A4040007A000000999101000");
    int tries = sim_card_pin_tries();
    struct Case {
        const char *name, *stored, *command;
    } cases[] = {
        {"no PIN stored", nullptr, "0020008008 240000FFFFFFFFFF"},
        {"a PIN of another length", "12345", "0020008008 240000FFFFFFFFFF"},
        {"no enciphered block waiting", nullptr, "0020008808 0000000000000000"},
    };
    for (const Case &c : cases) {
        // Without this the 12345 of the second case would still be stored in the third; a null PIN
        // leaves the store empty.
        sim_secure_store_clear();
        if (c.stored) {
            ASSERT_EQ(sim_secure_store_set_pin(c.stored), 0);
        }
        bytes command = hx(c.command);
        unsigned char answer[32];
        int n = sizeof answer;
        EXPECT_EQ(hal_scr_transmit(0, command.data(), (int)command.size(), answer, &n),
                  HAL_SCR_NO_PIN)
            << c.name;
        EXPECT_EQ(sim_card_pin_tries(), tries) << c.name; // the card never saw it
    }
}

} // namespace
