#include "core/Alpha.h"
