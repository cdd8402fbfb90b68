#include "config/Policy.h"
