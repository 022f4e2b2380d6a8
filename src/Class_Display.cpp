/*
 * Handler of command class D2 (see Class_Display.h).
 *
 * Each instruction is one function below; the dispatcher at the end picks it.
 * Request data comes as one constructed TLV whose elements are walked in
 * order; a tag counts only with exactly the bytes listed, unknown tags are
 * ignored.
 */
#include "src/Class_Display.h"

#include "Font-lib/raster.h"
#include "core/mbuf.h"
#include "core/mstr.h"
#include "core/wiped_bytes.h"
#include "src/Class_Encryption.h"
#include "src/VQXConfig.h"
#include "src/bmp.h"
#include "src/console.h"
#include "src/font.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/idle-screen.h"
#include "src/lcd-test.h"
#include "src/leds.h"
#include "src/logging.h"
#include "src/numeric-entry.h"
#include "src/printer-test.h"
#include "src/secure-entry.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <iniparser/iniparser.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

// Carries out the host commands for the screen, keypad entry, printer, LEDs and secure entry.
// Class_Display picks a function by INS; that function checks its parameters, unpacks TLV elements
// through walk_tlvs and a visitor where it takes them, calls the module that does the work and
// leaves a status word in the response. Guard objects change character_encoding and logdisplays
// for one call and put them back on return. Numeric and PAN entry close the keypad first and
// reopen it before they look at the result. OP_Numeric_Data keeps the last number entered with its
// terminator; a cancelled entry leaves it as it was.
char OP_Numeric_Data[17];

namespace {

// Read by validateAmountToEdit for the decimal separator, and only when the entry has decimals.
constexpr const char DYNAMIC_CFG[] = "/home/zazu-zavu/VQX-Dynamic.cfg";

/* The most bytes a print command takes. */
constexpr int PRINT_DATA_MAX = 250;
/* The most digits the entry holds with decimals (6 BCD bytes). */
constexpr int ENTRY_DECIMAL_DIGITS = 12;
/* The longest number to edit, without the terminator. */
constexpr int EDIT_MAX = 13;

// Splits the status into its two bytes, so 0x9F0D goes out as 9F and 0D. A later call replaces an
// earlier one, which lets handlers set 9000 first and overwrite it on failure.
void answer(ResponseBlock *resp, uint16_t sw)
{
    set_sw(resp, (uint8_t)(sw >> 8), (uint8_t)sw);
}

/* Status 9F 0D with the print result as the one data byte. */
void answer_print_result(ResponseBlock *resp, int result)
{
    resp->data[0] = (uint8_t)result;
    resp->len = 1;
    answer(resp, 0x9F0D);
}

/* character_encoding for the duration of a command, from P2 bit 7. */
class EncodingScope {
public:
    explicit EncodingScope(uint8_t p2) : backup_character_encoding(character_encoding)
    {
        // The bit can only switch the encoding on: with it clear, the value already in force
        // stays.
        if (p2 & 0x80)
            character_encoding = 1;
    }
    // Runs on every return path of the handler, so an early error answer cannot leave the encoding
    // changed for the next command.
    ~EncodingScope() { character_encoding = backup_character_encoding; }
    // A copy would restore the saved value a second time, possibly after someone else had changed
    // it.
    EncodingScope(const EncodingScope &) = delete;
    EncodingScope &operator=(const EncodingScope &) = delete;

private:
    uint8_t backup_character_encoding;
};

/* The command's data as a text: exactly Lc bytes, then the terminator. */
std::string data_text(const CommandBlock *cmd)
{
    const char *d = (const char *)cmd->data;
    // The text ends at the first zero byte if one comes before Lc, so a host may send the
    // terminator or leave it out. The length limit keeps the scan inside the command's data.
    return std::string(d, strnlen(d, cmd->Lc));
}

using TlvVisitor = std::function<void(const char *tag, const uint8_t *value, uint32_t len)>;

/* Walks the elements of the template in the command's data, in order: true
 * when the walk reached the end of the data, false when the data is not
 * well-formed TLV (the elements before the fault were visited). No data at
 * all is an empty walk. */
bool walk_tlvs(const CommandBlock *cmd, const TlvVisitor &visit)
{
    constexpr int kNoMoreElements = 6;
    if (cmd->Lc == 0)
        return true;
    // One buffer serves all elements and is overwritten by the next one, so a visitor must copy
    // whatever it wants to keep.
    uint8_t value[256];
    for (unsigned index = 1;; index++) {
        char tag[5] = {};
        uint32_t len = 0;
        // The whole data is passed each time with a rising index that starts at 1, so no position
        // is carried between rounds. The tag comes back as a terminated string of at most four
        // bytes.
        const int rc = TLV_Extract(cmd->data, cmd->Lc, index, tag, value, sizeof value, &len);
        // Code 6 means the index went past the last element, the normal end of the walk. Any other
        // non-zero code counts as malformed data.
        if (rc != 0)
            return rc == kNoMoreElements;
        visit(tag, value, len);
    }
}

bool is_tag(const char *tag, const char *want)
{
    // Compares up to the terminator, so both tags must be zero-terminated; a longer tag that
    // merely begins with the wanted bytes does not match.
    return strcmp(tag, want) == 0;
}

/* A two-byte time: big-endian; one byte is the high byte. false for any
 * other length. */
bool time_value(const uint8_t *v, uint32_t len, uint16_t *out)
{
    // The single byte 02 gives 0x0200 = 512, while the two bytes 01 F4 give 500. With any other
    // length the output is left untouched, so callers that ignore the result keep their earlier
    // value.
    if (len == 1)
        *out = (uint16_t)(v[0] << 8);
    else if (len == 2)
        *out = (uint16_t)(v[0] << 8 | v[1]);
    else
        return false;
    return true;
}

uint16_t be16(const uint8_t *v)
{
    // The bytes 01 2C give 1 * 256 + 44 = 300. The caller must have checked that two bytes are
    // there.
    return (uint16_t)(v[0] << 8 | v[1]);
}

/* One time (on, off) standing in for the other when it is 0. */
void pair_times(uint16_t *on, uint16_t *off, uint16_t both_zero)
{
    // With on 0 and off 300 both become 300. If both are 0 they take both_zero, which is 500 for
    // the contactless LEDs and 0 for the screen flash.
    if (*on == 0 && *off == 0)
        *on = *off = both_zero;
    else if (*on == 0)
        *on = *off;
    else if (*off == 0)
        *off = *on;
}

/* A BMP that loads whole into a raster of the screen's size. */
bool bmp_loadable(const char *path)
{
    int fd = -1;
    if (init_frame_buffer(&fd, nullptr) != 0)
        return false;
    // The frame buffer is opened and closed again before lcd_info is read for the raster size;
    // nothing is drawn on the screen here.
    exit_frame_buffer(&fd, nullptr);
    raster_t *scratch = raster_new(lcd_info.xres_virtual, lcd_info.yres, 1);
    if (scratch == nullptr)
        return false;
    // The result is kept so that the scratch raster can be freed before returning, whether or not
    // the image loaded.
    bool ok = bmp_load(scratch, path) == 0;
    raster_delete(scratch);
    return ok;
}

/* ---- INS 01 ---- */

void display_text(ResponseBlock *resp, const CommandBlock *cmd)
{
    EncodingScope encoding(cmd->P2);
    Display_Backlight(cmd->P2);
    std::string text;
    if (cmd->Lc > 0) { /* Lc (at most 255) always fits the text */
        text = data_text(cmd);
        for (char &c : text)
            if (c == '\r')
                c = '\n';
        // Runs after carriage returns became line feeds, so trailing line breaks go as well as
        // blanks. A text of nothing but white space ends up empty and clears the screen.
        while (!text.empty() && isspace((unsigned char)text.back()))
            text.pop_back();
    }
    /* A text that cannot be laid out would stop drawing part-way: measure it
     * first and show a cleared screen instead. */
    uint32_t width = 0, height = 0;
    // Measured with the same encoding flag that the command set through P2, because the same bytes
    // can be valid in one encoding and not in the other.
    if (!text.empty() &&
        fontman_get_dimensions(text.c_str(), nullptr, character_encoding != 0, &width, &height) <
            0) {
        VQX_LOG("%sDisplayText: text cannot be laid out, screen cleared\n");
        text.clear();
    }
    if (cmd->P1 & 0x01) {
        // The running screen update is stopped before the new content is drawn, and
        // stop_update_display follows once it is in place.
        lcd_update_stop();
        update_display(1, nullptr, text.c_str());
        stop_update_display();
    } else {
        print_string(text.c_str());
    }
    answer(resp, 0x9000);
}

/* ---- INS 10 and D2 ---- */

void display_image(ResponseBlock *resp, const CommandBlock *cmd)
{
    const std::string path = data_text(cmd);
    // Success is set first and overwritten with 9F0D if the image cannot be shown.
    answer(resp, 0x9000);
    if (cmd->P1 != 0) {
        // The result of update_display is not looked at on this path, so the file is tried on a
        // scratch raster first. A bad path or image is then reported while the old screen is still
        // untouched.
        if (!bmp_loadable(path.c_str())) {
            VQX_LOG("%s%s: couldn't access file %s\n", "DisplayImage", path.c_str());
            answer(resp, 0x9F0D);
            return;
        }
        lcd_update_stop();
        update_display(0, path.c_str(), nullptr);
        stop_update_display();
    } else if (show_image(path.c_str()) != 0) {
        answer(resp, 0x9F0D);
    }
}

/* ---- INS 20 ---- */

void display_media(ResponseBlock *resp, const CommandBlock *cmd)
{
    static const char name[] = "DisplayMedia";
    EncodingScope encoding(cmd->P2);
    Display_Backlight(cmd->P2);
    int fd = -1;
    if (init_frame_buffer(&fd, nullptr) != 0) {
        VQX_LOG("%sCouldn't open frame buffer!\n");
        answer(resp, 0x9F0D);
        return;
    }
    exit_frame_buffer(&fd, nullptr);
    /* Composed off screen: the screen changes only when every item drew. */
    raster_t *scratch = raster_new(lcd_info.xres_virtual, lcd_info.yres, lcd_info.bits_per_pixel);
    if (scratch == nullptr) {
        VQX_LOG("%sCouldn't open frame buffer!\n");
        answer(resp, 0x9F0D);
        return;
    }
    const int utf8 = (cmd->P2 & 0x80) ? 1 : 0;
    bool error = false;
    // The position holds from one element to the next: DFAC01 sets it and each later text or
    // bitmap starts there until another DFAC01 comes. Two texts after a single position therefore
    // start at the same point, and the order of elements matters.
    int x = 0, y = 0;
    LcdFlashParams flash = {};
    const bool whole = walk_tlvs(cmd, [&](const char *tag, const uint8_t *v, uint32_t len) {
        if (is_tag(tag, "\xDF\xAC\x01") && len == 4) {
            x = be16(v);
            y = be16(v + 2);
        } else if (is_tag(tag, "\xDF\xAC\x02") && len <= 255) {
            std::string text((const char *)v, len);
            raster_set_xpos(scratch, x);
            raster_set_ypos(scratch, y);
            int rc = fontman_print_string(&scratch, text.c_str(), nullptr, utf8, 0, 0);
            if (rc < 0) {
                VQX_LOG("%sCouldn't render text, %i\n", rc);
                // The walk goes on after a failed item, but the flag stays set and the composed
                // raster is never shown.
                error = true;
            }
        } else if (is_tag(tag, "\xDF\xAC\x03") && len <= 255) {
            std::string path((const char *)v, len);
            raster_set_xpos(scratch, x);
            raster_set_ypos(scratch, y);
            if (bmp_load(scratch, path.c_str()) != 0) {
                VQX_LOG("%sCouldn't render bitmap\n");
                error = true;
            }
        } else if (is_tag(tag, "\xDF\xAC\x04")) {
            time_value(v, len, &flash.on_ms);
        } else if (is_tag(tag, "\xDF\xAC\x05")) {
            time_value(v, len, &flash.off_ms);
        } else if (is_tag(tag, "\xDF\xAC\x06")) {
            time_value(v, len, &flash.duration_ms);
        } else if (is_tag(tag, "\xDF\xAC\x07") && len == 8) {
            const int x1 = be16(v), y1 = be16(v + 2), x2 = be16(v + 4), y2 = be16(v + 6);
            // Both corners belong to the area, hence the + 1: x from 10 to 19 is 10 wide. Corners
            // 0 and 65535 would give 65536, which does not fit the 16-bit field, so the range is
            // checked before the casts below.
            const int width = x2 - x1 + 1, height = y2 - y1 + 1;
            if (width < 1 || height < 1 || width > 0xFFFF || height > 0xFFFF) {
                VQX_LOG("%s%s: bad flash area %d,%d to %d,%d\n", name, x1, y1, x2, y2);
                error = true;
                // Leaves only the visitor: the remaining elements are still walked, and the error
                // flag makes the command fail afterwards.
                return;
            }
            flash.x = (uint16_t)x1;
            flash.y = (uint16_t)y1;
            flash.width = (uint16_t)width;
            flash.height = (uint16_t)height;
        }
    });
    /* Items lost behind a malformed element would leave the screen half
     * composed: the command fails as a whole. */
    if (!whole) {
        VQX_LOG("%s%s: malformed TLV data\n", name);
        error = true;
    }
    // The only step that touches the visible screen content, reached only when the walk was
    // complete and each item was drawn.
    if (!error && show_raster(scratch) != 0) {
        VQX_LOG("%sCouldn't update display\n");
        error = true;
    }
    raster_delete(scratch);
    if (error) {
        answer(resp, 0x9F0D);
        return;
    }
    pair_times(&flash.on_ms, &flash.off_ms, 0);
    // Called after the new picture is up, and also when no flash elements came; the parameters are
    // then all zero.
    lcd_update_init(&flash);
    answer(resp, 0x9000);
    VQX_LOG("%s%s: Done\n", name);
}

/* ---- INS 04 ---- */

enum EntryFlag : unsigned {
    // One bit for each group of data seen, so numeric_entry can test for required groups with a
    // mask whatever order they came in.
    HAVE_PROMPTS = 1,
    HAVE_DIGITS = 2,
    HAVE_EDIT = 4,
    HAVE_AMOUNT = 8,
    HAVE_CURRENCY = 16,
    HAVE_EXPONENT = 32,
    HAVE_LINE = 64,
    HAVE_DYNAMIC = HAVE_AMOUNT | HAVE_CURRENCY | HAVE_EXPONENT | HAVE_LINE,
};

// Gathers the elements of one numeric entry command. A field is meaningful only when its bit in
// flags is set; the defaults are zero or empty.
struct EntryRequest {
    unsigned flags = 0;
    int prompts[3] = {};
    int pre = 0, post = 0;
    std::string edit;
    uint8_t amount[6] = {};
    uint8_t currency[2] = {};
    int exponent = 0;
    int amount_line = 0;
};

// Called once per element by the walk in numeric_entry. Some bad values clear all the flags, which
// also drops the groups collected so far, while others only leave their own bit unset. Either way
// the command is refused later by the mask checks, unless the host sends the needed elements again
// afterwards.
void read_entry_tlv(EntryRequest &r, const char *tag, const uint8_t *v, uint32_t len)
{
    static const char name[] = "NumericEntry";
    if (is_tag(tag, "\xDF\xA2\x06") && len == 6) {
        // Three big-endian numbers of two bytes each, at offsets 0, 2 and 4. A single blank prompt
        // is fine; only three blanks are refused.
        for (int i = 0; i < 3; i++)
            r.prompts[i] = be16(v + 2 * i);
        if (r.prompts[0] == 0 && r.prompts[1] == 0 && r.prompts[2] == 0) {
            VQX_LOG("%s%s: All prompts are blank !\n", name);
            r.flags = 0;
        } else {
            r.flags |= HAVE_PROMPTS;
        }
    } else if (is_tag(tag, "\xDF\xA2\x07") && len == 2) {
        r.pre = v[0];
        r.post = v[1];
        if (r.pre > 12)
            VQX_LOG("%spre_decimal_digits (%d) out of bounds; allowed %d\n Might produce errors !\n",
                    r.pre, 12);
        // At most 11 decimals are accepted, so 12 already clears the flags.
        if (r.post >= 12) {
            VQX_LOG("%spost_decimal_digits (%d) out of bounds; allowed %d.\n", r.post, 11);
            r.flags = 0;
        } else {
            r.flags |= HAVE_DIGITS;
        }
    } else if (is_tag(tag, "\xDF\xA2\x08") && len >= 1) {
        if (len > EDIT_MAX) {
            VQX_LOG("%sNumber to Edit tooooo big\n");
            r.flags = 0;
        } else {
            r.edit.assign((const char *)v, len);
            r.flags |= HAVE_EDIT;
        }
    } else if (is_tag(tag, "\x9F\x02")) {
        if (len != 6) {
            VQX_LOG("%sWrong length of dynamic amount to display\n");
            // The amount bit stays unset, so an amount of the wrong length together with another
            // dynamic element makes the group incomplete and the command is answered with 9F14.
            return;
        }
        memcpy(r.amount, v, 6);
        r.flags |= HAVE_AMOUNT;
    } else if (is_tag(tag, "\x5F\x2A")) {
        if (len != 2) {
            VQX_LOG("%sWrong length of currency code\n");
            return;
        }
        memcpy(r.currency, v, 2);
        r.flags |= HAVE_CURRENCY;
    } else if (is_tag(tag, "\x5F\x36")) {
        if (len != 1) {
            VQX_LOG("%sWrong length of currency exponent\n");
        } else if (v[0] >= 12) {
            VQX_LOG("%sdynamic_exponent (%d) out of bounds; allowed %d.\n", v[0], 11);
            r.flags = 0;
        } else {
            r.exponent = v[0];
            r.flags |= HAVE_EXPONENT;
        }
    } else if (is_tag(tag, "\xDF\xA2\x0E")) {
        if (len != 1) {
            VQX_LOG("%sWrong length of amount line\n");
        } else if (v[0] < 1 || v[0] > 3) {
            // Lines count from 1 to 3. An invalid line leaves its bit unset and so breaks the
            // dynamic group as well.
            VQX_LOG("%sAmount line number out of bounds\n");
        } else {
            r.amount_line = v[0];
            r.flags |= HAVE_LINE;
        }
    }
}

void numeric_entry(ResponseBlock *resp, const CommandBlock *cmd)
{
    static const char name[] = "NumericEntry";
    EncodingScope encoding(cmd->P2);
    Display_Backlight(cmd->P2);
    // The first byte must be the template tag E0; it is checked before the walk, which itself does
    // not look at the outer tag.
    if (cmd->Lc == 0 || cmd->data[0] != 0xE0) {
        VQX_LOG("%scommand formatting error\n");
        answer(resp, 0x9F14);
        return;
    }
    EntryRequest r;
    // Only collects; the checks follow once the walk is over, because the digit limits may come
    // after the number they apply to.
    walk_tlvs(cmd, [&](const char *tag, const uint8_t *v, uint32_t len) {
        read_entry_tlv(r, tag, v, len);
    });
    char edit[EDIT_MAX + 1] = {};
    // If the digit limits are missing, pre and post are both 0 and the validation refuses the
    // number, so an edit value without DFA207 is answered with 9F14 here.
    if ((r.flags & HAVE_EDIT) &&
        validateAmountToEdit(r.edit.c_str(), r.pre, r.post, edit, sizeof edit) != 0) {
        VQX_LOG("%s%s: Error validating provided amount (len = %d): |%s|.\n", name,
                (int)r.edit.size(), log_escape(r.edit).c_str());
        answer(resp, 0x9F14);
        return;
    }
    const unsigned dynamic = r.flags & HAVE_DYNAMIC;
    char amount_text[65] = {};
    // The dynamic part is all or nothing: amount, currency, exponent and line together, or none of
    // them. With a part missing there would be nothing sound to format or no line to put it on.
    if (dynamic != 0 && dynamic != HAVE_DYNAMIC) {
        VQX_LOG("%sMissing mandatory parameters for dynamic part\n");
        answer(resp, 0x9F14);
        return;
    }
    if (dynamic == HAVE_DYNAMIC &&
        format_dynamic_amount(r.amount, r.currency, r.exponent, amount_text, sizeof amount_text) <
            0) {
        VQX_LOG("%sError formatting dynamic amount\n");
        answer(resp, 0x9F14);
        return;
    }
    if ((r.flags & (HAVE_PROMPTS | HAVE_DIGITS)) != (HAVE_PROMPTS | HAVE_DIGITS)) {
        VQX_LOG("%scommand formatting error\n");
        answer(resp, 0x9F14);
        return;
    }
    char result[17] = {};
    // The keypad is released for the entry module and taken back right after it. Keep the
    // reopening ahead of the tests of rc, since those return early.
    CloseKeypad();
    // A null edit pointer means the entry starts without a number, and a null currency goes with
    // an empty amount_text when no dynamic part was sent.
    int rc = get_numeric_entry(r.prompts[0], r.prompts[1], r.prompts[2], r.pre, r.post,
                               (r.flags & HAVE_EDIT) ? edit : nullptr, result, sizeof result, 1, 0,
                               cmd->P1 != 0, amount_text, r.amount_line,
                               dynamic ? r.currency : nullptr);
    OpenKeypad();
    print_string("");
    if (rc == 0) {
        VQX_LOG("%sCancelled/timedout\n");
        answer(resp, 0x9F41);
        return;
    }
    if (rc < 0) {
        VQX_LOG("%sinternal module error\n");
        answer(resp, 0x9F0D);
        return;
    }
    // Both buffers are 17 bytes, so the whole array is copied, terminator included.
    memcpy(OP_Numeric_Data, result, sizeof OP_Numeric_Data);
    uint8_t inner_bytes[32];
    // Room for the tag (3 bytes), the length (1) and at most 16 characters, 20 bytes in all. The
    // result 12.50 becomes DF A2 08 05 and five characters, 9 bytes, which are then wrapped in E1.
    mbuf inner = {MBUF_BUFFER, 1, 0, sizeof inner_bytes, inner_bytes};
    if (TLV_Append(&inner, "\xDF\xA2\x08", result, (uint32_t)strlen(result)) < 0 ||
        TLV_Respond(resp, "\xE1", inner_bytes, (uint32_t)mbuf_size(&inner)) != 0) {
        VQX_LOG("%sError in TLV Append\n");
        // Drops anything already put into the response, so the error status goes out without data.
        resp->len = 0;
        answer(resp, 0x9F0D);
        return;
    }
    answer(resp, 0x9000);
}

/* ---- INS A1, A2, A3 ---- */

void print_command(ResponseBlock *resp, const CommandBlock *cmd)
{
    if (!PrinterInitialised && !get_hid_serial_printer_handlers_init_status()) {
        VQX_LOG("%sPrinter not initialized\n");
        answer_print_result(resp, PRINT_NOT_READY);
        return;
    }
    // Success is the default, and paths that print nothing, such as A1 without data, keep it. A
    // failure replaces it with 9F0D and the print result.
    answer(resp, 0x9000);
    // Must come before the copy below: Lc can be up to 255, while the buffer holds 250 bytes and a
    // terminator.
    if (cmd->Lc > PRINT_DATA_MAX) {
        answer_print_result(resp, PRINT_FAILED);
        return;
    }
    /* Room for the longest data and its terminator. */
    char text[PRINT_DATA_MAX + 1] = {};
    memcpy(text, cmd->data, cmd->Lc);
    int rc = PRINT_OK;
    switch (cmd->INS) {
    case 0xA1:
        if (cmd->Lc > 0)
            rc = print_text(text, 0);
        break;
    case 0xA2:
        // Applies to the paper feed too: P2 = 1 without any data byte does nothing and is answered
        // with 9000.
        if (cmd->Lc == 0)
            break;
        if (cmd->P2 == 1) {
            rc = has_hid_serial_printer() ? hid_printer_paper_feed()
                                          : print_text("\n\n\n\n\n\n\n\n\n\n", 0);
        } else {
            rc = print_bmp(text, 0);
            if (rc != PRINT_OK)
                VQX_LOG("%sprint_bmp FAILED\n");
        }
        break;
    default: /* A3 */
        // Clearing the spool ends the command here, so any data sent along with it is not queued.
        if (cmd->P1 == 1) {
            if (clear_spool_buffer() != 0)
                rc = PRINT_FAILED;
            break;
        }
        // P2 chooses what is queued, 1 for a bitmap path and 0 for text; any other P2 queues
        // nothing. P1 = 2 without data therefore just starts the spooler on what is already
        // waiting.
        if (cmd->Lc > 0 && cmd->P2 == 1)
            rc = print_bmp(text, 1);
        else if (cmd->Lc > 0 && cmd->P2 == 0)
            rc = print_text(text, 1);
        /* The start does nothing while the spooler runs; asked for every
         * time, it never misses a spooler that stops at this moment. */
        if (rc == PRINT_OK && cmd->P1 == 2 && schedule_printer_spooler() != 0)
            rc = PRINT_FAILED;
        break;
    }
    if (rc != PRINT_OK)
        answer_print_result(resp, rc);
}

/* ---- INS B0 ---- */

void flash_screen(ResponseBlock *resp, const CommandBlock *cmd)
{
    const std::string path = data_text(cmd);
    // P1 is tested first, so a value above 16 never reaches flash_write_image.
    answer(resp, cmd->P1 <= 16 && flash_write_image(path.c_str(), cmd->P1) == 0 ? 0x9000 : 0x9F0D);
}

/* ---- INS 5A and E0 (at the end of this file) ---- */

void get_secure_pan(ResponseBlock *resp, const CommandBlock *cmd);
// The definitions stand in the second unnamed namespace below, which is the same namespace as this
// one within a source file. Moving them to another file would break these declarations.
void get_secure_data(ResponseBlock *resp, const CommandBlock *cmd);

} // namespace

// Checks the number the host wants edited and writes it in the form the entry expects; returns 0,
// or -1 with the reason logged. With a point as separator and post = 2, 0012.5 becomes 12.50, 12
// becomes 12.00 and 12.500 becomes 12.50.
int validateAmountToEdit(const char *in, int pre, int post, char *out, size_t outsize)
{
    static const char name[] = "validateAmountToEdit";
    if (out == nullptr || outsize < EDIT_MAX + 1 || in == nullptr)
        return -1;
    // From here on a refusal leaves an empty string in out, since the number is copied only as the
    // last step.
    out[0] = '\0';
    const int length = (int)strlen(in);
    // An entry with no digits on either side has no place for a number, so anything is refused.
    if (pre == 0 && post == 0) {
        VQX_LOG("%sNumber to edit got for exception case 00 00.\n");
        return -1;
    }
    // Whole numbers need no separator and are copied unchanged. Leading zeros count here: 007 is
    // too long when pre is 2.
    if (post == 0) {
        for (int i = 0; i < length; i++)
            if (!isdigit((unsigned char)in[i])) {
                VQX_LOG("%sNon-digit found inside string |%s| at position %d.\n", log_escape(in).c_str(), i);
                return -1;
            }
        if (length > pre || length > EDIT_MAX) {
            VQX_LOG("%sString |%s| provided as number to edit too long; length %d, max %d).\n", in,
                    length, pre);
            return -1;
        }
        memcpy(out, in, (size_t)length + 1);
        return 0;
    }
    dictionary *ini = config_load(DYNAMIC_CFG);
    if (ini == nullptr) {
        VQX_LOG("%s%s: Error opening config file.\n", name);
        return -1;
    }
    // Copied into a string because the pointer from iniparser belongs to the dictionary, which is
    // freed a few lines below.
    std::string separator =
        iniparser_getstring(ini, "Num_Entry_Justifications:Decimal_Separator", ".");
    if (get_char_num(separator.c_str()) != 1) {
        VQX_LOG("%s%s: Bad configuration for Num_Entry_Justifications:Decimal_Separator: %s.\n",
                name, separator.c_str());
        // An unusable separator switches off the separator steps: any non-digit is then refused as
        // an invalid character, and no decimals are padded or cut.
        separator.clear();
    }
    iniparser_freedict(ini);

    std::string number(in);
    // Strips leading zeros so that they do not count against the limits: 0012.5 becomes 12.5 and
    // 0.50 becomes .50. A number of zeros only becomes empty.
    number.erase(0, number.find_first_not_of('0') == std::string::npos
                        ? number.size()
                        : number.find_first_not_of('0'));
    // pre_digits counts digits before the separator, after counts those behind it, post_digits is
    // the place of the last non-zero decimal, and digits is the total kept in step with the
    // string.
    int pre_digits = 0, post_digits = 0, after = 0, digits = 0;
    bool separated = false;
    for (size_t i = 0; i < number.size();) {
        // The separator is compared as a byte sequence and skipped by its size, since one
        // character may take several bytes.
        if (!separator.empty() && number.compare(i, separator.size(), separator) == 0) {
            if (separated) {
                VQX_LOG("%sMultiple decimal separators found at position %d inside number to "
                        "edit.\n",
                        (int)i);
                return -1;
            }
            separated = true;
            i += separator.size();
            continue;
        }
        const char c = number[i];
        if (!isdigit((unsigned char)c)) {
            VQX_LOG("%sInvalid character (%c) found at position %d inside number to edit.\n", c,
                    (int)i);
            return -1;
        }
        digits++;
        if (!separated) {
            if (pre_digits > 0 || c != '0')
                pre_digits++;
        } else {
            after++;
            // Trailing zeros are not held against the host: 1.050 gives after = 3 but post_digits
            // = 2, so it passes with post = 2 and the last zero is cut further down.
            if (c != '0')
                post_digits = after;
        }
        i++;
    }
    if (pre_digits > pre || post_digits > post) {
        VQX_LOG("%sNumber to edit lengths error:\npre_digits allowed %d, received %d; post_digits "
                "allowed %d, received %d.\n",
                pre, pre_digits, post, post_digits);
        return -1;
    }
    if (!separator.empty()) {
        if (!separated) {
            // A number of 12 characters is the longest that still leaves one byte for a separator
            // within the 13 allowed.
            if ((int)number.size() > EDIT_MAX - 1) {
                VQX_LOG("%s%s: Not enough room to add decimal separator; len of in_number = %d, "
                        "maximumSize (except string terminator) = %d.\n",
                        name, (int)number.size(), EDIT_MAX);
                return -1;
            }
            number += separator;
        }
        // Fills up with zeros to exactly post decimals, checking the room before each one. 12.5
        // with post = 3 goes through twice and ends as 12.500.
        while (after < post) {
            if ((int)number.size() >= EDIT_MAX) {
                VQX_LOG("%s%s: Buffer overflow while adding non-meaningfull post decimal 0s; len "
                        "of in_number = %d, maximumSize (except string terminator) = %d.\n",
                        name, (int)number.size(), EDIT_MAX);
                return -1;
            }
            number += '0';
            after++;
            digits++;
        }
        if (after > post) {
            // Only zeros are cut here, because the check of post_digits above has already refused
            // a non-zero decimal beyond post.
            number.resize(number.size() - (size_t)(after - post));
            digits -= after - post;
        }
    }
    /* The entry holds at most 12 digits with decimals: a longer number would
     * be shown and returned cut. */
    if (digits > ENTRY_DECIMAL_DIGITS) {
        VQX_LOG("%s%s: number to edit has %d digits; the entry holds %d.\n", name, digits,
                ENTRY_DECIMAL_DIGITS);
        return -1;
    }
    // Copies the terminator too. This relies on the number having stayed within 13 bytes, as out
    // is only known to hold 14.
    memcpy(out, number.c_str(), number.size() + 1);
    return 0;
}

// Turns the BCD amount and currency into the text shown during the entry. Returns its length, or
// -2 for any failure; the finer codes kept in error go only to the log. On failure out is not
// written, so the caller must not read it unless it set it up before.
int format_dynamic_amount(const uint8_t *amount, const uint8_t *currency, int exponent,
                          char *out, size_t outsize)
{
    static const char name[] = "format_dynamic_amount";
    int error = 0;
    for (int i = 0; i < 6 && error == 0; i++)
        if ((amount[i] >> 4) > 9 || (amount[i] & 0x0F) > 9) {
            VQX_LOG("%s%s: amount not BCD at index %d\n", name, i);
            error = -1;
        }
    for (int i = 0; i < 2 && error == 0; i++)
        if ((currency[i] >> 4) > 9 || (currency[i] & 0x0F) > 9) {
            VQX_LOG("%s%s: currency_code not BCD at index %d\n", name, i);
            error = -2;
        }
    if (error == 0 && (exponent < 0 || exponent > 11)) {
        VQX_LOG("%scurrency_exponent out of bounds %d\n", exponent);
        error = -3;
    }
    std::string text;
    if (error == 0) {
        mstr formatted = {MSTR_HEAP, 0, 0, nullptr};
        int rc = formatAmount(&formatted, amount, currency, exponent, AMOUNT_NUMERIC_ENTRY);
        if (rc < 0)
            error = rc;
        else
            text = mstr_get(&formatted) ? mstr_get(&formatted) : "";
        mstr_destroy(&formatted);
    }
    if (error == 0) {
        // Cuts white space at both ends before the length is measured, so padding from the
        // formatter does not use up the 64 characters.
        size_t first = text.find_first_not_of(" \t\r\n");
        size_t last = text.find_last_not_of(" \t\r\n");
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        if (text.size() > 64 || text.size() + 1 > outsize) {
            VQX_LOG("%sResulting string too long, needed: %d, available: %d\n", (int)text.size(),
                    64);
            error = -4;
        }
    }
    if (error != 0) {
        VQX_LOG("%s%s: error = %d\n", name, error);
        return -2;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return (int)text.size();
}

// P1 marks the LEDs that blink and P2 the states, one bit for each of four LEDs. The response is
// already filled on return; the return value, 0 or 1, only tells the dispatcher which line to log.
int Set_CTLS_LED(ResponseBlock *resp, const CommandBlock *cmd)
{
    if (cmd->P1 >= 16 || cmd->P2 >= 16) {
        VQX_LOG("%sIncorrect parameters P1-P2.\n");
        answer(resp, 0x6A86);
        return 1;
    }
    // Sets the LEDs that do not blink at once. With P1 = 01 and P2 = 06, bit 0 is left to the
    // blinker, the LEDs of bits 1 and 2 go on and that of bit 3 goes off.
    for (int bit = 0; bit < 4; bit++) {
        if (cmd->P1 & (1 << bit))
            continue;
        if (cmd->P2 & (1 << bit))
            led_on(LED_CTLS_FIRST + bit, 255);
        else
            led_off(LED_CTLS_FIRST + bit);
    }
    CtlsLedParams params = {};
    if (cmd->P1 != 0) {
        params.blink_mask = cmd->P1;
        // For a blinking LED the bit in P2 is handed on as its final state rather than set now.
        params.final_states = cmd->P2;
        if (cmd->Lc > 0)
            walk_tlvs(cmd, [&](const char *tag, const uint8_t *v, uint32_t len) {
                if (is_tag(tag, "\xDF\xAC\x04"))
                    time_value(v, len, &params.on_ms);
                else if (is_tag(tag, "\xDF\xAC\x05"))
                    time_value(v, len, &params.off_ms);
                else if (is_tag(tag, "\xDF\xAC\x06"))
                    time_value(v, len, &params.duration_ms);
            });
        // Without usable times both phases become 500; if only one was given it serves for both.
        pair_times(&params.on_ms, &params.off_ms, 500);
    }
    // Also called with an empty mask when P1 is 0, so the blinker learns of each accepted command,
    // including one that makes nothing blink.
    led_ctls_update_init(&params);
    answer(resp, 0x9000);
    VQX_LOG("%s%s DONE\n", "Set_CTLS_LED");
    return 0;
}

// Entry point of the class. Each branch leaves a status in the response; an unknown INS gets 9F0F.
void Class_Display(ResponseBlock *resp, const CommandBlock *cmd)
{
    switch (cmd->INS) {
    case 0x01:
        display_text(resp, cmd);
        break;
    case 0x04:
        numeric_entry(resp, cmd);
        break;
    case 0x10:
    case 0xD2:
        display_image(resp, cmd);
        break;
    case 0x20:
        display_media(resp, cmd);
        break;
    case 0x5A:
        get_secure_pan(resp, cmd);
        break;
    case 0xE0:
        get_secure_data(resp, cmd);
        break;
    case 0xA1:
    case 0xA2:
    case 0xA3:
        print_command(resp, cmd);
        break;
    case 0xB0:
        flash_screen(resp, cmd);
        break;
    case 0xC2:
        VQX_LOG("%sClass Display: SET CTLS LED request\n");
        if (Set_CTLS_LED(resp, cmd) == 0)
            VQX_LOG("%sClass Display: SET CTLS LED success\n");
        else
            VQX_LOG("%sClass Display: SET CTLS LED ERROR!!!\n");
        break;
    default:
        answer(resp, 0x9F0F);
        break;
    }
}

/* ---- INS 5A and E0: secure entry ----
 *
 * The keyed digits never reach the log (logdisplays is off for the whole
 * command) and leave the terminal only encrypted with the SRED key; every
 * buffer that held them is wiped on every way out.
 */
namespace {

constexpr uint8_t P2PE_SRED_KEY = 0x04;
constexpr uint8_t P2PE_STATUS_ERROR = 0x80;
/* DFA208 of the longest PAN, padded to whole cipher blocks. */
constexpr int PAN_BLOCK_SIZE = 24;

/* The SRED key is installed. The status codes 84 and 85 (key store
 * unreadable) have the SRED key's bit as well: they are no key. */
bool sred_key_installed()
{
    const uint8_t status = GetP2PEStatus();
    return (status & P2PE_STATUS_ERROR) == 0 && (status & P2PE_SRED_KEY) != 0;
}

/* logdisplays off for the duration of a command: no screen text reaches the
 * log. */
class ScreenLogOff {
public:
    // Saves the current setting before switching it off, so a log that was already off stays off
    // afterwards.
    ScreenLogOff() : saved_(logdisplays) { logdisplays = 0; }
    ~ScreenLogOff() { logdisplays = saved_; }
    ScreenLogOff(const ScreenLogOff &) = delete;
    ScreenLogOff &operator=(const ScreenLogOff &) = delete;

private:
    uint8_t saved_;
};

// Logs elements the secure commands do not use. A prompt element of the wrong length also lands
// here in get_secure_pan, so the log shows why the command was refused.
void log_other_tlv(const char *tag, const uint8_t *value, uint32_t len)
{
    debug_buffer("TAG: ", tag, (int)strlen(tag));
    debug_buffer("VAL: ", value, (int)len);
}

bool is_template_e0(const CommandBlock *cmd)
{
    return cmd->Lc > 0 && cmd->data[0] == 0xE0;
}

/* Answers E1 {DFAE02 the PAN's DFA208 encrypted, DFAE03 KSN, DFA208 masked}. */
void answer_encrypted_pan(ResponseBlock *resp, const char *pan)
{
    static const char name[] = "GetSecurePAN";
    // Zero-filled, which supplies the padding after the TLV. The same buffer later takes the
    // ciphertext, so the plain PAN is not left in a second copy here.
    uint8_t block[PAN_BLOCK_SIZE] = {};
    WipeOnExit wipe_block(block, sizeof block);
    mbuf plain = {MBUF_ARRAY, 1, 0, sizeof block, block};
    int cipher_len = 0;
    uint8_t ksn[10];
    if (TLV_Append(&plain, "\xDF\xA2\x08", pan, (uint32_t)strlen(pan)) < 0) {
        VQX_LOG("%sInternal module error\n");
        answer(resp, 0x9F0D);
        return;
    }
    // Rounds up to whole blocks of 8: a PAN of 16 digits makes 3 + 1 + 16 = 20 bytes, and (20 + 7)
    // / 8 * 8 = 24. With 19 digits it is 23 bytes and again 24, the size of the buffer.
    const int padded = (int)((plain.used + 7) / 8 * 8);
    const uint8_t sw2 = secure_encrypt(block, padded, block, &cipher_len, ksn, name);
    if (sw2 != 0) {
        // The code returned by secure_encrypt becomes the low byte of the status, after 9F.
        answer(resp, (uint16_t)(0x9F00 | sw2));
        return;
    }
    // Indexed by the result of secure_answer_e1 minus one, so a new failure code there needs a new
    // entry here.
    static const char *const kFailed[] = {"%sTLV_Append DOL1 ERROR\n",
                                          "%sTLV_Append DOL2 ERROR\n",
                                          "%sTLV_Append DOL3 ERROR\n",
                                          "%sTLV_Append DOL3 ERROR\n"};
    char masked[SECURE_PAN_SIZE];
    // Masked from pan itself, because block holds ciphertext by now.
    const int masked_len = secure_mask_pan(pan, masked, sizeof masked);
    const int failed = secure_answer_e1(resp, block, cipher_len, ksn, masked, masked_len);
    if (failed != 0) {
        // Each format in the table begins with %s for the log prefix, which has to be passed by
        // hand when log_printf is called directly.
        log_printf(kFailed[failed - 1], log_prefix().text);
        answer(resp, 0x9FE6);
        return;
    }
    answer(resp, 0x9000);
}

void get_secure_pan(ResponseBlock *resp, const CommandBlock *cmd)
{
    ScreenLogOff quiet;
    EncodingScope encoding(cmd->P2);
    // Tested before anything is shown, so the user is never asked for a PAN that could not be
    // encrypted.
    if (!sred_key_installed()) {
        VQX_LOG("%sP2PE error\n");
        answer(resp, 0x9FE0);
        return;
    }
    Display_Backlight(cmd->P2);
    // The element carries two prompts for this command, so the third stays 0.
    int prompts[3] = {};
    bool have_prompts = false;
    if (is_template_e0(cmd))
        walk_tlvs(cmd, [&](const char *tag, const uint8_t *v, uint32_t len) {
            if (is_tag(tag, "\xDF\xA2\x06") && len == 4) {
                prompts[0] = be16(v);
                prompts[1] = be16(v + 2);
                have_prompts = true;
            } else {
                log_other_tlv(tag, v, len);
            }
        });
    if (!have_prompts) {
        VQX_LOG("%sCommand formatting error\n");
        answer(resp, 0x9F14);
        return;
    }
    char pan[SECURE_PAN_SIZE] = {};
    // Set up before the entry starts, so the returns for a cancelled or failed entry wipe the
    // buffer as well.
    WipeOnExit wipe_pan(pan, sizeof pan);
    CloseKeypad();
    const int rc = secure_pan_entry(prompts, pan, sizeof pan);
    OpenKeypad();
    print_string("");
    // The entry gives 0 for cancel or time-out, a negative value for an error and a positive one
    // when pan is filled; only the last goes on to encryption.
    if (rc == 0) {
        VQX_LOG("%sCancelled-time-out\n");
        answer(resp, 0x9F41);
    } else if (rc < 0) {
        VQX_LOG("%sInternal module error\n");
        answer(resp, 0x9F0D);
    } else {
        answer_encrypted_pan(resp, pan);
    }
}

enum SecureRequestFlag : unsigned {
    HAVE_SECURE_PROMPTS = 1,
    HAVE_SECURE_ELEMENT = 2,
};

void get_secure_data(ResponseBlock *resp, const CommandBlock *cmd)
{
    static const char name[] = "GetSecureData";
    if (!sred_key_installed()) {
        VQX_LOG("%sP2PE error\n");
        answer(resp, 0x9FE0);
        return;
    }
    // P1 = 2 fetches the data, 1 asks for it, and any other value clears it. Only the request
    // reads the TLV elements.
    if (cmd->P1 == 2) {
        retrieveSecureData(resp);
        return;
    }
    if (cmd->P1 != 1) {
        clearSecureData(resp);
        return;
    }
    unsigned found = 0;
    int prompts[3] = {};
    int element = 0;
    if (is_template_e0(cmd))
        walk_tlvs(cmd, [&](const char *tag, const uint8_t *v, uint32_t len) {
            if (is_tag(tag, "\xDF\xA2\x06")) {
                // The bit is dropped before the new value is checked, so the last prompt element
                // decides: a bad one after a good one makes the request fail.
                found &= ~HAVE_SECURE_PROMPTS;
                if (len != 6) {
                    VQX_LOG("%s%s: Wrong length <<Secure Prompt>> received; needed 6, received "
                            "%d.\n",
                            name, (int)len);
                    return;
                }
                for (int i = 0; i < 3; i++)
                    prompts[i] = be16(v + 2 * i);
                if (prompts[0] == 0 && prompts[1] == 0 && prompts[2] == 0)
                    VQX_LOG("%s%s: All prompts are blank !\n", name);
                else
                    found |= HAVE_SECURE_PROMPTS;
            } else if (is_tag(tag, "\xDF\xA2\x10")) {
                // Same rule as for the prompts: an invalid repeat cancels an element accepted
                // earlier.
                found &= ~HAVE_SECURE_ELEMENT;
                if (len != 1) {
                    VQX_LOG("%s%s: Wrong length <<Secure data element requested>> received; "
                            "needed 1, received %d.\n",
                            name, (int)len);
                } else if (v[0] < SECURE_PAN || v[0] > SECURE_CVV) {
                    VQX_LOG("%s%s: requested element is out of bounds (%d).\n", name, v[0]);
                } else {
                    element = v[0];
                    found |= HAVE_SECURE_ELEMENT;
                }
            } else {
                log_other_tlv(tag, v, len);
            }
        });
    // Both bits are needed. The logged value tells what arrived: 01 is prompts only, 02 the
    // element only, 00 neither.
    if (found != (HAVE_SECURE_PROMPTS | HAVE_SECURE_ELEMENT)) {
        VQX_LOG("%s%s INVALID or missing parameters for GET SECURE DATA - %02X\n", name, found);
        answer(resp, 0x9F14);
        return;
    }
    requestSecureData(cmd, resp, prompts, element);
}

} // namespace
