/*
 * Tag lists and the SRED tag check (see dol_builder.h).
 */
#include "src/dol_builder.h"

#include "src/Retail_API.h"
#include "src/convert.h"

#include <cstring>

const uint32_t SRED_list_of_tags[] = {
    0x56,     0x57,     0x5A,     0x9F46,   0x9F6B,   0xDF8107, 0xDF8111, 0xDF8113,
    0xDFDF41, 0xDFDF42, 0xFF8101, 0xFF8105, 0xFF8106, 0xFF812A, 0xFF812B,
};
const int SRED_number_of_tags = sizeof SRED_list_of_tags / sizeof SRED_list_of_tags[0];

int SRED_ListedTag(uint32_t tag)
{
    for (int i = 0; i < SRED_number_of_tags; i++)
        if (SRED_list_of_tags[i] == tag)
            return 1;
    return 0;
}

int SRED_RestrictedTag(const char *tag)
{
    if (tag == nullptr || Environment.sred_enforced == 0)
        return 0;
    size_t n = strnlen(tag, 5);
    if (n == 0 || n > 4)
        return 0;
    return SRED_ListedTag(LongFromByte(reinterpret_cast<const uint8_t *>(tag), n));
}
