// The plan hash must equal the service's byte for byte. The expected bytes
// here come from an independent encoder (python3's json, repr and hashlib),
// never from our own writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/configuration.h"
#include "base/crypto.h"
#include "base/json.h"
#include "testing/scratch.h"

namespace {

// Reads each document (hex of its raw bytes, one a line), decodes it the way
// the service's decoder does (every invalid UTF-8 byte and lone surrogate
// becomes U+FFFD, numbers are doubles, the last of repeated keys wins), and
// prints hex(canonical bytes) and their SHA-256.
constexpr const char* kEncoder = R"PY(
import codecs, hashlib, json, math, sys

codecs.register_error('perbyte', lambda e: ('\ufffd' * (e.end - e.start), e.end))

def fix(s):
    return ''.join('\ufffd' if 0xD800 <= ord(c) <= 0xDFFF else c for c in s)

def num(x):
    if x == 0:
        return '-0' if math.copysign(1.0, x) < 0 else '0'
    sign = '-' if x < 0 else ''
    r = repr(abs(x))  # shortest text that reads back as the same double
    mant, _, exp = r.partition('e')
    exp = int(exp) if exp else 0
    ip, _, fp = mant.partition('.')
    allds = ip + fp
    lead = len(allds) - len(allds.lstrip('0'))
    digits = allds.lstrip('0').rstrip('0')
    point = len(ip) + exp - lead  # value = 0.digits x 10^point
    if 1e-6 <= abs(x) < 1e21:
        if point <= 0:
            s = '0.' + '0' * (-point) + digits
        elif point >= len(digits):
            s = digits + '0' * (point - len(digits))
        else:
            s = digits[:point] + '.' + digits[point:]
    else:
        e = point - 1
        s = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '') + 'e' + ('+' if e >= 0 else '-') + str(abs(e))
    return sign + s

def st(s):
    out = json.dumps(fix(s), ensure_ascii=False)
    for a, b in (('<', '\\u003c'), ('>', '\\u003e'), ('&', '\\u0026'), ('\u2028', '\\u2028'), ('\u2029', '\\u2029')):
        out = out.replace(a, b)
    return out

def enc(v):
    if v is None: return 'null'
    if v is True: return 'true'
    if v is False: return 'false'
    if isinstance(v, float): return num(v)
    if isinstance(v, str): return st(v)
    if isinstance(v, list): return '[' + ','.join(enc(e) for e in v) + ']'
    items = sorted(v.items(), key=lambda kv: kv[0].encode('utf-8'))
    return '{' + ','.join(st(k) + ':' + enc(x) for k, x in items) + '}'

def hook(pairs):
    d = {}
    for k, x in pairs:
        d[fix(k)] = x
    return d

for line in open(sys.argv[1]):
    text = bytes.fromhex(line.strip()).decode('utf-8', errors='perbyte')
    b = enc(json.loads(text, parse_int=float, object_pairs_hook=hook)).encode('utf-8')
    print(b.hex(), hashlib.sha256(b).hexdigest())
)PY";

struct Expected {
  std::string canonical;
  std::string sha256;
};

std::string Hex(const std::string& s) { return base::HexEncode(s); }

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<Expected> IndependentEncoding(const std::vector<std::string>& docs) {
  testing_support::ScratchDir scratch("canonical");
  const std::filesystem::path dir = scratch.path();
  std::ofstream(dir / "enc.py") << kEncoder;
  {
    std::ofstream in(dir / "docs.hex");
    for (const auto& d : docs) in << Hex(d) << "\n";
  }
  std::string cmd = "python3 '" + (dir / "enc.py").string() + "' '" + (dir / "docs.hex").string() + "'";
  std::vector<Expected> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p) {
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << "python3 encoder failed";
    std::istringstream lines(all);
    std::string hex, sha;
    while (lines >> hex >> sha) out.push_back({Unhex(hex), sha});
  }
  return out;
}

// Documents as they might arrive: the plan object itself.
const std::vector<std::string>& Documents() {
  static const std::vector<std::string> docs = {
      // The ordering example: a first, the array in its order, < escaped, 1.
      R"({"b":1,"a":[true,null,"x<y"]})",
      R"({ "a" : [ true , null , "x\u003cy" ] , "b" : 1.0 })",
      // Numbers: plain between 1e-6 and 1e21, exponent outside.
      R"({"n":[0,-0,-0.0,0.0,1,1.0,-1,100,1e2,123.456,-123.456,0.1,0.2,0.30000000000000004]})",
      R"({"n":[1e20,1e21,-1e21,999999999999999999999,100000000000000000000,1.5e20,123456789012345678901]})",
      R"({"n":[0.000001,1e-6,0.0000015,1e-7,1.5e-7,1e-10,2.5e-5,1.25e25,1e100,-1e-100]})",
      R"({"n":[5e-324,2.2250738585072014e-308,1.7976931348623157e308,4.9406564584124654e-324]})",
      R"({"n":[9007199254740992,9007199254740993,9007199254740995,-9007199254740993,18446744073709551615]})",
      R"({"n":[18446744073709551616,-9223372036854775808,-9223372036854775809,1e16,12345678901234567]})",
      R"({"n":[3.141592653589793,2.718281828459045,1.0000000000000002,0.9999999999999999,12345678.9]})",
      R"({"n":[1E5,1e+5,1e-0,10E-1,0.5e1,123e-20,7e22]})",
      // Strings: escapes, controls, the three HTML characters, U+2028/9,
      // "/" and DEL raw, non-ASCII raw.
      R"({"s":"quote\" back\\ slash/ \b\f\n\r\t"})",
      "{\"s\":\"\\u0000\\u0001\\u0007\\u000b\\u000e\\u001f\\u007f\x7f\"}",
      R"({"s":"<script>&amp;</script> \u2028 \u2029 \/"})",
      "{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \\u00e9\\u20ac\\ud83d\\ude00\"}",
      // Lone surrogates and invalid UTF-8 become U+FFFD.
      R"({"s":["\ud800","\udc00","\ud800\u0041","\ud800\ud800\udc00","x\udbffy"]})",
      "{\"s\":[\"\xc0\x80\",\"\xe2\x82\x41\",\"\xff\",\"\xed\xa0\x80\",\"\xf4\x90\x80\x80\",\"\xe2\x82\"]}",
      // Keys sorted by their UTF-8 bytes (U+FF5E before U+1F600 in UTF-16,
      // after it in UTF-8), escapes in keys, repeated keys keep the last.
      "{\"b\":1,\"a\":2,\"A\":3,\"aa\":4,\"\xc3\xa9\":5,\"\xef\xbd\x9e\":6,\"\xf0\x9f\x98\x80\":7,\"\":8,\"\\u0001\":9}",
      R"({"k<":1,"k&":2,"a":1,"a":2})",
      // Nesting, empty containers.
      R"({"o":{"z":{},"y":[],"x":[{"b":null,"a":false}],"w":[[[]]]},"device_id":"dev-1","expires_at":"2030-01-01T00:00:00Z"})",
      R"({})",
  };
  return docs;
}

TEST(CanonicalPlanEncoding, MatchesIndependentEncoder) {
  const auto& docs = Documents();
  auto expected = IndependentEncoding(docs);
  ASSERT_EQ(expected.size(), docs.size()) << "python3 encoder gave no answer for every document";
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i) + ": " + docs[i]);
    auto c = agent::DecodeConfiguration("{\"plan\":" + docs[i] + "}");
    ASSERT_TRUE(c.ok()) << base::Text(c.error());
    EXPECT_EQ(base::json::Canonical(c->Plan).value(), expected[i].canonical);
    auto hash = agent::CanonicalPlanHash(c->Plan);
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(*hash, expected[i].sha256);
  }
}

TEST(CanonicalPlanEncoding, SpacingOrderAndNumberFormDoNotChangeTheHash) {
  const char* forms[] = {
      R"({"b":1,"a":[true,null,"x<y"]})",
      R"({"a":[true,null,"x<y"],"b":1})",
      "{ \"b\" :\t1.0 ,\n \"a\" : [ true, null, \"x\\u003cy\" ] }",
      R"({"b":10e-1,"a":[true,null,"x\u003Cy"]})",
  };
  std::string first;
  for (const char* f : forms) {
    SCOPED_TRACE(f);
    auto c = agent::DecodeConfiguration(std::string("{\"plan\":") + f + "}");
    ASSERT_TRUE(c.ok()) << base::Text(c.error());
    EXPECT_EQ(base::json::Canonical(c->Plan).value(), R"({"a":[true,null,"x\u003cy"],"b":1})");
    auto hash = agent::CanonicalPlanHash(c->Plan);
    ASSERT_TRUE(hash.ok());
    if (first.empty()) first = *hash;
    EXPECT_EQ(*hash, first);
  }
}

}  // namespace
