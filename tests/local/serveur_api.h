// A local API server on an ephemeral loopback port, served on a thread of the
// test until the fixture ends.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "local/local_api.h"
#include "session/session.h"

namespace test {

class ServeurApiEnFond {
 public:
  explicit ServeurApiEnFond(LocalApiServer::Options options = {},
                            api_locale::Services services = {}, SessionHolder* detenteur = nullptr)
      : serveur_(detenteur, std::move(services), reglages(std::move(options))) {
    pret_ = serveur_.ouvrirEcoute();
    if (pret_)
      fil_ = std::thread([this] {
        while (!fin_.load()) serveur_.servirUne(50);
      });
  }
  ~ServeurApiEnFond() {
    fin_.store(true);
    if (fil_.joinable()) fil_.join();
  }
  bool pret() const { return pret_; }
  std::uint16_t port() const { return serveur_.portEcoute(); }

 private:
  static LocalApiServer::Options reglages(LocalApiServer::Options o) {
    o.port = 0;
    return o;
  }
  LocalApiServer serveur_;
  bool pret_ = false;
  std::atomic<bool> fin_{false};
  std::thread fil_;
};

}  // namespace test
