#include "platform/bcmgpio.h"

int bcmgpio_connect(int, int) {
    return -1;
}
int bcmgpio_out(uint32_t, uint32_t) {
    return -1;
}
int bcmgpio_disconnect(int) {
    return -1;
}
int bcmgpio_data_blink(int, int) {
    return -1;
}
