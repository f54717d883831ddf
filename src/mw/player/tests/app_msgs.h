// The application's messages a player test catches through the registry's
// message callback.
#pragma once

#include <cstdint>
#include <vector>

namespace plyrtest {

inline std::vector<std::uint32_t> g_msgs;
inline int catch_msg(std::uint32_t m) {
  g_msgs.push_back(m);
  return 0;
}

}  // namespace plyrtest
