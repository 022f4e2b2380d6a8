/*
 * Handler of command class D2 (display and printing). First version (see Class_Display.h).
 */
#include "src/Class_Display.h"

void Class_Display(ResponseBlock *resp, const CommandBlock *)
{
    answer_missing_class(resp);
}
