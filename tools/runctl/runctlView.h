// What runctl shows of a run: the status page (one reading) and the live
// view of runctl watch (a page per interval, with counter rates measured
// between two readings and the newest logger messages). Pages are formed as
// text here; runctl prints them.
#pragma once

#include <deque>
#include <string>

#include "control/runControl.h"
#include "control/runVerdict.h"

// One page. rates: null prints the exec's own published rates (DACQ_Rates),
// else the measured ones. log: the newest logger lines, oldest first.
// verdict: the judgement of this reading, printed first; its rising counters
// and dead streams are marked ("<-- rising", "<-- dead"), and with colour
// also in bold red (the marks stay, so the page reads the same without).
// Figures have thousands separators, rates k/M units; columns keep their
// places from page to page.
std::string runctl_page(const RcStatus& now, const std::array<double, RC_COUNTERS>* rates,
                        const std::deque<std::string>* log, const RvVerdict& verdict, bool colour = false);

struct RunctlWatch {
  double interval_s = 1.0;
  long frames = 0;  // 0: until interrupted
  int log_lines = 5;
};

// The live view: a page every interval; on a terminal each replaces the one
// before (cursor home, clear), otherwise pages follow one another after a
// line "--". Survives the exec ending and a new one starting: every page is
// a new reading, and rates restart when the exec changes. 0 after the
// frames or an interrupt.
int runctl_watch(const RunctlWatch& options);
