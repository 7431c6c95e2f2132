// The scenarios, one a mode: each runs its sessions against the server, prints its figures, and gives the exit status.
#pragma once

#include "run.h"

namespace load {

int run_login(Shared &sh);
int run_relay(Shared &sh);
int run_latency(Shared &sh);
int run_offline(Shared &sh);
int run_soak(Shared &sh);
int run_backlog(Shared &sh);
int run_slow_reader(Shared &sh);
int run_scale(Shared &sh);

} // namespace load
