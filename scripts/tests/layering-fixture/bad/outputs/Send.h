#pragma once
#include "config/Policy.h"
#include "agentcomms/Link.h"
