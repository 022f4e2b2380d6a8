/*
 * Command class 80: the host reads and writes a few data objects of the card
 * in the contact slot with the card's own GET DATA (INS CA) and PUT DATA
 * (INS DA), outside any EMV transaction. P1 P2 name the tag; only the tags
 * ICC_AllowedTag admits reach the card, others are refused (6A 88) without a
 * word to the card. The card's answer and status word go back unchanged; an
 * answer of under two bytes is 9F FF.
 *
 * A card that a transaction powered down is powered up again once (its ATR
 * kept) before the command is sent.
 *
 * Main thread only.
 */
#pragma once

#include "src/Retail_API.h"

void Class_ICC(ResponseBlock *resp, const CommandBlock *cmd);

/* 0 answered (the card's data and SW, or 9F FF); 1 no tag (P1 and P2 0);
 * 2 tag not allowed; PutICCData also 3 no data, 4 data of 250 bytes or more. */
int GetICCData(const CommandBlock *cmd, ResponseBlock *resp);
int PutICCData(const CommandBlock *cmd, ResponseBlock *resp);

/* 1 when the slot holds a card, else 0. */
int cardavailable(void);

/* Sends one command APDU to the card in slot 0; a card found unpowered is
 * powered up once (ICC_ATR refreshed) and the command sent again. answer holds
 * *answer_length bytes on entry and the bytes received on return (0 on any
 * failure). The card reader layer's result. */
int ICC_Transmit(const uint8_t *command, int command_length, uint8_t *answer, int *answer_length);
