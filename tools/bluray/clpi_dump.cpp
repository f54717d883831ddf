/* Prints what libbluray reads of a clip information file, in the key=value
 * form of tools/avchd_reader.py, so that the two readers can be compared
 * key by key. Exit status 1 when libbluray refuses the file. */
#include <cstdio>

#include <libbluray/bluray.h>
#include <libbluray/clpi_data.h>

using std::printf;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: clpi_dump FILE.CPI\n");
    return 2;
  }
  struct clpi_cl* cl = bd_read_clpi(argv[1]);
  if (cl == nullptr) {
    printf("fault=libbluray refused the file\n");
    return 1;
  }
  const CLPI_CLIP_INFO* ci = &cl->clip;
  printf("clip_stream_type=%u\n", ci->clip_stream_type);
  printf("application_type=%u\n", ci->application_type);
  printf("ts_recording_rate=%u\n", ci->ts_recording_rate);
  printf("num_source_packets=%u\n", ci->num_source_packets);
  printf("atc_sequences=%u\n", cl->sequence.num_atc_seq);
  if (cl->sequence.num_atc_seq > 0) {
    const CLPI_ATC_SEQ* atc = &cl->sequence.atc_seq[0];
    printf("spn_atc_start=%u\n", atc->spn_atc_start);
    printf("stc_sequences=%u\n", atc->num_stc_seq);
    for (unsigned k = 0; k < atc->num_stc_seq; ++k) {
      const CLPI_STC_SEQ* s = &atc->stc_seq[k];
      printf("stc.%u.pcr_pid=0x%x\n", k, s->pcr_pid);
      printf("stc.%u.spn_stc_start=%u\n", k, s->spn_stc_start);
      printf("stc.%u.start=%u\n", k, s->presentation_start_time);
      printf("stc.%u.end=%u\n", k, s->presentation_end_time);
    }
  }
  printf("program_sequences=%u\n", cl->program.num_prog);
  if (cl->program.num_prog > 0) {
    const CLPI_PROG* p = &cl->program.progs[0];
    printf("program_map_pid=0x%x\n", p->program_map_pid);
    printf("streams=%u\n", p->num_streams);
    for (unsigned k = 0; k < p->num_streams; ++k) {
      const CLPI_PROG_STREAM* s = &p->streams[k];
      printf("stream.%u.pid=0x%x\n", k, s->pid);
      printf("stream.%u.coding_type=0x%x\n", k, s->coding_type);
      /* libbluray splits the coding info's second byte in two nibbles. */
      // AAC (0x0f) is AVCHD's, not a disc's: libbluray skips its coding info.
      if (s->coding_type != 0x0f)
        printf("stream.%u.format=0x%x\n", k, static_cast<unsigned>(s->format << 4 | s->rate));
      if (s->coding_type == 0x1b)
        printf("stream.%u.aspect=0x%x\n", k, static_cast<unsigned>(s->aspect << 4 | s->oc_flag << 1));
    }
  }
  printf("cpi_type=%u\n", cl->cpi.type);
  printf("ep_stream_pid_entries=%u\n", cl->cpi.num_stream_pid);
  if (cl->cpi.num_stream_pid > 0) {
    const CLPI_EP_MAP_ENTRY* e = &cl->cpi.entry[0];
    printf("ep_pid=0x%x\n", e->pid);
    printf("ep_stream_type=%u\n", e->ep_stream_type);
    printf("ep_coarse=%d\n", e->num_ep_coarse);
    printf("ep_fine=%d\n", e->num_ep_fine);
    for (int k = 0; k < e->num_ep_coarse; ++k)
      printf("coarse.%d=%d,%d,%u\n", k, e->coarse[k].ref_ep_fine_id, e->coarse[k].pts_ep, e->coarse[k].spn_ep);
    for (int k = 0; k < e->num_ep_fine; ++k)
      printf("fine.%d=%u,%d,%d\n", k, e->fine[k].i_end_position_offset, e->fine[k].pts_ep, e->fine[k].spn_ep);
  }
  bd_free_clpi(cl);
  return 0;
}
