// Mass storage over bulk-only transport: the CBW and CSW records as they
// travel on the bulk pipes, and the SCSI command set that serves one CBW
// against a unit of the LUN table.
//
// The command set reaches the bulk pipes and the class semaphore only
// through a table of transport operations, so the same code runs under the
// class's tasks and under a test host.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t MSC_CBW_SIGNATURE = 0x43425355u;  // "USBC"
constexpr std::uint32_t MSC_CSW_SIGNATURE = 0x53425355u;  // "USBS"
constexpr std::size_t MSC_CBW_BYTES = 31;
constexpr std::size_t MSC_CSW_BYTES = 13;
constexpr std::size_t MSC_SENSE_BYTES = 18;
constexpr std::size_t MSC_INQUIRY_BYTES = 56;
constexpr std::uint32_t MSC_BUF_BYTES = 16384;
// Pipes of the class: bulk OUT and bulk IN.
constexpr int MSC_PIPE_OUT = 2;
constexpr int MSC_PIPE_IN = 3;

// Command outcomes.
constexpr std::uint8_t MSC_PASSED = 0;
constexpr std::uint8_t MSC_FAILED = 1;
constexpr std::uint8_t MSC_TRANSPORT_FAILED = 254;
constexpr std::uint8_t MSC_CSW_SENT = 255;

// A CBW as read from its 31 bytes.
struct msc_cbw_t {
  std::uint32_t signature;
  std::uint32_t tag;
  std::uint32_t data_length;
  std::uint8_t flags;
  std::uint8_t lun;
  std::uint8_t cb_length;
  std::uint8_t cb[16];
};

// Reads the fields of a received CBW; 0 when it is a valid CBW for a table
// of lun_count units (31 bytes, signature, reserved bits clear, LUN in
// range), -1 otherwise (the fields are read all the same when 15 bytes or
// more arrived).
int msc_cbw_parse(const std::uint8_t* buf, std::uint32_t actual, int lun_count, msc_cbw_t* out);
void msc_cbw_build(const msc_cbw_t& cbw, std::uint8_t out[MSC_CBW_BYTES]);
void msc_csw_build(std::uint32_t tag, std::uint32_t residue, std::uint8_t status, std::uint8_t out[MSC_CSW_BYTES]);

// What the command set asks of the transport. receive: one bulk-OUT receive,
// 0 when it ended complete (actual set; fewer bytes than size means the
// host's short packet ended its data), -1 otherwise. post: queue one
// bulk-IN transmission and return (the buffer stays untouched until the
// next post, send or wait_idle); send: one transmission, waited for;
// wait_idle: wait until the queued transmission has ended; each answers 0
// or a negative error. stall: halt a bulk pipe until the host clears it.
// max_packet: the bulk-IN packet size in use. enter/leave: the class
// semaphore around one medium access.
struct msc_transport_t {
  int (*receive)(std::uint8_t* buf, std::uint32_t size, std::uint32_t* actual);
  int (*post)(const std::uint8_t* buf, std::uint32_t size);
  int (*send)(const std::uint8_t* buf, std::uint32_t size);
  int (*wait_idle)(void);
  void (*stall)(int pipe);
  std::uint32_t (*max_packet)(void);
  void (*enter)(void);
  void (*leave)(void);
};

// Installs the transport and the two 16 KB data buffers, builds the
// templates (INQUIRY data of every unit, mode pages, feature table), sets
// the class-start flag and clears the in-progress flags and counters.
void msc_scsi_start(const msc_transport_t* transport, std::uint8_t* buf0, std::uint8_t* buf1);
// One command cycle for a CBW received with actual bytes: validation,
// the first-CBW refresh after a class start, the unit's busy mark and
// storage lock, execution, then the data-pipe stall and the CSW its outcome
// calls for. Answers the outcome, or -1 for an invalid CBW (both bulk pipes
// stalled until reset recovery, sense ILLEGAL REQUEST 0x24, no CSW).
int msc_command_cycle(const std::uint8_t* cbw, std::uint32_t actual);

void msc_mark_class_start(void);
int msc_host_active(void);
std::uint32_t msc_get_rw_busy(void);
void msc_set_cd_profile(int kind);
void msc_set_command_hook(int (*hook)(const std::uint8_t* cb, std::uint8_t* outcome));
void msc_get_current_lun(std::uint8_t* out);
std::uint32_t msc_get_data_length(void);
int msc_is_data_in(void);
// The CSW of the current command with the residue so far and this status.
int msc_send_csw(std::uint8_t status);
void msc_set_lun_sense(int lun, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
// The sense record as REQUEST SENSE would send it.
const std::uint8_t* msc_sense_data(void);
// Statistics: CBWs received, valid CBWs, last opcode, last outcome.
struct msc_stats_t {
  std::uint32_t cbws;
  std::uint32_t valid;
  std::uint8_t last_opcode;
  std::uint8_t last_outcome;
};
msc_stats_t msc_get_stats(void);

// The class on the USB stack: its tasks and kernel objects (created once),
// and the class start and stop that open and close the stack with the
// mass-storage descriptors; 0 or a negative error.
int msc_create(void);
int msc_delete(void);
int usb_msc_class_start(void);
int usb_msc_class_stop(void);
// Test hook: forgets the class's objects as at power-on.
void msc_class_forget(void);
