/*
 * The simulated contact EMV kernel's data objects (see sim_emv_kernel.h): the
 * kernel's data-object query answers from a table a test fills.
 */
#include "sim/sim_emv_kernel.h"

#include "platform/emv_kernel.h"

#include <map>

namespace {

std::map<uint32_t, std::vector<uint8_t>> g_objects;

} // namespace

void sim_emv_set_object(uint32_t tag, const std::vector<uint8_t> &value)
{
    g_objects[tag] = value;
}

void sim_emv_clear_objects(void)
{
    g_objects.clear();
}

int EMV_ContextGetDataObject(EMV_HANDLE, uint32_t tag, EMV_DATA_OBJECT *object)
{
    auto it = g_objects.find(tag);
    if (object == nullptr || it == g_objects.end())
        return 1;
    object->tag = tag;
    object->length = static_cast<uint32_t>(it->second.size());
    object->value = it->second.data();
    object->origin = 'T';
    return 0;
}
