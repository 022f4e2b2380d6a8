/*
 * Handler of command class DE (EMV transactions). First version (see Class_EMV.h).
 */
#include "src/Class_EMV.h"

void Class_EMV(ResponseBlock *resp, const CommandBlock *)
{
    answer_missing_class(resp);
}
