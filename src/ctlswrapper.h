/*
 * Contactless reader settings shared by the contactless transaction and the
 * NFC pass-through.
 *
 * Main thread only.
 */
#pragma once

/* The reader time-out in seconds from the key "contactless:timeout" of the
 * INI file at path (unrooted): 1 to 3600; 30 when the file or the key is
 * missing, the value is not all digits, or it is 0; values above 3600 give
 * 3600. A leading 0 makes the digits octal, as the terminal has always read
 * them. */
int getCTLS_timeout(const char *path);
