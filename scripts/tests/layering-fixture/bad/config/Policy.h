#pragma once
#include "datamodel/Map.h"
