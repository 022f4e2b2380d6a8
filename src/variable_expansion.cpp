/*
 * Variable expansion (see variable_expansion.h).
 */
#include "src/variable_expansion.h"

int expand_variables(mstr *text)
{
    if (mstr_length(text) <= 0) /* empty, or not a valid string */
        return -1;
    return 0;
}
