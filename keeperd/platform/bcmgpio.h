// SPDX-License-Identifier: MIT
// GPIO access (libbcm on the router).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { BCMGPIO_DIRN_IN = 0, BCMGPIO_DIRN_OUT = 1 };

// Attaches a pin in the given direction. 0 on success, -1 for a pin that
// has no line to drive.
int bcmgpio_connect(int pin, int direction);

// Drives the pins of `mask`: a pin whose bit is set in `value` goes high.
// 0 when every pin of the mask is attached as an output and was driven.
int bcmgpio_out(uint32_t mask, uint32_t value);

// Detaches a pin attached by bcmgpio_connect; -1 when it wasn't attached.
int bcmgpio_disconnect(int pin);

// Blinks a pin attached as an output at a level; level 0 stops the
// blinking. Levels run from 1 (slowest) to 15 (fastest); others give -1.
int bcmgpio_data_blink(int pin, int level);

#ifdef __cplusplus
}
#endif
