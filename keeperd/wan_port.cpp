#include "wan_port.h"
