// Keyword-record decoding tests over pickles made by CPython 3.11's pickle.dumps (protocol 5
// unless a table says otherwise).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "src/kwargs.h"
#include "tests/cpp/pickle_samples.h"

namespace kwtest {
namespace {

// The two sides that the Side parser below can produce.
enum class Side { Long, Short };

// The unnamed Side* argument is never read; it only selects this overload by its type. The match
// is exact and case-sensitive, so "Long" throws. FailureMessages expects this kestrel::Error to
// reach failure as a KwargsError with the "decoding error: " prefix.
Side parse_kwarg_enum(std::string_view text, Side*) {
  if (text == "long") return Side::Long;
  if (text == "short") return Side::Short;
  throw kestrel::Error("unknown side `" + std::string(text) + "`");
}

// window is the only required field, so each missing-window case fails on it. min_periods is
// optional but is still type-checked when present, so -1 and True fail.
struct TsZscoreKwargs {
  std::uint64_t window = 0;
  std::optional<std::uint64_t> min_periods;
};
// The listed order is the positional order, which is why a tuple of one element fails as "struct
// TsZscoreKwargs with 2 elements".
KESTREL_KWARGS(TsZscoreKwargs, window, min_periods);

// A single bool field: the FailureMessages cases show that the integers 0 and 1 and the string
// "true" are rejected rather than converted.
struct One {
  bool flag = false;
};
KESTREL_KWARGS(One, flag);

using Params = std::tuple<std::uint64_t, double, double, std::optional<double>>;

// Every field kind, all required where the kind allows it.
struct AllKinds {
  // Required and unsigned: -1 and the boolean True both fail as "expected usize" in the window
  // cases.
  std::uint64_t n = 0;
  std::int32_t shift = 0;
  // Integers convert to double, so the 'scale': 3 of the first test decodes as 3.0.
  double scale = 0.0;
  bool flag = false;
  // A four-element tuple whose last element is optional. Fewer elements fail with "expected a
  // tuple of size 4", while extra elements are accepted in AcceptedShapes.
  Params params;
  // Filled from a list, tuple, set or frozenset. A string, bytes, map or integer fails as
  // "expected a sequence".
  std::vector<double> weights;
  // Optional even here, since None and absence both leave it empty.
  std::optional<Side> side;
  // Required, so the record missing only 'label' fails on it.
  std::string label;
  // Defaulted equality lets EXPECT_EQ compare whole decoded records.
  bool operator==(const AllKinds&) const = default;
};
KESTREL_KWARGS(AllKinds, n, shift, scale, flag, params, weights, side, label);

// The same kinds, optional, so each can be tried alone.
struct Wide {
  // n is the one required field, so each single-key case that omits it can still decode.
  std::uint64_t n = 0;
  // The limits of int32 are accepted, and one past either limit fails with "expected i32".
  std::optional<std::int32_t> shift;
  std::optional<double> scale;
  std::optional<bool> flag;
  // An explicit None leaves this empty, but None inside a required Params slot fails as a unit
  // value.
  std::optional<Params> params;
  std::optional<std::vector<double>> weights;
  std::optional<Side> side;
  std::optional<std::string> label;
  // Each element must be a real boolean; the integer 1 fails here too.
  std::optional<std::vector<bool>> flags;
  // Its position, the tenth, is filled by the 8 in the positional cases.
  std::optional<std::uint64_t> min;
  // Needed by EXPECT_EQ against the expected vector in AcceptedShapes.
  bool operator==(const Wide&) const = default;
};
KESTREL_KWARGS(Wide, n, shift, scale, flag, params, weights, side, label, flags, min);

// An optional field whose struct default is not empty: absence must still mean nullopt.
struct Defaults {
  std::uint64_t window = 0;
  std::optional<std::uint64_t> limit = 5;
};
KESTREL_KWARGS(Defaults, window, limit);

// Fields filled by values older protocols pickle as calls to builtins.
struct Called {
  // s and f take the set and frozenset of the sample, e the empty bytes and ba the bytearray;
  // bytes and a bytearray decode into a std::string here.
  std::vector<double> s;
  std::vector<double> f;
  std::string e;
  std::string ba;
  bool operator==(const Called&) const = default;
};
// The key "b" is not registered, so its value is only checked for its kind and then dropped.
KESTREL_KWARGS(Called, s, f, e, ba);

}  // namespace
}  // namespace kwtest

namespace kestrel::kwargs {
namespace {

using namespace kwtest;

// Turns each pair of hex digits into one byte. An odd last digit is dropped by the i + 1 < size
// test, and an empty string gives no bytes. A non-hex pair makes std::stoi throw, which failure
// does not catch.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <class Record>
Record decode_hex(std::string_view hex) {
  const auto bytes = unhex(hex);
  return decode_kwargs<Record>(bytes.data(), bytes.size());
}

// The message a decode fails with, or "" when it succeeds.
template <class Record>
std::string failure(std::string_view hex) {
  // Only KwargsError is caught. Any other exception escapes and fails the test, so a case can pass
  // only through the decoder's own error path.
  try {
    decode_hex<Record>(hex);
  } catch (const KwargsError& e) {
    return e.what();
  }
  return "";
}

// The same dictionary, pickled at protocols 0 to 5, must decode to one record. The 'ignored' key
// holds a nested dict that reuses w, so skipping an unknown key must still accept values shared
// with a field.
TEST(Kwargs, EveryFieldKindAtEveryProtocol) {
  // {'n': 7, 'shift': -3, 'scale': 3, 'flag': True, 'params': (20, 2.0, 0.5, None),
  //  'weights': w, 'side': 'short', 'label': 'tag',
  //  'ignored': {'deep': [1, (2, 3)], 5: None, 'w': w}} with w = [1, 2.5] shared.
  struct Case {
    int protocol;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {0,
       "286470300a566e0a70310a49370a735673686966740a70320a492d330a73567363616c650a70330a4933"
       "0a7356666c61670a70340a4930310a7356706172616d730a70350a284932300a46322e300a46302e350a"
       "4e7470360a7356776569676874730a70370a286c70380a49310a6146322e350a617356736964650a7039"
       "0a5673686f72740a7031300a73566c6162656c0a7031310a567461670a7031320a735669676e6f726564"
       "0a7031330a28647031340a56646565700a7031350a286c7031360a49310a612849320a49330a74703137"
       "0a617349350a4e7356770a7031380a67380a73732e"},
      {1,
       "7d71002858010000006e71014b075805000000736869667471024afdffffff58050000007363616c6571"
       "034b035804000000666c616771044930310a5806000000706172616d737105284b144740000000000000"
       "00473fe00000000000004e74710658070000007765696768747371075d7108284b014740040000000000"
       "00655804000000736964657109580500000073686f7274710a58050000006c6162656c710b5803000000"
       "746167710c580700000069676e6f726564710d7d710e28580400000064656570710f5d7110284b01284b"
       "024b03747111654b054e5801000000777112680875752e"},
      {2,
       "80027d71002858010000006e71014b075805000000736869667471024afdffffff58050000007363616c"
       "6571034b035804000000666c61677104885806000000706172616d737105284b14474000000000000000"
       "473fe00000000000004e74710658070000007765696768747371075d7108284b01474004000000000000"
       "655804000000736964657109580500000073686f7274710a58050000006c6162656c710b580300000074"
       "6167710c580700000069676e6f726564710d7d710e28580400000064656570710f5d7110284b014b024b"
       "03867111654b054e5801000000777112680875752e"},
      {3,
       "80037d71002858010000006e71014b075805000000736869667471024afdffffff58050000007363616c"
       "6571034b035804000000666c61677104885806000000706172616d737105284b14474000000000000000"
       "473fe00000000000004e74710658070000007765696768747371075d7108284b01474004000000000000"
       "655804000000736964657109580500000073686f7274710a58050000006c6162656c710b580300000074"
       "6167710c580700000069676e6f726564710d7d710e28580400000064656570710f5d7110284b014b024b"
       "03867111654b054e5801000000777112680875752e"},
      {4,
       "800495ab000000000000007d94288c016e944b078c057368696674944afdffffff8c057363616c65944b"
       "038c04666c616794888c06706172616d7394284b14474000000000000000473fe00000000000004e7494"
       "8c0777656967687473945d94284b01474004000000000000658c0473696465948c0573686f7274948c05"
       "6c6162656c948c03746167948c0769676e6f726564947d94288c0464656570945d94284b014b024b0386"
       "94654b054e8c017794680875752e"},
      {5,
       "800595ab000000000000007d94288c016e944b078c057368696674944afdffffff8c057363616c65944b"
       "038c04666c616794888c06706172616d7394284b14474000000000000000473fe00000000000004e7494"
       "8c0777656967687473945d94284b01474004000000000000658c0473696465948c0573686f7274948c05"
       "6c6162656c948c03746167948c0769676e6f726564947d94288c0464656570945d94284b014b024b0386"
       "94654b054e8c017794680875752e"},
  };
  // scale is the integer 3 widened to 3.0, and the None at the end of params becomes nullopt.
  const AllKinds expected{7,          -3,          3.0,  true, {20, 2.0, 0.5, std::nullopt},
                          {1.0, 2.5}, Side::Short, "tag"};
  for (const auto& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol));
    EXPECT_EQ(decode_hex<AllKinds>(c.hex), expected);
  }
}

// {"s": {1, 2}, "f": frozenset({3}), "b": b"ab\x00\xff", "e": b"", "ba": bytearray(b"xy")};
// the unknown key "b" holds bytes that are no text, so only its kind is checked.
TEST(Kwargs, BuiltinCallsDecodeAtEveryProtocol) {
  // The samples come from pickle_samples.h, one per protocol, each with its protocol number and
  // hex.
  const auto& cases = testing::kBuiltinCallSamples;
  // The set {1, 2} becomes {1.0, 2.0}, the frozenset becomes {3.0}, the empty bytes become the
  // empty string, and the bytearray becomes "xy".
  const Called expected{{1.0, 2.0}, {3.0}, "", "xy"};
  for (const auto& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol));
    EXPECT_EQ(decode_hex<Called>(c.hex), expected);
  }
}

// Objects of other classes still fail at every protocol, even where their arguments are
// builtin calls that now read as values (a date's state is _codecs.encode bytes before 3).
TEST(Kwargs, OtherObjectsStillFailAtEveryProtocol) {
  // Each case puts the object under the unknown key 'x', so the failure comes from the global
  // reference itself and not from a field's type.
  struct Case {
    const char* what;
    int protocol;
    const char* hex;
  };
  const std::vector<Case> cases = {
      // {'window': 1, 'x': datetime.date(2020, 1, 1)}
      {"date", 0,
       "286470300a5677696e646f770a70310a49310a7356780a70320a636461746574696d650a646174650a7033"
       "0a28635f636f646563730a656e636f64650a70340a285607e401010a70350a566c6174696e310a70360a74"
       "70370a5270380a7470390a527031300a732e"},
      {"date", 1,
       "7d710028580600000077696e646f7771014b015801000000787102636461746574696d650a646174650a71"
       "0328635f636f646563730a656e636f64650a710428580500000007c3a40101710558060000006c6174696e"
       "31710674710752710874710952710a752e"},
      {"date", 2,
       "80027d710028580600000077696e646f7771014b015801000000787102636461746574696d650a64617465"
       "0a7103635f636f646563730a656e636f64650a7104580500000007c3a40101710558060000006c6174696e"
       "31710686710752710885710952710a752e"},
      {"date", 3,
       "80037d710028580600000077696e646f7771014b015801000000787102636461746574696d650a64617465"
       "0a7103430407e401017104857105527106752e"},
      {"date", 4,
       "80049533000000000000007d94288c0677696e646f77944b018c0178948c086461746574696d65948c0464"
       "617465949394430407e401019485945294752e"},
      {"date", 5,
       "80059533000000000000007d94288c0677696e646f77944b018c0178948c086461746574696d65948c0464"
       "617465949394430407e401019485945294752e"},
      // {'window': 1, 'x': Point()}, Point a class in __main__ with one attribute
      {"instance", 0,
       "286470300a5677696e646f770a70310a49310a7356780a70320a63636f70795f7265670a5f7265636f6e73"
       "74727563746f720a70330a28635f5f6d61696e5f5f0a506f696e740a70340a635f5f6275696c74696e5f5f"
       "0a6f626a6563740a70350a4e7470360a5270370a286470380a67320a49310a7362732e"},
      {"instance", 1,
       "7d710028580600000077696e646f7771014b01580100000078710263636f70795f7265670a5f7265636f6e"
       "7374727563746f720a710328635f5f6d61696e5f5f0a506f696e740a7104635f5f6275696c74696e5f5f0a"
       "6f626a6563740a71054e7471065271077d710868024b017362752e"},
      {"instance", 2,
       "80027d710028580600000077696e646f7771014b015801000000787102635f5f6d61696e5f5f0a506f696e"
       "740a7103298171047d710568024b017362752e"},
      {"instance", 3,
       "80037d710028580600000077696e646f7771014b015801000000787102635f5f6d61696e5f5f0a506f696e"
       "740a7103298171047d710568024b017362752e"},
      {"instance", 4,
       "80049534000000000000007d94288c0677696e646f77944b018c0178948c085f5f6d61696e5f5f948c0550"
       "6f696e749493942981947d9468024b017362752e"},
      {"instance", 5,
       "80059534000000000000007d94288c0677696e646f77944b018c0178948c085f5f6d61696e5f5f948c0550"
       "6f696e749493942981947d9468024b017362752e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", protocol " + std::to_string(c.protocol));
    // All twelve cases expect the same message, whatever the protocol and object kind.
    EXPECT_EQ(failure<TsZscoreKwargs>(c.hex), "decoding error: unresolved global reference");
  }
}

// Each hex stream pairs with the entry of expected at the same index.
TEST(Kwargs, AcceptedShapes) {
  // The params of the third stream, (1, 1, 1, None), as a Params value.
  const Params ones{1, 1.0, 1.0, std::nullopt};
  // The second and third streams carry exactly these int32 limits for shift.
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<const char*> hex = {
      // {'n': 1}
      "8005950a000000000000007d948c016e944b01732e",
      // {b'n': 2, 'shift': -2147483648, 'scale': 9007199254740993, 'params': [20, 2, 0.5, 1.0,
      // 'extra'], 'weights': (1, 2), 'side': b'long', 'label': b'caf\xc3\xa9', 'flags': [True,
      // False]}
      "80059590000000000000007d942843016e944b028c057368696674944a000000808c057363616c65948a"
      "07010000000000208c06706172616d73945d94284b144b02473fe0000000000000473ff0000000000000"
      "8c05657874726194658c0777656967687473944b014b0286948c04736964659443046c6f6e67948c056c"
      "6162656c944305636166c3a9948c05666c616773945d9428888965752e",
      // {'n': 3, 'shift': 2147483647, 'weights': {0.5}, 'params': (1, 1, 1, None), 'side': None,
      // 'label': None, 'min': None, 'unknown': [1, {2: 3}]}
      "80059571000000000000007d94288c016e944b038c057368696674944affffff7f8c0777656967687473"
      "948f9428473fe0000000000000908c06706172616d7394284b014b014b014e74948c0473696465944e8c"
      "056c6162656c944e8c036d696e944e8c07756e6b6e6f776e945d94284b017d944b024b037365752e",
      // {'n': 4, 'weights': frozenset({1.5}), 'params': {8, 9, 10, 7}}
      "80059536000000000000007d94288c016e944b048c07776569676874739428473ff80000000000009194"
      "8c06706172616d73948f94284b084b094b0a4b0790752e",
      // (5, 6, 7.5, True, (1, 2, 3, 4), [], 'short', 'lbl', (), 8, 'extra')
      "8005953800000000000000284b054b0647401e00000000000088284b014b024b034b0474945d948c0573"
      "686f7274948c036c626c94294b088c0565787472619474942e",
      // [5, 6, 7.5, True, (1, 2, 3, 4), [], 'short', 'lbl', (), 8]
      "80059531000000000000005d94284b054b0647401e00000000000088284b014b024b034b0474945d948c"
      "0573686f7274948c036c626c94294b08652e",
  };
  // The second entry shows 9007199254740993, which is 2^53 + 1 and has no double, rounding to
  // 9007199254740992.0. It also shows the params list of five elements keeping its first four, and
  // the bytes 'long' parsing as Side::Long.
  const std::vector<Wide> expected = {
      // {'n': 1}
      {1, {}, {}, {}, {}, {}, {}, {}, {}, {}},
      // bytes keys and text, int -> f64 rounding, extra tuple elements, sequences of any kind
      {2,
       kMin,
       9007199254740992.0,
       {},
       Params{20, 2.0, 0.5, 1.0},
       std::vector<double>{1, 2},
       Side::Long,
       "caf\xc3\xa9",
       std::vector<bool>{true, false},
       {}},
      // explicit None for optionals, a set for a vector, unknown keys skipped
      {3, kMax, {}, {}, ones, std::vector<double>{0.5}, {}, {}, {}, {}},
      // a set fills a tuple in stream order ({7, 8, 9, 10} iterates 8, 9, 10, 7)
      {4, {}, {}, {}, Params{8, 9.0, 10.0, 7.0}, std::vector<double>{1.5}, {}, {}, {}, {}},
      // positional, from a tuple with one extra element and from a list
      {5, 6, 7.5, true, Params{1, 2.0, 3.0, 4.0}, std::vector<double>{}, Side::Short, "lbl",
       std::vector<bool>{}, 8},
      {5, 6, 7.5, true, Params{1, 2.0, 3.0, 4.0}, std::vector<double>{}, Side::Short, "lbl",
       std::vector<bool>{}, 8},
  };
  // The loop below indexes both vectors, so a mismatch in their sizes stops the test here.
  ASSERT_EQ(hex.size(), expected.size());
  for (std::size_t i = 0; i < hex.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // The positional tuple has eleven elements against Wide's ten fields; the extra 'extra' is
    // dropped, so both positional streams equal the same record.
    EXPECT_EQ(decode_hex<Wide>(hex[i]), expected[i]);
  }

  const Defaults d = decode_hex<Defaults>(
      "8005953d000000000000007d94288c0677696e646f77944b038c0b6d696e5f706572696f6473944b028c"
      "056578747261945d9428473ff80000000000008c0178944e88869465752e");
  EXPECT_EQ(d.window, 3u);
  EXPECT_EQ(d.limit, std::nullopt);
}

// Records are looked up by the name in each case; a misspelled name would make decoders.at throw
// std::out_of_range.
TEST(Kwargs, FailureMessages) {
  const std::map<std::string, std::function<std::string(std::string_view)>> decoders = {
      {"TsZscoreKwargs", failure<TsZscoreKwargs>},
      {"One", failure<One>},
      {"Wide", failure<Wide>},
      {"AllKinds", failure<AllKinds>},
  };
  struct Case {
    const char* record;
    const char* hex;
    const char* message;
  };
  // Order in the stream decides which error is reported: with window 'x' first the string is
  // reported, and with min_periods -1 first the integer is. A bytes key counts as the same field
  // as its text spelling, so it reports a duplicate. A 2^64 under an ignored key is reported
  // before a bad window, but not before a later global. Globals are found even a hundred shared
  // levels deep.
  const std::vector<Case> cases = {
      // {}
      {"TsZscoreKwargs", "80057d942e", "decoding error: missing field `window`"},
      // {'min_periods': 2}
      {"TsZscoreKwargs", "80059514000000000000007d948c0b6d696e5f706572696f6473944b02732e",
       "decoding error: missing field `window`"},
      // {'window': True}
      {"TsZscoreKwargs", "8005950e000000000000007d948c0677696e646f779488732e",
       "decoding error: invalid type: boolean `true`, expected usize"},
      // {'window': False}
      {"TsZscoreKwargs", "8005950e000000000000007d948c0677696e646f779489732e",
       "decoding error: invalid type: boolean `false`, expected usize"},
      // {'window': None}
      {"TsZscoreKwargs", "8005950e000000000000007d948c0677696e646f77944e732e",
       "decoding error: invalid type: unit value, expected usize"},
      // {'window': -1}
      {"TsZscoreKwargs", "80059512000000000000007d948c0677696e646f77944affffffff732e",
       "decoding error: invalid value: integer `-1`, expected usize"},
      // {'window': -9223372036854775808}
      {"TsZscoreKwargs", "80059517000000000000007d948c0677696e646f77948a080000000000000080732e",
       "decoding error: invalid value: integer `-9223372036854775808`, expecte"
       "d usize"},
      // {'window': 2.0}
      {"TsZscoreKwargs", "80059516000000000000007d948c0677696e646f7794474000000000000000732e",
       "decoding error: invalid type: floating point `2.0`, expected usize"},
      // {'window': b'5'}
      {"TsZscoreKwargs", "80059511000000000000007d948c0677696e646f779443013594732e",
       "decoding error: invalid type: byte array, expected usize"},
      // {'window': [5]}
      {"TsZscoreKwargs", "80059512000000000000007d948c0677696e646f77945d944b0561732e",
       "decoding error: invalid type: sequence, expected usize"},
      // {'window': {5}}
      {"TsZscoreKwargs", "80059513000000000000007d948c0677696e646f77948f94284b0590732e",
       "decoding error: invalid type: sequence, expected usize"},
      // {'window': {'a': 5}}
      {"TsZscoreKwargs", "80059516000000000000007d948c0677696e646f77947d948c0161944b0573732e",
       "decoding error: invalid type: map, expected usize"},
      // {'window': 1, 'min_periods': -1}
      {"TsZscoreKwargs",
       "80059523000000000000007d94288c0677696e646f77944b018c0b6d696e5f706572696f6473944affff"
       "ffff752e",
       "decoding error: invalid value: integer `-1`, expected usize"},
      // {'min_periods': True}
      {"TsZscoreKwargs", "80059513000000000000007d948c0b6d696e5f706572696f64739488732e",
       "decoding error: invalid type: boolean `true`, expected usize"},
      // {'window': 'x', 'min_periods': -1}
      {"TsZscoreKwargs",
       "80059525000000000000007d94288c0677696e646f77948c0178948c0b6d696e5f706572696f6473944a"
       "ffffffff752e",
       "decoding error: invalid type: string \"x\", expected usize"},
      // {'min_periods': -1, 'window': 'x'}
      {"TsZscoreKwargs",
       "80059525000000000000007d94288c0b6d696e5f706572696f6473944affffffff8c0677696e646f7794"
       "8c017894752e",
       "decoding error: invalid value: integer `-1`, expected usize"},
      // {'window': 1, b'window': 2}
      {"TsZscoreKwargs",
       "8005951b000000000000007d94288c0677696e646f77944b01430677696e646f77944b02752e",
       "decoding error: duplicate field `window`"},
      // {'window': 1, 'min_periods': None, b'min_periods': 3}
      {"TsZscoreKwargs",
       "8005952f000000000000007d94288c0677696e646f77944b018c0b6d696e5f706572696f6473944e430b"
       "6d696e5f706572696f6473944b03752e",
       "decoding error: duplicate field `min_periods`"},
      // {'window': 1, b'window': 'bad'}
      {"TsZscoreKwargs",
       "8005951f000000000000007d94288c0677696e646f77944b01430677696e646f77948c0362616494752e",
       "decoding error: duplicate field `window`"},
      // {1: 2}
      {"TsZscoreKwargs", "80059508000000000000007d944b014b02732e",
       "decoding error: invalid type: integer `1`, expected field identifier"},
      // {'window': 1, None: 1}
      {"TsZscoreKwargs", "80059513000000000000007d94288c0677696e646f77944b014e4b01752e",
       "decoding error: invalid type: unit value, expected field identifier"},
      // {(1, 2): 3}
      {"TsZscoreKwargs", "8005950c000000000000007d944b014b0286944b03732e",
       "decoding error: invalid type: sequence, expected field identifier"},
      // {2.5: 1}
      {"TsZscoreKwargs", "8005950f000000000000007d944740040000000000004b01732e",
       "decoding error: invalid type: floating point `2.5`, expected field ide"
       "ntifier"},
      // {True: 1}
      {"TsZscoreKwargs", "80059507000000000000007d94884b01732e",
       "decoding error: invalid type: boolean `true`, expected field identifie"
       "r"},
      // {'Window': 1}
      {"TsZscoreKwargs", "8005950f000000000000007d948c0657696e646f77944b01732e",
       "decoding error: missing field `window`"},
      // (5,)
      {"TsZscoreKwargs", "80059505000000000000004b0585942e",
       "decoding error: invalid length 1, expected struct TsZscoreKwargs with "
       "2 elements"},
      // []
      {"TsZscoreKwargs", "80055d942e",
       "decoding error: invalid length 0, expected struct TsZscoreKwargs with "
       "2 elements"},
      // ('x',)
      {"TsZscoreKwargs", "80059507000000000000008c01789485942e",
       "decoding error: invalid type: string \"x\", expected usize"},
      // 5
      {"TsZscoreKwargs", "80054b052e",
       "decoding error: invalid type: integer `5`, expected struct TsZscoreKwa"
       "rgs"},
      // None
      {"TsZscoreKwargs", "80054e2e",
       "decoding error: invalid type: unit value, expected struct TsZscoreKwar"
       "gs"},
      // 'window'
      {"TsZscoreKwargs", "8005950a000000000000008c0677696e646f77942e",
       "decoding error: invalid type: string \"window\", expected struct TsZscor"
       "eKwargs"},
      // b''
      {"TsZscoreKwargs", "80059504000000000000004300942e",
       "decoding error: invalid type: byte array, expected struct TsZscoreKwar"
       "gs"},
      // 1.0
      {"TsZscoreKwargs", "8005950a00000000000000473ff00000000000002e",
       "decoding error: invalid type: floating point `1.0`, expected struct Ts"
       "ZscoreKwargs"},
      // {'window': 1, 'junk': OrderedDict()}
      {"TsZscoreKwargs",
       "80059538000000000000007d94288c0677696e646f77944b018c046a756e6b948c0b636f6c6c65637469"
       "6f6e73948c0b4f72646572656444696374949394295294752e",
       "decoding error: unresolved global reference"},
      // {'window': 1, 'junk': [[{'x': datetime.date(2020, 1, 1)}]]}
      {"TsZscoreKwargs",
       "80059543000000000000007d94288c0677696e646f77944b018c046a756e6b945d945d947d948c017894"
       "8c086461746574696d65948c0464617465949394430407e401019485945294736161752e",
       "decoding error: unresolved global reference"},
      // {'junk': [18446744073709551616], 'window': 'x'}
      {"TsZscoreKwargs",
       "80059527000000000000007d94288c046a756e6b945d948a09000000000000000001618c0677696e646f"
       "77948c017894752e",
       "decoding error: invalid value: integer too large"},
      // {'window': 9223372036854775808}
      {"TsZscoreKwargs", "80059518000000000000007d948c0677696e646f77948a09000000000000008000732e",
       "decoding error: invalid value: integer too large"},
      // {'big': 18446744073709551616, 'glob': OrderedDict()}
      {"TsZscoreKwargs",
       "8005953e000000000000007d94288c03626967948a090000000000000000018c04676c6f62948c0b636f"
       "6c6c656374696f6e73948c0b4f72646572656444696374949394295294752e",
       "decoding error: unresolved global reference"},
      // {'window': 1, 'ok': x} with x = [x0, x0] 100 times over, x0 = [OrderedDict()]
      {"TsZscoreKwargs",
       "80059591020000000000007d94288c0677696e646f77944b018c026f6b945d94285d94285d94285d9428"
       "5d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d9428"
       "5d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d9428"
       "5d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d9428"
       "5d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d9428"
       "5d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d9428"
       "5d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d9428"
       "5d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d948c0b636f"
       "6c6c656374696f6e73948c0b4f7264657265644469637494939429529461686765686665686565686465"
       "686365686265686165686065685f65685e65685d65685c65685b65685a65685965685865685765685665"
       "685565685465685365685265685165685065684f65684e65684d65684c65684b65684a65684965684865"
       "684765684665684565684465684365684265684165684065683f65683e65683d65683c65683b65683a65"
       "683965683865683765683665683565683465683365683265683165683065682f65682e65682d65682c65"
       "682b65682a65682965682865682765682665682565682465682365682265682165682065681f65681e65"
       "681d65681c65681b65681a65681965681865681765681665681565681465681365681265681165681065"
       "680f65680e65680d65680c65680b65680a65680965680865680765680665680565680465752e",
       "decoding error: unresolved global reference"},
      // ()
      {"One", "8005292e", "decoding error: invalid length 0, expected struct One with 1 element"},
      // {'flag': 1}
      {"One", "8005950d000000000000007d948c04666c6167944b01732e",
       "decoding error: invalid type: integer `1`, expected a boolean"},
      // {'flag': 0}
      {"One", "8005950d000000000000007d948c04666c6167944b00732e",
       "decoding error: invalid type: integer `0`, expected a boolean"},
      // {'flag': 'true'}
      {"One", "80059512000000000000007d948c04666c6167948c047472756594732e",
       "decoding error: invalid type: string \"true\", expected a boolean"},
      // {'shift': 2147483648}
      {"Wide", "80059513000000000000007d948c057368696674948a050000008000732e",
       "decoding error: invalid value: integer `2147483648`, expected i32"},
      // {'shift': -2147483649}
      {"Wide", "80059513000000000000007d948c057368696674948a05ffffff7fff732e",
       "decoding error: invalid value: integer `-2147483649`, expected i32"},
      // {'shift': 1.0}
      {"Wide", "80059515000000000000007d948c05736869667494473ff0000000000000732e",
       "decoding error: invalid type: floating point `1.0`, expected i32"},
      // {'scale': 'x'}
      {"Wide", "80059510000000000000007d948c057363616c65948c017894732e",
       "decoding error: invalid type: string \"x\", expected f64"},
      // {'scale': True}
      {"Wide", "8005950d000000000000007d948c057363616c659488732e",
       "decoding error: invalid type: boolean `true`, expected f64"},
      // {'n': 1, 'scale': None}
      {"AllKinds", "80059514000000000000007d94288c016e944b018c057363616c65944e752e",
       "decoding error: invalid type: unit value, expected f64"},
      // {'params': (20, 2.0)}
      {"Wide", "8005951a000000000000007d948c06706172616d73944b144740000000000000008694732e",
       "decoding error: invalid length 2, expected a tuple of size 4"},
      // {'params': []}
      {"Wide", "8005950f000000000000007d948c06706172616d73945d94732e",
       "decoding error: invalid length 0, expected a tuple of size 4"},
      // {'params': ('x', 2.0)}
      {"Wide", "8005951c000000000000007d948c06706172616d73948c0178944740000000000000008694732e",
       "decoding error: invalid type: string \"x\", expected usize"},
      // {'params': (20, 2.0, 'y')}
      {"Wide", "8005951e000000000000007d948c06706172616d73944b144740000000000000008c0179948794732e",
       "decoding error: invalid type: string \"y\", expected f64"},
      // {'params': 5}
      {"Wide", "8005950f000000000000007d948c06706172616d73944b05732e",
       "decoding error: invalid type: integer `5`, expected a tuple of size 4"},
      // {'params': {'a': 1}}
      {"Wide", "80059516000000000000007d948c06706172616d73947d948c0161944b0173732e",
       "decoding error: invalid type: map, expected a tuple of size 4"},
      // {'params': None}
      {"AllKinds", "8005950e000000000000007d948c06706172616d73944e732e",
       "decoding error: invalid type: unit value, expected a tuple of size 4"},
      {"AllKinds",
       "80059556000000000000007d94288c016e944b018c057368696674944b028c057363616c6594473ff800"
       "00000000008c04666c616794898c06706172616d73944b014b024b0387948c0777656967687473945d94"
       "8c056c6162656c948c0094752e",
       "decoding error: invalid length 3, expected a tuple of size 4"},
      // {'n': 1, 'shift': 2, 'scale': 1.5, 'flag': False, 'params': (1, 2, 3, 4), 'weights': []}
      {"AllKinds",
       "8005954e000000000000007d94288c016e944b018c057368696674944b028c057363616c6594473ff800"
       "00000000008c04666c616794898c06706172616d7394284b014b024b034b0474948c0777656967687473"
       "945d94752e",
       "decoding error: missing field `label`"},
      {"AllKinds",
       "8005955b000000000000007d94288c0473696465948c046c6f6e67948c056c6162656c948c0178948c07"
       "77656967687473945d948c06706172616d7394284b014b024b034b0474948c04666c616794898c057363"
       "616c65944b018c057368696674944b00752e",
       "decoding error: missing field `n`"},
      // (1, 2, 1.5, False, (1, 2, 3, 4), [], None)
      {"AllKinds",
       "8005952000000000000000284b014b02473ff800000000000089284b014b024b034b0474945d944e7494"
       "2e",
       "decoding error: invalid length 7, expected struct AllKinds with 8 elem"
       "ents"},
      // {'weights': 5}
      {"Wide", "80059510000000000000007d948c0777656967687473944b05732e",
       "decoding error: invalid type: integer `5`, expected a sequence"},
      // {'weights': 'ab'}
      {"Wide", "80059513000000000000007d948c0777656967687473948c02616294732e",
       "decoding error: invalid type: string \"ab\", expected a sequence"},
      // {'weights': b'ab'}
      {"Wide", "80059513000000000000007d948c0777656967687473944302616294732e",
       "decoding error: invalid type: byte array, expected a sequence"},
      // {'weights': {}}
      {"Wide", "80059510000000000000007d948c0777656967687473947d94732e",
       "decoding error: invalid type: map, expected a sequence"},
      // {'weights': [1, 'a']}
      {"Wide", "80059518000000000000007d948c0777656967687473945d94284b018c01619465732e",
       "decoding error: invalid type: string \"a\", expected f64"},
      // {'weights': [1, None]}
      {"Wide", "80059515000000000000007d948c0777656967687473945d94284b014e65732e",
       "decoding error: invalid type: unit value, expected f64"},
      // {'side': 'sideways'}
      {"Wide", "80059516000000000000007d948c0473696465948c08736964657761797394732e",
       "decoding error: unknown side `sideways`"},
      // {'side': 'Long'}
      {"Wide", "80059512000000000000007d948c0473696465948c044c6f6e6794732e",
       "decoding error: unknown side `Long`"},
      // {'side': 5}
      {"Wide", "8005950d000000000000007d948c0473696465944b05732e",
       "decoding error: invalid type: integer `5`, expected a string"},
      // {'side': b'\xff'}
      {"Wide", "8005950f000000000000007d948c0473696465944301ff94732e",
       "decoding error: invalid value: byte array, expected a string"},
      // {'label': ['x']}
      {"Wide", "80059513000000000000007d948c056c6162656c945d948c01789461732e",
       "decoding error: invalid type: sequence, expected a string"},
      // {'flags': [True, 1]}
      {"Wide", "80059513000000000000007d948c05666c616773945d9428884b0165732e",
       "decoding error: invalid type: integer `1`, expected a boolean"},
      // x = []; x.append(x); {'window': 1, 'loop': x}
      {"TsZscoreKwargs",
       "8005951c000000000000007d94288c0677696e646f77944b018c046c6f6f70945d94680361752e",
       "decoding error: recursive structure found"},
      // {'window': 1, 'deep': [[[...300 levels...]]]}
      {"TsZscoreKwargs",
       "8005959d030000000000007d94288c0677696e646f77944b018c0464656570945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d94"
       "5d944b006161616161616161616161616161616161616161616161616161616161616161616161616161"
       "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
       "61616161616161616161752e",
       "decoding error: recursion limit exceeded"},
      // {'window': 1} and a stray '.'
      {"TsZscoreKwargs", "8005950f000000000000007d948c0677696e646f77944b01732e2e",
       "eval error at offset 26: trailing bytes found"},
      // no bytes at all
      {"TsZscoreKwargs", "", "eval error at offset 0: unexpected end of data"},
  };
  // The expected message doubles as the trace label, so a failing case can be found by its text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(decoders.at(c.record)(c.hex), c.message);
  }
}

// Floats print as plain decimals with a fractional digit; strings are quoted and escaped.
TEST(Kwargs, UnexpectedValueDescriptions) {
  struct Case {
    const char* hex;
    const char* message;
  };
  const std::vector<Case> cases = {
      // {'window': 3.0}
      {"80059516000000000000007d948c0677696e646f7794474008000000000000732e",
       "decoding error: invalid type: floating point `3.0`, expected usize"},
      // {'window': 0.5}
      {"80059516000000000000007d948c0677696e646f7794473fe0000000000000732e",
       "decoding error: invalid type: floating point `0.5`, expected usize"},
      // {'window': 1e+20}
      {"80059516000000000000007d948c0677696e646f7794474415af1d78b58c40732e",
       "decoding error: invalid type: floating point `100000000000000000000.0`"
       ", expected usize"},
      // {'window': 1e-07}
      {"80059516000000000000007d948c0677696e646f7794473e7ad7f29abcaf48732e",
       "decoding error: invalid type: floating point `0.0000001`, expected usi"
       "ze"},
      // {'window': nan}
      {"80059516000000000000007d948c0677696e646f7794477ff8000000000000732e",
       "decoding error: invalid type: floating point `NaN`, expected usize"},
      // {'window': inf}
      {"80059516000000000000007d948c0677696e646f7794477ff0000000000000732e",
       "decoding error: invalid type: floating point `inf`, expected usize"},
      // {'window': -inf}
      {"80059516000000000000007d948c0677696e646f779447fff0000000000000732e",
       "decoding error: invalid type: floating point `-inf`, expected usize"},
      // {'window': -0.0}
      {"80059516000000000000007d948c0677696e646f7794478000000000000000732e",
       "decoding error: invalid type: floating point `-0.0`, expected usize"},
      // {'window': 0.1}
      {"80059516000000000000007d948c0677696e646f7794473fb999999999999a732e",
       "decoding error: invalid type: floating point `0.1`, expected usize"},
      // {'window': 1.7976931348623157e+308}
      {"80059516000000000000007d948c0677696e646f7794477fefffffffffffff732e",
       "decoding error: invalid type: floating point `179769313486231570000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000"
       "00000.0`, expected usize"},
      // {'window': 5e-324}
      {"80059516000000000000007d948c0677696e646f7794470000000000000001732e",
       "decoding error: invalid type: floating point `0.0000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000005`, expected usize"},
      // {'window': 123456.789}
      {"80059516000000000000007d948c0677696e646f77944740fe240c9fbe76c9732e",
       "decoding error: invalid type: floating point `123456.789`, expected us"
       "ize"},
      // {'window': 1e+16}
      {"80059516000000000000007d948c0677696e646f7794474341c37937e08000732e",
       "decoding error: invalid type: floating point `10000000000000000.0`, ex"
       "pected usize"},
      // {'window': 1.5e-05}
      {"80059516000000000000007d948c0677696e646f7794473eef75104d551d69732e",
       "decoding error: invalid type: floating point `0.000015`, expected usiz"
       "e"},
      // {'window': -2.5}
      {"80059516000000000000007d948c0677696e646f779447c004000000000000732e",
       "decoding error: invalid type: floating point `-2.5`, expected usize"},
      // {'window': 1.152921504606847e+18}
      {"80059516000000000000007d948c0677696e646f77944743b0000000000000732e",
       "decoding error: invalid type: floating point `1152921504606847000.0`, "
       "expected usize"},
      // {'window': 'abc'}
      {"80059513000000000000007d948c0677696e646f77948c0361626394732e",
       "decoding error: invalid type: string \"abc\", expected usize"},
      // {'window': 'tab\there "q" back\\slash\r\n'}
      {"80059529000000000000007d948c0677696e646f77948c19746162096865726520227122206261636b5c"
       "736c6173680d0a94732e",
       "decoding error: invalid type: string \"tab\\there \\\"q\\\" back\\\\slash\\r\\n\""
       ", expected usize"},
      // {'window': '\x00\x01\x1f\x7f\x85\x9f\xa0'}
      {"8005951a000000000000007d948c0677696e646f77948c0a00011f7fc285c29fc2a094732e",
       "decoding error: invalid type: string \"\\0\\u{1}\\u{1f}\\u{7f}\\u{85}\\u{9f}\xc2\xa0"
       "\", expected usize"},
      // {'window': 'caf\xe9 \U0001f600'}
      {"8005951a000000000000007d948c0677696e646f77948c0a636166c3a920f09f988094732e",
       "decoding error: invalid type: string \"caf\xc3\xa9 \xf0\x9f\x98\x80\", expected usize"},
      // {'window': ''}
      {"80059510000000000000007d948c0677696e646f77948c0094732e",
       "decoding error: invalid type: string \"\", expected usize"},
  };
  for (const auto& c : cases) {
    // All cases decode into TsZscoreKwargs, so each message ends with "expected usize".
    EXPECT_EQ(failure<TsZscoreKwargs>(c.hex), c.message);
  }
}

// A string value echoed in a message is cut once its quoted form passes 200 characters, after
// whole characters, with its full length; up to the limit it is shown whole.
TEST(Kwargs, LongEchoedStringsAreCut) {
  // Builds n copies of piece, used both for the input text and for the expected echo.
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string text;
    std::string shown;  // between "string " and ", expected usize"
  };
  // The limit counts characters of the echoed form without its quotes. 200 'a's are shown whole,
  // while 201 are cut after 200. Forty escapes of five characters fill exactly 200. With "ab" in
  // front only 39 escapes fit, because a 40th would reach 202. The 300 two-byte characters keep
  // 200 characters, not 200 bytes.
  const std::vector<Case> cases = {
      {repeat("a", 200), "\"" + repeat("a", 200) + "\""},
      {repeat("a", 201), "\"" + repeat("a", 200) + "\"\xE2\x80\xA6 (201 characters)"},
      {repeat("\x01", 1000), "\"" + repeat("\\u{1}", 40) + "\"\xE2\x80\xA6 (1000 characters)"},
      {"ab" + repeat("\x01", 40), "\"ab" + repeat("\\u{1}", 39) + "\"\xE2\x80\xA6 (42 characters)"},
      {repeat("\xC3\xA9", 300), "\"" + repeat("\xC3\xA9", 200) + "\"\xE2\x80\xA6 (300 characters)"},
      {repeat("\x01", std::size_t{1} << 26),
       "\"" + repeat("\\u{1}", 40) + "\"\xE2\x80\xA6 (67108864 characters)"},
  };
  for (const auto& c : cases) {
    // Traced by byte length, so the two-byte and the 2^26-character cases are told apart.
    SCOPED_TRACE(c.text.size());
    // {'window': text} as protocol 5 writes it, with an 8-byte length
    std::vector<std::uint8_t> bytes = {0x80, 0x05, '}', 0x8c, 6, 'w', 'i', 'n', 'd', 'o', 'w', 0x8d};
    // The length is written low byte first over eight bytes; for 201 that is 201 followed by seven
    // zero bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(c.text.size() >> (8 * i)));
    bytes.insert(bytes.end(), c.text.begin(), c.text.end());
    bytes.insert(bytes.end(), {'s', '.'});
    // Decoding must fail, since window cannot take a string; ADD_FAILURE marks the case if it does
    // not.
    try {
      decode_kwargs<TsZscoreKwargs>(bytes.data(), bytes.size());
      ADD_FAILURE() << "decoded";
    } catch (const KwargsError& e) {
      // Only the part between "string " and ", expected usize" differs from case to case, so shown
      // alone carries the cut and the length.
      EXPECT_EQ(e.what(), "decoding error: invalid type: string " + c.shown + ", expected usize");
    }
  }
}

// A huge value under an ignored key reads within the limit and is ignored; one that needs more
// than the limit fails as a read error naming it, not as a fault.
TEST(Kwargs, HugeValuesDecodeOrFailClearly) {
  // {'window': 3, 'junk': [None] * 3000000}
  std::vector<std::uint8_t> bytes = {0x80, 0x05, '}', '(', 0x8c, 6, 'w', 'i', 'n', 'd', 'o', 'w', 'K', 3,
                                     0x8c, 4, 'j', 'u', 'n', 'k', ']'};
  // 3000 batches of 1000 items give the 3000000 of the comment, each batch closed before the next
  // starts.
  for (int batch = 0; batch < 3000; ++batch) {
    bytes.push_back('(');
    bytes.insert(bytes.end(), 1000, 'N');
    bytes.push_back('e');
  }
  bytes.insert(bytes.end(), {'u', '.'});
  // The huge ignored list must not stop window from decoding.
  EXPECT_EQ(decode_kwargs<TsZscoreKwargs>(bytes.data(), bytes.size()).window, 3u);

  // {'window': 3, 'junk': ([[]] * n)} spelled with a fresh list per byte
  std::vector<std::uint8_t> lists = {'}', '(', 'U', 6, 'w', 'i', 'n', 'd', 'o', 'w', 'K', 3, 'U', 4,
                                     'j', 'u', 'n', 'k', '('};
  // Four million list bytes, one list each going by the comment, must exceed the decoder's limit.
  lists.insert(lists.end(), 4000000, ']');
  lists.insert(lists.end(), {'t', 'u', '.'});
  try {
    decode_kwargs<TsZscoreKwargs>(lists.data(), lists.size());
    ADD_FAILURE() << "decoded";
  } catch (const KwargsError& e) {
    const std::string message = e.what();
    // rfind(..., 0) == 0 tests that the message starts with the read-error prefix. The limit
    // itself is not pinned, only its wording.
    EXPECT_EQ(message.rfind("eval error at offset ", 0), 0u) << message;
    EXPECT_NE(message.find(": the pickle needs more than "), std::string::npos) << message;
  }
}

// An ignored value is checked through the flags, never walked: 2^200 leaves cost nothing.
TEST(Kwargs, SharedIgnoredValueIsCheap) {
  // Steady time is measured around the decode, so the bound below is real time spent decoding.
  const auto start = std::chrono::steady_clock::now();
  const auto kw = decode_hex<TsZscoreKwargs>(
      "800595d0040000000000007d94288c0677696e646f77944b038c046a756e6b945d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
      "94285d948c036c6f6c946168cb6568ca6568c96568c86568c76568c66568c56568c46568c36568c26568"
      "c16568c06568bf6568be6568bd6568bc6568bb6568ba6568b96568b86568b76568b66568b56568b46568"
      "b36568b26568b16568b06568af6568ae6568ad6568ac6568ab6568aa6568a96568a86568a76568a66568"
      "a56568a46568a36568a26568a16568a065689f65689e65689d65689c65689b65689a6568996568986568"
      "9765689665689565689465689365689265689165689065688f65688e65688d65688c65688b65688a6568"
      "8965688865688765688665688565688465688365688265688165688065687f65687e65687d65687c6568"
      "7b65687a65687965687865687765687665687565687465687365687265687165687065686f65686e6568"
      "6d65686c65686b65686a6568696568686568676568666568656568646568636568626568616568606568"
      "5f65685e65685d65685c65685b65685a6568596568586568576568566568556568546568536568526568"
      "5165685065684f65684e65684d65684c65684b65684a6568496568486568476568466568456568446568"
      "4365684265684165684065683f65683e65683d65683c65683b65683a6568396568386568376568366568"
      "3565683465683365683265683165683065682f65682e65682d65682c65682b65682a6568296568286568"
      "2765682665682565682465682365682265682165682065681f65681e65681d65681c65681b65681a6568"
      "1965681865681765681665681565681465681365681265681165681065680f65680e65680d65680c6568"
      "0b65680a65680965680865680765680665680565680465752e");
  // The shared junk must be skipped without changing the field that was decoded.
  EXPECT_EQ(kw.window, 3u);
  // A walk over every leaf could not finish within this bound, so passing shows the shared value
  // was not expanded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Kwargs, EveryTruncationIsAReadError) {
  const auto bytes = unhex(
      "8005953d000000000000007d94288c0677696e646f77944b038c0b6d696e5f706572696f6473944b028c"
      "056578747261945d9428473ff80000000000008c0178944e88869465752e");
  // The full stream decodes, so any failure below comes only from cutting it short.
  ASSERT_EQ(decode_kwargs<TsZscoreKwargs>(bytes.data(), bytes.size()).min_periods, 2u);
  // Every proper prefix is tried, from no bytes up to one byte short. The empty prefix gives the
  // "unexpected end of data" message of FailureMessages.
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    try {
      decode_kwargs<TsZscoreKwargs>(bytes.data(), len);
      ADD_FAILURE() << "prefix of " << len << " bytes accepted";
    } catch (const KwargsError& e) {
      // Each prefix must fail as a read error with an offset, never as a type or field error from
      // a half-built value.
      EXPECT_EQ(std::string(e.what()).rfind("eval error at offset ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrel::kwargs
