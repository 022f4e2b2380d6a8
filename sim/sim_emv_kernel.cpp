/*
 * Switches of the simulated contact EMV kernel (see sim_emv_kernel.h): the
 * fault switches the kernel's functions consult, the exception file and the
 * random draw of terminal risk management, and the objects its query answers
 * with for the null handle.
 */
#include "sim/sim_emv_kernel.h"

#include "sim/emvk.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

/* The functions that consult the fault switches. */
const char *const kFaultFunctions[] = {
    "EMV_Init", "EMV_ApplSelectionInit", "EMV_ApplSelectionBuildTerminalList",
    "EMV_ContextInit", "EMV_ContextInitFix", "EMV_get_scr_status", "EMV_power_up_scr",
    "EMV_ContextAddCurTime", "EMV_ContextSetTransactionType", "EMV_ContextSetAmount",
    "EMV_ContextSetAmountOther", "EMV_ApplSelectionBuildCandidateList", "EMV_SelectApplication",
    "EMV_InitiateApplicationProcessing", "EMV_ReadApplData", "EMV_OfflineDataAuth",
    "EMV_ProcessRestrictions", "EMV_CardHolderVerification", "EMV_TerminalRiskMng",
    "EMV_TerminalActionAnalysis", "EMV_RequestApplCryptogram", "EMV_CardActionAnalysis",
    "EMV_OnlineProcessing", "EMV_Completion",
    /* the contactless entry point and kernel */
    "EMV_CTLS_Init", "EMV_CTLS_ContextInit", "EMV_CTLS_GetTransactionMode",
    "entrypoint_init_callbacks", "entrypoint_transaction", "kernel2_initialize_signals_data",
    "kernel2_clean_expired_torn"};

/* The control socket arms switches from its own thread. */
std::mutex fault_lock;

// call is compared with a count that is raised first, so the first call is 1 and a switch set with
// 0 never fires.
struct Fault {
    int call = 0;
    int code = 0;
};
std::map<std::string, Fault> faults;
std::map<std::string, int> calls;

// These tables, the exception file and the fixed draw are used without fault_lock, which covers
// faults and calls alone.
std::map<uint32_t, bytes> standing_objects;
std::map<uint32_t, SimClosedObject> closed_objects;

std::vector<bytes> exception_file;
int fixed_draw = 0;

} // namespace

bool sim_emv_fault_function(const char *function)
{
    for (const char *f : kFaultFunctions)
        if (strcmp(f, function) == 0)
            return true;
    return false;
}

// The name is stored as given, without asking sim_emv_fault_function. Resetting the count makes
// call count from this moment, even when an earlier switch on the same function had already
// counted some.
void sim_emv_fault_set(const char *function, int call, int code)
{
    std::lock_guard<std::mutex> g(fault_lock);
    faults[function] = {call, code};
    calls[function] = 0;
}

void sim_emv_fault_clear(void)
{
    std::lock_guard<std::mutex> g(fault_lock);
    faults.clear();
    calls.clear();
}

// Calls are counted only while a switch exists for fn, and the switch stays in place after firing.
// With call = 2 the first call raises the count to 1 and gets false, the second reaches 2 and gets
// the code, and the third reaches 3 and gets false again. *code is written only when the result is
// true.
bool emvk_fault_due(const char *fn, int *code)
{
    std::lock_guard<std::mutex> g(fault_lock);
    auto it = faults.find(fn);
    if (it == faults.end())
        return false;
    int n = ++calls[fn];
    if (it->second.call != n)
        return false;
    *code = it->second.code;
    return true;
}

void sim_emv_set_exception_file(const std::vector<std::vector<uint8_t>> &pans)
{
    exception_file = pans;
}

void sim_emv_fix_random_draw(int draw)
{
    fixed_draw = draw;
}

// The whole byte string must match, length included, so a PAN padded differently from the listed
// one is not found.
bool emvk_on_exception_file(const bytes &pan)
{
    return std::find(exception_file.begin(), exception_file.end(), pan) != exception_file.end();
}

int emvk_random_draw(void)
{
    // Any value outside 1 to 99, not just 0, leaves the draw random.
    if (fixed_draw >= 1 && fixed_draw <= 99)
        return fixed_draw;
    // Two bytes form a number from 0 to 65535, which is brought into 1 to 99: 0x01 0x02 gives 258,
    // 258 % 99 is 60, and the draw is 61.
    uint8_t r[2] = {0, 0};
    emv_random(r, sizeof r);
    return 1 + (r[0] << 8 | r[1]) % 99;
}

void sim_emv_set_object(uint32_t tag, const std::vector<uint8_t> &value)
{
    standing_objects[tag] = value;
}

void sim_emv_clear_objects(void)
{
    standing_objects.clear();
}

/* The query for the null handle (emvk_flow.cpp asks here). */
int emvk_standing_object(uint32_t tag, EMV_DATA_OBJECT *object)
{
    auto it = standing_objects.find(tag);
    if (it == standing_objects.end())
        return EMV_RESULT_INVALID_ICC_DATA;
    object->tag = tag;
    object->length = (uint32_t)it->second.size();
    // The pointer leads into the table's own vector, not to a copy: it holds only until the tag is
    // set again or the objects are cleared.
    object->value = it->second.data();
    object->origin = 'T';
    return EMV_OK;
}

void emvk_note_closed_objects(const emv_context *ctx)
{
    closed_objects.clear();
    for (const auto &[tag, object] : ctx->objects) {
        // all_of is true for an empty range, so an object of length 0 is noted as zero.
        bool zero = std::all_of(object.value.begin(), object.value.end(),
                                [](uint8_t b) { return b == 0; });
        closed_objects[tag] = {object.value.size(), zero};
    }
}

std::map<uint32_t, SimClosedObject> sim_emv_closed_objects(void)
{
    return closed_objects;
}
