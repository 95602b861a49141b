// The application catalogue on a fixture machine: one discovery run over 500 bundles with
// mixed icons (wall time, peak memory, p99 of one record), and the cache file loaded and
// saved at 100 and 500 entries with icons as discovery makes them.
//
// The icons are the kinds bundles carry: a 256 x 256 PNG (ic13) and a 128 x 128 PNG (ic07)
// with photographic noise, it32 with its t8mk mask, a JPEG 2000 element that does not
// decode, and none. Goal: the cache loads in under 150 ms at 500 entries, or it is read off
// the set-up path. It is: creating the cache only finds its folder, and the first discovery
// run reads the file on the blocking pool (`cache_create` is what set-up pays).

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_run/cache.hpp"
#include "app_run/discovery.hpp"
#include "async/runtime.hpp"
#include "llm/service.hpp"
#include "system/os/macos/png_codec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velkin;
namespace macos = system::os::macos;

constexpr int kBundles = 500;

// Smooth colour fields with noise in the low bits: compresses like a real icon, not like a
// flat test pattern.
std::string noisy_png(std::uint32_t side, std::uint32_t seed) {
  macos::Image image{side, side, 4, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      state = state * 1664525u + 1013904223u;
      const std::size_t at = (std::size_t{y} * side + x) * 4;
      image.pixels[at + 0] = static_cast<std::uint8_t>((x * 255 / side + (state >> 28)) & 0xFF);
      image.pixels[at + 1] = static_cast<std::uint8_t>((y * 255 / side + (state >> 24 & 0x1F)) & 0xFF);
      image.pixels[at + 2] = static_cast<std::uint8_t>(((x + y + seed) * 3 + (state >> 20 & 0x7)) & 0xFF);
      const int dx = static_cast<int>(x) - static_cast<int>(side / 2), dy = static_cast<int>(y) - static_cast<int>(side / 2);
      image.pixels[at + 3] = dx * dx + dy * dy < static_cast<int>(side * side / 4) ? 255 : 0;
    }
  }
  return macos::encode_png(image).value();
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::string element(std::string_view type, std::string_view data) {
  std::string out(type);
  put_be32(out, static_cast<std::uint32_t>(data.size() + 8));
  return out + std::string(data);
}

std::string family(const std::vector<std::string>& elements) {
  std::string body;
  for (const auto& e : elements) body += e;
  std::string out = "icns";
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

// it32 with literal runs only (the decoder's worst case), and a full mask.
std::string it32_pair(std::uint32_t seed) {
  std::string rgb(4, '\0');
  std::uint32_t state = seed + 7;
  for (int channel = 0; channel < 3; ++channel) {
    for (int done = 0; done < 128 * 128; done += 128) {
      rgb += static_cast<char>(127);
      for (int i = 0; i < 128; ++i) {
        state = state * 1664525u + 1013904223u;
        rgb += static_cast<char>(state >> 24);
      }
    }
  }
  return element("it32", rgb) + element("t8mk", std::string(128 * 128, '\xFF'));
}

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// 500 bundles under one root, a fifth of each icon kind.
struct Fixture {
  fs::path dir;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velkin-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const std::string ic13 = family({element("ic13", noisy_png(256, 1))});
    const std::string ic07 = family({element("ic07", noisy_png(128, 2))});
    const std::string jp2 = family({element("ic10", std::string("\0\0\0\x0CjP  \r\n\x87\n", 12) + std::string(4000, 'j'))});
    for (int i = 0; i < kBundles; ++i) {
      const std::string name = "Bench App " + std::to_string(i);
      const fs::path bundle = root() / (name + ".app");
      write(bundle / "Contents" / "MacOS" / name, "#!/bin/sh\n");
      write(bundle / "Contents" / "Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>" +
                std::to_string(i) + ".0</string><key>CFBundleIconFile</key><string>AppIcon</string></dict></plist>");
      const fs::path icns = bundle / "Contents" / "Resources" / "AppIcon.icns";
      switch (i % 5) {
        case 0: write(icns, ic13); break;
        case 1: write(icns, ic07); break;
        case 2: write(icns, family({it32_pair(static_cast<std::uint32_t>(i))})); break;
        case 3: write(icns, jp2); break;
        default: fs::create_directories(icns.parent_path()); break;
      }
    }
  }
  ~Fixture() { fs::remove_all(dir); }
  fs::path root() const { return dir / "Applications"; }
  fs::path cache() const { return dir / "cache"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void discovery_of_500_bundles(benchmark::State& state) {
  auto& f = fixture();
  async::Runtime runtime(2, 2);
  // No model: the run measures the scan, the records and the cache, not a model's answers.
  const auto service = llm::LLMService::create(f.dir / "prompts");
  const long before = peak_rss_kib();
  std::size_t apps = 0;
  for (auto _ : state) {
    fs::remove_all(f.cache());
    auto cache = app_run::AppCache::create_in(f.cache());
    app_run::AppDiscovery engine(runtime.blocking_executor(), std::move(*cache), {{f.root()}, {}, std::nullopt},
                                 service);
    auto result = boost::asio::co_spawn(runtime.executor(), engine.discover_applications(), boost::asio::use_future).get();
    apps = result.total_apps;
    benchmark::DoNotOptimize(result);
  }
  state.counters["apps"] = static_cast<double>(apps);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(discovery_of_500_bundles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void one_record(benchmark::State& state) {
  auto& f = fixture();
  std::vector<fs::path> bundles;
  for (const auto& entry : fs::directory_iterator(f.root())) bundles.push_back(entry.path());
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (const auto& b : bundles) {
      const auto start = std::chrono::steady_clock::now();
      auto record = app_run::create_app_info(b);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      benchmark::DoNotOptimize(record);
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(one_record)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A cache of `n` entries, each with an icon as discovery made it from one of the fixture's
// bundles (the three kinds that decode, in turn).
app_run::AppCache::Entries realistic_entries(int n) {
  auto& f = fixture();
  app_run::AppCache::Entries entries;
  for (int i = 0; i < n; ++i) {
    const int bundle = i % 3 + 5 * (i / 3 % (kBundles / 5));
    auto record = app_run::create_app_info(f.root() / ("Bench App " + std::to_string(bundle) + ".app"));
    record.id += "_" + std::to_string(i);
    record.tool_type = llm::ToolType::Utility;
    record.description = "A realistic one-sentence description of what this application does for its user.";
    std::string id = record.id;
    entries.emplace(std::move(id), app_run::CachedApp{std::move(record), 1700000000});
  }
  return entries;
}

void cache_load(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path folder = fixture().dir / ("load-" + std::to_string(n));
  fs::create_directories(folder);
  const std::string text = app_run::render_cache(realistic_entries(n));
  write(folder / "app_cache.json", text);
  std::size_t loaded = 0;
  for (auto _ : state) {
    auto cache = app_run::AppCache::create_in(folder);
    cache->load();
    loaded = cache->entries().size();
    benchmark::DoNotOptimize(cache);
  }
  state.counters["entries"] = static_cast<double>(loaded);
  state.counters["file_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(cache_load)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

void cache_create(benchmark::State& state) {
  const fs::path folder = fixture().dir / "create";
  fs::create_directories(folder);
  write(folder / "app_cache.json", app_run::render_cache(realistic_entries(500)));
  for (auto _ : state) {
    auto cache = app_run::AppCache::create_in(folder);
    benchmark::DoNotOptimize(cache);
  }
}
BENCHMARK(cache_create)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same load with freed memory kept by the allocator, so that no iteration pays the
// kernel for fresh pages: the reading and decoding alone. On a VM whose page faults are
// slow, `cache_load` is mostly those faults (150 MiB touched per load at 500 entries).
void cache_load_pages_kept(benchmark::State& state) {
  ::mallopt(M_MMAP_THRESHOLD, 512 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  cache_load(state);
}

void cache_save(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path folder = fixture().dir / ("save-" + std::to_string(n));
  auto cache = app_run::AppCache::create_in(folder);
  for (auto& [id, entry] : realistic_entries(n)) cache->set(entry.app_info);
  for (auto _ : state) {
    auto saved = cache->save_cache();
    if (!saved) state.SkipWithError(saved.error().message.c_str());
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(cache->cache_path())) / (1 << 20);
}
BENCHMARK(cache_save)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();
// Last: it changes the allocator's settings for the rest of the process.
BENCHMARK(cache_load_pages_kept)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
