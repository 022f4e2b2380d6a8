// Random commands of class D2 handed to the handler on a simulated terminal
// with a display, a keypad and the contactless LEDs (no printer docked). A
// numeric entry ends on the Cancel key that the keypad queues for whoever
// opens it. Every command must answer with a status word, keep its data
// within the response block and leave the text encoding as it found it.
//
// Input: INS, P1, P2, then the data (at most 255 bytes; Lc is its length).
#include "sim/sim_framebuffer.h"
#include "sim/sim_keypad.h"
#include "sim/sim_leds.h"
#include "sim/simroot.h"
#include "src/Class_Display.h"
#include "src/Retail_API.h"
#include "src/leds.h"
#include "src/numeric-entry.h"

#include "platform/root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

// Presses Cancel into every descriptor as it is opened, so that an entry
// never waits for a person.
class CancellingKeypad : public SimKeypad {
public:
    int open(const char *path, int flags) override
    {
        int fd = SimKeypad::open(path, flags);
        if (fd >= 0)
            press(KEYCODE_CANCEL);
        return fd;
    }
};

struct Terminal {
    SimRoot root;
    std::shared_ptr<SimFramebuffer> fb = sim_framebuffer_install();
    std::shared_ptr<CancellingKeypad> keypad = sim_install<CancellingKeypad>();
    Terminal()
    {
        if (!root.ok() || sim_leds_install() != 0)
            std::abort();
        fb->set_pictures(false);
        led_init(0);
        std::ofstream(vqx_path(PROMPTS_FILE)) << "Amount\nPlease\nThanks\n";
        std::ofstream(vqx_path(NUMERIC_ENTRY_CFG)) << "[Num_Entry_Currency_Symbol]\n826 = A3\n";
        Environment.display_present = 1;
        Environment.display_backlight = 1;
    }
};

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    static Terminal terminal;
    if (size < 3 || size > 3 + 255)
        return 0;
    CommandBlock cmd = {};
    cmd.NAD = 0x01;
    cmd.CLA = 0xD2;
    cmd.INS = input[0];
    cmd.P1 = input[1];
    cmd.P2 = input[2];
    cmd.Lc = (uint8_t)(size - 3);
    memcpy(cmd.data, input + 3, size - 3);
    ResponseBlock resp = {};
    const uint8_t encoding = input[1] & 0x01;
    character_encoding = encoding;
    Class_Display(&resp, &cmd);
    require(character_encoding == encoding);
    require(resp.len >= 0 && resp.len <= HOST_DATA_SIZE);
    require(resp.SW1 != 0);
    return 0;
}
