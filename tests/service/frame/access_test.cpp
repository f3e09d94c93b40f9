/*
 * Checks `request_allowed` against a table of Host authorities and browser headers for a server on
 * port 5800, and checks that `forbidden()` builds a plain 403 reply. Each case puts its headers on
 * a fresh `Request`, passes its authority list and the port, and compares the verdict with the
 * expected one.
 */
#include <gtest/gtest.h>

#include "server/access.h"

namespace korvelServe::http {
namespace {

TEST(BrowserAccess, AdmitsLocalClientsAndOurOwnOriginOnly) {
  struct Case {
    std::vector<std::string> authorities;
    std::vector<Header> headers;
    bool allowed;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"127.0.0.1"}, {}, true},
      {{"127.0.0.1:5800"}, {}, true},
      {{"LocalHost:5800"}, {}, true},
      {{"localhost"}, {}, true},
      {{"127.0.0.1:5801"}, {}, false},
      {{"127.0.0.1:"}, {}, false},
      {{"127.0.0.1:05800x"}, {}, false},
      {{"evil.example:5800"}, {}, false},
      {{"localhost.evil.example"}, {}, false},
      {{"[::1]:5800"}, {}, false},
      {{"127.0.0.1", "127.0.0.1"}, {}, false},
      {{"127.0.0.1:5800"}, {{"Origin", "http://127.0.0.1:5800"}}, true},
      {{"127.0.0.1:5800"}, {{"Origin", "http://localhost:5800"}}, true},
      {{"127.0.0.1:5800"}, {{"Origin", "http://localhost:5801"}}, false},
      {{"127.0.0.1:5800"}, {{"Origin", "https://127.0.0.1:5800"}}, false},
      {{"127.0.0.1:5800"}, {{"Origin", "http://evil.example"}}, false},
      {{"127.0.0.1:5800"}, {{"Origin", "HTTPS://evil.example"}}, false},
      {{"127.0.0.1:5800"}, {{"Origin", "null"}}, false},
      {{"127.0.0.1:5800"}, {{"Origin", "app://local-client"}}, true},
      {{"127.0.0.1:5800"}, {{"Origin", "chrome-extension://abcdef"}}, true},
      {{"127.0.0.1:5800"}, {{"Origin", "app://a"}, {"Origin", "app://b"}}, false},
      {{"127.0.0.1:5800"}, {{"Sec-Fetch-Site", "cross-site"}}, false},
      {{"127.0.0.1:5800"}, {{"Sec-Fetch-Site", "same-site"}}, false},
      {{"127.0.0.1:5800"}, {{"Sec-Fetch-Site", "same-origin"}}, true},
      {{"127.0.0.1:5800"}, {{"Sec-Fetch-Site", "none"}}, true},
      {{"127.0.0.1:5800"}, {{"Origin", "http://127.0.0.1:5800"}, {"Sec-Fetch-Site", "same-origin"}}, true},
  };
  for (const auto& c : cases) {
    Request request;
    request.headers = c.headers;
    std::string label = (c.authorities.empty() ? "<none>" : c.authorities.front()) +
                        (c.headers.empty() ? "" : " " + c.headers.front().name + ": " + c.headers.front().value);
    EXPECT_EQ(request_allowed(c.authorities, request, 5800), c.allowed) << label;
  }
}

TEST(BrowserAccess, RefusalIsAPlainForbidden) {
  auto response = forbidden();
  EXPECT_EQ(response.status, 403u);
  EXPECT_EQ(response.body, "Forbidden");
  // Exactly one header is expected, and only its value, a UTF-8 plain-text content type, is
  // checked.
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].value, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace korvelServe::http
