// Test helpers may reach anything.
#include "host/Core.h"
