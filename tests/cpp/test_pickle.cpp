// Pickle reader tests. Byte strings come from CPython 3.11's pickle.dumps (protocols 0-5) or
// are written by hand for opcodes it never emits; expected trees use a compact notation:
// N T F ints, "big" for integers past int64, %.17g floats, s'..'/b'..' text with \xNN escapes,
// [list] (tuple) {set} f{frozenset} d{k:v} and G for an opaque Python object.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/pickle.h"
#include "tests/cpp/pickle_samples.h"

namespace kestrel::pickle {
namespace {

using namespace std::string_view_literals;

// Tests the pickle reader by feeding it byte streams and checking either the value tree it returns
// or the exact error it raises. The streams come from CPython output stored as hex, from opcode
// bytes built in the test, or from damaged copies of valid samples. unhex turns hex text into
// bytes and read_bytes passes them to read. render then flattens the returned Value tree into the
// compact notation, so most checks are a single string comparison. Other checks compare node
// pointers to prove that memoized subtrees are shared, check the has_global and has_big_int flags,
// and use steady_clock to bound how long the reader may run on streams that would cost quadratic
// or exponential work.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // The loop stops while at least two hex digits remain, so a trailing odd digit is dropped. Each
  // pair is parsed with base 16, and text that is not hex makes std::stoi throw
  // std::invalid_argument.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// An empty vector still yields a call with size 0, and the malformed-stream cases expect that call
// to fail with "unexpected end of data".
ValuePtr read_bytes(const std::vector<std::uint8_t>& bytes) {
  return read(bytes.data(), bytes.size());
}
ValuePtr read_hex(std::string_view hex) { return read_bytes(unhex(hex)); }

// Produces the inside of the s'..' and b'..' forms. Printable ASCII passes through unchanged,
// while the quote, the backslash and every other byte become a lowercase \xNN escape. For example,
// a backslash becomes \x5c, a newline becomes \x0a and the UTF-8 byte 0xc3 becomes \xc3, so the
// expected trees never contain raw control bytes.
std::string escape(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // The byte is widened as unsigned so values above 127 stay in 0..255. %02x then writes exactly
    // two digits, and "\xNN" plus the terminator fits in the 8-byte buffer.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c < 127 && c != '\'' && c != '\\') {
      out += ch;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Recursively turns a Value into the notation described at the top of the file. Commas separate
// items with no spaces, and dict entries keep the order the reader stored them in, so the
// comparisons also check item order.
std::string render(const Value& v) {
  // Shared by the list, tuple, set and frozenset forms, which differ only in their brackets. Each
  // item is rendered through the outer function, so nesting is handled by recursion.
  const auto join = [](const std::vector<ValuePtr>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      out += render(*items[i]);
    }
    return out;
  };
  switch (v.kind) {
    case Kind::None: return "N";
    case Kind::Bool: return v.boolean ? "T" : "F";
    // std::to_string prints the whole int64 range, so the edge values such as -9223372036854775808
    // appear exactly in the expected trees.
    case Kind::Int: return std::to_string(v.integer);
    // Only the kind is compared for integers past int64, not their digits.
    case Kind::BigInt: return "big";
    case Kind::Float: {
      char buf[40];
      // With 17 significant digits a double prints with its exact value. For example, 1.5 prints
      // as "1.5", negative zero as "-0", and the infinities and NaN as "inf", "-inf" and "nan".
      // The 40-byte buffer holds the longest such form.
      std::snprintf(buf, sizeof buf, "%.17g", v.real);
      return buf;
    }
    // Text is rendered as its stored bytes, so a non-ASCII character shows as its UTF-8 sequence,
    // as in caf\xc3\xa9.
    case Kind::Str: return "s'" + escape(v.text) + "'";
    case Kind::Bytes: return "b'" + escape(v.text) + "'";
    case Kind::List: return "[" + join(v.items) + "]";
    case Kind::Tuple: return "(" + join(v.items) + ")";
    case Kind::Set: return "{" + join(v.items) + "}";
    case Kind::FrozenSet: return "f{" + join(v.items) + "}";
    case Kind::Dict: {
      std::string out = "d{";
      for (std::size_t i = 0; i < v.entries.size(); ++i) {
        if (i > 0) out += ',';
        out += render(*v.entries[i].first);
        out += ':';
        out += render(*v.entries[i].second);
      }
      return out + "}";
    }
    // An opaque object renders as a bare G. Its module and name are not part of the comparison.
    case Kind::Global: return "G";
  }
  // Reached only when the kind matches none of the cases above.
  return "?";
}

// Every kind of plain value reads as the same tree however each protocol spells it; sets
// before protocol 4, bytes before 3 and bytearray before 5 are spelled as calls to builtins.
TEST(PickleRead, EveryValueKindAtEveryProtocol) {
  // A single expected string serves every protocol. The escapes are doubled because this is C++
  // source, so \\x5c in the literal is the rendered \x5c for a backslash.
  const std::string tree =
      "d{s'none':N,s't':T,s'f':F,s'ints':[0,1,-1,255,256,65535,65536,2147483647,-2147483648,"
      "2147483648,-2147483649,9223372036854775807,-9223372036854775808,big,big,big,big],"
      "s'floats':[1.5,-0,1.0000000000000001e+300,4.9406564584124654e-324,inf,-inf,nan],"
      "s'strs':[s'',s'ascii',s'caf\\xc3\\xa9 \\xe2\\x9c\\x93 \\xf0\\x9f\\x98\\x80',"
      "s'back\\x5cslash \\x0a\\x0d\\x00\\x1a \\x5cu0041 end\\x5c'],"
      "s'bytes':[b'',b'\\x00\\xff\\x0a',b'ab'],"
      "s'seqs':[[],[1,[2,(3)]],(),(1),(1,2),(1,2,3),(1,2,3,4)],s'sets':[{},{7},f{},f{8}],"
      "s'odd keys':d{b'k':N,1:2,(1,2):s't',N:0.5,2.5:s'f'},s'nested':d{s'a':d{s'b':d{s'c':[]}}}}";
  // The samples come from pickle_samples.h, one hex stream per protocol, each encoding the same
  // Python dict.
  const auto& cases = testing::kEveryKindSamples;
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the protocol number to any failure message inside this iteration.
    SCOPED_TRACE("protocol " + std::to_string(c.protocol));
    EXPECT_EQ(render(*read_hex(c.hex)), tree);
  }
}

// {"s": {1, 2}, "f": frozenset({3}), "b": b"ab\x00\xff", "e": b"", "ba": bytearray(b"xy")}
TEST(PickleRead, BuiltinCallsReadAsTheirValues) {
  const auto& cases = testing::kBuiltinCallSamples;
  for (const auto& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol));
    // Each sample writes set, frozenset, bytes and bytearray as calls to builtins. The reader must
    // turn each call into the plain value.
    const ValuePtr root = read_hex(c.hex);
    EXPECT_EQ(render(*root), "d{s's':{1,2},s'f':f{3},s'b':b'ab\\x00\\xff',s'e':b'',s'ba':b'xy'}");
    // A call the reader turned into a value leaves no global flag on the root, even though the
    // stream named a global to make the call.
    EXPECT_FALSE(root->has_global);
  }
}

// Only the builtins themselves, called the way a pickler calls them, become values; any other
// callable, encoding or argument shape stays an opaque object.
TEST(PickleRead, BuiltinCallShapes) {
  struct Case {
    const char* hex;
    const char* tree;
  };
  // Each case pairs a stream with its expected tree. Streams that differ from a pickler's call
  // shape only in the module, function, argument type, encoding or arity must render as G.
  const std::vector<Case> cases = {
      // b'\x8c\x0b__builtin__\x8c\x03set\x93](K\x01e\x85R.'
      {"8c0b5f5f6275696c74696e5f5f8c03736574935d284b016585522e", "{1}"},
      // b'cbuiltins\nfrozenset\n(K\x01K\x02t\x85R.'
      {"636275696c74696e730a66726f7a656e7365740a284b014b027485522e", "f{1,2}"},
      // b'cbuiltins\nset\n)R.'
      {"636275696c74696e730a7365740a29522e", "{}"},
      // b'c_codecs\nencode\n(V\\u00e9\nVlatin-1\ntR.'
      {"635f636f646563730a656e636f64650a28565c75303065390a566c6174696e2d310a74522e", "b'\\xe9'"},
      // b'cbuiltins\nbytearray\n(Vab\nVlatin1\ntR.'
      {"636275696c74696e730a6279746561727261790a285661620a566c6174696e310a74522e", "b'ab'"},
      // b'cbuiltins\nbytearray\n)R.'
      {"636275696c74696e730a6279746561727261790a29522e", "b''"},
      // L = [1]; (L + [2] appended after the call, set(L)): the set keeps what L held then.
      // b']q\x00K\x01a0cbuiltins\nset\nh\x00\x85Rq\x010h\x00K\x02ah\x01\x86.'
      {"5d71004b016130636275696c74696e730a7365740a6800855271013068004b02616801862e",
       "([1,2],{1})"},
      // b'c_codecs\nencode\n(Vab\nVutf-8\ntR.'
      {"635f636f646563730a656e636f64650a285661620a567574662d380a74522e", "G"},
      // b'c_codecs\nencode\n(V\\u0100\nVlatin1\ntR.' (not Latin-1)
      {"635f636f646563730a656e636f64650a28565c75303130300a566c6174696e310a74522e", "G"},
      // b'c_codecs\nencode\nVab\n\x85R.'
      {"635f636f646563730a656e636f64650a5661620a85522e", "G"},
      // b'c_codecs\nencode\n(C\x02abVlatin1\ntR.'
      {"635f636f646563730a656e636f64650a2843026162566c6174696e310a74522e", "G"},
      // b'ccodecs\nencode\n(Vab\nVlatin1\ntR.'
      {"63636f646563730a656e636f64650a285661620a566c6174696e310a74522e", "G"},
      // b'cbuiltins\nset\nK\x05\x85R.'
      {"636275696c74696e730a7365740a4b0585522e", "G"},
      // b'cbuiltins\nset\n](e](e\x86R.'
      {"636275696c74696e730a7365740a5d28655d286586522e", "G"},
      // b'cbuiltins\nset\n]R.' (arguments not a tuple)
      {"636275696c74696e730a7365740a5d522e", "G"},
      // b'cbuiltins\nlist\n](K\x01e\x85R.'
      {"636275696c74696e730a6c6973740a5d284b016585522e", "G"},
      // b'cbuiltins\nSet\n]\x85R.'
      {"636275696c74696e730a5365740a5d85522e", "G"},
  };
  // The hex is the trace label, so a failing case can be found directly in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(render(*read_hex(c.hex)), c.tree);
  }
}

// What the calls copy is bounded by the stream: one argument named over and over through the
// memo is refused quickly, while a long value at the tightest ratio a pickler writes (protocol 0
// text, one byte per Latin-1 character) still reads. Sets built by calls obey the tree rules.
TEST(PickleRead, BuiltinCallsStayBounded) {
  // Appends the characters of a string literal as raw bytes. The ""sv literals keep embedded \x00
  // bytes that a plain C string would end at.
  const auto append = [](std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
  };
  // The timer covers only the two streams that must be refused. It stops at the check further
  // down, before the long bytearray is read.
  const auto start = std::chrono::steady_clock::now();

  // set(L) 3000 times over one memoized list of 1000 items (DUP fills it a byte per item).
  std::vector<std::uint8_t> sets;
  // EMPTY_LIST, memoized as entry 0, then MARK and BININT1 1. The 999 DUP bytes ('2') that follow
  // each copy the top item, so APPENDS adds 1000 ones to the list.
  append(sets, "]q\x00(K\x01"sv);
  sets.insert(sets.end(), 999, '2');
  // POP leaves the list only in memo 0. The GLOBAL for builtins.set goes to memo 1 and the
  // one-item argument tuple (L,) goes to memo 2, both then popped, and a MARK opens the list of
  // call results.
  append(sets, "e0cbuiltins\nset\nq\x01" "0h\x00\x85q\x02" "0("sv);
  // Each 7-byte turn is BINGET 1, BINGET 2 and REDUCE, so every set(L) call asks to copy all 1000
  // items. Across 3000 turns that is 3 million item copies from a stream of about 22000 bytes.
  for (int i = 0; i < 3000; ++i) append(sets, "h\x01h\x02R"sv);
  // LIST gathers every call result since the MARK, and STOP ends the stream. The copy bound must
  // trip before this point is reached.
  append(sets, "l."sv);

  // encode(text, 'latin1') 3000 times over one 10000-character text that fails at its end.
  std::vector<std::uint8_t> encodes;
  // The GLOBAL for _codecs.encode goes to memo 1. BINUNICODE's four-byte little-endian length
  // 0x2712 is 10002: the 10000 'a' bytes plus the two bytes added on the next line.
  append(encodes, "c_codecs\nencode\nq\x01" "0X\x12\x27\x00\x00"sv);
  encodes.insert(encodes.end(), 10000, 'a');
  // "\xc4\x80" is the UTF-8 form of U+0100, which is outside Latin-1, so each encode fails only at
  // the last character. The text goes to memo 0, 'latin1' to memo 2 and the tuple (text, 'latin1')
  // to memo 3.
  append(encodes, "\xc4\x80q\x00" "0Vlatin1\nq\x02" "0h\x00h\x02\x86q\x03" "0("sv);
  // Each REDUCE scans the whole 10000-character text. The expected result is the copy error rather
  // than a list of G, so a call that fails still counts the data it copies.
  for (int i = 0; i < 3000; ++i) append(encodes, "h\x01h\x03R"sv);
  append(encodes, "l."sv);

  // Both streams must fail with the same cause; description() is the message without the "eval
  // error at offset" prefix that what() carries.
  for (const auto* bytes : {&sets, &encodes}) {
    try {
      read_bytes(*bytes);
      ADD_FAILURE() << "repeated copies accepted";
    } catch (const ReadError& e) {
      EXPECT_EQ(e.description(), "calls copy more data than the stream holds");
    }
  }
  // Both refusals together must finish within a second, which shows the bound stops reading early
  // rather than after doing the copies.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // pickle.dumps(bytearray(b"\xff" * 5000), 0)
  std::vector<std::uint8_t> long_bytes;
  // Protocol 0 spells the bytearray as bytearray(_codecs.encode(text, 'latin1')), with a PUT after
  // every object.
  append(long_bytes, "c__builtin__\nbytearray\np0\n(c_codecs\nencode\np1\n(V"sv);
  // These 5000 raw 0xff bytes sit inside the UNICODE line, so each stream byte becomes one
  // character and then one output byte. This is the one-to-one ratio the copy bound must still
  // allow.
  long_bytes.insert(long_bytes.end(), 5000, 0xff);
  // After the text come PUT p2, 'latin1' and PUT p3, then TUPLE and REDUCE for the encode call.
  // The second TUPLE and REDUCE then pass the encoded bytes to bytearray.
  append(long_bytes, "\np2\nVlatin1\np3\ntp4\nRp5\ntp6\nRp7\n."sv);
  const ValuePtr value = read_bytes(long_bytes);
  EXPECT_EQ(value->kind, Kind::Bytes);
  // The result is a plain Bytes value holding all 5000 0xff bytes, with no opaque call left in the
  // tree.
  EXPECT_EQ(value->text, std::string(5000, '\xff'));

  // frozenset((inner,)) nested `levels` deep around None.
  const auto nested = [&](int levels) {
    std::vector<std::uint8_t> out;
    append(out, "cbuiltins\nfrozenset\nq\x00" "0Nq\x01" "0"sv);
    for (int i = 0; i < levels; ++i) append(out, "h\x00h\x01\x85\x85Rq\x01" "0"sv);
    append(out, "h\x01."sv);
    return out;
  };
  // Exactly kMaxDepth call-built frozensets around None still read. One more level is refused
  // further down, so call-built sets are held to the same depth limit as other containers.
  EXPECT_EQ(read_bytes(nested(static_cast<int>(kMaxDepth)))->kind, Kind::FrozenSet);
  // (d, [[...[d]...]]) with d a chain of `deep` lists, the second time fetched from the memo:
  // a reused subtree still counts its own depth below the path that reaches it.
  const auto shared = [&](int deep, int around) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(deep), ']');
    out.insert(out.end(), static_cast<std::size_t>(deep - 1), 'a');
    append(out, "q\x00"sv);
    out.insert(out.end(), static_cast<std::size_t>(around), ']');
    append(out, "h\x00"sv);
    out.insert(out.end(), static_cast<std::size_t>(around), 'a');
    append(out, "\x86."sv);
    return out;
  };
  // With around = 55 the fetched chain sits 1 + 55 + 200 = 256 levels below the root, and the
  // stream reads. 256 is also the mark limit implied by the end of NestingDepthIsBounded.
  EXPECT_EQ(read_bytes(shared(200, 55))->kind, Kind::Tuple);  // 1 + 55 + 200 levels
  try {
    // One more wrapping list puts the shared chain at 257 levels. The reader must measure depth
    // along this second path, not only where the chain was first built.
    read_bytes(shared(200, 56));
    ADD_FAILURE() << "a shared subtree nested past the limit was accepted";
  } catch (const StructureError& e) {
    EXPECT_STREQ(e.what(), "recursion limit exceeded");
  }
  // L = [L]; set(L)
  const std::vector<std::uint8_t> cycle =
      unhex("5d71006800613063" "6275696c74696e730a7365740a680085522e");
  // Each pair is a stream and the exact StructureError text it must produce: one level past the
  // depth limit, and a cycle reached through a builtin call.
  for (const auto& [bytes, message] :
       {std::pair{nested(static_cast<int>(kMaxDepth) + 1), "recursion limit exceeded"},
        std::pair{cycle, "recursive structure found"}}) {
    try {
      read_bytes(bytes);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const StructureError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// Lists that grow in turns, each turn also building a tuple, keep their items in several runs
// of the item store; every item comes back in order, and a global added in a late turn still
// marks the list and the root.
TEST(PickleRead, ListsGrownInTurnsKeepTheirOrder) {
  constexpr int kTurns = 3000;
  // Two EMPTY_LISTs are memoized as entries 0 and 1 and both are popped, so every later turn has
  // to fetch them through BINGET.
  std::vector<std::uint8_t> bytes = {']', 'q', 0, ']', 'q', 1, '0', '0'};  // L, M memoised
  std::string list_l = "[", list_m = "[";
  for (int i = 0; i < kTurns; ++i) {
    // BININT2 takes a little-endian two-byte value, and 3000 turns fit below 65536.
    const auto lo = static_cast<std::uint8_t>(i & 0xFF);
    const auto hi = static_cast<std::uint8_t>(i >> 8);
    // L.append(i); M.append((i,)) as [h 0, M i, a, POP] [h 1, M i, TUPLE1, a, POP]
    bytes.insert(bytes.end(), {'h', 0, 'M', lo, hi, 'a', '0', 'h', 1, 'M', lo, hi, 0x85, 'a', '0'});
    const std::string number = std::to_string(i);
    // The expected renders grow alongside the stream, and the closing brackets are added after the
    // loop.
    list_l.append(i > 0 ? "," : "").append(number);
    list_m.append(i > 0 ? ",(" : "(").append(number).append(")");
  }
  // L.append(builtins.list); (L, M)
  const std::string_view tail = "h\x00" "cbuiltins\nlist\na" "h\x01\x86."sv;
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  const ValuePtr root = read_bytes(bytes);
  // list_l still lacks its closing bracket because the appended global renders as the final ",G]".
  EXPECT_EQ(render(*root), "(" + list_l + ",G]," + list_m + "])");
  // A global appended after 3000 turns must still set the flag on L and on the root tuple. M,
  // which never held a global, stays unflagged.
  EXPECT_TRUE(root->has_global && root->items[0]->has_global);
  EXPECT_FALSE(root->items[1]->has_global);
}

// What a stream makes the reader hold is bounded by a few bytes per byte of the stream: one
// object per byte is refused with a clear read error once past that, while a long list of
// one-byte items, as Python writes it, reads.
TEST(PickleRead, HeldMemoryIsBoundedByTheStream) {
  constexpr std::size_t kItems = 3000000;
  // PROTO 5, then EMPTY_LIST and MEMOIZE, the way Python starts a protocol 5 list.
  std::vector<std::uint8_t> nones = {0x80, 0x05, ']', 0x94};
  // Python writes a long list in MARK ... APPENDS batches of 1000. The stream has about one byte
  // per item, and 3 million such items must stay within the memory budget.
  for (std::size_t i = 0; i < kItems; i += 1000) {
    nones.push_back('(');
    nones.insert(nones.end(), 1000, 'N');
    nones.push_back('e');
  }
  nones.push_back('.');
  const ValuePtr list = read_bytes(nones);
  ASSERT_EQ(list->kind, Kind::List);
  EXPECT_EQ(list->items.size(), kItems);

  // 4 million empty lists on the stack: 16 bytes each, held all at once.
  std::vector<std::uint8_t> lists(4000000, ']');
  lists.push_back('.');
  try {
    read_bytes(lists);
    ADD_FAILURE() << "an object per byte past the limit was read";
  } catch (const ReadError& e) {
    // rfind with position 0 checks only the message prefix. The byte figure must equal the stream
    // size times kBudgetPerByte plus kBudgetFloor.
    EXPECT_EQ(e.description().rfind("the pickle needs more than " +
                                        std::to_string(lists.size() * kBudgetPerByte + kBudgetFloor) +
                                        " bytes of memory to read",
                                    0),
              0u)
        << e.description();
    // The refusal comes while reading the lists, before the final STOP byte is reached.
    EXPECT_LT(e.offset(), lists.size());
  }
}

// Opcodes and literal forms only older picklers or hand-made streams use.
TEST(PickleRead, HandWrittenStreams) {
  struct Case {
    const char* hex;
    const char* tree;
  };
  // The byte strings in the comments give each stream; the trees cover escapes in STRING, old
  // integer and float text forms, frames, memo opcodes and objects built from globals. Anything
  // built from a global that is not a recognized builtin call stays G, even when it sits inside a
  // container.
  const std::vector<Case> cases = {
      // b'S\'a\\x41\\n\\101\\\'"\\q\'\n.'
      {"5327615c7834315c6e5c3130315c27225c71270a2e", "b'aA\\x0aA\\x27\"\\x5cq'"},
      // b"S'\\t\\x00\\777\\8'\n."
      {"53275c745c7830305c3737375c38270a2e", "b'\\x09\\x00\\xff\\x5c8'"},
      // b'U\x03abc.'
      {"55036162632e", "b'abc'"},
      // b'T\x02\x00\x00\x00ab.'
      {"540200000061622e", "b'ab'"},
      // b'(I1\nI2\nl.'
      {"2849310a49320a6c2e", "[1,2]"},
      // b'(K\x01K\x02t.'
      {"284b014b02742e", "(1,2)"},
      // b'(K\x01K\x02d.'
      {"284b014b02642e", "d{1:2}"},
      // b'(K\x01\x91.'
      {"284b01912e", "f{1}"},
      // b'\x8f(K\x01K\x02\x90.'
      {"8f284b014b02902e", "{1,2}"},
      // b'K\x052\x86.'
      {"4b0532862e", "(5,5)"},
      // b'(K\x01K\x020t.'
      {"284b014b0230742e", "(1)"},
      // b'K\x07(0.'
      {"4b0728302e", "7"},
      // b'(K\x01(K\x021t.'
      {"284b01284b0231742e", "(1)"},
      // b'K\x05p3\n0g3\n.'
      {"4b0570330a3067330a2e", "5"},
      // b'K\x05r\x00\x01\x00\x000j\x00\x01\x00\x00.'
      {"4b057200010000306a000100002e", "5"},
      // b']\x94K\x01a0h\x00.'
      {"5d944b01613068002e", "[1]"},
      // b'\x8a\t\xff\xff\xff\xff\xff\xff\xff\xff\xff.'
      {"8a09ffffffffffffffffff2e", "-1"},
      // b'\x8a\t\x00\x00\x00\x00\x00\x00\x00\x00\x01.'
      {"8a090000000000000000012e", "big"},
      // b'\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x80.'
      {"8a0800000000000000802e", "-9223372036854775808"},
      // b'\x8a\t\x00\x00\x00\x00\x00\x00\x00\x80\x00.'
      {"8a090000000000000080002e", "big"},
      // b'\x8a\t\xff\xff\xff\xff\xff\xff\xff\x7f\xff.'
      {"8a09ffffffffffffff7fff2e", "big"},
      // b'\x8a\x00.'
      {"8a002e", "0"},
      // b'\x8b\x00\x00\x00\x00.'
      {"8b000000002e", "0"},
      // b'\x8b\x02\x00\x00\x00\x00\x80.'
      {"8b0200000000802e", "-32768"},
      // b'L-12L\n.'
      {"4c2d31324c0a2e", "-12"},
      // b'L12\n.'
      {"4c31320a2e", "12"},
      // b'I-5\n.'
      {"492d350a2e", "-5"},
      // b'I9223372036854775808\n.'
      {"49393232333337323033363835343737353830380a2e", "big"},
      // b'I-9223372036854775808\n.'
      {"492d393232333337323033363835343737353830380a2e", "-9223372036854775808"},
      // b'F1e-400\n.'
      {"4631652d3430300a2e", "0"},
      // b'F-1e-400\n.'
      {"462d31652d3430300a2e", "-0"},
      // b'Finfinity\n.'
      {"46696e66696e6974790a2e", "inf"},
      // b'Fnan\n.'
      {"466e616e0a2e", "nan"},
      // b'V\\u00e9\\\\u0041\\\\\\U0001F600\n.'
      {"565c75303065395c5c75303034315c5c5c5530303031463630300a2e",
       "s'\\xc3\\xa9\\x5c\\x5cu0041\\x5c\\x5c\\xf0\\x9f\\x98\\x80'"},
      // b'J\xfe\xff\xff\xff.'
      {"4afeffffff2e", "-2"},
      // b'M\xff\xff.'
      {"4dffff2e", "65535"},
      // b'G?\xf8\x00\x00\x00\x00\x00\x00.'
      {"473ff80000000000002e", "1.5"},
      // b'N\x85\x85\x85.'
      {"4e8585852e", "(((N)))"},
      // b']K\x01K\x02K\x03\x87a.'
      {"5d4b014b024b0387612e", "[(1,2,3)]"},
      // b'\x80\x05\x95\x03\x00\x00\x00\x00\x00\x00\x00K\x01.'
      {"80059503000000000000004b012e", "1"},
      // b'cbuiltins\nlist\n.'
      {"636275696c74696e730a6c6973740a2e", "G"},
      // b'cbuiltins\nlist\n)R.'
      {"636275696c74696e730a6c6973740a29522e", "G"},
      // b'(ibuiltins\nlist\n.'
      {"28696275696c74696e730a6c6973740a2e", "G"},
      // b'(cbuiltins\nlist\no.'
      {"28636275696c74696e730a6c6973740a6f2e", "G"},
      // b'cbuiltins\nlist\n)\x81.'
      {"636275696c74696e730a6c6973740a29812e", "G"},
      // b'cbuiltins\nlist\n)}\x92.'
      {"636275696c74696e730a6c6973740a297d922e", "G"},
      // b']}b.'
      {"5d7d622e", "G"},
      // b'\x8c\x08builtins\x8c\x04list\x93.'
      {"8c086275696c74696e738c046c697374932e", "G"},
      // b']cbuiltins\nlist\na.'
      {"5d636275696c74696e730a6c6973740a612e", "[G]"},
      // b'cbuiltins\nlist\n)RK\x01a.'
      {"636275696c74696e730a6c6973740a29524b01612e", "G"},
      // b']q\x00(h\x00}bK\x01t.'
      {"5d71002868007d624b01742e", "(G,1)"},
  };
  // The hex is the trace label, so the failing stream is shown directly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(render(*read_hex(c.hex)), c.tree);
  }
}

// has_global and has_big_int mark whole subtrees. A node is flagged when it or anything under it
// holds such a value, so siblings of a flagged item stay clear.
TEST(PickleRead, SubtreeFlagsMarkGlobalsAndBigInts) {
  // [1, [2**64], (OrderedDict(),)]: each flag is set on the node and its ancestors only.
  const ValuePtr root = read_hex(
      "80025d7100284b015d71018a090000000000000000016163636f6c6c656374696f6e730a4f7264657265"
      "64446963740a710229527103857104652e");
  // ASSERT stops the test before items are indexed below if the tree has another shape.
  ASSERT_EQ(render(*root), "[1,[big],(G)]");
  EXPECT_TRUE(root->has_global && root->has_big_int);
  EXPECT_FALSE(root->items[0]->has_global || root->items[0]->has_big_int);
  EXPECT_TRUE(root->items[1]->has_big_int && !root->items[1]->has_global);
  EXPECT_TRUE(root->items[2]->has_global && !root->items[2]->has_big_int);
}

// Each protocol writes the same value in which the inner list appears three times through the
// memo. The reader must return one node for all three places rather than copies.
TEST(PickleRead, MemoReferencesShareOneNode) {
  struct Case {
    int protocol;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {0, "286c70300a286c70310a49310a6149320a616167310a612867310a7470320a612e"},
      {1, "5d7100285d7101284b014b02656801286801747102652e"},
      {2, "80025d7100285d7101284b014b026568016801857102652e"},
      {3, "80035d7100285d7101284b014b026568016801857102652e"},
      {4, "80049513000000000000005d94285d94284b014b0265680168018594652e"},
      {5, "80059513000000000000005d94285d94284b014b0265680168018594652e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol));
    const ValuePtr root = read_hex(c.hex);
    ASSERT_EQ(render(*root), "[[1,2],[1,2],([1,2])]");
    // Pointer equality shows that the memo returns the stored node itself, including when it
    // appears inside the tuple.
    EXPECT_EQ(root->items[0].get(), root->items[1].get());
    EXPECT_EQ(root->items[0].get(), root->items[2]->items[0].get());
  }
}

// Every protocol spells five cycles: a list in itself, a dict in itself, a cycle through a tuple,
// one through two lists, and one several containers deep. Each must fail with the same
// StructureError.
TEST(PickleRead, CyclesAreRejected) {
  struct Case {
    const char* name;
    int protocol;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"list in itself", 0, "286c70300a67300a612e"},
      {"list in itself", 1, "5d71006800612e"},
      {"list in itself", 2, "80025d71006800612e"},
      {"list in itself", 3, "80035d71006800612e"},
      {"list in itself", 4, "80049506000000000000005d946800612e"},
      {"list in itself", 5, "80059506000000000000005d946800612e"},
      {"dict in itself", 0, "286470300a5673656c660a70310a67300a732e"},
      {"dict in itself", 1, "7d7100580400000073656c6671016800732e"},
      {"dict in itself", 2, "80027d7100580400000073656c6671016800732e"},
      {"dict in itself", 3, "80037d7100580400000073656c6671016800732e"},
      {"dict in itself", 4, "8004950d000000000000007d948c0473656c66946800732e"},
      {"dict in itself", 5, "8005950d000000000000007d948c0473656c66946800732e"},
      {"through a tuple", 0, "286c70300a2867300a7470310a612e"},
      {"through a tuple", 1, "5d7100286800747101612e"},
      {"through a tuple", 2, "80025d71006800857101612e"},
      {"through a tuple", 3, "80035d71006800857101612e"},
      {"through a tuple", 4, "80049508000000000000005d9468008594612e"},
      {"through a tuple", 5, "80059508000000000000005d9468008594612e"},
      {"two lists", 0, "286c70300a49300a61286c70310a286c70320a67310a6161612e"},
      {"two lists", 1, "5d7100284b005d71015d710268016161652e"},
      {"two lists", 2, "80025d7100284b005d71015d710268016161652e"},
      {"two lists", 3, "80035d7100284b005d71015d710268016161652e"},
      {"two lists", 4, "8004950f000000000000005d94284b005d945d9468016161652e"},
      {"two lists", 5, "8005950f000000000000005d94284b005d945d9468016161652e"},
      {"deep", 0,
       "286470300a566f6b0a70310a49310a73566261640a70320a286470330a566b0a70340a286c70350a2864"
       "70360a566b320a70370a67330a736173732e"},
      {"deep", 1,
       "7d71002858020000006f6b71014b01580300000062616471027d710358010000006b71045d71057d7106"
       "58020000006b3271076803736173752e"},
      {"deep", 2,
       "80027d71002858020000006f6b71014b01580300000062616471027d710358010000006b71045d71057d"
       "710658020000006b3271076803736173752e"},
      {"deep", 3,
       "80037d71002858020000006f6b71014b01580300000062616471027d710358010000006b71045d71057d"
       "710658020000006b3271076803736173752e"},
      {"deep", 4,
       "80049526000000000000007d94288c026f6b944b018c03626164947d948c016b945d947d948c026b3294"
       "6803736173752e"},
      {"deep", 5,
       "80059526000000000000007d94288c026f6b944b018c03626164947d948c016b945d947d948c026b3294"
       "6803736173752e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", protocol " + std::to_string(c.protocol));
    // Returning normally counts as a failure, and a ReadError or any other exception escapes the
    // catch and fails the test as well.
    try {
      read_hex(c.hex);
      ADD_FAILURE() << "read a cyclic pickle";
    } catch (const StructureError& e) {
      EXPECT_STREQ(e.what(), "recursive structure found");
    }
  }
}

// Each of 200 levels is a list naming the level below twice: 2^200 leaves if copied.
TEST(PickleRead, SharedLevelsStayLinear) {
  // Each level is a list holding the level below twice. Reading in linear time requires the reader
  // to share nodes and to visit shared subtrees without expanding them.
  const auto start = std::chrono::steady_clock::now();
  const ValuePtr root = read_hex(
      "800595ba040000000000005d94285d94285d94285d94285d94285d94285d94285d94285d94285d94285d"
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
      "94285d94285d94285d94285d94285d94285d94285d94285d948c036c6f6c946168c86568c76568c66568"
      "c56568c46568c36568c26568c16568c06568bf6568be6568bd6568bc6568bb6568ba6568b96568b86568"
      "b76568b66568b56568b46568b36568b26568b16568b06568af6568ae6568ad6568ac6568ab6568aa6568"
      "a96568a86568a76568a66568a56568a46568a36568a26568a16568a065689f65689e65689d65689c6568"
      "9b65689a65689965689865689765689665689565689465689365689265689165689065688f65688e6568"
      "8d65688c65688b65688a6568896568886568876568866568856568846568836568826568816568806568"
      "7f65687e65687d65687c65687b65687a6568796568786568776568766568756568746568736568726568"
      "7165687065686f65686e65686d65686c65686b65686a6568696568686568676568666568656568646568"
      "6365686265686165686065685f65685e65685d65685c65685b65685a6568596568586568576568566568"
      "5565685465685365685265685165685065684f65684e65684d65684c65684b65684a6568496568486568"
      "4765684665684565684465684365684265684165684065683f65683e65683d65683c65683b65683a6568"
      "3965683865683765683665683565683465683365683265683165683065682f65682e65682d65682c6568"
      "2b65682a65682965682865682765682665682565682465682365682265682165682065681f65681e6568"
      "1d65681c65681b65681a6568196568186568176568166568156568146568136568126568116568106568"
      "0f65680e65680d65680c65680b65680a6568096568086568076568066568056568046568036568026568"
      "01652e");
  // The walk follows items[0] down 200 levels. At each level both items must be the same node,
  // which proves the levels were never copied.
  const Value* level = root.get();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(level->kind, Kind::List);
    ASSERT_EQ(level->items.size(), 2u);
    ASSERT_EQ(level->items[0].get(), level->items[1].get());
    level = level->items[0].get();
  }
  // Below the 200 shared levels sits a list holding the string 'lol'.
  EXPECT_EQ(render(*level), "[s'lol']");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A long string named by every STACK_GLOBAL through the memo must not be copied each time.
TEST(PickleRead, SharedLongGlobalNamesStayLinear) {
  // kLength is 2^18 = 262144 bytes of 'm'.
  constexpr std::uint64_t kLength = 1 << 18;
  // PROTO 5, then BINUNICODE8, whose 8-byte length follows in little-endian order from the loop
  // below.
  std::vector<std::uint8_t> bytes = {0x80, 0x05, 0x8d};
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(kLength >> (8 * i)));
  bytes.insert(bytes.end(), kLength, 'm');
  bytes.insert(bytes.end(), {0x94, '0'});  // MEMOIZE, POP
  // Each turn fetches the long string twice and applies STACK_GLOBAL, then POP. That is 4000
  // globals whose module and name are 256 KiB each, so copying the names would cost about 2 GB.
  for (int i = 0; i < 4000; ++i) bytes.insert(bytes.end(), {'h', 0, 'h', 0, 0x93, '0'});
  bytes.insert(bytes.end(), {'h', 0, 'h', 0, 0x93, '.'});
  const auto start = std::chrono::steady_clock::now();
  const ValuePtr root = read_bytes(bytes);
  EXPECT_EQ(root->kind, Kind::Global);
  EXPECT_EQ(root->text, "");
  // The whole read, including the final global left as the root, must finish within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The first stream must read as a list. The second, only slightly longer, must fail with the
// recursion-limit error.
TEST(PickleRead, NestingDepthIsBounded) {
  EXPECT_EQ(
      read_hex(
          "80059503030000000000005d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
          "945d945d945d945d945d945d945d945d945d944b00616161616161616161616161616161616161616161"
          "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
          "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
          "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
          "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
          "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
          "616161616161616161616161616161616161616161616161612e")
          ->kind,
      Kind::List);
  // The inner catch checks the message and rethrows, so EXPECT_THROW also confirms the exception
  // type.
  EXPECT_THROW(
      {
        try {
          read_hex(
              "80059506030000000000005d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d945d"
              "945d945d945d945d945d945d945d945d945d945d944b0061616161616161616161616161616161616161"
              "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
              "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
              "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
              "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
              "616161616161616161616161616161616161616161616161616161616161616161616161616161616161"
              "616161616161616161616161616161616161616161616161616161612e");
        } catch (const StructureError& e) {
          EXPECT_STREQ(e.what(), "recursion limit exceeded");
          throw;
        }
      },
      StructureError);

  // A million TUPLE1s on one None: no container frames, so only the tree depth stops it.
  std::vector<std::uint8_t> tuples = {'N'};
  tuples.insert(tuples.end(), 1000000, 0x85);
  tuples.push_back('.');
  EXPECT_THROW(read_bytes(tuples), StructureError);

  // kMaxDepth MARKs followed by N and STOP still read, so open marks left at STOP are allowed.
  std::vector<std::uint8_t> marks(kMaxDepth, '(');
  EXPECT_NO_THROW(read_bytes([&] {
    auto ok = marks;
    ok.insert(ok.end(), {'N', '.'});
    return ok;
  }()));
  // One more MARK makes kMaxDepth + 1 open marks. The expected text names 257 marks and the
  // failing MARK at offset 256, both consistent with a kMaxDepth of 256.
  marks.insert(marks.end(), {'(', 'N', '.'});
  try {
    read_bytes(marks);
    ADD_FAILURE() << "257 open marks accepted";
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "eval error at offset 256: too many nested marks");
  }
}

TEST(PickleRead, MalformedStreamsReportOffsetAndCause) {
  struct Case {
    std::string_view bytes;
    const char* message;
  };
  // The offset is usually where the failing opcode starts. For example, "Na." fails at 1, where
  // APPEND finds no list, and an oversized length fails at the opcode that declares it. Running
  // out of data before STOP reports the stream length, as "\x80\x05N" reports offset 3.
  const std::vector<Case> cases = {
      {""sv, "eval error at offset 0: unexpected end of data"},
      {"\x80\x05N"sv, "eval error at offset 3: unexpected end of data"},
      {"N.N"sv, "eval error at offset 2: trailing bytes found"},
      {"\x80\x06N."sv, "eval error at offset 0: unsupported protocol 6"},
      {"\xffN."sv, "eval error at offset 0: unsupported opcode 0xff"},
      {"\x80\x05\x96\x00\x00\x00\x00\x00\x00\x00\x00\x97."sv,
       "eval error at offset 11: unsupported opcode 0x97"},
      {"N\x98."sv, "eval error at offset 1: unsupported opcode 0x98"},
      {"P0\n."sv, "eval error at offset 0: unsupported opcode 0x50"},
      {"\x82\x01."sv, "eval error at offset 0: unsupported opcode 0x82"},
      {"."sv, "eval error at offset 0: stack underflow"},
      {"\x8c\x00\x93."sv, "eval error at offset 2: stack underflow"},
      {"Na."sv, "eval error at offset 1: stack underflow"},
      {"N(\x85."sv, "eval error at offset 2: stack underflow"},
      {"N(."sv, "eval error at offset 2: stack underflow"},
      {"N(b."sv, "eval error at offset 2: stack underflow"},
      {"1."sv, "eval error at offset 0: no MARK on the stack"},
      {"Nh\x05."sv, "eval error at offset 1: memo entry 5 not found"},
      {"Np1\ng2\n."sv, "eval error at offset 4: memo entry 2 not found"},
      {"Np-1\n."sv, "eval error at offset 1: invalid memo key"},
      {"q\x00."sv, "eval error at offset 0: stack underflow"},
      {"X\xff\xff\xff\xff"sv, "eval error at offset 0: unexpected end of data"},
      {"\x8d\xff\xff\xff\xff\xff\xff\xff\xff"
       "ab."sv,
       "eval error at offset 0: unexpected end of data"},
      {"\x96\x00\x00\x00\x00\x00\x00\x00\x80."sv, "eval error at offset 0: unexpected end of data"},
      {"N\x8c\x05"
       "ab."sv,
       "eval error at offset 1: unexpected end of data"},
      {"T\xff\xff\xff\xff"
       "ab."sv,
       "eval error at offset 0: negative length"},
      {"\x8b\xfe\xff\xff\xff."sv, "eval error at offset 0: negative length"},
      {"\x8c\x02\xc3(."sv, "eval error at offset 0: string is not valid UTF-8"},
      {"X\x03\x00\x00\x00\xed\xa0\x80."sv, "eval error at offset 0: string is not valid UTF-8"},
      {"\x8c\x02\xc0\x80."sv, "eval error at offset 0: string is not valid UTF-8"},
      {"V\\ud800\n."sv, "eval error at offset 0: invalid UNICODE argument"},
      {"V\\u12\n."sv, "eval error at offset 0: invalid UNICODE argument"},
      {"V\\U00110000\n."sv, "eval error at offset 0: invalid UNICODE argument"},
      {"Ifoo\n."sv, "eval error at offset 0: invalid integer literal"},
      {"I\n."sv, "eval error at offset 0: invalid integer literal"},
      {"L12x\n."sv, "eval error at offset 0: invalid integer literal"},
      {"I12"sv, "eval error at offset 0: unexpected end of data"},
      {"Fabc\n."sv, "eval error at offset 0: invalid float literal"},
      {"F+-1\n."sv, "eval error at offset 0: invalid float literal"},
      {"F1e400\n."sv, "eval error at offset 0: invalid float literal"},
      {"F 2.5\n."sv, "eval error at offset 0: invalid float literal"},
      {"S'abc\n."sv, "eval error at offset 0: STRING argument is not quoted"},
      {"S'\n."sv, "eval error at offset 0: STRING argument is not quoted"},
      {"S'a\\x4'\n."sv, "eval error at offset 0: invalid escape in STRING argument"},
      {"S'a\\'\n."sv, "eval error at offset 0: invalid escape in STRING argument"},
      {"(Nd."sv, "eval error at offset 2: odd number of items for a dict"},
      {"}(NNNu."sv, "eval error at offset 5: odd number of items for a dict"},
      {"K\x01K\x02"
       "a."sv,
       "eval error at offset 4: cannot add items to this object"},
      {")(K\x01\x90."sv, "eval error at offset 4: cannot add items to this object"},
      {"](NNu."sv, "eval error at offset 4: cannot add items to this object"},
      {"K\x01K\x02\x93."sv, "eval error at offset 4: STACK_GLOBAL needs two strings"},
      {"(o."sv, "eval error at offset 1: OBJ without a class"},
      {"\x95\x03\x00\x00\x00\x00\x00\x00\x00N."sv,
       "eval error at offset 0: frame runs past the end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escape(c.bytes));
    // string_view holds char, so its bytes are reinterpreted as uint8_t for read without copying.
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    try {
      read(data, c.bytes.size());
      ADD_FAILURE() << "accepted";
    } catch (const ReadError& e) {
      // what() carries the whole message, including the offset prefix.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A valid pickle cut anywhere, or with one byte changed, reads or fails with a reader error.
TEST(PickleRead, DamagedStreamsFailCleanly) {
  for (const auto& sample : testing::kEveryKindSamples) {
    const auto bytes = unhex(sample.hex);
    // Every strict prefix lacks the final STOP, so every one must fail. The reported offset may
    // not exceed the prefix length, and the message must start with the offset prefix.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      try {
        read(bytes.data(), len);
        ADD_FAILURE() << "prefix of " << len << " bytes accepted";
      } catch (const ReadError& e) {
        EXPECT_LE(e.offset(), len);
        EXPECT_EQ(std::string(e.what()).rfind("eval error at offset ", 0), 0u);
      }
    }
    // Each byte is shifted by 1, -1, 0x80 or 0x7f, or replaced by 0x01, 0xff, 0x80 or 0x7f; the -1
    // becomes 0xff through the uint8_t cast. Reading the damaged stream may succeed or throw
    // either reader error. Any other exception, or a crash, fails the test.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (const int delta : {1, -1, 0x80, 0x7f}) {
        for (const bool replace : {false, true}) {
          auto damaged = bytes;
          damaged[i] = static_cast<std::uint8_t>(replace ? delta : damaged[i] + delta);
          try {
            read_bytes(damaged);
          } catch (const ReadError&) {
          } catch (const StructureError&) {
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrel::pickle
