#pragma once
// The service lock of --http: a plain mutex that the Modbus thread takes around each request
// and its timed work, and the HTTP threads around their short visits to the tables.

#include <mutex>

#include "engine/ServiceLock.h"

class ServiceMutex final : public ServiceLock {
  public:
    void lock() override { mutex.lock(); }
    void unlock() override { mutex.unlock(); }

  private:
    std::mutex mutex;
};
