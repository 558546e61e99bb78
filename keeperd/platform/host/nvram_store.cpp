#include "platform/nvram.h"

char *nvram_get(const char *) {
    return nullptr;
}
int nvram_set(const char *, const char *) {
    return -1;
}
int nvram_commit(void) {
    return -1;
}
