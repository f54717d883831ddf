// What the video output shows: the DSP's picture under the OSD layers.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "soc/dram.h"
#include "soc/vout.h"
#include "soc/vout_snap.h"

namespace soc {

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Bytes at a physical address, or null when they are not all in DRAM.
const std::uint8_t* phys_bytes(std::uint32_t phys, std::uint64_t len) {
  // The offset is 64 bits wide so that adding a length cannot wrap round and pass the size test.
  std::uint64_t off = phys & kDramPhysMask;
  if (len == 0 || off + len > kDramSize || !dram_present()) return nullptr;
  return static_cast<const std::uint8_t*>(dram_phys_ptr(phys, static_cast<std::uint32_t>(len)));
}

std::uint8_t clip(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 video range to RGB.
void to_rgb(int y, int cb, int cr, std::uint8_t* out) {
  // Coefficients are scaled by 256 and the 128 rounds before the shift. White at y 235 with
  // neutral chroma gives 298 * 219 + 128 = 65390, which shifts down to 255. Sums outside 0 to 255
  // are left to clip().
  int c = 298 * (y - 16), d = cb - 128, e = cr - 128;
  out[0] = clip((c + 409 * e + 128) >> 8);
  out[1] = clip((c - 100 * d - 208 * e + 128) >> 8);
  out[2] = clip((c + 516 * d + 128) >> 8);
}

void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

void chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so its start is taken after the
  // length has been written.
  std::size_t at = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  uLong crc = crc32(0, png.data() + at, static_cast<uInt>(png.size() - at));
  put_be32(png, static_cast<std::uint32_t>(crc));
}

}  // namespace

namespace {
// Set for the length of one OSD-only snap.
bool g_osd_only = false;
}  // namespace

// Builds the output in three steps: find the size, fill it with the scaled picture or the
// background, then blend two palette layers on top. An empty image means there is no usable size,
// and snap_png() relies on its zero width to tell.
Vout::Image Vout::compose() const {
  const bool osd_only = g_osd_only;
  Image img;
  // With no readable record the size comes from the window registers, and the layers are left out
  // because their addresses and sizes live in the record.
  const std::uint8_t* rec = record_ ? phys_bytes(record_, 48) : nullptr;
  if (rec != nullptr) {
    img.width = le16(rec + 0x04);
    img.height = le16(rec + 0x06);
  }
  if (img.width == 0 || img.height == 0) {
    // The active window, once the firmware set it: the registers at their
    // reset value (0) would give a one-pixel window no output runs.
    std::uint32_t s = peek(0x420), e = peek(0x424);
    if (e == 0) return {};
    // Start and end are both inclusive, hence the added one: 0 to 719 is 720 pixels.
    img.width = static_cast<int>(((e >> 16) & 0xfffu)) - static_cast<int>((s >> 16) & 0xfffu) + 1;
    img.height = static_cast<int>(e & 0x7ffu) - static_cast<int>(s & 0x7ffu) + 1;
  }
  if (img.width <= 0 || img.height <= 0 || img.width > 4096 || img.height > 4096) return {};
  std::size_t n = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
  img.rgb.resize(n * 3);
  std::uint32_t bg = peek(0x428);
  std::uint8_t bg_rgb[3] = {0, 0, 0};
  if (!osd_only) to_rgb((bg >> 16) & 0xff, (bg >> 8) & 0xff, bg & 0xff, bg_rgb);
  Picture live;
  // A picture from the live callback wins over the stored one. An OSD-only snap asks for neither
  // and keeps a black ground.
  const Picture& p = !osd_only && live_ && live_(&live) ? live : picture_;
  // The three planes must be of equal size because one index is used for all of them below.
  bool has_pic = !osd_only && p.width > 0 && p.height > 0 && p.y.size() >= static_cast<std::size_t>(p.width) * p.height &&
                 p.cb.size() == p.y.size() && p.cr.size() == p.y.size();
  for (int yy = 0; yy < img.height; ++yy) {
    for (int xx = 0; xx < img.width; ++xx) {
      std::uint8_t* out = &img.rgb[(static_cast<std::size_t>(yy) * img.width + xx) * 3];
      if (!has_pic) {
        std::memcpy(out, bg_rgb, 3);
        continue;
      }
      // Picks the nearest source pixel, rounding down: column 960 of 1920 takes column 360 of a
      // 720 pixel picture. The row is divided out before it is multiplied by the picture width,
      // otherwise the index would fall inside a row.
      std::size_t i = static_cast<std::size_t>(yy * p.height / img.height) * p.width + xx * p.width / img.width;
      to_rgb(p.y[i], p.cb[i], p.cr[i], out);
    }
  }
  if (rec == nullptr) return img;
  std::uint32_t win = peek(0x420);
  int wx = static_cast<int>((win >> 16) & 0xfffu), wy = static_cast<int>(win & 0x7ffu);
  for (int layer = 0; layer < 2; ++layer) {
    // Addresses lie 4 bytes apart from 0x08, and the width, height and pitch triples 6 bytes apart
    // from 0x10, so layer 1 is read at 0x0c and 0x16.
    std::uint32_t addr = le32(rec + 0x08 + 4 * layer);
    const std::uint8_t* f = rec + 0x10 + 6 * layer;
    int w = le16(f), h = le16(f + 2), pitch = le16(f + 4);
    std::uint32_t ctrl = peek(layer == 0 ? 0x45c : 0x468), start = peek(layer == 0 ? 0x460 : 0x46c);
    if (addr == 0 || w == 0 || h == 0 || pitch < w) continue;
    const std::uint8_t* px = phys_bytes(addr, static_cast<std::uint64_t>(pitch) * h);
    if (px == nullptr) continue;
    // The zoom fields hold the factor less one: 0 shows pixels at their own size, 1 doubles them.
    int hz = static_cast<int>(ctrl & 0xfu) + 1, vz = static_cast<int>((ctrl >> 4) & 0xfu) + 1;
    // Layer positions share the window's coordinates, so the window start is taken off to get
    // image coordinates. The result may be negative; the loops skip what falls outside.
    int ox = static_cast<int>((start >> 16) & 0xfffu) - wx, oy = static_cast<int>(start & 0x7ffu) - wy;
    for (int yy = 0; yy < h * vz; ++yy) {
      int ty = oy + yy;
      if (ty < 0 || ty >= img.height) continue;
      for (int xx = 0; xx < w * hz; ++xx) {
        int tx = ox + xx;
        if (tx < 0 || tx >= img.width) continue;
        std::uint8_t idx = px[static_cast<std::size_t>(yy / vz) * pitch + xx / hz];
        // The palette sits in the register array from 0x800, one word per index: index 3 is read
        // from 0x80c.
        std::uint32_t e = regs_[(0x800u + 4u * idx) / 4];
        int a = static_cast<int>(e >> 28);
        if (a == 0) continue;
        std::uint8_t c[3];
        to_rgb((e >> 16) & 0xff, (e >> 8) & 0xff, e & 0xff, c);
        std::uint8_t* out = &img.rgb[(static_cast<std::size_t>(ty) * img.width + tx) * 3];
        // Alpha runs from 0 to 15 and the 7 rounds the division. Colour 200 over 100 at alpha 5
        // gives (1000 + 1000 + 7) / 15 = 133. Layer 1 blends over what layer 0 left here.
        for (int k = 0; k < 3; ++k) out[k] = static_cast<std::uint8_t>((c[k] * a + out[k] * (15 - a) + 7) / 15);
      }
    }
  }
  return img;
}

bool vout_snap_png(const Vout& vout, const std::string& path, std::string* error, bool osd_only) {
  g_osd_only = osd_only;
  const bool ok = vout.snap_png(path, error);
  // The flag is shared by all outputs and must drop again, or later plain snaps would lose their
  // picture and background.
  g_osd_only = false;
  return ok;
}

bool Vout::snap_png(const std::string& path, std::string* error) const {
  Image img = compose();
  if (img.width == 0) {
    if (error) *error = "the output has no size yet";
    return false;
  }
  std::vector<std::uint8_t> raw;
  // Each PNG row is one filter byte followed by three bytes per pixel.
  raw.reserve(static_cast<std::size_t>(img.height) * (img.width * 3 + 1));
  for (int y = 0; y < img.height; ++y) {
    raw.push_back(0);  // no filter
    auto row = img.rgb.begin() + static_cast<std::ptrdiff_t>(y) * img.width * 3;
    raw.insert(raw.end(), row, row + img.width * 3);
  }
  // zlen goes in as the room available and comes back as the bytes used, so the buffer is cut to
  // it after compressing.
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    if (error) *error = "compression failed";
    return false;
  }
  z.resize(zlen);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(img.width));
  put_be32(ihdr, static_cast<std::uint32_t>(img.height));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f || std::fwrite(png.data(), 1, png.size(), f.get()) != png.size()) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace soc
