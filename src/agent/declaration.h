// The outcome of the departure declaration made when the agent is removed,
// and the words the service logs for it. The relay side that produces the
// outcome lives higher up (network/depart.h) and takes the type from here.
#pragma once

#include <cstdint>
#include <string>

namespace declaration {

enum class Issue : std::uint8_t {
  aucunTelephone = 0,
  sansJeton = 1,
  sansIdentite = 2,
  injoignable = 3,  // no answer within 3 s, or no HTTP status
  refusee = 4,      // a status other than 200 (handed back)
  envoyee = 5,
};

// "retrait — declaration au relai " then the outcome's words; `status` is
// written (signed decimal, in parentheses) only for `refusee`. A value
// outside 0..5 reads "injoignable": nothing is known to have reached the
// relay.
std::string ligneDuJournal(Issue issue, int status);

}  // namespace declaration
