// URL parts and forms, read and written by libcurl's URL parser.
#include "base/http_internal.h"
#include "base/text.h"

namespace base {

using http_internal::GlobalInit;

namespace {
// Owns one parser handle for a scope, so every early return below frees it; h is null when
// allocation fails, which each caller checks first.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

Error UrlError(const std::string& url, CURLUcode code) {
  return NewError("parse " + Quote(url) + ": " + curl_url_strerror(code));
}

// An absent or unreadable part comes back as an empty string, so callers cannot tell a missing
// port or query from an empty one.
std::string Part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  std::string s;
  if (curl_url_get(h, part, &out, 0) == CURLUE_OK && out) s = out;
  curl_free(out);
  return s;
}
}  // namespace

Result<Url> ParseUrl(const std::string& url) {
  GlobalInit();
  UrlHandle u;
  if (!u.h) return NewError("parse " + Quote(url) + ": out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets URLs with schemes libcurl cannot fetch still parse.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlError(url, rc);
  Url out;
  out.scheme = LowerASCII(Part(u.h, CURLUPART_SCHEME));
  out.user = Part(u.h, CURLUPART_USER);
  out.password = Part(u.h, CURLUPART_PASSWORD);
  out.host = LowerASCII(Part(u.h, CURLUPART_HOST));
  // Strips IPv6 literal brackets, so "[::1]" becomes "::1"; the size check keeps a lone "[" from
  // matching as both ends.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = Part(u.h, CURLUPART_PORT);
  out.path = Part(u.h, CURLUPART_PATH);
  out.query = Part(u.h, CURLUPART_QUERY);
  out.fragment = Part(u.h, CURLUPART_FRAGMENT);
  return out;
}

std::string FormEncode(const Headers& pairs) {
  GlobalInit();
  auto escape = [](const std::string& s) {
    std::string out;
    if (char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()))) {
      for (const char* p = e; *p; ++p) {
        // curl_easy_escape writes a space as %20, and form encoding wants '+', so "a b" becomes
        // "a%20b" and then "a+b"; p += 2 plus the loop's ++p skips all three bytes.
        if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
          out += '+';
          p += 2;
        } else {
          out += *p;
        }
      }
      curl_free(e);
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += escape(name);
    out += '=';
    out += escape(value);
  }
  return out;
}

Result<std::string> ResolveUrl(const std::string& base, const std::string& ref) {
  GlobalInit();
  UrlHandle u;
  if (!u.h) return NewError("parse " + Quote(base) + ": out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlError(base, rc);
  rc = curl_url_set(u.h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlError(ref, rc);
  char* out = nullptr;
  rc = curl_url_get(u.h, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return UrlError(ref, rc);
  std::string s = out;
  curl_free(out);
  return s;
}

}  // namespace base
