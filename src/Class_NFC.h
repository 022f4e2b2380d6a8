/*
 * NFC pass-through (command class DC) and the raw TLV protocol.
 *
 * First version of the module: a device whose contactless reader is not
 * driven yet. Class DC is answered 6D 00, as on a device without the reader;
 * a raw TLV request is answered with the error TLV DF A4 04 "C". The card
 * reader subsystem completes it.
 *
 * Main thread only.
 */
#pragma once

#include "core/mbuf.h"
#include "src/Retail_API.h"

#include <cstdint>

/* Capacity of a deferred raw TLV response. */
constexpr uint32_t NFC_DEFERRED_CAPACITY = 2057;

/* 1 while a raw TLV response waits in NFC_Deferred_Response_Buf for the
 * session loop to send it. */
extern uint8_t NFC_Deferred_Response;
extern mbuf NFC_Deferred_Response_Buf;

/* Handler of class DC. */
void Class_NFC(ResponseBlock *resp, const CommandBlock *cmd);

/* Processes one raw TLV request (tag E0, the value in request->value) and fills
 * the response item (tag E1, its value in tx_buffer). 0, or non-zero when
 * there is nothing to send. */
int NFC_ProcessRawTLVCommands(RawTlvItem *request, RawTlvItem *response, mbuf *tx_buffer);

/* The answer to a raw TLV request that cannot be processed: the value
 * DF A4 04 01 43 in tx_buffer, described by response. 0, or -1. */
int NFC_RawTLVFormatError(RawTlvItem *response, mbuf *tx_buffer);
