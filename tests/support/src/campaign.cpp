/*
 * Picks between two run counts by an environment variable that is read afresh on each call, with
 * nothing cached.
 */
#include "test_support/campaign.h"

#include <cstdlib>
#include <cstring>

namespace tsup {

namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace

bool campaign_full() { return set("LUMORA_CAMPAIGN"); }

int campaign_runs(int sample, int full) { return campaign_full() ? full : sample; }

}  // namespace tsup
