/*
 * Handler of command class EE (encryption and MAC). First version (see Class_Encryption.h).
 */
#include "src/Class_Encryption.h"

void Class_Encryption(ResponseBlock *resp, const CommandBlock *)
{
    answer_missing_class(resp);
}
