// The merger's scenario of vxdaq-acct: asp-emu -> tsmerger -> xfer-sink.
#pragma once

#include "accounting/acctKit.h"

namespace acctkit {

// One seed of the merger's scenario: its figures are added to totals, a
// failure is thrown (Failure) with its reason.
void run_merger_seed(unsigned seed, int actions, Totals& totals);

}  // namespace acctkit
