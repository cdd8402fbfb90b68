// The GUID type lives with the platform calls that take GUIDs (trace sessions); this header
// keeps the foundation's name for it.
#pragma once

#include "platform/Guid.h"
