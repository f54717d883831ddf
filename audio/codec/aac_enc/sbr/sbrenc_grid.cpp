// SBR time grid of one channel: the transient detector on the mean energy
// of the SBR band per time step, and the grid generator that turns a
// transient (or the split decision) into FIXFIX, FIXVAR, VARFIX or VARVAR
// borders, carrying the borders past the frame end into the next frame.
// Axis: time steps of the coded frame (0..15), the look-ahead frame 16..31.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sbrenc_internal.h"

namespace {

constexpr int kHistory = 24;  // mean energies of steps 0..23
constexpr int kLookBack = 4;  // h: the first step judged
constexpr int kMiddle = 4;    // frame middle slot: a transient's position counts from here
constexpr int kDmin = 4, kDmax = 12;
constexpr int kEnd = 2 * kSbrSteps;
constexpr int kNone = -99;

struct Vec {
  int n = 0;
  int b[16];
  void push_front(int v) {
    std::memmove(b + 1, b, sizeof(int) * static_cast<std::size_t>(n));
    b[0] = v;
    ++n;
  }
  void push_back(int v) { b[n++] = v; }
};

// The smallest count n for which n - 1 segments of min(largest even <=
// span / n, longest) leave at most dmax: the segment length and n.
void segments(int span, int longest, int* seg, int* n) {
  for (*n = 1;; ++*n) {
    *seg = std::min((span / *n) & ~1, longest);
    if (span - (*n - 1) * *seg <= kDmax || *seg == 0) return;
  }
}

// Borders from `start` up to the first border of v, high resolution.
void fill_pre(Vec& v, int start) {
  int seg = 0, n = 1;
  segments(v.b[0] - start, 8, &seg, &n);
  const int first = v.b[0];
  for (int j = 1; j < n; ++j) v.push_front(first - j * seg);
}

// Borders after the last one up to the end of the look-ahead; the count of
// segments n.
int fill_post(Vec& v, int longest) {
  const int last = v.b[v.n - 1];
  const int span = kEnd - last;
  if (span <= 0) {
    --v.n;
    return 0;
  }
  int seg = 0, n = 1;
  segments(span, longest, &seg, &n);
  for (int j = 1; j < n; ++j) v.push_back(last + j * seg);
  const int rest = kEnd - v.b[v.n - 1];
  if (n == 1 && rest < kDmin) {
    // A short tail: a single slot left drops the last border, else a last
    // segment of more than two slots gives two of them to the tail.
    if (rest == 1 && v.n > 1) {
      --v.n;
    } else if (v.n > 1 && v.b[v.n - 1] - v.b[v.n - 2] > 2) {
      v.b[v.n - 1] -= 2;
    }
  }
  return n;
}

int first_at_or_after(const Vec& v, int t) {
  for (int i = 0; i < v.n; ++i)
    if (v.b[i] >= t) return i;
  return kNone;
}

// Whether a relative border fits the syntax (2, 4, 6 or 8 slots).
bool rel_ok(int r) { return r >= 2 && r <= 8 && r % 2 == 0; }

// The noise floor's borders from the envelopes (the decoder's rule).
void noise_borders(sbr_enc_grid_t* g) {
  const int n = g->num_env, p = g->pointer;
  g->noise_border[0] = g->border[0];
  g->num_noise = n > 1 ? 2 : 1;
  if (n > 1) {
    int mid;
    if (g->cls == 0) {
      mid = n / 2;
    } else if (g->cls == 2) {
      mid = p == 0 ? 1 : p == 1 ? n - 1 : p - 1;
    } else {
      mid = p <= 1 ? n - 1 : n + 1 - p;
    }
    g->noise_border[1] = g->border[std::clamp(mid, 1, n - 1)];
  }
  g->noise_border[g->num_noise] = g->border[n];
}

// Keeps the borders that follow the frame end for the next frame.
void keep_follow_up(sbr_grid_state_t* st, const Vec& v, int i_cmon, int i_tran, int n_post) {
  st->follow_n = 0;
  for (int i = i_cmon; i < v.n && st->follow_n < 16; ++i) st->follow[st->follow_n++] = v.b[i] - kSbrSteps;
  st->follow_tran = i_tran == kNone ? kNone : i_tran - i_cmon;
  st->follow_fill = v.n - n_post - i_cmon + 1;
}

// A grid the syntax cannot carry: one envelope from where the last frame
// ended to the frame end.
void plain(sbr_grid_state_t* st, sbr_enc_grid_t* g) {
  const int start = st->prev_end;
  std::memset(g, 0, sizeof *g);
  g->cls = start == 0 ? 0 : 2;
  g->num_env = 1;
  g->border[0] = start;
  g->border[1] = kSbrSteps;
  g->abs0 = start;
  st->follow_n = 0;
  st->prev_end = 0;
  st->prev_class = g->cls;
}

// The frame ends on a border 0..3 steps past 16, after at least one border.
bool frame_end_fits(const Vec& v, int i_cmon) {
  return i_cmon != kNone && v.b[i_cmon] - kSbrSteps <= 3 && i_cmon >= 1;
}

}  // namespace

void sbr_grid_state_reset(sbr_grid_state_t* st) {
  std::memset(st, 0, sizeof *st);
  st->follow_tran = kNone;
}

int sbr_transient_detect(sbr_grid_state_t* st, const float (*energy)[kSbrBands], int kx, int k2, int rate,
                         int* position) {
  const int nb = k2 - kx;
  if (nb <= 0) return 0;
  double x[kHistory];
  for (int j = 0; j < kHistory; ++j) {
    double e = 0;
    for (int k = kx; k < k2; ++k) e += energy[j][k];
    x[j] = e / nb;
  }
  const int len = std::min(4, std::max(2, rate / 12000));
  const double a = 1.0 / len, b = 1.0 / (len - 1);
  const double r = b < 2 * a ? b / (2 * a) : 0.5;
  const double tmin = 8.0 / nb;
  const double lo = 255.0 / (64.0 * nb), hi = 350.0 / (64.0 * nb);
  double tv[kHistory] = {};
  tv[kLookBack - 1] = st->last_value;
  double s1 = 0, s2 = 0;
  for (int j = kLookBack - len; j < kLookBack; ++j) {
    s1 += x[j] * a;
    s2 += x[j] * x[j] * b;
  }
  for (int i = 0; i < kSbrSteps + 2; ++i) {
    const int j = kLookBack + i;
    s1 += (x[j] - x[j - len]) * a;
    s2 += (x[j] * x[j] - x[j - len] * x[j - len]) * b;
    const double v = std::max(0.0, s2 - 2 * r * s1 * s1);
    const double t = std::max(s1 + std::sqrt(v), tmin);
    const double d = (j + 1 < kHistory ? x[j + 1] - x[j] : 0.0) / 64.0;
    tv[j] = std::clamp(d / t, -1.0, 1.0);
  }
  st->last_value = tv[kLookBack + kSbrSteps - 1];
  for (int k = kLookBack; k < kLookBack + kSbrSteps; ++k) {
    const bool peak = st->run_flag != 0 || (tv[k - 1] > lo && tv[k - 1] > tv[k]);
    st->run_max = std::max(st->run_max, tv[k]);
    st->run_flag = peak ? 1 : 0;
    if (peak && tv[k] < hi && tv[k + 1] < st->run_max && tv[k + 2] < st->run_max) {
      *position = k - kLookBack;
      st->run_flag = 0;
      st->run_max = 0;
      return 1;
    }
  }
  return 0;
}

void sbr_grid_generate(sbr_grid_state_t* st, int transient, int position, int split, int static_env,
                       sbr_enc_grid_t* g) {
  std::memset(g, 0, sizeof *g);
  if (static_env > 0 && st->prev_end == 0) {
    g->cls = 0;
    g->num_env = static_env;
  } else {
    // The class follows the previous one.
    const int prev = st->prev_class;
    int cls;
    if (prev == 0 || prev == 2)
      cls = transient != 0 ? 1 : 0;
    else
      cls = transient != 0 ? 3 : 2;
    if (static_env > 0) cls = 2;  // static framing after a transient: close it first
    g->cls = cls;
    if (cls == 0) g->num_env = split != 0 ? 2 : 1;
  }
  if (g->cls == 0) {
    for (int e = 0; e <= g->num_env; ++e) g->border[e] = e * kSbrSteps / g->num_env;
    st->follow_n = 0;
    st->prev_end = 0;
    st->prev_class = 0;
    noise_borders(g);
    return;
  }
  if (g->cls == 2) {
    // From the previous frame's follow-up borders to the frame end.
    if (st->follow_n < 1 || st->follow_n > 4) {
      plain(st, g);
    } else {
      g->num_env = st->follow_n;
      for (int i = 0; i < st->follow_n; ++i) g->border[i] = st->follow[i];
      g->border[g->num_env] = kSbrSteps;
      g->abs0 = st->follow[0];
      g->nrel0 = st->follow_n - 1;
      for (int i = 1; i < st->follow_n; ++i) g->rel0[i - 1] = st->follow[i] - st->follow[i - 1];
      g->pointer = st->follow_tran >= 0 ? st->follow_tran + 1 : 0;
      bool ok = true;
      for (int i = 0; i < g->nrel0; ++i) ok = ok && rel_ok(g->rel0[i]);
      if (!ok) plain(st, g);
    }
    st->follow_n = 0;
    st->prev_end = 0;
    st->prev_class = 2;
    noise_borders(g);
    return;
  }
  // A transient: its border and the two after it.
  const int tb = position + kMiddle;
  const int mseg = position < 4 ? 6 : position < 6 ? 4 : 8;
  Vec v;
  int n_l = 0;
  if (g->cls == 3) {
    // Keep what the previous frame laid out ahead of the transient.
    int keep = st->follow_n;
    if (st->follow_fill >= 1) keep = std::min(keep, st->follow_fill);
    for (int i = 0; i < keep; ++i)
      if (i == 0 || st->follow[i] < tb) v.push_back(st->follow[i]);
    if (v.n == 0) v.push_back(st->prev_end);
    n_l = v.n - 1;
    const int d = tb - v.b[v.n - 1];
    Vec t;
    t.push_back(tb);
    if (d > kDmax) {
      fill_pre(t, v.b[v.n - 1]);
    } else if (d < kDmin) {
      if (v.n > 1) {
        --v.n;
        --n_l;
      } else {
        t.n = 0;  // the first new border goes
      }
    }
    for (int i = 0; i < t.n; ++i) v.push_back(t.b[i]);
    v.push_back(tb + 2);
    v.push_back(tb + 6);
  } else {
    v.push_back(tb);
    fill_pre(v, 0);
    v.push_back(tb + 2);
    v.push_back(tb + 6);
  }
  const int n_post = fill_post(v, mseg);
  const int i_cmon = first_at_or_after(v, kSbrSteps);
  const int i_tran = first_at_or_after(v, tb);
  if (!frame_end_fits(v, i_cmon)) {
    plain(st, g);
    noise_borders(g);
    return;
  }
  const int start = g->cls == 3 ? v.b[0] : 0;
  const int first = g->cls == 3 ? 0 : -1;  // index of the frame's start border in v
  g->num_env = i_cmon - first;
  g->border[0] = start;
  for (int i = first + 1; i <= i_cmon && i - first <= kSbrMaxEnv; ++i) g->border[i - first] = v.b[i];
  g->abs0 = start;
  g->abs1 = v.b[i_cmon] - kSbrSteps;
  if (g->cls == 3) {
    g->nrel0 = n_l;
    for (int i = 1; i <= n_l; ++i) g->rel0[i - 1] = v.b[i] - v.b[i - 1];
    g->nrel1 = i_cmon - n_l - 1;
  } else {
    g->nrel1 = i_cmon;
  }
  bool ok = g->num_env <= kSbrMaxEnv && g->nrel0 <= 3 && g->nrel1 >= 0 && g->nrel1 <= 3 &&
            (g->cls != 1 || g->num_env <= 4);
  for (int i = 0; ok && i < g->nrel1; ++i) g->rel1[i] = v.b[i_cmon - i] - v.b[i_cmon - i - 1];
  for (int i = 0; ok && i < g->nrel1; ++i) ok = rel_ok(g->rel1[i]);
  for (int i = 0; ok && i < g->nrel0; ++i) ok = rel_ok(g->rel0[i]);
  if (!ok) {
    plain(st, g);
    noise_borders(g);
    return;
  }
  g->pointer = (i_tran == kNone || i_tran > i_cmon) ? 0 : i_cmon - i_tran + 1;
  keep_follow_up(st, v, i_cmon, i_tran, n_post);
  st->prev_end = g->abs1;
  st->prev_class = g->cls;
  noise_borders(g);
}
