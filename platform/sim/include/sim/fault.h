// Fault injection: models ask at each named fault point whether to fail this
// time; tests arm the points. Counting is deterministic, and random rules draw
// from a seeded generator, so a failing run can be replayed.
//
// A model names each of its points once, as a FaultPoint made where the model
// is built (a namespace-scope constant): the name is resolved to a number
// then, so a hit costs an array slot and, with nothing armed, one compare.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// A fault point's name resolved to its number in the process-wide registry.
class FaultPoint {
 public:
  explicit FaultPoint(const std::string& name);
  std::uint32_t id() const { return id_; }
  const std::string& name() const;

 private:
  std::uint32_t id_;
};

class Faults {
 public:
  // Fail `times` hits in a row, after letting `after` hits pass.
  void arm(const std::string& point, std::uint64_t after = 0, std::uint64_t times = 1);
  // Fail each hit with probability per_million / 1e6, drawn from `seed`.
  void arm_random(const std::string& point, std::uint32_t per_million, std::uint64_t seed);
  void disarm(const std::string& point);
  void clear();

  // Called by models at a fault point: true when this hit must fail.
  bool hit(FaultPoint point) {
    std::uint32_t id = point.id();
    if (id >= hits_.size()) grow();
    std::uint64_t n = hits_[id]++;
    if (armed_ == 0) return false;
    return hit_armed(id, n);
  }
  bool hit(const std::string& point) { return hit(FaultPoint(point)); }
  // Hits seen at a point so far (armed or not), those a model deferred
  // included.
  std::uint64_t hits(const std::string& point);

  // For models that defer per-block work: how many of the next hits at a
  // point are sure to pass (kAll when nothing is armed there; 0 for a random
  // rule), and n hits taken at once that are known to pass.
  static constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t quiet(FaultPoint point) const;
  void pass(FaultPoint point, std::uint64_t n);
  // fn runs before any rule changes, so that a model can first catch up on
  // the hits it deferred. One watcher per owner.
  void watch(const void* owner, std::function<void()> fn);
  void unwatch(const void* owner);

 private:
  struct Rule {
    bool on = false;
    bool random = false;
    std::uint64_t after = 0;
    std::uint64_t times = 0;
    std::uint32_t per_million = 0;
    std::uint64_t rng = 0;
  };
  void grow();
  bool hit_armed(std::uint32_t id, std::uint64_t n);
  Rule& rule(const std::string& point);
  void set(Rule& r, const Rule& to);
  void notify();

  std::vector<std::uint64_t> hits_;  // by point number
  std::vector<Rule> rules_;          // by point number, as long as hits_
  std::uint32_t armed_ = 0;          // rules that are on
  std::vector<std::pair<const void*, std::function<void()>>> watchers_;
};

}  // namespace sim
