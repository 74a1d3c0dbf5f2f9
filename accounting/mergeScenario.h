// The merger's scenario of vxdaq-acct: asp-emu -> tsmerger -> xfer-sink.
#pragma once

#include "accounting/acctKit.h"

namespace acctkit {

// One seed of the merger's scenario (with a storm of agents beside it, and
// its actions drawn on until min_seconds have passed): its figures are added
// to totals, a failure is thrown (Failure) with its reason.
void run_merger_seed(unsigned seed, int actions, bool storm, double min_seconds, Totals& totals);

}  // namespace acctkit
