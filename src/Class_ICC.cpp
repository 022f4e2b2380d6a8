/*
 * Handler of command class 80 (card data). First version (see Class_ICC.h).
 */
#include "src/Class_ICC.h"

void Class_ICC(ResponseBlock *resp, const CommandBlock *)
{
    answer_missing_class(resp);
}
