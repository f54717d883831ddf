// The statistics dump of AMP_system_cmd 0x32, printed from the snapshot that
// the caller has just taken: run time of every live task, then time and
// entries of every interrupt line that ran.
#include "mw/deps.h"

void mw_print_task_stats(void) {
  constexpr ID kTaskLimit = 96;
  printk("----- Task Statistics -----");
  printk(" ID      TIME    NAME");
  UW total = 0;
  for (ID id = 1; id < kTaskLimit; ++id) {
    T_RTSK t{};
    if (ref_tsk(id, &t) != E_OK || t.tskstat == TTS_DMT) continue;
    UW ms = 0;
    if (irq_stats_task_time_snap(id, &ms) < 0) continue;
    total += ms;
    printk("%3d%10d    %s", static_cast<int>(id), static_cast<int>(ms), task_get_name(id));
  }
  printk("\nAll tasks totally take %3d msecs\n", static_cast<int>(total));
  printk("----- ISR Statistics -----");
  printk(" ID      TIME     COUNT");
  for (int line = 1; line < 128; ++line) {
    UW count = irq_stats_irq_count_snap(line);
    if (count == 0) continue;
    UW ms = 0;
    irq_stats_irq_time_snap(line, &ms);
    printk("%3d%10d%10d", line, static_cast<int>(ms), static_cast<int>(count));
  }
}
