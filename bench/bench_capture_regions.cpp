// Cost of turning one frame's metadata into the changed-region list, for a
// quiet frame and for a busy one (scrolling plus many dirty rectangles).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "video/capture_dxgi.h"

namespace {

// Feeds synthetic move and dirty rectangles to the region assembly through callables that follow a
// size-then-copy protocol: the needed byte count is reported first, and a buffer that is too small
// gets kMoreData and no data. The three work vectors live outside the timed loop, so their
// capacity can carry over from one frame to the next.
template <class T>
struct Source {
  std::vector<T> contenu;
  std::int32_t operator()(T* d, std::uint32_t octets, std::uint32_t* requis) const {
    const auto besoin = static_cast<std::uint32_t>(contenu.size() * sizeof(T));
    *requis = besoin;
    if (octets < besoin) return video::hr::kMoreData;
    if (besoin) std::memcpy(d, contenu.data(), besoin);
    return 0;
  }
};

void BM_AssemblerRegions(benchmark::State& state) {
  const auto nDeplaces = static_cast<std::size_t>(state.range(0));
  const auto nSales = static_cast<std::size_t>(state.range(1));
  Source<video::RectDeplace> sd;
  Source<video::Rect> ss;
  for (std::size_t i = 0; i < nDeplaces; ++i)
    sd.contenu.push_back({{0, int(i)}, {0, int(i) + 1, 1920, int(i) + 2}});
  for (std::size_t i = 0; i < nSales; ++i) {
    // Tiles of 32 pixels, 60 to a row of 1920: i = 61 lands at (32, 32), and the largest case ends
    // at (992, 256), inside the 1080 lines.
    const int x = int(i % 60) * 32, y = int(i / 60) * 32;
    ss.contenu.push_back({x, y, x + 32, y + 32});
  }
  // Byte total of both lists: 4 moves and 16 dirty rectangles give 4 * 24 + 16 * 16 = 352.
  const auto m = static_cast<std::uint32_t>(nDeplaces * 24 + nSales * 16);
  std::vector<video::RectDeplace> deplaces;
  std::vector<video::Rect> sales, rects;
  for (auto _ : state) {
    video::assemblerRegions(m, true, 1920, 1080, deplaces, sales, rects, sd, ss);
    benchmark::DoNotOptimize(rects.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AssemblerRegions)->Args({0, 1})->Args({4, 16})->Args({16, 512});

}  // namespace

BENCHMARK_MAIN();
