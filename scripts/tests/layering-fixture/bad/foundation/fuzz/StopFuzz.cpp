#include "foundation/Stop.h"
