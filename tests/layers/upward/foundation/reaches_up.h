// A bottom-layer header that reaches up: the layer check must refuse it.
#pragma once
#include "client/libdak.h"
