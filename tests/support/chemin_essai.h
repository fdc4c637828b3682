// Where the build put essai_service.exe and orvane-agent.exe, as Windows
// paths (wine maps the build machine's root to Z:).
#pragma once

#include <filesystem>
#include <string>

namespace test {

inline std::filesystem::path cheminDeWine(std::string p) {
  if (!p.empty() && p[0] == '/') {
    for (char& c : p)
      if (c == '/') c = '\\';
    p = "Z:" + p;
  }
  return std::filesystem::path(p);
}

inline std::filesystem::path cheminEssaiService() { return cheminDeWine(ORVANE_ESSAI_SERVICE); }

#ifdef ORVANE_AGENT_EXE
inline std::filesystem::path cheminAgent() { return cheminDeWine(ORVANE_AGENT_EXE); }
#endif

}  // namespace test
