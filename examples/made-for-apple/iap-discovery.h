/*
 * iAP service discovery: the RFCOMM channel on which an iOS device offers the
 * wireless accessory service.
 *
 * The Bluetooth daemon runs the service discovery (DiscoverServices through
 * "/bin/dbus-send"); the service records come back as XML, read with GLib's
 * markup parser. The channel is the first unsigned integer after the RFCOMM
 * protocol UUID (0x0003) inside the protocol descriptor list (attribute
 * 0x0004); a later one in the same reply replaces it; a value that does not
 * read as a channel from 1 to 30 is none. Discovery is slow, so it runs as the
 * one job of a command worker of its own, and the caller polls: a result is
 * reused for 5000 ms on the core's clock, for the address it was found for.
 *
 * iap_get_channel_dbus is called from one thread (the iAP daemon's); the job
 * runs on the worker's thread.
 */
#pragma once

#include <string>
#include <vector>

#define IAP_SERVICE_UUID "00000000-deca-fade-deca-deafdecacafe"
#define IAP_DISCOVERY_REUSE_MS 5000
#define IAP_RECORDS_MAX 4096

/* 0 with the channel in *out when a result younger than 5000 ms exists for
 * address; else 1, after starting a discovery for address when none runs (1
 * also when the worker cannot be made or is busy). */
int iap_get_channel_dbus(const char *address, int *out);

/* The job: discovers address (a heap copy it frees) and stores what it finds. */
void get_channel_dbus_task(void *address_copy);

/* ---- The direct search: the device's records from "sdptool browse --xml" ----
 *
 * A second way to the same channel, without the Bluetooth daemon: the
 * records the SDP browse prints, read with GLib's markup parser. A record
 * offers the service when its service class ID list (attribute 0x0001) names
 * the iAP service UUID; its channel is the unsigned integer that follows the
 * RFCOMM UUID (0x0003) within the same protocol of its protocol descriptor
 * list (attribute 0x0004), 1 to 30. */

#define IAP_SDP_ANSWER_MAX 65536

/* One element inside an attribute, in document order: its name, its value
 * attribute ("" when it has none) and how deep it lies in the attribute (1
 * for the attribute's own children). */
struct SdpElement {
    std::string name;
    std::string value;
    int depth;
};
struct SdpAttribute {
    unsigned id;
    std::vector<SdpElement> elements;
};
struct SdpRecord {
    std::vector<SdpAttribute> attributes;
};

/* Reads the records of an answer; false for text that is not well-formed
 * markup. Elements outside a record are passed over. */
bool sdp_parse_records(const std::string &text, std::vector<SdpRecord> *records);

/* 1 when a service class ID list names the iAP service, else 0. */
int parse_service_class(const SdpAttribute &attribute);
/* The RFCOMM channel of a protocol descriptor list, -1 for none. */
int parse_access_protos(const SdpAttribute &attribute);
/* The channel of a record that offers the iAP service, -1 otherwise. */
int parse_service_desc(const SdpRecord &record);

/* Browses address (six hexadecimal pairs with ':') with "/bin/sdptool" and
 * takes the first record offering the service: 0 with its channel in *out;
 * 1 when none offers it, the answer is empty, too long or malformed, or the
 * tool fails. */
int get_iap_channel(const char *address, int *out);
