// Helpers of the reachability tests: a scripted relay standing in for
// httpPostJson, and the agent log's new lines.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "agent/journal_agent.h"
#include "network/http_relai.h"
#include "relai_test.h"
#include "support.h"

namespace reseau_test {

using test::occurrences;

struct Appel {
  std::string path, token, body, ticket;
  std::uint32_t timeoutMs = 0;
  bool statusVoulu = false;
  std::uint32_t totalMs = 0;
};

struct Reponse {
  int status = 0;  // 0: no answer at all
  std::string body;
};

// Answers each POST with the next scripted reply (none left: no answer).
struct RelaiScripte {
  std::deque<Reponse> reponses;
  std::vector<Appel> appels;

  agent::PosteHttp poste() {
    return [this](const std::string&, std::uint16_t, const std::string& path, const std::string& token,
                  const std::string& body, bool& ok, std::uint32_t timeoutMs, int* status,
                  const std::string& ticket, std::uint32_t totalMs) {
      appels.push_back({path, token, body, ticket, timeoutMs, status != nullptr, totalMs});
      Reponse r;
      if (!reponses.empty()) {
        r = reponses.front();
        reponses.pop_front();
      }
      ok = r.status >= 200 && r.status < 300;
      if (status) *status = r.status;
      return r.status ? r.body : std::string();
    };
  }
};

// The log from a mark on (its size when the mark was taken).
class Journal {
 public:
  Journal() : debut_(test::lireFichier(cheminJournalAgent()).size()) {}
  std::string nouveau() const {
    const std::string t = test::lireFichier(cheminJournalAgent());
    return t.size() > debut_ ? t.substr(debut_) : std::string();
  }

 private:
  std::size_t debut_;
};

}  // namespace reseau_test
