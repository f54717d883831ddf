/*
 * Implements the setenv and show console commands for the device settings kept in the flash
 * partition table. cmd_setenv() looks the key up in kKeys, checks the value according to its kind,
 * and only then reads the table, changes one field in a local copy of the settings and writes the
 * whole table back. cmd_show() changes no settings: it prints them, along with the partition
 * layout and the bad blocks. The two address parsers have external linkage, so other code can
 * share them.
 */
#include <string_view>

#include "boot/bld.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/nand.h"
#include "boot/rct.h"
#include "boot/sdmmc.h"

namespace boot {

namespace {

// The kind decides which check a value must pass before the flash is touched. Text, flags and the
// command line have none.
enum Kind { kText, kFlag, kCmdline, kMac, kIp, kNumber };
struct Key {
  const char* name;
  Kind kind;
};
// A new key needs its own branch in cmd_setenv() as well; with an entry here alone the command
// would succeed and write the table back unchanged.
const Key kKeys[] = {
    {"sn", kText},       {"usbdl_mode", kFlag}, {"auto_boot", kFlag}, {"cmdline", kCmdline}, {"eth_mac", kMac},
    {"lan_ip", kIp},     {"lan_mask", kIp},     {"lan_gw", kIp},      {"auto_dl", kFlag},    {"tftpd", kIp},
    {"pri_addr", kNumber}, {"pri_file", kText}, {"pri_comp", kFlag},  {"rmd_addr", kNumber}, {"rmd_file", kText},
    {"rmd_comp", kFlag}, {"dsp_addr", kNumber}, {"dsp_file", kText},  {"dsp_comp", kFlag},
};

// Copies a text field up to its NUL and zero-fills the rest: the bytes after
// the value on the console line are none of the field's business.
template <std::size_t N>
void set_text(std::array<char, N>& field, const char* v) {
  // A value of N or more characters is cut to N and then has no closing NUL, so readers of the
  // field must stop at its size too.
  field.fill(0);
  for (std::size_t i = 0; i < N && v[i] != '\0'; ++i) field[i] = v[i];
}

// Stops at the field's size as well as at a NUL, because set_text() may fill a field completely.
template <std::size_t N>
void put_text(const std::array<char, N>& field) {
  for (std::size_t i = 0; i < N && field[i] != '\0'; ++i) uart_putc(field[i]);
}

void put_dotted(const std::array<std::uint8_t, 4>& a) {
  for (int i = 0; i < 4; ++i) {
    if (i) uart_putc('.');
    uart_putdec(a[static_cast<std::size_t>(i)]);
  }
}

// Sorts the bad blocks into three lists by the result of fwprog_check_bad_block(): 1 is initial, 2
// is late developed, other nonzero values go to the third. The lists are static because their 24
// KB would weigh heavily on a boot loader's stack.
void show_bb() {
  static std::uint32_t lists[3][2048];
  int counts[3] = {0, 0, 0};
  const std::uint32_t blocks = nand_info().blocks();
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const int kind = fwprog_check_bad_block(b);
    if (kind == 0) continue;
    const int k = kind == 1 ? 0 : kind == 2 ? 1 : 2;
    // Guards the fixed list size: a full list ends the scan, so blocks after that point are
    // neither listed nor counted.
    if (counts[k] == 2048) break;
    lists[k][counts[k]++] = b;
  }
  static const char* const titles[] = {"----- Initial bad blocks -----", "\r\n----- Late developed bad blocks -----",
                                       "\r\n----- Other bad blocks -----"};
  int total = 0;
  for (int k = 0; k < 3; ++k) {
    if (counts[k] == 0) continue;
    uart_puts(titles[k]);
    for (int i = 0; i < counts[k]; ++i) {
      // Five numbers to a row; the first of each row starts a new line, which also separates it
      // from the title.
      uart_puts(i % 5 == 0 ? "\r\n" : "\t");
      uart_putdec(lists[k][i]);
    }
    total += counts[k];
  }
  if (total == 0) {
    uart_puts("\r\nNo bad blocks\r\n");
  } else {
    uart_puts("\r\nTotal bad blocks: ");
    uart_putdec(static_cast<std::uint32_t>(total));
  }
}

// The second number is the block after the partition, not its last one: first 8 with count 4
// prints "8 - 12". A sector partition that is not found prints "0 - 0".
void show_layout(bool nand) {
  static const int order[] = {MP_BST, MP_BLD, MP_PBA, MP_PRI, MP_BAK, MP_RMD, MP_ROM, MP_DSP};
  static const char* const labels[] = {"BST", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};
  for (int i = 0; i < 8; ++i) {
    std::uint32_t first = 0, count = 0;
    if (nand) {
      first = nand_info().part[static_cast<std::size_t>(order[i])].first;
      count = nand_info().part[static_cast<std::size_t>(order[i])].count;
    } else if (const sm_part_t* p = sm_get_part(order[i])) {
      first = p->first;
      count = p->count;
    }
    uart_puts(labels[i]);
    uart_puts(" partition blocks: ");
    uart_putdec(first);
    uart_puts(" - ");
    uart_putdec(first + count);
    uart_puts("\r\n");
  }
}

}  // namespace

// Gives 0 for four decimal groups, -2 for null, empty or unfinished text and -1 for malformed
// text: "10.0.0" gives -2, "10..0.1" gives -1. Groups are stored as they are read, so out may be
// partly filled after a failure.
int parse_ipv4(const char* text, std::uint8_t out[4]) {
  if (text == nullptr || text[0] == '\0') return -2;
  int n = 0, digits = 0;
  std::uint32_t v = 0;
  for (const char* p = text;; ++p) {
    if (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<std::uint32_t>(*p - '0');
      // Checked after each digit, so v never exceeds 2559 (255 * 10 + 9) and a long run of digits
      // cannot overflow it.
      if (v > 255) return -1;
      ++digits;
    } else if (*p == '.' || *p == '\0') {
      if (digits == 0) return *p == '\0' && n < 4 ? -2 : -1;
      // Must come before the store: a fifth group would otherwise be written past the four bytes
      // of out.
      if (n == 4) return -1;
      out[n++] = static_cast<std::uint8_t>(v);
      v = 0;
      digits = 0;
      if (*p == '\0') break;
    } else {
      return -1;
    }
  }
  return n < 4 ? -2 : 0;
}

// Takes six groups of one or two hex digits, so "0:1:2:a:b:c" is accepted. text must not be null,
// and out may be partly written when the result is -1.
int parse_mac(const char* text, std::uint8_t out[6]) {
  const char* p = text;
  for (int g = 0; g < 6; ++g) {
    int v = 0, digits = 0;
    for (; digits < 2; ++p, ++digits) {
      const char c = *p;
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      v = v * 16 + d;
    }
    if (digits == 0) return -1;
    out[g] = static_cast<std::uint8_t>(v);
    // Steps over the colon between groups. A third digit in a group fails here, since it is not a
    // colon; after the sixth group p stays put so that the last test can refuse trailing text.
    if (g < 5 && *p++ != ':') return -1;
  }
  return *p == '\0' ? 0 : -1;
}

int cmd_setenv(int argc, char** argv) {
  const Key* key = nullptr;
  if (argc >= 2)
    for (const Key& k : kKeys)
      if (str_compare(argv[1], k.name) == 0) key = &k;
  if (key == nullptr) {
    uart_puts("Type 'help setenv' for help\r\n");
    return -1;
  }
  // A key without a value reads as empty text.
  const char* value = argc >= 3 ? argv[2] : "";
  // Six bytes hold either kind of address: a MAC fills them all, an IPv4 address the first four.
  std::uint8_t addr[6] = {};
  std::uint32_t number = 0;
  // The three checks come before the table is read, so a refused value never causes a flash write.
  if (key->kind == kMac && parse_mac(value, addr) != 0) {
    uart_puts("hwaddr error!\r\n");
    return -2;
  }
  if (key->kind == kIp && parse_ipv4(value, addr) != 0) {
    uart_puts("IP addr error!\r\n");
    return -2;
  }
  // Empty text is refused separately, so a number key given without a value is an error and does
  // not depend on what parse_number() makes of it.
  if (key->kind == kNumber && (value[0] == '\0' || parse_number(value, &number) != 0)) {
    uart_puts("incorrect value!\r\n");
    return -2;
  }
  ptb_t table;
  int r = fwprog_get_ptb(&table);
  if (r < 0) {
    uart_puts("PTB load error!\r\n");
    return r;
  }
  // d is a local copy; a change reaches the table only through set_dev() and the flash only
  // through fwprog_set_ptb().
  ptb_dev_t d = table.dev();
  // Only the exact text "1" sets a flag; "on", "01" or a missing value clears it.
  const std::uint8_t flag = str_compare(value, "1") == 0 ? 1 : 0;
  const std::string_view n = key->name;
  auto ip = [&](std::array<std::uint8_t, 4>& f) { for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = addr[i]; };
  if (n == "sn") set_text(d.sn, value);
  else if (n == "usbdl_mode") d.usbdl_mode = flag;
  else if (n == "auto_boot") d.auto_boot = flag;
  else if (n == "cmdline") {
    char buf[512];
    // Joins all the words after the key, so a command line with spaces needs no quoting. A key was
    // found, so argc is at least 2 and the count cannot be negative; with no words the count is 0.
    str_join_args(buf, sizeof buf, argc - 2, argv + 2);
    ptb_dev_t::set_boot_cmdline(&d, buf);
  } else if (n == "eth_mac") {
    for (int i = 0; i < 6; ++i) d.eth_mac[static_cast<std::size_t>(i)] = addr[i];
  } else if (n == "lan_ip") ip(d.lan_ip);
  else if (n == "lan_mask") ip(d.lan_mask);
  else if (n == "lan_gw") ip(d.lan_gw);
  else if (n == "auto_dl") d.auto_dl = flag;
  else if (n == "tftpd") ip(d.tftpd);
  else if (n == "pri_addr") d.pri_addr = number;
  else if (n == "pri_file") set_text(d.pri_file, value);
  else if (n == "pri_comp") d.pri_comp = flag;
  else if (n == "rmd_addr") d.rmd_addr = number;
  else if (n == "rmd_file") set_text(d.rmd_file, value);
  else if (n == "rmd_comp") d.rmd_comp = flag;
  else if (n == "dsp_addr") d.dsp_addr = number;
  else if (n == "dsp_file") set_text(d.dsp_file, value);
  else if (n == "dsp_comp") d.dsp_comp = flag;
  table.set_dev(d);
  r = fwprog_set_ptb(&table);
  if (r < 0) {
    uart_puts("PTB save error!\r\n");
    return r;
  }
  return 0;
}

int cmd_show(int argc, char** argv) {
  if (argc != 2) {
    uart_puts("requires an argument!\r\n");
    return -1;
  }
  // As a string_view the word is compared by its text; == on the raw pointer would compare
  // addresses.
  const std::string_view w = argv[1];
  const std::uint32_t mode = rct_get_boot_mode();
  if (w == "logo") {
    bld_print_banner();
    return 0;
  }
  if (w == "bb") {
    show_bb();
    return -2;
  }
  if (w == "flash") {
    // NAND details are printed only when the board booted in a NAND mode; in other modes the
    // command prints nothing.
    if (mode != 1 && mode != 0x8000) return -2;
    uart_puts("RCT configured to NAND mode\r\n");
    uart_puts("main size: ");
    uart_putdec(nand_info().page_size);
    uart_puts("\r\npages per block: ");
    uart_putdec(nand_info().pages_per_block);
    uart_puts("\r\n");
    show_layout(true);
    return -2;
  }
  if (w == "sm") {
    if (mode != 4 && mode != 0xf0) return -2;
    uart_puts("RCT configured to sector media mode\r\n");
    show_layout(false);
    return -2;
  }
  // Both words need the same table, so it is read once here, and a read failure is passed back to
  // the caller.
  if (w == "ptb" || w == "netboot") {
    ptb_t table;
    int r = fwprog_get_ptb(&table);
    if (r < 0) return r;
    const ptb_dev_t d = table.dev();
    if (w == "ptb") {
      bld_print_ptb(table);
      uart_puts("S/N: ");
      put_text(d.sn);
      uart_puts("\r\nusbdl_mode: ");
      uart_putdec(d.usbdl_mode);
      uart_puts("\r\nauto_boot: ");
      uart_putdec(d.auto_boot);
      uart_puts("\r\ncmdline: \"");
      put_text(d.cmdline);
      uart_puts("\"\r\n");
      return -2;
    }
    uart_puts("eth_mac: ");
    for (int i = 0; i < 6; ++i) {
      if (i) uart_putc(':');
      uart_puthex2(d.eth_mac[static_cast<std::size_t>(i)]);
    }
    // This list and the image list below point into d, so d must outlive the loops that print
    // them.
    const struct {
      const char* label;
      const std::array<std::uint8_t, 4>* a;
    } ips[] = {{"\r\nlan_ip: ", &d.lan_ip}, {"\r\nlan_mask: ", &d.lan_mask}, {"\r\nlan_gw: ", &d.lan_gw}};
    for (const auto& ip : ips) {
      uart_puts(ip.label);
      put_dotted(*ip.a);
    }
    uart_puts("\r\nauto_dl: ");
    uart_putdec(d.auto_dl);
    uart_puts("\r\ntftpd: ");
    put_dotted(d.tftpd);
    const struct {
      const char* name;
      std::uint32_t addr;
      const std::array<char, 32>* file;
      std::uint8_t comp;
    } imgs[] = {{"pri", d.pri_addr, &d.pri_file, d.pri_comp},
                {"rmd", d.rmd_addr, &d.rmd_file, d.rmd_comp},
                {"dsp", d.dsp_addr, &d.dsp_file, d.dsp_comp}};
    for (const auto& im : imgs) {
      uart_puts("\r\n");
      uart_puts(im.name);
      uart_puts("_addr: 0x");
      uart_puthex(im.addr);
      uart_puts("\r\n");
      uart_puts(im.name);
      uart_puts("_file: ");
      put_text(*im.file);
      uart_puts("\r\n");
      uart_puts(im.name);
      uart_puts("_comp: ");
      uart_putdec(im.comp);
    }
    uart_puts("\r\n");
    return -2;
  }
  uart_puts("show '");
  uart_puts(argv[1]);
  uart_puts("' is not recognized...\r\n");
  return -2;
}

}  // namespace boot
