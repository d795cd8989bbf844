#pragma once
// A lock that the server holds while it touches the tables: around each request it serves
// (the fault decision and the request processor) and around its timed work. Another thread
// of the application that reads or changes the tables, the fault plan or the values that
// move takes the same lock, for as short a time as it can. Without one (the default) the
// server takes nothing.

class ServiceLock {
  public:
    virtual ~ServiceLock() = default;

    virtual void lock() = 0;
    virtual void unlock() = 0;

  protected:
    ServiceLock() = default;
    ServiceLock(const ServiceLock&) = default;
    ServiceLock& operator=(const ServiceLock&) = default;
};
