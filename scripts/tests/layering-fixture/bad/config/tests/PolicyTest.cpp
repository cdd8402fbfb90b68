#include "config/Policy.h"
#include "host/Core.h"
#include "outputs/Send.h"
