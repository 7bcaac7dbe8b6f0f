// Protocol B of the stand-in logger: the alarm viewer's messages. The logger's mailbox (global
// object 64) takes the viewer's register, unregister, acknowledgement and logbook messages; the
// viewer's mailbox (global object 66) gets the binding, the active list and the logbooks, in the
// registered viewer's instance. The message builders are open to tests that send the stand-in's
// messages themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avmsg.h"
#include "wdn_task.h"

struct WDN_VIEWMSG {
  uint16_t type = 0;
  uint32_t user2 = 0;
  std::vector<uint8_t> body;
};

// The records of the model as the viewer takes them.
std::vector<view_group_rec> wdn_view_groups(const WDN_TASK& t);
std::vector<view_alarm_rec> wdn_view_alarms(const WDN_TASK& t);
// A binding: START_BIND, the groups (per_message records a message, 0: as many as fit), the
// alarm definitions, the active list and the logbooks.
std::vector<WDN_VIEWMSG> wdn_view_binding(const WDN_TASK& t, size_t per_message);
WDN_VIEWMSG wdn_view_active(const WDN_TASK& t);
WDN_VIEWMSG wdn_view_logbooks(const WDN_TASK& t);
// The sequence word of an occurrence: the Lan ID in bits 24-31, the SEQ below.
uint32_t wdn_view_seq_word(const WDN_OCC& o);

// Its commands ("view ...") and its service.
void wdn_view_install();
