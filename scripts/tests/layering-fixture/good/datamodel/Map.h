#pragma once
#include "foundation/Stop.h"
