/*
 * Checks how the body of an SRS callback becomes a HookRequest, and how one value is taken out of
 * its "param" query text. The decoder returns an empty text on success and an error otherwise, so
 * the tables split into bodies that must decode to given fields and bodies that must be refused.
 * Decoded requests are copied into a plain struct that can be compared and printed, which lets a
 * failed row show all six texts at once. Recorded SRS bodies come from the shared test helpers,
 * while the rest are written out here.
 */
#include "hook_request.hpp"

#include "seatcap_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using seatcap::decodeHookRequest;
using seatcap::HookRequest;

namespace {

struct Fields {
  std::string action, clientID, ip, vhost, app, stream;
};

// Fills the struct by position, so the order here has to follow its declaration. Param is not
// copied; the ParamValue test checks it by itself.
Fields fieldsOf(const HookRequest& r) {
  return {r.Action, r.ClientID, r.IP, r.Vhost, r.App, r.Stream};
}

bool operator==(const Fields& a, const Fields& b) {
  return a.action == b.action && a.clientID == b.clientID && a.ip == b.ip && a.vhost == b.vhost &&
         a.app == b.app && a.stream == b.stream;
}

// Lets GoogleTest print the fields by name when a comparison fails, in place of raw bytes.
std::ostream& operator<<(std::ostream& o, const Fields& f) {
  return o << "{action=" << f.action << " client_id=" << f.clientID << " ip=" << f.ip
           << " vhost=" << f.vhost << " app=" << f.app << " stream=" << f.stream << "}";
}

// Wraps `inner` in `depth` arrays: nested(2, "1") gives [[1]]. The cases use it to reach the
// nesting limit from both sides.
std::string nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(DecodeHookRequest, AcceptsEveryRecordedBody) {
  struct Case {
    std::string file;
    Fields want;
  };
  const std::vector<Case> cases = {
      {"on_play-rtmp.json",
       {"on_play", "p43m727v", "127.0.0.1", "__defaultVhost__", "live", "demo"}},
      {"on_play-http-flv.json",
       {"on_play", "ai959339", "127.0.0.1", "__defaultVhost__", "live", "demo"}},
      {"on_play-hls.json",
       {"on_play", "920d9806", "127.0.0.1", "__defaultVhost__", "live", "demo.m3u8"}},
      {"on_stop-rtmp.json",
       {"on_stop", "p43m727v", "127.0.0.1", "__defaultVhost__", "live", "demo"}},
  };
  // Ties the table to the recorded bodies: a recording added without a row here fails at once and
  // does not go untested.
  ASSERT_EQ(cases.size(), seatcap_test::srsBodyNames().size());
  for (const auto& c : cases) {
    HookRequest r;
    EXPECT_EQ(decodeHookRequest(seatcap_test::srsBody(c.file), r), "") << c.file;
    EXPECT_EQ(fieldsOf(r), c.want) << c.file;
  }
}

TEST(DecodeHookRequest, ValidBodies) {
  struct Case {
    const char* name;
    std::string body;
    Fields want;
  };
  // The nesting row has 9999 arrays inside one object, 10000 levels in all, the deepest still
  // accepted. Keys match without regard to case, and among duplicates the last text wins, whatever
  // its spelling; a null does not erase an earlier text. The U+017F letter counts as an s because
  // it folds to it, while an accented e is no match for a plain one. Reading stops after the first
  // complete value, so garbage behind it does no harm.
  const std::vector<Case> cases = {
      {"empty object: the empty client on stream //", "{}", {}},
      {"top-level null reads as an empty object", "null", {}},
      {"whitespace around null", " \r\n\tnull \n", {}},
      {"missing members are empty", R"({"client_id":"c"})", {"", "c", "", "", "", ""}},
      {"null member is empty", R"({"client_id":null,"stream":"s"})", {"", "", "", "", "", "s"}},
      {"extras of every kind are ignored",
       R"({"server_id":"x","n":5,"f":-1.5e300,"b":true,"z":null,"o":{"client_id":7,"a":[1,{"b":[]}]},"a":[[["deep"]]],"client_id":"c","huge":1e400})",
       {"", "c", "", "", "", ""}},
      {"nesting up to 10000 in an extra",
       R"({"x":)" + nested(9999) + R"(,"app":"a"})",
       {"", "", "", "", "a", ""}},
      {"keys match regardless of case",
       R"({"CLIENT_ID":"c","Vhost":"v","aPP":"a","STREAM":"s","IP":"i","Action":"x"})",
       {"x", "c", "i", "v", "a", "s"}},
      {"long s folds onto s",
       "{\"\xC5\xBFtream\":\"s\",\"vho\xC5\xBFt\":\"v\"}",
       {"", "", "", "v", "", "s"}},
      {"other non-ASCII keys do not match",
       "{\"str\xC3\xA9"
       "am\":\"s\"}",
       {}},
      {"later duplicate wins", R"({"client_id":"a","client_id":"b"})", {"", "b", "", "", "", ""}},
      {"later folded duplicate wins",
       R"({"client_id":"a","Client_Id":"b"})",
       {"", "b", "", "", "", ""}},
      {"exact key wins when it comes last",
       R"({"CLIENT_ID":"b","client_id":"a"})",
       {"", "a", "", "", "", ""}},
      {"null duplicate keeps the earlier text",
       R"({"client_id":"a","client_id":null})",
       {"", "a", "", "", "", ""}},
      {"escapes in keys and texts",
       R"({"client\u005fid":"a\u00e9\"\\\/\n","stream":"\ud83d\ude00"})",
       {"", "a\xC3\xA9\"\\/\n", "", "", "", "\xF0\x9F\x98\x80"}},
      {"names with separators are kept as they are",
       R"({"vhost":"v/x","app":"a|b","stream":"s?t=1"})",
       {"", "", "", "v/x", "a|b", "s?t=1"}},
      {"only the first value is read",
       R"({"client_id":"a"} {"client_id":"b"} garbage {)",
       {"", "a", "", "", "", ""}},
      {"null followed by garbage", "null]]", {}},
  };
  for (const auto& c : cases) {
    // A new request for each row, so that a field the decoder leaves alone reads as empty and not
    // as the text of the row before.
    HookRequest r;
    EXPECT_EQ(decodeHookRequest(c.body, r), "") << c.name;
    EXPECT_EQ(fieldsOf(r), c.want) << c.name;
  }
}

TEST(DecodeHookRequest, InvalidBodies) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Here 10000 arrays inside the object make 10001 levels, one too many. The row with 200000 has
  // to end in an error as well and not exhaust the stack. A known member of the wrong kind spoils
  // the body even after a good duplicate, and bad UTF-8 does so even in a member that is otherwise
  // ignored.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"blanks only", "  \n"},
      {"not JSON", "client_id=abc"},
      {"truncated object", R"({"client_id":"abc")"},
      {"truncated text", R"({"client_id":"ab)"},
      {"truncated literal", "nul"},
      {"trailing comma", R"({"client_id":"a",})"},
      {"single quotes", "{'client_id':'a'}"},
      {"comment", R"({/* c */"client_id":"a"})"},
      {"client_id as a number", R"({"client_id":123})"},
      {"client_id as a big number", R"({"client_id":18446744073709551616})"},
      {"vhost as an object", R"({"vhost":{}})"},
      {"app as an array", R"({"app":["a"]})"},
      {"stream as a float", R"({"stream":1.5})"},
      {"ip as a bool", R"({"ip":false})"},
      {"action as a number", R"({"action":-1})"},
      {"folded key of the wrong kind", R"({"Client_ID":1})"},
      {"wrong kind after a good duplicate", R"({"client_id":"a","client_id":1})"},
      {"top-level array", R"([{"client_id":"a"}])"},
      {"top-level text", R"("client_id")"},
      {"top-level number", "42"},
      {"top-level bool", "true"},
      {"invalid UTF-8 in a member", "{\"client_id\":\"\xFF\"}"},
      {"truncated UTF-8 in an extra", "{\"x\":\"\xC3\"}"},
      {"overlong UTF-8", "{\"stream\":\"\xC0\xAF\"}"},
      {"control character in a text", "{\"stream\":\"a\x01\"}"},
      {"nesting deeper than 10000", R"({"x":)" + nested(10000) + "}"},
      {"very deep nesting", nested(200000)},
      {"byte order mark", "\xEF\xBB\xBF{}"},
  };
  for (const auto& c : cases) {
    HookRequest r;
    // Asks for some error without fixing its wording, and does not look at what the request holds
    // after a failure.
    EXPECT_NE(decodeHookRequest(c.body, r), "") << c.name;
  }
}

}  // namespace

namespace {

// The viewer's token as a start's "param" carries it.
TEST(ParamValue, Cases) {
  struct Case {
    const char* param;
    const char* key;
    bool found;
    std::string value;
  };
  // The leading question mark is optional, and both keys and values are percent-decoded, with a
  // plus read as a space: "a%2Fb+c%26d" gives "a/b c&d". The first match decides, so an empty
  // first token is not rescued by a filled second one. Broken escapes count as not found.
  const std::vector<Case> cases = {
      {"?token=abc&user=1", "token", true, "abc"},
      {"token=abc", "token", true, "abc"},
      {"?user=1&uid=42", "uid", true, "42"},
      {"?token=a%2Fb+c%26d", "token", true, "a/b c&d"},
      {"?t%6Fken=x", "token", true, "x"},
      {"?token=first&token=second", "token", true, "first"},
      {"?tokens=x&mytoken=y", "token", false, ""},
      {"?token=&token=b", "token", false, ""},
      {"?token", "token", false, ""},
      {"?token=%zz", "token", false, ""},
      {"?token=%4", "token", false, ""},
      {"?a=1&&token=v", "token", true, "v"},
      {"", "token", false, ""},
      {"?=x", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    std::string out;
    EXPECT_EQ(seatcap::paramValue(c.param, c.key, out), c.found);
    // The output is compared only on success; what it holds after a failed lookup is left open.
    if (c.found) {
      EXPECT_EQ(out, c.value);
    }
  }
  // The decoder passes param on untouched, question mark included, which is why paramValue has to
  // accept that form.
  seatcap::HookRequest req;
  ASSERT_EQ(seatcap::decodeHookRequest(R"({"param":"?token=abc","client_id":"c"})", req), "");
  EXPECT_EQ(req.Param, "?token=abc");
}

}  // namespace
