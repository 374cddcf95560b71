#include "tests/support/daemon_log_env.h"
