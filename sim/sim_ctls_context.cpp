/*
 * Data objects of the contactless kernel context (see sim_ctls_context.h).
 */
#include "sim/sim_ctls_context.h"

#include "platform/emv_ctls.h"

#include <map>

namespace {

std::map<uint32_t, std::vector<uint8_t>> &objects()
{
    static std::map<uint32_t, std::vector<uint8_t>> store;
    return store;
}

} // namespace

void sim_ctls_set_object(uint32_t tag, const std::vector<uint8_t> &value)
{
    objects()[tag] = value;
}

void sim_ctls_clear_objects(void)
{
    objects().clear();
}

/* 0 with a view of the value, or 1 when the object is absent. */
int EMV_CTLS_ContextGetDataObject(EMV_CTLS_HANDLE, uint32_t tag, EMV_CTLS_DATA_OBJECT *object)
{
    if (object == nullptr)
        return 1;
    auto it = objects().find(tag);
    if (it == objects().end())
        return 1;
    object->tag = tag;
    object->length = (uint32_t)it->second.size();
    object->value = it->second.data();
    return 0;
}

int EMV_CTLS_ContextSetTagValue(EMV_CTLS_HANDLE, uint32_t tag, const unsigned char *value,
                                uint32_t length)
{
    if (value == nullptr && length != 0)
        return 1;
    objects()[tag] = std::vector<uint8_t>(value, value + length);
    return 0;
}

/* 1 when the object is present, else 0. */
int EMV_CTLS_ContextIsTagExist(EMV_CTLS_HANDLE, uint32_t tag)
{
    return objects().count(tag) ? 1 : 0;
}

int EMV_CTLS_ContextRemoveTag(EMV_CTLS_HANDLE, uint32_t tag)
{
    return objects().erase(tag) ? 0 : 1;
}
