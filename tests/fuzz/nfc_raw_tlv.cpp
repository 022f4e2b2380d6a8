// Raw TLV requests of NFC pass-through, mixed with starts and stops of NFC
// mode, timer expiries and deferred answers taken as the session loop takes
// them, on a simulated reader with a tag that answers some commands. Every
// answer and every deferred answer must be exactly one element: DFA403 with
// the card's bytes, or DFA404 with one status byte.
//
// Input: a run of operations, each one byte and its operands:
//   0 LEN BYTES  a raw request of LEN bytes
//   1 T          the expiry of NFC timer T % 3
//   2 LEN BYTES  DC C1 00 01 with LEN data bytes (at most 255)
//   3            DC C0 00 00
//   4            the deferred answer taken and checked
//   5            the tag taken out of the field, or tapped again
#include "platform/root.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_ctls_field.h"
#include "sim/simroot.h"
#include "src/Class_NFC.h"
#include "src/Retail_API.h"
#include "src/utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Expiry {
    mtimer_callback callback;
    void *arg;
};
std::map<int, Expiry> armed;

int arm(NfcTimer t, uint32_t, mtimer_callback cb, void *arg)
{
    armed[t] = Expiry{cb, arg};
    return 0;
}

int cancel(NfcTimer t)
{
    return armed.erase(t) ? 0 : -1;
}

void drain(void) {}

void wait(uint32_t) {}

const NfcTimerOps manual = {arm, cancel, drain, wait};

struct Terminal {
    SimRoot root;
    std::string tag_path;
    Terminal()
    {
        if (!root.ok())
            std::abort();
        sim_card_readers_install();
        Environment.ctls_present = 1;
        strcpy(OSVer, "7-12");
        tag_path = root.path() + "/sim/cards/fuzz_tag.ini";
        std::ofstream(tag_path) << "[card]\ntype = nfc_tag\nanswer_after = 1\n"
                                   "[answers]\n06 = 0F 01 02\n0A = 6A 82\n";
        NFC_SetTimerOps(&manual);
    }
};

// value must be one element DFA403 (any length) or DFA404 of one byte.
void check_one_element(const uint8_t *v, size_t n)
{
    require(n >= 4 && v[0] == 0xDF && v[1] == 0xA4);
    if (v[2] == 0x04) {
        require(n == 5 && v[3] == 1);
        return;
    }
    require(v[2] == 0x03);
    size_t len = v[3], head = 4;
    if (v[3] == 0x81) {
        require(n >= 5);
        len = v[4];
        head = 5;
    } else if (v[3] == 0x82) {
        require(n >= 6);
        len = (size_t)v[4] << 8 | v[5];
        head = 6;
    }
    require(len >= 1 && len <= 2048 && head + len == n);
}

void dc(uint8_t ins, uint8_t p2, const uint8_t *data, size_t n)
{
    CommandBlock cmd{};
    cmd.CLA = 0xDC;
    cmd.INS = ins;
    cmd.P2 = p2;
    cmd.Lc = (uint8_t)n;
    if (n > 0) // a command without data has no buffer to copy from
        memcpy(cmd.data, data, n);
    ResponseBlock resp{};
    Class_NFC(&resp, &cmd);
    require(resp.len == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    static Terminal terminal;
    static uint8_t storage[4096];
    sim_ctls_remove();
    sim_ctls_tap({terminal.tag_path});
    size_t at = 0;
    while (at < size) {
        uint8_t op = input[at++] % 6;
        if (op == 0 || op == 2) {
            size_t n = at < size ? input[at++] : 0;
            if (n > size - at)
                n = size - at;
            if (op == 2) {
                dc(0xC1, 0x01, input + at, n);
            } else {
                mbuf tx = {MBUF_ARRAY, 1, 0, sizeof storage, storage};
                RawTlvItem request{}, response{};
                request.tag[0] = (char)0xE0;
                request.len = (int32_t)n;
                request.value = const_cast<uint8_t *>(input + at);
                if (NFC_ProcessRawTLVCommands(&request, &response, &tx) == 0) {
                    require((uint8_t)response.tag[0] == 0xE1 && response.value == storage);
                    check_one_element(response.value, (size_t)response.len);
                }
            }
            at += n;
        } else if (op == 1) {
            int t = at < size ? input[at++] % 3 : 0;
            auto it = armed.find(t);
            if (it != armed.end()) {
                Expiry e = it->second;
                armed.erase(it);
                e.callback(nullptr, nullptr, e.arg);
            }
        } else if (op == 3) {
            dc(0xC0, 0x00, nullptr, 0);
        } else if (op == 4) {
            if (NFC_Deferred_Response.load(std::memory_order_acquire) == 1) {
                check_one_element((const uint8_t *)mbuf_begin(&NFC_Deferred_Response_Buf),
                                  (size_t)mbuf_size(&NFC_Deferred_Response_Buf));
                NFC_Deferred_Response.store(0, std::memory_order_release);
            }
        } else if (sim_ctls_remove() == 0) {
            sim_ctls_tap({terminal.tag_path});
        }
    }
    // Every input starts from NFC mode off, no timer armed, nothing deferred.
    NFC_End();
    require(armed.empty());
    return 0;
}
