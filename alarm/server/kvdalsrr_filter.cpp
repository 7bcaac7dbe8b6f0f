// The field filters of a message object: at most one per field offset, all of them applied to
// every record.
#include <algorithm>

#include "kvdalsrr.h"

void kvdalsrr_msg::SetFilter(const char* expr, const char* name, int32_t offset, int32_t length, int32_t kind) {
  auto it = std::find_if(m_filters.begin(), m_filters.end(), [&](const auto& f) { return f->Offset() == offset; });
  if (it != m_filters.end()) {
    if (expr) (*it)->SetExpression(expr);
    else m_filters.erase(it);
  } else if (expr) {
    m_filters.push_back(std::make_unique<kvflt_expression>(expr, name, offset, length, kind));
  }
}

bool kvdalsrr_msg::FilterRecord(const void* record) {
  if (!Check("FilterRecord") || !record) return false;
  // The alarm filter's container has no record size of its own: it holds alarm records.
  int32_t size = m_elem_size > 0 ? m_elem_size : int32_t(sizeof(srr_alarm_rec));
  for (const auto& f : m_filters)
    if (!f->Evaluate(record, size)) return false;
  return true;
}

int32_t kvdalsrr_msg::FilterData() {
  if (!Check("FilterData")) return 0;
  size_t before = m_elements.size();
  m_elements.erase(std::remove_if(m_elements.begin(), m_elements.end(), [&](void* r) { return !FilterRecord(r); }),
                   m_elements.end());
  return int32_t(before - m_elements.size());
}
