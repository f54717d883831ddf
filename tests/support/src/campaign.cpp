#include "test_support/campaign.h"

#include <cstdlib>
#include <cstring>

namespace tsup {

int campaign_runs(int sample, int full) {
  const char* v = std::getenv("LUMORA_CAMPAIGN");
  return v && *v && std::strcmp(v, "0") != 0 ? full : sample;
}

}  // namespace tsup
