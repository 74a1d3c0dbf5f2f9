// ganil-peer: plays the GANIL acquisition side against a readout's GANIL
// link, so the link can be tried and tested without a GANIL host. It uses
// the link's own TCP stream helpers, as the GANIL side speaks the same
// protocol from the other end. Usage text below (ganil-peer --help).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>

#include "ganil/GANILtransfer.h"
#include "ganil/tcp.h"
#include "core/byteorder.h"
#include "tools/cli/cli.h"
#include "tools/ganil-peer/ganilTool.h"

namespace {

constexpr const char* USAGE = R"(usage: ganil-peer [options] [host]

Plays the GANIL acquisition server against the GANIL link of a readout on
host (default 127.0.0.1):
  1. asks the address service for the data source and prints it;
  2. connects to the data service, initialises the session (command 1) and
     starts the transfer (command 2);
  3. receives data frames (16384 bytes) and empty frames (12 bytes), writing
     the data frames to a file when asked;
  4. after N data frames, or on SIGINT, says goodbye on a second connection
     to the data service, then reads what the readout still sends until it
     closes the data connection. A readout that ends the transfer itself
     (an empty frame, then the close) ends the run as well.

Options:
  -a, --addr-port PORT   address service port
                         (default $VXDAQ_GANIL_ADDR_PORT, else 3000)
  -d, --data-port PORT   data service port
                         (default $VXDAQ_GANIL_DATA_PORT, else 3001)
  -n, --frames N         say goodbye after N data frames (default 0: run
                         until SIGINT)
  -o, --output FILE      write every data frame to FILE (16384 bytes each)
  -b, --blocks           with -o, write only the block part of each data
                         frame (its last 16372 bytes)
  -w, --wait SECONDS     after goodbye, how long to wait for the readout to
                         close the data connection (default 10)
      --no-address       skip the address service
      --misbehave MODE   break the protocol on purpose, for tests:
                           start-without-init  send start (2) first; the
                                               readout must refuse it (1)
                           unknown-command     send command 0x12345; the
                                               readout must close at once
                           silent              connect and say nothing; the
                                               readout closes after 15 s
                           close-mid-frame     start, then close half way
                                               through the first data frame
  -h, --help             this text

Output (standard output), one line each:
  data source: TEXT
  session initialized
  transfer started
  empty frame after N data frames
  goodbye acknowledged
  data connection closed by readout | readout kept the data connection open
  frames: N data, M empty
Misbehaving runs print what the readout did instead.

Exit status: 0 the exchange went as expected, 1 a connection or protocol
failure (message on standard error), 2 a usage error.
)";

// Seventy-five fifths of a second make 15 s; every TcpWrite and TcpRead here takes this as its
// timeout, except the half-frame read of close-mid-frame, which passes 0.
constexpr int TIMEOUT_15S = 75;  // fifths of a second, as the link counts
// The address service works in fixed 24-byte messages followed by an 80-byte text; the text buffer
// has one byte more and is zeroed, so peer_say still gets a terminated string when all 80 bytes
// are filled.
constexpr int ADDR_MSG_LEN = 24;
constexpr int ADDR_TEXT_LEN = 80;
// Compared with the first big-endian word of the address service's first 24-byte reply.
constexpr std::uint32_t ADDR_MAGIC = 27182818;
// Only start gets a name; initialise is written as the literal 1 where it is sent.
constexpr std::uint32_t CMD_START = 2;
// Sent by start-without-init after the refused start, to end the command connection.
constexpr std::uint32_t CMD_END_CONNECTION = 0xFFFF;
constexpr std::uint32_t CMD_UNKNOWN = 0x12345;
// Sent as the second and third words of every command and of the goodbye; peer_command and
// peer_goodbye require the reply to carry them back unchanged.
constexpr std::uint32_t PARAM_P = 0x47414E49;  // "GANI"
constexpr std::uint32_t PARAM_Q = 0x4C504545;  // "LPEE"
// First word of the goodbye message, which travels on a second connection to the data service,
// never on the data connection itself.
constexpr std::uint32_t BYE_WORD = 0x42594521;   // "BYE!"

// None is the normal exchange; each other value makes peer_session run one protocol breach instead
// of the transfer.
enum class Misbehave { None, StartWithoutInit, UnknownCommand, Silent, CloseMidFrame };

// The port defaults here are replaced by the environment in peer_parse before any option is read,
// so options win over the environment, which wins over these.
struct Options {
  std::string host = "127.0.0.1";
  int addr_port = GANIL_ADDR_PORT_DEFAULT;
  int data_port = GANIL_DATA_PORT_DEFAULT;
  // 0 means no frame limit, so only SIGINT leads to goodbye; the parser accepts 0 to 2^40.
  long frames = 0;
  std::string output;
  bool blocks = false;
  // Seconds the readout has to close the data connection after goodbye; the parser accepts 0 to
  // 86400.
  int wait_seconds = 10;
  bool address = true;
  Misbehave mode = Misbehave::None;
};

// Filled by peer_receive and printed in the final "frames:" line, even when the receive loop ended
// in failure.
struct Counts {
  long data = 0;
  long empty = 0;
};

// Set only by the SIGINT handler and polled by each turn of peer_receive; volatile sig_atomic_t
// makes the handler's store visible to that loop.
volatile sig_atomic_t peer_stop = 0;
void peer_on_sigint(int) { peer_stop = 1; }

// The format attribute lets the compiler check arguments; each call ends its line and flushes, so
// a process reading the redirected standard output sees every line as soon as it is said.
__attribute__((format(printf, 1, 2))) void peer_say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::putchar('\n');
  std::fflush(stdout);
}

// ---- Command line -----------------------------------------------------------

int peer_env_port(const char* variable, int fallback) {
  // Accepts the variable only when it parses as 1 to 65535; unset, malformed or out-of-range text
  // such as "0" yields the fallback.
  const char* text = std::getenv(variable);
  long port = 0;
  return text && cli_parse_long(text, 1, 65535, &port) ? static_cast<int>(port) : fallback;
}

// Exact, case-sensitive match against the four names; on no match *mode is left as it was and
// false makes the caller report a usage error.
bool peer_mode(const char* text, Misbehave* mode) {
  struct Name {
    const char* name;
    Misbehave mode;
  };
  static constexpr Name names[] = {{"start-without-init", Misbehave::StartWithoutInit},
                                   {"unknown-command", Misbehave::UnknownCommand},
                                   {"silent", Misbehave::Silent},
                                   {"close-mid-frame", Misbehave::CloseMidFrame}};
  for (const auto& n : names)
    if (std::strcmp(text, n.name) == 0) {
      *mode = n.mode;
      return true;
    }
  return false;
}

// 0 to run, 2 after a usage error, -1 after --help.
int peer_parse(int argc, char** argv, Options* opt) {
  opt->addr_port = peer_env_port("VXDAQ_GANIL_ADDR_PORT", GANIL_ADDR_PORT_DEFAULT);
  opt->data_port = peer_env_port("VXDAQ_GANIL_DATA_PORT", GANIL_DATA_PORT_DEFAULT);
  // Long-only options take codes from 256 up, above any single-byte short option, so the switch
  // can tell them apart.
  enum { OPT_NO_ADDRESS = 256, OPT_MISBEHAVE };
  static const option longs[] = {{"addr-port", required_argument, nullptr, 'a'},
                                 {"data-port", required_argument, nullptr, 'd'},
                                 {"frames", required_argument, nullptr, 'n'},
                                 {"output", required_argument, nullptr, 'o'},
                                 {"blocks", no_argument, nullptr, 'b'},
                                 {"wait", required_argument, nullptr, 'w'},
                                 {"no-address", no_argument, nullptr, OPT_NO_ADDRESS},
                                 {"misbehave", required_argument, nullptr, OPT_MISBEHAVE},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  long value = 0;
  while ((c = getopt_long(argc, argv, "a:d:n:o:bw:h", longs, nullptr)) != -1) {
    switch (c) {
      case 'a':
      case 'd':
        // Both port options share one parse and range check, then the conditional picks which
        // field receives the value.
        if (!cli_parse_long(optarg, 1, 65535, &value)) return cli_usage_error("bad port \"%s\"", optarg);
        (c == 'a' ? opt->addr_port : opt->data_port) = static_cast<int>(value);
        break;
      case 'n':
        // Parsed directly into opt->frames, which is already a long.
        if (!cli_parse_long(optarg, 0, 1L << 40, &opt->frames))
          return cli_usage_error("bad frame count \"%s\"", optarg);
        break;
      case 'o':
        opt->output = optarg;
        break;
      case 'b':
        opt->blocks = true;
        break;
      case 'w':
        if (!cli_parse_long(optarg, 0, 86400, &value)) return cli_usage_error("bad wait \"%s\"", optarg);
        opt->wait_seconds = static_cast<int>(value);
        break;
      case OPT_NO_ADDRESS:
        opt->address = false;
        break;
      case OPT_MISBEHAVE:
        if (!peer_mode(optarg, &opt->mode)) return cli_usage_error("unknown misbehaviour \"%s\"", optarg);
        break;
      default:
        // Reached for 'h' and for the '?' getopt_long returns on an unknown option or missing
        // argument: -1 after help on stdout, CLI_USAGE after usage on stderr.
        return ganil_tool_help(c, USAGE);
    }
  }
  // At most one operand, the host; a second one is a usage error.
  return ganil_tool_operand(argc, argv, &opt->host);
}

// ---- Wire -------------------------------------------------------------------

int peer_connect(const Options& opt, int port, int* fd) {
  *fd = -1;
  // A nonzero TcpOpen code ends the run with the code in hex; the command-line test expects
  // 0x10006 for a port that refuses connections.
  int rc = TcpOpen(fd, opt.host.c_str(), 0, port, 0);
  if (rc != 0) return cli_fail("cannot connect to %s port %d: code 0x%x", opt.host.c_str(), port, rc);
  return 0;
}

// Every command and the goodbye are exactly three big-endian 32-bit words, 12 bytes; true only
// when TcpWrite reports 0.
bool peer_send_words(int* fd, std::uint32_t w0, std::uint32_t w1, std::uint32_t w2) {
  unsigned char msg[12];
  be::store32(msg, w0);
  be::store32(msg + 4, w1);
  be::store32(msg + 8, w2);
  int n = 0;
  return TcpWrite(fd, msg, sizeof msg, &n, TIMEOUT_15S) == 0;
}

// Reads a 12-byte reply; the code of TcpRead (TCP_E_RECV with *count 0 when
// the readout closed instead of answering).
int peer_read_reply(int* fd, std::uint32_t words[3], int* count, int timeout = TIMEOUT_15S) {
  // The buffer is zeroed and decoded even when the read fails, so missing bytes come out as zero
  // words; peer_unknown_command prints words[0] in that case.
  unsigned char msg[12] = {};
  int rc = TcpRead(fd, msg, sizeof msg, count, timeout);
  for (int i = 0; i < 3; i++) words[i] = be::load32(msg + 4 * i);
  return rc;
}

// Waits up to ms for fd to become readable; 1 readable, 0 not yet (time out
// or a signal), -1 failure.
int peer_wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, ms);
  // EINTR counts as "not yet" rather than failure, so a SIGINT that interrupts poll returns to the
  // caller's loop, which then sees peer_stop.
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}

// Waits up to ms for the readout to close the connection (end of file or
// an error); whatever else arrives is not read as an answer.
void peer_wait_closed(int fd, int ms) {
  using clock = std::chrono::steady_clock;
  // The deadline is fixed once and each poll gets only what is left, so bytes arriving during the
  // wait never stretch it past ms; with 3000, a byte after 2800 ms leaves 200 ms.
  const auto end = clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    if (left <= 0) return;
    const int ready = peer_wait_readable(fd, static_cast<int>(left));
    if (ready < 0) return;
    if (ready == 0) continue;
    char byte;
    // Bytes are read one at a time and dropped; recv returning 0 is the end of file that means the
    // readout closed.
    const ssize_t n = recv(fd, &byte, 1, 0);
    // An interrupted recv is retried; any other error is taken as the connection being gone.
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// ---- The exchange -----------------------------------------------------------

int peer_ask_address(const Options& opt) {
  int fd;
  if (peer_connect(opt, opt.addr_port, &fd)) return 1;
  // Two request/reply rounds on one connection, told apart only by byte 15 of the otherwise zero
  // request (0x10, then 2); each step runs only if every earlier one returned 0, so the first
  // failing code is the one reported.
  unsigned char request[ADDR_MSG_LEN] = {};
  unsigned char reply[ADDR_MSG_LEN];
  char text[ADDR_TEXT_LEN + 1] = {};
  int n = 0;
  request[15] = 0x10;
  int rc = TcpWrite(&fd, request, ADDR_MSG_LEN, &n, TIMEOUT_15S);
  if (rc == 0) rc = TcpRead(&fd, reply, ADDR_MSG_LEN, &n, TIMEOUT_15S);
  // Taken before the second reply overwrites the buffer; it is also true when rc already failed,
  // so the failure at the rc check is reported instead of a meaningless word.
  bool magic = rc != 0 || be::load32(reply) == ADDR_MAGIC;
  if (rc == 0) rc = TcpRead(&fd, text, ADDR_TEXT_LEN, &n, TIMEOUT_15S);
  request[15] = 2;
  if (rc == 0) rc = TcpWrite(&fd, request, ADDR_MSG_LEN, &n, TIMEOUT_15S);
  if (rc == 0) rc = TcpRead(&fd, reply, ADDR_MSG_LEN, &n, TIMEOUT_15S);
  TcpClose(&fd);
  if (rc != 0) return cli_fail("address service: code 0x%x", rc);
  // Only reached with rc 0, so the reply buffer was really filled.
  if (!magic) return cli_fail("address reply starts with 0x%08x", be::load32(reply));
  peer_say("data source: %s", text);
  return 0;
}

// Sends a command and checks its reply: status and the echoed parameters.
int peer_command(int* fd, std::uint32_t code, std::uint32_t* status) {
  std::uint32_t words[3];
  int n = 0;
  if (!peer_send_words(fd, code, PARAM_P, PARAM_Q)) return cli_fail("cannot send command 0x%x", code);
  // A missing or short reply is reported with TcpRead's code; the status word is accepted whatever
  // it is and left to the caller to judge.
  if (int rc = peer_read_reply(fd, words, &n)) return cli_fail("no reply to command 0x%x: code 0x%x", code, rc);
  if (words[1] != PARAM_P || words[2] != PARAM_Q)
    return cli_fail("reply to command 0x%x does not echo its parameters", code);
  *status = words[0];
  return 0;
}

// Says goodbye on a second connection: 0 answered, 1 no connection, 2 not
// answered (the readout may have ended the transfer and taken the goodbye
// connection for a new data connection).
int peer_goodbye(const Options& opt) {
  // Opens its own connection to the data port; on failure cli_fail has already printed the reason
  // and 1 tells peer_receive to stop.
  int fd;
  if (peer_connect(opt, opt.data_port, &fd)) return 1;
  std::uint32_t words[3];
  int n = 0;
  // When the send fails the reply is not read, and rc becomes TCP_E_SEND so the check below
  // reports no answer.
  int rc = peer_send_words(&fd, BYE_WORD, PARAM_P, PARAM_Q) ? peer_read_reply(&fd, words, &n) : TCP_E_SEND;
  // The readout closes the goodbye's connection once it has taken the
  // goodbye in, and from then on ends its data transfer with the next frame
  // at the latest; "goodbye acknowledged" waits (up to 3 s) for that close,
  // so whoever reads the line may count on it.
  if (rc == 0) peer_wait_closed(fd, 3000);
  TcpClose(&fd);
  // An answer counts only with status 0 and both parameters echoed; rc is tested first, so the
  // words are not judged after a failed read.
  if (rc != 0 || words[0] != 0 || words[1] != PARAM_P || words[2] != PARAM_Q) {
    peer_say("goodbye not answered");
    return 2;
  }
  peer_say("goodbye acknowledged");
  return 0;
}

// Reads one frame after its head has arrived. 1 data, 0 empty, -1 closed by
// the readout before a frame began, -2 failure.
int peer_read_frame(int* fd, unsigned char* frame, FILE* out, bool blocks) {
  int n = 0;
  // The head is the frame code plus the rest of a 12-byte empty frame; a data frame is this head
  // followed by the block part.
  int rc = TcpRead(fd, frame, GANIL_FRAME_HEAD, &n, TIMEOUT_15S);
  // End of file before a single head byte is an orderly close between frames, not a failure.
  if (rc == TCP_E_RECV && n == 0) return -1;
  if (rc != 0) {
    cli_fail("frame head: code 0x%x after %d bytes", rc, n);
    return -2;
  }
  std::uint32_t code = be::load32(frame);
  // Code 2 marks an empty frame, which is the head alone; code 0 marks a data frame whose block
  // part follows; any other code fails.
  if (code == 2) return 0;
  if (code != 0) {
    cli_fail("unknown frame code 0x%x", code);
    return -2;
  }
  // The block part is always read in full, GANIL_BLOCK_MAX bytes, whatever length the readout
  // filled, so each data frame is 16384 bytes on the wire.
  rc = TcpRead(fd, frame + GANIL_FRAME_HEAD, GANIL_BLOCK_MAX, &n, TIMEOUT_15S);
  if (rc != 0) {
    cli_fail("data frame: code 0x%x after %d of %d bytes", rc, n, GANIL_BLOCK_MAX);
    return -2;
  }
  if (out) {
    // With -b each frame adds 16372 bytes to the file, otherwise the whole 16384 including the
    // head.
    const unsigned char* from = blocks ? frame + GANIL_FRAME_HEAD : frame;
    std::size_t size = blocks ? GANIL_BLOCK_MAX : GANIL_FRAME_SIZE;
    if (std::fwrite(from, 1, size, out) != size) {
      cli_fail("cannot write the output file: %s", std::strerror(errno));
      return -2;
    }
  }
  return 1;
}

// Receives frames until the readout closes the data connection. Goodbye is
// said once N data frames are in (or on SIGINT) and no frame is waiting;
// after it, the readout has wait_seconds to close.
int peer_receive(int* fd, const Options& opt, FILE* out, Counts* counts) {
  // Static so the 16384-byte frame stays off the stack; each frame overwrites the last.
  static unsigned char frame[GANIL_FRAME_SIZE];
  using clock = std::chrono::steady_clock;
  bool said_goodbye = false;
  clock::time_point deadline{};
  for (;;) {
    // Recomputed each turn; the frames > 0 test keeps the default 0 from triggering goodbye at
    // once.
    bool want_goodbye = !said_goodbye && (peer_stop || (opt.frames > 0 && counts->data >= opt.frames));
    // When goodbye is due, poll with 0 ms so a frame already waiting is read first; otherwise 200
    // ms bounds how late a SIGINT is noticed.
    int ms = want_goodbye ? 0 : 200;
    if (said_goodbye) {
      // After goodbye the poll is cut to the time left, e.g. 10 s wait with 150 ms left polls 150
      // ms, and the run ends cleanly once it reaches 0; -w 0 ends on the next turn.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        peer_say("readout kept the data connection open");
        return 0;
      }
      ms = static_cast<int>(std::min<long long>(left, ms));
    }
    int ready = peer_wait_readable(*fd, ms);
    if (ready < 0) return cli_fail("poll: %s", std::strerror(errno));
    // A readable connection is always drained first and the loop restarts, so goodbye is only said
    // on a turn where poll found nothing waiting.
    if (ready == 1) {
      switch (peer_read_frame(fd, frame, out, opt.blocks)) {
        case 1:
          counts->data++;
          continue;
        case 0:
          counts->empty++;
          peer_say("empty frame after %ld data frames", counts->data);
          continue;
        case -1:
          peer_say("data connection closed by readout");
          return 0;
        // -2: the reason is already printed, so only the failure status is returned.
        default:
          return 1;
      }
    }
    if (want_goodbye) {
      // Only a failed connection aborts; an unanswered goodbye still waits for the close, since
      // the readout may have ended the transfer on its own.
      if (peer_goodbye(opt) == 1) return 1;
      said_goodbye = true;
      deadline = clock::now() + std::chrono::seconds(opt.wait_seconds);
    }
  }
}

// ---- Misbehaviours ----------------------------------------------------------

int peer_start_without_init(int* fd) {
  // Exits 0 only if the start is refused with status 1; the status of the following end-connection
  // command is printed but not judged.
  std::uint32_t status = 0;
  if (peer_command(fd, CMD_START, &status)) return 1;
  peer_say("start refused with status %u", status);
  std::uint32_t end_status = 0;
  if (peer_command(fd, CMD_END_CONNECTION, &end_status)) return 1;
  peer_say("connection ended with status %u", end_status);
  return status == 1 ? 0 : 1;
}

int peer_unknown_command(int* fd) {
  if (!peer_send_words(fd, CMD_UNKNOWN, PARAM_P, PARAM_Q)) return cli_fail("cannot send command 0x%x", CMD_UNKNOWN);
  std::uint32_t words[3];
  int n = 0;
  int rc = peer_read_reply(fd, words, &n);
  // Success is the readout closing with no byte sent; a reply, a partial reply or a timeout all
  // fail the run.
  if (rc == TCP_E_RECV && n == 0) {
    peer_say("connection closed by readout without reply");
    return 0;
  }
  return cli_fail("unknown command answered (code 0x%x, %d bytes, status 0x%x)", rc, n, words[0]);
}

int peer_silent(int* fd) {
  // Taken before the wait so the printed seconds cover only the readout's silence timeout.
  auto start = std::chrono::steady_clock::now();
  // Longer than the readout's command timeout; a readout that never closes
  // fails the run.
  int ready = peer_wait_readable(*fd, 60000);
  unsigned char byte;
  // Closing counts only as end of file or a recv error after poll reports readable; a byte of data
  // or a 60-second timeout is a failure.
  if (ready == 1 && recv(*fd, &byte, 1, 0) <= 0) {
    // Rounded: the readout's timer starts at its accept, a moment before this
    // one, so a cut-off count would read 14 for its 15 seconds under load.
    auto waited = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    peer_say("connection closed by readout after %lld seconds", static_cast<long long>(waited));
    return 0;
  }
  return cli_fail("the readout did not close the silent connection");
}

int peer_close_mid_frame(int* fd) {
  std::uint32_t status = 0;
  // Initialise first so the start is accepted; its status is not checked here.
  if (peer_command(fd, 1, &status)) return 1;
  // Start is sent without reading a reply, so the next bytes on the connection are frame bytes.
  if (!peer_send_words(fd, CMD_START, PARAM_P, PARAM_Q)) return cli_fail("cannot send start");
  peer_say("transfer started");
  // Half a frame, 8192 bytes; after this read returns, peer_session closes the connection while
  // the readout is still sending the rest.
  static unsigned char half[GANIL_FRAME_SIZE / 2];
  int n = 0;
  if (int rc = TcpRead(fd, half, sizeof half, &n, 0)) return cli_fail("first frame: code 0x%x", rc);
  peer_say("closed mid-frame after %d bytes", n);
  return 0;
}

int peer_session(const Options& opt) {
  // A failing address step stops the run before the data connection is opened.
  if (opt.address && peer_ask_address(opt)) return 1;
  int fd;
  // One data connection serves every mode and is closed at the end of each.
  if (peer_connect(opt, opt.data_port, &fd)) return 1;
  int rc = 0;
  switch (opt.mode) {
    case Misbehave::StartWithoutInit:
      rc = peer_start_without_init(&fd);
      break;
    case Misbehave::UnknownCommand:
      rc = peer_unknown_command(&fd);
      break;
    case Misbehave::Silent:
      rc = peer_silent(&fd);
      break;
    case Misbehave::CloseMidFrame:
      rc = peer_close_mid_frame(&fd);
      break;
    case Misbehave::None: {
      FILE* out = nullptr;
      // The output file is opened before initialise, so an unwritable path fails before any
      // command reaches the readout.
      if (!opt.output.empty() && !(out = std::fopen(opt.output.c_str(), "wb"))) {
        rc = cli_fail("cannot open %s: %s", opt.output.c_str(), std::strerror(errno));
        break;
      }
      std::uint32_t status = 0;
      rc = peer_command(&fd, 1, &status);
      // Initialise must answer with status 0; anything else ends the run before start.
      if (rc == 0 && status != 0) rc = cli_fail("initialise answered with status %u", status);
      if (rc == 0) peer_say("session initialized");
      if (rc == 0 && !peer_send_words(&fd, CMD_START, PARAM_P, PARAM_Q)) rc = cli_fail("cannot send start");
      Counts counts;
      if (rc == 0) {
        peer_say("transfer started");
        rc = peer_receive(&fd, opt, out, &counts);
        // Printed whenever the transfer started, including after a receive failure, so the counts
        // so far are always shown.
        peer_say("frames: %ld data, %ld empty", counts.data, counts.empty);
      }
      // A close error is reported only when nothing failed earlier, since buffered writes may
      // first fail here.
      if (out && std::fclose(out) != 0 && rc == 0)
        rc = cli_fail("cannot write %s: %s", opt.output.c_str(), std::strerror(errno));
      break;
    }
  }
  TcpClose(&fd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Sets the name that prefixes every error and usage message, as in "ganil-peer: bad port".
  cli_program("ganil-peer");
  Options opt;
  int parsed = peer_parse(argc, argv, &opt);
  // -1 after --help becomes exit status 0; 2 stays 2.
  if (parsed != 0) return ganil_tool_status(parsed);
  struct sigaction sa {};
  sa.sa_handler = peer_on_sigint;  // no SA_RESTART: the wait must wake
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, writing to a connection the readout closed returns an error code from
  // TcpWrite instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  return peer_session(opt);
}
