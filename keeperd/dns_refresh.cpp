#include "checks.h"

int dns_count;

void restart_dns_daemon() {}
void restart_dns_daemon_reset() {}
