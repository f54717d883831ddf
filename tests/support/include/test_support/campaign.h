// Long randomised campaigns (power cuts at random writes and the like): the
// suite runs a seeded sample, `make campaign` the full size.
#pragma once

namespace tsup {

// `full` when LUMORA_CAMPAIGN is set (to anything but "" or "0"), else
// `sample`. The sample is the first runs of the full campaign's sequence.
int campaign_runs(int sample, int full);

}  // namespace tsup
