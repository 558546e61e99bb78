#include "checks.h"

int64_t last_check_time;
int64_t last_mem_check_time;
char hostname[32];

void check_mdnspr_nmbd() {}
char *str_replace(const char *, const char *, const char *) {
    return nullptr;
}
int isNumOnly(const char *) {
    return 0;
}
void check_mdnspr_nmbd_reset() {}
