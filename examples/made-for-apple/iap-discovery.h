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

#define IAP_SERVICE_UUID "00000000-deca-fade-deca-deafdecacafe"
#define IAP_DISCOVERY_REUSE_MS 5000
#define IAP_RECORDS_MAX 4096

/* 0 with the channel in *out when a result younger than 5000 ms exists for
 * address; else 1, after starting a discovery for address when none runs (1
 * also when the worker cannot be made or is busy). */
int iap_get_channel_dbus(const char *address, int *out);

/* The job: discovers address (a heap copy it frees) and stores what it finds. */
void get_channel_dbus_task(void *address_copy);
