// Fault injection: models ask at each named fault point whether to fail this
// time; tests arm the points. Counting is deterministic, and random rules draw
// from a seeded generator, so a failing run can be replayed.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sim {

class Faults {
 public:
  // Fail `times` hits in a row, after letting `after` hits pass.
  void arm(const std::string& point, std::uint64_t after = 0, std::uint64_t times = 1);
  // Fail each hit with probability per_million / 1e6, drawn from `seed`.
  void arm_random(const std::string& point, std::uint32_t per_million, std::uint64_t seed);
  void disarm(const std::string& point);
  void clear() { rules_.clear(); }

  // Called by models at a fault point: true when this hit must fail.
  bool hit(const std::string& point);
  // Hits seen at a point so far (armed or not).
  std::uint64_t hits(const std::string& point) const;

 private:
  struct Rule {
    std::uint64_t after = 0;
    std::uint64_t times = 0;
    std::uint32_t per_million = 0;
    std::uint64_t rng = 0;
    bool random = false;
  };
  std::map<std::string, Rule> rules_;
  std::map<std::string, std::uint64_t> hits_;
};

}  // namespace sim
