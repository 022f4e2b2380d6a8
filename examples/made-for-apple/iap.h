/*
 * iAP1 identification and session: the accessory side of the General lingo.
 *
 * Identifies the accessory to an iOS device (StartIDPS, the FID token list,
 * EndIDPS), answers the device's authentication requests with the
 * co-processor's certificate and challenge signature, and carries one External
 * Accessory data session between the iOS application and a local client socket
 * of the iAP daemon. It also holds the External Accessory protocol string and
 * the bundle seed identifier that both iAP generations announce.
 *
 * Every device payload is checked for its size before it is used. Data from
 * the device is appended to a 4096-byte receive buffer; a packet that does not
 * fit is neither recorded nor acknowledged, so the device sends it again and it
 * is taken once the client has read. Used from the iAP daemon thread only.
 */
#pragma once

#include <cstdint>

#define IAP_DEFAULT_PROTOCOL "com.tavix.payment"
#define IAP_PROTOCOL_STRING_SIZE 256
#define IAP_PROTOCOL_STRING_MAX 63 /* what the iAP2 identity holds */
#define IAP_BUNDLE_SEED_ID_SIZE 11
#define IAP_SETTINGS_DIR "/home/zazu-zavu/.iap"
#define IAP_CONNECTION_FILE_NAME "/home/zazu-zavu/.iap/connections"
#define IAP_FID_BUFFER_SIZE 512
#define IAP_SESSION_BUFFER_SIZE 4096
#define AUTH_PROTO_MAJOR_NO 0x02
#define AUTH_PROTO_MINOR_NO 0x00
#define IAP_CERT_SECTION_SIZE 498

/* FID token subtypes and accessory information types. */
#define FID_IDENTIFY_TOKEN 0x00
#define FID_ACCESSORY_CAPS_TOKEN 0x01
#define FID_ACCESSORY_INFO_TOKEN 0x02
#define FID_EA_PROTOCOL_TOKEN 0x04
#define FID_BUNDLE_SEED_ID_TOKEN 0x05
#define ACC_NAME 0x01
#define ACC_FW_ID 0x04
#define ACC_HW_ID 0x05
#define ACC_MANUFACTURER_ID 0x06
#define ACC_MODEL_ID 0x07
#define ACC_SERIAL_NO_ID 0x08
#define ACC_MAX_PAYLOAD 0x09
#define ACC_RF_CERT_ID 0x0C

/* AccessoryAck status for data without an open session. */
#define IAP_ACK_NO_SESSION 0x04

/* Asked between identification attempts and exchanges: nonzero stops. */
typedef int (*iap_stop_check)(void);

int iap_get_proto_string(char *buf, int size);
int iap_set_proto_string(const char *text);
int iap_get_bundle_seed_id(char *buf, int size);
int iap_set_bundle_seed_id(const char *text);

/* Runs the IDPS sequence; 0 on success (identified), 1 otherwise. */
int iAP_idenfify(iap_stop_check stop = nullptr);

/* Builds the FID token list into buf; *size: capacity on entry, bytes on
 * return. 0, or 1 with a log line when a token or the list does not fit. */
int iap_construct_fid_token_message(uint8_t *buf, int *size);

/* 0 when every acknowledgement in the RetFIDTokenValueACKs payload accepts
 * its token, 1 otherwise. */
int iAP_parse_fid_token_values(const uint8_t *payload, int length);

/* Reads one device packet (1 s) and handles it; 0 or 1. */
int iap_receive_data(void);

/* 1 while received data waits for the client. */
int iap_data_ready(void);
/* Writes waiting data to the client; the write's result. */
int iap_data_write(int client);
/* Reads client data and sends it to the device: bytes sent, 0 while an
 * earlier transfer is unacknowledged, -1 on failure. */
int iap_data_read(int client);

/* 1 while the data session is open and no transfer awaits its
 * acknowledgement: client data would go out now. */
int iap_data_sendable(void);

int iap_get_idps(void);
int iap_get_auth(void);
int iap_get_data_session_status(void);

/* Records the peer of the link (iap_set_bt_comm_port) in the connection
 * file; nothing when its address is unknown. */
void iap_record_connection(void);

void iap_reset_session(void);
void iap_close_session(void);

struct iap_packet;
/* For an iPodAck to AccessoryDataTransfer: status 0 clears the awaiting flag
 * and gives 0, another status 1; other acknowledgements 0. */
int iap_ipod_ack_check(const iap_packet *packet);
