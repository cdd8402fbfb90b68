#include "config/Policy.h"

#include "host/Entrypoint.h"
#include "outputs/Send.h"
