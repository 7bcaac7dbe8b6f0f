// kvcom_wire.h: the frame and value codec of the protocol between COM processes (PROTOCOL.md).
//
// Everything read comes from another process and is checked before use: a reader never reads past its
// frame, every count is checked against the bytes left before anything is allocated, and a failed read
// leaves the reader failed (later reads give nothing), so a decoder checks once at the end.
#pragma once

#include "kvcom_variant.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct IUnknown;

inline constexpr uint32_t KVWIRE_MAGIC = 0x4D4F4356; // "VCOM"
inline constexpr uint16_t KVWIRE_VERSION = 1;
inline constexpr uint32_t KVWIRE_HEADER = 12;           // length field and the 8 bytes it counts first
inline constexpr uint32_t KVWIRE_MAX_FRAME = 16u << 20; // bytes after the length field
inline constexpr int KVWIRE_MAX_DEPTH = 8;              // arrays of VARIANTs holding arrays

inline constexpr HRESULT RPC_E_VERSION_MISMATCH = KVCOM_HR(0x80010110);
inline constexpr HRESULT RPC_E_INVALID_METHOD = KVCOM_HR(0x80010111);

enum KvWireKind : uint8_t {
  KVWIRE_HELLO = 1,
  KVWIRE_WELCOME = 2,
  KVWIRE_REFUSED = 3,
  KVWIRE_ACTIVATE = 4,
  KVWIRE_CALL = 5,
  KVWIRE_REPLY = 6,
  KVWIRE_RELEASE = 7,
  KVWIRE_PING = 8,
  KVWIRE_CLASS = 9,
};

class KvWireWriter {
public:
  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void i32(int32_t v) { u32(uint32_t(v)); }
  void f64(double v);
  void guid(const GUID &g);
  void bytes(const void *p, size_t n);
  void bstr(BSTR s); // null apart from empty
  void lpwstr(LPCOLESTR s); // a text pointer, in the form of a BSTR
  const std::vector<uint8_t> &data() const { return buf_; }
  std::vector<uint8_t> &data() { return buf_; }

private:
  std::vector<uint8_t> buf_;
};

class KvWireReader {
public:
  KvWireReader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && pos_ == n_; }
  size_t left() const { return ok_ ? n_ - pos_ : 0; }
  void fail() { ok_ = false; }
  // Each read gives 0 (or nothing) once the reader failed or would run past the end.
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  int32_t i32() { return int32_t(u32()); }
  double f64();
  GUID guid();
  bool bytes(void *out, size_t n);
  // A BSTR (nullptr for the null form; the caller frees it). False when malformed.
  bool bstr(BSTR *out);
  // A text pointer (CoTaskMemAlloc'd, NUL-terminated; the caller frees it). False when malformed.
  bool lpwstr(LPOLESTR *out);
  // A count of elements each at least `min_size` bytes: fails when the frame cannot hold them.
  bool count(uint32_t *out, size_t min_size);

private:
  bool need(size_t n);
  const uint8_t *p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Interface pointers inside values are written and read by the connection that carries them (it knows
// which objects it exported and which proxies it holds). The codec alone handles only null.
class KvWireObjects {
public:
  virtual ~KvWireObjects() = default;
  virtual bool put_object(KvWireWriter &w, IUnknown *obj, REFIID iid) = 0;
  // Gives an owned reference (or null) through *out; false when malformed.
  virtual bool get_object(KvWireReader &r, REFIID iid, IUnknown **out) = 0;
};

// Null only: any non-null interface fails to write, any non-null reference fails to read.
class KvWireNoObjects : public KvWireObjects {
public:
  bool put_object(KvWireWriter &w, IUnknown *obj, REFIID iid) override;
  bool get_object(KvWireReader &r, REFIID iid, IUnknown **out) override;
};

// ---- frames ---------------------------------------------------------------------------------------
// A whole frame: length, kind, flags, reserved, call id, body.
std::vector<uint8_t> kvwire_frame(uint8_t kind, uint32_t call, const std::vector<uint8_t> &body);

struct KvWireHeader {
  uint32_t length; // bytes after the length field
  uint8_t kind;
  uint32_t call;
};
// Reads the first KVWIRE_HEADER bytes; false when the length is out of bounds, the kind unknown or
// flags/reserved not zero.
bool kvwire_header(const uint8_t *p, KvWireHeader *out);

// ---- values ---------------------------------------------------------------------------------------
// VARIANT: vt then its value. A VT_BYREF is written as the value it points at. False for a type this
// layer does not handle or an interface the object hook cannot write.
bool kvwire_put_variant(KvWireWriter &w, const VARIANT &v, KvWireObjects &objs);
// Fills *out (left VT_EMPTY on failure, nothing leaked).
bool kvwire_get_variant(KvWireReader &r, VARIANT *out, KvWireObjects &objs);
bool kvwire_put_array(KvWireWriter &w, const SAFEARRAY *a, KvWireObjects &objs);
bool kvwire_get_array(KvWireReader &r, SAFEARRAY **out, KvWireObjects &objs);

// Error information after a reply's out values (the thread's error object, when there is one).
struct KvWireError {
  bool present = false;
  GUID guid{};
  std::u16string source, description, help_file;
  uint32_t help_context = 0;
};
void kvwire_put_error(KvWireWriter &w, const KvWireError &e);
bool kvwire_get_error(KvWireReader &r, KvWireError *out);
