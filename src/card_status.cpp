/*
 * Card and stripe status (see card_status.h): the version of a device whose
 * readers are not driven yet.
 */
#include "src/card_status.h"

#include <cstring>

uint8_t ICC_Status = 0;
uint8_t ICC_ATR_Reporting = 0;
uint8_t ICC_ATR_Len = 0;
uint8_t MAG_Status = 0;
char MAG_Track2[70];
char OP_Track2[70];

int UpdateICCStatus(void) { return 0; }

int UpdateMAGStatus(int) { return 0; }

int PollMAGReader(void) { return -1; }

int is_mag_data_ready(void) { return 0; }

void OpenMAGReader(void) {}

void CloseMAGReader(void) {}

void BuildCardStatus(ResponseBlock *resp)
{
    static const uint8_t message[] = {0xE1, 0x04, 0x48, 0x02, 0x00, 0x00};
    memcpy(resp->data, message, sizeof message);
    resp->data[4] = ICC_Status;
    resp->data[5] = MAG_Status;
    resp->len = sizeof message;
    set_sw(resp, 0x90, 0x00);
}
