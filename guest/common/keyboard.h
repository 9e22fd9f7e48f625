/* The notetaker's key matrix as a keyboard driver sees it: twelve rows of
 * eight keys, selected and read through the CPLD's scan register. The rows
 * are wired in swapped pairs, so scan row r shows the keys of map row r ^ 1. */
#ifndef KEYBOARD_H
#define KEYBOARD_H

#include "pxa270.h"

#define KEY_ROWS 12u

/* The virtual-key code at a scan position (0 where no key is fitted). */
u8 key_at(u32 scan_row, u32 column);

/* Reads every row into rows[], then deselects the matrix. */
void keyboard_scan(u8 rows[KEY_ROWS]);

/* Whether the key pin is low (a key is down or was just pressed). */
int key_pin_low(void);

#endif
