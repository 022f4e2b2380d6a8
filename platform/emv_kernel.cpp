/*
 * The contact EMV kernel's data objects (see emv_kernel.h).
 */
#include "platform/emv_kernel.h"

#include <atomic>

namespace {

std::atomic<emv_get_object_fn> g_engine{nullptr};

} // namespace

void emv_kernel_set_engine(emv_get_object_fn fn)
{
    g_engine.store(fn);
}

int EMV_ContextGetDataObject(EMV_HANDLE context, uint32_t tag, EMV_DataObject *object)
{
    // Loaded once into a local, so the null check and the call use the same function even if
    // emv_kernel_set_engine stores another in between.
    emv_get_object_fn fn = g_engine.load();
    if (fn == nullptr || object == nullptr)
        return 1;
    return fn(context, tag, object) == 0 ? 0 : 1;
}
