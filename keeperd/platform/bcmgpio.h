// GPIO access (libbcm on the router).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { BCMGPIO_DIRN_IN = 0, BCMGPIO_DIRN_OUT = 1 };

// Attaches a pin in the given direction. 0 on success.
int bcmgpio_connect(int pin, int direction);

// Drives the pins of `mask`: a pin whose bit is set in `value` goes high.
int bcmgpio_out(uint32_t mask, uint32_t value);

// Detaches a pin attached by bcmgpio_connect.
int bcmgpio_disconnect(int pin);

// Blinks a pin at a level; level 0 stops the blinking. Levels run from 1
// (slowest) to 15 (fastest).
int bcmgpio_data_blink(int pin, int level);

#ifdef __cplusplus
}
#endif
