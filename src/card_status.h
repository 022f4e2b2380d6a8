/*
 * Card and stripe status: the contact-card slot, the magnetic stripe reader and
 * the card status message the host receives about insertions, removals and
 * swipes.
 *
 * First version of the module: a device whose card readers are not driven yet.
 * The slot reports no card and no change, no stripe reader is open, and the
 * card status message says so (E1 { 48 00 00 }, 90 00). The card reader
 * subsystem completes it.
 *
 * Main thread only.
 */
#pragma once

#include "src/Retail_API.h"

#include <cstdint>

/* 0 no card; 1 card present but not powered; 3 card powered. */
extern uint8_t ICC_Status;
extern uint8_t ICC_ATR_Reporting;
extern uint8_t ICC_ATR_Len;
/* 0x02, 0x04, 0x08: track 1, 2, 3 held; 0x01 added when any is. */
extern uint8_t MAG_Status;
extern char MAG_Track2[70];
extern char OP_Track2[70];

/* 1 when the slot's status changed, 0 when not, -1 on a slot error. */
int UpdateICCStatus(void);
/* 1 when a swipe record was consumed, 0 when none was waiting. */
int UpdateMAGStatus(int probe);
/* Positive on the first poll that finds a swipe after one that did not; 0
 * otherwise; -1 when no reader is open. */
int PollMAGReader(void);
/* 1 when a swipe's data are ready. */
int is_mag_data_ready(void);
void OpenMAGReader(void);
void CloseMAGReader(void);
/* Fills resp with the card status message and its status word. */
void BuildCardStatus(ResponseBlock *resp);
