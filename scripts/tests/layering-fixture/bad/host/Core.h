#pragma once
#include "outputs/Send.h"
#include "agentcomms/Link.h"
#include "platform/Clock.h"
