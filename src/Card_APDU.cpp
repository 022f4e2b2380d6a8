/*
 * Pass-through of card APDUs (NAD 11). First version (see Card_APDU.h).
 */
#include "src/Card_APDU.h"

void Card_APDU(ResponseBlock *resp, const CommandBlock *)
{
    answer_missing_class(resp);
}
