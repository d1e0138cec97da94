// How the layer reaches the host, and how a test puts a fake in its place.
//
// Principles of operation
// - A host service is a small interface whose static host() is the host's
//   own implementation, defined in host/: SystemClock, Files and
//   ToneGenerator here, PortOpener beside the device interface it opens
//   (port_device.h). Their fakes are in tests/fakes.
// - The layer reaches a service only through host::use<Service>(). A test
//   installs a fake for a scope with host::Replace<Service>; the destructor
//   puts back what was there. There is no other way to swap a service.
// - Installing is the program thread's business and is done before the
//   threads that use the service start; the slot is atomic so a background
//   thread reading it is never torn.
#pragma once

#include <atomic>

namespace console::host {

template <class Service>
class Slot {
 public:
  static Service& get() {
    Service* s = installed().load(std::memory_order_acquire);
    return s != nullptr ? *s : Service::host();
  }
  static Service* exchange(Service* s) {
    return installed().exchange(s, std::memory_order_acq_rel);
  }

 private:
  static std::atomic<Service*>& installed() {
    static std::atomic<Service*> s{nullptr};
    return s;
  }
};

template <class Service>
Service& use() {
  return Slot<Service>::get();
}

template <class Service>
class Replace {
 public:
  explicit Replace(Service& fake) : previous_(Slot<Service>::exchange(&fake)) {}
  ~Replace() { Slot<Service>::exchange(previous_); }
  Replace(const Replace&) = delete;
  Replace& operator=(const Replace&) = delete;

 private:
  Service* previous_;
};

}  // namespace console::host
