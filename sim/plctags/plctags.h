// plctags: the table-driven decoding task of the Modbus driver's data sets. A text table of the
// Kvapp (plctags.txt) names, for each data set, its control tag, the period at which the task asks
// for it, and the tags its answer's words or bits go into (offset, type, scale); tags marked
// `write` are also written back to the PLC whenever they change. This header holds the table's
// records, its parser and the conversions between the answer's data and tag values; the kernel
// task is plctags_main.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The types a field can take: a bit (of a register, or of a bit data set), 16-bit integers,
// 32-bit integers and IEEE floats over two registers (high word first, or `lw`: low word first).
enum PT_TYPE { PT_BIT, PT_INT16, PT_UINT16, PT_INT32, PT_UINT32, PT_FLOAT32, PT_INT32LW, PT_UINT32LW, PT_FLOAT32LW };

struct PT_FIELD {
  int line = 0;           // in the table file, for messages
  uint16_t offset = 0;    // element (register, or bit of a bit data set) from the data set's first
  int bit = -1;           // PT_BIT of a register: its bit (0 the least significant); -1 otherwise
  PT_TYPE type = PT_UINT16;
  double scale = 1;       // tag value = raw value x scale
  std::string tag;        // the tag's text as the kernel console takes it
  bool write = false;     // its changes go back to the PLC
};

struct PT_DATASET {
  int line = 0;
  std::string ctrl;       // the data set's control tag (its id in the driver's table)
  int period_ms = 0;      // 0: never read, only written
  std::vector<PT_FIELD> fields;
};

struct PT_TABLE {
  std::string file;       // as named in messages
  std::string mailbox;    // the task's own mailbox: one of the driver's decoder mailboxes
  int mailbox_line = 0;
  std::string driver;     // the driver's request mailbox
  int driver_line = 0;
  std::vector<PT_DATASET> sets;
};

constexpr int PT_MIN_PERIOD = 20, PT_MAX_PERIOD = 3600000;

// The table from its text. 0, or -1 with *err "FILE: line N: what is wrong".
int pt_parse(const std::string& text, const std::string& file, PT_TABLE* t, std::string* err);
// The same from a file; a file that cannot be read is an error naming it.
int pt_load(const std::string& path, PT_TABLE* t, std::string* err);

// Registers a field covers (1 or 2); bits of a bit data set: 1.
int pt_width(const PT_FIELD& f);
// Whether the field fits a data set of `count` elements of `size` bytes (2 registers, 0 bits);
// when not, *why says so.
bool pt_fits(const PT_FIELD& f, uint16_t count, uint16_t size, std::string* why);
// The field's value from an answer's data: `data` after the head, `swap` the head's byte-swap bit
// (the words big-endian), `size` the element size (2 or 0).
double pt_decode(const PT_FIELD& f, const uint8_t* data, bool swap, uint16_t size);
// A tag value as the field's raw data for a write: the bytes (registers big-endian, in order, or
// the one bit's byte) into *out. -1 with *why when the value does not fit the type.
int pt_encode(const PT_FIELD& f, double value, std::vector<uint8_t>* out, std::string* why);

int plctags_main(int argc, char** argv);
