// Transfer client: delivers output blocks over TCP to a tape server or an
// event builder, for up to four independent streams ("users").
//
// One user is current at a time (transferSetUser); every other call acts on
// the current user. Each user has its own server, port, block size, transfer
// mode, socket, sequence counters and background send thread. The exec task
// is the only caller; the send threads are internal.
//
// Typical use by the block dispatch:
//   transferSetUser(user); transferTxWait(); transferTxData(block, 1, length);
// where `block` is an output block (see transferTxData for its size). The 32 bytes
// in front of `block` stay reserved by the caller for compatibility, but the
// library never writes them: each user keeps its own header area, so two users
// may send the same block at the same time in overlap mode.
//
// A block handed over (modes other than 1) belongs to the user's send thread
// until transferTxWait() for that user returns.
#pragma once

// Library versions carried by the two acquisition programs. The readout
// carries "3.9T" (the default). The merger carries "3.6": no transferSndBufSize
// (it returns -1 there and changes nothing), system errors printed without the
// "Transfer Error - " prefix, and thread-call failures printed with the
// system's error printer. Select before the first transferInit.
enum class TransferProfile { Readout39T, Merger36 };
void transferSetProfile(TransferProfile profile);

// The port a server of this transfer mode listens on unless told otherwise;
// the client connects to it and xfer-sink listens on it.
constexpr int transferDefaultPort(int mode) { return mode == 4 ? 6500 : mode == 6 ? 50001 : 10305; }

// Current-user selection and settings. All return 0 (transferSetUser: -1 when
// user is not 0..3, and the current user stays unchanged).
int transferSetUser(int user);
int transferBlockSize(int size);
int transferMode(int mode);
int transferPort(int port);
int transferUseOverlap(int flag);   // library-wide
int transferNice(int n);            // library-wide, applied by the send threads
int transferSndBufSize(int kbytes); // library-wide, recorded only
int transferSetVerbose(int flag);   // library-wide

// Connection. transferInit copies host (at most 79 characters) and connects,
// then sends the opening record of the mode. Results 0 or -1.
int transferInit(const char* host);
int transferTxRestart();
int clientInit(const char* host);
int tsOpenClient(const char* host);

// Sends one record for `stream` (0..4) of `length` valid bytes from `buffer`.
// Every record is BlockSize bytes on the wire, whatever `length` says: the
// caller provides BlockSize bytes at `buffer` in modes 2 and 4, and
// BlockSize - 32 bytes in every other mode (the header is the rest).
// length <= 0 sends the opening (restart) record synchronously.
// Results: 0 sent (or accepted), > 0 the server's status (mode 1), -1 failure,
// -3 stream number above 4.
int transferTxData(const void* buffer, int stream, int length);

// Waits until the current user's background send has finished: 1 if it had to
// wait, else 0.
int transferTxWait();
// In overlap mode transferTxData returns 0 once the record is handed to the
// send thread, before it has left. This waits for that send and tells its
// outcome, once: -1 when it failed (the connection broke, the record did not
// leave in full), 0 when it left or when no such outcome is outstanding.
// Results of records sent without overlap are returned by transferTxData.
int transferTxResult();
// 1 while the current user's background send is in flight, else 0.
int transferState();
// The current user's socket, 0 = not connected.
int transferStatus();
// What a user has delivered since the process started, for status pages.
struct TransferCounts {
  int mode = 0;                      // the transfer mode it sends in
  long long records = 0;             // data records that left in full
  long long bytes = 0;               // their bytes on the wire
  long long failures = 0;            // failures reported, repeats included
  long long connected_since = 0;     // wall-clock seconds of the connection, 0 while not connected
};
// Any user (0..3), not only the current one; zeros for another number.
TransferCounts transferCounts(int user);
// Closes the current user's connection (after its in-flight send, if any).
void transferClose();
// Resets sequence counters 1..4 (0, or 1 in mode 6). Returns 0.
int transferTxReset();
