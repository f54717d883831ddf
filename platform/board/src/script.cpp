/*
 * Reads a text script of timed commands and plays it in simulated time. Commands are registered
 * first with add_command, because parse looks up each name and runs its check while reading.
 * Accepted lines go into lines_ in time order. start then arms one event for the first line, and
 * fire runs what is due and arms the same event again for the next line, calling the done callback
 * after the last.
 */
#include "board/script.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace board {

// Registering a name again replaces the earlier command.
void Script::add_command(const std::string& name, const std::string& usage, Check check, Action action) {
  commands_[name] = Command{usage, std::move(check), std::move(action)};
}

std::string Script::usage() const {
  std::string s;
  for (const auto& [name, c] : commands_) s += "  " + c.usage + "\n";
  return s;
}

// Cuts a line into words at white space. A word that begins with a quote may hold spaces and
// escapes, and "" gives an empty word. A quote inside an unquoted word is an ordinary character.
bool Script::split(const std::string& line, Args* out, std::string* error) {
  out->clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          word += c;
          continue;
        }
        if (i >= line.size()) break;
        char e = line[i++];
        switch (e) {
          case 'r': word += '\r'; break;
          case 'n': word += '\n'; break;
          case 't': word += '\t'; break;
          case '\\': word += '\\'; break;
          case '"': word += '"'; break;
          case 'x': {
            // \x takes exactly two hex digits: \x41 adds the letter A, and a digit after them is
            // plain text.
            if (i + 2 > line.size() || !std::isxdigit(static_cast<unsigned char>(line[i])) ||
                !std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
              *error = "bad \\x escape";
              return false;
            }
            word += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            i += 2;
            break;
          }
          default: *error = std::string("unknown escape \\") + e; return false;
        }
      }
      if (!closed) {
        *error = "unterminated quote";
        return false;
      }
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) word += line[i++];
    }
    out->push_back(word);
  }
  return true;
}

// Reading goes on after a bad line so that one pass reports them all. Good lines are added to
// lines_ even when the result is false.
bool Script::parse(const std::string& text, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  sim::Time prev = 0;
  // Every bad line is told, one per line of the message.
  std::string bad;
  auto fail = [&](const std::string& why) {
    bad += (bad.empty() ? "" : "\n") + ("line " + std::to_string(number) + ": " + why);
  };
  while (std::getline(in, raw)) {
    ++number;
    // Finds where a comment starts. A # inside quotes is text, and a backslash inside quotes hides
    // the next character, so \" does not end the quoted part.
    std::size_t hash = std::string::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && quoted) {
        ++i;
        continue;
      }
      if (raw[i] == '"') quoted = !quoted;
      if (raw[i] == '#' && !quoted) {
        hash = i;
        break;
      }
    }
    std::string line = raw.substr(0, hash);
    Args words;
    std::string why;
    if (!split(line, &words, &why)) {
      fail(why);
      continue;
    }
    if (words.empty()) continue;
    if (words.size() < 2) {
      fail("expected <time> <command>");
      continue;
    }
    std::string t = words[0];
    bool relative = !t.empty() && t[0] == '+';
    sim::Time at;
    if (!sim::parse_time(relative ? t.substr(1) : t, &at)) {
      fail("bad time \"" + t + "\"");
      continue;
    }
    // A + time counts from the last accepted line, not from the line above if that one was
    // refused: after a line at 5, +3 means 8. Equal times are allowed and run in file order.
    if (relative) at += prev;
    if (at < prev) {
      fail("time goes backwards");
      continue;
    }
    auto it = commands_.find(words[1]);
    if (it == commands_.end()) {
      fail("unknown command \"" + words[1] + "\"");
      continue;
    }
    Args args(words.begin() + 2, words.end());
    if (it->second.check && !it->second.check(args, &why)) {
      fail(words[1] + ": " + why + " (usage: " + it->second.usage + ")");
      continue;
    }
    lines_.push_back(Line{at, number, words[1], std::move(args)});
    prev = at;
  }
  if (bad.empty()) return true;
  *error = bad;
  return false;
}

bool Script::load_file(const std::string& path, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (!parse(ss.str(), error)) {
    // parse may return several messages split by newlines, and each one gets the path in front.
    std::string each;
    for (std::size_t at = 0, nl = 0; nl != std::string::npos; at = nl + 1) {
      nl = error->find('\n', at);
      each += (each.empty() ? "" : "\n") + path + ": " + error->substr(at, nl == std::string::npos ? nl : nl - at);
    }
    *error = each;
    return false;
  }
  return true;
}

void Script::start(std::function<void()> on_done) {
  on_done_ = std::move(on_done);
  started_ = true;
  next_ = 0;
  event_ = std::make_unique<sim::Event>([this] { fire(); });
  if (!lines_.empty()) event_->schedule_at(lines_[0].at);
}

void Script::fire() {
  sim::Time now = sim::now();
  while (next_ < lines_.size() && lines_[next_].at <= now) {
    // next_ moves on before the action runs. Lines with the same time run in one go, in order.
    const Line& l = lines_[next_++];
    SIM_TRACE(sim::kTraceHost, "script line %d: %s", l.number, l.name.c_str());
    commands_.at(l.name).action(l.args);
  }
  if (next_ < lines_.size()) event_->schedule_at(lines_[next_].at);
  else if (on_done_) on_done_();
}

}  // namespace board
