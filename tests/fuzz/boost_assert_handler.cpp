// Boost's assertion handler for the fuzz build, which compiles everything with
// BOOST_ENABLE_ASSERT_HANDLER so that Boost's assertions stay on (the product is built with
// NDEBUG and never meets them). A failed assertion aborts, as Boost's own would, so libFuzzer
// keeps the input as a crash, with one exception: an assertion that is wrong, not the code it
// guards.
//
// Beast's basic_parser::parse_chunk_header asserts `n >= 5` when it comes back to a final chunk
// ("0\r\n") whose trailer has not arrived yet. With no CRLF of a previous chunk pending, 3 or 4
// bytes are a valid state there, and the code after the assertion asks for more bytes. Boost 1.86
// corrected the assertion; until the build's Boost is at least 1.86 (Debian 12 ships 1.81), it
// passes here, and with a corrected Boost this handler aborts on it like on any other, so the
// exception can then go.
#include <boost/assert.hpp>
#include <boost/version.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool knownFalse(std::string_view expr, std::string_view function, std::string_view file) {
#if BOOST_VERSION < 108600
  return expr == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp") &&
         function.find("parse_chunk_header") != std::string_view::npos;
#else
  (void)expr, (void)function, (void)file;
  return false;
#endif
}

[[noreturn]] void fail(const char* expr, const char* msg, const char* function, const char* file,
                       long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion '%s' failed%s%s.\n", file, line, function, expr,
               msg ? ": " : "", msg ? msg : "");
  std::abort();
}

}  // namespace

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  if (knownFalse(expr, function, file)) return;
  fail(expr, nullptr, function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file,
                          long line) {
  fail(expr, msg, function, file, line);
}

}  // namespace boost
