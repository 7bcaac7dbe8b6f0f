// kvcom_marshal.h: handing an interface to another thread of this process through a stream. A thread
// of the apartment the interface was marshalled in (the multithreaded one, or the same single-threaded
// thread) gets the object itself (referenced, asked for the IID); a thread of another apartment gets a
// proxy whose calls run in the object's apartment (kvcom_apartment.h); a proxy of another process's
// object is handed on as it is. The stream carries a token of this process, never a pointer, and a
// token is taken once.
#pragma once

#include "kvcom_object.h"

#include <cstdint>

KVCOM_IID(IID_IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;

// The part of a stream this layer uses: sequential reads and writes and a position.
struct IStream : IUnknown {
  static constexpr const IID &iid = IID_IStream;
  virtual HRESULT Read(void *buf, ULONG size, ULONG *read) = 0;
  virtual HRESULT Write(const void *buf, ULONG size, ULONG *written) = 0;
  virtual HRESULT Seek(int64_t move, DWORD origin, uint64_t *new_position) = 0;
};
typedef IStream *LPSTREAM;

inline constexpr DWORD MSHCTX_INPROC = 3;
inline constexpr DWORD MSHLFLAGS_NORMAL = 0;

// A stream in memory (read and written from its position).
HRESULT kvcom_memory_stream(IStream **out);

HRESULT CoMarshalInterface(IStream *stream, REFIID riid, IUnknown *unk, DWORD dest_context, void *dest, DWORD flags);
HRESULT CoUnmarshalInterface(IStream *stream, REFIID riid, void **out);
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown *unk, LPSTREAM *out);
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM stream, REFIID riid, void **out);
