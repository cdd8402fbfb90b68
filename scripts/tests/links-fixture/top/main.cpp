#include "top/Top.h"
#include "low/Low.h"
