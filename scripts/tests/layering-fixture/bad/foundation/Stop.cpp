#include "foundation/Stop.h"

#include "platform/Clock.h"
