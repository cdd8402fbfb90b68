#include "config/Policy.h"
#include <datamodel/Map.h>
#include "foundation/Stop.h"
#include <string>
