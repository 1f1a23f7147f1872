/*
 * Errors are immutable shared ErrorValue nodes, each holding a message and an optional cause,
 * which chain together. Is matches by identity along that chain, never by text. Quote renders any
 * byte string as a double-quoted, escaped literal for messages and test output. StatusText and
 * StatusLine give HTTP reason phrases. ResultMisread is the abort path when a Result is read the
 * wrong way.
 */
#include "base/error.h"
#include "base/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace base {

Error NewError(std::string message) {
  return std::make_shared<const ErrorValue>(std::move(message), nullptr);
}

Error Wrap(std::string message, Error cause) {
  return std::make_shared<const ErrorValue>(std::move(message), std::move(cause));
}

Error WrapPrefix(const std::string& prefix, Error cause) {
  // The cause is kept for Is, and its text is folded into the message: prefix "open" with cause
  // "not found" gives "open: not found".
  std::string text = prefix + ": " + Text(cause);
  return Wrap(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  // A null target matches only a null error.
  if (!target) return !err;
  // Each node in the cause chain is compared by pointer, so two errors with equal text do not
  // match.
  for (const ErrorValue* e = err.get(); e != nullptr; e = e->Cause().get()) {
    if (e == target.get()) return true;
  }
  return false;
}

std::string Text(const Error& err) { return err ? err->Message() : std::string(); }

void ResultMisread(bool wanted_value, const Error& err) {
  if (wanted_value) {
    std::fprintf(stderr, "base::Result: value read from a failed result: %s\n", Quote(Text(err)).c_str());
  } else {
    std::fprintf(stderr, "base::Result: error read from a good result\n");
  }
  std::fflush(stderr);
  // It aborts rather than returns, since there is no value or error to hand back.
  std::abort();
}

void PrintTo(const Error& err, std::ostream* os) {
  if (err) {
    *os << "error " << Quote(err->Message());
  } else {
    *os << "no error";
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Decode one UTF-8 sequence; invalid bytes become \x escapes.
    uint32_t cp = 0;
    // DecodeRune gives the sequence's length in bytes, or 0 when the bytes at i are not valid
    // UTF-8.
    size_t len = DecodeRune(s, i, cp);
    bool valid = len > 0;
    char buf[16];
    if (!valid) {
      // Invalid bytes are escaped one at a time, so a lone 0xff becomes \xff and decoding resumes
      // at the next byte.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (len > 1) {
      if (cp == 0xFEFF || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
        std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", cp);
        out += buf;
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // The remaining ASCII controls and DEL become \x escapes, e.g. 0x01 gives \x01.
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

// Every code in the IANA registry. Where it has since renamed one (413, 414,
// 416, 418, 422), the long-standing phrase that messages already show stays.
std::string StatusText(int code) {
  // Codes not listed give "".
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 104: return "Upload Resumption Supported";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "Unused";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// 404 gives "404 Not Found"; an unlisted code such as 299 gives just "299".
std::string StatusLine(int code) {
  std::string line = std::to_string(code);
  std::string text = StatusText(code);
  if (!text.empty()) {
    line.push_back(' ');
    line.append(text);
  }
  return line;
}

}  // namespace base
