#include "mid/Mid.h"
#include "core/Shared.h"
