#include "foundation/Stop.h"
#include "datamodel/Map.h"
