// SPDX-License-Identifier: MIT
// keeperd-sim's router: keeperd's own cycle and checks (keeperd.cpp and the
// checks' sources) against the scripted world, on virtual time that jumps
// from one cycle to the next instead of sleeping. The events change the
// world between the cycles (and during the reset's pause); every action of
// the checks is printed as a trace line with its time and cycle.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "events.h"

namespace sim {

struct Options {
    int interval = 3;    // seconds from the start of one cycle to the next
    bool status = false; // print the status record's keys as they change
};

// Runs keeperd from start-up through the events. False when an event can't
// be applied (a WAN link while vlan2ports names no port), with `error`
// naming its line.
bool simulate(const std::vector<Event> &events, const Options &options, FILE *out,
              ParseError *error);

} // namespace sim
