// The stamp arithmetic against an independent calendar: Python's
// calendar.timegm, on random dates of years 1 to 9999 (Python knows no
// year 0) and on the leap-day edges.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "agent/journal_demarrage.h"

namespace {

struct Date {
  unsigned an, mois, jour, heure, minute, seconde;
};

// Gregorian rule: 1900 is divisible by 100 but not by 400 and has no leap day, while 2000 has one.
bool bissextile(unsigned a) { return (a % 4 == 0 && a % 100 != 0) || a % 400 == 0; }
unsigned joursDuMois(unsigned a, unsigned m) {
  static const unsigned n[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && bissextile(a) ? 29 : n[m - 1];
}

TEST(JournalDemarrageCalendrier, StampSecondsMatchPythonTimegm) {
  // The fixed seed repeats the same dates from run to run, so a failure can be reproduced.
  std::mt19937 alea(20261221);
  std::vector<Date> dates = {
      {1970, 1, 1, 0, 0, 0},   {1969, 12, 31, 23, 59, 59}, {1900, 2, 28, 12, 0, 0},
      {1900, 3, 1, 0, 0, 0},   {2000, 2, 29, 23, 59, 59},  {1600, 2, 29, 1, 2, 3},
      {2024, 2, 29, 0, 0, 0},  {2100, 2, 28, 23, 59, 59},  {1, 1, 1, 0, 0, 0},
      {9999, 12, 31, 23, 59, 59}, {1583, 3, 1, 0, 0, 0},   {1752, 9, 3, 0, 0, 0},
  };
  for (int i = 0; i < 400; ++i) {
    Date d;
    d.an = std::uniform_int_distribution<unsigned>(1, 9999)(alea);
    // One date in four is redrawn from 1900 to 2100, years that the full range would seldom reach.
    if (i % 4 == 0) d.an = std::uniform_int_distribution<unsigned>(1900, 2100)(alea);
    d.mois = std::uniform_int_distribution<unsigned>(1, 12)(alea);
    // Drawn after year and month because its upper bound depends on both; February 2023 stops at
    // 28.
    d.jour = std::uniform_int_distribution<unsigned>(1, joursDuMois(d.an, d.mois))(alea);
    d.heure = std::uniform_int_distribution<unsigned>(0, 23)(alea);
    d.minute = std::uniform_int_distribution<unsigned>(0, 59)(alea);
    d.seconde = std::uniform_int_distribution<unsigned>(0, 59)(alea);
    dates.push_back(d);
  }

  // One Python process answers for the whole list, one line per argument and in the same order, so
  // answers are paired with stamps by index. The arguments hold just digits and commas and need no
  // quoting.
  std::string commande =
      "/usr/bin/python3 -c 'import calendar,sys\n"
      "for a in sys.argv[1:]: print(calendar.timegm(tuple(int(x) for x in a.split(\",\"))))'";
  std::vector<std::string> stamps;
  for (const Date& d : dates) {
    char arg[64], stamp[32];
    std::snprintf(arg, sizeof arg, " %u,%u,%u,%u,%u,%u", d.an, d.mois, d.jour, d.heure, d.minute,
                  d.seconde);
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", d.an, d.mois, d.jour,
                  d.heure, d.minute, d.seconde);
    commande += arg;
    stamps.push_back(stamp);
  }
  FILE* p = popen(commande.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::size_t i = 0;
  char ligne[64];
  while (std::fgets(ligne, sizeof ligne, p)) {
    ASSERT_LT(i, stamps.size());
    const long long attendu = std::stoll(ligne);
    std::int64_t secondes = 0;
    // The line points into stamps[i]. The stamp keeps its trailing blank, which the parser
    // requires.
    const journal_demarrage::detail::Ligne l{stamps[i].data(), stamps[i].size()};
    ASSERT_TRUE(journal_demarrage::detail::horodatage(l, secondes)) << stamps[i];
    EXPECT_EQ(secondes, attendu) << stamps[i];
    ++i;
  }
  EXPECT_EQ(pclose(p), 0);
  // If Python stops early the loop simply ends, and the dates left over would go unchecked without
  // this count.
  EXPECT_EQ(i, stamps.size()) << "python answered fewer dates";
}

}  // namespace
