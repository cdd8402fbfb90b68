// Every test of this binary runs under a private root (foundation/testing/PrivateRoot.h).
#include "foundation/testing/PrivateRoot.h"

GARDELIN_TEST_PRIVATE_ROOT("config-root")
