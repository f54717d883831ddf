// Timed inputs for a run: a text file with one command per line.
//
//   # comment
//   <time> <command> [arguments...]
//
// <time> is absolute virtual time ("1.5s", "250ms", "1m30s") or, with a
// leading "+", relative to the previous line ("+500ms"). Arguments are
// separated by blanks; a double-quoted argument may hold blanks and the
// escapes \r \n \t \\ \" and \xNN. Commands are registered by the board and
// its device models; an unknown command or a bad argument is an error
// reported with its line number before the board boots.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace board {

class Script {
 public:
  using Args = std::vector<std::string>;
  // Checks the arguments when the script is read; false with a message
  // rejects the line.
  using Check = std::function<bool(const Args& args, std::string* error)>;
  // Carries the command out at its time on the virtual clock.
  using Action = std::function<void(const Args& args)>;

  void add_command(const std::string& name, const std::string& usage, Check check, Action action);
  bool has_command(const std::string& name) const { return commands_.count(name) != 0; }
  std::string usage() const;  // one line per command

  bool load_file(const std::string& path, std::string* error);
  bool parse(const std::string& text, std::string* error);

  // Schedules every parsed line on the current world; on_done runs right
  // after the last line has been carried out.
  void start(std::function<void()> on_done = nullptr);
  bool empty() const { return lines_.empty(); }
  sim::Time last_time() const { return lines_.empty() ? 0 : lines_.back().at; }
  // True once the last line has been carried out.
  bool finished() const { return started_ && next_ == lines_.size(); }

  // Splits a line into words (quotes and escapes as above); false on an
  // unterminated quote or a bad escape.
  static bool split(const std::string& line, Args* out, std::string* error);

 private:
  struct Command {
    std::string usage;
    Check check;
    Action action;
  };
  struct Line {
    sim::Time at;
    int number;
    std::string name;
    Args args;
  };
  void fire();

  std::map<std::string, Command> commands_;
  std::vector<Line> lines_;
  std::size_t next_ = 0;
  bool started_ = false;
  std::unique_ptr<sim::Event> event_;
  std::function<void()> on_done_;
};

}  // namespace board
