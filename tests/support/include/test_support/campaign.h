// Long randomised campaigns (power cuts at random writes and the like): the
// suite runs a seeded sample, `make campaign` the full size.
#pragma once

namespace tsup {

// `full` when LUMORA_CAMPAIGN is set (to anything but "" or "0"), else
// `sample`; in a whole-program run at most the first three runs. The sample
// is the first runs of the full campaign's sequence.
int campaign_runs(int sample, int full);

// A full campaign was asked for (LUMORA_CAMPAIGN set).
bool campaign_full();

// This process is a whole-program run (<name>.whole: every case in one
// process, for what one case leaves to the next). A campaign's own entry
// proves it at its sample size; here a few of its runs show how it lives
// with the cases around it.
bool whole_run();

}  // namespace tsup
