#include "mid/Mid.h"
#include "core/Alpha.h"
#include "low/Inline.h"
#include "schema.pb.h"
#include <vector>
