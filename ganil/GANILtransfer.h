// GANIL link: delivers output blocks to a GANIL acquisition server. Unlike
// the transfer client, the readout is the listening side here and the GANIL
// host connects to it. Three services run in threads of their own:
//
//   address service (port 3000): tells the GANIL host the data source text
//     given to GANILtransferInit;
//   data service (port 3001): takes commands on one connection and, once the
//     session is initialised and started, sends one frame per block;
//   bye service (second connection on port 3001 during data transfer): ends
//     the data transfer when the GANIL host says goodbye.
//
// Ports: VXDAQ_GANIL_ADDR_PORT and VXDAQ_GANIL_DATA_PORT override 3000 and
// 3001 (read when the services start); 0 lets the system pick a free port,
// which GANILtransferAddrPort()/GANILtransferDataPort() then report.
//
// Wire format (all words big-endian):
//   command (GANIL -> readout, 12 bytes): code, p, q; reply: status, p, q.
//     0 no-op (status 0); 1 initialise session (status 0); 2 start (no reply
//     when initialised, else status 1); 0xFFFF end connection (status 0);
//     0xFFFFFFFF end service (status 0); anything else closes the connection.
//   data frame (16384 bytes): 0, 8 undefined bytes, the first 16372 bytes of
//     the block. Empty frame (12 bytes): 2, 8 undefined bytes.
//   bye (12 bytes, second connection): reply is the message with word 0 = 0.
//   address request (24 bytes, byte 15 = 0x10 then 2); address reply (24
//     bytes: 01 9E C6 E2 then zeros); address text (80 bytes, zero-terminated).
//
// A handed block is sent in place: the frame starts 12 bytes before `block`
// (those bytes are overwritten with the frame code) and always spans 16384
// bytes, so the caller's buffer must reach from block - 12 to block + 16372.
// The bytes belong to the data service until GANILtransferTxWait() returns.
#pragma once

constexpr int GANIL_FRAME_SIZE = 16384;
constexpr int GANIL_FRAME_HEAD = 12;
constexpr int GANIL_BLOCK_MAX = GANIL_FRAME_SIZE - GANIL_FRAME_HEAD;  // 16372

constexpr int GANIL_ADDR_PORT_DEFAULT = 3000;
constexpr int GANIL_DATA_PORT_DEFAULT = 3001;

// Copies address (at most 79 characters) as the data source text, then
// GANILtransferTxRestart(). 0, or -1 when the services could not start.
int GANILtransferInit(const char* address);
// GANILtransferClose(), then starts the services if they are not running.
int GANILtransferTxRestart();
// Ends the current data transfer (by an empty frame); the services keep
// running and the GANIL host may connect again. Made while no data transfer
// runs, the request stays pending and ends the next one's first frame.
void GANILtransferClose();

// Hands one block of length bytes (0 = empty frame) to the data service.
// stream is ignored. 0, or -1 when no data transfer is running or the block
// does not fit into a frame (length above 16372 or negative): nothing is sent.
int GANILtransferTxData(void* block, int stream, int length);
// Waits for the frame in hand: 1 if it waited, else 0 (always 0 outside data
// transfer).
int GANILtransferTxWait();
// 1 while a frame is in hand, else 0.
int GANILtransferState();

int GANILtransferUseOverlap(int flag);  // prints "Setting Overlap Mode %d"
int GANILtransferNice(int n);           // prints "Setting Nice %d"
int GANILtransferSetVerbose(int flag);  // lower 16 bits
// Accepted for symmetry with the transfer client; they do nothing.
int GANILtransferBlockSize(int size);
int GANILtransferMode(int mode);
int GANILtransferPort(int port);
int GANILtransferSetUser(int user);
int GANILtransferTxReset(int unused);

// Ports the address and data services listen on; 0 until they listen.
int GANILtransferAddrPort();
int GANILtransferDataPort();
