// A top-layer header using the one below: allowed.
#pragma once
#include "foundation/list.h"
