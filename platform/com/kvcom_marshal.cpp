// kvcom_marshal.cpp: the memory stream and the marshalling of interfaces between threads: the
// marshalled interface waits in a table of this process under a token that the stream carries.
#include "kvcom_marshal.h"

#include "kvcom_apartment.h"
#include "kvcom_remote.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

class CMemoryStream : public KvComObjectRoot, public IStream {
public:
  KVCOM_BEGIN_QI_MAP(CMemoryStream)
    KVCOM_QI_ENTRY(IStream)
  KVCOM_END_QI_MAP()
  HRESULT Read(void *buf, ULONG size, ULONG *read) override
  {
    if (read)
      *read = 0;
    if (!buf && size)
      return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_kvcom_lock);
    size_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
    ULONG n = ULONG(size < left ? size : left);
    if (n)
      std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    if (read)
      *read = n;
    return n == size ? S_OK : S_FALSE;
  }
  HRESULT Write(const void *buf, ULONG size, ULONG *written) override
  {
    if (written)
      *written = 0;
    if (!buf && size)
      return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_kvcom_lock);
    if (pos_ + size > bytes_.size())
      bytes_.resize(pos_ + size);
    if (size)
      std::memcpy(bytes_.data() + pos_, buf, size);
    pos_ += size;
    if (written)
      *written = size;
    return S_OK;
  }
  HRESULT Seek(int64_t move, DWORD origin, uint64_t *new_position) override
  {
    std::lock_guard<std::recursive_mutex> lock(m_kvcom_lock);
    int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? int64_t(pos_) : int64_t(bytes_.size());
    if (origin > STREAM_SEEK_END)
      return E_INVALIDARG;
    if ((move < 0 && base + move < 0) || (move > 0 && move > INT32_MAX))
      return E_INVALIDARG; // before the start, or beyond what a memory stream holds
    pos_ = size_t(base + move);
    if (new_position)
      *new_position = pos_;
    return S_OK;
  }

private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// Interfaces marshalled and not taken yet, by token, with the apartment they were marshalled in.
struct Waiting {
  IUnknown *itf;
  bool agile; // a proxy: callable from every thread
  std::shared_ptr<KvComApartment> home;
};
std::mutex g_mu;
std::map<uint64_t, Waiting> g_waiting;
uint64_t g_next = 1;
constexpr uint32_t kMagic = 0x4b564d31; // "KVM1"

} // namespace

HRESULT kvcom_memory_stream(IStream **out)
{
  return KvComObject<CMemoryStream>::CreateInstance(IID_IStream, reinterpret_cast<void **>(out));
}

HRESULT CoMarshalInterface(IStream *stream, REFIID riid, IUnknown *unk, DWORD, void *, DWORD flags)
{
  if (!stream || !unk)
    return E_INVALIDARG;
  if (flags != MSHLFLAGS_NORMAL)
    return E_INVALIDARG; // table marshalling is not offered
  IUnknown *p = nullptr;
  HRESULT hr = unk->QueryInterface(riid, reinterpret_cast<void **>(&p));
  if (FAILED(hr))
    return hr;
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    token = g_next++;
    // A proxy can be called from any thread; an object belongs to the marshalling thread's apartment.
    g_waiting[token] = {p, kvcom_proxy_manager_of(p) != nullptr, kvcom_apartment()};
  }
  uint8_t rec[12];
  std::memcpy(rec, &kMagic, 4);
  std::memcpy(rec + 4, &token, 8);
  hr = stream->Write(rec, sizeof rec, nullptr);
  if (FAILED(hr)) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_waiting.erase(token);
    p->Release();
  }
  return hr;
}

HRESULT CoUnmarshalInterface(IStream *stream, REFIID riid, void **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  if (!stream)
    return E_INVALIDARG;
  uint8_t rec[12];
  ULONG got = 0;
  uint32_t magic;
  uint64_t token;
  if (FAILED(stream->Read(rec, sizeof rec, &got)) || got != sizeof rec)
    return E_INVALIDARG;
  std::memcpy(&magic, rec, 4);
  std::memcpy(&token, rec + 4, 8);
  if (magic != kMagic)
    return E_INVALIDARG;
  Waiting w;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_waiting.find(token);
    if (it == g_waiting.end())
      return E_INVALIDARG; // taken already, or never marshalled here
    w = it->second;
    g_waiting.erase(it);
  }
  // In the apartment it was marshalled in (or a proxy): the object itself; else a proxy that calls
  // it on its apartment's thread (or, for the multithreaded apartment, on a worker).
  HRESULT hr = w.agile || w.home == kvcom_apartment() ? w.itf->QueryInterface(riid, out)
                                           : kvcom_apartment_proxy(w.itf, w.home, riid, out);
  w.itf->Release();
  return hr;
}

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown *unk, LPSTREAM *out)
{
  if (!out)
    return E_INVALIDARG;
  *out = nullptr;
  IStream *s = nullptr;
  HRESULT hr = kvcom_memory_stream(&s);
  if (FAILED(hr))
    return hr;
  hr = CoMarshalInterface(s, riid, unk, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL);
  if (SUCCEEDED(hr))
    hr = s->Seek(0, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) {
    s->Release();
    return hr;
  }
  *out = s;
  return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM stream, REFIID riid, void **out)
{
  if (out)
    *out = nullptr;
  if (!stream)
    return E_INVALIDARG;
  HRESULT hr = CoUnmarshalInterface(stream, riid, out);
  stream->Release();
  return hr;
}
