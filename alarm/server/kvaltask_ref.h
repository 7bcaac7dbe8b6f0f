// The process-wide way to the alarm task for the COM threads. The service thread publishes the
// task once it is constructed and withdraws it before the task ends; a COM call holds a
// KVALTASK_REF for as long as it uses the task. Once the withdrawal has begun no new reference is
// given out, and the withdrawal waits until the references in use are given back, so that the
// task is never destroyed under a call.
#pragma once

class CKVAlarmTask;

// Makes the task reachable.
void kvaltask_publish(CKVAlarmTask* task);
// Refuses new references, waits for those in use, then forgets the task. Never call it while
// this thread holds a reference.
void kvaltask_withdraw();

class KVALTASK_REF {
 public:
  KVALTASK_REF();  // the task, or none when it is not published (or going)
  ~KVALTASK_REF();
  KVALTASK_REF(const KVALTASK_REF&) = delete;
  KVALTASK_REF& operator=(const KVALTASK_REF&) = delete;
  explicit operator bool() const { return m_task != nullptr; }
  CKVAlarmTask* operator->() const { return m_task; }
  CKVAlarmTask* get() const { return m_task; }

 private:
  CKVAlarmTask* m_task;
};
