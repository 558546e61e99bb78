#include "platform/shutils.h"

int _eval(char *const[], const char *, int, int *) {
    return -1;
}
char *file2str(const char *) {
    return nullptr;
}
