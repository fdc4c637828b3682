// Winsock must be started in every process that uses sockets (TCP or UDP)
// and held for as long as it does; start-ups are counted by the system, so
// each user holds its own DemarrageReseau. Nothing to do on Linux.
#pragma once

#include <cstdint>

namespace port {

inline constexpr std::uint32_t kBoucleLocale = 0x7F000001;  // 127.0.0.1, host order

class DemarrageReseau {
 public:
  DemarrageReseau();
  ~DemarrageReseau();
  DemarrageReseau(const DemarrageReseau&) = delete;
  DemarrageReseau& operator=(const DemarrageReseau&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The process's own start-up, made at the first call and never released
// (threads that use sockets live until the process ends); false when the
// socket layer cannot start. Code that opens sockets for a while holds a
// DemarrageReseau instead.
bool demarrerReseau();

}  // namespace port
