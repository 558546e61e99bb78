// SPDX-License-Identifier: MIT
// The platform's part of keeperd-check where the platform is not ours: a
// device build against the vendor's libraries, which decide where the
// store, the ports' links and the LEDs are, and which no setting of ours
// reaches. One line says so.

#include "keeperd_check.h"

namespace board {

void check_store() {
    line(kOk, "platform", kNowhere,
         "the vendor's libraries, which decide the store, the ports' links and the LEDs");
}

void check_wan_interface(int) {}

void check_usb_led() {}

} // namespace board
