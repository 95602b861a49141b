// The reader of outside JSON on the shapes a peer can send: one object of 10,000 and
// 80,000 keys (an app cache, or a hostile 1 MiB POST), a 1 MiB batch of small JSON-RPC
// messages, and 120 levels of objects each holding the next and one key after it, with an
// array of 10,000 small objects at the bottom. Time should grow with the size of the text,
// whatever its shape.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/json/read.hpp"

namespace {

using namespace velkin;

std::string one_object(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":0";
  }
  return text + "}";
}

std::string small_messages(std::size_t bytes) {
  std::string text = "[";
  for (int id = 0; text.size() < bytes - 200; ++id) {
    if (id > 0) text += ',';
    text += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
            R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello","n":)" + std::to_string(id) +
            "}}}";
  }
  return text + "]";
}

std::string nested_objects(int levels, int items_at_bottom) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"next":)";
  text += "[";
  for (int i = 0; i < items_at_bottom; ++i) text += i == 0 ? R"({"a":1})" : R"(,{"a":1})";
  text += "]";
  for (int i = 0; i < levels; ++i) text += R"(,"after":0})";
  return text;
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = json::read_json(text);
    if (!value) {
      state.SkipWithError(value.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_KiB"] = static_cast<double>(text.size()) / 1024.0;
}

void one_object_of_keys(benchmark::State& state) { read(state, one_object(static_cast<int>(state.range(0)))); }
BENCHMARK(one_object_of_keys)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond)->UseRealTime();

void small_messages_of_1_MiB(benchmark::State& state) { read(state, small_messages(1u << 20)); }
BENCHMARK(small_messages_of_1_MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void objects_nested_120_deep(benchmark::State& state) { read(state, nested_objects(120, 10000)); }
BENCHMARK(objects_nested_120_deep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
