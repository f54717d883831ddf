#include "board/scene.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace board {

namespace {

// One line of at most 4 KB up to '\n'; false at the end of the file.
bool read_line(std::FILE* f, std::string* line) {
  line->clear();
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') {
    if (line->size() >= 4096) return false;
    line->push_back(static_cast<char>(c));
  }
  return c == '\n';
}

// Source position of output pixel i: the centre of i in the output, taken
// back by scale and offset, minus half a source pixel. Each output pixel
// blends source pixels i0 and i1 by w0 and w1 (in 1/256, summing to 256).
struct Axis {
  std::vector<int> i0, i1;
  std::vector<std::uint16_t> w0, w1;
  bool identity = true;  // pixel i is source pixel i (unscaled, unshifted)
};

// n output pixels over [lo, lo + len) of a stage whose unit is `unit` source
// pixels; src is the source's size.
Axis axis(int n, double lo, double len, double unit, int src) {
  Axis a;
  const auto size = static_cast<std::size_t>(n);
  a.i0.resize(size);
  a.i1.resize(size);
  a.w0.resize(size);
  a.w1.resize(size);
  for (int i = 0; i < n; ++i) {
    double p = (lo + (i + 0.5) * len / n) * unit - 0.5;
    p = std::clamp(p, 0.0, static_cast<double>(src - 1));
    int k = static_cast<int>(p);
    if (k >= src - 1) k = std::max(src - 2, 0);
    const auto f = static_cast<std::uint16_t>(std::lround((p - k) * 256.0));
    const auto at = static_cast<std::size_t>(i);
    a.i0[at] = k;
    a.i1[at] = std::min(k + 1, src - 1);
    a.w0[at] = static_cast<std::uint16_t>(256 - f);
    a.w1[at] = f;
    const int only = f == 0 ? k : f == 256 ? a.i1[at] : -1;
    if (only != i) a.identity = false;
  }
  return a;
}

// The horizontal blend of one source row, in 1/256 (kept unrounded, so
// that the vertical blend rounds once, as one bilinear sample would).
void blend_row(const std::uint8_t* src, const Axis& ax, int w, std::uint16_t* out) {
  if (ax.identity) {
    for (int c = 0; c < w; ++c) out[c] = static_cast<std::uint16_t>(src[c] << 8);
    return;
  }
  for (int c = 0; c < w; ++c) {
    const auto at = static_cast<std::size_t>(c);
    out[c] = static_cast<std::uint16_t>(src[ax.i0[at]] * ax.w0[at] + src[ax.i1[at]] * ax.w1[at]);
  }
}

// Bilinear sampling done as two passes: each source row is blended across
// once and kept while the output rows that lean on it are made.
void sample(const std::uint8_t* src, int sw, const Axis& ax, const Axis& ay, int w, int h,
            std::uint8_t* dst) {
  const auto width = static_cast<std::size_t>(w);
  std::vector<std::uint16_t> rows(2 * width);
  std::array<int, 2> held = {-1, -1};  // source row in each half of `rows`
  const auto row = [&](int sy, int keep) -> const std::uint16_t* {
    for (int k = 0; k < 2; ++k)
      if (held[static_cast<std::size_t>(k)] == sy) return rows.data() + static_cast<std::size_t>(k) * width;
    const int k = held[0] == keep ? 1 : 0;
    held[static_cast<std::size_t>(k)] = sy;
    std::uint16_t* out = rows.data() + static_cast<std::size_t>(k) * width;
    blend_row(src + static_cast<std::ptrdiff_t>(sy) * sw, ax, w, out);
    return out;
  };
  for (int r = 0; r < h; ++r) {
    const auto at = static_cast<std::size_t>(r);
    const int y0 = ay.i0[at], y1 = ay.i1[at];
    const std::uint32_t fy0 = ay.w0[at], fy1 = ay.w1[at];
    const std::uint16_t* top = row(y0, y1);
    const std::uint16_t* bot = row(y1, y0);
    std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(r) * w;
    for (int c = 0; c < w; ++c)
      out[c] = static_cast<std::uint8_t>((top[c] * fy0 + bot[c] * fy1 + 32768u) >> 16);
  }
}

}  // namespace

Y4mScene::~Y4mScene() {
  if (f_ != nullptr) std::fclose(f_);
}

bool parse_sensor_defects(const std::string& path, std::vector<soc::Ov2710::Defect>* out, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    *error = "cannot read " + path;
    return false;
  }
  std::vector<soc::Ov2710::Defect> list;
  char line[256];
  bool ok = true;
  for (int n = 1; ok && std::fgets(line, sizeof line, f) != nullptr; ++n) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '\n' || *p == '\r' || *p == '#') continue;
    long v[3];
    for (long& x : v) {
      char* end = nullptr;
      x = std::strtol(p, &end, 10);
      if (end == p) ok = false;
      p = end;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p != '\0' || v[0] < 0 || v[0] >= SceneView::kArrayW || v[1] < 0 || v[1] >= SceneView::kArrayH || v[2] < 0 ||
        v[2] > 4095)
      ok = false;
    if (!ok) {
      *error = path + " line " + std::to_string(n) + ": want \"x y level\" (x 0-1919, y 0-1087, level 0-4095)";
      break;
    }
    list.push_back({static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<std::uint16_t>(v[2])});
  }
  std::fclose(f);
  if (ok) *out = std::move(list);
  return ok;
}

std::unique_ptr<Y4mScene> Y4mScene::open(const std::string& path, std::string* error) {
  std::unique_ptr<Y4mScene> s(new Y4mScene);
  s->f_ = std::fopen(path.c_str(), "rb");
  if (s->f_ == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string head;
  if (!read_line(s->f_, &head) || head.rfind("YUV4MPEG2", 0) != 0) {
    *error = path + ": not a Y4M file";
    return nullptr;
  }
  std::string colour = "420jpeg";
  std::size_t pos = 9;
  while (pos < head.size()) {
    while (pos < head.size() && head[pos] == ' ') ++pos;
    std::size_t end = head.find(' ', pos);
    if (end == std::string::npos) end = head.size();
    if (end > pos) {
      const std::string tok = head.substr(pos, end - pos);
      if (tok[0] == 'W') s->w_ = std::atoi(tok.c_str() + 1);
      if (tok[0] == 'H') s->h_ = std::atoi(tok.c_str() + 1);
      if (tok[0] == 'C') colour = tok.substr(1);
    }
    pos = end;
  }
  if (colour != "420jpeg" && colour != "420" && colour != "420mpeg2" && colour != "420paldv") {
    *error = path + ": colour space " + colour + " (only 8-bit 4:2:0 is taken)";
    return nullptr;
  }
  if (s->w_ < 1 || s->h_ < 1 || s->w_ > 16384 || s->h_ > 16384) {
    *error = path + ": bad picture size";
    return nullptr;
  }
  // Chroma planes of an odd size round up (half a pixel's chroma is whole).
  const long size = static_cast<long>(s->w_) * s->h_ + 2L * ((s->w_ + 1) / 2) * ((s->h_ + 1) / 2);
  const long first = std::ftell(s->f_);
  std::fseek(s->f_, 0, SEEK_END);
  const long total = std::ftell(s->f_);
  std::fseek(s->f_, first, SEEK_SET);
  std::string line;
  while (read_line(s->f_, &line)) {
    if (line.rfind("FRAME", 0) != 0) {
      *error = path + ": a frame header is missing";
      return nullptr;
    }
    const long at = std::ftell(s->f_);
    if (at + size > total) break;  // a frame cut short at the end is not one
    s->offsets_.push_back(at);
    std::fseek(s->f_, at + size, SEEK_SET);
  }
  if (s->offsets_.empty()) {
    *error = path + ": no whole frame";
    return nullptr;
  }
  s->buf_.resize(static_cast<std::size_t>(size));
  return s;
}

bool Y4mScene::load(std::uint64_t n) {
  const auto k = static_cast<std::int64_t>(n % offsets_.size());
  if (k == loaded_) return true;
  loaded_ = -1;
  if (std::fseek(f_, offsets_[static_cast<std::size_t>(k)], SEEK_SET) != 0) return false;
  if (std::fread(buf_.data(), 1, buf_.size(), f_) != buf_.size()) return false;
  loaded_ = k;
  return true;
}

bool Y4mScene::render(std::uint64_t n, const SceneView& v, int w, int h, std::uint8_t* y, std::uint8_t* u,
                      std::uint8_t* vp) {
  const int ww = v.x1 - v.x0 + 1, wh = v.y1 - v.y0 + 1;
  if (w < 2 || h < 2 || ww < 1 || wh < 1 || v.out_w < 1 || v.out_h < 1) return false;
  if (!load(n)) return false;
  // Window position on the array, in array pixels.
  const double lx = (SceneView::kArrayW - v.out_w) / 2 + v.x0;
  const double ly = (SceneView::kArrayH - v.out_h) / 2 + v.y0;
  const double ux = static_cast<double>(w_) / SceneView::kArrayW;
  const double uy = static_cast<double>(h_) / SceneView::kArrayH;
  sample(buf_.data(), w_, axis(w, lx, ww, ux, w_), axis(h, ly, wh, uy, h_), w, h, y);
  const int cw = (w_ + 1) / 2, ch = (h_ + 1) / 2;
  const Axis cx = axis(w / 2, lx, ww, ux / 2, cw), cy = axis(h / 2, ly, wh, uy / 2, ch);
  const std::uint8_t* su = buf_.data() + static_cast<std::ptrdiff_t>(w_) * h_;
  sample(su, cw, cx, cy, w / 2, h / 2, u);
  sample(su + static_cast<std::ptrdiff_t>(cw) * ch, cw, cx, cy, w / 2, h / 2, vp);
  return true;
}

namespace {

bool parse_number(const std::string& text, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

}  // namespace

bool parse_scene_light(const std::string& text, double* ev) {
  double v = 0;
  if (!parse_number(text, &v) || !(v >= -10 && v <= 10)) return false;
  *ev = v;
  return true;
}

bool parse_flicker(const std::string& text, double* hz, double* depth) {
  const std::size_t colon = text.find(':');
  const std::string h = text.substr(0, colon);
  double f = 0, d = 0.5;
  if (!parse_number(h, &f) || !(f >= 40 && f <= 70)) return false;
  if (colon != std::string::npos && (!parse_number(text.substr(colon + 1), &d) || !(d >= 0 && d <= 1))) return false;
  *hz = f;
  *depth = d;
  return true;
}

}  // namespace board
