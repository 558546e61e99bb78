#include "checks.h"

void check_wan_linkstatus() {}
void check_wan_linkstatus_reset() {}
