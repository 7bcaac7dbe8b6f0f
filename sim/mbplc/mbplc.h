// mbplc: a simulated PLC on libmodbus's own server functions. It holds the tank model of the demo
// plant in holding registers (layout in simplant.h) and moves it on when a client writes the
// command pair: the next sample is one step, any other sample number is computed from the start.
#pragma once
#include <modbus/modbus.h>

#include <cstdint>

#include "simplant.h"

struct MBPLC {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
  int listen_fd = -1;
  int port = 0;
  SIM_PLANT plant{};
  uint32_t commands = 0;  // commands carried out
  uint32_t refused = 0;   // requests answered with an exception
};

// Listens on 127.0.0.1:`port` (0: a free port, kept in plc->port). 0, or -1 with `err` set.
int mbplc_create(MBPLC* plc, int port, const char** err);
void mbplc_destroy(MBPLC* plc);
// Serves the clients until *stop becomes nonzero (checked at least every 100 ms).
void mbplc_serve(MBPLC* plc, volatile int* stop);
// Answers one request `q` of `len` bytes on the context's current socket: refuses writes of the
// model's registers and commands beyond the model's range, else lets libmodbus reply and then
// applies a written command. The reply's result (negative: the connection failed).
int mbplc_request(MBPLC* plc, const uint8_t* q, int len);
