/*
 * The contactless kernel's context, torn transaction records, signals and the
 * reader's wake-up settings (see ctlsk.h and sim_ctls_context.h).
 *
 * One context is live at a time: EMV_CTLS_Init makes a new one from a deep
 * copy of the property record (the caller frees the record's values at once)
 * and releases the previous one, whose handle every function refuses from then
 * on. Values are EmvkObjects: wiped before they are replaced or freed.
 */
#include "sim/ctlsk.h"
#include "sim/sim_ctls_context.h"

#include "core/timestamp.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace {

int contexts_made = 0; /* made and not yet released */
std::unique_ptr<emv_ctls_context> live;
/* The handle of the live context: a count of the contexts made, never an
 * address, so that a released context's handle is refused even when the
 * allocator hands its memory to the next one. */
uintptr_t live_generation = 0;
uintptr_t generations = 0;

EMV_CTLS_HANDLE handle_of(uintptr_t generation)
{
    return generation == 0 ? nullptr : reinterpret_cast<EMV_CTLS_HANDLE>(generation);
}

struct Torn {
    timestamp at;
    EmvkObject pan;
};
std::vector<Torn> torn; /* oldest first */

std::map<std::string, int> calls; /* API function -> calls since the reset */

bool wakeup_given = false;
CTLS_WAKEUP wakeup{};

constexpr int64_t kNsPerSecond = 1000000000;
/* Without a configured lifetime or number the kernel keeps torn records this
 * long and this many. */
constexpr int64_t kDefaultTornLifetime = 300;
constexpr size_t kDefaultTornRecords = 3;

bytes value_of(const CTLS_OBJECT &o)
{
    if (!o.set || o.value == nullptr || o.length == 0)
        return {};
    return bytes(o.value, o.value + o.length);
}

void copy_objects(const CTLS_OBJECT *objects, int count, std::map<uint32_t, EmvkObject> *out)
{
    for (int i = 0; i < count; i++)
        if (objects[i].set && objects[i].tag != 0)
            (*out)[objects[i].tag] = EmvkObject(value_of(objects[i]), 'T');
}

/* The configured number, big-endian, or fallback. */
int64_t configured(const emv_ctls_context *ctx, uint32_t tag, int64_t fallback)
{
    auto it = ctx->terminal.find(tag);
    if (it == ctx->terminal.end() || it->second.value.empty())
        return fallback;
    int64_t v = 0;
    for (uint8_t b : it->second.value)
        v = v << 8 | b;
    return v;
}

} // namespace

emv_ctls_context::emv_ctls_context()
{
    contexts_made++;
}

emv_ctls_context::~emv_ctls_context()
{
    contexts_made--;
}

emv_ctls_context *ctlsk_context(EMV_CTLS_HANDLE handle)
{
    return live && handle != nullptr && handle == handle_of(live_generation) ? live.get()
                                                                             : nullptr;
}

void ctlsk_load_property(emv_ctls_context *ctx, const CTLS_PROPERTY *property)
{
    ctx->terminal.clear();
    ctx->applications.clear();
    if (property == nullptr)
        return;
    copy_objects(property->object, CTLS_TERMINAL_OBJECTS, &ctx->terminal);
    uint32_t count = std::min<uint32_t>(property->appl_count, CTLS_APPLICATIONS - 1);
    for (uint32_t i = 0; property->appl != nullptr && i < count; i++) {
        emv_ctls_context::Application app;
        app.aid = value_of(property->appl[i].object[0]);
        copy_objects(property->appl[i].object + 1, CTLS_APPLICATION_OBJECTS - 1, &app.objects);
        if (!app.aid.empty())
            ctx->applications.push_back(std::move(app));
    }
}

void ctlsk_clear_transaction(emv_ctls_context *ctx)
{
    ctx->objects.clear();
    ctx->mode = 0;
}

const bytes *ctlsk_get(const emv_ctls_context *ctx, uint32_t tag)
{
    auto it = ctx->objects.find(tag);
    return it == ctx->objects.end() ? nullptr : &it->second.value;
}

void ctlsk_set(emv_ctls_context *ctx, uint32_t tag, const bytes &value, char origin)
{
    ctx->objects[tag] = EmvkObject(value, origin);
}

bool ctlsk_called(const char *function, int *code)
{
    calls[function]++;
    return emvk_fault_due(function, code);
}

void ctlsk_note_torn(const bytes &pan)
{
    torn.push_back({timestamp_get(), EmvkObject(pan, 'C')});
}

/* ---- the API ---- */

int EMV_CTLS_Init(void *ctls_property, EMV_CTLS_HANDLE *context)
{
    int code;
    if (ctlsk_called("EMV_CTLS_Init", &code))
        return code;
    /* The running transaction works in the live context: it is not released
     * under it. */
    if (context == nullptr || ctlsk_running_any())
        return 1;
    auto made = std::make_unique<emv_ctls_context>();
    ctlsk_load_property(made.get(), (const CTLS_PROPERTY *)ctls_property);
    live = std::move(made); /* the previous context is released here */
    live_generation = ++generations;
    *context = handle_of(live_generation);
    return 0;
}

int EMV_CTLS_ContextInit(EMV_CTLS_HANDLE context)
{
    int code;
    if (ctlsk_called("EMV_CTLS_ContextInit", &code))
        return code;
    emv_ctls_context *ctx = ctlsk_context(context);
    if (ctx == nullptr)
        return 1;
    ctlsk_clear_transaction(ctx);
    return 0;
}

int EMV_CTLS_ContextGetDataObject(EMV_CTLS_HANDLE context, uint32_t tag,
                                  EMV_CTLS_DATA_OBJECT *object)
{
    emv_ctls_context *ctx = ctlsk_context(context);
    if (ctx == nullptr || object == nullptr)
        return 1;
    auto it = ctx->objects.find(tag);
    if (it == ctx->objects.end())
        return 1;
    object->tag = tag;
    object->length = (uint32_t)it->second.value.size();
    object->value = it->second.value.data();
    return 0;
}

int EMV_CTLS_ContextSetTagValue(EMV_CTLS_HANDLE context, uint32_t tag,
                                const unsigned char *value, uint32_t length)
{
    emv_ctls_context *ctx = ctlsk_context(context);
    if (ctx == nullptr || (value == nullptr && length != 0))
        return 1;
    ctlsk_set(ctx, tag, bytes(value, value + length), 'T');
    return 0;
}

int EMV_CTLS_ContextIsTagExist(EMV_CTLS_HANDLE context, uint32_t tag)
{
    emv_ctls_context *ctx = ctlsk_context(context);
    return ctx != nullptr && ctx->objects.count(tag) ? 1 : 0;
}

int EMV_CTLS_ContextRemoveTag(EMV_CTLS_HANDLE context, uint32_t tag)
{
    emv_ctls_context *ctx = ctlsk_context(context);
    if (ctx == nullptr || ctx->objects.erase(tag) == 0)
        return 1;
    return 0;
}

int EMV_CTLS_GetTransactionMode(EMV_CTLS_HANDLE context, unsigned char *mode)
{
    int code;
    if (ctlsk_called("EMV_CTLS_GetTransactionMode", &code))
        return code;
    emv_ctls_context *ctx = ctlsk_context(context);
    if (ctx == nullptr || mode == nullptr || ctx->mode == 0)
        return 1;
    *mode = ctx->mode;
    return 0;
}

int kernel2_initialize_signals_data(EMV_CTLS_HANDLE context)
{
    int code;
    if (ctlsk_called("kernel2_initialize_signals_data", &code))
        return code;
    return ctlsk_context(context) ? 0 : 1;
}

int kernel2_clean_expired_torn(EMV_CTLS_HANDLE context)
{
    int code;
    if (ctlsk_called("kernel2_clean_expired_torn", &code))
        return code;
    emv_ctls_context *ctx = ctlsk_context(context);
    if (ctx == nullptr)
        return 1;
    int64_t lifetime = configured(ctx, 0xDF811C, kDefaultTornLifetime) * kNsPerSecond;
    size_t most = (size_t)configured(ctx, 0xDF811D, kDefaultTornRecords);
    timestamp now = timestamp_get();
    torn.erase(std::remove_if(torn.begin(), torn.end(),
                              [&](const Torn &t) { return timestamp_diff_nsec(now, t.at) > lifetime; }),
               torn.end());
    if (torn.size() > most)
        torn.erase(torn.begin(), torn.end() - (long)most);
    return 0;
}

void ctls_l1_config_wake_up(CTLS_WAKEUP settings)
{
    calls["ctls_l1_config_wake_up"]++;
    wakeup = settings;
    wakeup_given = true;
}

/* ---- switches and views ---- */

int sim_ctls_live_contexts(void)
{
    return contexts_made;
}

EMV_CTLS_HANDLE sim_ctls_live_context(void)
{
    return live ? handle_of(live_generation) : nullptr;
}

void sim_ctls_set_object(uint32_t tag, const std::vector<uint8_t> &value)
{
    if (!live) {
        live = std::make_unique<emv_ctls_context>();
        live_generation = ++generations;
    }
    ctlsk_set(live.get(), tag, value, 'T');
}

void sim_ctls_clear_objects(void)
{
    live.reset();
}

void sim_ctls_add_torn(int64_t age_seconds, const std::vector<uint8_t> &pan)
{
    torn.push_back({timestamp_add_nsec(timestamp_get(), -age_seconds * kNsPerSecond),
                    EmvkObject(pan, 'C')});
    std::stable_sort(torn.begin(), torn.end(),
                     [](const Torn &a, const Torn &b) { return a.at < b.at; });
}

std::vector<int64_t> sim_ctls_torn_ages(void)
{
    std::vector<int64_t> ages;
    timestamp now = timestamp_get();
    for (const Torn &t : torn)
        ages.push_back(timestamp_diff_nsec(now, t.at) / kNsPerSecond);
    return ages;
}

bool sim_ctls_last_wakeup(CTLS_WAKEUP *settings)
{
    if (wakeup_given && settings != nullptr)
        *settings = wakeup;
    return wakeup_given;
}

void ctlsk_reset_memory(void)
{
    live.reset();
    torn.clear();
    wakeup_given = false;
    wakeup = CTLS_WAKEUP{};
    calls.clear();
}

int sim_ctls_calls(const char *function)
{
    auto it = calls.find(function);
    return it == calls.end() ? 0 : it->second;
}
