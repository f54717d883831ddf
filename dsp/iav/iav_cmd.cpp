// The debug shell command "iav": object and record dumps, the log switches
// and the message log.
#include <cstring>
#include <string_view>

#include "dsp/cmd.h"
#include "dsp/iavobj.h"
#include "dsp/transport.h"
#include "iav_dumps.h"
#include "storage/ff.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

// The shell's usage output.
void usage(const char* name) { printk("Usage: %s [info] op", name); }

// Takes a copy of the log first and writes the file from that copy, since iav_msg_snapshot holds
// the CPU lock while it copies and file access is far too slow to run under it. Every path returns
// 0, so a failure shows up as a printed line and not in the command's result.
int dump_msg_ring(const char* path) {
  if (path == nullptr || *path == '\0') {
    printk("no path_file_name");
    return 0;
  }
  if (!iav_msg_exists()) {
    printk("iav_dump not enabled");
    return 0;
  }
  // As large as the whole ring, so the snapshot cannot be cut short. From here on each exit has to
  // give the block back to the heap pool.
  VP buf = nullptr;
  if (pget_mpl(HEAP_MPLID, IAV_MSG_SIZE, &buf) != E_OK) {
    printk("iav_dump: no memory for 0x%x bytes", IAV_MSG_SIZE);
    return 0;
  }
  std::uint32_t n = iav_msg_snapshot(static_cast<std::uint8_t*>(buf), IAV_MSG_SIZE);
  if (n == 0) {
    printk("no iav msg to dump");
    rel_mpl(HEAP_MPLID, buf);
    return 0;
  }
  ff_file_t* f = ff_fopen(path, "w");
  if (f == nullptr) {
    printk("%s file open failed", path);
    rel_mpl(HEAP_MPLID, buf);
    return 0;
  }
  std::uint32_t w = ff_fwrite(buf, 1, n, f);
  // The file counts as written only when all n bytes were taken and the close succeeded too,
  // because buffered data may reach the medium as late as the close.
  int closed = ff_fclose(f);
  rel_mpl(HEAP_MPLID, buf);
  if (w != n || closed < 0) {
    printk("iav msg %s dump failed", path);
    return 0;
  }
  printk("iav msg %s dump ok", path);
  return 0;
}

}  // namespace

int iav_cmd(int argc, char** argv) {
  const char* name = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "iav";
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
    usage(name);
    return -1;
  }
  std::string_view op = argv[1];
  const char* arg = argc > 2 ? argv[2] : nullptr;
  static constexpr std::string_view kObjects[] = {"vid_enc", "vid_dec", "aud_enc", "aud_dec",
                                                  "pic_enc", "pic_dec", "raw_enc"};
  // The index found here is the object number that iavobj_print_info receives, so the order of
  // kObjects is part of the interface: "aud_enc" prints object 2.
  for (int i = 0; i < 7; ++i)
    if (op == kObjects[i]) {
      iavobj_print_info(i);
      return 0;
    }
  if (op == "dsp_info") dsp_print_init_data();
  else if (op == "dsp_ver") dsp_print_version();
  else if (op == "dsp_msg") dsp_print_msg();
  else if (op == "vout0_info") vout_print_dsp_data(0);
  else if (op == "vout1_info") vout_print_dsp_data(1);
  else if (op == "def_cmd") dsp_print_default_cmds();
  else if (op == "iav_dump") return dump_msg_ring(arg);
  else if (op == "iavmsginit") iav_msg_init();
  else if (op == "dsp_cmd" || op == "idsp_cmd" || op == "vdsp" || op == "cmd_dbg") {
    // A missing argument becomes an empty view, which matches neither word and ends in the usage
    // text.
    std::string_view a = arg != nullptr ? arg : "";
    if (a != "on" && a != "off") {
      usage(name);
      return 0;
    }
    int on = a == "on";
    if (op == "dsp_cmd") dsp_cmd_log_enable(on);
    else if (op == "idsp_cmd") dsp_img_cmd_log_enable(on);
    else if (op == "vdsp") iav_set_vdsp_echo(on);
    else iav_set_cmd_echo(on);
  } else {
    usage(name);
    return -1;
  }
  return 0;
}
