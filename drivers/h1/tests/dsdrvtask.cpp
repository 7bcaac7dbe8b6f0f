// dsdrvtask: a driver task on the data-set layer with a stub device, started through `kvkern
// task` by the layer's tests: dsdrvtask TASKNAME REQUEST_MAILBOX CONFIG_FILE.
//
// Each line of the configuration file declares a data set:
//     NAME CONTROL_TAG REPLY_MAILBOX START COUNT SIZE FLAGS
// (tags "type:element", FLAGS the word0 flag bits in hexadecimal). The stub device keeps each
// data set in memory (byte i starts as i): a read is answered with the whole data set, a write is
// checked, merged and kept, and answered with kind 5. Every request is a line "REQ name kind
// origin rc"; a definition is "DEFINE name start count size".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dataset.h"
#include "kvapp.h"

namespace {

constexpr int kStubOutside = 67;  // the stub's own code: a request outside its data set

DL_TASK g_task;
DS_SETUP g_setup;
std::vector<std::vector<uint8_t>> g_mem;  // by the layer's index

uint32_t parse_tag(const std::string& s) {
  uint32_t t = KV_NOTAG;
  return kva_parse_tag(s, &t) == 0 ? t : KV_NOTAG;
}

size_t bytes_of(const MCI_DATASET* r) {
  return r->elem_size ? size_t(r->tmpl_count) * r->elem_size : size_t(r->tmpl_count) / 8 + 1;
}

std::vector<uint8_t>& memory(const MCI_DATASET* r) {
  if (g_mem.size() <= r->index) g_mem.resize(r->index + 1);
  std::vector<uint8_t>& m = g_mem[r->index];
  if (m.size() != bytes_of(r)) {
    m.resize(bytes_of(r));
    for (size_t i = 0; i < m.size(); i++) m[i] = uint8_t(i);
  }
  return m;
}

int answer_read(MCI_DATASET* r) {
  static uint8_t out[DS_HEAD + 4096];
  std::vector<uint8_t>& m = memory(r);
  if (m.size() > sizeof out - DS_HEAD) return send_error_reply(&g_setup, r, kStubOutside);
  set_reply_head(r, out, uint16_t(DS_HEAD + m.size()));
  DS_HEAD_REC h = ds_get_head(out);
  h.code = DS_CODE_WHOLE;
  ds_put_head(out, h);
  std::memcpy(out + DS_HEAD, m.data(), m.size());
  r->msg.Type = uint16_t((r->msg.Type & ~DS_TYPE_KIND) | DS_READ_ANSWER);
  return send_reply(&g_setup, r);
}

int do_write(MCI_DATASET* r) {
  int rc = check_write(r);
  if (rc != 0 && rc != DS_E_WHOLE) return send_error_reply(&g_setup, r, rc);
  DS_HEAD_REC h = ds_get_head(r->msg.body);
  std::vector<uint8_t>& m = memory(r);
  int size = r->elem_size ? r->elem_size : 1;
  size_t n = rc == 0 ? size_t(size) : r->elem_size ? size_t(h.count) * size : size_t(h.count) / 8 + 1;
  size_t off = size_t(h.start >= r->tmpl_start ? h.start - r->tmpl_start : 0xFFFFFFu) * (r->elem_size ? size : 1);
  if (r->elem_size == 0) off /= 8;
  if (h.start < r->tmpl_start || off + n > m.size() || DS_HEAD + n > r->msg.size)
    return send_error_reply(&g_setup, r, kStubOutside);
  uint8_t* data = static_cast<uint8_t*>(r->msg.body) + DS_HEAD;
  if (rc == 0) {
    uint64_t v = ds_partial_value(r);
    std::memcpy(data, m.data() + off, n);  // the element as the device holds it
    merge_partial(r, v);
  }
  std::memcpy(m.data() + off, data, n);
  DS_HEAD_REC a = h;
  ds_put_head(r->msg.body, a);
  r->msg.Type = uint16_t((r->msg.Type & ~DS_TYPE_KIND) | DS_WRITE_ANSWER);
  return send_reply(&g_setup, r);
}

int handler(MCI_DATASET* r) {
  if (r->origin == 2) {
    dl_log(&g_task, "DEFINE %s %d %d %d", 0, {r->name, r->tmpl_start, r->tmpl_count, r->elem_size});
    return 0;
  }
  static uint8_t buf[1024];
  if (r->origin == 0) {
    r->msg.body = buf;
    r->msg.size = sizeof buf;
  } else {
    r->msg.body = nullptr;
  }
  int rc = receive_request(&g_setup, r);
  int kind = r->msg.Type & DS_TYPE_KIND;
  if (rc != 0) {
    if (rc != DS_E_SCANPOS && rc != DS_E_NOMSG) send_error_reply(&g_setup, r, rc);
  } else if (kind == DS_READ) {
    rc = answer_read(r);
  } else if (kind == DS_WRITE) {
    rc = do_write(r);
  }
  dl_log(&g_task, "REQ %s %d %d %d", 0, {r->name, kind, r->origin, rc});
  return rc;
}

bool load(const char* path) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string name, ctrl, reply;
    unsigned start, count, size, flags;
    if (!(l >> name >> ctrl >> reply >> start >> count >> size >> std::hex >> flags)) continue;
    MCI_DATASET r;
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    r.msg.User2 = parse_tag(ctrl);
    r.reply_mbx = parse_tag(reply);
    r.tmpl_start = uint16_t(start);
    r.tmpl_count = uint16_t(count);
    r.elem_size = uint8_t(size);
    r.byte_swap = (flags & DS_W0_BYTESWAP) ? 1 : 0;
    r.bit_order = (flags & DS_W0_BITORDER) ? 1 : 0;
    r.flag10 = (flags & DS_W0_FLAG10) ? 1 : 0;
    r.bit_base = (flags & DS_W0_BITBASE) ? 1 : 0;
    r.handler = handler;
    if (!dataset_register(&r)) {
      dl_log(&g_task, "NOT REGISTERED %s", 0, {name});
      continue;
    }
    dl_log(&g_task, "REGISTERED %s", 0, {name});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::snprintf(g_task.task_name, sizeof g_task.task_name, "%s", argv[1]);
  std::snprintf(g_task.description, sizeof g_task.description, "%s", "Korvane data-set layer test task");
  g_task.driver_no = 1;
  g_task.version = 0x0100;
  if (int r = dl_init_task(&g_task); r != 0) {
    std::printf("dl_init_task failed: %d\n", r);
    return 1;
  }
  dl_post_message(&g_task, "START", DL_ST_STARTING);
  if (kv_init_critical(&g_task, nullptr) != 0) {
    dl_post_message(&g_task, "CRITICAL_FAILED", DL_ST_ERROR);
    dl_exit_task(&g_task, 1);
  }
  g_setup.task = g_task.task_id;
  g_setup.req_mbx = parse_tag(argv[2]);
  g_setup.station = g_task.station;
  g_setup.flags = 0xFF;
  if (int r = dataset_layer_init(&g_setup); r != 0) {
    dl_post_message(&g_task, "DATASET_INIT %d", DL_ST_ERROR, {r});
    dl_exit_task(&g_task, 1);
  }
  if (!load(argv[3])) {
    dl_post_message(&g_task, "CONFIG_BAD %s", DL_ST_ERROR, {argv[3]});
    dl_exit_task(&g_task, 1);
  }
  for (int i = 0; i < dataset_entries(); i++) {
    uint32_t tag;
    DL_CALLBACK cb;
    uintptr_t user;
    dataset_entry(i, &tag, &cb, &user);
    if (kv_add_events(&g_task, &tag, &user, 1, cb) != 0) {
      dl_post_message(&g_task, "EVENTS_FAILED", DL_ST_ERROR);
      dl_exit_task(&g_task, 1);
    }
  }
  dl_post_message(&g_task, "RUN", DL_ST_RUNNING);
  while (!dl_stop_requested(&g_task)) {
    int r = kv_wait_event(&g_task);
    if (r != 0) dl_log(&g_task, "WAIT %d", 0, {r});
  }
  kv_exit_critical();
  dataset_layer_free();
  dl_exit_task(&g_task, 0);
}
