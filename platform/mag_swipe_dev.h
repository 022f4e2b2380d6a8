/*
 * The magnetic stripe reader: one record per swipe, read whole, and three
 * requests. A record holds three fields of 96 bytes, tracks 1, 2 and 3 in this
 * order; each field is the track's bit stream as the head read it, most
 * significant bit of each byte first, zero bits before and after the track.
 */
#pragma once

#define MAG_SWIPE_DEVICE "/dev/mag-swipe"

enum : unsigned long {
    MAG_SWIPE_CLEAR = 0x40014731,         /* no argument: drops what the reader holds */
    MAG_SWIPE_POWER = 0x40014732,         /* pointer to int: 1 on, 0 off */
    MAG_SWIPE_LEADING_ZEROS = 0x40014733, /* pointer to int: the count of zero bits */
};

enum { MAG_SWIPE_FIELD_SIZE = 96, MAG_SWIPE_RECORD_SIZE = 3 * MAG_SWIPE_FIELD_SIZE };
