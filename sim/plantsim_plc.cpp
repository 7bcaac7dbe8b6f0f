// The plant task's driver mode (see plantsim_plc.h): the command and the read of the model's
// registers, each answer checked before its values are taken.
#include "plantsim_plc.h"

namespace {

constexpr uint16_t W0_SIZE2 = 0x2001;  // element size 2, format marker 1
constexpr uint16_t READ_FIRST = 1, CMD_FIRST = SIM_REG_CMD_LO + 1;  // elements count from 1

}  // namespace

int sim_plc_command(SIM_PLCLINK* l, uint32_t n)
{
  uint8_t b[4];
  sim_put_be16(b, uint16_t(n & 0xFFFFu));
  sim_put_be16(b + 2, uint16_t(n >> 16));
  return sim_ds_write(l, l->cmd_ctrl, W0_SIZE2, 2, CMD_FIRST, SIM_DS_WHOLE, b, sizeof b);
}

int sim_plc_read(SIM_PLCLINK* l, SIM_PLANT* out)
{
  int len = 0;
  if (int rc = sim_ds_read(l, l->read_ctrl, &len))
    return rc;
  const uint8_t* b = l->buf.data();
  uint16_t w0 = sim_le16(b), count = sim_le16(b + 2), first = sim_le16(b + 4);
  if ((w0 & 0xF000) != 0x2000 || count != SIM_REG_MODEL || first != READ_FIRST ||
      len != SIM_DS_HEAD + 2 * SIM_REG_MODEL) {
    l->err = "the read answer does not hold the model's registers (" + std::to_string(count) + " elements from " +
             std::to_string(first) + ", " + std::to_string(len) + " bytes)";
    return SIM_PLC_FAILED;
  }
  uint16_t regs[SIM_REG_MODEL];
  for (int i = 0; i < SIM_REG_MODEL; i++)
    regs[i] = (w0 & SIM_DS_W0_SWAP) ? sim_be16(b + SIM_DS_HEAD + 2 * i) : sim_le16(b + SIM_DS_HEAD + 2 * i);
  if (sim_plant_from_regs(regs, out) != 0) {
    l->err = "the PLC's registers hold no state of the model";
    return SIM_PLC_FAILED;
  }
  return SIM_PLC_OK;
}
