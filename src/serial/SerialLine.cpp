#include "serial/SerialLine.h"
