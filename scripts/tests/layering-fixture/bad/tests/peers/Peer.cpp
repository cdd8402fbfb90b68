#include "host/Core.h"
