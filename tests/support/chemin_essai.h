// Where the build put essai_service.exe, as a Windows path (wine maps the
// build machine's root to Z:).
#pragma once

#include <filesystem>
#include <string>

namespace test {

inline std::filesystem::path cheminEssaiService() {
  std::string p = ORVANE_ESSAI_SERVICE;
  if (!p.empty() && p[0] == '/') {
    for (char& c : p)
      if (c == '/') c = '\\';
    p = "Z:" + p;
  }
  return std::filesystem::path(p);
}

}  // namespace test
