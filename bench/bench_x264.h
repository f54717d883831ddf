// The peer of the recording benches: ffmpeg with libx264 set up as the DSP
// model's coder is, so that the two do the same work per picture.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace benchx264 {

// libx264 options of ffmpeg for pictures coded as the model codes them: its
// preset, M - 1 B pictures placed by the GOP (no adaptive placement, no
// pyramid), open GOPs, an I picture every N and an IDR every N x idr, no
// scene cuts, no lookahead or macroblock tree, average bit rate without a
// buffer model, CABAC as the DSP codes, on `threads` threads.
inline std::string args(int m, int n, int idr, std::uint32_t bitrate, int threads) {
  const int gop = n * idr;
  return "-threads " + std::to_string(threads) + " -c:v libx264 -preset ultrafast -b:v " + std::to_string(bitrate) +
         " -bf " + std::to_string(m > 1 ? m - 1 : 0) + " -g " + std::to_string(gop) + " -keyint_min 1" +
         " -sc_threshold 0 -force_key_frames 'expr:eq(mod(n," + std::to_string(n) + "),0)' -forced-idr 0" +
         " -x264-params cabac=1:b-adapt=0:b-pyramid=none:open-gop=1:rc-lookahead=0:mbtree=0";
}

// libx264's options line ("cabac=0 ref=1 ...") as it wrote it into a file's
// SEI; empty when there is none.
inline std::string options_of(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t at = bytes.find("options: ");
  if (at == std::string::npos) return "";
  const std::size_t end = bytes.find('\0', at);
  return bytes.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
}

// The settings in which two options lines differ, "name=a/b" each.
inline std::string differences(const std::string& a, const std::string& b) {
  const auto split = [](const std::string& s) {
    std::map<std::string, std::string> m;
    std::istringstream in(s);
    std::string word;
    while (in >> word) {
      const std::size_t eq = word.find('=');
      m[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    return m;
  };
  const auto ma = split(a), mb = split(b);
  std::string out;
  for (const auto& [k, v] : ma) {
    const auto it = mb.find(k);
    const std::string w = it == mb.end() ? "-" : it->second;
    if (w != v) out += (out.empty() ? "" : " ") + k + "=" + v + "/" + w;
  }
  for (const auto& [k, w] : mb)
    if (ma.find(k) == ma.end()) out += (out.empty() ? "" : " ") + k + "=-/" + w;
  return out.empty() ? "none" : out;
}

// Both lines and their differences, for the bench's report.
inline void print(const std::string& model, const std::string& peer) {
  std::printf("model's libx264:  %s\n", model.empty() ? "(no options line)" : model.c_str());
  std::printf("ffmpeg's libx264: %s\n", peer.empty() ? "(no options line)" : peer.c_str());
  std::printf("settings that differ (model/ffmpeg): %s\n", differences(model, peer).c_str());
}

}  // namespace benchx264
