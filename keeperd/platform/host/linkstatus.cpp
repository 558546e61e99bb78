#include "platform/shutils.h"

int get_port_linkstatus(int) {
    return -1;
}
