#include "net/http_response.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <string>

namespace tavrin::net {
namespace {

struct Outcome {
  std::string failure;
  int status = 0;
  std::string body;
  std::string body_error;
};

// Feeds `answer` in reads of `piece` bytes, then ends the connection in order.
Outcome Read(const std::string& answer, size_t piece) {
  HttpResponseReader reader;
  for (size_t pos = 0; pos < answer.size() && !reader.done(); pos += piece) {
    reader.Feed(std::string_view(answer).substr(pos, piece));
  }
  if (!reader.done()) reader.End(boost::asio::error::eof);
  EXPECT_TRUE(reader.done());
  return {reader.failure(), reader.response().status, reader.response().body,
          reader.response().body_error.message()};
}

// However the connection cuts the answer into reads, the response comes out the same: the end of
// the head, a chunk header and the reason phrase may each be split anywhere.
TEST(HttpResponseReader, SameResponseForEveryCutOfTheStream) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    Outcome want;
  };
  const Case cases[] = {
      {"length, then bytes past it",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
       {"", 200, "hello", ""}},
      {"chunked", chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", {"", 200, "hello world", ""}},
      {"interim answer, then a body up to the close",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404\r\n\r\nnot here",
       {"", 404, "not here", ""}},
      {"body broken off",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 10\r\n\r\ntoken",
       {"", 401, "token", "http: reading body: partial message"}},
      {"nothing", "", {"empty reply from server", 0, "", ""}},
      {"head broken off",
       "HTTP/1.1 200 OK\r\nContent-Le",
       {"reading response: End of file", 0, "", ""}},
      {"not HTTP", "hello there\r\n\r\n", {"malformed response: bad version", 0, "", ""}},
      // Three digits, but no status (RFC 9110 section 15: 100 to 599); found by the fuzzer.
      {"status below 100",
       "HTTP/1.1 099 Continue\r\nContent-Length: 2\r\n\r\nok",
       {"malformed response: status 99 out of range", 0, "", ""}},
      {"status above 599",
       "HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\nok",
       {"malformed response: status 600 out of range", 0, "", ""}},
      {"status above 599 with a length over the cap",
       "HTTP/1.1 895 Created\r\nContent-Length: 18169917887641919822\r\n\r\nok",
       {"malformed response: status 895 out of range", 0, "", ""}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
      const Outcome got = Read(c.answer, piece);
      EXPECT_EQ(got.failure, c.want.failure);
      EXPECT_EQ(got.status, c.want.status);
      EXPECT_EQ(got.body, c.want.body);
      EXPECT_EQ(got.body_error, c.want.body_error);
    }
  }
}

// A head that never ends is cut at its cap, however it arrives.
TEST(HttpResponseReader, HeadWithoutAnEndStopsAtTheCap) {
  HttpResponseReader reader;
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  reader.Feed("HTTP/1.1 200 OK\r\n");
  size_t fed = 0;
  while (!reader.done() && fed < 2 * HttpResponseReader::kMaxHead) {
    reader.Feed(line);
    fed += line.size();
  }
  ASSERT_TRUE(reader.done());
  EXPECT_EQ(reader.failure(), "response head too large");
  EXPECT_LE(fed, HttpResponseReader::kMaxHead + line.size());
}

}  // namespace
}  // namespace tavrin::net
