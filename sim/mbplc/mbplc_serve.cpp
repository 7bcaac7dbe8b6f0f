// The simulated PLC's server: listening, the poll loop over its clients, and each request checked
// against the register layout before libmodbus answers it from the mapping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "mbplc.h"

namespace {

// Runs the simulated PLC over a single libmodbus context, whose socket is switched to whichever
// client has sent something. mbplc_create must come first, as it makes the context, the mapping,
// the listening socket and the starting plant. mbplc_serve hands each received request to
// mbplc_request, which checks it, lets libmodbus answer from the mapping and, after an accepted
// write, moves the plant and publishes it. Requests are handled one after another, so no client
// reads a half-updated model.
constexpr size_t MAX_CLIENTS = 32;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The model's registers from the plant's state.
void publish(MBPLC* plc)
{
  uint16_t regs[SIM_REG_MODEL];
  sim_plant_to_regs(plc->plant, regs);
  for (int i = 0; i < SIM_REG_MODEL; i++)
    plc->map->tab_registers[i] = regs[i];
}

// From sample 12, 13 is one step, 12 leaves the plant as it is, and 3 or 300 is computed afresh.
// Each case counts as a command.
void go_to(MBPLC* plc, uint32_t n)
{
  if (n == plc->plant.sample + 1)
    sim_plant_step(&plc->plant);
  else if (n != plc->plant.sample)
    plc->plant = sim_plant_at(n);
  publish(plc);
  plc->commands++;
}

// Returns the result of sending, so a client that was refused keeps its connection unless the send
// failed.
int refuse(MBPLC* plc, const uint8_t* q, int code)
{
  plc->refused++;
  return modbus_reply_exception(plc->ctx, q, unsigned(code));
}

}  // namespace

int mbplc_create(MBPLC* plc, int port, const char** err)
{
  plc->ctx = modbus_new_tcp("127.0.0.1", port);
  if (!plc->ctx) {
    *err = modbus_strerror(errno);
    return -1;
  }
  plc->map = modbus_mapping_new(0, 0, SIM_REG_COUNT, 0);
  plc->listen_fd = plc->map ? modbus_tcp_listen(plc->ctx, 8) : -1;
  if (plc->listen_fd < 0) {
    *err = modbus_strerror(errno);
    mbplc_destroy(plc);
    return -1;
  }
  sockaddr_in a{};
  socklen_t n = sizeof a;
  // With port 0 the system picks the port, so the real one is read back from the socket.
  getsockname(plc->listen_fd, reinterpret_cast<sockaddr*>(&a), &n);
  plc->port = ntohs(a.sin_port);
  sim_plant_init(&plc->plant);
  publish(plc);
  return 0;
}

// Also cleans up after a create that failed halfway. Each field is reset, so a second call does
// nothing.
void mbplc_destroy(MBPLC* plc)
{
  if (plc->listen_fd >= 0)
    close(plc->listen_fd);
  plc->listen_fd = -1;
  if (plc->map)
    modbus_mapping_free(plc->map);
  plc->map = nullptr;
  if (plc->ctx)
    modbus_free(plc->ctx);
  plc->ctx = nullptr;
}

int mbplc_request(MBPLC* plc, const uint8_t* q, int len)
{
  int h = modbus_get_header_length(plc->ctx);
  if (len <= h)
    return modbus_reply(plc->ctx, q, len, plc->map);
  int fc = q[h];
  if (fc == MODBUS_FC_READ_HOLDING_REGISTERS)
    return modbus_reply(plc->ctx, q, len, plc->map);
  if (fc != MODBUS_FC_WRITE_SINGLE_REGISTER && fc != MODBUS_FC_WRITE_MULTIPLE_REGISTERS)
    return refuse(plc, q, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
  // The write's range and values, each length checked against what was received.
  bool single = fc == MODBUS_FC_WRITE_SINGLE_REGISTER;
  // From the function code on, a single write needs 5 bytes (code, address, value); a multiple
  // write needs 6 before its values (code, address, count, byte count).
  if (len < h + 5 || (!single && len < h + 6))
    return refuse(plc, q, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  uint32_t addr = be16(q + h + 1);
  uint32_t count = single ? 1 : be16(q + h + 3);
  const uint8_t* values = q + h + (single ? 3 : 6);
  // Two registers, for example, need a byte count of 4 and at least h + 10 bytes received.
  if (count == 0 || count > MODBUS_MAX_WRITE_REGISTERS ||
      (!single && (q[h + 5] != count * 2 || len < h + 6 + int(count) * 2)))
    return refuse(plc, q, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  // Only the command pair may be written: the model's registers are the PLC's own.
  if (addr < SIM_REG_CMD_LO || addr + count > SIM_REG_COUNT)
    return refuse(plc, q, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  // Starting from the present pair lets a write of one word keep the other: at sample 70001 the
  // words are 4465 and 1, and writing 9 to the low one asks for 65545.
  uint16_t cmd[2] = {plc->map->tab_registers[SIM_REG_CMD_LO], plc->map->tab_registers[SIM_REG_CMD_HI]};
  for (uint32_t i = 0; i < count; i++)
    cmd[addr - SIM_REG_CMD_LO + i] = be16(values + 2 * i);
  uint32_t n = uint32_t(cmd[0]) | uint32_t(cmd[1]) << 16;
  // This must be checked before modbus_reply, which stores the words in the mapping.
  if (n > SIM_SAMPLE_MAX)
    return refuse(plc, q, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  int rc = modbus_reply(plc->ctx, q, len, plc->map);
  // libmodbus wrote the pair into the mapping with its answer; the model follows it.
  go_to(plc, n);
  return rc;
}

void mbplc_serve(MBPLC* plc, volatile int* stop)
{
  std::vector<int> conns;
  uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!*stop) {
    std::vector<pollfd> p{{plc->listen_fd, POLLIN, 0}};
    for (int fd : conns)
      p.push_back({fd, POLLIN, 0});
    // The timeout lets the loop look at *stop every 100 ms even when no client sends.
    if (poll(p.data(), p.size(), 100) <= 0)
      continue;
    if (p[0].revents & POLLIN) {
      int fd = accept(plc->listen_fd, nullptr, nullptr);
      if (fd >= 0 && conns.size() >= MAX_CLIENTS)
        close(fd);
      else if (fd >= 0)
        conns.push_back(fd);
    }
    // p was filled before the accept, so p[i] belongs to conns[i - 1], and a client accepted in
    // this round is first served in the next.
    for (size_t i = 1; i < p.size(); i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      modbus_set_socket(plc->ctx, conns[i - 1]);
      int n = modbus_receive(plc->ctx, q);
      if (n > 0 && mbplc_request(plc, q, n) >= 0)
        continue;
      if (n != 0) {  // 0: a request for another unit, ignored
        close(conns[i - 1]);
        // Only marked here, since erasing now would shift the later clients away from their poll
        // entries.
        conns[i - 1] = -1;
      }
    }
    // Going backwards, an erase moves only entries already looked at.
    for (size_t i = conns.size(); i-- > 0;)
      if (conns[i] < 0)
        conns.erase(conns.begin() + long(i));
  }
  for (int fd : conns)
    close(fd);
}
