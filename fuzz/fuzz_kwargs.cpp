// libFuzzer target: arbitrary bytes through the pickle reader and a keyword record with every
// field kind. Only the library's own errors may come out; anything else (another exception, a
// crash, a sanitizer report, a broken tree invariant) is a finding.
//
// Build from the repository root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/fuzz_kwargs.cpp
//     src/pickle.cpp src/kwargs.cpp -o fuzz_kwargs
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "src/kwargs.h"
#include "src/pickle.h"

namespace fuzzkw {

enum class Mode { Fast, Exact };

Mode parse_kwarg_enum(std::string_view text, Mode*) {
  if (text == "fast") return Mode::Fast;
  if (text == "exact") return Mode::Exact;
  throw kestrel::Error("unknown mode `" + std::string(text) + "`");
}

struct FuzzKwargs {
  std::uint64_t window = 0;
  std::optional<std::uint64_t> min_periods;
  std::optional<std::int32_t> shift;
  std::optional<double> scale;
  std::optional<bool> center;
  std::optional<std::tuple<std::uint64_t, double, double, std::optional<double>>> params;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<std::tuple<bool, Mode>>> pairs;
  std::optional<Mode> mode;
  std::optional<std::string> label;
};
KESTREL_KWARGS(FuzzKwargs, window, min_periods, shift, scale, center, params, weights, pairs, mode,
               label);

struct Summary {
  bool global;
  bool big;
  std::size_t depth;
};

// Recomputes the subtree flags and depth, once per shared node.
Summary check(const kestrel::pickle::Value& v, std::unordered_map<const void*, Summary>& seen) {
  using kestrel::pickle::Kind;
  if (const auto it = seen.find(&v); it != seen.end()) return it->second;
  Summary s{v.kind == Kind::Global, v.kind == Kind::BigInt, 0};
  const auto add = [&](const kestrel::pickle::ValuePtr& child) {
    if (!child) __builtin_trap();
    const Summary c = check(*child, seen);
    s.global |= c.global;
    s.big |= c.big;
    s.depth = std::max(s.depth, c.depth);
  };
  for (const auto& item : v.items) add(item);
  for (const auto& [key, value] : v.entries) {
    add(key);
    add(value);
  }
  if (v.is_sequence() || v.kind == Kind::Dict) ++s.depth;
  if (s.global != v.has_global || s.big != v.has_big_int) __builtin_trap();
  if (s.depth > kestrel::pickle::kMaxDepth) __builtin_trap();
  if (v.kind == Kind::Str && !kestrel::pickle::valid_utf8(v.text)) __builtin_trap();
  seen.emplace(&v, s);
  return s;
}

}  // namespace fuzzkw

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const kestrel::pickle::ValuePtr root = kestrel::pickle::read(data, size);
    std::unordered_map<const void*, fuzzkw::Summary> seen;
    fuzzkw::check(*root, seen);
  } catch (const kestrel::pickle::ReadError&) {
  } catch (const kestrel::pickle::StructureError&) {
  }
  try {
    const auto kw = kestrel::kwargs::decode_kwargs<fuzzkw::FuzzKwargs>(data, size);
    (void)kw;
  } catch (const kestrel::kwargs::KwargsError& e) {
    const std::string message = e.what();
    if (message.rfind("decoding error: ", 0) != 0 &&
        message.rfind("eval error at offset ", 0) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
