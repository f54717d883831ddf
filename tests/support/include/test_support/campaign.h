// Long randomised campaigns (power cuts at random writes and the like): the
// suite runs a seeded sample, `make campaign` the full size.
#pragma once

namespace tsup {

// `full` when LUMORA_CAMPAIGN is set (to anything but "" or "0"), else
// `sample`, the first runs of the full campaign's sequence. A whole-program
// run takes the sample too: it is the run `make test` gives the case.
int campaign_runs(int sample, int full);

// A full campaign was asked for (LUMORA_CAMPAIGN set).
bool campaign_full();

}  // namespace tsup
