#include "test_support/campaign.h"

#include <algorithm>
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

bool whole_run() { return set("LUMORA_WHOLE_RUN"); }

int campaign_runs(int sample, int full) {
  if (campaign_full()) return full;
  return whole_run() ? std::min(sample, 3) : sample;
}

}  // namespace tsup
