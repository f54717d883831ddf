// Placeholder of the DSP's CAVLD worker: the player's end of a job is only
// recorded. (The DSP core, result messages and mode API are the DSP
// interface's own; the middleware's unit tests answer them in their testkit.)
#include "mw/deps.h"
#include "mw/pending.h"

void cavld_job_end(std::uint32_t last) { mw_pending_answer("cavld_job_end", last, 0, 0, 0); }
